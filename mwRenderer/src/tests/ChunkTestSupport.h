/*
 * Routes what render chunks ask of their renderer into a RecordingRenderer. The ChunkFixture
 * constructor installs three callbacks in a table shared by the whole program, and its destructor
 * takes them out, so two fixtures must not be alive at once. A test hands out renderer.handle()
 * wherever a Renderer is expected; the callbacks cast it back, append to added and removed in call
 * order, and return the fixture's manager. The mesh, effect and material helpers draw on that same
 * manager, so their results belong to the fixture's lifetime.
 */
#pragma once

// Shared set-up for the render chunk tests: the recording graphics fake, a resource manager, a stand-in
// renderer that records the render sets offered and withdrawn, and small meshes and materials.

#include "fake/FakeGfx.h"

#include "mwRenderer/src/RenderChunk.h"
#include "mwRenderer/src/RenderResourceManager.h"

#include <glm/gtc/matrix_transform.hpp>

#include <vector>

namespace chunktest {

struct RecordingRenderer {
    mwRenderer::RenderResourceManager* manager = nullptr;
    std::vector<mwRenderer::RenderSet*> added;
    std::vector<mwRenderer::RenderSet*> removed;

    // The result is no real Renderer: it may be passed around and turned back with of(), but
    // calling a Renderer method on it would read this struct as something else.
    mwRenderer::Renderer* handle() { return reinterpret_cast<mwRenderer::Renderer*>(this); }
    static RecordingRenderer* of(mwRenderer::Renderer* r) { return reinterpret_cast<RecordingRenderer*>(r); }
};

class ChunkFixture {
public:
    ChunkFixture() {
        renderer.manager = &manager;
        mwRenderer::RenderChunkRendererFunctions f;
        f.addRenderSet = [](mwRenderer::Renderer* r, mwRenderer::RenderSet* s) {
            RecordingRenderer::of(r)->added.push_back(s);
        };
        f.removeRenderSet = [](mwRenderer::Renderer* r, mwRenderer::RenderSet* s) {
            RecordingRenderer::of(r)->removed.push_back(s);
        };
        f.getRenderResourceManager = [](mwRenderer::Renderer* r) {
            return RecordingRenderer::of(r)->manager;
        };
        mwRenderer::setRenderChunkRendererFunctions(&f);
    }
    ~ChunkFixture() { mwRenderer::setRenderChunkRendererFunctions(nullptr); }

    // A position-only mesh with the given bounding sphere and topology.
    mwRenderer::SharedPtr<mwRenderer::Mesh> mesh(glm::vec4 sphere = {0.0f, 0.0f, 0.0f, 1.0f},
                                                 std::uint32_t topology = 3) {
        static const mwRenderer::VertexAttribute attributes[1] = {
            {mwGfx::MwFormat(52),
             mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_POSITION, 0)}};
        const mwRenderer::VertexBufferLayout layout{attributes, 1};
        mwRenderer::SharedPtr<mwRenderer::Mesh> m = manager.createMesh();
        m->initialize(&layout, 1, mwGfx::MW_FORMAT_R32_UINT, topology);
        m->setBoundingSphere(sphere);
        return m;
    }

    mwRenderer::SharedPtr<mwRenderer::Effect> effect() {
        mwRenderer::ShaderPipelineDefinition definition;
        mwRenderer::SharedPtr<mwRenderer::Effect> e = manager.createEffect();
        e->initialize(definition, 0, nullptr, nullptr, nullptr, 0, 0);
        return e;
    }

    mwRenderer::SharedPtr<mwRenderer::Material>
    material(const char* renderType, mwRenderer::SharedPtr<mwRenderer::Effect> e = nullptr) {
        if (!e) {
            e = effect();
        }
        mwRenderer::SharedPtr<mwRenderer::Material> m = manager.createMaterial();
        m->initialize(e.get(), manager.getRenderTypeIDForName(renderType));
        return m;
    }

    // Declared first, so the fake is in place when the manager's initialiser asks for
    // fakegfx::state(), and goes last, after the manager has given up its resources.
    fakegfx::Scope fake;
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    RecordingRenderer renderer;
};

// A view whose culling frustum is the cube [-1, 1]^3 (identity projection and view).
inline mwRenderer::ViewSetup cubeView() {
    mwRenderer::ViewSetup view;
    view.projection = glm::mat4(1.0f);
    view.cameraProjection = glm::mat4(1.0f);
    view.view = glm::mat4(1.0f);
    view.cameraPosition = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    return view;
}

} // namespace chunktest
