#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/Controller.h"
#include "app/ReportFile.h"
#include "app/Settings.h"
#include "app/TimedRun.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/RenderPipeline.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "mwRenderer/src/tests/fake/ExecutionStandIns.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"
#include "foundation/CVars.h"
#include "foundation/Input.h"
#include "foundation/shell/Window.h"
#include "src/scenario/Animator.h"
#include "src/scenario/SceneEvent.h"
#include "support/ChildProcess.h"
#include "support/FakeStageScene.h"
#include "support/LoopbackService.h"
#include "support/TempFolder.h"
#include "testing/LogCapture.h"
#include "ui/UIManager.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFrameNs = 16'000'000;

// A timed run over a fake scene of a real animator, a clock that answers 16 ms plus the number
// of the call (so each recorded interval says which update it came from) and a GPU that fails
// when told to.
class TimedRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        registerBenchmarkSettings(settings_);
        set<mw::CVarString>("ReportPath", folder_.path("report_${LOOP_COUNT}.json"));
        set<mw::CVarString>("StoragePath", folder_.path());
        controller_.setWindow(&window_);
        clearTimedRunFailure();
        clearReportWriteFailure();
    }
    void TearDown() override {
        clearTimedRunFailure();
        clearReportWriteFailure();
    }

    template <typename V> void set(const char* name, typename V::ValueType value) {
        settings_.get<V>(name)->value = value;
    }

    // Builds the stage over a timeline of the given length.
    BenchmarkRun& makeRun(int timelineFrames) {
        scene_ = std::make_unique<FakeStageScene>(timelineFrames);
        controller_.setStageScene(scene_.get());
        TimedRunHooks hooks;
        hooks.resetClock = [this] { return kFrameNs + clockCalls_++; };
        hooks.hardware = [this] {
            ++hardwareCalls_;
            if (signalWhileGathering_ != 0) {
                raise(signalWhileGathering_);
            }
            return mwCommon::JsonObject{{"os", "test"}};
        };
        hooks.gpuFailure = [this](BenchmarkController* controller, bool wait, std::string* error) {
            if (productGpuCheck_) {
                return productGpuFailure(controller, wait, error);
            }
            waits_ += wait ? 1 : 0;
            if (wait && signalWhileDraining_ != 0) {
                raise(signalWhileDraining_);
            }
            if (gpuFailsAtUpdate_ >= 0 && updates_ >= gpuFailsAtUpdate_ && (wait || !failOnlyWhenWaiting_)) {
                *error = "A command buffer failed on the GPU (device lost)";
                return true;
            }
            return false;
        };
        run_ = std::make_unique<BenchmarkRun>(settings_, hooks);
        return *run_;
    }

    // Updates until the stage finishes or the limit is reached; the number of updates.
    int runUntilDone(int limit) {
        while (updates_ < limit) {
            ++updates_;
            if (!run_->update(&controller_)) {
                return updates_;
            }
        }
        return updates_;
    }

    std::vector<std::string> reportFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    nlohmann::json readReport(const std::string& name) const {
        return nlohmann::json::parse(readFileBytes(folder_.path(name)), nullptr, false);
    }

    TempFolder folder_;
    mw::CVars settings_;
    mw::Window window_{160, 90, false};
    BenchmarkController controller_;
    std::unique_ptr<FakeStageScene> scene_;
    std::unique_ptr<BenchmarkRun> run_;
    uint64_t clockCalls_ = 0;
    int hardwareCalls_ = 0;
    int waits_ = 0;
    int updates_ = 0;
    int gpuFailsAtUpdate_ = -1;
    bool failOnlyWhenWaiting_ = false;
    // Sent to the process while the GPU is drained at the loop end, or while the hardware is gathered.
    int signalWhileDraining_ = 0;
    int signalWhileGathering_ = 0;
    // The product's GPU check instead of the told failure: it fails a run whose renderer has no execution
    // pipeline; the stand-in pipeline of the fake graphics layer has no GPU errors to ask for.
    bool productGpuCheck_ = false;
    std::function<bool(BenchmarkController*, bool, std::string*)> productGpuFailure =
        [check = defaultTimedRunHooks(settings_).gpuFailure](BenchmarkController* controller, bool wait,
                                                             std::string* error) {
            mwRenderer::Renderer* renderer = controller->getRenderer();
            if (renderer != nullptr &&
                renderer->getExecutionPipeline() == fakegfx::placeholderExecutionPipeline()) {
                return false;
            }
            return check(controller, wait, error);
        };
};

