// The timed run's free camera: built only outside benchmark mode with DebugLevel above 0; Space hands
// the view to it (placed at the active camera, timeline paused) and back; Pause, O and P drive the
// timeline; the held keys move it once per frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/Controller.h"
#include "app/Settings.h"
#include "app/TimedRun.h"
#include "foundation/CVars.h"
#include "foundation/Input.h"
#include "foundation/shell/Window.h"
#include "src/scenario/Camera.h"
#include "src/scenario/Player.h"
#include "src/scenario/Scenario.h"
#include "support/FakeStageScene.h"

using NorvaneEngine::Scene::Camera;
using NorvaneEngine::Scene::Player;

namespace {

constexpr uint32_t kSpace = 41, kPause = 39, kO = 15, kP = 16, kW = 23;

// Connects a controller to a window, a fake stage scene and an empty scenario. A test first
// adjusts settings or adds a camera, then calls start(), and from there drives the run with key
// events and further updates.
class FreeCameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerBenchmarkSettings(settings_);
        settings_.get<mw::CVarString>("ReportPath")->value = "";
        settings_.get<mw::CVarBool>("BenchmarkMode")->value = false;
        settings_.get<mw::CVarUInt>("DebugLevel")->value = 1;
        settings_.get<mw::CVarInt>("LoopCount")->value = -1;
        controller_.setWindow(&window_);
        controller_.setStageScene(&scene_);
        controller_.setScenario(&scenario_);
        // The active camera is a static shared by all tests in the process, so it is cleared
        // before and after each one.
        Camera::active_cam = nullptr;
    }
    void TearDown() override {
        // The run goes first, while the scenario and window it is attached to still exist. After
        // that the static pointer is cleared, so the next test cannot see a camera of this one.
        run_.reset();
        Camera::active_cam = nullptr;
    }

    // Builds the run and gives it its first update, after which the free camera, if there is one,
    // is in place.
    BenchmarkRun& start() {
        TimedRunHooks hooks;
        // The clock hook gives the same value each time: 20,000,000 ns, which the camera sees as a
        // frame time of 0.02 s.
        hooks.resetClock = [] { return uint64_t(20'000'000); };
        run_ = std::make_unique<BenchmarkRun>(settings_, hooks);
        run_->update(&controller_);
        return *run_;
    }

    // Queues a press and a release and delivers both at once. The run is not updated here, so what
    // a test sees right after a tap comes from the key handling alone.
    void tap(uint32_t code) {
        mwInput::KeyboardHandler* keyboard = window_.getInput()->getKeyboardHandler();
        keyboard->submitKeyEvent({mwInput::State::Pressed, code});
        keyboard->submitKeyEvent({mwInput::State::Released, code});
        window_.getInput()->processEvents();
    }

    // A scene camera at (10, 0, 0), turned a quarter turn about +y.
    Camera* addSceneCamera() {
        auto* camera = new Camera(0.8f, 0.1f, 100.0f, 1.5f);
        camera->setPosition(glm::vec3(10.0f, 0.0f, 0.0f));
        // glm::quat takes w first. For a turn of 90 degrees, w and y are the cosine and sine of 45
        // degrees, both sqrt(0.5).
        camera->setRotation(glm::quat(std::sqrt(0.5f), 0.0f, std::sqrt(0.5f), 0.0f));
        scenario_.insert(camera, nullptr);
        scenario_.root.transform(glm::mat4(1.0f), false);
        Camera::active_cam = camera;
        return camera;
    }

    mw::CVars settings_;
    mw::Window window_{160, 90, false};
    BenchmarkController controller_;
    FakeStageScene scene_{600};
    NorvaneEngine::Scene::Scenario scenario_{nullptr};
    // Declared last and so destroyed first, before the objects it works with.
    std::unique_ptr<BenchmarkRun> run_;
};

bool contains(const std::vector<Camera*>& cameras, const Camera* camera) {
    return std::find(cameras.begin(), cameras.end(), camera) != cameras.end();
}

} // namespace

