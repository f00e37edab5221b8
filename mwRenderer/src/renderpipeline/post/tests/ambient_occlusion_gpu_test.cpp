// The ambient-occlusion routine on the device (lavapipe, validation on), as the high-end pipeline builds
// it (highest preset, indirect lighting on): an opaque routine draws a floor meeting a wall with black
// colour, white indirect light and face normals. After the routine the colour is the indirect light times
// the visibility: dark in the crease where floor and wall meet, near 1 on the open floor and wall.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/post/AdaptiveScreenSpaceAmbientOcclusionRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/PipelineGpuTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;
using mwRenderer::SharedPtr;
using Sem = mwRenderer::RenderRoutineDependencySemantic;

// Feeds the opaque routine's four outputs into the ambient-occlusion routine, runs frames, and
// judges the composite's bytes at pixels found by projecting known world points with the camera
// that drew them. The test creates the effects first, then sets up the pipeline, then makes the
// material and boxes, and only reads the image back once the frames have run. Because the lit
// surfaces are neutral in colour, the red channel alone stands for the visibility.
constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 96;

class AmbientOcclusionPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    AmbientOcclusionPipeline() : DefaultRenderPipelineBase(kWidth, kHeight) {}

    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        lightingFlags = 0;
        opaque = new mwRenderer::OpaqueRoutine(MW_FORMAT_RGBA8_UNORM, mwRenderer::OpaqueRoutine::DepthColorNormalsIndirect,
                                               false);
        // The true flag turns indirect lighting on, which moves the final colour to a separate
        // composite pass; outputTexture relies on that pass.
        ao = new mwRenderer::AdaptiveScreenSpaceAmbientOcclusionRoutine(MW_FORMAT_RGBA8_UNORM, true,
                                                                        mwRenderer::ASSAO_QUALITY_HIGH);
        // A radius of a sixth of the wall's distance: the crease's shadow is a band several pixels wide.
        ao->parameters.effectRad = 1.5f;
        addPipelineStageGroup("Opaque routine", opaque);
        addPipelineStageGroup("SSAO Routine", ao);
        addRenderSetHandler(opaque, "OPAQUE");
        // The clear values match what the boxes draw, black colour and white indirect light, so an
        // uncovered pixel starts from the same inputs as a covered one. Depth 1 is the far plane.
        defineDependency(mwCreateDepthStencilClear(1.0f, 0), opaque, Sem::Depth, 0);
        defineDependency(mwCreateColorClearFloat(0.0f, 0.0f, 0.0f, 1.0f), opaque, Sem::Color, 0);
        defineDependency(mwCreateColorClearFloat(0.5f, 0.5f, 1.0f, 1.0f), opaque, Sem::Normals, 0);
        defineDependency(mwCreateColorClearFloat(1.0f, 1.0f, 1.0f, 1.0f), opaque, Sem::IndirectLighting, 0);
        defineDependency(opaque, Sem::Depth, ao, Sem::Depth);
        defineDependency(opaque, Sem::Normals, ao, Sem::Normals);
        defineDependency(opaque, Sem::Color, ao, Sem::Color);
        defineDependency(opaque, Sem::IndirectLighting, ao, Sem::IndirectLighting);
    }

    // Call it after the pipeline is set up, since the view comes from the composite pass's node.
    mtl::Texture* outputTexture() const {
        return mwGetRenderNodeImageSlotDefinition(ao->getCompositePass().renderNode, 0).view->texture.get();
    }

    mwRenderer::OpaqueRoutine* opaque = nullptr;
    mwRenderer::AdaptiveScreenSpaceAmbientOcclusionRoutine* ao = nullptr;
};

class AmbientOcclusionGpu : public renderertest::ShaderCacheGpuTest {
protected:
    AmbientOcclusionGpu() : ShaderCacheGpuTest("mw_ao_gpu_") {}
};

