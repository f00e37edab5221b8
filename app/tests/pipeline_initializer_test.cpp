/*
 * Checks how settings turn into the pieces the application starts with: the pipeline's config map
 * and flags, the render pipeline object, the window and the set-up of a scene. A test writes
 * values into the fixture's settings, passes them to the function under test, and reads the result
 * or the captured log. The last test goes further and calls initRendering with a scene file it
 * writes itself, a fake graphics layer and a controller. Each of its calls returns false, so the
 * log text has to tell which step stopped the set-up.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/Controller.h"
#include "app/OutputNode.h"
#include "app/PipelineInitializer.h"
#include "app/Settings.h"
#include "app/SimpleRenderPipeline.h"
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineHighEnd.h"
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineLowEnd.h"
#include "foundation/CVars.h"
#include "foundation/shell/Window.h"
#include "gfx/ExecutionPipeline.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/tests/fake/ExecutionStandIns.h"
#include "mwRenderer/src/tests/fake/FakeGfx.h"
#include "src/scenario/Camera.h"
#include "src/scenario/tests/FlightScene.h"
#include "support/TempFolder.h"
#include "testing/LogCapture.h"

namespace {

class PipelineInitializerTest : public ::testing::Test {
protected:
    // The tests write through the pointers that get returns, so the settings have to be registered
    // before a test body runs. GoogleTest makes a new fixture for each test, so changed values do
    // not carry over.
    void SetUp() override { registerBenchmarkSettings(settings_); }

    mw::CVars settings_;
};

} // namespace

TEST_F(PipelineInitializerTest, ConfigMapHoldsTheEstimatesDebugLevelAndDepthPrePassSwitch) {
    settings_.get<mw::CVarUInt>("DebugLevel")->value = 3;
    for (bool skip : {false, true}) {
        settings_.get<mw::CVarBool>("SkipZPrepass")->value = skip;
        const PipelineConfigMap map = buildPipelineConfigMap(settings_);
        // Comparing whole maps also catches an additional key, which looking up the keys one at a
        // time would miss.
        EXPECT_EQ(map, (PipelineConfigMap{{"Opaque.DrawCallEstimates.Min", 0},
                                          {"Translucent.DrawCallEstimates.Min", 0},
                                          {"Transparent.DrawCallEstimates.Min", 0},
                                          {"Ui.DrawCallEstimates.Min", 0},
                                          {"Debug.Level", 3},
                                          {"SkipZPrepass", skip ? 1 : 0}}));
        // 1.0 is the load factor a standard hash map starts with.
        EXPECT_EQ(map.max_load_factor(), 1.0f);
    }
}

TEST_F(PipelineInitializerTest, PipelineFlagsFollowTheTestTypeOrCommandBufferMode) {
    struct Case {
        const char* testType;
        const char* commandBufferMode;
        uint32_t flags;
    };
    // The mode counts only when the test type is "Custom" or empty, and then it must be exactly
    // "Primary". Other names decide alone: with "Primary" set, "OfficialHigh" still gives 0, while
    // "ExperienceHigh" gives 1 with no mode at all.
    const Case cases[] = {
        {"Custom", "primary", 0},        // exact, case-sensitive
        {"Custom", "Primary", 1},        //
        {"", "Primary", 1},              // no test type: the mode decides too
        {"", "", 0},                     //
        {"OfficialHigh", "Primary", 0},  // a named test decides
        {"OfficialSimple", "", 0},       //
        {"ExperienceHigh", "", 1},       //
        {"MyExperienceRun", "", 1},      // "Experience" anywhere in the name
        {"SomethingElse", "Primary", 0}, //
    };
    for (const Case& c : cases) {
        // Both settings are written for every row, so no row depends on the one before it.
        settings_.get<mw::CVarString>("TestType")->value = c.testType;
        settings_.get<mw::CVarString>("CommandBufferMode")->value = c.commandBufferMode;
        EXPECT_EQ(CustomPipelineInitializer::getCorrectPipelineFlags(settings_), c.flags)
            << c.testType << " / " << c.commandBufferMode;
    }
}

TEST_F(PipelineInitializerTest, ThePipelinesAreBuiltByNameWithTheirAnisotropy) {
    enum Kind { None, Simple, Medium, High };
    struct Case {
        const char* name;
        Kind built;
        float anisotropy;
        // The text expected in the log when the name is refused; null for the names that build a
        // pipeline.
        const char* message;
    };
    const Case cases[] = {
        {"simple", Simple, 0.0f, nullptr},
        {"Simple", Simple, 0.0f, nullptr}, // lower-cased first
        {"Medium", Medium, 0.0f, nullptr},
        {"medium", Medium, 0.0f, nullptr},
        {"highend", High, 16.0f, nullptr},
        {"HighEnd", High, 16.0f, nullptr},
        {"high", None, -1.0f, "unrecognized gfxPipeline high"},
        {"fancy", None, -1.0f, "unrecognized gfxPipeline fancy"},
        {"", None, -1.0f, "unrecognized gfxPipeline "},
    };
    settings_.get<mw::CVarIVec2>("RenderResolution")->value = glm::ivec2(160, 90);
    settings_.get<mw::CVarBool>("SkipZPrepass")->value = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.get<mw::CVarString>("RenderPipeline")->value = c.name;
        LogCapture log;
        // Reset for each row to a value no pipeline sets. A refused name must leave -1, while the
        // simple and medium pipelines write 0 and the high-end one writes 16.
        float anisotropy = -1.0f;
        // The function returns a bare pointer that the caller owns; the unique_ptr deletes it at
        // the end of the row.
        std::unique_ptr<mwRenderer::DefaultRenderPipelineBase> pipeline(
            createRenderPipelineFromSettings(settings_, &anisotropy));
        // Has to be an ASSERT: the lines below use the pipeline without a further null check.
        ASSERT_EQ(pipeline != nullptr, c.built != None);
        if (c.built != None) {
            // All three casts are compared for each row, so a pipeline that is also one of the
            // other two types would fail.
            EXPECT_EQ(dynamic_cast<SimpleRenderPipeline*>(pipeline.get()) != nullptr, c.built == Simple);
            EXPECT_EQ(dynamic_cast<mwRenderer::DefaultPipelineLowEnd*>(pipeline.get()) != nullptr,
                      c.built == Medium);
            EXPECT_EQ(dynamic_cast<mwRenderer::DefaultPipelineHighEnd*>(pipeline.get()) != nullptr,
                      c.built == High);
            EXPECT_EQ(pipeline->getRenderWidth(), 160u);
            // The -1 passed along is neither of the expected values, so a key that is absent from
            // the pipeline's config cannot be mistaken for 1 or 0. DebugLevel is not written in
            // this test and is expected to be 0.
            EXPECT_EQ(pipeline->getConfigValue("SkipZPrepass", -1), 1);
            EXPECT_EQ(pipeline->getConfigValue("Debug.Level", -1), 0);
        } else {
            EXPECT_TRUE(log.contains(c.message, "[FATAL ERROR] ")) << log.text();
        }
        EXPECT_EQ(anisotropy, c.anisotropy); // a refused name leaves it untouched
    }
}

TEST_F(PipelineInitializerTest, WindowModelIsMadeFromTheSettingsAndGivenToTheController) {
    settings_.get<mw::CVarIVec2>("WindowResolution")->value = glm::ivec2(640, 360);
    settings_.get<mw::CVarBool>("Fullscreen")->value = true;
    BenchmarkController controller;
    CustomPipelineInitializer initializer;
    // On a false return there may be no window to look at, so the test stops here.
    ASSERT_TRUE(initializer.initWindow(settings_, &controller));
    std::unique_ptr<mw::Window> window(initializer.getWindow()); // the shell's to delete
    ASSERT_NE(window, nullptr);
    // The controller and the initializer refer to the same window object, not to two equal ones.
    EXPECT_EQ(controller.getWindow(), window.get());
    EXPECT_EQ(window->getWidth(), 640u);
    EXPECT_EQ(window->getHeight(), 360u);
    EXPECT_TRUE(window->isFullscreen());
    EXPECT_FALSE(window->isResizable());
    // Making the window does not make a renderer as well.
    EXPECT_EQ(initializer.getRenderer(), nullptr);
}

// A scene without a camera is set up only in the timed run's debug branch (benchmark mode off, DebugLevel
// above 0), where the free camera becomes its view; elsewhere the initializer refuses it. On the recording
// stand-in the pipeline set-up after the scene cannot succeed (no device, no sky in the small scene), so
// the rows tell the two apart by the reason the set-up stopped.
TEST_F(PipelineInitializerTest, ASceneWithoutCameraIsSetUpOnlyForTheFreeCamera) {
    mw::QarScene scene = flight::makeScene();
    // Cameras and timeline events are both removed, so the scene file written below holds neither.
    scene.cameras.clear();
    for (auto& frame : scene.timeline) {
        frame.events.clear();
    }
    const std::vector<uint8_t> bytes = flight::write(scene);
    ASSERT_FALSE(bytes.empty());
    TempFolder folder;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before initRendering opens it.
    std::ofstream(folder.path("nocamera.qar"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    settings_.get<mw::CVarString>("FilePath")->value = folder.path("nocamera.qar");
    settings_.get<mw::CVarString>("RenderPipeline")->value = "simple";
    settings_.get<mw::CVarIVec2>("RenderResolution")->value = glm::ivec2(160, 90);

    fakegfx::Scope fake;
    mwGfx::_MwExecutionPipeline executionPipeline(nullptr, 0, 3, nullptr);
    fakegfx::ScopedExecutionStandIns standIns(&executionPipeline);
    BenchmarkOutputNodeMetal outputNode(false, mwGfx::MwRect2D{0, 0, 160, 90});
    struct Case {
        bool benchmarkMode;
        unsigned debugLevel;
        bool taken;
    };
    // Only benchmark mode off with a debug level above 0 takes the free camera; the other two rows
    // each break one of the two conditions.
    for (const Case& c : {Case{false, 1, true}, Case{false, 0, false}, Case{true, 1, false}}) {
        SCOPED_TRACE(::testing::Message()
                     << "benchmark mode " << c.benchmarkMode << ", debug level " << c.debugLevel);
        settings_.get<mw::CVarBool>("BenchmarkMode")->value = c.benchmarkMode;
        settings_.get<mw::CVarUInt>("DebugLevel")->value = c.debugLevel;
        // The active camera is static and would outlive a row, so the camera chosen in the first
        // row could otherwise count as one in the next.
        NorvaneEngine::Scene::Camera::active_cam = nullptr;
        BenchmarkController controller;
        controller.setOutputNode(&outputNode);
        LogCapture log;
        CustomPipelineInitializer initializer;
        // False in every row, so the return value proves nothing about the branch taken; the two
        // log checks below do that, and exactly one of the messages must appear.
        EXPECT_FALSE(initializer.initRendering(settings_, &controller, fakegfx::state().manager(), true));
        EXPECT_EQ(log.contains("the scene has no camera", "[FATAL ERROR] "), !c.taken) << log.text();
        EXPECT_EQ(log.contains("a render pipeline could not be set up"), c.taken) << log.text();
    }
}
