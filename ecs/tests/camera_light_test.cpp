// Cameras: projections against matrices written out from their formulas, custom matrices, view from
// the transform or an explicit matrix, view-index assignment, the stored field order and cloning.
// Lights: the renderer light follows its entity, directions turn with the inverse transpose under
// unequal scaling, and the stored values survive disabling.

#include <gtest/gtest.h>

#include "ecs/Camera.h"
#include "ecs/ComponentManager.h"
#include "ecs/Light.h"

#include "SceneRenderSupport.h"
#include "ecs/Prefab.h"
#include "ecs/RenderablePrimitiveSystem.h"
#include "ecs/Scene.h"

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/Renderer.h"

#include <cmath>

using namespace mwScene;

namespace {

// Both indices run column first, as glm stores its matrices, so each inner brace of want is one
// column and the fourth brace holds the translation. A literal here therefore reads as the
// transpose of the matrix on paper. Taking want as a reference to a 4x4 array lets callers pass a
// braced list directly.
void expectMatrix(const glm::mat4& got, const float (&want)[4][4], float tolerance = 1e-5f) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(got[c][r], want[c][r], tolerance) << "column " << c << " row " << r;
        }
    }
}

} // namespace

TEST(CameraProjection, DefaultPerspectiveMatchesTheKnownValues) {
    Scene scene(nullptr, nullptr);
    Entity* e = scene.addEntity(true);
    Camera* camera = scene.getComponentManager()->addComponent<Camera>(e);
    // fov 0.785398, aspect 16/9, near 0.1, far 1000, columns M[c][r].
    const float want[4][4] = {{1.3579954f, 0, 0, 0}, {0, 2.4142141f, 0, 0}, {0, 0, -1.0002000f, -1}, {0, 0, -0.2000200f, 0}};
    // With f = 1 / tan(0.785398 / 2) = 2.41421 the entries are f / (16/9) = 1.3580, f itself,
    // -(1000 + 0.1) / (1000 - 0.1) = -1.0002 and -2 * 1000 * 0.1 / 999.9 = -0.20002. The -1 in the
    // third column copies -z into w for the perspective divide.
    expectMatrix(camera->getProjectionMatrix(), want);
    expectMatrix(camera->getViewMatrix(), {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}});
    EXPECT_EQ(camera->getCameraWorldPosition(), glm::vec3(0.0f));
}

TEST(CameraProjection, PerspectiveAndOrthographicFromTheirFormulas) {
    Scene scene(nullptr, nullptr);
    Camera* camera = scene.getComponentManager()->addComponent<Camera>(scene.addEntity(true));
    // fov 90 degrees: tan(fov/2) = 1; aspect 2, near 1, far 3.
    camera->setFoV(1.5707964f);
    camera->setAspectRatio(2.0f);
    camera->setClipNear(1.0f);
    camera->setClipFar(3.0f);
    // Here f is 1, so x scales by 1 / 2, depth by -(3 + 1) / (3 - 1) = -2, and the depth offset is
    // -2 * 3 * 1 / (3 - 1) = -3.
    expectMatrix(camera->getProjectionMatrix(), {{0.5f, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -2, -1}, {0, 0, -3, 0}});

    // l -2, r 4, b -1, t 3, n 1, f 11.
    camera->setProjectionMode(Orthographic);
    camera->setLeft(-2);
    camera->setRight(4);
    camera->setBottom(-1);
    camera->setTop(3);
    // The near plane keeps the 1 set for the perspective half, so the depth is 10: -2 / 10 = -0.2
    // and -(11 + 1) / 10 = -1.2. The width of 6 gives 2 / 6 and -(4 - 2) / 6, the height of 4
    // gives 2 / 4 and -(3 - 1) / 4.
    camera->setClipFar(11.0f);
    const glm::mat4& o = camera->getProjectionMatrix();
    expectMatrix(o, {{1.0f / 3, 0, 0, 0}, {0, 0.5f, 0, 0}, {0, 0, -0.2f, 0}, {-1.0f / 3, -0.5f, -1.2f, 1}});
    // The box corners land on the clip cube: (r, t, -n) -> (1, 1, -1), (l, b, -f) -> (-1, -1, 1).
    const glm::vec4 near = o * glm::vec4(4, 3, -1, 1);
    // An orthographic matrix leaves w at 1, so the results can be compared without a divide. For
    // this corner z is -0.2 * -11 - 1.2 = 1.
    const glm::vec4 far = o * glm::vec4(-2, -1, -11, 1);
    EXPECT_NEAR(near.x, 1, 1e-6f);
    EXPECT_NEAR(near.y, 1, 1e-6f);
    EXPECT_NEAR(near.z, -1, 1e-6f);
    EXPECT_NEAR(far.x, -1, 1e-6f);
    EXPECT_NEAR(far.y, -1, 1e-6f);
    EXPECT_NEAR(far.z, 1, 1e-6f);
}

