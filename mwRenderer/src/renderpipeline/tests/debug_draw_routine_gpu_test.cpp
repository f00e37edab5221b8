// The debug-draw routine on the device (lavapipe, validation on): shapes of the renderer's debug-draw
// manager, drawn by the routine over the colour and depth images of an opaque routine, read back at
// chosen pixels. Seen from the origin looking down -z:
//   - a half-transparent green box around the camera, blended once over everything behind it;
//   - two opaque yellow triangles low in the view, one wound clockwise and one counter-clockwise on the
//     screen: both show only because the routine culls no faces;
//   - an opaque red box on the left, partly behind an opaque grey wall of the scene: drawn far to near
//     before the green box, and depth-tested against the scene's depth;
//   - an opaque red box on the right, switched off: not drawn;
//   - a white wire box high in the middle, drawn as lines: its edges show, its inside does not.
// The shapes' effect "simplePrimitiveUnlit" comes once from the test's own shaders and once from the
// high-end scene file the content tool writes, loaded through the scene-file loader.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "mwRenderer/src/DebugDraw.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "mwRenderer/src/renderpipeline/DebugDrawRoutine.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "PipelineGpuTestSupport.h"
#include "src/loader/tests/support/EffectFromSceneFile.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;
using mwRenderer::SharedPtr;
using pipelinegputest::over;
using pipelinegputest::Pixel;

constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeight = 144;

// The routine over a cleared opaque pass.
using DebugDrawPipeline = pipelinegputest::OverOpaquePipeline<mwRenderer::DebugDrawRoutine>;

enum class UnlitEffect { TestShaders, HighSceneFile };

class DebugDrawRoutineGpu : public renderertest::ShaderCacheGpuTest,
                            public ::testing::WithParamInterface<UnlitEffect> {
protected:
    DebugDrawRoutineGpu() : ShaderCacheGpuTest("mw_debug_draw_gpu_") {}
};

