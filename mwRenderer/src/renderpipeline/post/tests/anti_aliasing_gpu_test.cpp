// The anti-aliasing routine on the device (lavapipe, validation on), with a colour format that takes
// storage writes (the last pass writes the colour itself) and with the presentation format (a blend pass
// composites the result): white shapes on black, drawn without multisampling, a diamond with 45-degree
// edges and an axis-aligned rectangle. Along the diamond's edges intermediate values appear; the flat
// areas and the middle of the rectangle's edges keep their exact values.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ConservativeMorphologicalAARoutine.h"
#include "mwRenderer/src/renderpipeline/tests/PipelineGpuTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mwGfx;
using mwRenderer::SharedPtr;
using Sem = mwRenderer::RenderRoutineDependencySemantic;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 96;

class AntiAliasingPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    explicit AntiAliasingPipeline(MwFormat format) : DefaultRenderPipelineBase(kWidth, kHeight), format_(format) {}

    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        lightingFlags = 0;
        opaque = new mwRenderer::OpaqueRoutine(format_, mwRenderer::OpaqueRoutine::DepthColor, false);
        aa = new mwRenderer::ConservativeMorphologicalAARoutine(format_, false);
        addPipelineStageGroup("Opaque routine", opaque);
        addPipelineStageGroup("AA Routine", aa);
        addRenderSetHandler(opaque, "OPAQUE");
        defineDependency(mwCreateDepthStencilClear(1.0f, 0), opaque, Sem::Depth, 0);
        defineDependency(mwCreateColorClearFloat(0.0f, 0.0f, 0.0f, 1.0f), opaque, Sem::Color, 0);
        defineDependency(opaque, Sem::Color, aa, Sem::Color);
    }

    mtl::Texture* outputTexture() const {
        mwRenderer::PostProcessUtility::FullscreenPass const& pass = aa->hasBlendPass() ? aa->getBlendPass()
                                                                                        : aa->getProcessPass();
        return mwGetRenderNodeImageSlotDefinition(pass.renderNode, aa->hasBlendPass() ? 0 : 1).view->texture.get();
    }

    mwRenderer::OpaqueRoutine* opaque = nullptr;
    mwRenderer::ConservativeMorphologicalAARoutine* aa = nullptr;

private:
    MwFormat format_;
};

class AntiAliasingGpu : public renderertest::ShaderCacheGpuTest, public ::testing::WithParamInterface<MwFormat> {
protected:
    AntiAliasingGpu() : ShaderCacheGpuTest("mw_cmaa_gpu_") {}
};

