// The scene routines on the device (lavapipe, validation on): a pipeline built on DefaultRenderPipelineBase
// with the z-prepass, opaque, sky, transparent and UI routines renders a small scene of the test's own at
// 256x144 through the renderer, and the read-back image is checked at chosen pixels.
//
// The scene, seen from the origin looking down -z:
//   - cube A (upper left) and cube B (upper right) are opaque and have prepass materials;
//   - occluder C sits in front of B's left half with a prepass material only: it writes depth but no
//     colour, so B's fragments behind it fail the opaque pass's equality test and the sky's test too;
//   - cube D (lower middle) has an opaque material but none for the prepass: the equality test against
//     the cleared depth rejects it, and the sky shows through;
//   - two half-transparent quads in front of A's right edge: a red one behind a blue one, listed near
//     first, so only far-to-near drawing gives the blue-over-red colour where they overlap;
//   - a half-transparent green UI box in the lower right, placed behind the camera (outside the view
//     frustum, which the UI pass ignores) and cut by its material's scissor rectangle.
// A second run with the camera turned a quarter to the left checks that the sky follows the view.
// The lit effects sum the plain directional lights of the light data the test pipeline publishes; a
// point light comes first in the light array, so the lights are found only through the counts.

#include "gfx/RenderNode.h"
#include "gfx/tests/node_test_support.h"
#include "mwRenderer/src/tests/ShaderCacheGpuTest.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "mwRenderer/src/renderpipeline/SkyRoutine.h"
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"
#include "mwRenderer/src/renderpipeline/UIRoutine.h"
#include "mwRenderer/src/renderpipeline/ZPrePassRoutine.h"
#include "PipelineGpuTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace mwGfx;
using mwRenderer::SharedPtr;
using pipelinegputest::over;
using pipelinegputest::Pixel;
using Sem = mwRenderer::RenderRoutineDependencySemantic;

constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeight = 144;
constexpr std::uint32_t kLightCapacity = 4; // LIGHT_CAPACITY of the test shaders

struct LightRecord {
    float positionRadius[4];
    float negatedDirection[3];
    float falloffInner;
    float intensity[3];
    float falloffOuter;
};
static_assert(sizeof(LightRecord) == 48);

// One plain point light (which the shaders skip), then two plain directional lights facing the camera.
constexpr std::uint32_t kLightParameters[16] = {1, 0, 2, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 0};
constexpr LightRecord kLights[3] = {
    {{0, 0, -4, 10}, {0, 0, 1}, 0, {5, 5, 5}, 0},
    {{0, 0, 0, 0}, {0, 0, 1}, 0, {0.2f, 0.5f, 0.1f}, 0},
    {{0, 0, 0, 0}, {0, 0, 1}, 0, {0.3f, 0.1f, 0.4f}, 0},
};
// What a surface facing the camera receives: the sum of the two directional lights.
constexpr float kLit[3] = {0.5f, 0.6f, 0.5f};

constexpr float kClear[3] = {1.0f, 0.0f, 1.0f};
// x, y, width, height in pixels (top-left origin): the left part of the UI quad, and some sky above it.
constexpr std::int32_t kUiScissor[4] = {160, 100, 45, 44};
// Sky cube faces +X, -X, +Y, -Y, +Z, -Z; the camera looks at -Z.
constexpr std::uint32_t kSkyFaceSize = 16;
constexpr std::uint8_t kSkyFaces[6][4] = {{255, 0, 0, 255},   {0, 255, 0, 255},     {255, 255, 0, 255},
                                          {0, 255, 255, 255}, {255, 255, 255, 255}, {51, 102, 204, 255}};

