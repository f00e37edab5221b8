#pragma once

// A renderer on the recording graphics fake for scene tests: the execution-pipeline stand-ins, a
// resource manager, named effects, meshes with a chosen bounding sphere, and materials of a render type.
// Declare the scene after it: the scene goes first, then the renderer is shut down.

#include "mwRenderer/src/tests/fake/ExecutionStandIns.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include "foundation/Log.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace scenetest {

class FakeRenderer {
public:
    FakeRenderer() = default;
    ~FakeRenderer() { renderer.shutdown(); }

    // The renderer takes this many views a frame, handing them to the given pipelines.
    void setViewCount(std::uint64_t count, mwRenderer::RenderPipeline** pipelines = nullptr,
                      std::uint64_t pipelineCount = 0) {
        renderer.setupRenderPipelines(pipelines, pipelineCount, count, nullptr, 0, 0);
    }

    mwRenderer::SharedPtr<mwRenderer::Effect> namedEffect(const std::string& name) {
        mwRenderer::ShaderPipelineDefinition definition;
        mwRenderer::SharedPtr<mwRenderer::Effect> e = manager.createEffect(name);
        e->initialize(definition, 0, nullptr, nullptr, nullptr, 0, 0);
        return e;
    }

    // An effect whose set 2 binding 0 is one sampled texture, reached as shader-resource semantic 7.
    mwRenderer::SharedPtr<mwRenderer::Effect> texturedEffect(const std::string& name) {
        static const mwGfx::MwBindingDefinition set2[1] = {
            {mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, mwGfx::MW_SHADER_STAGE_FRAGMENT, 1, 0, 1}};
        const std::uint64_t counts[3] = {0, 0, 1};
        const mwGfx::MwBindingDefinition* bindings[3] = {nullptr, nullptr, set2};
        mwRenderer::SharedPtr<mwRenderer::Effect> e = manager.createEffect(name);
        e->initialize(mwRenderer::ShaderPipelineDefinition{}, 3, counts, bindings, nullptr, 0, 0);
        e->setShaderSemanticMapping(7, 2, 0);
        return e;
    }

    // A foliage material sampling the given texture at semantic 7.
    mwRenderer::SharedPtr<mwRenderer::Material> texturedFoliage(mwGfx::_MwImageView* view, mwGfx::_MwSampler* sampler) {
        mwRenderer::SharedPtr<mwRenderer::Material> m = manager.createMaterial();
        m->initialize(texturedEffect("leaves").get(), manager.getRenderTypeIDForName("FOLIAGE"));
        MwDescriptorUpdate update;
        update.binding = 0;
        update.descriptorCount = 1;
        update.imageViews = &view;
        update.samplers = &sampler;
        m->allocateAndPopulateDescriptorSet(2, &update, 1);
        return m;
    }

    // The effects the base materials use, as our content has them (no velocity-pass effects).
    void addBaseEffects() {
        namedEffect("shadowCaster");
        namedEffect("zPrePass");
        texturedEffect("shadowCasterFoliage");
        texturedEffect("zPrePassFoliage");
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
    fakegfx::ScopedExecutionStandIns gfx{fakegfx::placeholderExecutionPipeline()};
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    mwRenderer::Renderer renderer{nullptr, &manager};
};

// Collects every log line while it lives.
struct LogCapture {
    LogCapture() {
        mwCommon::Logger::getInstance().setSink([this](const std::string& line) { lines.push_back(line); }, false);
    }
    ~LogCapture() { mwCommon::Logger::getInstance().setSink(nullptr); }
    std::size_t countContaining(const std::string& text) const {
        std::size_t n = 0;
        for (const std::string& line : lines) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> lines;
};

} // namespace scenetest
