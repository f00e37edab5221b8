#pragma once

#include <cstdint>
#include <functional>

#include "app/Controller.h"

// The stages that tune the renderer for the machine before the timed run.

// What the pre-runs take from outside: the clock, the GPU, the light culler and the renderer's
// pipeline set-up. The defaults use the monotonic timer and the controller's objects; tests put
// their own in.
struct PreRunHooks {
    // Nanoseconds since the previous call (the first call: since construction).
    std::function<uint64_t()> resetClock;
    // Returns once the GPU work of every frame in flight has completed.
    std::function<void(BenchmarkController* controller)> waitForGpu;
    // Sets the work-group size of the render pipeline's clustered light culler; false when the
    // pipeline has none.
    std::function<bool(BenchmarkController* controller, uint64_t x, uint64_t y, uint64_t z)>
        setLightCullerSize;
    // Sets the renderer's pipelines up again with the flags; false (with an error in the log) when
    // they could not be set up.
    std::function<bool(BenchmarkController* controller, mwGfx::MwPipelineFlags flags)> setupPipelines;
};

// True once a pre-run in this process could not set the render pipelines up again. The run then
// ends without a result: the timed run does not start and the exit status is not 0.
bool preRunFailed();
void clearPreRunFailure();

// The hooks over the monotonic timer, the controller's scheduler and renderer. The default
// setLightCullerSize sets the size of the controller's pipeline's clustered light culler, and answers
// false when the pipeline has none.
PreRunHooks defaultPreRunHooks();

// Times the light culler's compute pass with seven work-group sizes (2 to 128, as (size, 1, 1))
// on one frozen timeline frame and keeps the fastest; with an explicit size above 0 that size
// is applied without timing. The controller's work-group size is set to the chosen one.
// A pipeline without a light culler ends the stage in its first frame (with a warning) and
// leaves the controller's size alone.
class LocalWorkGroupSizePreRun final : public IBenchmarkStage {
public:
    static constexpr uint64_t kSizes[7] = {2, 4, 8, 16, 32, 64, 128};
    static constexpr uint64_t kFramesPerSize = 30;
    // The timeline frame shown while measuring (the last frame on shorter timelines).
    static constexpr uint64_t kPauseFrame = 2100;

    explicit LocalWorkGroupSizePreRun(int explicitSize);
    LocalWorkGroupSizePreRun(int explicitSize, PreRunHooks hooks);

    void frameInit(BenchmarkController* controller) override;
    bool update(BenchmarkController* controller) override;

    // Frames per size times the number of sizes (210); sizes the progress bar's first lap.
    unsigned long getTestTotalFrames() const { return kFramesPerSize * 7; }

    uint64_t getBestSize() const { return bestSize_; }
    uint64_t getBestTime() const { return bestTime_; }

private:
    PreRunHooks hooks_;
    uint64_t testIndex_ = 0;
    uint64_t bestSize_ = 0;
    uint64_t bestTime_ = ~uint64_t(0);
    uint64_t lastTime_ = 0;
    uint64_t frameCounter_ = 0;
    bool firstFrame_ = true;
    int explicitSize_;
    bool running_ = true;
    bool started_ = false;
    // No light culler: nothing to measure, nothing rendered.
    bool skipped_ = false;
};

// Plays the timeline once with primary command buffers only (pipeline flags 1) and once with
// secondary command buffers allowed (flags 0), each at 1/12 s a frame, and keeps the faster
// set-up (equal times keep secondaries). Nothing in this configuration adds it. A set-up that
// fails ends the stage at once and marks the run failed (preRunFailed).
class SecondaryCommandBufferPreRun final : public IBenchmarkStage {
public:
    static constexpr float kTimeStep = 1.0f / 12.0f;

    SecondaryCommandBufferPreRun();
    explicit SecondaryCommandBufferPreRun(PreRunHooks hooks);

    void frameInit(BenchmarkController* controller) override;
    bool update(BenchmarkController* controller) override;

    uint64_t getFramesToRun() const { return framesToRun_; }
    uint64_t getTimeWithSecondaries() const { return timeWithSecondaries_; }
    uint64_t getTimeWithoutSecondaries() const { return timeWithoutSecondaries_; }

private:
    // False when the pipelines could not be set up with the flags.
    bool restartPass(BenchmarkController* controller, mwGfx::MwPipelineFlags flags);
    // Ends the stage and the run after a failed set-up.
    void fail(mwGfx::MwPipelineFlags flags);

    PreRunHooks hooks_;
    bool running_ = false;
    // 0 not started, 2 first pass (flags 1), 1 second pass (flags 0), 3 finished.
    uint32_t phase_ = 0;
    uint64_t framesToRun_ = 0;
    uint64_t frameCounter_ = 0;
    uint64_t timeWithSecondaries_ = 0;
    uint64_t timeWithoutSecondaries_ = 0;
    bool failed_ = false;
};