// A render pipeline of no routines, for a renderer whose set-up has to succeed.
class EmptyRenderPipeline final : public mwRenderer::RenderPipeline {
public:
    void initialize(mwRenderer::RenderPipelineInitializeContext const&) override {}
    void postInitialize() override {}
    void deinitialize() override {}
    void prepare() override {}
    void updateRenderSets(RenderSetUpdate const&) override {}
    void update(mwRenderer::UpdateContext const&) override {}
};

// The stage scene over the fake one that, as the scenario's update does, prepares the renderer first.
class PreparingStageScene final : public StageScene {
public:
    PreparingStageScene(StageScene& scene, mwRenderer::Renderer& renderer)
        : scene_(scene), renderer_(renderer) {}
    mwGfx::Animator& animator() override { return scene_.animator(); }
    void showAll() override { scene_.showAll(); }
    void update(float time, float step) override {
        renderer_.prepare();
        scene_.update(time, step);
    }

private:
    StageScene& scene_;
    mwRenderer::Renderer& renderer_;
};

} // namespace

TEST_F(TimedRunTest, BenchmarkLoopTimesEveryShownFrameFromTheFourthAndReportsOnce) {
    makeRun(60);
    const int updates = runUntilDone(1000);

    // The first update only prepares; then one update per shown timeline frame (the animator
    // keeps its clock in single precision, so a frame may show twice), until the loop ends.
    EXPECT_GE(updates, 61);
    EXPECT_EQ(run_->getLoopsCompleted(), 1u);
    EXPECT_EQ(hardwareCalls_, 1);
    // The run started the timeline at frame 0, all of the scene visible, playing.
    ASSERT_EQ(scene_->updates.size(), static_cast<size_t>(updates)) << "one scene update per stage update";
    EXPECT_EQ(scene_->updates[0].time, 0.0f);
    EXPECT_EQ(scene_->updates[0].step, 0.0f);
    EXPECT_EQ(scene_->showAllCalls, 1);
    std::vector<double> expectedTimes;
    double time = 0.0; // the run's animation time is kept in double precision
    for (size_t i = 1; i < scene_->updates.size(); ++i) {
        const FakeStageScene::Update& u = scene_->updates[i];
        EXPECT_EQ(u.step, 1.0f / 60.0f) << i;
        time += u.step;
        EXPECT_EQ(u.time, static_cast<float>(time)) << i;
        if (u.shownFrame >= 3) {
            // Clock reading i (reading 0 was taken by the first update).
            expectedTimes.push_back(static_cast<double>(kFrameNs + i));
        }
    }
    EXPECT_EQ(scene_->updates.back().shownFrame, 59u);

    const std::vector<std::string> files = reportFiles();
    ASSERT_EQ(files.size(), 1u);
    const nlohmann::json report = readReport(files[0]);
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(report["frames"]["framesInFullScene"], 57);
    EXPECT_EQ(report["frames"]["count"], expectedTimes.size());
    EXPECT_EQ(report["frames"]["frameTimes"].get<std::vector<double>>(), expectedTimes);
    EXPECT_TRUE(report["result"].contains("score"));
    EXPECT_EQ(report["hardware"]["os"], "test");
    EXPECT_EQ(waits_, 1) << "the GPU is drained once, at the loop end";
    EXPECT_FALSE(timedRunFailed());
}

