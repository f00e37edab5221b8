/*
 * Tunes the renderer by timing it with different set-ups on the live scene. Each stage is a small
 * state machine: frameInit() applies a set-up and reads the clock once enough frames have gone by,
 * while update() moves the scene and reports whether the stage goes on. Times are the differences
 * between two resetClock() calls. The outcome goes to the controller as a work-group size or as
 * pipeline flags; a failed pipeline set-up is recorded in a process-wide flag.
 */
#include "app/PreRuns.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "app/OutputNode.h"
#include "foundation/Log.h"
#include "foundation/Timer.h"
#include "gfx/MarrowGraphics.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"
#include "src/scenario/Animator.h"

using mwCommon::Logger;

namespace {

constexpr uint64_t kLogLimit = 2048;
constexpr float kTimelineFramesPerSecond = 60.0f;
constexpr uint64_t kSizeCount = 7;

std::atomic<bool> g_preRunFailed{false};

// The timer sits behind a shared pointer so that copies of the returned function measure from one
// common start; every call here makes a separate timer.
std::function<uint64_t()> monotonicClock() {
    auto timer = std::make_shared<NorvaneEngine::HighPrecisionTimer>();
    return [timer] { return timer->reset(); };
}

void fillMissing(PreRunHooks& hooks) {
    PreRunHooks defaults = defaultPreRunHooks();
    if (!hooks.resetClock) {
        hooks.resetClock = std::move(defaults.resetClock);
    }
    if (!hooks.waitForGpu) {
        hooks.waitForGpu = std::move(defaults.waitForGpu);
    }
    if (!hooks.setLightCullerSize) {
        hooks.setLightCullerSize = std::move(defaults.setLightCullerSize);
    }
    if (!hooks.setupPipelines) {
        hooks.setupPipelines = std::move(defaults.setupPipelines);
    }
}

// Feeds the log only; the choices compare raw nanoseconds. 30 frames in 500,000,000 ns give 30 /
// 0.5 = 60.
float framesPerSecond(uint64_t frames, uint64_t nanoseconds) {
    return static_cast<float>(frames) / (static_cast<float>(nanoseconds) * 1e-9f);
}

} // namespace

bool preRunFailed() {
    return g_preRunFailed;
}

void clearPreRunFailure() {
    g_preRunFailed = false;
}

PreRunHooks defaultPreRunHooks() {
    PreRunHooks hooks;
    hooks.resetClock = monotonicClock();
    hooks.waitForGpu = [](BenchmarkController* controller) {
        if (controller->getScheduler() != nullptr) {
            mwWaitForPipelineCompletion(controller->getScheduler());
        }
    };
    // The clustered light culler, looked up in the run's pipeline by its routine ID (the simple
    // pipeline has none).
    hooks.setLightCullerSize = [](BenchmarkController* controller, uint64_t x, uint64_t y, uint64_t z) {
        mwRenderer::RenderPipelineBase* pipeline = controller->getRenderPipeline();
        auto* culler =
            pipeline != nullptr ? pipeline->getRoutine<mwRenderer::ClusteredLightCullerRoutine>() : nullptr;
        if (culler == nullptr) {
            return false;
        }
        culler->setLocalWorkGroupSize(x, y, z);
        return true;
    };
    hooks.setupPipelines = [](BenchmarkController* controller, mwGfx::MwPipelineFlags flags) {
        mwRenderer::Renderer* renderer = controller->getRenderer();
        mwRenderer::RenderPipeline* pipeline = controller->getRenderPipeline();
        mwRenderer::RenderPipelineOutput* output = controller->getRenderPipelineOutput();
        if (renderer == nullptr || pipeline == nullptr || output == nullptr) {
            Logger::getInstance().Log(Logger::Error, kLogLimit,
                                      "The render pipelines cannot be set up: the run has no renderer, "
                                      "render pipeline or pipeline output.");
            return false;
        }
        return renderer->setupRenderPipelines(&pipeline, 1, 1, &output, 1, flags);
    };
    return hooks;
}

LocalWorkGroupSizePreRun::LocalWorkGroupSizePreRun(int explicitSize)
    : LocalWorkGroupSizePreRun(explicitSize, PreRunHooks{}) {}

LocalWorkGroupSizePreRun::LocalWorkGroupSizePreRun(int explicitSize, PreRunHooks hooks)
    : hooks_(std::move(hooks)), explicitSize_(explicitSize) {
    fillMissing(hooks_);
}

