// The shipped high-end and medium scenes on the device (lavapipe, validation on): loaded with the scene
// loader, every effect of the file becomes a device pipeline (the lit effects with the storage-buffer light
// array, the storage-buffer culler, the translucent one with the scene chain, the debug interface's), the
// scenario initialises its render chunk with the foliage depth materials, and frames play without an
// error or a validation message.

#include "content/lib/SceneBuilder.h"
#include "gfx/ComputeNode.h"
#include "gfx/MarrowGraphics.h"
#include "gfx/tests/gpu_test_support.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "src/loader/AssetLoader.h"
#include "src/loader/SceneLoader.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace NorvaneEngine::Scene;

struct ShippedFile {
    const char* name;
    const char* path;
    std::vector<const char*> effects; // looked up by name on the manager
    int foliageDepthMaterials;        // zPrePassFoliage materials the scenario makes
    std::vector<const char*> renderTypes; // render types some object draws in
};

void PrintTo(const ShippedFile& file, std::ostream* os) {
    *os << file.name;
}

class ShippedSceneOnDevice : public ::testing::TestWithParam<ShippedFile> {};

TEST_P(ShippedSceneOnDevice, EveryEffectBecomesAPipelineAndFramesPlay) {
    const ShippedFile& file = GetParam();
    gfxtest::Watchdog watchdog(file.name);
    gfxtest::LogCapture log;
    _MwHandleMetal* handle = mwInitializeWithMetal(false, 0, nullptr);
    ASSERT_NE(handle, nullptr);
    {
        mwRenderer::RenderResourceManager manager(mwGetResourceManager(handle));
        auto renderer = std::make_unique<mwRenderer::Renderer>(mwGetScheduler(handle), &manager);
        Camera::active_cam = nullptr;

        mwBeginFrame(handle);
        std::unique_ptr<Scenario> scenario(NorvaneEngine::Loader::loadScene(file.path, renderer.get()));
        ASSERT_TRUE(scenario) << log.text();
        ASSERT_TRUE(scenario->init()) << log.text();
        mwExecuteFrame(handle);

        const auto& effects = scenario->getAssetLoader()->getEffects();
        EXPECT_GE(effects.size(), 55u);
        for (const auto& effect : effects) {
            EXPECT_TRUE(effect->getGraphicsShaderPipeline() != nullptr || effect->getComputeShaderPipeline() != nullptr);
        }
        for (const char* name : file.effects) {
            const auto effect = manager.getEffectForName(name);
            ASSERT_TRUE(effect) << name;
            EXPECT_TRUE(effect->getGraphicsShaderPipeline() != nullptr || effect->getComputeShaderPipeline() != nullptr)
                << name;
        }

        // Render types drawn, and the foliage depth materials with their set 2 (the crowns' alpha mask).
        const uint64_t prepass = manager.getRenderTypeIDForName("ZPREPASS");
        const mwRenderer::Effect* zPrePassFoliage = manager.getEffectForName("zPrePassFoliage").get();
        std::map<uint64_t, int> drawn;
        int foliageSets = 0;
        for (const RenderObject* object : scenario->getRenderObjects()) {
            const mwRenderer::RenderPrimitive* primitive = object->getPrimitive();
            for (uint64_t i = 0; i < primitive->getMaterialCount(); ++i) {
                const mwRenderer::Material* material = primitive->getMaterial(i);
                ++drawn[material->getRenderTypeId()];
                if (material->getRenderTypeId() == prepass && material->getEffect() == zPrePassFoliage) {
                    EXPECT_NE(material->getDescriptorSet(2), nullptr) << object->getName();
                    ++foliageSets;
                }
            }
        }
        EXPECT_EQ(foliageSets, file.foliageDepthMaterials);
        for (const char* type : file.renderTypes) {
            EXPECT_GT(drawn[manager.getRenderTypeIDForName(type)], 0) << type;
        }

        // Frames across the cut: the renderer's chunk and light updates on the device.
        float time = 0.0f;
        for (uint32_t frame : {0u, mwContent::kCameraCutFrame + 1}) {
            scenario->animator->jumpToFrame(frame);
            for (int i = 0; i < 2; ++i) {
                mwBeginFrame(handle);
                time += 1.0f / 60.0f;
                scenario->update(time, 1.0f / 60.0f);
                mwExecuteFrame(handle);
            }
        }
        EXPECT_EQ(Camera::active_cam, scenario->getCamera(1));
        EXPECT_EQ(renderer->getLightManager()->lightCount, scenario->getLights().size());

        mwBeginFrame(handle);
        scenario.reset();
        mwExecuteFrame(handle);
        renderer->shutdown();
        renderer.reset();
        manager.destroyPendingResources();
        EXPECT_EQ(manager.getPendingCount(), 0u);
    }
    EXPECT_EQ(log.count("[ERROR]") + log.count("[FATAL ERROR]"), 0u) << log.text();
    EXPECT_FALSE(log.contains("Validation")) << log.text();
    mwShutdown(handle);
}