TEST_F(TimedRunTest, LoopCountsAndReportSwitches) {
    struct Case {
        const char* what;
        int loopCount;
        bool benchmarkMode;
        bool forcedResults;
        int updateLimit;
        int expectedUpdates; // the limit when the run goes on
        size_t expectedReports;
    };
    const Case cases[] = {
        {"three loops, three reports", 3, true, false, 1000, 1 + 3 * 20, 3},
        {"endless: a report at every loop end", -1, true, false, 1 + 4 * 20 + 5, 1 + 4 * 20 + 5, 4},
        {"LoopCount 0 never ends and reports every loop", 0, true, false, 1 + 3 * 20, 1 + 3 * 20, 3},
        {"forced results report every loop", 2, true, true, 1000, 1 + 2 * 20, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        for (const std::string& name : reportFiles()) {
            fs::remove(folder_.path(name));
        }
        updates_ = 0;
        set<mw::CVarInt>("LoopCount", c.loopCount);
        set<mw::CVarBool>("BenchmarkMode", c.benchmarkMode);
        set<mw::CVarBool>("ForcedResults", c.forcedResults);
        makeRun(20);
        EXPECT_EQ(runUntilDone(c.updateLimit), c.expectedUpdates);
        const std::vector<std::string> files = reportFiles();
        EXPECT_EQ(files.size(), c.expectedReports);
        for (const std::string& name : files) {
            EXPECT_EQ(readReport(name)["frames"]["count"], 17) << name;
        }
    }
}

TEST_F(TimedRunTest, ReportFilesOfSuccessiveLoopsAreNumbered) {
    set<mw::CVarInt>("LoopCount", 3);
    makeRun(10);
    runUntilDone(1000);
    const std::vector<std::string> files = reportFiles();
    ASSERT_EQ(files.size(), 3u);
    // The counter is process-wide, so the numbers go on from earlier runs; they follow each other.
    std::vector<int> numbers;
    for (const std::string& name : files) {
        numbers.push_back(std::stoi(name.substr(std::string("report_").size())));
    }
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers[1], numbers[0] + 1);
    EXPECT_EQ(numbers[2], numbers[0] + 2);
}

TEST_F(TimedRunTest, OutsideBenchmarkModeTheStepIsTheMeasuredTimeAndNothingIsReported) {
    set<mw::CVarBool>("BenchmarkMode", false);
    set<mw::CVarInt>("LoopCount", 2);
    makeRun(30);
    runUntilDone(1000);
    EXPECT_EQ(run_->getLoopsCompleted(), 2u);
    EXPECT_TRUE(reportFiles().empty());
    ASSERT_GE(scene_->updates.size(), 3u);
    // Update 2 measured the clock's second reading, 16 ms + 1 ns.
    EXPECT_FLOAT_EQ(scene_->updates[1].step, static_cast<float>((kFrameNs + 1) * 1e-9));
}

TEST_F(TimedRunTest, WithoutReportPathTheWholeReportIsLogged) {
    set<mw::CVarString>("ReportPath", "");
    makeRun(10);
    LogCapture log;
    runUntilDone(1000);
    EXPECT_TRUE(reportFiles().empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("\"framesInFullScene\": 7"), std::string::npos) << text;
    EXPECT_NE(text.find("\"usedDeviceName\""), std::string::npos) << "the end of the report is logged too";
}

TEST_F(TimedRunTest, FrameRangeEndsLoopsEarlyButReportsTheWholeTimeline) {
    set<mw::CVarUInt>("FrameRange", 8);
    set<mw::CVarInt>("LoopCount", 2);
    makeRun(40);
    EXPECT_EQ(runUntilDone(1000), 1 + 2 * 8);
    const std::vector<std::string> files = reportFiles();
    ASSERT_EQ(files.size(), 2u);
    const nlohmann::json report = readReport(files[1]);
    EXPECT_EQ(report["frames"]["framesInFullScene"], 37);
    EXPECT_EQ(report["frames"]["count"], 5);
}

TEST_F(TimedRunTest, PausedWithoutFrameRangeNeverEnds) {
    set<mw::CVarBool>("Paused", true);
    makeRun(10);
    EXPECT_EQ(runUntilDone(200), 200);
    EXPECT_TRUE(scene_->animator().isPaused());
    EXPECT_EQ(scene_->animator().currentFrame(), 0u);
    EXPECT_TRUE(reportFiles().empty());
    EXPECT_TRUE(run_->getFrameTimes().empty()) << "frame 0 is never timed";
}

TEST_F(TimedRunTest, EscapeReleaseQuitsTheWindowAfterTheFrame) {
    makeRun(100);
    runUntilDone(5);
    ASSERT_TRUE(window_.isRunning());
    mwInput::KeyboardHandler* keyboard = window_.getInput()->getKeyboardHandler();
    keyboard->submitKeyEvent(mwInput::KeyEvent{mwInput::State::Pressed, mwInput::Key::Escape});
    keyboard->processEvents();
    EXPECT_TRUE(window_.isRunning()) << "only the release quits";
    keyboard->submitKeyEvent(mwInput::KeyEvent{mwInput::State::Released, mwInput::Key::Escape});
    keyboard->processEvents();
    EXPECT_FALSE(window_.isRunning());
    EXPECT_TRUE(reportFiles().empty()) << "no report of the unfinished loop";
}

