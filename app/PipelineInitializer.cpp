/*
 * Turns the settings into a working render side. initWindow() makes the window model;
 * initRendering() picks the pipeline by name, creates the renderer over the resource manager,
 * loads and initialises the scene, then joins pipeline and output in one set-up call. Later steps
 * use the objects made by earlier ones, and each failure goes through release(), which takes down
 * whatever exists so far. Pipeline, renderer and scene reach the controller only after the last
 * step that can fail.
 */
#include "app/PipelineInitializer.h"

#include <glm/vec2.hpp>

#include "app/SettingsAccess.h"
#include "app/SimpleRenderPipeline.h"
#include "app/TimedRun.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "foundation/shell/Window.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineHighEnd.h"
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineLowEnd.h"
#include "src/loader/ResourceScenarioLoader.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Scenario.h"

using mwCommon::Logger;

namespace {

constexpr uint64_t kLogLimit = 2048;

// The loaded scenario as the stages drive it.
class ScenarioStageScene final : public StageScene {
public:
    // Keeps the scenario without owning it. The scenario goes away with the loader, so release()
    // drops this object first.
    explicit ScenarioStageScene(NorvaneEngine::Scene::Scenario* scenario) : scenario_(scenario) {}

    // Dereferences without a check: initRendering() turns away a scenario whose animator is null
    // before it makes this object.
    mwGfx::Animator& animator() override { return *scenario_->animator; }
    void showAll() override { scenario_->root.setVisibilityRecursive(true); }
    void update(float time, float step) override { scenario_->update(time, step); }

private:
    NorvaneEngine::Scene::Scenario* scenario_;
};

} // namespace

PipelineConfigMap buildPipelineConfigMap(const mw::CVars& settings) {
    PipelineConfigMap map;
    map.max_load_factor(1.0f);
    map["Opaque.DrawCallEstimates.Min"] = 0;
    map["Translucent.DrawCallEstimates.Min"] = 0;
    map["Transparent.DrawCallEstimates.Min"] = 0;
    map["Ui.DrawCallEstimates.Min"] = 0;
    map["Debug.Level"] = static_cast<int>(settings::getUInt(settings, "DebugLevel"));
    map["SkipZPrepass"] = settings::getBool(settings, "SkipZPrepass") ? 1 : 0;
    return map;
}

// Names are matched exactly, so callers pass them in lower case. For an unknown name the function
// returns before it writes to anisotropy, which leaves the caller's value as it was; anisotropy
// may also be null. The caller owns the pipeline returned.
mwRenderer::DefaultRenderPipelineBase* createRenderPipeline(const std::string& name, uint64_t width,
                                                            uint64_t height, const PipelineConfigMap& config,
                                                            float* anisotropy) {
    mwRenderer::DefaultRenderPipelineBase* made = nullptr;
    float chosen = 0.0f; // only the high-end pipeline samples its textures anisotropically
    if (name == "simple") {
        made = new SimpleRenderPipeline(width, height, config);
    } else if (name == "medium") {
        made = new mwRenderer::DefaultPipelineLowEnd(width, height, config);
    } else if (name == "highend") {
        made = new mwRenderer::DefaultPipelineHighEnd(width, height, config);
        chosen = 16.0f;
    } else {
        Logger::getInstance().Log(Logger::FatalError, kLogLimit, "unrecognized gfxPipeline %s", name.c_str());
        return nullptr;
    }
    if (anisotropy != nullptr) {
        *anisotropy = chosen;
    }
    return made;
}

mwRenderer::DefaultRenderPipelineBase* createRenderPipelineFromSettings(const mw::CVars& settings,
                                                                        float* anisotropy) {
    const PipelineConfigMap config = buildPipelineConfigMap(settings);
    const glm::ivec2 resolution = settings::getIVec2(settings, "RenderResolution");
    // A negative component becomes 0 before the cast; cast directly, -1 would turn into 2^64 - 1.
    const uint64_t width = static_cast<uint64_t>(resolution.x > 0 ? resolution.x : 0);
    const uint64_t height = static_cast<uint64_t>(resolution.y > 0 ? resolution.y : 0);
    std::string name = settings::getString(settings, "RenderPipeline");
    // Only this local copy is lowered. A setting of "HighEnd" selects the "highend" pipeline here,
    // while initRendering() builds the scene's file name from the setting as it was written.
    mw::toLowerCase(name);
    return createRenderPipeline(name, width, height, config, anisotropy);
}

CustomPipelineInitializer::CustomPipelineInitializer() = default;

CustomPipelineInitializer::~CustomPipelineInitializer() {
    release();
}

// Can run after a failed initRendering() and again from the destructor, because each pointer is
// nulled and deleting null does nothing. The stage scene goes first since it points at the
// scenario, the renderer is shut down while the pipeline still exists, and the resource manager
// outlives both. window_ is left untouched.
void CustomPipelineInitializer::release() {
    stageScene_.reset();
    delete loader_;
    loader_ = nullptr;
    scenario_ = nullptr;
    if (renderer_ != nullptr) {
        renderer_->shutdown();
    }
    delete pipeline_;
    pipeline_ = nullptr;
    delete renderer_;
    renderer_ = nullptr;
    delete resourceManager_;
    resourceManager_ = nullptr;
}