// A pipeline of the four routines, with light buffers of its own in the shared-data sink.
class RoutinesPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    RoutinesPipeline() : DefaultRenderPipelineBase(kWidth, kHeight) {}
    ~RoutinesPipeline() override { delete lightData; }

    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        lightingFlags = mwRenderer::LIGHTING_INPUT_LIGHT_BUFFERS;

        mwRenderer::ResourcePool* pool = getResourcePool();
        mwRenderer::RenderUtility::requestMappableBuffer(pool, sizeof(kLightParameters), lightParameters,
                                                         MW_BUFFER_USAGE_UNIFORM);
        mwRenderer::RenderUtility::requestNonMappableBuffer(pool, kLightCapacity * sizeof(LightRecord),
                                                            lightArray, MW_BUFFER_USAGE_UNIFORM);
        mwRenderer::RenderUtility::requestNonMappableBuffer(pool, 16, shadowIndices, MW_BUFFER_USAGE_UNIFORM);
        if (publishLightData) {
            lightData = getSharedDataSink().createSharedDataEntry<mwRenderer::SinkSharedCommonLightData>();
            lightData->lightParameters = &lightParameters;
            lightData->lightArray = &lightArray;
            lightData->shadowIndices = &shadowIndices;
            lightData->lightArrayIsUniformBuffer = true;
        }

        zPrePass = new mwRenderer::ZPrePassRoutine(MW_FORMAT_D32_FLOAT);
        opaque =
            new mwRenderer::OpaqueRoutine(MW_FORMAT_RGBA8_UNORM, mwRenderer::OpaqueRoutine::DepthColor, true);
        sky = new mwRenderer::SkyRoutine(MW_FORMAT_RGBA8_UNORM);
        transparent = new mwRenderer::TransparentRoutine(MW_FORMAT_RGBA8_UNORM);
        ui = new mwRenderer::UIRoutine(MW_FORMAT_RGBA8_UNORM);
        addPipelineStageGroup("ZPrePass routine", zPrePass);
        addPipelineStageGroup("Opaque routine", opaque);
        addPipelineStageGroup("Sky routine", sky);
        addPipelineStageGroup("Transparent routine", transparent);
        addPipelineStageGroup("UI routine", ui);
        addRenderSetHandler(zPrePass, "ZPREPASS");
        addRenderSetHandler(opaque, "OPAQUE");
        addRenderSetHandler(transparent, "TRANSPARENT");
        addRenderSetHandler(ui, "UI");

        defineDependency(mwCreateDepthStencilClear(1.0f, 0), zPrePass, Sem::Depth, 0);
        defineDependency(zPrePass, Sem::Depth, opaque, Sem::Depth);
        defineDependency(mwCreateColorClearFloat(kClear[0], kClear[1], kClear[2], 1.0f), opaque, Sem::Color,
                         0);
        defineDependency(opaque, Sem::Depth, sky, Sem::Depth);
        defineDependency(opaque, Sem::Color, sky, Sem::Color);
        defineDependency(sky, Sem::Depth, transparent, Sem::Depth);
        defineDependency(sky, Sem::Color, transparent, Sem::Color);
        defineDependency(transparent, Sem::Color, ui, Sem::Color);
    }

    void postInitialize() override {
        DefaultRenderPipelineBase::postInitialize();
        if (hasSetupFailed()) {
            return;
        }
        mwUploadBuffer(getRenderResourceManager()->getGPUResourceManager(), lightArray.buffer, 0, kLights,
                       sizeof(kLights));
    }

    void updateInternal(mwRenderer::RenderRoutineUpdateContext const& context) override {
        DefaultRenderPipelineBase::updateInternal(context);
        void* parameters = mwMapBufferForThisFrame(getRenderResourceManager()->getGPUResourceManager(),
                                                   lightParameters.buffer);
        std::memcpy(parameters, kLightParameters, sizeof(kLightParameters));
    }

    // The final image: the UI routine's target, which every colour pass shares.
    mtl::Texture* colorTexture() const {
        return mwGetRenderNodeImageSlotDefinition(ui->getRenderNode(), mwRenderer::UIRoutine::kColorSlot)
            .view->texture.get();
    }

    mwRenderer::ZPrePassRoutine* zPrePass = nullptr;
    mwRenderer::OpaqueRoutine* opaque = nullptr;
    mwRenderer::SkyRoutine* sky = nullptr;
    mwRenderer::TransparentRoutine* transparent = nullptr;
    mwRenderer::UIRoutine* ui = nullptr;
    mwRenderer::RenderUtility::DynamicMappableBuffer lightParameters;
    mwRenderer::RenderUtility::DynamicNonMappableBuffer lightArray;
    mwRenderer::RenderUtility::DynamicNonMappableBuffer shadowIndices;
    mwRenderer::SinkSharedCommonLightData* lightData = nullptr;
    bool publishLightData = true;
};