TEST_F(TimedRunTest, FailedCommandBufferEndsTheRunWithoutResult) {
    struct Case {
        const char* what;
        int failsAtUpdate;
        bool onlyWhenWaiting; // the failure shows once the GPU has been drained at the loop end
        int expectedUpdates;
    };
    const Case cases[] = {
        {"in the middle of the loop", 12, false, 12},
        {"found at the loop end", 1, true, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        updates_ = 0;
        gpuFailsAtUpdate_ = c.failsAtUpdate;
        failOnlyWhenWaiting_ = c.onlyWhenWaiting;
        makeRun(20);
        LogCapture log;
        EXPECT_EQ(runUntilDone(1000), c.expectedUpdates);
        EXPECT_TRUE(run_->hasFailed());
        EXPECT_TRUE(timedRunFailed());
        EXPECT_EQ(finalExitStatus(0), 1) << "the process must not exit with success";
        EXPECT_TRUE(reportFiles().empty());
        EXPECT_TRUE(log.contains("A command buffer failed on the GPU (device lost)", "[ERROR] "))
            << log.text();
        EXPECT_FALSE(run_->update(&controller_)) << "a failed run stays finished";
    }
}

// The loop has finished once its last frame is timed: an interrupt while the GPU is drained or the hardware
// gathered keeps the report and then ends the process by that signal. The run is made in a child process;
// a signal the caller set to be ignored changes nothing.
TEST_F(TimedRunTest, AnInterruptAfterTheLastFrameKeepsTheReportAndThenEndsTheProcess) {
    struct Case {
        const char* what;
        int signal;
        bool whileDraining; // otherwise while gathering the hardware
        bool ignored;
    };
    const Case cases[] = {
        {"SIGINT while draining", SIGINT, true, false},
        {"SIGTERM while gathering", SIGTERM, false, false},
        {"SIGHUP while draining", SIGHUP, true, false},
        {"ignored SIGHUP while gathering", SIGHUP, false, true},
        {"ignored SIGINT while draining", SIGINT, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = folder_.path("run" + std::to_string(n++));
        fs::create_directories(folder);
        set<mw::CVarString>("ReportPath", folder + "/report.json");
        signalWhileDraining_ = c.whileDraining ? c.signal : 0;
        signalWhileGathering_ = c.whileDraining ? 0 : c.signal;
        const std::string logPath = folder + ".log";
        const pid_t child = forkLoggedChild(logPath, c.ignored ? c.signal : 0);
        ASSERT_GE(child, 0);
        if (child == 0) {
            makeRun(10);
            runUntilDone(1000);
            _exit(finalExitStatus(0) == 0 && !run_->hasFailed() ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        }
        const nlohmann::json report =
            nlohmann::json::parse(readFileBytes(folder + "/report.json"), nullptr, false);
        if (!report.is_object()) {
            ADD_FAILURE() << "no report\n" << readFileBytes(logPath);
            continue;
        }
        EXPECT_TRUE(report["result"].contains("score"));
        EXPECT_EQ(report["hardware"]["os"], "test");
    }
}

TEST_F(TimedRunTest, UploadsTheReportToTheConfiguredService) {
    LoopbackService service;
    const std::string failure = service.start();
    ASSERT_TRUE(failure.empty()) << failure;
    service.setMode("ok");
    set<mw::CVarBool>("ResultUpload", true);
    set<mw::CVarString>(kResultServiceUrlSetting, service.address());
    set<mw::CVarString>(kResultServiceCaFileSetting, service.caFile());
    makeRun(10);
    runUntilDone(1000);
    EXPECT_EQ(service.requestCount(), 1u);
    const std::vector<std::string> files = reportFiles();
    ASSERT_EQ(files.size(), 1u);
    const nlohmann::json written = readReport(files[0]);
    EXPECT_EQ(written["result"]["id"], 12345);
    nlohmann::json sent = nlohmann::json::parse(service.lastDecodedReport(), nullptr, false);
    ASSERT_FALSE(sent.is_discarded());
    EXPECT_EQ(sent["frames"], written["frames"]);
}

// Outside benchmark mode the debug interface is built at the run's start; a UI manager that cannot start
// (the scene lacks its effect) leaves the run without it, and the run goes on.
TEST_F(TimedRunTest, ADebugInterfaceThatCannotStartIsLeftOff) {
    fakegfx::Scope fake;
    fakegfx::ScopedExecutionStandIns execution;
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    mwRenderer::Renderer renderer{nullptr, &manager};
    renderer.init(nullptr, 0);
    controller_.setRenderer(&renderer);
    set<mw::CVarBool>("BenchmarkMode", false);
    set<mw::CVarInt>("LoopCount", 1);
    for (const bool withEffect : {false, true}) {
        SCOPED_TRACE(withEffect ? "with the interface's effect" : "without it");
        mwRenderer::SharedPtr<mwRenderer::Effect> effect =
            withEffect ? manager.createEffect("imguiUIShader") : mwRenderer::SharedPtr<mwRenderer::Effect>();
        makeRun(30);
        run_->setDebugInterface(true);
        LogCapture log;
        updates_ = 0;
        ASSERT_TRUE(run_->update(&controller_));
        mwUI::UIManager* ui = run_->getDebugInterface();
        if (withEffect) {
            ASSERT_NE(ui, nullptr) << log.text();
            EXPECT_FALSE(ui->getVisibility());
        } else {
            EXPECT_EQ(ui, nullptr);
            EXPECT_TRUE(log.contains("UIManager: no effect \"imguiUIShader\"; the debug interface is off",
                                     "[ERROR] "))
                << log.text();
        }
        // The run plays its loop either way.
        runUntilDone(1000);
        EXPECT_EQ(run_->getLoopsCompleted(), 1u);
        run_.reset();
        effect.reset();
        manager.destroyPendingResources();
    }
    controller_.setRenderer(nullptr);
    renderer.shutdown();
}

// The scene's chunk gets no GPU memory when the run's first frame compiles it: the renderer shuts its
// pipelines down, and the run ends at the next frame's GPU check with an error line, no report (so no
// score) and a failed exit status, instead of timing an empty scene.
TEST_F(TimedRunTest, ASceneChunkWithoutGpuMemoryEndsTheRunWithoutAScore) {
    fakegfx::Scope fake;
    fakegfx::ScopedExecutionStandIns execution{fakegfx::placeholderExecutionPipeline()};
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    mwRenderer::Renderer renderer{nullptr, &manager};
    ASSERT_TRUE(renderer.init(nullptr, 0));
    EmptyRenderPipeline pipeline;
    mwRenderer::RenderPipeline* pipelines[] = {&pipeline};
    ASSERT_TRUE(renderer.setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0));
    mwRenderer::StaticRenderChunk* chunk = renderer.allocateStaticRenderChunk(4, 0);
    controller_.setRenderer(&renderer);
    productGpuCheck_ = true;
    makeRun(20);
    PreparingStageScene scene(*scene_, renderer);
    controller_.setStageScene(&scene);

    fakegfx::state().failCall("mwCreateAllocBlock");
    LogCapture log;
    EXPECT_EQ(runUntilDone(1000), 2) << "the frame after the failed compile ends the run";
    EXPECT_TRUE(log.contains("Renderer: 1 render chunks got no GPU memory for their objects", "[ERROR] "))
        << log.text();
    EXPECT_TRUE(log.contains("The renderer has no execution pipeline (the render pipelines are not set up): "
                             "the run ends without a result.",
                             "[ERROR] "))
        << log.text();
    EXPECT_TRUE(run_->hasFailed());
    EXPECT_EQ(finalExitStatus(0), 1) << "the process must not exit with success";
    EXPECT_TRUE(reportFiles().empty());
    EXPECT_FALSE(log.contains("\"score\""));

    controller_.setStageScene(nullptr);
    controller_.setRenderer(nullptr);
    run_.reset();
    renderer.deallocateRenderChunk(chunk);
    renderer.shutdown();
}

TEST(TimedRunHooks, DefaultGpuCheckFailsWithoutAnExecutionPipeline) {
    mw::CVars settings;
    const TimedRunHooks hooks = defaultTimedRunHooks(settings);
    BenchmarkController controller;
    std::string error;
    {
        SCOPED_TRACE("no renderer");
        EXPECT_TRUE(hooks.gpuFailure(&controller, true, &error));
        EXPECT_NE(error.find("no execution pipeline"), std::string::npos) << error;
    }
    {
        SCOPED_TRACE("a renderer whose pipelines are not set up");
        mwRenderer::Renderer renderer(nullptr, nullptr);
        controller.setRenderer(&renderer);
        error.clear();
        EXPECT_TRUE(hooks.gpuFailure(&controller, false, &error));
        EXPECT_NE(error.find("no execution pipeline"), std::string::npos) << error;
        controller.setRenderer(nullptr);
    }
}
