// Raycaster: rays against the spheres the renderer's chunks computed (hits, misses, an origin inside,
// a touching ray, scaled directions), the subset tag filter, results that accumulate over casts,
// the nearest entity with ties, static instances and primitives the renderer has not updated yet.

#include <gtest/gtest.h>

#include "SceneRenderSupport.h"

#include "ecs/Camera.h"
#include "ecs/ComponentManager.h"
#include "ecs/Meta.h"
#include "ecs/Prefab.h"
#include "ecs/Raycaster.h"
#include "ecs/RenderablePrimitive.h"
#include "ecs/Scene.h"

#include <vector>

using namespace mwScene;

namespace {

class RaycasterTest : public ::testing::Test {
protected:
    scenetest::FakeRenderer fake;
    Scene scene{&fake.renderer, nullptr};

    // Chunks compute their spheres only for a renderer that takes views: one, with a camera.
    void SetUp() override {
        fake.setViewCount(1);
        addCamera(scene);
    }
    static void addCamera(Scene& s) {
        s.getComponentManager()->addComponent<Camera>(s.addEntity(true))->setAsActiveForViewIndex(0);
    }

    // An entity at the given position drawing a mesh with a sphere of the given radius around its origin.
    Entity* ball(glm::vec3 at, float radius, uint32_t tag = 0xFFFFFFFFu) {
        Entity* e = scene.addEntity(true);
        e->getTransform()->setLocalPosition(at);
        firstComponentOf<Meta>(scene.getComponentManager(), e->getID())->setTag(tag);
        addPrimitive(e, radius);
        return e;
    }
    RenderablePrimitive* addPrimitive(Entity* e, float radius) {
        RenderablePrimitive* p = scene.getComponentManager()->addComponent<RenderablePrimitive>(e);
        p->setMesh(fake.mesh({0.0f, 0.0f, 0.0f, radius}));
        return p;
    }

    std::vector<Entity*> results(const Raycaster& r) {
        std::vector<Entity*> out(r.getResultCount());
        r.getAllResults(out.data());
        return out;
    }
};

} // namespace

TEST_F(RaycasterTest, RaysAgainstOneSphere) {
    Entity* e = ball({0.0f, 0.0f, 0.0f}, 1.0f);
    scene.update();
    struct Case {
        glm::vec3 origin;
        glm::vec3 direction;
        bool hit;
    } cases[] = {
        {{0, 0, 10}, {0, 0, -1}, true},      // straight at it
        {{0, 0, 10}, {0, 0, -5}, true},      // a longer direction gives the same answer
        {{0, 0, -10}, {0, 0, 1}, true},      // from the other side
        {{0.999f, 0, 10}, {0, 0, -1}, true}, // just inside the rim
        {{0, 0, 0.5f}, {0, 0, -1}, false},   // origin inside the sphere
        {{0, 0, 10}, {0, 0, 1}, false},      // pointing away
        {{1, 0, 10}, {0, 0, -1}, false},     // touches the rim only: b*b + a*(r*r - L.L) = 100 - 100
        {{2, 0, 10}, {0, 0, -1}, false},     // passes beside
        {{0, 10, 0}, {0, -1, 0.05f}, true},  // slanted, closest approach 0.5 at about (0, 0, 0.5)
    };
    for (const Case& c : cases) {
        Raycaster r = scene.createRaycaster();
        r.cast(c.origin, c.direction, 0xFFFFFFFFu);
        SCOPED_TRACE(testing::Message() << "origin " << c.origin.x << "," << c.origin.y << "," << c.origin.z);
        ASSERT_EQ(r.getResultCount(), c.hit ? 1u : 0u);
        if (c.hit) {
            EXPECT_EQ(results(r)[0], e);
        }
    }
}

TEST_F(RaycasterTest, SpheresFollowTheirEntityAtTheRenderersUpdate) {
    Entity* e = ball({5.0f, 0.0f, 0.0f}, 1.0f);
    scene.update();
    Raycaster atOrigin = scene.createRaycaster();
    atOrigin.cast({0, 0, 10}, {0, 0, -1}, 0xFFFFFFFFu);
    EXPECT_EQ(atOrigin.getResultCount(), 0u);
    Raycaster atFive = scene.createRaycaster();
    atFive.cast({5, 0, 10}, {0, 0, -1}, 0xFFFFFFFFu);
    EXPECT_EQ(atFive.getResultCount(), 1u);

    // Moved, but tested where the renderer last saw it until the next update.
    e->getTransform()->setLocalPosition({0.0f, 0.0f, 0.0f});
    Raycaster stale = scene.createRaycaster();
    stale.cast({5, 0, 10}, {0, 0, -1}, 0xFFFFFFFFu);
    EXPECT_EQ(stale.getResultCount(), 1u);
    scene.update();
    Raycaster fresh = scene.createRaycaster();
    fresh.cast({5, 0, 10}, {0, 0, -1}, 0xFFFFFFFFu);
    EXPECT_EQ(fresh.getResultCount(), 0u);
    fresh.cast({0, 0, 10}, {0, 0, -1}, 0xFFFFFFFFu);
    EXPECT_EQ(fresh.getResultCount(), 1u);
}