TEST(CameraProjection, CustomMatrixSurvivesOnlyInACustomMode) {
    Scene scene(nullptr, nullptr);
    Camera* camera = scene.getComponentManager()->addComponent<Camera>(scene.addEntity(true));
    glm::mat4 p(2.0f);
    // The camera is still in its default perspective mode, where the matrix is computed from the
    // fields. Had this call taken effect, the next check would read 2 instead of 1.358.
    camera->setProjectionMatrix(p);
    EXPECT_NEAR(camera->getProjectionMatrix()[0][0], 1.3579954f, 1e-6f);
    // The value 2 is neither of the modes used above, so nothing is computed and the matrix set
    // next comes back unchanged. The mode has to be chosen first, as the set before it did not
    // show.
    camera->setProjectionMode(static_cast<CameraProjectionMode>(2));
    camera->setProjectionMatrix(p);
    EXPECT_EQ(camera->getProjectionMatrix(), p);
}

TEST(CameraView, FollowsTheTransformUntilAnExplicitMatrixIsChosen) {
    Scene scene(nullptr, nullptr);
    Entity* e = scene.addEntity(true);
    e->getTransform()->setLocalPosition({1, 2, 3});
    Camera* camera = scene.getComponentManager()->addComponent<Camera>(e);
    // The view is the inverse of the entity's placement: with no rotation that is just the negated
    // position in the last column.
    expectMatrix(camera->getViewMatrix(), {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {-1, -2, -3, 1}});
    EXPECT_EQ(camera->getCameraWorldPosition(), glm::vec3(1, 2, 3));

    // An eye at (0, 0, 5) turned a quarter about y: view = inverse(T(0,0,5) R_y(90)).
    const glm::mat4 view = {{0, 0, 1, 0}, {0, 1, 0, 0}, {-1, 0, 0, 0}, {5, 0, 0, 1}};
    // Storing the matrix does not switch to it. Both getters keep answering from the transform
    // until the flag is set two checks further down.
    camera->setExplicitViewMatrix(view);
    EXPECT_EQ(camera->getCameraWorldPosition(), glm::vec3(1, 2, 3));
    EXPECT_EQ(camera->getViewMatrix()[3], glm::vec4(-1, -2, -3, 1));
    camera->useExplicitViewMatrix(true);
    EXPECT_EQ(camera->getViewMatrix(), view);
    // The position now has to come from the explicit matrix, as the entity still stands at (1, 2,
    // 3). It is the negated translation turned back by the rotation: the dot products of (5, 0, 0)
    // with the three columns are 0, 0 and -5, which negate to (0, 0, 5).
    const glm::vec3 eye = camera->getCameraWorldPosition();
    EXPECT_NEAR(eye.x, 0, 1e-6f);
    EXPECT_NEAR(eye.y, 0, 1e-6f);
    EXPECT_NEAR(eye.z, 5, 1e-6f);
}

