// The translucent routine on the device (lavapipe, validation on): a pipeline on DefaultRenderPipelineBase
// whose opaque routine fills the view with hard-edged vertical stripes and whose translucent routine draws
// a quad that shows the scene behind it through the second, blurred level of its scene chain. The
// read-back image must be smoothed across the stripe edges behind the quad and stay hard outside it, and
// the chain image must have one mip per level, each half the size of the one before.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/TranslucentRoutine.h"
#include "PipelineGpuTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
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
// Three levels: 128x72, then 64x36 and 32x18, both blurred.
const std::vector<bool> kBlurFlags = {true, true};

// The routine over a cleared opaque pass.
using TranslucentPipeline = pipelinegputest::OverOpaquePipeline<mwRenderer::TranslucentRoutine>;


class TranslucentRoutineGpu : public renderertest::ShaderCacheGpuTest {
protected:
    TranslucentRoutineGpu() : ShaderCacheGpuTest("mw_translucent_gpu_") {}
};

TEST_F(TranslucentRoutineGpu, BlursTheSceneBehindTheQuadOnly) {
    gfxtest::Watchdog watchdog("translucent routine blurs the scene behind a quad");
    gfxtest::LogCapture log;

    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    ASSERT_TRUE(gpu.createEffects("translucent", cache)) << log.text();

    TranslucentPipeline pipeline(kWidth, kHeight, "Translucent Routine", "TRANSLUCENT", [] {
        return new mwRenderer::TranslucentRoutine(MW_FORMAT_RGBA8_UNORM, kBlurFlags);
    });
    ASSERT_TRUE(gpu.setupPipeline(pipeline)) << log.text();

    SharedPtr<mwRenderer::Material> stripes = gpu.material("stripes", "OPAQUE");
    SharedPtr<mwRenderer::Material> behind = gpu.material("sceneBehind", "TRANSLUCENT");

    // A wall that fills the view, and a quad of 2x2 at z = -3 covering pixels x 120..202, y 31..113.
    std::vector<pipelinegputest::Box> objects = {
        {{0.0f, 0.0f, -20.0f}, glm::vec3(60.0f, 40.0f, 1.0f), {stripes}},
        {{0.8f, 0.0f, -3.0f}, glm::vec3(2.0f, 2.0f, 0.02f), {behind}},
    };
    SharedPtr<mwRenderer::Mesh> cube =
        gpu.resources->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE);
    mwRenderer::StaticRenderChunk* chunk = pipelinegputest::placeBoxes(*gpu.renderer, cube, objects);

    glm::mat4 const projection =
        glm::perspective(glm::radians(60.0f), float(kWidth) / float(kHeight), 0.1f, 100.0f);
    mwRenderer::ViewSetup view =
        pipelinegputest::cameraView(projection, glm::mat4(1.0f), glm::vec3(0.0f), 0.1f, 100.0f);
    mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
    gpu.runFrames(context);

    // The chain: one mip per level at half, quarter and eighth of the render size.
    mtl::Texture* chain = pipeline.slotTexture(mwRenderer::TranslucentRoutine::kSceneInputSlot);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->width(), kWidth / 2);
    EXPECT_EQ(chain->height(), kHeight / 2);
    EXPECT_EQ(chain->mipmapLevelCount(), 3u);
    for (std::uint32_t level = 0; level < 3; ++level) {
        EXPECT_EQ(gfxtest::readTexture(device.get(), chain, level, 0).size(),
                  std::size_t(kWidth >> (level + 1)) * (kHeight >> (level + 1)) * 4)
            << "level " << level;
    }

    pipelinegputest::Image const pixels = pipelinegputest::readImage(
        device.get(), pipeline.slotTexture(mwRenderer::TranslucentRoutine::kColorSlot), kWidth, kHeight);
    ASSERT_EQ(pixels.bytes.size(), std::size_t(kWidth) * kHeight * 4);
    auto red = [&](std::uint32_t x, std::uint32_t y) { return int(pixels.at(x, y)[0]); };
    auto row = [&](std::uint32_t y, std::uint32_t from, std::uint32_t to) {
        std::string text;
        for (std::uint32_t x = from; x <= to; ++x) {
            text += std::to_string(red(x, y)) + " ";
        }
        return text;
    };
    // The clear colour never shows: the wall covers the view and the quad draws over it opaquely.
    for (std::uint32_t y : {10u, 72u, 130u}) {
        for (std::uint32_t x = 0; x < kWidth; x += 7) {
            EXPECT_EQ(int(pixels.at(x, y)[2]), red(x, y)) << x << ", " << y;
        }
    }

    // Grey pixels (neither black nor white) within 12 pixels of a stripe edge.
    auto greyAround = [&](std::uint32_t edge, std::uint32_t y) {
        int grey = 0;
        for (std::uint32_t x = edge - 12; x < edge + 12; ++x) {
            grey += red(x, y) > 20 && red(x, y) < 235 ? 1 : 0;
        }
        return grey;
    };
    for (std::uint32_t y : {50u, 72u, 95u}) {
        SCOPED_TRACE("row " + std::to_string(y));
        // Outside the quad the edges stay hard: black to white in one pixel.
        for (std::uint32_t edge : {32u, 96u, 224u}) {
            EXPECT_EQ(greyAround(edge, y), 0) << "edge " << edge << ": " << row(y, edge - 12, edge + 11);
            EXPECT_EQ(std::abs(red(edge, y) - red(edge - 1, y)), 255) << row(y, edge - 3, edge + 2);
        }
        // Behind the quad the edges at 160 and 192 are smoothed over several pixels...
        for (std::uint32_t edge : {160u, 192u}) {
            EXPECT_GE(greyAround(edge, y), 4) << "edge " << edge << ": " << row(y, edge - 12, edge + 11);
            EXPECT_LT(std::abs(red(edge, y) - red(edge - 1, y)), 128) << row(y, edge - 3, edge + 2);
        }
        // ...and the middle of the stripe between them keeps its colour.
        EXPECT_GT(red(176, y), 200) << row(y, 160, 192);
    }
    // Above and below the quad the same column is hard again.
    for (std::uint32_t y : {10u, 130u}) {
        EXPECT_EQ(greyAround(160, y), 0) << row(y, 148, 171);
    }

    pipelinegputest::expectNoErrors(log);
    EXPECT_FALSE(log.contains("[WARNING]")) << log.text();

    gpu.renderer->deallocateRenderChunk(chunk);
    gpu.renderer->shutdown();
    objects.clear();
    cube.reset();
    stripes.reset();
    behind.reset();
    gpu.release();
}

} // namespace