TEST_F(AmbientOcclusionGpu, DarkensTheCreaseAndLeavesFlatSurfacesOpen) {
    gfxtest::Watchdog watchdog("ambient occlusion of a floor meeting a wall");
    // Captured before the renderer exists, so that messages from its set-up also reach the failure
    // texts and the final log checks.
    gfxtest::LogCapture log;
    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    ASSERT_TRUE(gpu.createEffects("ao", cache)) << log.text();
    AmbientOcclusionPipeline pipeline;
    ASSERT_TRUE(gpu.setupPipeline(pipeline)) << log.text();

    SharedPtr<mwRenderer::Material> surface = gpu.material("indirectWithNormals", "OPAQUE");
    // The floor's top at y = 0, the wall's front at z = -10.
    std::vector<pipelinegputest::Box> objects = {
        {{0.0f, -0.5f, -10.0f}, glm::vec3(40.0f, 1.0f, 40.0f), {surface}},
        {{0.0f, 5.0f, -10.5f}, glm::vec3(40.0f, 10.0f, 1.0f), {surface}},
    };
    SharedPtr<mwRenderer::Mesh> cube = gpu.resources->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE);
    mwRenderer::StaticRenderChunk* chunk = pipelinegputest::placeBoxes(*gpu.renderer, cube, objects);

    // The camera stands 6 above the floor and 10 from the wall, looking down at a point 1 above
    // the crease. With 96 rows the crease falls near row 54, the floor sample near row 84 and the
    // wall sample near row 33.
    glm::vec3 const eye(0.0f, 6.0f, 0.0f);
    glm::mat4 const projection = glm::perspective(glm::radians(60.0f), float(kWidth) / float(kHeight), 0.1f, 100.0f);
    glm::mat4 const viewMatrix = glm::lookAt(eye, glm::vec3(0.0f, 1.0f, -10.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    mwRenderer::ViewSetup view = pipelinegputest::cameraView(projection, viewMatrix, eye, 0.1f, 100.0f);
    mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
    gpu.runFrames(context);

    pipelinegputest::Image const image = pipelinegputest::readImage(device.get(), pipeline.outputTexture(), kWidth, kHeight);
    // Stops here on a short read-back, because the pixel lookups below index into these bytes.
    ASSERT_EQ(image.bytes.size(), std::size_t(kWidth) * kHeight * 4);
    auto red = [&](pipelinegputest::Pixel p) { return int(image.at(p.x, p.y)[0]); };
    glm::mat4 const viewProjection = projection * viewMatrix;
    // Lists the red bytes of one pixel column, both end rows included, for the failure messages.
    auto column = [&](std::uint32_t x, std::uint32_t from, std::uint32_t to) {
        std::string text;
        for (std::uint32_t y = from; y <= to; ++y) {
            text += std::to_string(red({x, y})) + " ";
        }
        return text;
    };

    pipelinegputest::Pixel const crease = pipelinegputest::pixelOf(viewProjection, {0.0f, 0.0f, -10.0f}, kWidth, kHeight);
    // These bounds keep the unsigned row arithmetic below, down to c.y - 12 and up to c.y + 12,
    // inside the image. One check serves the three columns because the crease runs parallel to the
    // image's x axis.
    ASSERT_GT(crease.y, 20u);
    ASSERT_LT(crease.y, kHeight - 20);
    for (float x : {-3.0f, 0.0f, 3.0f}) {
        SCOPED_TRACE("crease at x = " + std::to_string(x));
        pipelinegputest::Pixel const c = pipelinegputest::pixelOf(viewProjection, {x, 0.0f, -10.0f}, kWidth, kHeight);
        // The darkest of seven rows is taken, so the test doesn't depend on the exact row where
        // the shadow is deepest.
        int darkest = 255;
        for (std::uint32_t y = c.y - 3; y <= c.y + 3; ++y) {
            darkest = std::min(darkest, red({c.x, y}));
        }
        // Below 128 means that less than about half of the indirect light is left.
        EXPECT_LT(darkest, 128) << column(c.x, c.y - 12, c.y + 12);
        // Open floor nearer the camera and open wall above the crease: near 1.
        pipelinegputest::Pixel const floor = pipelinegputest::pixelOf(viewProjection, {x, 0.0f, -5.0f}, kWidth, kHeight);
        pipelinegputest::Pixel const wall = pipelinegputest::pixelOf(viewProjection, {x, 3.0f, -10.0f}, kWidth, kHeight);
        // 240 of 255 is a visibility of about 0.94, which leaves room for slight darkening on flat
        // surfaces.
        EXPECT_GE(red(floor), 240) << column(c.x, c.y, kHeight - 1);
        EXPECT_GE(red(wall), 240) << column(c.x, 0, c.y);
    }
    pipelinegputest::expectNoErrors(log);
    EXPECT_FALSE(log.contains("[WARNING]")) << log.text();

    // The chunk goes back while its renderer is still running. The boxes hold their own references
    // to the material, so they are cleared as well as the local one before the final release.
    gpu.renderer->deallocateRenderChunk(chunk);
    gpu.renderer->shutdown();
    objects.clear();
    cube.reset();
    surface.reset();
    gpu.release();
}

} // namespace
