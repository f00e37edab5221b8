// The debug interface on the device (lavapipe, validation on): the UI manager draws a debug window through
// the UI routine over a cleared frame, and the read-back image shows the window where ImGui placed it
// and the frame elsewhere. A synthetic mouse drag through the manager's input actions moves a slider
// bound to a post-processing routine's parameter.

#include "foundation/Input.h"
#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/Texture.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/UIRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/PipelineGpuTestSupport.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "ui/UIManager.h"
#include "ui/Widgets.h"
#include "ui/Window.h"
#include "ui_support.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace mwGfx;
using mwRenderer::SharedPtr;
using pipelinegputest::Pixel;
using Sem = mwRenderer::RenderRoutineDependencySemantic;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 180;
constexpr float kClear[3] = {0.2f, 0.6f, 0.3f};
constexpr glm::vec2 kWindowPosition{40.0f, 30.0f};
constexpr glm::vec2 kWindowSize{200.0f, 100.0f};
constexpr float kSliderMin = 0.0f;
constexpr float kSliderMax = 1.0f;
constexpr glm::vec2 kImageWindowPosition{250.0f, 10.0f};
constexpr float kImageSize = 32.0f;
constexpr std::uint64_t kUiFrames = 3; // frames in flight, as the device fixture has them

// A cleared image and the UI routine over it.
class UiPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    UiPipeline() : DefaultRenderPipelineBase(kWidth, kHeight) {}

    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        lightingFlags = 0;
        ui = new mwRenderer::UIRoutine(MW_FORMAT_RGBA8_UNORM);
        addPipelineStageGroup("UI routine", ui);
        addRenderSetHandler(ui, "UI");
        defineDependency(mwCreateColorClearFloat(kClear[0], kClear[1], kClear[2], 1.0f), ui, Sem::Color, 0);
    }

    mtl::Texture* colorTexture() const {
        return mwGetRenderNodeImageSlotDefinition(ui->getRenderNode(), mwRenderer::UIRoutine::kColorSlot)
            .view->texture.get();
    }

    mwRenderer::UIRoutine* ui = nullptr;
};

class UiManagerGpu : public renderertest::ShaderCacheGpuTest {
protected:
    UiManagerGpu() : ShaderCacheGpuTest("mw_ui_manager_gpu_") { static_assert(kFrames == kUiFrames); }
};

// The 8-bit colour of an ImGui style colour channel, as the vertex carries it.
float quantised(float c) { return std::round(c * 255.0f) / 255.0f; }

// A lower-priority action of the application: counts the presses that reach it.
int g_applicationPresses = 0;
bool applicationPress(void*, glm::vec2, glm::vec2) {
    ++g_applicationPresses;
    return true;
}