TEST(CameraView, ViewIndexTakesTheLastCameraAndLosesADestroyedOne) {
    Scene scene(nullptr, nullptr);
    ComponentManager* cm = scene.getComponentManager();
    RenderablePrimitiveSystem* system = scene._getRenderablePrimitiveSystem();
    Entity* e1 = scene.addEntity(true);
    Camera* first = cm->addComponent<Camera>(e1);
    Camera* second = cm->addComponent<Camera>(scene.addEntity(true));
    first->setAsActiveForViewIndex(0);
    EXPECT_EQ(system->getCamera(0), first);
    second->setAsActiveForViewIndex(0);
    // The first camera has already lost index 0 to the second. Giving it index 1 must not clear
    // slot 0, which now belongs to another camera.
    first->setAsActiveForViewIndex(1);
    EXPECT_EQ(system->getCamera(0), second);
    EXPECT_EQ(system->getCamera(1), first);
    ASSERT_TRUE(scene.removeEntity(e1));
    // removeEntity only marks the entity; the update destroys it and its camera. Slot 1 must then
    // be null rather than dangling, and slot 0 must stay as it was.
    scene.update();
    EXPECT_EQ(system->getCamera(1), nullptr);
    EXPECT_EQ(system->getCamera(0), second);
}

TEST(CameraSerializationRecord, FarIsStoredBeforeNearAndClonesFollowTheirTransform) {
    CameraSerialization record;
    // Comparing member addresses pins the layout of the record: fov, far, near, aspect ratio.
    // Swapping near and far in the struct would still compile, but would exchange the two values
    // in stored data.
    EXPECT_LT(reinterpret_cast<const char*>(&record.fov), reinterpret_cast<const char*>(&record.clipFar));
    EXPECT_LT(reinterpret_cast<const char*>(&record.clipFar), reinterpret_cast<const char*>(&record.clipNear));
    EXPECT_LT(reinterpret_cast<const char*>(&record.clipNear), reinterpret_cast<const char*>(&record.aspectRatio));

    Scene scene(nullptr, nullptr);
    Entity* source = scene.addEntity(true);
    Camera* camera = scene.getComponentManager()->addComponent<Camera>(source);
    camera->setClipNear(0.5f);
    camera->setClipFar(50.0f);
    camera->setFoV(1.0f);
    glm::mat4 explicitView(1.0f);
    explicitView[3] = glm::vec4(0, 0, -4, 1);
    camera->setExplicitViewMatrix(explicitView);
    camera->useExplicitViewMatrix(true);
    Prefab prefab;
    camera->addToPrefab(&prefab);
    CameraSerialization* s = prefab.getSerialization<CameraSerialization>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->clipFar, 50.0f);
    EXPECT_EQ(s->clipNear, 0.5f);

    // The target stands somewhere else than the source, so a clone that follows its own transform
    // can be told from one that still uses the copied matrix.
    Entity* target = scene.addEntity(true);
    target->getTransform()->setLocalPosition({7, 0, 0});
    s->cloneToEntity(*target);
    Camera* clone = firstComponentOf<Camera>(scene.getComponentManager(), target->getID());
    ASSERT_NE(clone, nullptr);
    // The explicit matrix is carried over but the choice to use it is not. Switching it on by hand
    // below brings the source's matrix back, whose translation of -4 without rotation puts the eye
    // at z = 4.
    EXPECT_FALSE(clone->isUsingExplicitViewMatrix());
    EXPECT_EQ(clone->getCameraWorldPosition(), glm::vec3(7, 0, 0));
    clone->useExplicitViewMatrix(true);
    EXPECT_EQ(clone->getViewMatrix(), explicitView);
    EXPECT_NEAR(clone->getCameraWorldPosition().z, 4.0f, 1e-6f);
    EXPECT_EQ(clone->getClipFar(), 50.0f);
    EXPECT_EQ(clone->getClipNear(), 0.5f);
    // Cloning assigns no view index; a camera has to be made active explicitly.
    EXPECT_EQ(scene._getRenderablePrimitiveSystem()->getCamera(0), nullptr);
}

// ---------------------------------------------------------------------------------------------------

namespace {

class LightScene : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the scene and its lights go while the renderer
    // they refer to still exists. Moving scene above fake would break that.
    scenetest::FakeRenderer fake;
    mwRenderer::Renderer& renderer = fake.renderer;
    Scene scene{&renderer, nullptr};