TEST_F(RaycasterTest, TagMustBeASubsetOfTheMask) {
    struct Case {
        uint32_t tag;
        uint32_t mask;
        bool found;
    } cases[] = {
        {0x1u, 0x3u, true},
        {0x1u, 0x1u, true},
        {0x1u, 0x2u, false},
        {0x3u, 0x1u, false}, // shares a bit but is not contained
        {0x0u, 0x0u, true},
        {0xFFFFFFFFu, 0x7FFFFFFFu, false},
        {0xFFFFFFFFu, 0xFFFFFFFFu, true},
    };
    for (const Case& c : cases) {
        Scene local(&fake.renderer, nullptr);
        addCamera(local);
        Entity* e = local.addEntity(true);
        firstComponentOf<Meta>(local.getComponentManager(), e->getID())->setTag(c.tag);
        local.getComponentManager()->addComponent<RenderablePrimitive>(e)->setMesh(fake.mesh({0, 0, 0, 1}));
        local.update();
        Raycaster r = local.createRaycaster();
        r.cast({0, 0, 10}, {0, 0, -1}, c.mask);
        EXPECT_EQ(r.getResultCount(), c.found ? 1u : 0u) << std::hex << "tag " << c.tag << " mask " << c.mask;
    }
}

TEST_F(RaycasterTest, NearestEntityByOriginDistanceWithTiesToTheFirst) {
    // b before a in the component order; both 1 left or right of the ray, radius 2: equal distance.
    Entity* b = ball({1.0f, 0.0f, 0.0f}, 2.0f);
    Entity* a = ball({-1.0f, 0.0f, 0.0f}, 2.0f);
    scene.update();
    Raycaster r = scene.createRaycaster();
    r.cast({0, 0, 10}, {0, 0, -1}, 0xFFFFFFFFu);
    ASSERT_EQ(results(r), (std::vector<Entity*>{b, a}));
    EXPECT_EQ(r.getNearestEntity(), b);

    // A second cast appends, and distances are measured from its origin: from (-0.5, 0, 20) a is nearer.
    r.cast({-0.5f, 0, 20}, {0, 0, -1}, 0xFFFFFFFFu);
    EXPECT_EQ(results(r), (std::vector<Entity*>{b, a, b, a}));
    EXPECT_EQ(r.getNearestEntity(), a);

    Raycaster none = scene.createRaycaster();
    none.cast({0, 50, 0}, {0, 1, 0}, 0xFFFFFFFFu);
    EXPECT_EQ(none.getResultCount(), 0u);
    EXPECT_EQ(none.getNearestEntity(), nullptr);
}

TEST_F(RaycasterTest, NearestIsByEntityOriginNotByWhereTheRayMeetsTheSphere) {
    // The big sphere is met first along the ray (at z = 6), but its entity's origin is farther.
    Entity* big = ball({0.0f, 0.0f, -4.0f}, 10.0f);
    Entity* small = ball({0.0f, 0.0f, 2.0f}, 0.5f);
    scene.update();
    Raycaster r = scene.createRaycaster();
    r.cast({0, 0, 16.5f}, {0, 0, -1}, 0xFFFFFFFFu);
    ASSERT_EQ(r.getResultCount(), 2u);
    EXPECT_EQ(results(r)[0], big);
    EXPECT_EQ(r.getNearestEntity(), small);
}

TEST_F(RaycasterTest, EachHitPrimitiveOfAnEntityCounts) {
    Entity* e = ball({0.0f, 0.0f, 0.0f}, 1.0f);
    addPrimitive(e, 3.0f);
    Entity* other = ball({0.0f, 0.0f, 0.0f}, 1.0f);
    scene.update();
    Raycaster r = scene.createRaycaster();
    r.cast({2, 0, 10}, {0, 0, -1}, 0xFFFFFFFFu); // only the radius-3 sphere
    EXPECT_EQ(results(r), (std::vector<Entity*>{e}));
    Raycaster both = scene.createRaycaster();
    both.cast({0, 0, 10}, {0, 0, -1}, 0xFFFFFFFFu);
    EXPECT_EQ(results(both), (std::vector<Entity*>{e, e, other}));
}

TEST_F(RaycasterTest, PrimitivesNotYetUpdatedAndRemovedEntitiesAreNotHit) {
    Entity* first = ball({0.0f, 0.0f, 0.0f}, 1.0f);
    scene.update();
    // Created after the renderer's last update: no sphere of its own yet.
    ball({0.0f, 0.0f, 0.0f}, 1.0f);
    ball({0.0f, 0.0f, 0.0f}, 1.0f);
    Raycaster r = scene.createRaycaster();
    r.cast({0, 0, 10}, {0, 0, -1}, 0xFFFFFFFFu);
    EXPECT_EQ(results(r), (std::vector<Entity*>{first}));

    scene.removeEntity(first);
    Raycaster pending = scene.createRaycaster();
    pending.cast({0, 0, 10}, {0, 0, -1}, 0xFFFFFFFFu);
    EXPECT_EQ(pending.getResultCount(), 0u);
}

TEST_F(RaycasterTest, StaticInstanceIsHitUntilItsRootIsRemoved) {
    Prefab prefab;
    prefab.addSerialization<MetaSerialization>()->setName("PrefabRoot");
    prefab.addSerialization<TransformSerialization>();
    RenderablePrimitiveSerialization* drawn = prefab.addSerialization<RenderablePrimitiveSerialization>();
    drawn->setMesh(fake.mesh({0.0f, 0.0f, 0.0f, 1.0f}));
    Entity* instance = scene.createStaticEntityFromPrefab(&prefab);
    scene.update();
    ASSERT_EQ(scene._getRenderablePrimitiveSystem()->getStaticRenderChunkCount(), 1u);
    Raycaster r = scene.createRaycaster();
    r.cast({0, 0, 10}, {0, 0, -1}, 0xFFFFFFFFu);
    EXPECT_EQ(results(r), (std::vector<Entity*>{instance}));

    ASSERT_TRUE(scene.removeEntity(instance));
    EXPECT_EQ(scene._getRenderablePrimitiveSystem()->getStaticRenderChunks()[0], nullptr);
    Raycaster after = scene.createRaycaster();
    after.cast({0, 0, 10}, {0, 0, -1}, 0xFFFFFFFFu);
    EXPECT_EQ(after.getResultCount(), 0u);
}