// The first call applies a size, starts the clock and freezes the scene. Later calls add to
// frameCounter_ while it is below 30; the call that finds it at 30 reads the clock, records the
// result and moves to the next size or ends the stage.
void LocalWorkGroupSizePreRun::frameInit(BenchmarkController* controller) {
    started_ = true;
    if (firstFrame_) {
        const uint64_t size = explicitSize_ > 0 ? static_cast<uint64_t>(explicitSize_) : kSizes[testIndex_];
        if (!hooks_.setLightCullerSize(controller, size, 1, 1)) {
            Logger::getInstance().Log(Logger::Warning, kLogLimit,
                                      "The render pipeline has no clustered light culler: the work-group "
                                      "size stays %u, 1, 1.",
                                      controller->getWorkgroupSize().x);
            // With running_ false and skipped_ true, update() ends the stage without touching the
            // scene, and further calls return early.
            firstFrame_ = false;
            skipped_ = true;
            running_ = false;
            return;
        }
        if (explicitSize_ > 0) {
            controller->setWorkgroupSize(size, 1, 1);
        }
        lastTime_ = 0;
        hooks_.resetClock();
        if (BenchmarkOutputNodeBase* node = controller->getOutputNode()) {
            node->setBenchmarkMode(true);
        }
        firstFrame_ = false;
        if (StageScene* scene = controller->getStageScene()) {
            mwGfx::Animator& animator = scene->animator();
            animator.pause();
            // A timeline shorter than the pause frame shows its last frame instead.
            const uint64_t frames = animator.frameCount();
            // Frame numbers start at 0: 5000 frames give 2100, 2100 frames give 2099, and an empty
            // timeline gives 0 instead of wrapping around in unsigned arithmetic.
            animator.jumpToFrame(frames > kPauseFrame ? kPauseFrame : (frames > 0 ? frames - 1 : 0));
        }
        running_ = true;
        return;
    }
    if (skipped_) {
        return;
    }
    if (explicitSize_ > 0) {
        running_ = false;
        return;
    }

    if (frameCounter_ < kFramesPerSize) {
        ++frameCounter_;
        running_ = true;
        return;
    }
    const uint64_t t = hooks_.resetClock();
    lastTime_ = t;
    const uint64_t size = kSizes[testIndex_];
    // The strict comparison keeps the smaller size on equal times, as sizes rise through the
    // table. bestTime_ starts with all bits set, so the first result is accepted whatever it is.
    if (bestTime_ == ~uint64_t(0) || t < bestTime_) {
        bestSize_ = size;
        bestTime_ = t;
    }
    Logger::getInstance().Log(Logger::Debug, kLogLimit, "workgroup size %d, fps %f", static_cast<int>(size),
                              static_cast<double>(framesPerSecond(kFramesPerSize, t)));
    // The wait falls between the reading above and the clock restart below, so frames in flight
    // with the old size do not weigh on the next measurement and the wait itself is not timed.
    hooks_.waitForGpu(controller);

    ++testIndex_;
    // Tested before kSizes is indexed again, so kSizeCount has to match the table's length. The
    // last size tried, 128, is still applied here, which is why the best one is set once more.
    if (testIndex_ == kSizeCount) {
        hooks_.setLightCullerSize(controller, bestSize_, 1, 1);
        Logger::getInstance().Log(Logger::Debug, kLogLimit, "selected workgroup size %d, fps %f",
                                  static_cast<int>(bestSize_),
                                  static_cast<double>(framesPerSecond(kFramesPerSize, bestTime_)));
        controller->setWorkgroupSize(bestSize_, 1, 1);
        running_ = false;
        return;
    }
    frameCounter_ = 0;
    lastTime_ = 0;
    hooks_.setLightCullerSize(controller, kSizes[testIndex_], 1, 1);
    hooks_.resetClock();
    running_ = true;
}

bool LocalWorkGroupSizePreRun::update(BenchmarkController* controller) {
    if (started_ && !skipped_) {
        if (StageScene* scene = controller->getStageScene()) {
            // The animator is paused: the same frame is rendered again.
            scene->update(0.0f, 0.25f);
        }
    }
    return running_;
}

SecondaryCommandBufferPreRun::SecondaryCommandBufferPreRun() : SecondaryCommandBufferPreRun(PreRunHooks{}) {}

