// The debug text on the device (lavapipe, validation on): a text object in a static chunk, drawn by the
// transparent routine over a cleared blue image at 256x144, with the effect "debugUIShader" once from the
// test data and once from the medium scene file the content tool writes, loaded through the scene-file
// loader. The text is set anew in every frame, as a frame-rate line would be, and a different one in the
// frames before the last, so the image only shows the last text when each frame draws its own copy of the
// buffers. Probe pixels at the centres of the font's cells find the glyphs' shapes.

#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/Mesh.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/PipelineGpuTestSupport.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "src/scenario/DebugTextObject.h"
#include "src/scenario/Scenario.h"
#include "src/loader/tests/support/EffectFromSceneFile.h"
#include "GlyphShapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;
using mwRenderer::SharedPtr;

constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeight = 144;

// The routine over a cleared opaque pass.
using TextPipeline = pipelinegputest::OverOpaquePipeline<mwRenderer::TransparentRoutine>;

class DebugTextGpu : public renderertest::ShaderCacheGpuTest {
protected:
    DebugTextGpu() : ShaderCacheGpuTest("mw_debug_text_gpu_") {}

    // The frames, with the text set after each frame has begun.
    void runFrames(pipelinegputest::PipelineRenderer& gpu, const std::vector<std::string>& texts,
                   NorvaneEngine::DebugTextObject& text) {
        mwRenderer::ViewSetup view =
            pipelinegputest::cameraView(glm::mat4(1.0f), glm::mat4(1.0f), glm::vec3(0.0f), 0.1f, 100.0f);
        mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
        for (const std::string& frameText : texts) {
            manager->frameStart();
            text.setText(frameText.c_str());
            gpu.renderer->prepare();
            gpu.renderer->update(context);
            manager->frameEnd();
            gpu.frameScheduler->execute();
        }
        mwWaitForPipelineCompletion(gpu.frameScheduler.get());
    }

    // The renderer, then the released resources and the effects, before the device goes.
    static void shutDown(pipelinegputest::PipelineRenderer& gpu,
                         loadertest::EffectFromSceneFile* file = nullptr) {
        gpu.renderer->shutdown();
        gpu.resources->destroyPendingResources();
        gpu.effects.clear();
        gpu.modules.clear();
        if (file != nullptr) {
            file->release();
        }
        gpu.resources->destroyPendingResources();
        gpu.release();
    }
};

// Nine lines make the scale 108 / 1080 = 0.1: one font unit is 0.1 of the half-screen, 12.8 pixels across
// and 7.2 down.
const std::string kNineLineBreaks(9, '\n');

// The pixel at the centre of font cell (x, y).
pipelinegputest::Pixel cell(int x, int y) {
    return {static_cast<std::uint32_t>((x + 0.5) * 0.1 * 0.5 * kWidth),
            static_cast<std::uint32_t>((y + 0.5) * 0.1 * 0.5 * kHeight)};
}

enum class TextEffect { TestShaders, MediumSceneFile };

class DebugTextEffectGpu : public DebugTextGpu, public ::testing::WithParamInterface<TextEffect> {};