// The first two cases each break one condition while the other holds. Level 3 shows that the level
// is a threshold and need not be exactly 1.
TEST_F(FreeCameraTest, OnlyOutsideBenchmarkModeWithADebugLevel) {
    struct Case {
        bool benchmarkMode;
        unsigned debugLevel;
        bool built;
    };
    for (const Case& c :
         {Case{true, 1, false}, Case{false, 0, false}, Case{false, 1, true}, Case{false, 3, true}}) {
        settings_.get<mw::CVarBool>("BenchmarkMode")->value = c.benchmarkMode;
        settings_.get<mw::CVarUInt>("DebugLevel")->value = c.debugLevel;
        start();
        EXPECT_EQ(run_->getFreeCamera() != nullptr, c.built)
            << "benchmark mode " << c.benchmarkMode << ", debug level " << c.debugLevel;
        // Dropped before the next start(), which would otherwise build the new run while the old
        // one is still attached to the scenario and the keyboard.
        run_.reset();
    }
}

TEST_F(FreeCameraTest, StartsAtItsPoseAndIsTheViewOfAScenarioWithoutCamera) {
    start();
    Player* player = run_->getFreeCamera();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->getPosition(), glm::vec3(1.28f, 2.287f, 2.9f));
    // The rotation is expected as a unit quaternion, so the constants are divided by their common
    // length.
    const float length = std::sqrt(0.24321035f * 0.24321035f + 0.33036608f * 0.33036608f +
                                   0.088521324f * 0.088521324f + 0.90767336f * 0.90767336f);
    EXPECT_NEAR(player->getRotation().x, -0.24321035f / length, 1e-7f);
    EXPECT_NEAR(player->getRotation().y, 0.33036608f / length, 1e-7f);
    EXPECT_NEAR(player->getRotation().z, 0.088521324f / length, 1e-7f);
    EXPECT_NEAR(player->getRotation().w, 0.90767336f / length, 1e-7f);
    // Being the active view and being enabled are separate states: with no other camera it is the
    // view from the start, yet it stays switched off until Space is pressed.
    EXPECT_FALSE(player->isEnabled());
    EXPECT_TRUE(contains(scenario_.getCameras(), player));
    EXPECT_EQ(Camera::active_cam, player);
    EXPECT_EQ(player->getParent(), &scenario_.root);

    // The scenario outlives the run, so the run must unlink its camera from both the camera list
    // and the root's children.
    run_.reset();
    EXPECT_TRUE(scenario_.getCameras().empty()) << "the run takes its camera out of the scene graph";
    EXPECT_TRUE(scenario_.root.getChildren().empty());
}

