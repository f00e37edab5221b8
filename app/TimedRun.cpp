/*
 * Plays the scene's timeline loop by loop, times its frames and reports finished loops when the
 * settings ask for it. The first usable update call runs init; later calls read the clock, check
 * the GPU, advance the scene and, once a loop has ended, wait for the GPU, make the report and
 * rewind. update returns false when the run is over or has failed. Outside benchmark mode a debug
 * interface and a free camera can be added, whose key callbacks work on the same animator; the
 * destructor removes those keys again.
 */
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
#include "gfx/GfxLog.h"
#include "gfx/MarrowGraphics.h"
#include "mwRenderer/src/Renderer.h"
#include "platform/metal/Foundation.h"
#include "platform/metal/Metal.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Player.h"
#include "src/scenario/Scenario.h"
#include "ui/DebugInfoWindow.h"
#include "ui/DebugLightEditorWindow.h"
#include "ui/DebugParametersWindow.h"
#include "ui/UIManager.h"

using mwCommon::Logger;

namespace {

constexpr uint64_t kLogLimit = 2048;
// Timeline frames 0, 1 and 2 of every loop are not timed.
constexpr uint64_t kFirstTimedFrame = 3;
// The fixed step of benchmark mode: 1/60 s in single precision.
constexpr float kBenchmarkStep = 1.0f / 60.0f;
// One timeline frame, for the free camera's frame-step keys.
constexpr float kTimelineFrame = 1.0f / 60.0f;
constexpr uint32_t kKeyO = 15;
constexpr uint32_t kKeyP = 16;
constexpr uint32_t kDebugInterfaceToggleKey = 82; // F10
constexpr uint64_t kDebugInterfaceBufferBytes = 1048576;
// Where the free camera starts.
const glm::vec3 kFreeCameraPosition(1.28f, 2.287f, 2.9f);
const glm::quat kFreeCameraRotation(0.90767336f, -0.24321035f, 0.33036608f, 0.088521324f);

// Global, so that the outcome can still be asked for after the BenchmarkRun is gone, and atomic,
// so that another thread may read it.
std::atomic<bool> g_timedRunFailed{false};

bool quitOnEscape(void* user) {
    static_cast<mw::Window*>(user)->forceQuit();
    // The release stays available to other actions.
    return false;
}

} // namespace

// Keeps the order of the machine's device list and marks integrated devices as low-power.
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

