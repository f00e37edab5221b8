#include "app/Callbacks.h"

#include <cmath>

#include "app/Controller.h"
#include "app/Settings.h"
#include "app/SettingsAccess.h"
#include "app/Stages.h"
#include "foundation/Log.h"
#include "foundation/shell/Window.h"

using mwCommon::Logger;

BenchmarkController* controller = nullptr;
HighendConfig* highendConfig = nullptr;
MidendConfig* midendConfig = nullptr;
bool requiresCommandBufferPreRun = false;

namespace {

constexpr unsigned kThumbnailsPerRow = 9;
constexpr unsigned kBenchmarkFramesPerSwap = 1 + kThumbnailsPerRow;

} // namespace

bool init(_MwHandleMetal* handle) {
    (void)handle;
    mw::CVars& settings = *mwGfx::MarrowGlobalObject::singleton;
    mw::Window* window = controller != nullptr ? controller->getWindow() : nullptr;
    if (window != nullptr && settings::getBool(settings, "Fullscreen")) {
        changeRenderResolutionIfExperienceMode(window->getWidth(), window->getHeight(), settings);
    }
    // The output node, the render pipelines, the renderer and the scene loading are not part of
    // this build yet.
    Logger::getInstance().Log(Logger::FatalError, 2048,
                              "Rendering is not available in this build: no output node, render pipeline, "
                              "renderer or scene loader.");
    return false;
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
    if (!controller->update()) {
        if (mw::Window* window = controller->getWindow()) {
            window->forceQuit();
        }
    }
}

void finish() {
    delete controller;
    controller = nullptr;
    delete highendConfig;
    highendConfig = nullptr;
    delete midendConfig;
    midendConfig = nullptr;
}

bool isWorkGroupSizePreRunRequired(const std::string& testType, const mw::CVars& settings) {
    if (settings::getString(settings, "RenderPipeline") == "simple") {
        return false;
    }
    if (testType.rfind("Experience", 0) == 0) {
        return false;
    }
    return settings::getInt(settings, "WorkGroupSize") == -1;
}

void initPreRuns(const std::string& testType, mw::CVars& settings) {
    // The secondary-command-buffer pre-run is never required (requiresCommandBufferPreRun).
    const int workGroupSize = settings::getInt(settings, "WorkGroupSize");
    if (isWorkGroupSizePreRunRequired(testType, settings)) {
        // The work-group-size pre-run stage joins the list here once it exists.
        return;
    }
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
    const float height = 0.5625f * width;
    const unsigned rows = (count - 1 + kThumbnailsPerRow - 1) / kThumbnailsPerRow;
    const float largeHeight = 1.0f - static_cast<float>(rows) * height;

    std::vector<FrameViewport> viewports;
    viewports.push_back(FrameViewport{0.0f, 0.0f, 1.0f, largeHeight, 0.0f, 0.0f});
    for (unsigned j = 0; j + 1 < count; ++j) {
        const float x = static_cast<float>(j % kThumbnailsPerRow) * width;
        const float y = static_cast<float>(j / kThumbnailsPerRow) * height + largeHeight;
        viewports.push_back(FrameViewport{x, y, width, height, 0.0f, 0.0f});
    }
    return viewports;
}

ProgressBarCounts progressBarCounts(uint64_t timelineFrames, bool benchmarkMode, uint64_t preRunFrames) {
    const unsigned perSwap = benchmarkMode ? kBenchmarkFramesPerSwap : 1;
    const long preRun = std::lround(static_cast<double>(preRunFrames / perSwap));
    const long perLoop = std::lroundf(static_cast<float>(timelineFrames) / static_cast<float>(perSwap));
    return ProgressBarCounts{static_cast<unsigned>(perLoop), static_cast<unsigned>(preRun + perLoop)};
}