    Light* addLight(Entity* e, mwRenderer::Light::LightType type) {
        return scene.getComponentManager()->addComponent<Light>(e, type, false);
    }
};

// The tolerance is per component, because normalising and rotating leave small float errors.
// Values that are only stored and read back are compared exactly in the tests below.
void expectVec(glm::vec3 got, glm::vec3 want) {
    EXPECT_NEAR(got.x, want.x, 1e-5f);
    EXPECT_NEAR(got.y, want.y, 1e-5f);
    EXPECT_NEAR(got.z, want.z, 1e-5f);
}

} // namespace

TEST_F(LightScene, NewLightTakesTheManagersDefaults) {
    Light* light = addLight(scene.addEntity(true), mwRenderer::Light::Spot);
    ASSERT_NE(light->getRendererLight(), nullptr);
    EXPECT_EQ(light->getIntensity(), glm::vec3(1, 1, 1));
    EXPECT_EQ(light->getDirection(), glm::vec3(0, -1, 0));
    EXPECT_EQ(light->getRadius(), 0.0f);
    EXPECT_EQ(light->getAngleFallof(), glm::vec2(1, 0));
    EXPECT_EQ(light->getRendererLight()->getLightType(), mwRenderer::Light::Spot);
}

TEST_F(LightScene, SpotDirectionTurnsWithItsEntity) {
    Entity* e = scene.addEntity(true);
    Light* light = addLight(e, mwRenderer::Light::Spot);
    light->setDirection({0, 0, -1});
    // The glm constructor takes w first, and half of 90 degrees gives sqrt(0.5) for both w and y.
    // The turn takes (0, 0, -1) to (-1, 0, 0).
    e->getTransform()->setLocalRotation(glm::quat(std::sqrt(0.5f), 0, std::sqrt(0.5f), 0)); // 90 about y
    e->getTransform()->setLocalPosition({2, 3, 4});
    scene.update();
    expectVec(light->getRendererLight()->getDirection(), {-1, 0, 0});
    expectVec(glm::vec3(light->getRendererLight()->getPositionAndRadius()), {2, 3, 4});
}

TEST_F(LightScene, DirectionUnderANonUniformParentScaleUsesTheInverseTranspose) {
    Entity* parent = scene.addEntity(true);
    Entity* e = scene.addEntity(false);
    ASSERT_TRUE(e->getTransform()->setParent(parent));
    parent->getTransform()->setLocalScale({2, 1, 1});
    e->getTransform()->setLocalPosition({1, 0, 0});
    Light* light = addLight(e, mwRenderer::Light::Directional);
    light->setDirection({1, 1, 0});
    scene.update();
    // diag(2,1,1)^-T = diag(0.5,1,1): (0.5, 1, 0) / |(0.5, 1, 0)|, not (2, 1, 0) normalised.
    const float len = std::sqrt(0.25f + 1.0f);
    expectVec(light->getRendererLight()->getDirection(), {0.5f / len, 1.0f / len, 0});
    // The position goes through the world matrix itself, so the parent's scale of 2 moves local x
    // = 1 to 2. Only the direction needs the inverse transpose.
    expectVec(glm::vec3(light->getRendererLight()->getPositionAndRadius()), {2, 0, 0});

    // Uniform scale: the matrix itself, then normalised.
    parent->getTransform()->setLocalScale({3, 3, 3});
    // Only the parent changed, yet the child's light has to be refreshed by this update.
    scene.update();
    expectVec(light->getRendererLight()->getDirection(), {std::sqrt(0.5f), std::sqrt(0.5f), 0});
}

TEST_F(LightScene, PointLightsHaveNoDirection) {
    Entity* e = scene.addEntity(true);
    Light* light = addLight(e, mwRenderer::Light::Point);
    // The direction is set before the update on purpose: the type decides that the renderer light
    // gets zero, whatever was stored.
    light->setDirection({0, 0, 1});
    e->getTransform()->setLocalPosition({1, 1, 1});
    scene.update();
    EXPECT_EQ(light->getRendererLight()->getDirection(), glm::vec3(0.0f));
}