// The hardware hook holds settings by reference, so settings must outlive the hooks. The timer is
// held by shared_ptr because the hook can be copied, and its copies then restart the same clock.
TimedRunHooks defaultTimedRunHooks(mw::CVars& settings) {
    TimedRunHooks hooks;
    auto timer = std::make_shared<NorvaneEngine::HighPrecisionTimer>();
    hooks.resetClock = [timer] { return timer->reset(); };
    hooks.hardware = [&settings] {
        return hinfo::HardwareInfo::get(settings::getString(settings, "StoragePath") + "/hwinfo",
                                        listGpuDevices());
    };
    hooks.gpuFailure = [](BenchmarkController* controller, bool waitForGpu, std::string* error) {
        // Waiting first makes the error query below cover work that was still in flight. Without
        // the wait it sees only the errors reported so far, which is cheap enough for each frame.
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

bool freeCameraEnabled(const mw::CVars& settings) {
    // Benchmark mode rules the camera out whatever the debug level is.
    return !settings::getBool(settings, "BenchmarkMode") && settings::getUInt(settings, "DebugLevel") > 0;
}

BenchmarkRun::BenchmarkRun(mw::CVars& settings) : BenchmarkRun(settings, defaultTimedRunHooks(settings)) {}

// The work and error counters belong to the process and are not reset here, so their starting
// values are kept and checkGpu looks at the difference. With 5 skipped draws before the run and 7
// now, the run is charged with 2.
BenchmarkRun::BenchmarkRun(mw::CVars& settings, TimedRunHooks hooks)
    : settings_(settings), hooks_(std::move(hooks)), skippedWorkAtStart_(mtl::skippedWorkCount()),
      refusedWorkAtStart_(mwGfx::refusedWorkCount()),
      fatalErrorsAtStart_(Logger::getInstance().fatalErrorCount()) {
    // resetClock is called without a test in init and update, so an empty one is replaced. The
    // other two hooks are tested before use and may stay empty.
    if (!hooks_.resetClock) {
        auto timer = std::make_shared<NorvaneEngine::HighPrecisionTimer>();
        hooks_.resetClock = [timer] { return timer->reset(); };
    }
}

// Takes things down in order of who points at whom. The toggle action carries the raw ui_ pointer,
// so it goes before the interface; the camera's key actions carry this object, so they go before
// it does; and the camera leaves the scene graph and active_cam before it is freed.
BenchmarkRun::~BenchmarkRun() {
    if (uiToggleKey_ != nullptr) {
        uiInput_->getKeyboardHandler()->removeInputAction(uiToggleKey_);
    }
    ui_.reset();
    for (mwInput::Action* action : freeCameraKeys_) {
        freeCameraInput_->getKeyboardHandler()->removeInputAction(action);
    }
    if (freeCamera_ == nullptr) {
        return;
    }
    // The scene graph must not keep a camera that is about to go.
    NorvaneEngine::Scene::Scenario* scenario = controller_ != nullptr ? controller_->getScenario() : nullptr;
    if (scenario != nullptr && freeCamera_->getParent() != nullptr) {
        scenario->erase(freeCamera_.get());
    }
    // Done only while the free camera is still the view, so a camera chosen by someone else stays
    // active. savedCamera_ can be null, which leaves no active camera.
    if (NorvaneEngine::Scene::Camera::active_cam == freeCamera_.get()) {
        NorvaneEngine::Scene::Camera::active_cam = savedCamera_;
    }
    freeCamera_.reset();
}

void BenchmarkRun::frameInit(BenchmarkController*) {}

void BenchmarkRun::initDebugInterface(BenchmarkController* controller) {
    const glm::ivec2 windowSize = settings::getIVec2(settings_, "WindowResolution");
    const glm::ivec2 renderSize = settings::getIVec2(settings_, "RenderResolution");
    ui_ = std::make_unique<mwUI::UIManager>(controller->getRenderer(), windowSize, renderSize, glm::ivec2(1600, 900),
                                            kDebugInterfaceBufferBytes, kDebugInterfaceBufferBytes);
    NorvaneEngine::Scene::Scenario* scenario = controller->getScenario();
    mwRenderer::RenderPipelineBase* pipeline = controller->getRenderPipeline();
    ui_->addWindow(new mwUI::DebugParametersWindow("Debug parameters", glm::vec2(100.0f, 100.0f), pipeline,
                                                   scenario != nullptr ? scenario->getSceneName() : std::string()));
    // Placed in window points: a fraction of the render width would leave it off-screen on a larger target.
    ui_->addWindow(new mwUI::DebugLightEditorWindow("Light editor", glm::vec2(0.8f * float(windowSize.x), 100.0f),
                                                    pipeline, controller->getRenderer(), scenario));
    ui_->addWindow(new mwUI::DebugInfoWindow("Debug info", glm::vec2(300.0f, 100.0f)));
    ui_->setVisibility(false);
    mw::Window* window = controller->getWindow();
    // The key action is created only after this succeeds, because it stores the raw pointer that a
    // failure resets.
    if (!ui_->init(window)) {
        // The manager has said why; the run goes on without the interface.
        ui_.reset();
        return;
    }
    if (window != nullptr) {
        uiInput_ = window->getInput();
        uiToggleKey_ = new mwInput::KeyAction(mwInput::State::Released, kDebugInterfaceToggleKey, ui_.get(), 0,
                                              onToggleDebugInterface);
        uiInput_->getKeyboardHandler()->addInputAction(uiToggleKey_);
    }
}

bool BenchmarkRun::onToggleDebugInterface(void* user) {
    auto* ui = static_cast<mwUI::UIManager*>(user);
    ui->setVisibility(!ui->getVisibility());
    return false;
}

// Prepares the run on the first usable update, when the controller has its scene. controller_ is
// set early because the free camera's key callbacks reach the scene through it, and the clock is
// started at the very end.
void BenchmarkRun::init(BenchmarkController* controller) {
    benchmarkMode_ = settings::getBool(settings_, "BenchmarkMode");
    controller_ = controller;
    forcedResults_ = settings::getBool(settings_, "ForcedResults");
    uploader_.setServiceFromSettings(settings_);

    StageScene* scene = controller->getStageScene();
    mwGfx::Animator& animator = scene->animator();
    // The subtraction is unsigned: a timeline of 2 frames would wrap around to an enormous
    // reservation without this test.
    if (animator.frameCount() > kFirstTimedFrame) {
        frameTimes_.reserve(animator.frameCount() - kFirstTimedFrame);
    }
    // The animator's loop count need not start at zero, so finished loops are counted relative to
    // this value.
    startLoopCount_ = animator.loopCount();
    frameCounter_ = 0;
    animationTime_ = 0.0;

    frameRange_ = settings::getUInt(settings_, "FrameRange");
    frameRangeOn_ = frameRange_ > 0;

    // The free camera is built below, so the tuner never takes it.
    tuner_.set(controller->getRenderPipeline());
    tuner_.set(freeCamera_.get());
    tuner_.set(controller->getScenario());
    tuner_.set(&settings_);
    tuner_.start();
    tuner_.init();

    if (mw::Window* window = controller->getWindow()) {
        window->getInput()->getKeyboardHandler()->addInputAction(
            new mwInput::KeyAction(mwInput::State::Released, mwInput::Key::Escape, window, 0, quitOnEscape));
    }

    if (!benchmarkMode_ && debugInterface_) {
        initDebugInterface(controller);
    }
    if (freeCameraEnabled(settings_)) {
        initFreeCamera(controller);
    }

    animator.jumpToFrame(settings::getUInt(settings_, "InitialFrame"));
    scene->showAll();
    if (settings::getBool(settings_, "Paused")) {
        animator.pause();
    } else {
        animator.resume();
    }
    // Time and step are both zero, so the scene is updated once without moving the time on.
    scene->update(0.0f, 0.0f);

    // Restarted last, so that the set-up time above does not enter the first frame's reading.
    hooks_.resetClock();
    initialised_ = true;
}

// Returns true when the run has failed. The hook is asked first; if it reports nothing, the
// counters are compared with their values from the constructor, and the first that moved supplies
// the message. The failure is final: failed_ makes later updates return false at once, and the
// global flag tells timedRunFailed.
bool BenchmarkRun::checkGpu(BenchmarkController* controller, bool waitForGpu) {
    std::string error;
    if (!hooks_.gpuFailure || !hooks_.gpuFailure(controller, waitForGpu, &error)) {
        // A frame drawn without some of its work, or after a fatal error, is no result either.
        const uint64_t skipped = mtl::skippedWorkCount() - skippedWorkAtStart_;
        const uint64_t refused = mwGfx::refusedWorkCount() - refusedWorkAtStart_;
        if (skipped != 0) {
            error = "The graphics layer skipped " + std::to_string(skipped) +
                    " draws or dispatches (the log names the first)";
        } else if (refused != 0) {
            error = "The engine refused to record " + std::to_string(refused) +
                    " draws, batches or dispatches (the log names the first)";
        } else if (Logger::getInstance().fatalErrorCount() != fatalErrorsAtStart_) {
            error = "A fatal error was logged during the run";
        } else {
            return false;
        }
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
    // Checked before init, so nothing is set up on render pipelines that a pre-run could not
    // prepare.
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
    // This call only sets up; no time is recorded. The loop count is read again after init, so a
    // loop ended by the jump or the update in there is not taken for a finished one.
    if (!initialised_) {
        init(controller);
        loopsCompleted_ = scene->animator().loopCount() - startLoopCount_;
        return true;
    }

    // t runs from the previous reset to this one, so it covers the rest of the last update and
    // what the caller did afterwards. The current frame is read before the scene advances and is
    // therefore the one t belongs to. With InitialFrame 0, the first reading after a rewind, which
    // includes the report, falls into the untimed frames.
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
    if (!animator.isPaused()) {
        tuner_.update();
    }
    // In benchmark mode a frame that took 30 ms still moves the timeline by 1/60 s, so the content
    // drawn does not depend on speed. Otherwise the timeline follows real time.
    const float step = benchmarkMode_ ? kBenchmarkStep : static_cast<float>(dt);
    if (!benchmarkMode_ && ui_ != nullptr) {
        ui_->update(static_cast<float>(dt));
        ui_->render();
    }
    if (!benchmarkMode_ && freeCamera_ != nullptr) {
        freeCamera_->setFrameTime(static_cast<float>(dt));
        freeCamera_->processInput();
    }
    animationTime_ += step;
    frameCounter_ += 1;
    scene->update(static_cast<float>(animationTime_), step);

    // FrameRange cuts a loop short. The counter counts updates, not timeline frames: with a range
    // of 100, the 100th update after init ends the loop and brings the counter back to 0.
    if (frameRangeOn_ && frameCounter_ >= frameRange_) {
        frameCounter_ -= frameRange_;
        animator.endLoop();
    }

    // loopsCompleted_ still holds the count from before this frame, so equality means that no loop
    // has ended, be it by itself or through endLoop above.
    if (animator.loopCount() - startLoopCount_ == loopsCompleted_) {
        return true;
    }

    // A loop ended in this frame. From here an interrupt waits until the loop's report is kept: the
    // drain and the hardware gathering below can take seconds.
    InterruptsHeld held;
    // Its frames are only trusted once their GPU work has completed.
    if (checkGpu(controller, true)) {
        return false;
    }
    // Gathered once and only after a loop has ended, so the slow query does not disturb the frames
    // already timed; later loops reuse the record.
    if (!hardwareGathered_) {
        if (hooks_.hardware) {
            hardwareRecord_ = hooks_.hardware();
        }
        hardwareGathered_ = true;
    }

    const int loopCount = settings::getInt(settings_, "LoopCount");
    // Normally reports need benchmark mode and stop after the one for the last loop; ForcedResults
    // makes one for each loop in either mode. With LoopCount 3, the flag is set once the animator
    // is 3 loops past the start.
    if ((!finalReportMade_ && benchmarkMode_) || forcedResults_) {
        makeReport(controller);
        if (static_cast<int64_t>(animator.loopCount() - startLoopCount_) == loopCount) {
            finalReportMade_ = true;
        }
    }

    // Cleared after makeReport, which reads the list, so that each report covers the frames of its
    // own loop.
    frameTimes_.clear();
    loopsCompleted_ = animator.loopCount() - startLoopCount_;
    // A LoopCount of -1 plays until something else ends the run.
    if (loopCount != -1 && static_cast<int64_t>(loopsCompleted_) == loopCount) {
        return false;
    }
    animator.jumpToFrame(settings::getUInt(settings_, "InitialFrame"));
    return true;
}

// Passes on the frame times of the loop just finished. reportPath is a local copy, so whatever is
// done to it here leaves the setting as it was for the next loop. Without a path the result goes
// to the log only.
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

void BenchmarkRun::initFreeCamera(BenchmarkController* controller) {
    mw::Window* window = controller->getWindow();
    freeCamera_ = std::make_unique<NorvaneEngine::Scene::Player>(window);
    freeCamera_->setPosition(kFreeCameraPosition);
    freeCamera_->setRotation(kFreeCameraRotation);
    NorvaneEngine::Scene::Scenario* scenario = controller->getScenario();
    // A scene without cameras gets the free camera as its view at once, though it is not enabled
    // yet. Otherwise it stays out of the scene graph until it is first toggled on.
    if (scenario != nullptr && scenario->getCameras().empty()) {
        scenario->insert(freeCamera_.get(), nullptr);
        NorvaneEngine::Scene::Camera::active_cam = freeCamera_.get();
    }
    // Without a window there is no keyboard, so the camera cannot be toggled and no keys are
    // registered.
    if (window == nullptr) {
        return;
    }
    freeCameraInput_ = window->getInput();
    mwInput::KeyboardHandler* keyboard = freeCameraInput_->getKeyboardHandler();
    const struct {
        uint32_t code;
        mwInput::KeyAction::Callback callback;
    } keys[] = {
        {mwInput::Key::Space, onToggleFreeCamera},
        {mwInput::Key::Pause, onPauseTimeline},
        {kKeyO, onNextTimelineFrame},
        {kKeyP, onPreviousTimelineFrame},
    };
    for (const auto& key : keys) {
        auto* action = new mwInput::KeyAction(mwInput::State::Released, key.code, this, 0, key.callback);
        keyboard->addInputAction(action);
        // Each action holds this object as its user pointer, so the list is kept for the
        // destructor to remove them.
        freeCameraKeys_.push_back(action);
    }
}

// Ties the camera to the timeline: switching it on pauses the animator and remembers the current
// view, switching it off gives that view back and resumes. getParent tells whether the camera is
// in the scene graph, which guards both insert and erase.
void BenchmarkRun::toggleFreeCamera() {
    NorvaneEngine::Scene::Scenario* scenario = controller_->getScenario();
    mwGfx::Animator& animator = controller_->getStageScene()->animator();
    NorvaneEngine::Scene::Player* camera = freeCamera_.get();
    if (camera->isEnabled()) {
        // Without a camera of its own the scene keeps the free camera as its view, as at the start.
        if (savedCamera_ != nullptr) {
            if (scenario != nullptr && camera->getParent() != nullptr) {
                scenario->erase(camera);
            }
            NorvaneEngine::Scene::Camera::active_cam = savedCamera_;
        }
        animator.resume();
    } else {
        animator.pause();
        NorvaneEngine::Scene::Camera* active = NorvaneEngine::Scene::Camera::active_cam;
        // Without another camera (the free camera already is the view) there is no pose to take over.
        savedCamera_ = active != camera ? active : nullptr;
        if (savedCamera_ != nullptr) {
            const glm::mat4& model = savedCamera_->getModelMatrix();
            camera->setPosition(glm::vec3(model * glm::vec4(1.0f, 1.0f, 1.0f, 1.0f)));
            camera->setRotation(glm::quat_cast(glm::mat3(model)));
        }
        // Done after the pose has been taken over, so the recorded starting pose is the one the
        // camera has now.
        camera->setInitialPositionAndRotation(camera->getPosition(), camera->getRotation());
        // Inserted once: a second insert would give the scene graph two owners' worth of it.
        if (scenario != nullptr && camera->getParent() == nullptr) {
            scenario->insert(camera, nullptr);
        }
        NorvaneEngine::Scene::Camera::active_cam = camera;
    }
    // Flipped last, because the branches above depend on the old state.
    camera->setEnabled(!camera->isEnabled());
}

// Key callbacks get the BenchmarkRun as user. init sets controller_ before it registers these
// keys, so the pointer is valid by the time one fires.
bool BenchmarkRun::onToggleFreeCamera(void* user) {
    static_cast<BenchmarkRun*>(user)->toggleFreeCamera();
    return false;
}

bool BenchmarkRun::onPauseTimeline(void* user) {
    mwGfx::Animator& animator = static_cast<BenchmarkRun*>(user)->controller_->getStageScene()->animator();
    if (animator.isPaused()) {
        animator.resume();
    } else {
        animator.pause();
    }
    return false;
}

bool BenchmarkRun::onNextTimelineFrame(void* user) {
    static_cast<BenchmarkRun*>(user)->controller_->getStageScene()->animator().nextFrame(kTimelineFrame);
    return false;
}

bool BenchmarkRun::onPreviousTimelineFrame(void* user) {
    static_cast<BenchmarkRun*>(user)->controller_->getStageScene()->animator().prevFrame(kTimelineFrame);
    return false;
}

bool timedRunFailed() {
    return g_timedRunFailed;
}

// The flag outlasts each BenchmarkRun, so it has to be cleared before another run in the same
// process if that run's outcome is to be told apart.
void clearTimedRunFailure() {
    g_timedRunFailed = false;
}