class RoutinesGpu : public renderertest::ShaderCacheGpuTest {
protected:
    RoutinesGpu() : ShaderCacheGpuTest("mw_routines_gpu_") {}
};

TEST_F(RoutinesGpu, RendersOpaqueSkyTransparentAndUiOverTheDepthPrepass) {
    gfxtest::Watchdog watchdog("scene routines render a small scene");
    gfxtest::LogCapture log;

    pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
    mwRenderer::RenderResourceManager* resources = gpu.resources.get();
    ASSERT_TRUE(gpu.createEffects("routines", cache)) << log.text();
    ASSERT_EQ(gpu.effect("opaqueLit")->getEffectFlags(), mwRenderer::Effect::EFFECT_FLAG_DIRECT_LIGHTING);

    // The sky: a cube of one colour per face. The faces are large enough that linear filtering away from
    // their edges gives the face's colour.
    mwRenderer::ResourcePool* skyPool = resources->createResourcePool(false);
    SharedPtr<mwRenderer::Texture> skyTexture =
        skyPool->createTexture(MW_IMAGE_TYPE_CUBE, kSkyFaceSize, kSkyFaceSize, 1, MW_FORMAT_RGBA8_UNORM, 1, 6,
                               MW_IMAGE_USAGE_SAMPLED | MW_IMAGE_USAGE_UPLOAD);
    skyPool->allocate();
    std::vector<std::unique_ptr<TexelData>> faces;
    std::vector<TexelData const*> faceList;
    for (auto const& face : kSkyFaces) {
        std::vector<std::uint8_t> texels;
        for (std::uint32_t t = 0; t < kSkyFaceSize * kSkyFaceSize; ++t) {
            texels.insert(texels.end(), face, face + 4);
        }
        faces.push_back(std::make_unique<TexelData>(texels.data(), texels.size(), kSkyFaceSize, kSkyFaceSize,
                                                    MW_FORMAT_RGBA8_UNORM));
        faceList.push_back(faces.back().get());
    }
    skyTexture->upload(faceList.data());
    resources->setTextureForSemantic(mwRenderer::TEXTURE_SEMANTIC_SKY,
                                     mwRenderer::TextureHandle(skyTexture->getId()));

    RoutinesPipeline pipeline;
    ASSERT_TRUE(gpu.setupPipeline(pipeline)) << log.text();
    ASSERT_TRUE(pipeline.sky->isReady()) << log.text();

    // Materials by render type.
    SharedPtr<mwRenderer::Material> prepass = gpu.material("zPrePass", "ZPREPASS");
    SharedPtr<mwRenderer::Material> opaqueLit = gpu.material("opaqueLit", "OPAQUE");
    SharedPtr<mwRenderer::Material> red = gpu.material("transparentRed", "TRANSPARENT");
    SharedPtr<mwRenderer::Material> blue = gpu.material("transparentBlue", "TRANSPARENT");
    SharedPtr<mwRenderer::Material> uiFlat = gpu.material("uiFlat", "UI");
    MwRect2D scissor{kUiScissor[0], kUiScissor[1], std::uint32_t(kUiScissor[2]),
                     std::uint32_t(kUiScissor[3])};
    MwDynamicStateData uiState;
    uiState.scissors = &scissor;
    uiState.scissorCount = 1;
    uiFlat->setDynamicState(uiState);

    std::vector<pipelinegputest::Box> objects = {
        {{-2.5f, 1.0f, -5.0f}, glm::vec3(1.5f), {prepass, opaqueLit}}, // A
        {{2.5f, 1.0f, -6.0f}, glm::vec3(1.5f), {prepass, opaqueLit}},  // B
        {{2.2f, 0.85f, -4.0f}, glm::vec3(0.5f), {prepass}},            // C, depth only
        {{0.0f, -1.6f, -5.0f}, glm::vec3(1.0f), {opaqueLit}},          // D, no prepass
        {{-0.6f, 1.3f, -3.0f}, glm::vec3(0.6f, 0.6f, 0.02f), {blue}},  // near quad, listed first
        {{-1.1f, 1.0f, -3.5f}, glm::vec3(1.2f, 0.8f, 0.02f), {red}},   // far quad
        // Clip-space x 0.3 .. 0.9, y -0.9 .. -0.5; in the world it lies behind the camera.
        {{0.6f, -0.7f, 0.5f}, glm::vec3(0.6f, 0.4f, 0.01f), {uiFlat}},
    };
    SharedPtr<mwRenderer::Mesh> cube = resources->getMeshWithSemantic(mwRenderer::MESH_SEMANTIC_UNIT_CUBE);
    mwRenderer::StaticRenderChunk* chunk = pipelinegputest::placeBoxes(*gpu.renderer, cube, objects);

    glm::mat4 const projection =
        glm::perspective(glm::radians(60.0f), float(kWidth) / float(kHeight), 0.1f, 100.0f);
    mwRenderer::ViewSetup view =
        pipelinegputest::cameraView(projection, glm::mat4(1.0f), glm::vec3(0.0f), 0.1f, 100.0f);
    mwRenderer::UpdateContext context{&view, 1, 0.0f, 1.0f / 60.0f};
    gpu.runFrames(context);

    pipelinegputest::Image const pixels =
        pipelinegputest::readImage(device.get(), pipeline.colorTexture(), kWidth, kHeight);
    ASSERT_EQ(pixels.bytes.size(), kWidth * kHeight * 4u);

    glm::vec3 const lit{kLit[0], kLit[1], kLit[2]};
    glm::vec3 const sky{kSkyFaces[5][0] / 255.0f, kSkyFaces[5][1] / 255.0f, kSkyFaces[5][2] / 255.0f};
    glm::vec3 const clear{kClear[0], kClear[1], kClear[2]};
    glm::vec3 const redLit{kLit[0], 0, 0};
    glm::vec3 const blueLit{0, 0, kLit[2]};
    struct Probe {
        char const* what;
        glm::vec3 at; // a world point on the probed surface
        glm::vec3 expected;
    };
    Probe const probes[] = {
        {"cube A, opaque colour", {-2.9f, 0.6f, -4.25f}, lit},
        {"cube B, outside the occluder", {3.1f, 0.4f, -5.25f}, lit},
        {"cube B behind the depth-only occluder: rejected, and no sky", {2.2f, 0.85f, -3.75f}, clear},
        {"cube D without a prepass element: rejected, the sky shows", {0.0f, -1.6f, -4.5f}, sky},
        {"sky between the cubes", {0.3f, 1.9f, -8.0f}, sky},
        {"sky in the lower left", {-3.5f, -1.8f, -6.0f}, sky},
        {"red quad over the sky", {-0.698f, 0.7f, -3.49f}, over(redLit, 0.5f, sky)},
        {"red quad over cube A", {-1.57f, 0.7f, -3.49f}, over(redLit, 0.5f, lit)},
        {"blue quad over the red quad",
         {-0.598f, 1.106f, -2.99f},
         over(blueLit, 0.5f, over(redLit, 0.5f, sky))},
        {"blue quad over the sky", {-0.598f, 1.435f, -2.99f}, over(blueLit, 0.5f, sky)},
    };
    int const tolerance = 3;
    for (Probe const& probe : probes) {
        Pixel const p = pipelinegputest::pixelOf(projection, probe.at, kWidth, kHeight);
        ASSERT_LT(p.x, kWidth) << probe.what;
        ASSERT_LT(p.y, kHeight) << probe.what;
        pipelinegputest::expectPixel(pixels, p, probe.expected, tolerance, probe.what);
    }
    // The UI quad, by pixel: inside the scissor rectangle it blends over the sky, outside it is cut. The
    // UI pass culls no faces, so the flat box's front and back faces both blend.
    struct PixelProbe {
        char const* what;
        Pixel at;
        glm::vec3 expected;
    };
    PixelProbe const uiProbes[] = {
        {"UI quad inside its scissor rectangle",
         {185, 122},
         over({0, 1, 0}, 0.5f, over({0, 1, 0}, 0.5f, sky))},
        {"UI quad outside its scissor rectangle", {230, 122}, sky},
        {"scissor rectangle outside the UI quad", {185, 104}, sky},
    };
    for (PixelProbe const& probe : uiProbes) {
        pipelinegputest::expectPixel(pixels, probe.at, probe.expected, tolerance, probe.what);
    }

    // Turned a quarter to the left, the camera sees none of the scene: the sky's -X face fills the view
    // (around the UI box, which stays where it is on the screen).
    view.view = glm::rotate(glm::mat4(1.0f), glm::radians(-90.0f), glm::vec3(0, 1, 0));
    gpu.runFrames(context);
    pipelinegputest::Image const turned =
        pipelinegputest::readImage(device.get(), pipeline.colorTexture(), kWidth, kHeight);
    ASSERT_EQ(turned.bytes.size(), pixels.bytes.size());
    glm::vec3 const minusX{kSkyFaces[1][0] / 255.0f, kSkyFaces[1][1] / 255.0f, kSkyFaces[1][2] / 255.0f};
    for (Pixel const p : {Pixel{128, 72}, Pixel{60, 40}, Pixel{100, 110}}) {
        pipelinegputest::expectPixel(turned, p, minusX, tolerance, "turned view");
    }

    pipelinegputest::expectNoErrors(log);

    gpu.renderer->deallocateRenderChunk(chunk);
    gpu.renderer->shutdown();
    objects.clear();
    cube.reset();
    prepass.reset();
    opaqueLit.reset();
    red.reset();
    blue.reset();
    uiFlat.reset();
    skyTexture.reset();
    resources->destroyResourcePool(skyPool);
    gpu.release();
}

