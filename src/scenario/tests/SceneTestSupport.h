#pragma once

// A renderer over the recording graphics stand-in, with stand-in execution-pipeline functions and one
// recording render pipeline that keeps the views and times of every update and the render sets it was
// handed. Scenarios under test must be deleted before the rig.

#include "mwRenderer/src/tests/fake/ExecutionStandIns.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include "foundation/CVars.h"
#include "mwRenderer/src/RenderPipeline.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/Renderer.h"

#include <glm/vec2.hpp>

#include <cstdint>
#include <map>
#include <vector>

namespace scenetest {

class RecordingPipeline final : public mwRenderer::RenderPipeline {
public:
    void initialize(mwRenderer::RenderPipelineInitializeContext const&) override {}
    void postInitialize() override {}
    void deinitialize() override {}
    void prepare() override {}
    void updateRenderSets(RenderSetUpdate const& update) override {
        for (std::uint64_t i = 0; i < update.addedCount; ++i) {
            auto& list = added[update.added[i].renderTypeId];
            list.insert(list.end(), update.added[i].renderSets,
                        update.added[i].renderSets + update.added[i].count);
        }
    }
    void update(mwRenderer::UpdateContext const& context) override {
        viewCounts.push_back(context.viewCount);
        if (context.viewCount > 0) {
            views.push_back(context.views[0]);
        }
        times.push_back(context.time);
        steps.push_back(context.deltaTime);
    }

    std::vector<std::uint64_t> viewCounts;
    std::vector<mwRenderer::ViewSetup> views;
    std::vector<float> times;
    std::vector<float> steps;
    std::map<std::uint64_t, std::vector<mwRenderer::RenderSet*>> added;
};

// The window size the cameras take their aspect ratio from.
inline void setWindowResolution(int width, int height) {
    mwGfx::MarrowGlobalObject::singleton->set("WindowResolution",
                                              new mw::CVarIVec2(glm::ivec2(width, height)));
}

class RendererRig {
public:
    RendererRig() {
        setWindowResolution(1280, 720);
        mwRenderer::RenderPipeline* pipelines[] = {&pipeline};
        renderer.setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0);
    }
    ~RendererRig() {
        renderer.shutdown();
        manager.destroyPendingResources();
    }
    RendererRig(const RendererRig&) = delete;
    RendererRig& operator=(const RendererRig&) = delete;

    fakegfx::Scope fake;
    fakegfx::ScopedExecutionStandIns standIns{fakegfx::placeholderExecutionPipeline()};
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    RecordingPipeline pipeline;
    mwRenderer::Renderer renderer{nullptr, &manager};
};

} // namespace scenetest
