// The depth-of-field routine on the device (lavapipe, validation on): three walls of hard 8-pixel
// stripes side by side, the left one before the near range, the middle one between the ranges and the
// right one beyond the far range. The middle band must keep its black-to-white edges; in the left and
// right bands the edge contrast must drop.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/PipelineGpuTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;
using mwRenderer::SharedPtr;
using Sem = mwRenderer::RenderRoutineDependencySemantic;

constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeight = 144;
constexpr float kFov = 60.0f;

class DepthOfFieldPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    DepthOfFieldPipeline() : DefaultRenderPipelineBase(kWidth, kHeight) {}

    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        lightingFlags = 0;
        opaque = new mwRenderer::OpaqueRoutine(MW_FORMAT_RGBA8_UNORM, mwRenderer::OpaqueRoutine::DepthColor, false);
        dof = new mwRenderer::DepthOfFieldRoutine(MW_FORMAT_RGBA8_UNORM, 5);
        addPipelineStageGroup("Opaque routine", opaque);
        addPipelineStageGroup("Depth of Field Routine", dof);
        addRenderSetHandler(opaque, "OPAQUE");
        defineDependency(mwCreateDepthStencilClear(1.0f, 0), opaque, Sem::Depth, 0);
        defineDependency(mwCreateColorClearFloat(0.0f, 0.0f, 0.0f, 1.0f), opaque, Sem::Color, 0);
        defineDependency(opaque, Sem::Depth, dof, Sem::Depth);
        defineDependency(opaque, Sem::Color, dof, Sem::Color);
    }

    mtl::Texture* outputTexture() const {
        return mwGetRenderNodeImageSlotDefinition(dof->getNearCompositePass().renderNode, 0).view->texture.get();
    }

    mwRenderer::OpaqueRoutine* opaque = nullptr;
    mwRenderer::DepthOfFieldRoutine* dof = nullptr;
};

class DepthOfFieldGpu : public renderertest::ShaderCacheGpuTest {
protected:
    DepthOfFieldGpu() : ShaderCacheGpuTest("mw_dof_gpu_") {}
};

// A wall at the distance covering the screen columns from x0 to x1 (NDC) and the whole height.
pipelinegputest::Box wall(float x0, float x1, float distance, SharedPtr<mwRenderer::Material> const& material) {
    float const k = distance * std::tan(glm::radians(kFov) * 0.5f) * float(kWidth) / float(kHeight);
    return {{(x0 + x1) * 0.5f * k, 0.0f, -distance}, glm::vec3((x1 - x0) * k, 3.0f * distance, 0.1f), {material}};
}

TEST_F(DepthOfFieldGpu, KeepsTheFocusBandSharpAndBlursTheNearAndFarBands) {
    gfxtest::Watchdog watchdog("depth of field over three striped walls");
    gfxtest::LogCapture log;
    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    ASSERT_TRUE(gpu.createEffects("dof", cache)) << log.text();
    DepthOfFieldPipeline pipeline;
    ASSERT_TRUE(gpu.setupPipeline(pipeline)) << log.text();

    SharedPtr<mwRenderer::Material> stripes = gpu.material("stripes", "OPAQUE");
    // Default ranges: near (3, 5), far (40, 60).
    std::vector<pipelinegputest::Box> objects = {
        wall(-1.0f, -1.0f / 3.0f, 2.0f, stripes),
        wall(-1.0f / 3.0f, 1.0f / 3.0f, 12.0f, stripes),
        wall(1.0f / 3.0f, 1.0f, 120.0f, stripes),
    };
    SharedPtr<mwRenderer::Mesh> cube = gpu.resources->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE);
    mwRenderer::StaticRenderChunk* chunk = pipelinegputest::placeBoxes(*gpu.renderer, cube, objects);

    glm::mat4 const projection = glm::perspective(glm::radians(kFov), float(kWidth) / float(kHeight), 0.5f, 500.0f);
    mwRenderer::ViewSetup view =
        pipelinegputest::cameraView(projection, glm::mat4(1.0f), glm::vec3(0.0f), 0.5f, 500.0f);
    mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
    gpu.runFrames(context);

    pipelinegputest::Image const image = pipelinegputest::readImage(device.get(), pipeline.outputTexture(), kWidth, kHeight);
    ASSERT_EQ(image.bytes.size(), std::size_t(kWidth) * kHeight * 4);
    auto red = [&](std::uint32_t x, std::uint32_t y) { return int(image.at(x, y)[0]); };
    auto row = [&](std::uint32_t y, std::uint32_t from, std::uint32_t to) {
        std::string text;
        for (std::uint32_t x = from; x <= to; ++x) {
            text += std::to_string(red(x, y)) + " ";
        }
        return text;
    };
    // The largest step between neighbouring pixels of the row within the columns.
    auto contrast = [&](std::uint32_t y, std::uint32_t from, std::uint32_t to) {
        int largest = 0;
        for (std::uint32_t x = from; x < to; ++x) {
            largest = std::max(largest, std::abs(red(x + 1, y) - red(x, y)));
        }
        return largest;
    };
    for (std::uint32_t y : {30u, 72u, 110u}) {
        SCOPED_TRACE("row " + std::to_string(y));
        // Band edges at x = 85 and 171; the focus band is measured clear of the near band's spill.
        EXPECT_LT(contrast(y, 16, 70), 128) << row(y, 16, 70);
        EXPECT_EQ(contrast(y, 115, 165), 255) << row(y, 115, 165);
        EXPECT_LT(contrast(y, 190, 240), 128) << row(y, 190, 240);
        // The blurred bands are grey, not black: the blur mixes the stripes.
        EXPECT_GT(red(40, y), 40) << row(y, 16, 70);
        EXPECT_GT(red(215, y), 40) << row(y, 190, 240);
    }
    pipelinegputest::expectNoErrors(log);
    EXPECT_FALSE(log.contains("[WARNING]")) << log.text();

    gpu.renderer->deallocateRenderChunk(chunk);
    gpu.renderer->shutdown();
    objects.clear();
    cube.reset();
    stripes.reset();
    gpu.release();
}

} // namespace