INSTANTIATE_TEST_SUITE_P(
    HighAndMedium, ShippedSceneOnDevice,
    ::testing::Values(
        ShippedFile{"high",
                    MW_CONTENT_HIGH_SCENE,
                    {"opaqueLitClusteredStorage", "foliageLitClusteredStorage", "transparentLitClusteredStorage",
                     "translucentLitClusteredStorage", "ClusteredLightCullingComputeStorageBounds",
                     "gaussianBlurVertical15x15", "gaussianBlurHorizontal15x15", "textureToTexture",
                     "imguiUIShader", "simplePrimitiveUnlit", "debugUIShader", "ASSAOCalculateAOQualityHigh",
                     "DOFFloodFillBlur", "CMAAEdges0"},
                    19,
                    {"OPAQUE", "FOLIAGE", "TRANSPARENT", "TRANSLUCENT", "SHADOWCASTER", "ZPREPASS"}},
        ShippedFile{"medium",
                    MW_CONTENT_MEDIUM_SCENE,
                    {"opaqueLitClustered", "ClusteredLightCullingComputeUboBounds", "imguiUIShader",
                     "simplePrimitiveUnlit", "debugUIShader"},
                    0,
                    {"OPAQUE", "TRANSPARENT", "SHADOWCASTER", "ZPREPASS"}}),
    [](const ::testing::TestParamInfo<ShippedFile>& info) { return std::string(info.param.name); });

// A pipeline holding only the storage-buffer light culler of the high-end pipeline (2048 lights), which
// looks its compute effect up by name: the file's.
class FileCullerPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    FileCullerPipeline(mwRenderer::LightManager* lights, std::uint32_t w, std::uint32_t h)
        : DefaultRenderPipelineBase(w, h), lights_(lights) {}

    void initializePipelineImpl() override {
        uniform.setPipelineConstant(4.0f);
        culler = new mwRenderer::ClusteredLightCullerRoutine(lights_, nullptr, false, 2048);
        addPipelineStageGroup("Light Routine", culler);
    }

    mwRenderer::ClusteredLightCullerRoutine* culler = nullptr;

private:
    mwRenderer::LightManager* lights_;
};

// The high file's culler dispatched on the device over the city's lights from the first camera's start on
// the main street, where street lamps stand in view: the tiles list point and spot lights of the array.
TEST(ShippedHighSceneOnDevice, TheFilesLightCullerListsTheCitysLampsInTiles) {
    gfxtest::Watchdog watchdog("high scene light culler");
    gfxtest::LogCapture log;
    _MwHandleMetal* handle = mwInitializeWithMetal(false, 0, nullptr);
    ASSERT_NE(handle, nullptr);
    constexpr std::uint32_t kWidth = 320, kHeight = 180; // 10 x 6 tiles, the last row partial
    {
        mwRenderer::RenderResourceManager manager(mwGetResourceManager(handle));
        auto renderer = std::make_unique<mwRenderer::Renderer>(mwGetScheduler(handle), &manager);
        Camera::active_cam = nullptr;

        mwBeginFrame(handle);
        std::unique_ptr<Scenario> scenario(NorvaneEngine::Loader::loadScene(MW_CONTENT_HIGH_SCENE, renderer.get()));
        ASSERT_TRUE(scenario) << log.text();
        ASSERT_TRUE(scenario->init()) << log.text();
        mwExecuteFrame(handle);

        FileCullerPipeline pipeline(renderer->getLightManager(), kWidth, kHeight);
        mwRenderer::RenderPipeline* pipelines[] = {&pipeline};
        ASSERT_TRUE(renderer->setupRenderPipelines(pipelines, 1, 1, nullptr, 0, 0)) << log.text();
        ASSERT_NE(pipeline.culler->getComputeRecorder(), nullptr) << log.text();

        float time = 0.0f;
        scenario->animator->jumpToFrame(30);
        for (int i = 0; i < 4; ++i) {
            mwBeginFrame(handle);
            time += 1.0f / 60.0f;
            scenario->update(time, 1.0f / 60.0f);
            mwExecuteFrame(handle);
        }
        ASSERT_EQ(Camera::active_cam, scenario->getCamera(0));

        const std::uint32_t tiles = pipeline.culler->getTilesX() * pipeline.culler->getTilesY();
        ASSERT_EQ(tiles, 60u);
        const mwGfx::MwBufferSlotResource slot = mwGetComputeNodeBufferSlotDefinition(pipeline.culler->getComputeNode(), 0);
        ASSERT_EQ(slot.size, std::uint64_t(tiles) * 1040);
        const std::vector<std::uint8_t> bytes =
            gfxtest::readBuffer(mwGetMetalDevice(handle), slot.buffer->buffer, slot.offset, slot.size);
        std::vector<std::uint32_t> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());

        const mwRenderer::GpuLightParameters& p = pipeline.culler->getParameterBlock();
        const std::uint32_t pointAndSpot = p.plainCounts[0] + p.plainCounts[1];
        ASSERT_GT(pointAndSpot, 2u) << "lamps and sign lights in the view";
        std::set<std::uint32_t> listed;
        std::uint32_t longest = 0;
        for (std::uint32_t t = 0; t < tiles; ++t) {
            const std::uint32_t* record = &words[t * 260];
            ASSERT_LE(record[0], 256u) << "tile " << t;
            longest = std::max(longest, record[0]);
            for (std::uint32_t i = 0; i < record[0]; ++i) {
                // Point and spot lights only: the directional lights sit behind them in the array.
                EXPECT_LT(record[4 + i], pointAndSpot) << "tile " << t;
                listed.insert(record[4 + i]);
            }
        }
        EXPECT_GE(listed.size(), 2u) << "street lamps in view";
        EXPECT_LT(longest, pointAndSpot) << "each tile lists only the lights that reach it";

        // Released outside a frame: a frame that executes the pipeline's stage without an update is a fault.
        mwWaitForPipelineCompletion(mwGetScheduler(handle));
        scenario.reset();
        renderer->shutdown();
        renderer.reset();
        manager.destroyPendingResources();
    }
    EXPECT_EQ(log.count("[ERROR]") + log.count("[FATAL ERROR]"), 0u) << log.text();
    EXPECT_FALSE(log.contains("Validation")) << log.text();
    mwShutdown(handle);
}

} // namespace
