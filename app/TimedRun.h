#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Controller.h"
#include "app/HardwareInfo.h"
#include "app/Tuners.h"
#include "app/Upload.h"
#include "foundation/Json.h"
#include "foundation/CVars.h"
#include "foundation/Timer.h"

namespace mwInput {
struct Action;
class Manager;
} // namespace mwInput

namespace mwUI {
class UIManager;
}

namespace NorvaneEngine::Scene {
class Camera;
class Player;
} // namespace NorvaneEngine::Scene

// What the timed run takes from outside: the frame clock, the hardware record and the state of
// the GPU work. The defaults use the monotonic timer, this machine's description and the
// controller's renderer and scheduler; tests put their own in.
struct TimedRunHooks {
    // Nanoseconds since the previous call (the first call: since construction).
    std::function<uint64_t()> resetClock;
    // The hardware record of the report; asked once, at the first loop end.
    std::function<mwCommon::JsonObject()> hardware;
    // True when the run's GPU work cannot be trusted (a command buffer of the run has failed on the
    // GPU, or there is no execution pipeline to render with), with the sentence to log in *error.
    // With waitForGpu the GPU work of every frame in flight is completed first.
    std::function<bool(BenchmarkController* controller, bool waitForGpu, std::string* error)> gpuFailure;
};

// The hooks over the real clock, hardware information (with the machine's device list) and
// graphics layer. The GPU check waits on the controller's scheduler and asks the renderer's
// execution pipeline; a run without a renderer or execution pipeline has failed.
TimedRunHooks defaultTimedRunHooks(mw::CVars& settings);

// The machine's graphics devices as the hardware record lists them.
std::vector<hinfo::GpuDevice> listGpuDevices();

// The benchmark itself, the last stage of a run. Once a frame it measures the time since the
// previous frame, keeps it when the shown timeline frame is 3 or later, and advances the scene
// by 1/60 s in benchmark mode or by the measured time otherwise. At the end of every timeline
// loop it makes the report (in benchmark mode or with ForcedResults), uploads and writes it,
// and restarts the timeline or finishes once LoopCount loops are done.
//
// A command buffer that failed on the GPU, or a missing execution pipeline, ends the run at once
// with an error: no report is made from the loop in which it happened, and timedRunFailed() turns
// true. After a failed pre-run (preRunFailed) the stage ends in its first update.
class BenchmarkRun final : public IBenchmarkStage {
public:
    explicit BenchmarkRun(mw::CVars& settings = *mwGfx::MarrowGlobalObject::singleton);
    BenchmarkRun(mw::CVars& settings, TimedRunHooks hooks);
    ~BenchmarkRun();
    BenchmarkRun(const BenchmarkRun&) = delete;
    BenchmarkRun& operator=(const BenchmarkRun&) = delete;

    void frameInit(BenchmarkController* controller) override;
    bool update(BenchmarkController* controller) override;

    // Run by the first update: settings, Escape key, timeline start.
    void init(BenchmarkController* controller);

    // The name of the device the run renders on, for the report.
    void setUsedDeviceName(std::string name) { usedDeviceName_ = std::move(name); }
    CurlResultUploader& getUploader() { return uploader_; }
    const mw::TunerDof& getTuner() const { return tuner_; }

    const std::vector<uint64_t>& getFrameTimes() const { return frameTimes_; }
    uint64_t getLoopsCompleted() const { return loopsCompleted_; }
    bool isInitialised() const { return initialised_; }
    // True once a failed command buffer has ended the run.
    bool hasFailed() const { return failed_; }
    // The free-fly camera, built outside benchmark mode when DebugLevel is above 0; null otherwise.
    NorvaneEngine::Scene::Player* getFreeCamera() const { return freeCamera_.get(); }
    // Builds the debug interface at init outside benchmark mode; nothing in the benchmark switches it on.
    void setDebugInterface(bool on) { debugInterface_ = on; }
    // The debug interface once built and initialised; null otherwise.
    mwUI::UIManager* getDebugInterface() const { return ui_.get(); }

private:
    // The report of the loop that just ended, or its log lines without a report path.
    void makeReport(BenchmarkController* controller);
    // Logs and records a GPU failure, a draw or dispatch the graphics layer skipped, work the engine
    // refused to record or a fatal error logged since the run was made; true when there was one.
    bool checkGpu(BenchmarkController* controller, bool waitForGpu);
    // The free camera at its start pose and its keys: Space switches it on and off, Pause pauses the
    // timeline, O and P step it one frame forward and back.
    void initFreeCamera(BenchmarkController* controller);
    // Space: hands the view to the free camera (placed at the active camera, timeline paused) or back.
    void toggleFreeCamera();
    static bool onToggleFreeCamera(void* user);
    static bool onPauseTimeline(void* user);
    static bool onNextTimelineFrame(void* user);
    static bool onPreviousTimelineFrame(void* user);
    // The debug interface's manager and windows, hidden until F10 is released.
    void initDebugInterface(BenchmarkController* controller);
    static bool onToggleDebugInterface(void* user);

    mw::CVars& settings_;
    TimedRunHooks hooks_;
    std::vector<uint64_t> frameTimes_;
    double animationTime_ = 0.0;
    uint64_t frameCounter_ = 0;
    uint64_t startLoopCount_ = 0;
    // The process's skipped draws, refused recordings and fatal errors when the run was made.
    uint64_t skippedWorkAtStart_ = 0;
    uint64_t refusedWorkAtStart_ = 0;
    uint64_t fatalErrorsAtStart_ = 0;
    BenchmarkController* controller_ = nullptr;
    bool initialised_ = false;
    bool benchmarkMode_ = false;
    bool finalReportMade_ = false;
    uint64_t frameRange_ = 0;
    bool frameRangeOn_ = false;
    bool forcedResults_ = false;
    uint64_t loopsCompleted_ = 0;
    bool failed_ = false;
    CurlResultUploader uploader_;
    // Depth-of-field autofocus; only the high-end pipeline has the routine it steers.
    mw::TunerDof tuner_;
    bool hardwareGathered_ = false;
    mwCommon::JsonObject hardwareRecord_;
    std::string usedDeviceName_;
    std::unique_ptr<NorvaneEngine::Scene::Player> freeCamera_;
    // The free camera's key actions, taken off the keyboard again when the run goes.
    std::shared_ptr<mwInput::Manager> freeCameraInput_;
    std::vector<mwInput::Action*> freeCameraKeys_;
    // The active camera while the free camera has taken over.
    NorvaneEngine::Scene::Camera* savedCamera_ = nullptr;
    // Builds the debug interface outside benchmark mode; no setting turns it on.
    bool debugInterface_ = false;
    std::unique_ptr<mwUI::UIManager> ui_;
    std::shared_ptr<mwInput::Manager> uiInput_;
    mwInput::Action* uiToggleKey_ = nullptr;
};

// True when the timed run builds its free camera: outside benchmark mode with DebugLevel above 0. A scene
// without a camera then takes the free camera as its view.
bool freeCameraEnabled(const mw::CVars& settings);

// True once a timed run in this process has ended because of a failed command buffer.
bool timedRunFailed();
void clearTimedRunFailure();
