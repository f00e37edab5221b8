/*
 * Connects the window's callbacks to the benchmark's global objects. At window creation, init
 * hangs a new output node on the controller, has the initializer build the rendering on top of it,
 * then sets up the frame layout and progress bar. In each frame, frameInit and render forward to
 * the controller, whose stage list decides when the run ends. initPreRuns must come after the
 * controller exists and before init, because the progress bar counts the work-group pre-run's
 * frames. finish deletes the globals and nulls them, so a second call does nothing.
 */
#include "app/Callbacks.h"

#include <cmath>

#include "app/Controller.h"
#include "app/OutputNode.h"
#include "app/PipelineInitializer.h"
#include "app/PreRuns.h"
#include "app/Settings.h"
#include "app/SettingsAccess.h"
#include "app/Stages.h"
#include "app/TimedRun.h"
#include "foundation/Log.h"
#include "foundation/shell/Window.h"
#include "gfx/MarrowGraphics.h"
#include "platform/metal/Metal.h"
#include "src/scenario/Animator.h"

using mwCommon::Logger;

CustomPipelineInitializer* initializer = nullptr;
BenchmarkController* controller = nullptr;
BenchmarkRun* benchmarkRun = nullptr;
SecondaryCommandBufferPreRun* commandBufferPreRun = nullptr;
LocalWorkGroupSizePreRun* workGroupPreRun = nullptr;
HighendConfig* highendConfig = nullptr;
MidendConfig* midendConfig = nullptr;
BenchmarkOutputNodeMetal* g_outputNode = nullptr;
bool requiresCommandBufferPreRun = false;

namespace {

constexpr unsigned kThumbnailsPerRow = 9;
// One large view plus one row of thumbnails, ten frames in all. buildFrameViewports and
// progressBarCounts both use this value, so the layout and the count of presented frames stay in
// step.
constexpr unsigned kBenchmarkFramesPerSwap = 1 + kThumbnailsPerRow;

} // namespace

bool init(_MwHandleMetal* handle) {
    mw::CVars& settings = *mwGfx::MarrowGlobalObject::singleton;
    mw::Window* window = controller != nullptr ? controller->getWindow() : nullptr;
    if (handle == nullptr) {
        Logger::getInstance().Log(Logger::FatalError, 2048, "No graphics device to render with.");
        return false;
    }
    // The controller, its window and the initializer must be in place before this callback runs;
    // init creates none of them.
    if (controller == nullptr || initializer == nullptr || window == nullptr) {
        Logger::getInstance().Log(Logger::FatalError, 2048,
                                  "The benchmark was not set up before its window.");
        return false;
    }
    if (settings::getBool(settings, "Fullscreen")) {
        changeRenderResolutionIfExperienceMode(window->getWidth(), window->getHeight(), settings);
    }

    const bool benchmarkMode = settings::getBool(settings, "BenchmarkMode");
    mwGfx::MwRect2D region;
    region.width = static_cast<uint32_t>(window->getWidth());
    region.height = static_cast<uint32_t>(window->getHeight());
    g_outputNode = new BenchmarkOutputNodeMetal(settings::getBool(settings, "VerticalSync"), region);
    // The node and scheduler go to the controller before initRendering, which is handed that
    // controller to build on.
    controller->setOutputNode(g_outputNode);
    controller->setScheduler(mwGetScheduler(handle));

    // On failure the new node stays in g_outputNode and on the controller; finish is what deletes
    // it.
    if (!initializer->initRendering(settings, controller, mwGetResourceManager(handle),
                                    !requiresCommandBufferPreRun)) {
        return false;
    }
    // The node sets up its layer and blit when the execution pipeline is compiled.
    if (!g_outputNode->isReady()) {
        Logger::getInstance().Log(Logger::FatalError, 2048, "The output node could not be set up.");
        return false;
    }

    // Converts each six-float array by position: x, y, width, height, then minimum and maximum
    // depth. In benchmark mode this gives ten entries, otherwise one.
    std::vector<mwGfx::MwViewport> viewports;
    for (const FrameViewport& v : buildFrameViewports(benchmarkMode)) {
        viewports.push_back(mwGfx::MwViewport{v[0], v[1], v[2], v[3], v[4], v[5]});
    }
    g_outputNode->setBenchmarkMode(benchmarkMode);
    g_outputNode->setBenchmarkFrameViewportsPerSwap(static_cast<unsigned>(viewports.size()),
                                                    viewports.data());

    // Has to follow initRendering, since setupProgressBar returns without doing anything while the
    // controller has no stage scene.
    if (settings::getBool(settings, "ProgressBar") && benchmarkMode) {
        setupProgressBar(controller);
    }
    if (benchmarkRun != nullptr) {
        if (mtl::Device* device = mwGetMetalDevice(handle)) {
            benchmarkRun->setUsedDeviceName(device->name());
        }
    }
    return true;
}

void setupProgressBar(BenchmarkController* stageController) {
    StageScene* scene = stageController->getStageScene();
    BenchmarkOutputNodeBase* node = stageController->getOutputNode();
    if (scene == nullptr || node == nullptr) {
        return;
    }
    const bool benchmarkMode = settings::getBool(*mwGfx::MarrowGlobalObject::singleton, "BenchmarkMode");
    // Without a work-group pre-run the count is 0, and the first lap is as long as the later ones.
    const uint64_t preRunFrames = workGroupPreRun != nullptr ? workGroupPreRun->getTestTotalFrames() : 0;
    const ProgressBarCounts counts =
        progressBarCounts(scene->animator().maxFrameCount(), benchmarkMode, preRunFrames);
    node->initProgressBar(counts.perLoop, counts.firstTotal);
}

