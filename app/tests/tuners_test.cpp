// The tuners against the real high-end pipeline on the graphics fake: the autofocus band follows the
// distance between the active camera and the target object, read back from the depth-of-field routine;
// the developer tuner takes its band from settings and re-reads the config file every 101 updates; the
// timed run drives the autofocus only while the timeline plays.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "app/Controller.h"
#include "app/Settings.h"
#include "app/TimedRun.h"
#include "app/Tuners.h"
#include "foundation/CVars.h"
#include "foundation/shell/Window.h"
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineHighEnd.h"
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineLowEnd.h"
#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/FakeGfxPipelineFixture.h"
#include "src/scenario/Camera.h"
#include "src/scenario/Player.h"
#include "src/scenario/Scenario.h"
#include "support/FakeStageScene.h"
#include "support/TempFolder.h"
#include "testing/LogCapture.h"

using NorvaneEngine::Scene::Camera;
using NorvaneEngine::Scene::Object;

namespace {

// Fixture for tests that run a tuner over a real pipeline and a small scene. A test calls
// buildHighEnd (or build), then placeScene, then give, and after that start, init and update on
// the tuner. give hands over the pipeline and scenario pointers as they are at that moment, so it
// has to come after both have been made.
class TunerTest : public pipelinetest::FakeGfxPipelineFixture<> {
protected:
    // The active camera is a static, so a value left by an earlier test would otherwise be visible
    // here.
    void SetUp() override { Camera::active_cam = nullptr; }
    void TearDown() override {
        // The scenario goes before the base fixture tears down. The static camera pointer is
        // cleared with it because placeScene aimed it at a camera of this scenario.
        scenario.reset();
        Camera::active_cam = nullptr;
        FakeGfxPipelineFixture::TearDown();
    }

    mwRenderer::DepthOfFieldRoutine& buildHighEnd() {
        build(new mwRenderer::DefaultPipelineHighEnd(320, 180, {}));
        auto* dof = pipeline->getRoutine<mwRenderer::DepthOfFieldRoutine>();
        // ASSERT_NE cannot stand in a function that returns a value, so the check is an EXPECT.
        // The returned reference belongs to the current pipeline and must not be used after
        // release.
        EXPECT_NE(dof, nullptr);
        return *dof;
    }

    // The active camera at cameraAt and an object of the given name at targetAt below a parent moved
    // by parentOffset, so that world positions are what count.
    void placeScene(glm::vec3 cameraAt, const char* targetName, glm::vec3 targetAt,
                    glm::vec3 parentOffset = {}) {
        scenario = std::make_unique<NorvaneEngine::Scene::Scenario>(nullptr);
        auto* camera = new Camera(0.8f, 0.1f, 500.0f, 1.5f);
        camera->setPosition(cameraAt);
        scenario->insert(camera, nullptr);
        auto* parent = new Object(Object::TypePlain);
        parent->setName("Group");
        parent->setPosition(parentOffset);
        scenario->insert(parent, nullptr);
        target = new Object(Object::TypePlain);
        target->setName(targetName);
        // The offset is taken off so that the target's world position comes out as targetAt. With
        // targetAt (4, 5, 13) and an offset of (100, 0, 0) the local position is (-96, 5, 13). A
        // tuner that measured with local positions would get about 97.8 from a camera at (1, 1, 1)
        // instead of 13.
        target->setPosition(targetAt - parentOffset);
        scenario->insert(target, parent);
        // This pass carries the positions set above down the tree into world transforms. A test
        // that moves an object later has to repeat it.
        scenario->root.transform(glm::mat4(1.0f), true);
        Camera::active_cam = camera;
    }

    void give(mw::Tuner& tuner) {
        // The cast to the base type picks the pipeline overload of set.
        tuner.set(static_cast<mwRenderer::RenderPipelineBase*>(pipeline.get()));
        tuner.set(scenario.get());
        tuner.set(&settings);
    }

