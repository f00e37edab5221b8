// The shipped simple scene on the device (lavapipe, validation on): loaded with the scene loader, the
// file's effects become device pipelines, and the scenario initialises its render chunk, depth-pass
// materials (the foliage ones with real descriptor sets) and renderer lights on the graphics layer and
// plays frames without an error.

#include "content/lib/SceneBuilder.h"
#include "gfx/MarrowGraphics.h"
#include "gfx/tests/gpu_test_support.h"
#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "src/loader/AssetLoader.h"
#include "src/loader/SceneLoader.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Scenario.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace NorvaneEngine::Scene;

// The graphics layer, resource manager and renderer a scene is loaded into; closed in the order the
// engine tears them down.
struct DeviceSession {
    _MwHandleMetal* handle = mwInitializeWithMetal(false, 0, nullptr);
    std::unique_ptr<mwRenderer::RenderResourceManager> manager;
    std::unique_ptr<mwRenderer::Renderer> renderer;

    DeviceSession() {
        if (handle != nullptr) {
            manager = std::make_unique<mwRenderer::RenderResourceManager>(mwGetResourceManager(handle));
            renderer = std::make_unique<mwRenderer::Renderer>(mwGetScheduler(handle), manager.get());
        }
        Camera::active_cam = nullptr;
    }
    std::unique_ptr<Scenario> load(const std::string& path) {
        return std::unique_ptr<Scenario>(NorvaneEngine::Loader::loadScene(path.c_str(), renderer.get()));
    }
    // Drops the scenario and the renderer; the resources still pending afterwards.
    uint64_t close(std::unique_ptr<Scenario>& scenario) {
        mwBeginFrame(handle);
        scenario.reset();
        mwExecuteFrame(handle);
        renderer->shutdown();
        renderer.reset();
        manager->destroyPendingResources();
        return manager->getPendingCount();
    }
    ~DeviceSession() {
        renderer.reset();
        manager.reset();
        if (handle != nullptr) {
            mwShutdown(handle);
        }
    }
};

TEST(ShippedSceneGpu, InitialisesAndPlaysOnTheDevice) {
    gfxtest::Watchdog watchdog("shipped scene on the device");
    gfxtest::LogCapture log;
    {
        DeviceSession session;
        ASSERT_NE(session.handle, nullptr);
        _MwHandleMetal* handle = session.handle;
        mwRenderer::RenderResourceManager& manager = *session.manager;
        mwRenderer::Renderer* renderer = session.renderer.get();

        mwBeginFrame(handle);
        std::unique_ptr<Scenario> scenario = session.load(MW_CONTENT_SIMPLE_SCENE);
        ASSERT_TRUE(scenario) << log.text();
        ASSERT_TRUE(scenario->init()) << log.text();
        mwExecuteFrame(handle);

        // Every effect of the file became a device pipeline (the shaders translate for the platform).
        for (const auto& effect : scenario->getAssetLoader()->getEffects()) {
            EXPECT_TRUE(effect->getGraphicsShaderPipeline() != nullptr ||
                        effect->getComputeShaderPipeline() != nullptr);
        }

        // Every foliage depth material got a descriptor set of its effect's set 2.
        const uint64_t prepass = manager.getRenderTypeIDForName("ZPREPASS");
        const mwRenderer::Effect* zPrePassFoliage = manager.getEffectForName("zPrePassFoliage").get();
        int foliageSets = 0;
        for (const RenderObject* object : scenario->getRenderObjects()) {
            const mwRenderer::RenderPrimitive* primitive = object->getPrimitive();
            for (uint64_t i = 0; i < primitive->getMaterialCount(); ++i) {
                const mwRenderer::Material* material = primitive->getMaterial(i);
                if (material->getRenderTypeId() == prepass && material->getEffect() == zPrePassFoliage) {
                    EXPECT_NE(material->getDescriptorSet(2), nullptr) << object->getName();
                    ++foliageSets;
                }
            }
        }
        EXPECT_GE(foliageSets, 10);

        // Frames across the cut: the renderer's chunk and light updates on the device.
        float time = 0.0f;
        for (uint32_t frame : {0u, mwContent::kCameraCutFrame - 1, mwContent::kCameraCutFrame + 1}) {
            scenario->animator->jumpToFrame(frame);
            for (int i = 0; i < 3; ++i) {
                mwBeginFrame(handle);
                time += 1.0f / 60.0f;
                scenario->update(time, 1.0f / 60.0f);
                mwExecuteFrame(handle);
            }
        }
        EXPECT_EQ(Camera::active_cam, scenario->getCamera(1));
        EXPECT_EQ(renderer->getLightManager()->lightCount, scenario->getLights().size());

        EXPECT_EQ(session.close(scenario), 0u);
    }
    EXPECT_EQ(log.count("[ERROR]") + log.count("[FATAL ERROR]"), 0u) << log.text();
}

// The ASTC and ETC2 files load where the device samples their compression; elsewhere (lavapipe) the
// loader refuses their textures with a message naming the format and the device, and nothing crashes.
TEST(ShippedSceneGpu, MobileCompressionsLoadOnlyWhereTheDeviceHasThem) {
    gfxtest::Watchdog watchdog("mobile compressions on the device");
    const std::vector<mtl::DeviceInfo> devices = mtl::Device::copyAllDevices();
    ASSERT_FALSE(devices.empty());
    struct Case {
        const char* file;
        bool astc;
    };
    for (const Case& c : {Case{"simple_etc2.qar", false}, Case{"simple_astc.qar", true}}) {
        SCOPED_TRACE(c.file);
        const bool supported =
            c.astc ? devices.front().textureCompressionAstcLdr : devices.front().textureCompressionEtc2;
        gfxtest::LogCapture log;
        DeviceSession session;
        ASSERT_NE(session.handle, nullptr);
        mwBeginFrame(session.handle);
        std::unique_ptr<Scenario> scenario = session.load(std::string(MW_CONTENT_ASSET_DIR) + c.file);
        mwExecuteFrame(session.handle);
        EXPECT_EQ(scenario != nullptr, supported) << log.text();
        if (!supported) {
            EXPECT_NE(log.text().find(devices.front().name), std::string::npos) << log.text();
        }
        EXPECT_EQ(session.close(scenario), 0u);
    }
}

} // namespace
