/*
 * Drives the two pre-runs frame by frame without a GPU and checks what they choose. FakeMachine
 * supplies their hooks: its scripted clock decides which candidate looks fastest, and the other
 * hooks record sizes, flags and waits. runStage plays the application's loop and calls frameInit,
 * then update, until update returns false. A stage hands its choice to the controller, as a
 * work-group size or as pipeline flags. A failed set-up also raises a flag shared by the whole
 * process, which the exit status and the timed run read later.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/Controller.h"
#include "app/PreRuns.h"
#include "app/ReportFile.h"
#include "app/TimedRun.h"
#include "support/FakeStageScene.h"
#include "testing/LogCapture.h"

namespace {

// The hooks of a pre-run over a scripted clock, a recording light culler and pipeline set-up.
struct FakeMachine {
    // Each reading stands for the time since the previous reset, in nanoseconds, so a script is a
    // list of resets and measurements in the order in which the stage asks.
    std::deque<uint64_t> clock; // readings in order; 0 once used up
    std::vector<uint64_t> cullerSizes;
    std::vector<uint32_t> setups;
    int gpuWaits = 0;
    int clockReads = 0;
    bool hasCuller = true;
    int failingSetup = 0; // the set-up (1-based) that fails; 0: none

    // The hooks capture this object's address, so it must stay in place and outlive the pre-run
    // that holds them. The tests declare the machine before the pre-run for that reason.
    PreRunHooks hooks() {
        PreRunHooks h;
        h.resetClock = [this] {
            ++clockReads;
            if (clock.empty()) {
                // The explicit type is needed because both returns of the lambda must have the
                // same one. Tests that do not care about time can leave the script empty.
                return uint64_t(0);
            }
            const uint64_t t = clock.front();
            clock.pop_front();
            return t;
        };
        h.waitForGpu = [this](BenchmarkController*) { ++gpuWaits; };
        h.setLightCullerSize = [this](BenchmarkController*, uint64_t x, uint64_t y, uint64_t z) {
            if (!hasCuller) {
                // Returns before recording, so without a culler the list of sizes stays empty.
                return false;
            }
            EXPECT_EQ(y, 1u);
            EXPECT_EQ(z, 1u);
            cullerSizes.push_back(x);
            return true;
        };
        h.setupPipelines = [this](BenchmarkController*, uint32_t flags) {
            setups.push_back(flags);
            // The call is recorded first, so the list's size is this call's number counted from 1,
            // and a failingSetup of 0 matches none. A failed call is therefore in the list too.
            return static_cast<int>(setups.size()) != failingSetup;
        };
        return h;
    }
};

// Runs frames (frameInit, then update) until the stage finishes; the number of frames.
int runStage(IBenchmarkStage& stage, BenchmarkController& controller, int limit) {
    // Reaching the limit returns the limit, so callers that check for an end pass one far above
    // the expected count.
    for (int frame = 1; frame <= limit; ++frame) {
        stage.frameInit(&controller);
        if (!stage.update(&controller)) {
            return frame;
        }
    }
    return limit;
}

// Milliseconds to nanoseconds: ms(7.5) is 7500000.
constexpr uint64_t ms(double value) {
    return static_cast<uint64_t>(value * 1e6);
}

} // namespace

TEST(WorkGroupSizePreRun, KeepsTheFirstOfTheFastestSizes) {
    FakeStageScene scene(2400);
    BenchmarkController controller;
    controller.setStageScene(&scene);
    FakeMachine machine;
    // The reset when the first size is applied, then per size its measurement and the reset after
    // the next size is applied.
    machine.clock = {0, ms(9.0), 0, ms(8.0), 0, ms(7.5), 0, ms(7.5), 0, ms(8.0), 0, ms(9.0), 0, ms(9.5)};
    LocalWorkGroupSizePreRun preRun(-1, machine.hooks());
    LogCapture log;

    // One opening frame, then 31 for each of the seven sizes, 218 in all. 30 of the 31 count as
    // timed, which agrees with the 210 total frames and the logged rates: 30 frames in 9 ms are
    // 3333.33 fps, in 7.5 ms 4000.
    EXPECT_EQ(runStage(preRun, controller, 1000), 1 + 7 * 31);
    // Sizes 8 and 16 both take 7.5 ms, and the earlier one is kept: a later size has to be
    // strictly faster to replace it.
    EXPECT_EQ(preRun.getBestSize(), 8u);
    EXPECT_EQ(controller.getWorkgroupSize(), glm::uvec3(8, 1, 1));
    // The last 8 is the chosen size being applied again, since the culler was left at 128 by the
    // last measurement.
    EXPECT_EQ(machine.cullerSizes, (std::vector<uint64_t>{2, 4, 8, 16, 32, 64, 128, 8}));
    EXPECT_EQ(machine.gpuWaits, 7) << "the GPU is drained after every measurement";
    // The timeline stays on the pause frame: every rendered frame shows it.
    EXPECT_TRUE(scene.animator().isPaused());
    // The timeline has 2400 frames, so the pause frame exists and is not cut to the end.
    EXPECT_EQ(scene.animator().currentFrame(), 2100u);
    EXPECT_EQ(scene.updates.size(), static_cast<size_t>(1 + 7 * 31));
    for (const FakeStageScene::Update& u : scene.updates) {
        EXPECT_EQ(u.shownFrame, 2100u);
        EXPECT_EQ(u.step, 0.25f);
    }
    EXPECT_TRUE(log.contains("workgroup size 2, fps 3333.33", "[DEBUG] ")) << log.text();
    EXPECT_TRUE(log.contains("selected workgroup size 8, fps 4000.0", "[DEBUG] ")) << log.text();
    EXPECT_EQ(preRun.getTestTotalFrames(), 210u);
}

TEST(WorkGroupSizePreRun, ExplicitSizeIsAppliedWithoutTiming) {
    FakeStageScene scene(2400);
    BenchmarkController controller;
    controller.setStageScene(&scene);
    FakeMachine machine;
    // A size other than -1 is taken as given. The first frame applies it and the second ends the
    // stage, with no wait for the GPU and no log line about a choice.
    LocalWorkGroupSizePreRun preRun(64, machine.hooks());
    LogCapture log;

    EXPECT_EQ(runStage(preRun, controller, 1000), 2);
    EXPECT_EQ(machine.cullerSizes, (std::vector<uint64_t>{64}));
    EXPECT_EQ(controller.getWorkgroupSize(), glm::uvec3(64, 1, 1));
    EXPECT_EQ(machine.gpuWaits, 0);
    EXPECT_EQ(log.count("workgroup size"), 0u);
}

TEST(WorkGroupSizePreRun, ShortTimelineAndMissingCuller) {
    {
        SCOPED_TRACE("a timeline shorter than the pause frame shows its last frame");
        FakeStageScene scene(100);
        BenchmarkController controller;
        controller.setStageScene(&scene);
        FakeMachine machine;
        LocalWorkGroupSizePreRun preRun(-1, machine.hooks());
        // Three frames are enough to reach the pause; the stage is not meant to finish here.
        runStage(preRun, controller, 3);
        // The animator's single-precision jump may land one frame early; never past the end.
        EXPECT_GE(scene.animator().currentFrame(), 98u);
        EXPECT_LE(scene.animator().currentFrame(), 99u);
        // Still in the first loop: the jump stopped at the end of the 100 frames and did not wrap
        // to the start.
        EXPECT_EQ(scene.animator().loopCount(), 0u);
    }
    {
        SCOPED_TRACE("no light culler: the stage ends at once and renders nothing");
        FakeStageScene scene(2400);
        BenchmarkController controller;
        controller.setStageScene(&scene);
        FakeMachine machine;
        // The hook now refuses the first size, which is how the stage learns that there is nothing
        // to tune.
        machine.hasCuller = false;
        LocalWorkGroupSizePreRun preRun(-1, machine.hooks());
        LogCapture log;
        EXPECT_EQ(runStage(preRun, controller, 1000), 1);
        EXPECT_EQ(controller.getWorkgroupSize(), glm::uvec3(64, 1, 1));
        EXPECT_TRUE(scene.updates.empty());
        // The stage gives up before it pauses the timeline, so the stages after it find it
        // running.
        EXPECT_FALSE(scene.animator().isPaused());
        EXPECT_TRUE(log.contains("no clustered light culler", "[WARNING] ")) << log.text();
    }
}

TEST(SecondaryCommandBufferPreRun, KeepsTheFasterSetUp) {
    struct Case {
        const char* what;
        uint64_t withoutSecondaries; // first pass, flags 1
        uint64_t withSecondaries;    // second pass, flags 0
        uint32_t expectedFlags;
        const char* expectedLog;
    };
    // The middle row fixes the tie: with equal times the flags stay 0, so secondaries are dropped
    // only when they are strictly slower.
    const Case cases[] = {
        {"secondaries faster", ms(100), ms(80), 0, "use vulkan secondary commandbuffers: True"},
        {"equal times keep secondaries", ms(100), ms(100), 0, "use vulkan secondary commandbuffers: True"},
        {"secondaries slower", ms(80), ms(100), 1, "use vulkan secondary commandbuffers: False"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeStageScene scene(60);
        BenchmarkController controller;
        controller.setStageScene(&scene);
        // Neither pass uses 7, so the flags read at the end must have been written by the stage.
        controller.setPipelineFlags(7);
        FakeMachine machine;
        // The second and fourth readings are the two pass times; the zeros are the resets around
        // them.
        machine.clock = {0, c.withoutSecondaries, 0, c.withSecondaries, 0};
        SecondaryCommandBufferPreRun preRun(machine.hooks());
        LogCapture log;

        // A pass is a fifth of the 60 frames at 1/12 s a frame: 12 updates each, plus the frame
        // that ends the second pass.
        EXPECT_EQ(runStage(preRun, controller, 1000), 2 * 12 + 1);
        EXPECT_EQ(preRun.getFramesToRun(), 12u);
        // The third set-up applies the choice. It happens even when the second pass already ran
        // with those flags, so the list reads 1, 0, 0 when secondaries win.
        EXPECT_EQ(machine.setups, (std::vector<uint32_t>{1, 0, c.expectedFlags}));
        EXPECT_EQ(controller.getPipelineFlags(), c.expectedFlags);
        EXPECT_EQ(preRun.getTimeWithoutSecondaries(), c.withoutSecondaries);
        EXPECT_EQ(preRun.getTimeWithSecondaries(), c.withSecondaries);
        EXPECT_EQ(machine.gpuWaits, 2);
        EXPECT_EQ(scene.showAllCalls, 3);
        EXPECT_TRUE(log.contains(c.expectedLog, "[DEBUG] ")) << log.text();
        for (const FakeStageScene::Update& u : scene.updates) {
            EXPECT_EQ(u.step, 1.0f / 12.0f);
        }
    }
}

TEST(SecondaryCommandBufferPreRun, AFailedSetUpEndsTheRunWithoutAResult) {
    // Each set-up of the stage in turn: the first pass, the second pass, the chosen flags.
    for (int failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE("set-up " + std::to_string(failing) + " fails");
        // These flags belong to the process, not to a test. All three are cleared so that a
        // non-zero exit status below can only come from this row's set-up.
        clearPreRunFailure();
        clearTimedRunFailure();
        clearReportWriteFailure();
        FakeStageScene scene(60);
        BenchmarkController controller;
        controller.setStageScene(&scene);
        controller.setPipelineFlags(7);
        FakeMachine machine;
        machine.failingSetup = failing;
        SecondaryCommandBufferPreRun preRun(machine.hooks());
        LogCapture log;

        const int frames = runStage(preRun, controller, 1000);
        // A failure in the first set-up ends the stage in its first frame. The later set-ups
        // follow one or two full passes of 12 frames: 13 frames for the second and 25 for the
        // third.
        EXPECT_EQ(frames, failing == 1 ? 1 : (failing - 1) * 12 + 1);
        EXPECT_EQ(static_cast<int>(machine.setups.size()), failing) << "nothing is set up after the failure";
        // Holds for the later set-ups too: the controller does not get a pass's flags while the
        // measuring goes on, only the choice once it has been set up.
        EXPECT_EQ(controller.getPipelineFlags(), 7u) << "the failed flags are not kept";
        EXPECT_TRUE(preRunFailed());
        EXPECT_EQ(finalExitStatus(0), 1) << "the process must not exit with success";
        EXPECT_TRUE(log.contains("could not be set up", "[ERROR] ")) << log.text();

        // The timed run that follows ends in its first update without a report or a score.
        mw::CVars settings;
        BenchmarkRun run(settings, TimedRunHooks{});
        // The settings are not registered and the hooks are empty, so the run has to notice the
        // earlier failure before it uses either.
        EXPECT_FALSE(run.update(&controller));
        EXPECT_FALSE(run.isInitialised());
        EXPECT_TRUE(run.hasFailed());
    }
    // Leaves the process as it was found, or later tests that read the exit status would see this
    // failure.
    clearPreRunFailure();
    EXPECT_EQ(finalExitStatus(0), 0);
}

TEST(PreRunHooks, DefaultSetUpWithoutARendererFails) {
    BenchmarkController controller;
    LogCapture log;
    // The controller was given no renderer; the default hook has to detect that, log an error and
    // return false.
    EXPECT_FALSE(defaultPreRunHooks().setupPipelines(&controller, 0));
    EXPECT_TRUE(log.contains("cannot be set up", "[ERROR] ")) << log.text();
}
