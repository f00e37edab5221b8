// The shipped simple scene, loaded with the scene loader into a scenario over the recording graphics
// stand-in: its timeline, cameras, lights and the materials of its render objects, and the flight with
// its cut and zoom played through the scenario.

#include "content/lib/SceneBuilder.h"
#include "src/scenario/tests/SceneTestSupport.h"

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/RenderPrimitive.h"
#include "mwRenderer/src/StaticRenderChunk.h"
#include "src/loader/SceneLoader.h"
#include "src/scenario/Animator.h"
#include "src/scenario/Scenario.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace NorvaneEngine::Scene;

TEST(ShippedSceneLoad, GivesAScenarioWithTheFlightCamerasLightsAndMaterials) {
    scenetest::RendererRig rig;
    Camera::active_cam = nullptr;
    LogCapture log;
    std::unique_ptr<Scenario> scenario(
        NorvaneEngine::Loader::loadScene(MW_CONTENT_SIMPLE_SCENE, &rig.renderer));
    ASSERT_TRUE(scenario) << log.text();
    ASSERT_TRUE(scenario->init()) << log.text();
    EXPECT_FALSE(log.contains("[ERROR] ")) << log.text();
    EXPECT_FALSE(log.contains("[FATAL ERROR] ")) << log.text();
    EXPECT_FALSE(log.contains("Bounding sphere is zero")) << log.text();

    // The timeline: at least 3000 frames, past the work-group pre-run's frame 2100.
    mwGfx::Animator* animator = scenario->animator;
    ASSERT_NE(animator, nullptr);
    EXPECT_GE(animator->maxFrameCount(), 3000u);
    EXPECT_EQ(animator->frameCount(), animator->maxFrameCount());

    // Two cameras, the first active; the focus object the depth-of-field tuner looks for.
    ASSERT_EQ(scenario->getCameras().size(), 2u);
    Camera* main = scenario->getCamera(0);
    Camera* orbit = scenario->getCamera(1);
    EXPECT_EQ(Camera::active_cam, main);
    EXPECT_NE(scenario->root.findFromChildren("MainCamera_v2_Focus", true), nullptr);

    // Lights: one directional sun, which casts the shadows, and dozens of point and spot lights, each
    // with its renderer light.
    int directional = 0, local = 0, shadowCasters = 0;
    for (const LightObject* light : scenario->getLights()) {
        (light->getLightType() == LightObject::Directional ? directional : local)++;
        shadowCasters += light->getCastsShadow() ? 1 : 0;
        EXPECT_NE(light->getLight(), nullptr) << light->getName();
    }
    EXPECT_EQ(directional, 1);
    EXPECT_GE(local, 24);
    EXPECT_EQ(shadowCasters, 1);
    rig.renderer.getLightManager()->update();
    EXPECT_EQ(rig.renderer.getLightManager()->lightCount, scenario->getLights().size());

    // Materials: every render object is in the one static chunk; opaque ones get the shared shadow and
    // prepass materials, foliage ones their own alpha-tested pair, transparent ones neither.
    mwRenderer::RenderResourceManager& manager = rig.manager;
    const uint64_t opaque = manager.getRenderTypeIDForName("OPAQUE");
    const uint64_t foliage = manager.getRenderTypeIDForName("FOLIAGE");
    const uint64_t transparent = manager.getRenderTypeIDForName("TRANSPARENT");
    const uint64_t shadow = manager.getRenderTypeIDForName("SHADOWCASTER");
    const uint64_t prepass = manager.getRenderTypeIDForName("ZPREPASS");
    const mwRenderer::Effect* shadowCaster = manager.getEffectForName("shadowCaster").get();
    const mwRenderer::Effect* shadowCasterFoliage = manager.getEffectForName("shadowCasterFoliage").get();
    ASSERT_GE(scenario->getRenderObjects().size(), 200u);
    ASSERT_EQ(scenario->getRenderChunks().size(), 1u);
    EXPECT_EQ(
        static_cast<mwRenderer::StaticRenderChunk*>(scenario->getRenderChunks()[0])->getPrimitiveCount(),
        scenario->getRenderObjects().size());
    int opaqueObjects = 0, foliageObjects = 0, transparentObjects = 0;
    for (const RenderObject* object : scenario->getRenderObjects()) {
        const mwRenderer::RenderPrimitive* primitive = object->getPrimitive();
        ASSERT_NE(primitive, nullptr);
        const uint64_t own = object->getMaterials().size();
        ASSERT_GE(primitive->getMaterialCount(), own);
        const uint64_t type = primitive->getMaterial(0)->getRenderTypeId();
        const uint64_t extra = primitive->getMaterialCount() - own;
        if (type == opaque || type == foliage) {
            ASSERT_EQ(extra, 2u) << object->getName();
            EXPECT_EQ(primitive->getMaterial(own)->getRenderTypeId(), shadow) << object->getName();
            EXPECT_EQ(primitive->getMaterial(own + 1)->getRenderTypeId(), prepass) << object->getName();
            EXPECT_EQ(primitive->getMaterial(own)->getEffect(),
                      type == opaque ? shadowCaster : shadowCasterFoliage)
                << object->getName();
            (type == opaque ? opaqueObjects : foliageObjects)++;
        } else {
            EXPECT_EQ(extra, 0u) << object->getName();
            transparentObjects += type == transparent ? 1 : 0;
        }
    }
    EXPECT_GE(opaqueObjects, 100);
    EXPECT_GE(foliageObjects, 10);
    EXPECT_GE(transparentObjects, 3);
    // The sky cubemap of "sky_material" and the effects the passes look up by name.
    EXPECT_TRUE(manager.getTextureWithSemantic(mwRenderer::TEXTURE_SEMANTIC_SKY));
    for (const char* name : {"environmentDefault", "opaqueLitDefault", "zPrePass", "zPrePassFoliage"}) {
        EXPECT_TRUE(manager.getEffectForName(name)) << name;
    }

    // The flight: camera A until the cut, then B, whose field of view narrows during its zoom.
    scenario->update(0.0f, 0.0f);
    const float orbitFov = orbit->getFoV();
    const struct {
        uint32_t frame;
        const Camera* camera;
    } rows[] = {{10, main},
                {mwContent::kCameraCutFrame - 10, main},
                {mwContent::kCameraCutFrame + 10, orbit},
                {mwContent::kZoomEndFrame + 10, orbit}};
    for (const auto& row : rows) {
        animator->jumpToFrame(row.frame);
        scenario->update(0.0f, 0.0f);
        EXPECT_EQ(Camera::active_cam, row.camera) << "frame " << row.frame;
        ASSERT_FALSE(rig.pipeline.views.empty());
        const glm::vec3 position = rig.pipeline.views.back().cameraPosition;
        EXPECT_EQ(position, glm::vec3(row.camera->getModelMatrix()[3])) << "frame " << row.frame;
    }
    EXPECT_FLOAT_EQ(orbit->getFoV(), 0.5f);
    EXPECT_LT(orbit->getFoV(), orbitFov);

    // One loop at the benchmark's fixed step comes back to frame 0 and camera A.
    animator->jumpToFrame(0);
    float time = 0.0f;
    while (animator->loopCount() == 0 && time < 200.0f) {
        time += 1.0f / 60.0f;
        scenario->update(time, 1.0f / 60.0f);
    }
    EXPECT_EQ(animator->loopCount(), 1u);
    EXPECT_EQ(animator->currentFrame(), 0u);
    EXPECT_EQ(Camera::active_cam, main);
    EXPECT_NEAR(time * 60.0f, float(animator->maxFrameCount()), 3.0f);
}

} // namespace