TEST_P(DebugDrawRoutineGpu, BlendsVisibleShapesOverTheSceneWithoutCulling) {
    gfxtest::Watchdog watchdog("debug-draw routine draws the manager's shapes");
    gfxtest::LogCapture log;

    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    mwRenderer::RenderResourceManager* resources = gpu.resources.get();
    mwRenderer::Renderer* renderer = gpu.renderer.get();
    ASSERT_TRUE(gpu.createEffects("debugdraw", cache)) << log.text();
    loadertest::EffectFromSceneFile file;
    if (GetParam() == UnlitEffect::TestShaders) {
        std::string const unlit = std::string(MW_TEST_SOURCE_DIR) + "/data/debugdraw/unlit_effects.json";
        ASSERT_TRUE(mwRenderer::createEffects(*resources, {unlit}, gpu.modules, gpu.effects, cache.string() + "/"))
            << log.text();
    } else {
        std::string error;
        ASSERT_TRUE(file.load(std::string(MW_TEST_ASSET_DIR) + "high_bc7.qar", "simplePrimitiveUnlit", *resources,
                              error))
            << error << "\n"
            << log.text();
    }

    // The scene: a grey wall in front of the lower part of the left debug box.
    SharedPtr<mwRenderer::Effect> grey = resources->getEffectForName("flatGrey");
    ASSERT_TRUE(grey);
    SharedPtr<mwRenderer::Material> wall = resources->createMaterial();
    wall->initialize(grey.get(), resources->getRenderTypeIDForName("OPAQUE"));
    SharedPtr<mwRenderer::Mesh> cube = resources->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE);
    mwRenderer::StaticRenderChunk* chunk = pipelinegputest::placeBoxes(
        *renderer, cube, {{glm::vec3(-1.5f, -0.6f, -4.0f), glm::vec3(1.2f, 0.6f, 0.1f), {wall}}});

    renderer->enableDebugDrawing();
    mwRenderer::DebugDrawManager* shapes = renderer->getDebugDrawManager();
    ASSERT_TRUE(shapes->isInitialized()) << log.text();
    glm::quat const none(0.0f, 0.0f, 0.0f, 0.0f);
    glm::vec4 const green(0.0f, 1.0f, 0.0f, 0.5f);
    glm::vec4 const red(1.0f, 0.0f, 0.0f, 1.0f);
    shapes->createBox(glm::vec3(0.0f), glm::vec3(2.0f), none, green, false);
    shapes->createBox(glm::vec3(-1.5f, 0.0f, -6.0f), glm::vec3(1.5f), none, red, false);
    mwRenderer::DebugDrawObject* hidden =
        shapes->createBox(glm::vec3(1.5f, 0.0f, -6.0f), glm::vec3(1.5f), none, red, false);
    ASSERT_NE(hidden, nullptr);
    hidden->primitive->setVisibility(false);
    // Wire box: x -0.5..0.5, y 1.2..1.8, front face at z -4.95.
    shapes->createBox(glm::vec3(0.0f, 1.5f, -5.0f), glm::vec3(1.0f, 0.6f, 0.1f), none,
                      glm::vec4(1.0f, 1.0f, 1.0f, 1.0f), true);
    glm::vec4 const yellow(1.0f, 1.0f, 0.0f, 1.0f);
    std::vector<std::uint32_t> const triangle = {0, 1, 2};
    // Placed by their position, where the culling looks for them.
    shapes
        ->createFromVerticesAndIndices({{-0.75f, -0.4f, 0.0f}, {0.75f, -0.4f, 0.0f}, {0.0f, 0.4f, 0.0f}},
                                       triangle, yellow, MW_PRIMITIVE_TOPOLOGY_TRIANGLES)
        ->setPosition(glm::vec3(-1.75f, -1.4f, -5.0f));
    shapes
        ->createFromVerticesAndIndices({{-0.75f, -0.4f, 0.0f}, {0.0f, 0.4f, 0.0f}, {0.75f, -0.4f, 0.0f}},
                                       triangle, yellow, MW_PRIMITIVE_TOPOLOGY_TRIANGLES)
        ->setPosition(glm::vec3(1.75f, -1.4f, -5.0f));

    DebugDrawPipeline pipeline(kWidth, kHeight, "Debug Draw Routine", "DEBUGDRAW",
                               [] { return new mwRenderer::DebugDrawRoutine(MW_FORMAT_RGBA8_UNORM); });
    ASSERT_TRUE(gpu.setupPipeline(pipeline)) << log.text();

    glm::mat4 const projection =
        glm::perspective(glm::radians(60.0f), float(kWidth) / float(kHeight), 0.1f, 100.0f);
    mwRenderer::ViewSetup view =
        pipelinegputest::cameraView(projection, glm::mat4(1.0f), glm::vec3(0.0f), 0.1f, 100.0f);
    mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
    gpu.runFrames(context);

    pipelinegputest::Image const pixels =
        pipelinegputest::readImage(device.get(), pipeline.slotTexture(mwRenderer::DebugDrawRoutine::kColorSlot), kWidth,
                                   kHeight);
    ASSERT_EQ(pixels.bytes.size(), std::size_t(kWidth) * kHeight * 4);
    glm::vec3 const background{0, 0, 1};
    glm::vec3 const inside{0, 1, 0};
    struct Probe {
        char const* what;
        glm::vec3 at;
        glm::vec3 expected;
    };
    Probe const probes[] = {
        {"the background through the green box", {0.0f, 1.8f, -6.0f}, over(inside, 0.5f, background)},
        {"the left red box through the green box", {-1.5f, 0.4f, -5.25f}, over(inside, 0.5f, {1, 0, 0})},
        {"the wall in front of the left red box",
         {-1.5f, -0.6f, -3.95f},
         over(inside, 0.5f, {0.5f, 0.5f, 0.5f})},
        {"where the switched-off box would be", {1.5f, 0.0f, -5.25f}, over(inside, 0.5f, background)},
        {"the counter-clockwise triangle", {-1.75f, -1.53f, -5.0f}, over(inside, 0.5f, {1, 1, 0})},
        {"the clockwise triangle", {1.75f, -1.53f, -5.0f}, over(inside, 0.5f, {1, 1, 0})},
    };
    for (Probe const& probe : probes) {
        Pixel const p = pipelinegputest::pixelOf(projection, probe.at, kWidth, kHeight);
        ASSERT_LT(p.x, kWidth) << probe.what;
        ASSERT_LT(p.y, kHeight) << probe.what;
        pipelinegputest::expectPixel(pixels, p, probe.expected, 2, probe.what);
    }

    // The wire box: somewhere on the column through the middle of its top edge (a line a pixel wide, give
    // or take a row of rasterisation) the white line shows through the green box; its inside is the
    // background through the green box.
    {
        Pixel const edge = pipelinegputest::pixelOf(projection, {0.0f, 1.8f, -4.95f}, kWidth, kHeight);
        int brightest = 0;
        for (std::uint32_t y = edge.y - 2; y <= edge.y + 2; ++y) {
            brightest = std::max(brightest, int(pixels.at(edge.x, y)[0]));
        }
        EXPECT_NEAR(brightest, int(std::lround(over(inside, 0.5f, {1, 1, 1}).r * 255.0f)), 2)
            << "the wire box's top edge around pixel (" << edge.x << ", " << edge.y << ")";
        pipelinegputest::expectPixel(pixels, pipelinegputest::pixelOf(projection, {0.0f, 1.5f, -4.95f}, kWidth,
                                                                      kHeight),
                                     over(inside, 0.5f, background), 2, "inside the wire box");
    }

    pipelinegputest::expectNoErrors(log);

    for (mwRenderer::DebugDrawObject* object : std::vector<mwRenderer::DebugDrawObject*>(shapes->objects)) {
        shapes->destroyObject(object);
    }
    renderer->deallocateRenderChunk(chunk);
    cube.reset();
    renderer->shutdown();
    wall.reset();
    grey.reset();
    resources->destroyPendingResources();
    gpu.effects.clear();
    gpu.modules.clear();
    file.release();
    resources->destroyPendingResources();
    gpu.release();
}

INSTANTIATE_TEST_SUITE_P(EffectSources, DebugDrawRoutineGpu,
                         ::testing::Values(UnlitEffect::TestShaders, UnlitEffect::HighSceneFile),
                         [](::testing::TestParamInfo<UnlitEffect> const& info) {
                             return info.param == UnlitEffect::TestShaders ? "TestShaders" : "HighSceneFile";
                         });

} // namespace