void frameInit() {
    if (controller != nullptr) {
        controller->frameInit();
    }
}

void render() {
    if (controller == nullptr) {
        return;
    }
    // update returns false once the stage list is exhausted, and also for an empty list. Later
    // calls then ask the window to quit again, until it closes.
    if (!controller->update()) {
        if (mw::Window* window = controller->getWindow()) {
            window->forceQuit();
        }
    }
}

void finish() {
    delete benchmarkRun;
    benchmarkRun = nullptr;
    // The controller goes before g_outputNode because it holds a pipeline output built over that
    // node's auxiliary node. It deletes no stages, so the stages held in globals are deleted here
    // one by one.
    delete controller;
    controller = nullptr;
    delete initializer;
    initializer = nullptr;
    delete commandBufferPreRun;
    commandBufferPreRun = nullptr;
    delete workGroupPreRun;
    workGroupPreRun = nullptr;
    delete highendConfig;
    highendConfig = nullptr;
    delete midendConfig;
    midendConfig = nullptr;
    delete g_outputNode;
    g_outputNode = nullptr;
}

bool isWorkGroupSizePreRunRequired(const std::string& testType, const mw::CVars& settings) {
    if (settings::getString(settings, "RenderPipeline") == "simple") {
        return false;
    }
    // rfind with start position 0 can match only at the beginning, which makes this a
    // case-sensitive prefix test.
    if (testType.rfind("Experience", 0) == 0) {
        return false;
    }
    return settings::getInt(settings, "WorkGroupSize") == -1;
}

void initPreRuns(const std::string& testType, mw::CVars& settings) {
    if (requiresCommandBufferPreRun && controller != nullptr) {
        commandBufferPreRun = new SecondaryCommandBufferPreRun();
        controller->addStage(commandBufferPreRun);
    }
    const int workGroupSize = settings::getInt(settings, "WorkGroupSize");
    // When this holds, WorkGroupSize is -1, so the pre-run is constructed with -1 and the
    // controller's size is left alone here.
    if (isWorkGroupSizePreRunRequired(testType, settings)) {
        if (controller != nullptr) {
            workGroupPreRun = new LocalWorkGroupSizePreRun(workGroupSize);
            controller->addStage(workGroupPreRun);
        }
        return;
    }
    // A size of -1 gets here when the pipeline is "simple" or the test type starts with
    // "Experience"; the controller then keeps its default of 64, 1, 1.
    if (workGroupSize != -1 && controller != nullptr) {
        controller->setWorkgroupSize(static_cast<unsigned long>(static_cast<uint32_t>(workGroupSize)), 1, 1);
    }
}

std::vector<FrameViewport> buildFrameViewports(bool benchmarkMode) {
    if (!benchmarkMode) {
        return {FrameViewport{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f}};
    }
    const unsigned count = kBenchmarkFramesPerSwap;
    const float width = 1.0f / static_cast<float>(kThumbnailsPerRow);
    // The sizes are fractions of the image, so 0.5625 (9/16) gives a thumbnail the image's own
    // proportions only if that is 16:9 tall: 1/9 wide and 0.0625 high.
    const float height = 0.5625f * width;
    // Integer division rounded up. Nine thumbnails at nine per row give (9 + 8) / 9 = 1 row, which
    // leaves 1 - 0.0625 = 0.9375 for the large view.
    const unsigned rows = (count - 1 + kThumbnailsPerRow - 1) / kThumbnailsPerRow;
    const float largeHeight = 1.0f - static_cast<float>(rows) * height;

    std::vector<FrameViewport> viewports;
    viewports.push_back(FrameViewport{0.0f, 0.0f, 1.0f, largeHeight, 0.0f, 0.0f});
    // Viewport 0 is the large view, so j counts thumbnails from 0 to 8. Thumbnail 4 starts at x =
    // 4/9, y = 0.9375.
    for (unsigned j = 0; j + 1 < count; ++j) {
        const float x = static_cast<float>(j % kThumbnailsPerRow) * width;
        const float y = static_cast<float>(j / kThumbnailsPerRow) * height + largeHeight;
        viewports.push_back(FrameViewport{x, y, width, height, 0.0f, 0.0f});
    }
    return viewports;
}

ProgressBarCounts progressBarCounts(uint64_t timelineFrames, bool benchmarkMode, uint64_t preRunFrames) {
    const unsigned perSwap = benchmarkMode ? kBenchmarkFramesPerSwap : 1;
    // The pre-run quotient is an integer division and drops the remainder, whereas the timeline
    // quotient is rounded to nearest. In benchmark mode 25 pre-run frames give 2 and 25 timeline
    // frames give 2.5, rounded to 3, so the counts are 3 per loop and 5 for the first lap.
    const long preRun = std::lround(static_cast<double>(preRunFrames / perSwap));
    const long perLoop = std::lroundf(static_cast<float>(timelineFrames) / static_cast<float>(perSwap));
    return ProgressBarCounts{static_cast<unsigned>(perLoop), static_cast<unsigned>(preRun + perLoop)};
}
