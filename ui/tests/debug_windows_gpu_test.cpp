// The debug windows of the timed run over a frame of the shipped high-end pipeline and its scene file
// (lavapipe, validation on): "Debug parameters", "Light editor" and "Debug info" drawn by the UI manager,
// read back. The windows' pixels are where ImGui placed them and the scene shows through elsewhere
// (against the same frame with the interface hidden); a synthetic mouse drag through the manager's
// actions moves the "Blend ratio" slider into the bloom routine; clicking "Save" writes the parameter file
// that the parameter-set reader reads back; clicking "Export to json" writes the light file.
// The frame is written as <build>/ui/debug_ui_800x450.png; the README's picture is a copy of it.

#include "app/PipelineInitializer.h"
#include "foundation/Input.h"
#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/DebugDraw.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/UIRoutine.h"
#include "mwRenderer/src/renderpipeline/post/AdaptiveScreenSpaceAmbientOcclusionRoutine.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ChromaticAberrationRoutine.h"
#include "mwRenderer/src/renderpipeline/post/PipelineParametersConfig.h"
#include "mwRenderer/src/renderpipeline/tests/PipelineGpuTestSupport.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "src/loader/SceneLoader.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Camera.h"
#include "src/scenario/LightObject.h"
#include "src/scenario/Scenario.h"
#include "ui/DebugInfoWindow.h"
#include "ui/DebugLightEditorWindow.h"
#include "ui/DebugParametersWindow.h"
#include "ui/UIManager.h"
#include "ui_support.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;
using Sem = mwRenderer::RenderRoutineDependencySemantic;

// The pipeline and its scene file.
constexpr char const* kPipeline = "highend";
constexpr char const* kSceneFile = "high_bc7.qar";

constexpr std::uint32_t kWidth = 800;
constexpr std::uint32_t kHeight = 450;
constexpr std::uint64_t kTimelineFrame = 300;
constexpr float kDt = 1.0f / 60.0f;

// Where the timed run places its windows, in window points.
constexpr glm::vec2 kParametersAt{100.0f, 100.0f};
constexpr glm::vec2 kInfoAt{300.0f, 100.0f};
constexpr glm::vec2 kLightEditorAt{0.8f * float(kWidth), 100.0f};
// Below the 19-point title bar, inside the 8-point window padding: the middle of a row's first widget,
// rows 23 points apart (19-point frames and 4 points between them).
constexpr float kFirstRow = 19.0f + 8.0f + 9.0f;
constexpr float kRowStep = 23.0f;

class DebugWindowsGpu : public renderertest::ShaderCacheGpuTest {
protected:
    DebugWindowsGpu() : ShaderCacheGpuTest("mw_ui_debug_windows_gpu_") {}
};

// The pipeline's image goes to the UI routine's colour target, which the test reads; no window presents it.
class FrameOutput final : public mwRenderer::RenderPipelineOutput {
public:
    void initialize(mwGfx::_MwExecutionPipeline*) override {}
    void setRenderPipelineOutput(std::uint64_t, mwRenderer::NodeSubresource const&) override { ++outputs; }
    int outputs = 0;
};

struct Rect {
    float x0, y0, x1, y1;
    bool contains(float x, float y, float margin) const {
        return x >= x0 - margin && x < x1 + margin && y >= y0 - margin && y < y1 + margin;
    }
};

Rect placed(char const* title) {
    ImGuiWindow* w = ImGui::FindWindowByName(title);
    EXPECT_NE(w, nullptr) << title;
    if (w == nullptr) {
        return {0, 0, 0, 0};
    }
    return {w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
}

int difference(pipelinegputest::Image const& a, pipelinegputest::Image const& b, std::uint32_t x, std::uint32_t y) {
    int d = 0;
    for (int c = 0; c < 3; ++c) {
        d = std::max(d, std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c])));
    }
    return d;
}

