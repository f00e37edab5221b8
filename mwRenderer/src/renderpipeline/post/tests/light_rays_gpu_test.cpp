// The light-ray routine on the device (lavapipe, validation on): an opaque routine draws a small white
// square of sky at the far plane in the middle of a black view, the light-ray routine aims at it. With the
// light ahead, pixels on the lines out from the square are brightened, less the farther out they are, and
// a corner far beyond the rays' reach stays black; with the light behind the camera the image is the
// opaque routine's image exactly.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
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

class LightRaysPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    explicit LightRaysPipeline(glm::vec3 light) : DefaultRenderPipelineBase(kWidth, kHeight), light_(light) {}

    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        lightingFlags = 0;
        opaque = new mwRenderer::OpaqueRoutine(MW_FORMAT_RGBA8_UNORM, mwRenderer::OpaqueRoutine::DepthColor, false);
        rays = new mwRenderer::ScreenSpaceLightRaysRoutine(MW_FORMAT_RGBA8_UNORM, 1);
        rays->setLightInfo(light_, true);
        rays->setSampleDensity(0.8f);
        addPipelineStageGroup("Opaque routine", opaque);
        addPipelineStageGroup("Light Rays Routine", rays);
        addRenderSetHandler(opaque, "OPAQUE");
        defineDependency(mwCreateDepthStencilClear(1.0f, 0), opaque, Sem::Depth, 0);
        defineDependency(mwCreateColorClearFloat(0.0f, 0.0f, 0.0f, 1.0f), opaque, Sem::Color, 0);
        defineDependency(opaque, Sem::Depth, rays, Sem::Depth);
        defineDependency(opaque, Sem::Color, 0, rays, Sem::Color, 0);
        defineDependency(opaque, Sem::Color, 0, rays, Sem::Color, 1);
    }

    mtl::Texture* outputTexture() const {
        return mwGetRenderNodeImageSlotDefinition(rays->getApplyPass().renderNode, 0).view->texture.get();
    }

    mwRenderer::OpaqueRoutine* opaque = nullptr;
    mwRenderer::ScreenSpaceLightRaysRoutine* rays = nullptr;

private:
    glm::vec3 light_;
};

class LightRaysGpu : public renderertest::ShaderCacheGpuTest {
protected:
    LightRaysGpu() : ShaderCacheGpuTest("mw_light_rays_gpu_") {}

    // The read-back colour after four frames with the light travelling along the vector.
    pipelinegputest::Image render(glm::vec3 light, float& effectiveExposure) {
        gfxtest::LogCapture log;
        pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
        EXPECT_TRUE(gpu.createEffects("lightrays", cache)) << log.text();
        LightRaysPipeline pipeline(light);
        EXPECT_TRUE(gpu.setupPipeline(pipeline)) << log.text();

        SharedPtr<mwRenderer::Material> sky = gpu.material("sunDisc", "OPAQUE");
        // A square of 4x4 at 20 units: about 17 pixels across in the middle of the view.
        std::vector<pipelinegputest::Box> objects = {{{0.0f, 0.0f, -20.0f}, glm::vec3(4.0f, 4.0f, 0.1f), {sky}}};
        SharedPtr<mwRenderer::Mesh> cube = gpu.resources->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE);
        mwRenderer::StaticRenderChunk* chunk = pipelinegputest::placeBoxes(*gpu.renderer, cube, objects);

        glm::mat4 const projection =
            glm::perspective(glm::radians(60.0f), float(kWidth) / float(kHeight), 0.1f, 100.0f);
        mwRenderer::ViewSetup view =
            pipelinegputest::cameraView(projection, glm::mat4(1.0f), glm::vec3(0.0f), 0.1f, 100.0f);
        mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
        gpu.runFrames(context);

        effectiveExposure = pipeline.rays->getScreenState().effectiveExposure;
        pipelinegputest::Image image =
            pipelinegputest::readImage(device.get(), pipeline.outputTexture(), kWidth, kHeight);
        pipelinegputest::expectNoErrors(log);
        EXPECT_FALSE(log.contains("[WARNING]")) << log.text();

        gpu.renderer->deallocateRenderChunk(chunk);
        gpu.renderer->shutdown();
        objects.clear();
        cube.reset();
        sky.reset();
        gpu.release();
        return image;
    }
};

TEST_F(LightRaysGpu, BrightensTheLinesToALightAheadAndAddsNothingWithTheLightBehind) {
    gfxtest::Watchdog watchdog("light rays towards a square of sky");
    float aheadExposure = -1.0f;
    float behindExposure = -1.0f;
    // Travelling towards the camera: the light is straight ahead, in the middle of the view.
    pipelinegputest::Image const ahead = render({0.0f, 0.0f, 1.0f}, aheadExposure);
    pipelinegputest::Image const behind = render({0.0f, 0.0f, -1.0f}, behindExposure);
    ASSERT_EQ(ahead.bytes.size(), std::size_t(kWidth) * kHeight * 4);
    ASSERT_EQ(behind.bytes.size(), ahead.bytes.size());
    EXPECT_FLOAT_EQ(aheadExposure, 0.3f);
    EXPECT_FLOAT_EQ(behindExposure, 0.0f);

    auto red = [](pipelinegputest::Image const& image, std::uint32_t x, std::uint32_t y) {
        return int(image.at(x, y)[0]);
    };
    // Light behind: the plain square, white inside and black around it, nothing added anywhere.
    EXPECT_EQ(red(behind, 64, 48), 255);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            bool const inside = x >= 58 && x < 70 && y >= 42 && y < 54;
            bool const outside = x < 50 || x >= 78 || y < 34 || y >= 62;
            if (inside) {
                ASSERT_EQ(red(behind, x, y), 255) << x << ", " << y;
            } else if (outside) {
                ASSERT_EQ(red(behind, x, y), 0) << x << ", " << y;
            }
        }
    }

    // Light ahead: along the line out from the square to the right, down and on the diagonal, pixels
    // beyond the square are lit, the more the nearer they are; the corner stays black.
    struct Line {
        int dx, dy;
    };
    for (Line line : {Line{1, 0}, Line{0, 1}, Line{-1, -1}}) {
        SCOPED_TRACE("line " + std::to_string(line.dx) + ", " + std::to_string(line.dy));
        int previous = 256;
        for (int distance : {14, 20, 28}) {
            std::uint32_t const x = std::uint32_t(64 + line.dx * distance);
            std::uint32_t const y = std::uint32_t(48 + line.dy * distance);
            EXPECT_EQ(red(behind, x, y), 0);
            EXPECT_GT(red(ahead, x, y), 8) << "distance " << distance;
            EXPECT_LT(red(ahead, x, y), previous) << "distance " << distance;
            previous = red(ahead, x, y);
        }
    }
    EXPECT_EQ(red(ahead, 64, 48), 255);
    EXPECT_EQ(red(ahead, 1, 1), 0);
    EXPECT_EQ(red(ahead, kWidth - 2, kHeight - 2), 0);
    // The alpha of the colour image stays.
    EXPECT_EQ(int(ahead.at(84, 48)[3]), 255);
}

} // namespace