TEST_F(UiManagerGpu, DrawsAWindowOverTheFrameAndASliderDragMovesARoutineParameter) {
    gfxtest::Watchdog watchdog("debug interface draws over a frame");
    gfxtest::LogCapture log;

    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    ASSERT_TRUE(gpu.createEffects("ui", cache)) << log.text();
    UiPipeline pipeline;
    ASSERT_TRUE(gpu.setupPipeline(pipeline)) << log.text();

    // A routine whose public parameter the slider edits; it needs no device to hold its fields.
    mwRenderer::TonemapRoutine tonemap(MW_FORMAT_RGBA8_UNORM, false, 1, 1);
    tonemap.shoulderStrength = 0.5f;

    mwInput::Manager input;
    g_applicationPresses = 0;
    input.getMouseHandler()->addInputAction(new mwInput::MouseAction(
        mwInput::State::Pressed, mwInput::MouseButton::Left, nullptr, 10, &applicationPress));

    uitest::OwnedManager<mwUI::UIManager> ui(
        new mwUI::UIManager(gpu.renderer.get(), glm::ivec2(kWidth, kHeight), glm::ivec2(kWidth, kHeight),
                            glm::ivec2(1600, 900), 1u << 20, 1u << 20));
    ui->getIO().IniFilename = nullptr;
    auto* window = new mwUI::Window("Debug test", kWindowPosition);
    window->setSize(kWindowSize);
    window->addUIObject(new mwUI::Slider("Shoulder", &tonemap.shoulderStrength, kSliderMin, kSliderMax));
    ui->addWindow(window);
    // An image widget draws with its own texture; one with a handle nobody knows falls back to the font.
    mwRenderer::ResourcePool* imagePool = gpu.resources->createResourcePool(false);
    SharedPtr<mwRenderer::Texture> red = imagePool->createTexture(
        MW_IMAGE_TYPE_2D, 4, 4, 1, MW_FORMAT_RGBA8_UNORM, 1, 1, MW_IMAGE_USAGE_SAMPLED | MW_IMAGE_USAGE_UPLOAD);
    imagePool->allocate();
    std::vector<std::uint8_t> redTexels;
    for (int t = 0; t < 16; ++t) {
        redTexels.insert(redTexels.end(), {255, 0, 0, 255});
    }
    TexelData const redData(redTexels.data(), redTexels.size(), 4, 4, MW_FORMAT_RGBA8_UNORM);
    TexelData const* redList[] = {&redData};
    red->upload(redList);
    auto* images = new mwUI::Window("Images", kImageWindowPosition);
    images->addUIObject(new mwUI::Image(mwRenderer::TextureHandle(red->getId()), glm::vec2(kImageSize)));
    images->addUIObject(new mwUI::Image(mwRenderer::TextureHandle(0xFFFFFFu), glm::vec2(8.0f)));
    ui->addWindow(images);
    ASSERT_TRUE(ui->init(&input)) << log.text();

    mwRenderer::ViewSetup view = pipelinegputest::cameraView(glm::mat4(1.0f), glm::mat4(1.0f), glm::vec3(0.0f),
                                                             0.1f, 100.0f);
    mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
    // One frame: the window's input dispatch, then the interface's update and render, then the renderer.
    auto frame = [&] {
        manager->frameStart();
        input.processEvents();
        ui->update(1.0f / 60.0f);
        ui->render();
        gpu.renderer->prepare();
        gpu.renderer->update(context);
        manager->frameEnd();
        gpu.frameScheduler->execute();
        context.time += context.deltaTime;
    };
    for (int f = 0; f < 4; ++f) {
        frame();
    }
    mwWaitForPipelineCompletion(gpu.frameScheduler.get());
    EXPECT_GT(ui->getPrimitivePooler().getPrimitiveCount(), 0u);

    pipelinegputest::Image const pixels =
        pipelinegputest::readImage(device.get(), pipeline.colorTexture(), kWidth, kHeight);
    ASSERT_EQ(pixels.bytes.size(), kWidth * kHeight * 4u);
    {
        std::ofstream ppm(std::string(MW_TEST_BINARY_DIR) + "/ui_over_frame.ppm", std::ios::binary);
        ppm << "P6\n" << kWidth << " " << kHeight << "\n255\n";
        for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) {
            ppm.write(reinterpret_cast<char const*>(&pixels.bytes[i * 4]), 3);
        }
    }

    // Where ImGui placed the window: at its position, with the size it was given.
    ASSERT_FLOAT_EQ(window->getSize().x, kWindowSize.x);
    ASSERT_FLOAT_EQ(window->getSize().y, kWindowSize.y);
    glm::vec3 const clear{kClear[0], kClear[1], kClear[2]};
    // The window background of the interface's style, blended over the frame with its alpha.
    glm::vec3 const background = pipelinegputest::over(glm::vec3(quantised(0.1f)), quantised(0.85f), clear);
    int const tolerance = 3;
    struct Probe {
        char const* what;
        Pixel at;
        glm::vec3 expected;
    };
    auto const x0 = std::uint32_t(kWindowPosition.x);
    auto const y0 = std::uint32_t(kWindowPosition.y);
    auto const x1 = std::uint32_t(kWindowPosition.x + kWindowSize.x);
    auto const y1 = std::uint32_t(kWindowPosition.y + kWindowSize.y);
    Probe const probes[] = {
        {"left of the window", {x0 - 2, (y0 + y1) / 2}, clear},
        {"above the window", {(x0 + x1) / 2, y0 - 2}, clear},
        {"right of the window", {x1 + 2, (y0 + y1) / 2}, clear},
        {"below the window", {(x0 + x1) / 2, y1 + 2}, clear},
        {"far corner of the frame", {kWidth - 3, kHeight - 3}, clear},
        {"window body, lower left", {x0 + 10, y1 - 10}, background},
        {"window body, lower middle", {(x0 + x1) / 2, y1 - 10}, background},
    };
    for (Probe const& probe : probes) {
        pipelinegputest::expectPixel(pixels, probe.at, probe.expected, tolerance, probe.what);
    }
    // The red image: below the title bar and inside the window padding of its window.
    Pixel const imageCentre{std::uint32_t(kImageWindowPosition.x + 8.0f + kImageSize / 2.0f),
                            std::uint32_t(kImageWindowPosition.y + 19.0f + 8.0f + kImageSize / 2.0f)};
    pipelinegputest::expectPixel(pixels, imageCentre, glm::vec3(1.0f, 0.0f, 0.0f), tolerance, "image widget");

    // The slider's frame spans the window's content width from its left padding, in the first row under
    // the title bar. Press on it, then drag the cursor past each end.
    float const sliderY = kWindowPosition.y + 19.0f + 8.0f + 9.0f;
    float const sliderX = kWindowPosition.x + 40.0f;
    mwInput::MouseHandler* mouse = input.getMouseHandler();
    mouse->setPosition({sliderX, sliderY});
    frame(); // hover: ImGui now wants the mouse
    mouse->submitMouseEvent({mwInput::State::Pressed, mwInput::MouseButton::Left});
    frame();
    EXPECT_EQ(g_applicationPresses, 0) << "a press over a debug window is the interface's";
    mouse->setPosition({x1 + 60.0f, sliderY});
    frame();
    frame();
    EXPECT_FLOAT_EQ(tonemap.shoulderStrength, kSliderMax);
    mouse->setPosition({0.0f, sliderY});
    frame();
    frame();
    EXPECT_FLOAT_EQ(tonemap.shoulderStrength, kSliderMin);
    mouse->submitMouseEvent({mwInput::State::Released, mwInput::MouseButton::Left});
    frame();

    // Off the window, a press passes on to the application.
    mouse->setPosition({float(kWidth) - 5.0f, float(kHeight) - 5.0f});
    frame();
    mouse->submitMouseEvent({mwInput::State::Pressed, mwInput::MouseButton::Left});
    frame();
    EXPECT_EQ(g_applicationPresses, 1);

    // Hidden: nothing is drawn and no primitive is kept; a press over where the window was passes on.
    ui->setVisibility(false);
    mouse->submitMouseEvent({mwInput::State::Released, mwInput::MouseButton::Left});
    mouse->setPosition({sliderX, sliderY});
    frame();
    mouse->submitMouseEvent({mwInput::State::Pressed, mwInput::MouseButton::Left});
    frame();
    frame();
    mwWaitForPipelineCompletion(gpu.frameScheduler.get());
    EXPECT_EQ(g_applicationPresses, 2);
    EXPECT_EQ(ui->getPrimitivePooler().getPrimitiveCount(), 0u);
    pipelinegputest::Image const hidden =
        pipelinegputest::readImage(device.get(), pipeline.colorTexture(), kWidth, kHeight);
    pipelinegputest::expectPixel(hidden, {(x0 + x1) / 2, y1 - 10}, clear, tolerance, "hidden window");

    pipelinegputest::expectNoErrors(log);
    ui.reset();
    gpu.renderer->shutdown();
    red.reset();
    gpu.resources->destroyResourcePool(imagePool);
    gpu.release();
}