    LogCapture log; // the scene's effects are absent here
    mw::CVars settings;
    std::unique_ptr<NorvaneEngine::Scene::Scenario> scenario;
    // Set by placeScene and meant for use with the scenario of that same call.
    Object* target = nullptr;
};

// Expected depth-of-field state. For a focus distance d the expectations below use far = (d + 10,
// d + 50) and near = (d - 50, d - 10), so d = 30 gives (40, 80) and (-20, 20). The near values
// turn negative when d is small; the tests expect them unclamped.
struct Band {
    glm::vec2 far;
    glm::vec2 near;
    float maxFarCoC;
    float maxNearCoC;
};

void expectBand(const mwRenderer::DepthOfFieldRoutine& dof, const Band& band) {
    // The ranges derive from a computed distance and get an absolute tolerance, while the two
    // circle sizes are compared as plain floats.
    EXPECT_NEAR(dof.getFarRange().x, band.far.x, 1e-4f);
    EXPECT_NEAR(dof.getFarRange().y, band.far.y, 1e-4f);
    EXPECT_NEAR(dof.getNearRange().x, band.near.x, 1e-4f);
    EXPECT_NEAR(dof.getNearRange().y, band.near.y, 1e-4f);
    EXPECT_FLOAT_EQ(dof.getMaxFarCoC(), band.maxFarCoC);
    EXPECT_FLOAT_EQ(dof.getMaxNearCoC(), band.maxNearCoC);
}

// The pipeline's own starting band, which an absent target leaves alone.
const Band kStartingBand{{50, 100}, {0, 0}, 1, 1};

TEST_F(TunerTest, AutofocusCentresTheBandOnTheTarget) {
    struct Case {
        const char* name;
        glm::vec3 camera;
        const char* targetName;
        glm::vec3 target;
        glm::vec3 parentOffset;
        Band band;
    };
    // The last case differs from the wanted name in the case of one letter, so it also pins that
    // the lookup is case-sensitive.
    const Case cases[] = {
        // d = |(0, 18, 24)| = 30
        {"target 30 units away",
         {0, 0, 0},
         "MainCamera_v2_Focus",
         {0, 18, 24},
         {},
         {{40, 80}, {-20, 20}, 2, 4}},
        // d = |(3, 4, 12)| = 13, the target's world position made through its parent
        {"target below a moved parent",
         {1, 1, 1},
         "MainCamera_v2_Focus",
         {4, 5, 13},
         {100, 0, 0},
         {{23, 63}, {-37, 3}, 2, 4}},
        {"no object of that name", {0, 0, 0}, "MainCamera_v2_focus", {0, 18, 24}, {}, kStartingBand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mwRenderer::DepthOfFieldRoutine& dof = buildHighEnd();
        placeScene(c.camera, c.targetName, c.target, c.parentOffset);
        mw::TunerDof tuner;
        give(tuner);
        tuner.start();
        EXPECT_EQ(settings.get<mw::CVarString>("DOF.target")->value, "MainCamera_v2_Focus");
        tuner.init();
        expectBand(dof, kStartingBand); // init finds, update focuses
        tuner.update();
        expectBand(dof, c.band);
        // Each pass builds its own pipeline, so the old one is released first and every case
        // begins from the starting band.
        release();
    }
}

TEST_F(TunerTest, AutofocusFollowsTheTargetFrameByFrame) {
    mwRenderer::DepthOfFieldRoutine& dof = buildHighEnd();
    placeScene({0, 0, 0}, "MainCamera_v2_Focus", {0, 0, 30});
    mw::TunerDof tuner;
    give(tuner);
    tuner.start();
    tuner.init();
    tuner.update();
    expectBand(dof, {{40, 80}, {-20, 20}, 2, 4});
    // A preset or a hand-set band is overwritten again on the next update.
    dof.setMaxFarCoC(9.0f);
    // The parent has no offset in this scene, so the local position is also the world position,
    // and d becomes 60. init is not called again: update has to measure the distance anew from the
    // object already found.
    target->setPosition({0, 0, 60});
    scenario->root.transform(glm::mat4(1.0f), true);
    tuner.update();
    expectBand(dof, {{70, 110}, {10, 50}, 2, 4});
}

TEST_F(TunerTest, PipelinesWithoutDepthOfFieldAreLeftAlone) {
    build(new mwRenderer::DefaultPipelineLowEnd(320, 180, {}));
    // The scene does hold a matching target, which leaves the missing depth-of-field routine as
    // the reason for the null focus.
    placeScene({0, 0, 0}, "MainCamera_v2_Focus", {0, 0, 30});
    mw::TunerDof tuner;
    give(tuner);
    tuner.start();
    tuner.init();
    tuner.update();
    EXPECT_EQ(tuner.getFocus(), nullptr);
    mw::TunerDof bare; // nothing given at all
    bare.start();
    bare.init();
    bare.update();
    EXPECT_EQ(bare.getFocus(), nullptr);
}

TEST_F(TunerTest, DeveloperTunerTakesItsBandFromSettings) {
    struct Case {
        const char* name;
        bool withTarget;
        bool freeCameraOn;
        Band band;
    };
    // DOF.Distance 25; the target, when there is one, 30 units from the camera.
    const Case cases[] = {
        {"no target: the set distance", false, false, {{35, 75}, {-25, 15}, 2, 4}},
        {"a target", true, false, {{40, 80}, {-20, 20}, 2, 4}},
        {"a target, but the free camera is on", true, true, {{35, 75}, {-25, 15}, 2, 4}},
    };
    mw::Window window(160, 90, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mwRenderer::DepthOfFieldRoutine& dof = buildHighEnd();
        placeScene({0, 0, 0}, c.withTarget ? "MainCamera_v2_Focus" : "Elsewhere", {0, 0, 30});
        // Declared before the tuner, which receives its address, so it outlives the tuner in each
        // pass.
        NorvaneEngine::Scene::Player freeCamera(&window);
        freeCamera.setEnabled(c.freeCameraOn);
        mw::TunerDev tuner("no such config file");
        give(tuner);
        tuner.set(&freeCamera);
        tuner.start();
        EXPECT_TRUE(log.contains("Tuner is ON!"));
        // Written after start, so that nothing start puts into the settings can replace these
        // values.
        settings.get<mw::CVarFloat>("DOF.Distance")->value = 25.0f;
        settings.get<mw::CVarFloat>("Tonemap.WhiteScale")->value = 0.5f;
        tuner.update(); // before init: no record, nothing to steer
        expectBand(dof, kStartingBand);
        tuner.init();
        tuner.update();
        expectBand(dof, c.band);
        EXPECT_FLOAT_EQ(pipeline->getRoutine<mwRenderer::TonemapRoutine>()->whiteScale, 0.5f);
        release();
    }
}

TEST_F(TunerTest, DeveloperTunerRereadsTheConfigEvery101Updates) {
    TempFolder folder;
    const std::string config = folder.path("config");
    // A distance of 60 gives a far range starting at 70, while the 25 set by hand gives 35, so the
    // far start tells which source was used last.
    std::ofstream(config) << "DOF.Distance 60\n";
    mwRenderer::DepthOfFieldRoutine& dof = buildHighEnd();
    mw::TunerDev tuner(config);
    give(tuner);
    tuner.start();
    settings.get<mw::CVarFloat>("DOF.Distance")->value = 25.0f;
    tuner.init();
    EXPECT_FLOAT_EQ(dof.getFarRange().x, 35.0f); // init applies the band at once
    std::vector<int> reloadsAt;
    // 303 is three times 101, so the last update of the loop must itself reload.
    for (int update = 1; update <= 303; ++update) {
        tuner.update();
        if (dof.getFarRange().x == 70.0f) {
            reloadsAt.push_back(update);
            // Without this reset the far start would stay at 70 and every later update would count
            // as a reload.
            settings.get<mw::CVarFloat>("DOF.Distance")->value = 25.0f; // until the next reload
        }
    }
    EXPECT_EQ(reloadsAt, (std::vector<int>{101, 202, 303}));
    // The capture spans the whole test, so this also shows that start and init log no reload of
    // their own.
    EXPECT_EQ(log.count("Config Reload"), 3u);
}

// The timed run's autofocus, on a fake stage scene over the high-end pipeline.
TEST_F(TunerTest, TheTimedRunFocusesOnlyWhileTheTimelinePlays) {
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "playing");
        mwRenderer::DepthOfFieldRoutine& dof = buildHighEnd();
        placeScene({0, 0, 0}, "MainCamera_v2_Focus", {0, 30, 0});
        mw::CVars runSettings;
        registerBenchmarkSettings(runSettings);
        runSettings.get<mw::CVarString>("ReportPath")->value = "";
        runSettings.get<mw::CVarBool>("Paused")->value = paused;
        mw::Window window(160, 90, false);
        // 600 frames are far more than the four updates made here, so the loop cannot end during
        // the test.
        FakeStageScene scene(600);
        BenchmarkController controller;
        controller.setWindow(&window);
        controller.setStageScene(&scene);
        controller.setScenario(scenario.get());
        controller.setRenderPipeline(pipeline.get());
        TimedRunHooks hooks;
        hooks.resetClock = [] { return uint64_t(16'000'000); };
        {
            BenchmarkRun run(runSettings, hooks);
            ASSERT_TRUE(run.update(&controller)); // the set-up frame
            ASSERT_NE(run.getTuner().getFocus(), nullptr);
            // The set-up frame finds the target but does not focus yet, as with init in the tests
            // above.
            expectBand(dof, kStartingBand);
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(run.update(&controller));
            }
            expectBand(dof, paused ? kStartingBand : Band{{40, 80}, {-20, 20}, 2, 4});
            EXPECT_EQ(runSettings.get<mw::CVarString>("DOF.target")->value, "MainCamera_v2_Focus");
        }
        // The controller outlives release in this pass, so its raw pipeline pointer is cleared
        // first.
        controller.setRenderPipeline(nullptr);
        release();
    }
}

} // namespace
