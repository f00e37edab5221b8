// The debug parameters window over the medium pipeline (no device): "Save" writes the scene's parameter
// file, which the parameter-set reader reads back to the values the test put into the routines, replaces
// an older file whole and reports what it could not write; "Reset to defaults", clicked in a headless
// ImGui frame, brings back the values the routines had when the window was built; the light-ray sample
// count slider stays in the range the file reads back; "Save Player" saves the player's pose file.

#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineLowEnd.h"
#include "mwRenderer/src/renderpipeline/post/PipelineParametersConfig.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/FakeGfxPipelineFixture.h"
#include "src/scenario/Player.h"
#include "testing/LogCapture.h"
#include "ui/DebugParametersWindow.h"
#include "ui_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace mwRenderer;
using Config = mw::PipelineParametersConfig;

class UiDebugParameters : public pipelinetest::FakeGfxPipelineFixture<> {
protected:
    void SetUp() override {
        build(new DefaultPipelineLowEnd(320, 180, {}));
        bloom = pipeline->getRoutine<BloomRoutine>();
        rays = pipeline->getRoutine<ScreenSpaceLightRaysRoutine>();
        tonemap = pipeline->getRoutine<TonemapRoutine>();
        vignette = pipeline->getRoutine<VignetteRoutine>();
        ASSERT_NE(bloom, nullptr);
        ASSERT_NE(rays, nullptr);
        ASSERT_NE(tonemap, nullptr);
        ASSERT_NE(vignette, nullptr);
    }

    // Values no routine starts with, one per kind of parameter.
    void setEdits() {
        bloom->blendRatio = 1.25f;
        bloom->setLuminanceGate({0.25f, 2.5f});
        rays->setSampleCount(100);
        rays->setExposure(0.125f);
        tonemap->whiteScale = 3.5f;
        tonemap->shoulderStrength = 0.75f;
        vignette->setIntensity(0.375f);
    }

    LogCapture log; // the medium pipeline's effects are absent without the scene file
    BloomRoutine* bloom = nullptr;
    ScreenSpaceLightRaysRoutine* rays = nullptr;
    TonemapRoutine* tonemap = nullptr;
    VignetteRoutine* vignette = nullptr;
};

std::string readText(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One frame as the interface runs it: the window's update, then its drawing in an ImGui frame.
auto frameOf(mwUI::DebugParametersWindow& window) {
    return [&window] {
        window.update(1.0f / 60.0f);
        ImGui::NewFrame();
        window.render();
        ImGui::Render();
    };
}

// The window at (100, 100): a row's middle lies below the 19-point title bar and the 8-point padding,
// rows 23 points apart (19-point frames, 4 points between them), its first widget 12 points in.
constexpr float kRowX = 100.0f + 8.0f + 12.0f;
float rowY(int row) {
    return 100.0f + 19.0f + 8.0f + 9.0f + 23.0f * float(row);
}
// The medium pipeline's rows while every group is closed.
constexpr int kButtonsRow = 0;
constexpr int kLightRaysRow = 2;
constexpr int kFirstRowAfterTheGroups = 5;

TEST_F(UiDebugParameters, SaveWritesTheFileTheReaderReadsBackAndReportsFailures) {
    uitest::ScopedWorkingFolder folder("debug_parameters_save");
    std::filesystem::create_directory("locked_dir_pipeline_parameters.json");
    std::ofstream("city_pipeline_parameters.json") << "{\"bloomBlendRatio\": 9, \"older and longer\": true}";
    setEdits();
    struct Case {
        char const* scene;
        bool written;
        char const* message; // logged when nothing was written
    };
    Case const cases[] = {
        {"city", true, ""},
        {"", false, "Could not save params, m_sceneName is not set!"},
        {"missing/city", false, "Could not write the pipeline parameters to missing/city_pipeline_parameters.json"},
        {"locked_dir", false, "Could not write the pipeline parameters to locked_dir_pipeline_parameters.json"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.scene);
        log.clear();
        mwUI::DebugParametersWindow window("Debug parameters", {100, 100}, pipeline.get(), c.scene);
        EXPECT_EQ(window.saveToJson(), c.written);
        if (!c.written) {
            EXPECT_TRUE(log.contains(c.message)) << log.text();
        }
        EXPECT_EQ(uitest::workingFolderNames(),
                  (std::vector<std::string>{"city_pipeline_parameters.json",
                                            "locked_dir_pipeline_parameters.json"}))
            << "a save leaves nothing but the file it writes";
    }
    EXPECT_FALSE(std::filesystem::exists("_pipeline_parameters.json"));
    EXPECT_TRUE(std::filesystem::is_directory("locked_dir_pipeline_parameters.json"));

    std::string const text = readText("city_pipeline_parameters.json");
    EXPECT_EQ(text.find("older and longer"), std::string::npos) << text;
    Config::PipelineParameters back;
    ASSERT_TRUE(Config(nullptr).loadFromJsonFile("city_pipeline_parameters.json", back)) << text;
    EXPECT_EQ(back.bloomBlendRatio, 1.25f);
    EXPECT_EQ(back.bloomLuminanceGate, glm::vec2(0.25f, 2.5f));
    EXPECT_EQ(back.lightRaySampleCount, 100);
    EXPECT_EQ(back.lightRaysExposure, 0.125f);
    EXPECT_EQ(back.tonemapWhiteScale, 3.5f);
    EXPECT_EQ(back.tonemapShoulderStrength, 0.75f);
    EXPECT_EQ(back.vignetteIntensity, 0.375f);
}

TEST_F(UiDebugParameters, ResetToDefaultsRestoresTheStartingValues) {
    uitest::HeadlessContext context;
    // The medium pipeline's starting values (as its construction gives them).
    bloom->blendRatio = 0.3f;
    rays->setSampleCount(64);
    tonemap->whiteScale = 1.0f;
    vignette->setIntensity(0.5f);
    mwUI::DebugParametersWindow window("Debug parameters", {100, 100}, pipeline.get(), "city");
    auto const frame = frameOf(window);
    frame();
    // "Reset to defaults" is the first button of the first row: below the 19-point title bar, inside the
    // 8-point window padding.
    ImVec2 const resetButton(100.0f + 8.0f + 6.0f, 100.0f + 19.0f + 8.0f + 9.0f);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 0) {
            setEdits();
        }
        uitest::clickAt(resetButton, frame);
        EXPECT_TRUE(window.isResetRequested()) << "the click lands on the button";
        frame();
        EXPECT_FALSE(window.isResetRequested()) << "the next update applies it";
        EXPECT_EQ(bloom->blendRatio, 0.3f);
        EXPECT_EQ(rays->getSampleCount(), 64u);
        EXPECT_EQ(tonemap->whiteScale, 1.0f);
        EXPECT_EQ(vignette->getIntensity(), 0.5f);
    }
    EXPECT_EQ(window.defaultParameters().bloomBlendRatio, 0.3f);
}