bool CustomPipelineInitializer::initWindow(const mw::CVars& settings, BenchmarkController* controller) {
    const glm::ivec2 size = settings::getIVec2(settings, "WindowResolution");
    window_ = new mw::Window(static_cast<unsigned long>(size.x > 0 ? size.x : 0),
                             static_cast<unsigned long>(size.y > 0 ? size.y : 0),
                             settings::getBool(settings, "Fullscreen"));
    window_->setResizable(false);
    controller->setWindow(window_);
    return true;
}

bool CustomPipelineInitializer::initRendering(mw::CVars& settings, BenchmarkController* controller,
                                              mwGfx::GPUResourceManager* gpuResources, bool) {
    resourceManager_ = new mwRenderer::RenderResourceManager(gpuResources);
    float anisotropy = 0.0f;
    pipeline_ = createRenderPipelineFromSettings(settings, &anisotropy);
    if (pipeline_ == nullptr) {
        release();
        return false;
    }

    renderer_ = new mwRenderer::Renderer(controller->getScheduler(), resourceManager_);

    // An empty FilePath is derived and stored back, because the loader is given these same
    // settings. With AssetPath "assets", RenderPipeline "highend" and TextureCompression "astc" it
    // becomes "assets/highend_astc.qar"; a path already set is kept.
    if (settings::getString(settings, "FilePath").empty()) {
        settings::store<mw::CVarString>(settings, "FilePath",
                                        settings::getString(settings, "AssetPath") + "/" +
                                            settings::getString(settings, "RenderPipeline") + "_" +
                                            settings::getString(settings, "TextureCompression") + ".qar");
    }
    Logger::getInstance().Log(Logger::Debug, kLogLimit, "Loading qar from: `%s`",
                              settings::getString(settings, "FilePath").c_str());

    loader_ = new NorvaneEngine::Loader::ResourceScenarioLoader(settings, renderer_, resourceManager_);
    scenario_ = loader_->loadScenario(false);
    if (scenario_ == nullptr) {
        release();
        return false;
    }
    if (scenario_->animator == nullptr) {
        Logger::getInstance().Log(Logger::FatalError, kLogLimit, "The scene %s has no timeline.",
                                  settings::getString(settings, "FilePath").c_str());
        release();
        return false;
    }
    // In the debug branch the timed run gives a scene without a camera its free camera.
    scenario_->setCameraToCome(freeCameraEnabled(settings));
    if (!scenario_->init()) {
        release();
        return false;
    }
    if (!renderer_->init(nullptr, 0)) {
        // The renderer has logged which of its built-in resources failed.
        release();
        return false;
    }
    resourceManager_->setDefaultAnisotropy(anisotropy);

    // The controller must hold its output by now: both the pipeline and setupRenderPipelines() are
    // given it.
    mwRenderer::RenderPipelineOutput* output = controller->getRenderPipelineOutput();
    if (output == nullptr) {
        Logger::getInstance().Log(Logger::FatalError, kLogLimit,
                                  "No output node to show the render pipeline's images.");
        release();
        return false;
    }
    pipeline_->setRenderPipelineOutput(output);

    // The same flags go to the set-up and to the controller, so the value read there matches the
    // pipelines set up here.
    const mwGfx::MwPipelineFlags flags = getCorrectPipelineFlags(settings);
    mwRenderer::RenderPipeline* pipelines[1] = {pipeline_};
    mwRenderer::RenderPipelineOutput* outputs[1] = {output};
    if (!renderer_->setupRenderPipelines(pipelines, 1, 1, outputs, 1, flags)) {
        // The renderer has logged why the pipelines could not be set up.
        release();
        return false;
    }

    // No failure path follows. The controller gets raw pointers while this object keeps ownership,
    // so it has to outlive their use by the stages.
    stageScene_ = std::make_unique<ScenarioStageScene>(scenario_);
    controller->setPipelineFlags(flags);
    controller->setRenderPipeline(pipeline_);
    controller->setRenderer(renderer_);
    controller->setScenario(scenario_);
    controller->setStageScene(stageScene_.get());
    return true;
}

// A named test type overrides CommandBufferMode: "SceneExperience" gives 1 and "SceneStress" gives
// 0 whatever the mode says. The search is case sensitive and matches anywhere in the name; only an
// empty type or exactly "Custom" lets the mode decide.
mwGfx::MwPipelineFlags CustomPipelineInitializer::getCorrectPipelineFlags(const mw::CVars& settings) {
    const std::string testType = settings::getString(settings, "TestType");
    if (!testType.empty() && testType != "Custom") {
        return testType.find("Experience") != std::string::npos ? 1 : 0;
    }
    return settings::getString(settings, "CommandBufferMode") == "Primary" ? 1 : 0;
}