TEST_F(FreeCameraTest, SpaceTakesTheViewFromTheActiveCameraAndGivesItBack) {
    // Added before start(), so that the run finds a camera and keeps its own out of the scenario.
    Camera* sceneCamera = addSceneCamera();
    start();
    Player* player = run_->getFreeCamera();
    ASSERT_NE(player, nullptr);
    EXPECT_FALSE(contains(scenario_.getCameras(), player)) << "the scenario has a camera of its own";
    EXPECT_EQ(Camera::active_cam, sceneCamera);
    ASSERT_FALSE(scene_.animator().isPaused());

    tap(kSpace);
    EXPECT_TRUE(player->isEnabled());
    EXPECT_TRUE(scene_.animator().isPaused());
    EXPECT_EQ(Camera::active_cam, player);
    EXPECT_TRUE(contains(scenario_.getCameras(), player));
    // The scene camera's matrix takes (1, 1, 1) to (10 + 1, 1, -1); its rotation is kept.
    EXPECT_NEAR(player->getPosition().x, 11.0f, 1e-5f);
    // A quarter turn about +y sends x to -z and z to x: (1, 1, 1) becomes (1, 1, -1), then moves
    // by 10 along x.
    EXPECT_NEAR(player->getPosition().y, 1.0f, 1e-5f);
    EXPECT_NEAR(player->getPosition().z, -1.0f, 1e-5f);
    // Compared without sign, because a quaternion and its negative are the same rotation.
    EXPECT_NEAR(std::abs(player->getRotation().y), std::sqrt(0.5f), 1e-5f);
    EXPECT_NEAR(std::abs(player->getRotation().w), std::sqrt(0.5f), 1e-5f);
    // The pose taken over also becomes the camera's initial position, in place of the one it was
    // built with.
    EXPECT_EQ(player->getInitialPosition(), player->getPosition());

    // While it has the view, a held W moves it along its view direction (-x here) once per frame.
    window_.getInput()->getKeyboardHandler()->submitKeyEvent({mwInput::State::Pressed, kW});
    window_.getInput()->processEvents();
    // The key event only marks W as held; the movement happens in this update. The camera's own
    // view direction -z, after the quarter turn about +y, points along -x.
    run_->update(&controller_);
    EXPECT_NEAR(player->getPosition().x, 11.0f - 0.7f, 1e-5f);
    EXPECT_NEAR(player->getPosition().z, -1.0f, 1e-5f);
    EXPECT_FLOAT_EQ(player->getFrameTime(), 0.02f);
    window_.getInput()->getKeyboardHandler()->submitKeyEvent({mwInput::State::Released, kW});
    window_.getInput()->processEvents();

    tap(kSpace);
    EXPECT_FALSE(player->isEnabled());
    EXPECT_FALSE(scene_.animator().isPaused());
    EXPECT_EQ(Camera::active_cam, sceneCamera);
    // Giving the view back also takes the camera out of the scene graph, as it was before the
    // first Space.
    EXPECT_FALSE(contains(scenario_.getCameras(), player));
    EXPECT_EQ(player->getParent(), nullptr);
    const glm::vec3 parked = player->getPosition();
    run_->update(&controller_);
    EXPECT_EQ(player->getPosition(), parked) << "switched off, it does not move";
}

TEST_F(FreeCameraTest, WithoutAnotherCameraSpaceKeepsItInTheSceneGraphOnce) {
    start();
    Player* player = run_->getFreeCamera();
    ASSERT_NE(player, nullptr);
    // The camera is already in the scenario as its only view, so switching it on must not insert
    // it a second time.
    tap(kSpace);
    EXPECT_TRUE(player->isEnabled());
    EXPECT_EQ(scenario_.getCameras().size(), 1u);
    EXPECT_EQ(scenario_.root.getChildren().size(), 1u);
    EXPECT_EQ(player->getPosition(), glm::vec3(1.28f, 2.287f, 2.9f))
        << "no other camera to take the pose from";
    tap(kSpace);
    EXPECT_FALSE(player->isEnabled());
    EXPECT_FALSE(scene_.animator().isPaused());
    EXPECT_EQ(Camera::active_cam, player) << "still the scene's only view";
    EXPECT_EQ(scenario_.getCameras().size(), 1u);
    // A second round of on and off shows that repeated switching adds no further child to the
    // root.
    tap(kSpace);
    tap(kSpace);
    EXPECT_EQ(scenario_.root.getChildren().size(), 1u);
}

TEST_F(FreeCameraTest, PauseOAndPDriveTheTimeline) {
    start();
    mwGfx::Animator& animator = scene_.animator();
    tap(kPause);
    EXPECT_TRUE(animator.isPaused());
    // Read while paused, so the steps below are measured from a time that stands still.
    const float before = animator.frameTime();
    tap(kO);
    EXPECT_NEAR(animator.frameTime(), before + 1.0f / 60.0f, 1e-6f);
    // O steps forward by 1/60 s and P back by as much: two steps forward and one back leave the
    // time at before + 1/60.
    tap(kO);
    tap(kP);
    EXPECT_NEAR(animator.frameTime(), before + 1.0f / 60.0f, 1e-6f);
    tap(kPause);
    EXPECT_FALSE(animator.isPaused());

    // Nothing of this reaches the keyboard once the run is gone.
    run_.reset();
    // The window and its keyboard outlive the run. A handler left registered would be called here
    // on a destroyed object.
    tap(kPause);
    tap(kSpace);
    EXPECT_FALSE(animator.isPaused());
}