TEST_F(LightScene, DisablingKeepsTheStoredValuesAndEnablingUsesTheLocalPosition) {
    Entity* parent = scene.addEntity(true);
    Entity* e = scene.addEntity(false);
    ASSERT_TRUE(e->getTransform()->setParent(parent));
    parent->getTransform()->setLocalPosition({10, 0, 0});
    e->getTransform()->setLocalPosition({1, 0, 0});
    Light* light = addLight(e, mwRenderer::Light::Spot);
    light->setIntensity({4, 5, 6});
    light->setAngleFallof({0.9f, 0.5f});
    scene.update();
    light->setEnabled(false);
    EXPECT_EQ(light->getRendererLight(), nullptr);
    // There is no renderer light at this point, so the radius can only go into the component.
    // Enabling must build the new light from these stored values, including the 12.
    light->setRadius(12.0f);
    scene.update(); // the listener does nothing while disabled
    light->setEnabled(true);
    mwRenderer::Light* rl = light->getRendererLight();
    ASSERT_NE(rl, nullptr);
    EXPECT_EQ(rl->getIntensity(), glm::vec3(4, 5, 6));
    EXPECT_EQ(rl->getPositionAndRadius(), glm::vec4(1, 0, 0, 12)); // local, until the transform changes
    EXPECT_NEAR(rl->getSpotLightCosineFalloff().x, 0.9f, 1e-6f);
    // Marking the transform dirty makes the next update report it again, and the light then moves
    // to the world position 10 + 1 = 11.
    e->getTransform()->setDirty();
    scene.update();
    EXPECT_EQ(light->getRendererLight()->getPositionAndRadius(), glm::vec4(11, 0, 0, 12));

    light->setType(mwRenderer::Light::Directional);
    // The renderer light is fetched again instead of using rl, since changing the type may replace
    // the object.
    EXPECT_EQ(light->getRendererLight()->getLightType(), mwRenderer::Light::Directional);
    EXPECT_EQ(light->getRendererLight()->getIntensity(), glm::vec3(4, 5, 6));
}

TEST_F(LightScene, LightsGoWithTheirEntityAndCloneInOrder) {
    Entity* e = scene.addEntity(true);
    Light* a = addLight(e, mwRenderer::Light::Spot);
    Light* b = addLight(e, mwRenderer::Light::Point); // several lights on one entity are accepted
    ASSERT_NE(b, nullptr);
    a->setIntensity({2, 2, 2});
    a->setRadius(3.0f);
    a->setDirection({0, 0, -1});
    Prefab prefab;
    // The prefab holds its own records, one per light, so it can still be instantiated after the
    // source entity is destroyed below.
    prefab.createFrom(e);
    ASSERT_EQ(prefab.getSerializationCount<LightSerialization>(), 2u);

    ASSERT_TRUE(scene.removeEntity(e)); // both lights and the transform go in one update
    scene.update();
    Entity* copy = scene.createDynamicEntityFromPrefab(&prefab);
    ComponentManager::ComponentList* lights = scene.getComponentManager()->getComponentVector<Light>(copy->getID());
    ASSERT_NE(lights, nullptr);
    ASSERT_EQ(lights->size(), 2u);
    // The list holds base component pointers, hence the cast. Index 0 must be the spot light that
    // was added first. Its renderer values are checked without a scene update in between, so
    // cloning alone has to set them.
    Light* clone = static_cast<Light*>((*lights)[0]);
    EXPECT_EQ(clone->getType(), mwRenderer::Light::Spot);
    EXPECT_EQ(clone->getRendererLight()->getIntensity(), glm::vec3(2, 2, 2));
    EXPECT_EQ(clone->getRendererLight()->getPositionAndRadius().w, 3.0f);
    EXPECT_EQ(clone->getRendererLight()->getDirection(), glm::vec3(0, 0, -1));
}