TEST_F(RoutinesGpu, SetUpFailsWithoutTheSkyTextureOrTheSharedLightData) {
    gfxtest::Watchdog watchdog("scene routines refuse a set-up without what they draw with");
    struct Case {
        char const* what;
        bool skyTexture;
        bool lightData;
        std::vector<char const*> messages;
    };
    Case const cases[] = {
        {"no sky texture", false, true, {"SkyRoutine: no sky texture (texture semantic 0)"}},
        {"no shared light data",
         true,
         false,
         {"OpaqueRoutine: shared data of the pipeline is missing", "TransparentRoutine: shared data of the pipeline "
                                                                   "is missing"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        gfxtest::LogCapture log;
        pipelinegputest::PipelineRenderer gpu(manager.get(), kFrames, queue);
        mwRenderer::RenderResourceManager* resources = gpu.resources.get();
        ASSERT_TRUE(gpu.createEffects("routines", cache)) << log.text();
        mwRenderer::ResourcePool* skyPool = resources->createResourcePool(false);
        SharedPtr<mwRenderer::Texture> skyTexture;
        if (c.skyTexture) {
            skyTexture = skyPool->createTexture(MW_IMAGE_TYPE_CUBE, kSkyFaceSize, kSkyFaceSize, 1,
                                                MW_FORMAT_RGBA8_UNORM, 1, 6, MW_IMAGE_USAGE_SAMPLED);
            skyPool->allocate();
            resources->setTextureForSemantic(mwRenderer::TEXTURE_SEMANTIC_SKY,
                                             mwRenderer::TextureHandle(skyTexture->getId()));
        }

        RoutinesPipeline pipeline;
        pipeline.publishLightData = c.lightData;
        EXPECT_FALSE(gpu.setupPipeline(pipeline)) << log.text();
        EXPECT_EQ(gpu.renderer->getExecutionPipeline(), nullptr) << "nothing may render with the pipeline";
        EXPECT_TRUE(log.contains("Renderer: a render pipeline could not be set up")) << log.text();
        for (char const* message : c.messages) {
            EXPECT_TRUE(log.contains(message)) << message << "\n" << log.text();
        }

        gpu.renderer->shutdown();
        skyTexture.reset();
        resources->destroyResourcePool(skyPool);
        gpu.release();
    }
}

} // namespace