// Dragged past either end, the slider gives the routine the first and the last count of the range the
// parameter file reads back; the saved file then holds what the routine draws with.
TEST_F(UiDebugParameters, SampleCountSliderStaysInTheRangeTheFileReadsBack) {
    uitest::ScopedWorkingFolder folder("debug_parameters_samples");
    uitest::HeadlessContext context;
    mwUI::DebugParametersWindow window("Debug parameters", {100, 100}, pipeline.get(), "city");
    window.setSize({400.0f, 400.0f}); // room for the open group
    auto const frame = frameOf(window);
    frame();
    uitest::clickAt(ImVec2(kRowX, rowY(kLightRaysRow)), frame);
    // The open group: the light vector, the direction check box, then "Sample count".
    ImGuiIO& io = ImGui::GetIO();
    float const sliderY = rowY(kLightRaysRow + 3);
    io.MousePos = ImVec2(kRowX, sliderY);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MousePos = ImVec2(io.DisplaySize.x - 1.0f, sliderY);
    frame();
    frame();
    EXPECT_EQ(rays->getSampleCount(), 256u) << "past the right end";
    io.MousePos = ImVec2(0.0f, sliderY);
    frame();
    frame();
    EXPECT_EQ(rays->getSampleCount(), 1u) << "past the left end";
    io.MousePos = ImVec2(io.DisplaySize.x - 1.0f, sliderY);
    frame();
    frame();
    io.MouseDown[0] = false;
    frame();

    ASSERT_TRUE(window.saveToJson());
    Config::PipelineParameters back;
    ASSERT_TRUE(Config(nullptr).loadFromJsonFile("city_pipeline_parameters.json", back));
    EXPECT_EQ(back.lightRaySampleCount, int(rays->getSampleCount()));
    EXPECT_EQ(back.lightRaySampleCount, 256);
}

// "Save Player" calls the callback it was given, here the player's own save of its pose file; the row
// comes back when "Reset to defaults" rebuilds the rows.
TEST_F(UiDebugParameters, SavePlayerSavesThePlayersPoseAndSurvivesARebuild) {
    uitest::ScopedWorkingFolder folder("debug_parameters_player");
    uitest::HeadlessContext context;
    NorvaneEngine::Scene::Player player(nullptr);
    player.setPosition(glm::vec3(1.0f, 2.0f, -3.0f));
    player.setRotation(glm::quat(0.5f, 0.5f, 0.5f, 0.5f));
    mwUI::DebugParametersWindow window("Debug parameters", {100, 100}, pipeline.get(), "city");
    int saves = 0;
    window.addPlayerOptions(&player, [&] {
        ++saves;
        player.saveData("city");
    });
    EXPECT_EQ(window.getPlayerCamera(), &player);
    auto const frame = frameOf(window);
    auto poseFile = [] {
        std::string const bytes = readText("city_player_data");
        std::vector<float> values(bytes.size() / sizeof(float));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
        return values;
    };
    frame();
    ImVec2 const savePlayer(kRowX, rowY(kFirstRowAfterTheGroups));
    uitest::clickAt(savePlayer, frame);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(poseFile(), (std::vector<float>{1.0f, 2.0f, -3.0f, 0.5f, 0.5f, 0.5f, 0.5f}));

    uitest::clickAt(ImVec2(kRowX, rowY(kButtonsRow)), frame);
    frame();
    EXPECT_FALSE(window.isResetRequested()) << "the rows were rebuilt";
    player.setPosition(glm::vec3(4.0f, 5.0f, 6.0f));
    uitest::clickAt(savePlayer, frame);
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(poseFile(), (std::vector<float>{4.0f, 5.0f, 6.0f, 0.5f, 0.5f, 0.5f, 0.5f}));
}

} // namespace
