#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "app/Controller.h"
#include "foundation/CVars.h"

namespace mw {
class Window;
} // namespace mw

namespace mwGfx {
class GPUResourceManager;
} // namespace mwGfx

namespace mwRenderer {
class DefaultRenderPipelineBase;
class RenderResourceManager;
class Renderer;
} // namespace mwRenderer

namespace NorvaneEngine::Loader {
class ResourceScenarioLoader;
} // namespace NorvaneEngine::Loader

// The name-to-integer settings that the pipeline constructors read by key.
using PipelineConfigMap = std::unordered_map<std::string, int>;

// The four draw-call estimates (0), "Debug.Level" (DebugLevel) and "SkipZPrepass" (1 or 0).
PipelineConfigMap buildPipelineConfigMap(const mw::CVars& settings);

// The render pipeline called name (lower case) at width x height, and its default sampler
// anisotropy: "highend" (16), "medium" (0) or the application's own "simple" (0). Any other name is
// refused ("unrecognized gfxPipeline <name>", fatal) and gives null.
mwRenderer::DefaultRenderPipelineBase* createRenderPipeline(const std::string& name, uint64_t width,
                                                            uint64_t height, const PipelineConfigMap& config,
                                                            float* anisotropy);

// The pipeline the settings choose: RenderPipeline lower-cased, at RenderResolution, with the
// config map of the settings.
mwRenderer::DefaultRenderPipelineBase* createRenderPipelineFromSettings(const mw::CVars& settings,
                                                                        float* anisotropy);

// Builds and owns the rendering side of the run: the window model, then (once the device exists)
// the render resource manager, the render pipeline, the renderer, the scene and the scene's view
// for the stages, and publishes them on the controller.
class CustomPipelineInitializer {
public:
    CustomPipelineInitializer();
    // Deletes, in this order, the loader (and with it the scene), the renderer after its
    // shutdown, the pipeline, the resource manager. The window model stays with the shell.
    ~CustomPipelineInitializer();
    CustomPipelineInitializer(const CustomPipelineInitializer&) = delete;
    CustomPipelineInitializer& operator=(const CustomPipelineInitializer&) = delete;

    // The window model from WindowResolution and Fullscreen, not resizable, handed to the
    // controller.
    bool initWindow(const mw::CVars& settings, BenchmarkController* controller);
    // Resource manager, pipeline, renderer, scene, pipeline set-up. False (logged) when the
    // pipeline, the scene or the set-up fails; what was created is released again then.
    // The last argument is not read.
    bool initRendering(mw::CVars& settings, BenchmarkController* controller,
                       mwGfx::GPUResourceManager* gpuResources, bool noCommandBufferPreRunPending);

    // 1 (primary command buffers only) for experience tests, 0 for the other named tests; for
    // "Custom" and no test type, 1 exactly when CommandBufferMode is "Primary".
    static mwGfx::MwPipelineFlags getCorrectPipelineFlags(const mw::CVars& settings);

    mw::Window* getWindow() const { return window_; }
    mwRenderer::DefaultRenderPipelineBase* getPipeline() const { return pipeline_; }
    mwRenderer::Renderer* getRenderer() const { return renderer_; }
    NorvaneEngine::Scene::Scenario* getScenario() const { return scenario_; }

private:
    void release();

    NorvaneEngine::Loader::ResourceScenarioLoader* loader_ = nullptr;
    mwRenderer::DefaultRenderPipelineBase* pipeline_ = nullptr;
    mwRenderer::RenderResourceManager* resourceManager_ = nullptr;
    mwRenderer::Renderer* renderer_ = nullptr;
    NorvaneEngine::Scene::Scenario* scenario_ = nullptr;
    mw::Window* window_ = nullptr;
    std::unique_ptr<StageScene> stageScene_;
};