TEST_F(DebugWindowsGpu, WindowsOverAPipelineFrameEditSaveAndExport) {
    gfxtest::Watchdog watchdog("debug windows over the high-end pipeline", std::chrono::seconds(300));
    gfxtest::LogCapture log;
    std::string const sceneFile = std::string(MW_TEST_ASSET_DIR) + kSceneFile;
    ASSERT_TRUE(std::filesystem::exists(sceneFile)) << sceneFile;
    uitest::ScopedWorkingFolder folder("debug_windows_gpu");

    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    NorvaneEngine::Scene::Camera::active_cam = nullptr;
    std::unique_ptr<NorvaneEngine::Scene::Scenario> scenario(
        NorvaneEngine::Loader::loadScene(sceneFile.c_str(), gpu.renderer.get()));
    ASSERT_TRUE(scenario) << log.text();
    ASSERT_TRUE(scenario->init()) << log.text();
    // The interface draws with the effect the scene file carries.
    ASSERT_TRUE(gpu.resources->getEffectForName("imguiUIShader")) << "the scene file carries imguiUIShader";
    std::unique_ptr<mwRenderer::DefaultRenderPipelineBase> pipeline(
        createRenderPipeline(kPipeline, kWidth, kHeight, {}, nullptr));
    ASSERT_NE(pipeline, nullptr);
    FrameOutput output;
    pipeline->setRenderPipelineOutput(&output);
    ASSERT_TRUE(gpu.setupPipeline(*pipeline)) << log.text();
    EXPECT_EQ(output.outputs, 1);
    auto* bloom = pipeline->getRoutine<mwRenderer::BloomRoutine>();
    auto* uiRoutine = pipeline->getRoutine<mwRenderer::UIRoutine>();
    ASSERT_NE(bloom, nullptr);
    ASSERT_NE(uiRoutine, nullptr);
    mwRenderer::RenderRoutineOutput const out = uiRoutine->getOutput({Sem::Color, 0});
    ASSERT_FALSE(out.empty());
    mtl::Texture* frameTexture =
        mwGetRenderNodeImageSlotDefinition(out[0].getNode().getRender(), out[0].getSlot()).view->texture.get();

    mwInput::Manager input;
    uitest::OwnedManager<mwUI::UIManager> ui(
        new mwUI::UIManager(gpu.renderer.get(), glm::ivec2(kWidth, kHeight), glm::ivec2(kWidth, kHeight),
                            glm::ivec2(1600, 900), 1u << 20, 1u << 20));
    ui->getIO().IniFilename = nullptr;
    std::string const sceneName = std::filesystem::path(kSceneFile).stem().string();
    ui->addWindow(new mwUI::DebugParametersWindow("Debug parameters", kParametersAt, pipeline.get(), sceneName));
    ui->addWindow(
        new mwUI::DebugLightEditorWindow("Light editor", kLightEditorAt, pipeline.get(), gpu.renderer.get(),
                                         scenario.get()));
    ui->addWindow(new mwUI::DebugInfoWindow("Debug info", kInfoAt));
    ASSERT_TRUE(ui->init(&input)) << log.text();
    // The light editor turned debug drawing on with the file's effect and made its marker; the pipeline
    // here has no debug-draw routine, so the marker does not show in the image.
    mwRenderer::DebugDrawManager const* debugDraw = gpu.renderer->getDebugDrawManager();
    ASSERT_NE(debugDraw, nullptr);
    EXPECT_TRUE(debugDraw->isInitialized()) << log.text();
    EXPECT_EQ(debugDraw->objects.size(), 1u) << "the light editor's marker";

    scenario->animator->jumpToFrame(kTimelineFrame);
    float const time = float(kTimelineFrame) / 60.0f;
    // One frame as the timed run has it: input, the interface, then the scene at one timeline frame.
    auto frame = [&] {
        manager->frameStart();
        input.processEvents();
        ui->update(kDt);
        ui->render();
        scenario->update(time, 0.0f);
        manager->frameEnd();
        gpu.frameScheduler->execute();
    };
    auto read = [&](int frames) {
        for (int f = 0; f < frames; ++f) {
            frame();
        }
        mwWaitForPipelineCompletion(gpu.frameScheduler.get());
        return pipelinegputest::readImage(device.get(), frameTexture, kWidth, kHeight);
    };

    pipelinegputest::Image const shown = read(4);
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ui->getContext());
    Rect const windows[] = {placed("Debug parameters"), placed("Light editor"), placed("Debug info")};
    ImGui::SetCurrentContext(previous);
    ui->setVisibility(false);
    pipelinegputest::Image const hidden = read(4);
    ui->setVisibility(true);
    ASSERT_EQ(shown.bytes.size(), std::size_t(kWidth) * kHeight * 4);
    EXPECT_TRUE(pipelinegputest::writePng(std::string(MW_TEST_BINARY_DIR) + "/debug_ui_800x450.png", shown));

    // Each window starts where the timed run put it; outside every window (and a 2-point margin for the
    // rounded, anti-aliased edges) the frame is the scene's, inside most pixels are the window's. The
    // high-end pipeline draws the interface before its anti-aliasing and chromatic aberration, which
    // spread a window's edge by up to 0.005 of the width and a pixel or two more: its margin is wider.
    bool const postAfterUi = pipeline->getRoutine<mwRenderer::ChromaticAberrationRoutine>() != nullptr;
    float const margin = postAfterUi ? 2.0f + std::ceil(0.005f * float(kWidth)) + 2.0f : 2.0f;
    glm::vec2 const at[] = {kParametersAt, kLightEditorAt, kInfoAt};
    for (std::size_t w = 0; w < std::size(windows); ++w) {
        EXPECT_FLOAT_EQ(windows[w].x0, at[w].x);
        EXPECT_FLOAT_EQ(windows[w].y0, at[w].y);
        EXPECT_GT(windows[w].x1 - windows[w].x0, 50.0f);
        EXPECT_GT(windows[w].y1 - windows[w].y0, 30.0f);
    }
    std::uint64_t outsideChanged = 0;
    std::uint64_t inside = 0;
    std::uint64_t insideChanged = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            float const px = float(x) + 0.5f;
            float const py = float(y) + 0.5f;
            bool in = false;
            bool near = false;
            for (Rect const& r : windows) {
                in |= r.contains(px, py, -2.0f);
                near |= r.contains(px, py, margin);
            }
            int const d = difference(shown, hidden, x, y);
            if (!near) {
                outsideChanged += d > 1 ? 1 : 0;
            } else if (in) {
                ++inside;
                insideChanged += d > 3 ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(outsideChanged, 0u) << "the scene shows through outside the windows";
    ASSERT_GT(inside, 0u);
    EXPECT_GT(double(insideChanged) / double(inside), 0.8) << insideChanged << " of " << inside;

    // Open "Bloom" (after the ambient-occlusion group, which only the high-end pipeline has) and drag its
    // "Blend ratio" slider, the group's first row, past its right end and then its left end.
    float const bloomRow =
        pipeline->getRoutine<mwRenderer::AdaptiveScreenSpaceAmbientOcclusionRoutine>() != nullptr ? 2.0f : 1.0f;
    mwInput::MouseHandler* mouse = input.getMouseHandler();
    auto click = [&](glm::vec2 point) {
        mouse->setPosition(point);
        frame();
        mouse->submitMouseEvent({mwInput::State::Pressed, mwInput::MouseButton::Left});
        frame();
        mouse->submitMouseEvent({mwInput::State::Released, mwInput::MouseButton::Left});
        frame();
        frame();
    };
    float const left = kParametersAt.x + 8.0f + 12.0f;
    click({left, kParametersAt.y + kFirstRow + bloomRow * kRowStep});
    float const sliderY = kParametersAt.y + kFirstRow + (bloomRow + 1.0f) * kRowStep;
    mouse->setPosition({left, sliderY});
    frame();
    mouse->submitMouseEvent({mwInput::State::Pressed, mwInput::MouseButton::Left});
    frame();
    mouse->setPosition({float(kWidth) - 1.0f, sliderY});
    frame();
    frame();
    EXPECT_FLOAT_EQ(bloom->blendRatio, 5.0f) << "the slider's maximum";
    mouse->setPosition({0.0f, sliderY});
    frame();
    frame();
    EXPECT_FLOAT_EQ(bloom->blendRatio, 0.0f) << "the slider's minimum";
    mouse->setPosition({left + 40.0f, sliderY});
    frame();
    frame();
    mouse->submitMouseEvent({mwInput::State::Released, mwInput::MouseButton::Left});
    frame();
    float const dragged = bloom->blendRatio;
    EXPECT_GT(dragged, 0.0f);
    EXPECT_LT(dragged, 5.0f);

    // "Save" is the second button of the first row, after "Reset to defaults".
    // Buttons are their text plus 4 points of padding on each side, 8 points apart.
    ImGui::SetCurrentContext(ui->getContext());
    float const resetWidth = ImGui::CalcTextSize("Reset to defaults").x + 8.0f;
    ImGui::SetCurrentContext(previous);
    float const saveX = kParametersAt.x + 8.0f + resetWidth + 8.0f + 12.0f;
    std::string const parameterFile = sceneName + "_pipeline_parameters.json";
    ASSERT_FALSE(std::filesystem::exists(parameterFile));
    click({saveX, kParametersAt.y + kFirstRow});
    ASSERT_TRUE(std::filesystem::exists(parameterFile)) << "the click on \"Save\" wrote the parameter file";
    mw::PipelineParametersConfig::PipelineParameters back;
    ASSERT_TRUE(mw::PipelineParametersConfig(nullptr).loadFromJsonFile(parameterFile.c_str(), back));
    EXPECT_EQ(back.bloomBlendRatio, dragged);

    // "Export to json", the light editor's first row, writes every light of the scene.
    click({kLightEditorAt.x + 8.0f + 10.0f, kLightEditorAt.y + kFirstRow});
    std::ifstream lightFile("light_data.json");
    ASSERT_TRUE(lightFile.good()) << "the click on \"Export to json\" wrote the light file";
    nlohmann::json const lights = nlohmann::json::parse(lightFile, nullptr, false);
    ASSERT_FALSE(lights.is_discarded());
    std::vector<std::string> expectedNames;
    for (NorvaneEngine::Scene::LightObject* light : scenario->getLights()) {
        if (light != nullptr && light->getLight() != nullptr) {
            expectedNames.push_back(light->getName());
        }
    }
    std::vector<std::string> names;
    for (nlohmann::json const& light : lights["Lights"]) {
        names.push_back(light["name"].get<std::string>());
    }
    std::sort(names.begin(), names.end());
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_FALSE(names.empty());
    EXPECT_EQ(names, expectedNames);

    std::string const errors = log.text();
    EXPECT_EQ(errors.find("[ERROR]"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("[FATAL ERROR]"), std::string::npos) << errors;
    ui.reset();
    scenario.reset();
    gpu.renderer->shutdown();
    gpu.release();
}

} // namespace
