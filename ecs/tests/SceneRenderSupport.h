#pragma once

// A renderer on the recording graphics fake for scene tests: stand-in execution-pipeline functions, a
// resource manager, named effects, meshes with a chosen bounding sphere, and materials of a render type.
// Declare the scene after it: the scene goes first, then the renderer is shut down.

#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"

#include <cstdint>
#include <string>

namespace scenetest {

struct ScopedRendererGfx {
    ScopedRendererGfx() {
        mwRenderer::RendererGfxFunctions f;
        f.createExecutionPipeline = [](mwGfx::MwScheduler*, mwGfx::MwPipelineFlags) {
            return reinterpret_cast<mwGfx::_MwExecutionPipeline*>(std::uintptr_t{0x1000});
        };
        f.setActivePipeline = [](mwGfx::MwScheduler*, mwGfx::_MwExecutionPipeline*) {};
        f.compileExecutionPipeline = [](mwGfx::_MwExecutionPipeline*) { return true; };
        f.destroyExecutionPipeline = [](mwGfx::MwScheduler*, mwGfx::_MwExecutionPipeline*) {};
        f.waitForPipelineCompletion = [](mwGfx::MwScheduler*) {};
        mwRenderer::setRendererGfxFunctions(&f);
    }
    ~ScopedRendererGfx() { mwRenderer::setRendererGfxFunctions(nullptr); }
};

class FakeRenderer {
public:
    FakeRenderer() = default;
    ~FakeRenderer() { renderer.shutdown(); }

    // The renderer takes this many views a frame (no pipelines).
    void setViewCount(std::uint64_t count) {
        renderer.setupRenderPipelines(nullptr, 0, count, nullptr, 0, 0);
    }

    mwRenderer::SharedPtr<mwRenderer::Effect> namedEffect(const std::string& name) {
        mwRenderer::ShaderPipelineDefinition definition;
        mwRenderer::SharedPtr<mwRenderer::Effect> e = manager.createEffect(name);
        e->initialize(definition, 0, nullptr, nullptr, nullptr, 0, 0);
        return e;
    }

    // The effects the base materials use, as our content has them (no velocity-pass effects).
    void addBaseEffects() {
        for (const char* name : {"shadowCaster", "zPrePass", "shadowCasterFoliage", "zPrePassFoliage"}) {
            namedEffect(name);
        }
    }

    mwRenderer::SharedPtr<mwRenderer::Mesh> mesh(glm::vec4 sphere) {
        static const mwRenderer::VertexAttribute attributes[1] = {
            {mwGfx::MwFormat(52), mwRenderer::makeAttributeSemantic(mwRenderer::ATTRIBUTE_SEMANTIC_POSITION, 0)}};
        const mwRenderer::VertexBufferLayout layout{attributes, 1};
        mwRenderer::SharedPtr<mwRenderer::Mesh> m = manager.createMesh();
        m->initialize(&layout, 1, mwGfx::MW_FORMAT_R32_UINT, 3);
        m->setBoundingSphere(sphere);
        return m;
    }

    mwRenderer::SharedPtr<mwRenderer::Material> material(const char* renderType) {
        mwRenderer::SharedPtr<mwRenderer::Material> m = manager.createMaterial();
        m->initialize(namedEffect(std::string("material-") + renderType).get(),
                      manager.getRenderTypeIDForName(renderType));
        return m;
    }

    std::uint64_t typeId(const char* name) { return manager.getRenderTypeIDForName(name); }

    fakegfx::Scope fake;
    ScopedRendererGfx gfx;
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    mwRenderer::Renderer renderer{nullptr, &manager};
};

} // namespace scenetest
