#include "app/TimedRun.h"

#include <atomic>
#include <memory>
#include <utility>

#include "app/PreRuns.h"
#include "app/ReportFile.h"
#include "app/SettingsAccess.h"
#include "foundation/Input.h"
#include "foundation/Log.h"
#include "foundation/shell/Window.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/MarrowGraphics.h"
#include "mwRenderer/src/Renderer.h"
#include "platform/metal/Metal.h"
#include "src/scenario/Animator.h"

using mwCommon::Logger;

namespace {

constexpr uint64_t kLogLimit = 2048;
// Timeline frames 0, 1 and 2 of every loop are not timed.
constexpr uint64_t kFirstTimedFrame = 3;
// The fixed step of benchmark mode: 1/60 s in single precision.
constexpr float kBenchmarkStep = 1.0f / 60.0f;

std::atomic<bool> g_timedRunFailed{false};

bool quitOnEscape(void* user) {
    static_cast<mw::Window*>(user)->forceQuit();
    // The release stays available to other actions.
    return false;
}

} // namespace

std::vector<hinfo::GpuDevice> listGpuDevices() {
    std::vector<hinfo::GpuDevice> devices;
    for (const mtl::DeviceInfo& info : mtl::Device::copyAllDevices()) {
        hinfo::GpuDevice device;
        device.name = info.name;
        device.lowPower = info.integrated;
        devices.push_back(device);
    }
    return devices;
}

TimedRunHooks defaultTimedRunHooks(mw::CVars& settings) {
    TimedRunHooks hooks;
    auto timer = std::make_shared<NorvaneEngine::HighPrecisionTimer>();
    hooks.resetClock = [timer] { return timer->reset(); };
    hooks.hardware = [&settings] {
        return hinfo::HardwareInfo::get(settings::getString(settings, "StoragePath") + "/hwinfo",
                                        listGpuDevices());
    };
    hooks.gpuFailure = [](BenchmarkController* controller, bool waitForGpu, std::string* error) {
        if (waitForGpu && controller->getScheduler() != nullptr) {
            mwWaitForPipelineCompletion(controller->getScheduler());
        }
        mwRenderer::Renderer* renderer = controller->getRenderer();
        mwGfx::_MwExecutionPipeline* pipeline =
            renderer != nullptr ? renderer->getExecutionPipeline() : nullptr;
        // Without an execution pipeline (a set-up that failed) no frame was rendered.
        if (pipeline == nullptr) {
            if (error != nullptr) {
                *error = "The renderer has no execution pipeline (the render pipelines are not set up)";
            }
            return true;
        }
        if (!mwGetPipelineError(pipeline)) {
            return false;
        }
        if (error != nullptr) {
            const std::string text = pipeline->getFirstCommandBufferError();
            *error = "A command buffer failed on the GPU (" + (text.empty() ? std::string("no error text") : text) +
                     ")";
        }
        return true;
    };
    return hooks;
}

BenchmarkRun::BenchmarkRun(mw::CVars& settings) : BenchmarkRun(settings, defaultTimedRunHooks(settings)) {}

BenchmarkRun::BenchmarkRun(mw::CVars& settings, TimedRunHooks hooks)
    : settings_(settings), hooks_(std::move(hooks)) {
    if (!hooks_.resetClock) {
        auto timer = std::make_shared<NorvaneEngine::HighPrecisionTimer>();
        hooks_.resetClock = [timer] { return timer->reset(); };
    }
}

BenchmarkRun::~BenchmarkRun() = default;

void BenchmarkRun::frameInit(BenchmarkController*) {}

void BenchmarkRun::init(BenchmarkController* controller) {
    benchmarkMode_ = settings::getBool(settings_, "BenchmarkMode");
    controller_ = controller;
    forcedResults_ = settings::getBool(settings_, "ForcedResults");
    uploader_.setServiceFromSettings(settings_);

    StageScene* scene = controller->getStageScene();
    mwGfx::Animator& animator = scene->animator();
    if (animator.frameCount() > kFirstTimedFrame) {
        frameTimes_.reserve(animator.frameCount() - kFirstTimedFrame);
    }
    startLoopCount_ = animator.loopCount();
    frameCounter_ = 0;
    animationTime_ = 0.0;

    frameRange_ = settings::getUInt(settings_, "FrameRange");
    frameRangeOn_ = frameRange_ > 0;

    if (mw::Window* window = controller->getWindow()) {
        window->getInput()->getKeyboardHandler()->addInputAction(
            new mwInput::KeyAction(mwInput::State::Released, mwInput::Key::Escape, window, 0, quitOnEscape));
    }

    animator.jumpToFrame(settings::getUInt(settings_, "InitialFrame"));
    scene->showAll();
    if (settings::getBool(settings_, "Paused")) {
        animator.pause();
    } else {
        animator.resume();
    }
    scene->update(0.0f, 0.0f);

    hooks_.resetClock();
    initialised_ = true;
}

