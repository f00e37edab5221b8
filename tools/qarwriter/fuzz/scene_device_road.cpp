#include "tools/qarwriter/fuzz/scene_device_road.h"

#include "app/SimpleRenderPipeline.h"
#include "foundation/Log.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/MarrowGraphics.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/RecorderCache.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "platform/metal/Foundation.h"
#include "src/loader/AssetLoader.h"
#include "src/loader/SceneLoader.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "src/scenario/Camera.h"
#include "src/scenario/Scenario.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace scenefuzz {

namespace {

// Small frames: the road is about what is created, not about the pixels.
constexpr std::uint64_t kWidth = 64;
constexpr std::uint64_t kHeight = 36;
constexpr int kFrames = 4;

_MwHandleMetal* g_handle = nullptr;

struct Counts {
    std::uint64_t inputs = 0;          // inputs the stand-in road accepted, run here
    std::uint64_t loaded = 0;          // loaded and set up on the device
    std::uint64_t effectPipelines = 0; // ... with at least one effect's shader pipeline
    std::uint64_t pipelinesSetUp = 0;  // ... and the render pipeline set up
    std::uint64_t recorded = 0;        // ... and at least one draw's command recorder made
};
Counts g_counts;
std::atomic<std::uint64_t> g_recorders{0};

mwGfx::MwRenderCommandRecorder* countingCreateRecorder(mwGfx::MwRenderNode* node, MwRenderTechniqueData technique,
                                                       MwCommandRecorderDescriptorLayoutDefinition const* layouts,
                                                       std::uint64_t layoutCount,
                                                       mwGfx::_MwGraphicsShaderPipeline* pipeline,
                                                       mwGfx::MwCommandRecorderVertexLayout vertexLayout) {
    mwGfx::MwRenderCommandRecorder* recorder =
        mwCreateRenderCommandRecorder(node, technique, layouts, layoutCount, pipeline, vertexLayout);
    if (recorder != nullptr) {
        g_recorders.fetch_add(1);
    }
    return recorder;
}

[[noreturn]] void fault(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "device road: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// Set while a scene the loader accepted is on the device: from then on an error is a finding, since what
// the loader lets through must be drawable (a draw or batch refused at recording means a check is missing).
bool g_accepted = false;
std::string g_firstError;

// The stand-in road drops the engine's log; the device road stops at the layer's first message, inside
// the call that caused it, so the report's stack names it, and keeps the first error after acceptance.
void logSink(const std::string& line) {
    if (line.find("Vulkan validation:") != std::string::npos) {
        fault("validation message", line);
    }
    if (g_accepted && g_firstError.empty() &&
        (line.find("[ERROR]") != std::string::npos || line.find("[FATAL ERROR]") != std::string::npos)) {
        g_firstError = line;
    }
}

void shutdownDevice() {
    std::fprintf(stderr,
                 "device road: %llu inputs, %llu loaded and set up on the device, %llu with effect pipelines, "
                 "%llu with the render pipeline set up, %llu reached recorder creation (%llu recorders)\n",
                 static_cast<unsigned long long>(g_counts.inputs), static_cast<unsigned long long>(g_counts.loaded),
                 static_cast<unsigned long long>(g_counts.effectPipelines),
                 static_cast<unsigned long long>(g_counts.pipelinesSetUp),
                 static_cast<unsigned long long>(g_counts.recorded),
                 static_cast<unsigned long long>(g_recorders.load()));
    // The layer names every device object still alive when the device goes.
    const std::uint64_t before = mtl::validationMessageCount();
    mwShutdown(g_handle);
    g_handle = nullptr;
    if (mtl::validationMessageCount() != before) {
        fault("validation message at the device's end");
    }
}

class NullOutput final : public mwRenderer::RenderPipelineOutput {
public:
    void initialize(mwGfx::_MwExecutionPipeline*) override {}
    void setRenderPipelineOutput(std::uint64_t, mwRenderer::NodeSubresource const&) override {}
};

bool hasEffectPipeline(const NorvaneEngine::Scene::Scenario& scenario) {
    const mw::AssetLoader* loader = scenario.getAssetLoader();
    if (loader == nullptr) {
        return false;
    }
    for (const auto& effect : loader->getEffects()) {
        if (effect->getGraphicsShaderPipeline() != nullptr || effect->getComputeShaderPipeline() != nullptr) {
            return true;
        }
    }
    return false;
}

} // namespace

void initializeDeviceRoad() {
    setenv("MW_VULKAN_VALIDATION", "1", 0);
    mwCommon::Logger::getInstance().setSink(&logSink, false);
    g_handle = mwInitializeWithMetal(false, 0, nullptr);
    if (g_handle == nullptr) {
        std::fprintf(stderr, "device road: no device (set VK_ICD_FILENAMES to lavapipe's ICD)\n");
        std::exit(1);
    }
    mwRenderer::RecorderCacheFunctions functions;
    functions.createRecorder = &countingCreateRecorder;
    functions.destroyRecorder = &::mwDestroyRenderCommandRecorder;
    functions.isPipelineComplete = &mwRenderer::hasVertexFunction;
    mwRenderer::setRecorderCacheFunctions(&functions);
    std::atexit(&shutdownDevice);
}

void runDeviceRoad(const std::uint8_t* data, std::size_t size) {
    using NorvaneEngine::Scene::Scenario;
    ++g_counts.inputs;
    const std::uint64_t validationBefore = mtl::validationMessageCount();
    const std::uint64_t recordersBefore = g_recorders.load();
    NorvaneEngine::Scene::Camera::active_cam = nullptr;

    auto manager = std::make_unique<mwRenderer::RenderResourceManager>(mwGetResourceManager(g_handle));
    auto renderer = std::make_unique<mwRenderer::Renderer>(mwGetScheduler(g_handle), manager.get());
    std::unique_ptr<SimpleRenderPipeline> pipeline;
    NullOutput output;

    // Loading uploads into the frame's transfer work, as the benchmark's start-up does.
    mwBeginFrame(g_handle);
    mw::QarMemoryStream stream(data, size);
    std::unique_ptr<Scenario> scenario(NorvaneEngine::Loader::loadScene(stream, renderer.get()));
    const bool loaded = scenario && scenario->init() && renderer->init(nullptr, 0);
    mwExecuteFrame(g_handle);

    if (loaded) {
        g_accepted = true;
        ++g_counts.loaded;
        g_counts.effectPipelines += hasEffectPipeline(*scenario) ? 1 : 0;
        const std::unordered_map<std::string, int> config = {{"SkipZPrepass", 0},
                                                             {"Opaque.DrawCallEstimates.Min", 0},
                                                             {"Transparent.DrawCallEstimates.Min", 0}};
        pipeline = std::make_unique<SimpleRenderPipeline>(kWidth, kHeight, config);
        pipeline->setRenderPipelineOutput(&output);
        mwRenderer::RenderPipeline* pipelines[] = {pipeline.get()};
        if (renderer->setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0)) {
            ++g_counts.pipelinesSetUp;
            for (int frame = 0; frame < kFrames; ++frame) {
                mwBeginFrame(g_handle);
                scenario->update(static_cast<float>(frame) / 60.0f, 1.0f / 60.0f);
                mwExecuteFrame(g_handle);
            }
            g_counts.recorded += g_recorders.load() != recordersBefore ? 1 : 0;
        }
    }
    mwWaitForPipelineCompletion(mwGetScheduler(g_handle));
    if (mwGfx::_MwExecutionPipeline* execution = renderer->getExecutionPipeline();
        execution != nullptr && execution->hasCommandBufferError()) {
        fault("command buffer error", execution->getFirstCommandBufferError());
    }

    // Torn down in the engine's order: the pipelines with their execution pipeline (the teardown frame must
    // not run their stages), the scene (its frees reach the device with a frame), the renderer, then what
    // they released.
    renderer->pipelineShutdown();
    mwBeginFrame(g_handle);
    scenario.reset();
    mwExecuteFrame(g_handle);
    mwWaitForPipelineCompletion(mwGetScheduler(g_handle));
    renderer->shutdown();
    pipeline.reset();
    renderer.reset();
    manager->destroyPendingResources();
    if (manager->getPendingCount() != 0) {
        fault("resources still pending after the teardown", std::to_string(manager->getPendingCount()));
    }
    manager.reset();
    if (mtl::validationMessageCount() != validationBefore) {
        fault("validation message (logged above)");
    }
    if (!g_firstError.empty()) {
        fault("error on the device after the loader accepted the scene", g_firstError);
    }
    g_accepted = false;
}

} // namespace scenefuzz