TEST_P(AntiAliasingGpu, SoftensSlantedEdgesOnlyAndKeepsAxisAlignedOnes) {
    gfxtest::Watchdog watchdog("anti-aliasing of a diamond and a rectangle");
    gfxtest::LogCapture log;
    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    ASSERT_TRUE(gpu.createEffects("cmaa", cache)) << log.text();
    AntiAliasingPipeline pipeline(GetParam());
    ASSERT_TRUE(gpu.setupPipeline(pipeline)) << log.text();
    EXPECT_EQ(pipeline.aa->hasBlendPass(), GetParam() != MW_FORMAT_RGBA8_UNORM);

    SharedPtr<mwRenderer::Material> white = gpu.material("white", "OPAQUE");
    SharedPtr<mwRenderer::Mesh> cube = gpu.resources->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE);
    mwRenderer::StaticRenderChunk* chunk = gpu.renderer->allocateStaticRenderChunk(2, 0);
    glm::mat4 const transforms[2] = {
        // A diamond of 3x3 turned by 45 degrees around the view axis, left of the middle...
        glm::scale(glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(-2.5f, 0.0f, -10.0f)), glm::radians(45.0f),
                               glm::vec3(0.0f, 0.0f, 1.0f)),
                   glm::vec3(3.0f, 3.0f, 0.1f)),
        // ...and a rectangle of 2.5x4 right of it: x 74..95, y 31..65 in pixels.
        glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(2.5f, 0.0f, -10.0f)), glm::vec3(2.5f, 4.0f, 0.1f)),
    };
    std::vector<SharedPtr<mwRenderer::Material>> materials = {white};
    for (std::size_t i = 0; i < 2; ++i) {
        mwRenderer::RenderPrimitive& primitive = chunk->getPrimitives()[i];
        primitive.setMesh(cube);
        primitive.setMaterials(materials.data(), materials.size());
        primitive.setTransform(transforms[i]);
        primitive.setVisibility(true);
    }

    glm::mat4 const projection = glm::perspective(glm::radians(60.0f), float(kWidth) / float(kHeight), 0.5f, 100.0f);
    mwRenderer::ViewSetup view = pipelinegputest::cameraView(projection, glm::mat4(1.0f), glm::vec3(0.0f), 0.5f, 100.0f);
    mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
    gpu.runFrames(context);

    pipelinegputest::Image const image = pipelinegputest::readImage(device.get(), pipeline.outputTexture(), kWidth, kHeight);
    ASSERT_EQ(image.bytes.size(), std::size_t(kWidth) * kHeight * 4);
    auto grey = [&](std::uint32_t x, std::uint32_t y) { return int(image.at(x, y)[1]); };
    auto between = [](int v) { return v > 8 && v < 247; };
    auto row = [&](std::uint32_t y, std::uint32_t from, std::uint32_t to) {
        std::string text;
        for (std::uint32_t x = from; x <= to; ++x) {
            text += std::to_string(grey(x, y)) + " ";
        }
        return text;
    };
    // Flat areas: the background and the shapes' insides.
    EXPECT_EQ(grey(4, 4), 0);
    EXPECT_EQ(grey(120, 90), 0);
    EXPECT_EQ(grey(43, 48), 255);
    EXPECT_EQ(grey(85, 48), 255);
    for (std::uint32_t y = 36; y <= 60; y += 3) {
        SCOPED_TRACE("row " + std::to_string(y));
        // Each row crosses the diamond's two slanted edges: both are softened.
        int leftSoft = 0;
        int rightSoft = 0;
        for (std::uint32_t x = 18; x < 43; ++x) {
            leftSoft += between(grey(x, y)) ? 1 : 0;
        }
        for (std::uint32_t x = 44; x < 68; ++x) {
            rightSoft += between(grey(x, y)) ? 1 : 0;
        }
        EXPECT_GE(leftSoft, 1) << row(y, 18, 67);
        EXPECT_GE(rightSoft, 1) << row(y, 18, 67);
        // The rectangle's vertical edges, far from its corners, stay hard.
        for (std::uint32_t x = 69; x <= 100; ++x) {
            ASSERT_FALSE(between(grey(x, y))) << x << ": " << row(y, 69, 100);
        }
    }
    // Its horizontal edges as well.
    for (std::uint32_t y = 26; y <= 70; ++y) {
        for (std::uint32_t x = 80; x <= 90; ++x) {
            ASSERT_FALSE(between(grey(x, y))) << x << ", " << y;
        }
    }
    pipelinegputest::expectNoErrors(log);
    EXPECT_FALSE(log.contains("[WARNING]")) << log.text();

    gpu.renderer->deallocateRenderChunk(chunk);
    gpu.renderer->shutdown();
    materials.clear();
    cube.reset();
    white.reset();
    gpu.release();
}

INSTANTIATE_TEST_SUITE_P(ColorFormats, AntiAliasingGpu,
                         ::testing::Values(MW_FORMAT_RGBA8_UNORM, MW_FORMAT_BGRA8_SRGB_PRESENT),
                         [](testing::TestParamInfo<MwFormat> const& info) {
                             return info.param == MW_FORMAT_RGBA8_UNORM ? std::string("StorageColor")
                                                                        : std::string("BlendedOntoPresentation");
                         });

} // namespace