bool BenchmarkRun::checkGpu(BenchmarkController* controller, bool waitForGpu) {
    if (!hooks_.gpuFailure) {
        return false;
    }
    std::string error;
    if (!hooks_.gpuFailure(controller, waitForGpu, &error)) {
        return false;
    }
    failed_ = true;
    g_timedRunFailed = true;
    Logger::getInstance().Log(Logger::Error, kLogLimit, "%s: the run ends without a result.",
                              error.empty() ? "The GPU work of the run failed" : error.c_str());
    return true;
}

bool BenchmarkRun::update(BenchmarkController* controller) {
    if (failed_) {
        return false;
    }
    if (preRunFailed()) {
        failed_ = true;
        Logger::getInstance().Log(Logger::Error, kLogLimit,
                                  "The timed run does not start: a pre-run could not set the render "
                                  "pipelines up.");
        return false;
    }
    StageScene* scene = controller->getStageScene();
    if (scene == nullptr) {
        Logger::getInstance().Log(Logger::Error, kLogLimit, "The timed run has no scene to play.");
        return false;
    }
    if (!initialised_) {
        init(controller);
        loopsCompleted_ = scene->animator().loopCount() - startLoopCount_;
        return true;
    }

    const uint64_t t = hooks_.resetClock();
    mwGfx::Animator& animator = scene->animator();
    if (animator.currentFrame() >= kFirstTimedFrame) {
        frameTimes_.push_back(t);
    }
    // Frames already timed must not count when their GPU work failed.
    if (checkGpu(controller, false)) {
        return false;
    }

    const double dt = static_cast<double>(t) * 1e-9;
    const float step = benchmarkMode_ ? kBenchmarkStep : static_cast<float>(dt);
    animationTime_ += step;
    frameCounter_ += 1;
    scene->update(static_cast<float>(animationTime_), step);

    if (frameRangeOn_ && frameCounter_ >= frameRange_) {
        frameCounter_ -= frameRange_;
        animator.endLoop();
    }

    if (animator.loopCount() - startLoopCount_ == loopsCompleted_) {
        return true;
    }

    // A loop ended in this frame. Its frames are only trusted once their GPU work has completed.
    if (checkGpu(controller, true)) {
        return false;
    }
    if (!hardwareGathered_) {
        if (hooks_.hardware) {
            hardwareRecord_ = hooks_.hardware();
        }
        hardwareGathered_ = true;
    }

    const int loopCount = settings::getInt(settings_, "LoopCount");
    if ((!finalReportMade_ && benchmarkMode_) || forcedResults_) {
        makeReport(controller);
        if (static_cast<int64_t>(animator.loopCount() - startLoopCount_) == loopCount) {
            finalReportMade_ = true;
        }
    }

    frameTimes_.clear();
    loopsCompleted_ = animator.loopCount() - startLoopCount_;
    if (loopCount != -1 && static_cast<int64_t>(loopsCompleted_) == loopCount) {
        return false;
    }
    animator.jumpToFrame(settings::getUInt(settings_, "InitialFrame"));
    return true;
}

void BenchmarkRun::makeReport(BenchmarkController* controller) {
    const ReportInput input{hardwareRecord_, controller->getStageScene()->animator().frameCount(),
                            frameTimes_, usedDeviceName_};
    std::string reportPath = settings::getString(settings_, "ReportPath");
    if (!reportPath.empty()) {
        parseReportPath(reportPath);
        parseAndCreateResultFile(reportPath, *controller, uploader_, input, settings_);
        return;
    }
    const Result result = buildResult(reportPath, *controller, input, settings_);
    logReport(result.getResultString());
}

bool timedRunFailed() {
    return g_timedRunFailed;
}

void clearTimedRunFailure() {
    g_timedRunFailed = false;
}