// The frame work of the smaller device tests: a renderer with the interface's effect and the UI pipeline.
struct UiRig {
    UiRig(mwGfx::GPUResourceManager* manager, mtl::Ref<mtl::CommandQueue> queue, std::filesystem::path const& cache,
          bool withEffect)
        : gpu(manager, kUiFrames, queue) {
        if (withEffect) {
            EXPECT_TRUE(gpu.createEffects("ui", cache));
        }
        EXPECT_TRUE(gpu.setupPipeline(pipeline));
    }
    pipelinegputest::PipelineRenderer gpu;
    UiPipeline pipeline;
};

int g_applicationKeys = 0;
bool applicationKey(void*) {
    ++g_applicationKeys;
    return true;
}

TEST_F(UiManagerGpu, KeyActionsLeaveNoKeyHeldAndAHiddenInterfaceTakesNothing) {
    gfxtest::Watchdog watchdog("debug interface key actions");
    gfxtest::LogCapture log;
    UiRig rig(manager.get(), queue, cache, true);
    mwInput::Manager input;
    uitest::OwnedManager<mwUI::UIManager> ui(
        new mwUI::UIManager(rig.gpu.renderer.get(), glm::ivec2(kWidth, kHeight), glm::ivec2(kWidth, kHeight),
                            glm::ivec2(1600, 900), 1u << 16, 1u << 16));
    ui->getIO().IniFilename = nullptr;
    ASSERT_TRUE(ui->init(&input)) << log.text();
    ImGuiIO& io = ui->getIO();
    mwInput::KeyboardHandler* keyboard = input.getKeyboardHandler();
    // Engine code, whether the press also sets Ctrl.
    struct Key {
        std::uint32_t code;
        bool ctrl;
    };
    Key const keys[] = {{1, true},   {3, true},   {22, true},  {24, true},  {25, true},  {26, true},
                        {46, false}, {48, false}, {49, false}, {47, false}, {37, false}, {51, false},
                        {52, false}, {38, false}, {53, false}, {43, false}, {42, false}};
    for (Key const& key : keys) {
        SCOPED_TRACE(key.code);
        keyboard->submitKeyEvent({mwInput::State::Pressed, key.code});
        keyboard->processEvents();
        EXPECT_TRUE(io.KeysDown[key.code]);
        EXPECT_EQ(io.KeyCtrl, key.ctrl);
        keyboard->submitKeyEvent({mwInput::State::Released, key.code});
        keyboard->processEvents();
        EXPECT_FALSE(io.KeysDown[key.code]);
        EXPECT_FALSE(io.KeyCtrl);
    }
    keyboard->submitKeyEvent({mwInput::State::Pressed, mwInput::Key::Control});
    keyboard->processEvents();
    EXPECT_TRUE(io.KeyCtrl);
    keyboard->submitKeyEvent({mwInput::State::Released, mwInput::Key::Control});
    keyboard->processEvents();
    EXPECT_FALSE(io.KeyCtrl);
    // The key map names the engine codes.
    EXPECT_EQ(io.KeyMap[ImGuiKey_Tab], 37);
    EXPECT_EQ(io.KeyMap[ImGuiKey_A], 1);
    EXPECT_EQ(io.KeyMap[ImGuiKey_Z], 26);
    EXPECT_EQ(io.KeyMap[ImGuiKey_Escape], 53);

    // Hidden, with ImGui still claiming the keyboard from its last frame: the keys pass on.
    g_applicationKeys = 0;
    keyboard->addInputAction(new mwInput::KeyAction(mwInput::State::Pressed, mwInput::Key::Enter, nullptr, 10,
                                                    &applicationKey));
    io.WantCaptureKeyboard = true;
    ui->setVisibility(false);
    keyboard->submitKeyEvent({mwInput::State::Pressed, mwInput::Key::Enter});
    keyboard->processEvents();
    EXPECT_EQ(g_applicationKeys, 1);
    EXPECT_FALSE(io.KeysDown[mwInput::Key::Enter]);
    ui->setVisibility(true);
    keyboard->submitKeyEvent({mwInput::State::Released, mwInput::Key::Enter});
    keyboard->processEvents();
    keyboard->submitKeyEvent({mwInput::State::Pressed, mwInput::Key::Enter});
    keyboard->processEvents();
    EXPECT_EQ(g_applicationKeys, 1) << "shown and wanting the keyboard, the interface takes the key";

    pipelinegputest::expectNoErrors(log);
    ui.reset();
    rig.gpu.renderer->shutdown();
    rig.gpu.release();
}