TEST_P(DebugTextEffectGpu, DrawsTheGlyphsOfTheLastTextInTheTopLeftCorner) {
    gfxtest::Watchdog watchdog("debug text drawn by the transparent routine");
    gfxtest::LogCapture log;

    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    loadertest::EffectFromSceneFile file;
    if (GetParam() == TextEffect::TestShaders) {
        ASSERT_TRUE(gpu.createEffects("debugtext", cache)) << log.text();
    } else {
        std::string error;
        ASSERT_TRUE(file.load(std::string(MW_TEST_ASSET_DIR) + "medium_bc7.qar", "debugUIShader",
                              *gpu.resources, error))
            << error << "\n"
            << log.text();
    }
    mwRenderer::Renderer* renderer = gpu.renderer.get();

    auto text = std::make_unique<NorvaneEngine::DebugTextObject>(renderer, 32);
    ASSERT_NE(text->getTextMaterial(), nullptr) << log.text();
    ASSERT_EQ(text->getMaterials().size(), 1u);
    EXPECT_EQ(text->getMaterials()[0].id, text->getTextMaterial()->getId());
    EXPECT_EQ(text->getMesh().id, text->getTextMesh()->getId());
    EXPECT_EQ(text->getText(), "DebugTextObject");
    EXPECT_EQ(text->getPosition(), glm::vec3(-1.0f, -1.0f, 0.0f));
    EXPECT_EQ(text->getTextMesh()->getVertexBuffer(0)->getSize(), 1080u * 32);
    EXPECT_EQ(text->getTextMesh()->getIndexBuffer()->getSize(), 4u * 30 * 32);
    text->setColor(glm::vec3(0.0f, 1.0f, 0.0f));

    mwRenderer::StaticRenderChunk* chunk = renderer->allocateStaticRenderChunk(1, 0);
    mwRenderer::RenderPrimitive& primitive = chunk->getPrimitives()[0];
    SharedPtr<mwRenderer::Material> material(text->getTextMaterial());
    primitive.setMesh(SharedPtr<mwRenderer::Mesh>(text->getTextMesh()));
    primitive.setMaterials(&material, 1);
    text->setPrimitive(&primitive);

    TextPipeline pipeline(kWidth, kHeight, "Transparent routine", "TRANSPARENT",
                          [] { return new mwRenderer::TransparentRoutine(MW_FORMAT_RGBA8_UNORM); });
    ASSERT_TRUE(gpu.setupPipeline(pipeline)) << log.text();

    const std::string last = "H0" + kNineLineBreaks;
    const std::string other = "88888888" + kNineLineBreaks;
    // Frame slots 0, 1, 2, 0, 1: the last frame is not in slot 0.
    {
        std::vector<std::string> frames = {other, other, other, other, last};
        // The first frame's transform pass takes the object's matrix (scale 0.1) to the primitive.
        text->setText(last.c_str());
        text->transform(glm::mat4(1.0f), true);
        runFrames(gpu, frames, *text);
    }
    EXPECT_FLOAT_EQ(text->getScale().x, 0.1f);
    EXPECT_EQ(text->getTextMesh()->getIndexCount(), 6u * 9) << "H is 3 segments, the slashed 0 is 6";

    const pipelinegputest::Image pixels = pipelinegputest::readImage(
        device.get(), pipeline.slotTexture(mwRenderer::TransparentRoutine::kColorSlot), kWidth, kHeight);
    ASSERT_EQ(pixels.bytes.size(), std::size_t(kWidth) * kHeight * 4);
    const std::vector<std::string>& shape = debugtexttest::kShapeH0;
    for (std::size_t y = 0; y < shape.size(); ++y) {
        for (std::size_t x = 0; x < shape[y].size(); ++x) {
            const bool ink = shape[y][x] == '#';
            pipelinegputest::expectPixel(pixels, cell(int(x), int(y)),
                                         ink ? glm::vec3(0, 1, 0) : glm::vec3(0, 0, 1), 2,
                                         std::string(ink ? "glyph" : "background") + " cell (" +
                                             std::to_string(x) + ", " + std::to_string(y) + ")");
        }
    }
    pipelinegputest::expectPixel(pixels, {kWidth - 2, kHeight - 2}, glm::vec3(0, 0, 1), 2, "far corner");
    pipelinegputest::expectNoErrors(log);

    // A text far longer than the buffers, of the glyph with the most segments: cut to the index buffer.
    runFrames(gpu, {std::string(5000, 'X'), std::string(5000, 'X'), std::string(5000, 'X')}, *text);
    EXPECT_EQ(text->getTextMesh()->getIndexCount(), 30u * 32);
    pipelinegputest::expectNoErrors(log);

    text->setPrimitive(nullptr);
    renderer->deallocateRenderChunk(chunk);
    material.reset();
    text.reset();
    shutDown(gpu, &file);
}

INSTANTIATE_TEST_SUITE_P(EffectSources, DebugTextEffectGpu,
                         ::testing::Values(TextEffect::TestShaders, TextEffect::MediumSceneFile),
                         [](::testing::TestParamInfo<TextEffect> const& info) {
                             return info.param == TextEffect::TestShaders ? "TestShaders" : "MediumSceneFile";
                         });

TEST_F(DebugTextGpu, TheScenarioHandsItsFrameRateLineToItsDebugText) {
    gfxtest::Watchdog watchdog("scenario frame-rate text");
    gfxtest::LogCapture log;
    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    ASSERT_TRUE(gpu.createEffects("debugtext", cache)) << log.text();
    {
        NorvaneEngine::Scene::Scenario scenario(gpu.renderer.get());
        scenario.setFPSText("no text attached: nothing happens");
        auto* text = new NorvaneEngine::DebugTextObject(gpu.renderer.get(), 16);
        scenario.setDebugText(text);
        manager->frameStart();
        scenario.setFPSText("16.7 ms");
        manager->frameEnd();
        EXPECT_EQ(text->getText(), "16.7 ms");
        EXPECT_EQ(text->getTextMesh()->getIndexCount(), text->getIndices().size());
        EXPECT_FLOAT_EQ(text->getScale().x, 12.0f / 1080.0f);
    }
    pipelinegputest::expectNoErrors(log);
    shutDown(gpu);
}

TEST_F(DebugTextGpu, WithoutItsEffectTheTextGetsNoMaterialAndSaysSo) {
    gfxtest::Watchdog watchdog("debug text without its effect");
    gfxtest::LogCapture log;
    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    {
        NorvaneEngine::DebugTextObject text(gpu.renderer.get(), 8);
        EXPECT_EQ(text.getTextMaterial(), nullptr);
        EXPECT_TRUE(text.getMaterials().empty());
        EXPECT_TRUE(log.contains("there is no effect \"debugUIShader\"", "[ERROR] ")) << log.text();
        text.setText("still laid out");
        EXPECT_EQ(text.getText(), "still laid out");
    }
    shutDown(gpu);
}

} // namespace