SecondaryCommandBufferPreRun::SecondaryCommandBufferPreRun(PreRunHooks hooks) : hooks_(std::move(hooks)) {
    fillMissing(hooks_);
}

// phase_ 3 makes frameInit() return early, and failed_ makes update() answer false without moving
// the scene.
void SecondaryCommandBufferPreRun::fail(mwGfx::MwPipelineFlags flags) {
    g_preRunFailed = true;
    failed_ = true;
    Logger::getInstance().Log(Logger::Error, kLogLimit,
                              "The render pipelines could not be set up with pipeline flags %u: the run "
                              "ends without a result.",
                              static_cast<unsigned>(flags));
    running_ = false;
    phase_ = 3;
}

// The clock restarts after the pipeline set-up and the jump to frame 0, which keeps their cost out
// of the pass. On failure fail() has already ended the stage, so a caller may ignore the result.
bool SecondaryCommandBufferPreRun::restartPass(BenchmarkController* controller,
                                               mwGfx::MwPipelineFlags flags) {
    if (!hooks_.setupPipelines(controller, flags)) {
        fail(flags);
        return false;
    }
    if (StageScene* scene = controller->getStageScene()) {
        scene->animator().jumpToFrame(0);
    }
    hooks_.resetClock();
    if (StageScene* scene = controller->getStageScene()) {
        scene->showAll();
    }
    running_ = true;
    return true;
}

void SecondaryCommandBufferPreRun::frameInit(BenchmarkController* controller) {
    StageScene* scene = controller->getStageScene();
    if (phase_ == 0) {
        // Set before restartPass(): a failure in there sets phase_ to 3, and assigning 2
        // afterwards would undo it.
        phase_ = 2;
        const float frames = scene != nullptr ? static_cast<float>(scene->animator().frameCount()) : 0.0f;
        // One step of 1/12 s covers five timeline frames at 60 a second, so 3600 timeline frames
        // need 3600 / 5 = 720 rendered ones; a fraction is dropped.
        framesToRun_ = static_cast<uint64_t>(frames * (1.0f / (kTimelineFramesPerSecond * kTimeStep)));
        timeWithSecondaries_ = 0;
        timeWithoutSecondaries_ = 0;
        frameCounter_ = 0;
        restartPass(controller, 1);
        return;
    }
    // The test is for equality, so frameInit() has to see the count after each single update().
    if (phase_ == 3 || frameCounter_ != framesToRun_) {
        return;
    }
    if (phase_ == 2) {
        timeWithoutSecondaries_ = hooks_.resetClock();
        frameCounter_ = 0;
        phase_ = 1;
        if (restartPass(controller, 0)) {
            hooks_.waitForGpu(controller);
        }
        return;
    }
    // phase 1
    const uint64_t t = hooks_.resetClock();
    timeWithSecondaries_ = t;
    Logger::getInstance().Log(Logger::Debug, kLogLimit,
                              "Fps with vulkan secondaries: %f , fps without vulkan secondaries: %f",
                              static_cast<double>(framesPerSecond(framesToRun_, t)),
                              static_cast<double>(framesPerSecond(framesToRun_, timeWithoutSecondaries_)));
    // Gives 1 only when the pass with secondaries took longer: 9 s against 8 s gives 1, 8 s
    // against 8 s gives 0.
    const mwGfx::MwPipelineFlags flags = t > timeWithoutSecondaries_ ? 1 : 0;
    Logger::getInstance().Log(Logger::Debug, kLogLimit, "use vulkan secondary commandbuffers: %s",
                              flags == 1 ? "False" : "True");
    // Runs for either answer. The controller's flags change only after it succeeds, so a refused
    // set-up leaves them as they were.
    if (!hooks_.setupPipelines(controller, flags)) {
        fail(flags);
        return;
    }
    controller->setPipelineFlags(flags);
    hooks_.resetClock();
    if (scene != nullptr) {
        scene->showAll();
    }
    running_ = false;
    phase_ = 3;
    hooks_.waitForGpu(controller);
}

bool SecondaryCommandBufferPreRun::update(BenchmarkController* controller) {
    if (failed_) {
        return false;
    }
    if (StageScene* scene = controller->getStageScene()) {
        scene->update(0.0f, kTimeStep);
    }
    // This is the count frameInit() compares with framesToRun_. running_ starts false, so a call
    // before the first frameInit() would report the stage as over.
    ++frameCounter_;
    return running_;
}