TEST_F(UiManagerGpu, PoolerGrowsAndShrinksByChunks) {
    gfxtest::Watchdog watchdog("debug interface primitive pooler");
    gfxtest::LogCapture log;
    UiRig rig(manager.get(), queue, cache, true);
    mwRenderer::RenderResourceManager* resources = rig.gpu.resources.get();
    uitest::OwnedManager<mwUI::UIManager> ui(
        new mwUI::UIManager(rig.gpu.renderer.get(), glm::ivec2(kWidth, kHeight), glm::ivec2(kWidth, kHeight),
                            glm::ivec2(1600, 900), 1u << 16, 1u << 16));
    mwGfx::MwSamplerParams params;
    SharedPtr<mwRenderer::Sampler> sampler = resources->createSampler(&params);
    SharedPtr<mwRenderer::Effect> effect = rig.gpu.effect("imguiUIShader");
    {
        mwUI::PrimitivePooler pooler(rig.gpu.renderer.get(), 100);
        pooler.setDefaultTexture(ui->getFontTexture());
        pooler.setSampler(sampler.get());
        pooler.setEffect(effect.get());
        pooler.setRenderID(resources->getRenderTypeIDForName("UI"));
        pooler.setIntialTransform(glm::mat4(1.0f));
        EXPECT_EQ(pooler.getChunkCount(), 1u);
        EXPECT_EQ(pooler.getMaterial(1), nullptr) << "an index past the next one is refused";
        EXPECT_EQ(pooler.getPrimitiveCount(), 0u);
        struct Step {
            std::uint64_t commands;
            std::uint64_t chunks;
        };
        Step const steps[] = {{100, 1}, {101, 2}, {100, 1}, {250, 3}, {120, 2}, {0, 1}, {30, 1}};
        for (Step const& step : steps) {
            SCOPED_TRACE(step.commands);
            for (std::uint64_t i = 0; i < step.commands; ++i) {
                ASSERT_NE(pooler.getPrimitive(i), nullptr);
            }
            pooler.releaseUnusedPrimitives(step.commands);
            EXPECT_EQ(pooler.getPrimitiveCount(), step.commands);
            EXPECT_EQ(pooler.getChunkCount(), step.chunks);
            for (std::uint64_t i = 0; i < step.commands; ++i) {
                ASSERT_EQ(pooler.getEntry(i).chunkIndex, i / 100);
            }
            rig.gpu.renderer->prepare(); // the renderer hands chunks out and takes them back here
        }
        // Asking again for an existing index adds nothing.
        mwRenderer::Material* first = pooler.getMaterial(0);
        EXPECT_EQ(pooler.getMaterial(0), first);
        EXPECT_EQ(pooler.getPrimitiveCount(), 30u);
    }
    rig.gpu.renderer->prepare();
    pipelinegputest::expectNoErrors(log);
    effect.reset();
    sampler.reset();
    ui.reset();
    rig.gpu.renderer->shutdown();
    rig.gpu.release();
}

TEST_F(UiManagerGpu, WithoutItsEffectTheInterfaceStaysOff) {
    gfxtest::Watchdog watchdog("debug interface without its effect");
    gfxtest::LogCapture log;
    UiRig rig(manager.get(), queue, cache, false);
    mwInput::Manager input;
    uitest::OwnedManager<mwUI::UIManager> ui(
        new mwUI::UIManager(rig.gpu.renderer.get(), glm::ivec2(kWidth, kHeight), glm::ivec2(kWidth, kHeight),
                            glm::ivec2(1600, 900), 1u << 16, 1u << 16));
    ui->getIO().IniFilename = nullptr;
    ui->createWindow("w", {10, 10});
    EXPECT_FALSE(ui->init(&input));
    EXPECT_TRUE(log.contains("UIManager: no effect \"imguiUIShader\"")) << log.text();
    ui->update(1.0f / 60.0f);
    ui->render();
    EXPECT_EQ(ui->getPrimitivePooler().getPrimitiveCount(), 0u);
    EXPECT_FALSE(ui->isActive());
    ui.reset();
    rig.gpu.renderer->shutdown();
    rig.gpu.release();
}

} // namespace
