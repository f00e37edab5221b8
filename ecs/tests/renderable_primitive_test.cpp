// Renderable primitives and their system on a renderer over the recording graphics fake: views from the
// cameras of their index (and the error for a missing one), dynamic chunks of 128, base materials per
// render type, static prefab instances (binding, visibility, removal with their root or an ancestor),
// the zero bounding-sphere warning and primitives that follow their entity.

#include <gtest/gtest.h>

#include "SceneRenderSupport.h"

#include "mwRenderer/src/tests/fake/ExhaustedSets.h"

#include "ecs/Camera.h"
#include "ecs/ComponentManager.h"
#include "ecs/Meta.h"
#include "ecs/Prefab.h"
#include "ecs/RenderablePrimitive.h"
#include "ecs/Scene.h"

#include "mwRenderer/src/DynamicRenderChunk.h"
#include "mwRenderer/src/StaticRenderChunk.h"

#include <glm/gtc/matrix_transform.hpp>

#include <vector>

using namespace mwScene;
using mwRenderer::Material;
using mwRenderer::SharedPtr;

namespace {

// Keeps a copy of the views of each frame.
class ViewRecorder final : public mwRenderer::RenderPipeline {
public:
    void initialize(mwRenderer::RenderPipelineInitializeContext const&) override {}
    void postInitialize() override {}
    void deinitialize() override {}
    void prepare() override {}
    void updateRenderSets(RenderSetUpdate const&) override {}
    // The context gives a pointer and a count; the views are copied by value so that a test can
    // compare them after the update has returned.
    void update(mwRenderer::UpdateContext const& context) override {
        frames.emplace_back(context.views, context.views + context.viewCount);
    }
    // The outer index is the update, the inner one the view: frames[1][0] is view 0 of the second
    // update.
    std::vector<std::vector<mwRenderer::ViewSetup>> frames;
};

// The order of the members matters: each is built from the ones above it, and they are destroyed
// from the bottom up, so the scene goes before the renderer it points to.
class RenderablePrimitiveTest : public ::testing::Test {
protected:
    ViewRecorder recorder; // outlives the renderer's shut-down
    scenetest::FakeRenderer fake;
    Scene scene{&fake.renderer, nullptr};
    // Borrowed from the scene, so it must be declared after it.
    RenderablePrimitiveSystem* system = scene._getRenderablePrimitiveSystem();

    void SetUp() override {
        // The depth materials are made from these effects, which are looked up by name. The test
        // for missing effects therefore does not use this fixture.
        fake.addBaseEffects();
        mwRenderer::RenderPipeline* pipelines[1] = {&recorder};
        fake.setViewCount(1, pipelines, 1);
    }

    // Puts the camera on an entity of its own; tests move or remove it through getEntity().
    Camera* camera(unsigned long viewIndex) {
        Camera* c = scene.getComponentManager()->addComponent<Camera>(scene.addEntity(true));
        c->setAsActiveForViewIndex(viewIndex);
        return c;
    }

    // The primitive starts with neither mesh nor material, and it is not shown until it gets a
    // mesh.
    RenderablePrimitive* dynamicPrimitive(Entity* e) {
        return scene.getComponentManager()->addComponent<RenderablePrimitive>(e);
    }

    // A prefab node with a name and, when drawn, one primitive of the given material.
    Prefab* node(const char* name, SharedPtr<Material> material) {
        // The caller owns the node until addChild hands it to a parent. A test that builds a tree
        // deletes only its root.
        Prefab* p = new Prefab();
        p->addSerialization<MetaSerialization>()->setName(name);
        p->addSerialization<TransformSerialization>();
        // A null material gives a node that draws nothing, so it takes no place among the
        // primitives of a static chunk.
        if (material) {
            RenderablePrimitiveSerialization* r = p->addSerialization<RenderablePrimitiveSerialization>();
            r->setMesh(fake.mesh({0.0f, 0.0f, 0.0f, 1.0f}));
            r->createMaterials(1)[0] = material;
        }
        return p;
    }
};

// glm indexes the column first, and the failure message names the element in that order. The
// tolerance is absolute and applies to each element.
void expectMatrix(const glm::mat4& got, const glm::mat4& want) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(got[c][r], want[c][r], 1e-6f) << "column " << c << " row " << r;
        }
    }
}

} // namespace

TEST_F(RenderablePrimitiveTest, ViewsComeFromTheCameraOfTheirIndex) {
    mwRenderer::RenderPipeline* pipelines[1] = {&recorder};
    // Replaces the single view from SetUp with two. Only index 0 gets a camera, so one update
    // shows both the normal and the fallback case.
    fake.setViewCount(2, pipelines, 1);
    Camera* c = camera(0);
    c->setClipNear(0.5f);
    c->setClipFar(50.0f);
    c->getEntity()->getTransform()->setLocalPosition({1.0f, 2.0f, 3.0f});
    scenetest::LogCapture log;
    scene.update();

    ASSERT_EQ(recorder.frames.size(), 1u);
    ASSERT_EQ(recorder.frames[0].size(), 2u);
    const mwRenderer::ViewSetup& v0 = recorder.frames[0][0];
    const glm::mat4 p = c->getProjectionMatrix();
    // Depth from [-1, 1] to [0, 1]: z' = 0.5 z + 0.5 w, every other row unchanged.
    glm::mat4 mapped = p;
    for (int col = 0; col < 4; ++col) {
        // The row for z mixes in the row for w: with w = 1, z = -1 becomes 0 and z = 1 stays 1.
        mapped[col][2] = 0.5f * p[col][2] + 0.5f * p[col][3];
    }
    expectMatrix(v0.projection, mapped);
    // The camera's own matrix is passed on beside the mapped one, still with depth from -1 to 1.
    expectMatrix(v0.cameraProjection, p);
    // The view is the inverse of the camera's transform, which for a pure translation is the
    // negated position.
    expectMatrix(v0.view, glm::translate(glm::mat4(1.0f), glm::vec3(-1.0f, -2.0f, -3.0f)));
    EXPECT_EQ(v0.cameraPosition, glm::vec4(1.0f, 2.0f, 3.0f, 1.0f));
    EXPECT_EQ(v0.zNear, 0.5f);
    EXPECT_EQ(v0.zFar, 50.0f);

    const mwRenderer::ViewSetup& v1 = recorder.frames[0][1];
    // A view without a camera still gets defined values: identity matrices, a position of zero (w
    // included) and planes at 0.1 and 1.
    expectMatrix(v1.projection, glm::mat4(1.0f));
    expectMatrix(v1.cameraProjection, glm::mat4(1.0f));
    expectMatrix(v1.view, glm::mat4(1.0f));
    EXPECT_EQ(v1.cameraPosition, glm::vec4(0.0f));
    EXPECT_EQ(v1.zNear, 0.1f);
    EXPECT_EQ(v1.zFar, 1.0f);
    // The error names the index and is written once per update for each view that lacks a camera.
    EXPECT_EQ(log.countContaining("renderer was configured to take 2 views but there was no active camera for index 1"), 1u);
    EXPECT_EQ(log.countContaining("no active camera for index 0"), 0u);

    // Its entity removed, the camera of view 0 is gone from the next frame on.
    scene.removeEntity(c->getEntity());
    scene.update();
    EXPECT_EQ(log.countContaining("renderer was configured to take 2 views but there was no active camera for index 0"), 1u);
    // The log spans both updates and view 1 had no camera in either, so its count is 2 while that
    // of view 0 is 1.
    EXPECT_EQ(log.countContaining("no active camera for index 1"), 2u);
    ASSERT_EQ(recorder.frames.size(), 2u);
    // 1 is the fallback's far plane; the removed camera had 50, so nothing of it is left over from
    // the first frame.
    EXPECT_EQ(recorder.frames[1][0].zFar, 1.0f);
}

TEST_F(RenderablePrimitiveTest, DynamicPrimitivesShareChunksOf128AndReuseFreedSlots) {
    camera(0);
    std::vector<RenderablePrimitive*> made;
    // 129 is the smallest number that needs a second chunk: indices 0 to 127 fill the first and
    // 128 opens the next.
    for (int i = 0; i < 129; ++i) {
        made.push_back(dynamicPrimitive(scene.addEntity(true)));
    }
    ASSERT_EQ(system->getDynamicRenderChunkCount(), 2u);
    EXPECT_EQ(made[127]->getChunkIndex(), 0u);
    EXPECT_EQ(made[128]->getChunkIndex(), 1u);
    EXPECT_EQ(system->getDynamicRenderChunks()[0]->getAlivePrimitiveCount(), 128u);
    EXPECT_EQ(system->getDynamicRenderChunks()[1]->getAlivePrimitiveCount(), 1u);

    // This one lies in the full first chunk, so its removal leaves the only gap there.
    scene.removeEntity(made[5]->getEntity());
    scene.update();
    EXPECT_EQ(system->getDynamicRenderChunks()[0]->getAlivePrimitiveCount(), 127u);
    RenderablePrimitive* again = dynamicPrimitive(scene.addEntity(true));
    // Both chunks have room now, one slot in the first and 127 in the second; the gap in the
    // earlier chunk is filled first.
    EXPECT_EQ(again->getChunkIndex(), 0u);
    EXPECT_EQ(system->getDynamicRenderChunkCount(), 2u);
}

TEST_F(RenderablePrimitiveTest, BaseMaterialsByRenderType) {
    // Made-up handles: the test only compares these pointers and never reads through them.
    auto* view = reinterpret_cast<mwGfx::_MwImageView*>(0x100);
    auto* sampler = reinterpret_cast<mwGfx::_MwSampler*>(0x10);
    const SharedPtr<Material> opaque = fake.material("OPAQUE");
    const SharedPtr<Material> leaves = fake.texturedFoliage(view, sampler);
    // Foliage without a texture, the counterpart to leaves: it gets no base materials, as the loop
    // further down checks.
    const SharedPtr<Material> bareFoliage = fake.material("FOLIAGE");
    const SharedPtr<Material> glass = fake.material("TRANSPARENT");
    const uint64_t shadow = fake.typeId("SHADOWCASTER");
    const uint64_t prepass = fake.typeId("ZPREPASS");

    scenetest::LogCapture log;
    // One opaque material in the list is enough for the opaque pair, and the foliage beside it
    // adds no second pair: 2 + 2 = 4.
    std::vector<SharedPtr<Material>> withOpaque{opaque, leaves};
    system->addBaseMaterials(withOpaque);
    ASSERT_EQ(withOpaque.size(), 4u);
    // The pair is appended behind the list's own materials, shadow caster first and depth pre-pass
    // second.
    EXPECT_EQ(withOpaque[2]->getRenderTypeId(), shadow);
    EXPECT_EQ(withOpaque[3]->getRenderTypeId(), prepass);
    EXPECT_EQ(withOpaque[2]->getEffect(), fake.manager.getEffectForName("shadowCaster").get());
    EXPECT_EQ(withOpaque[3]->getEffect(), fake.manager.getEffectForName("zPrePass").get());
    // Opaque lists share one pair.
    std::vector<SharedPtr<Material>> secondOpaque{opaque};
    system->addBaseMaterials(secondOpaque);
    ASSERT_EQ(secondOpaque.size(), 3u);
    // The pointers are compared, not just the types: a second list must get the very same
    // materials, not equal copies.
    EXPECT_EQ(secondOpaque[1].get(), withOpaque[2].get());
    EXPECT_EQ(secondOpaque[2].get(), withOpaque[3].get());

    // A textured foliage material gets a pair of its own that samples its texture.
    std::vector<SharedPtr<Material>> foliage{leaves};
    system->addBaseMaterials(foliage);
    ASSERT_EQ(foliage.size(), 3u);
    EXPECT_EQ(foliage[1]->getRenderTypeId(), shadow);
    EXPECT_EQ(foliage[2]->getRenderTypeId(), prepass);
    EXPECT_EQ(foliage[1]->getEffect(), fake.manager.getEffectForName("shadowCasterFoliage").get());
    EXPECT_EQ(foliage[2]->getEffect(), fake.manager.getEffectForName("zPrePassFoliage").get());
    EXPECT_NE(foliage[1].get(), withOpaque[2].get());
    // Indices 1 and 2 are the appended pair; index 0 is the foliage material itself.
    for (int i : {1, 2}) {
        mwGfx::_MwImageView* const* views = nullptr;
        mwGfx::_MwSampler* const* samplers = nullptr;
        // The call fills both pointers through references. They start as null so that a material
        // without the texture is noticed before anything is read through them.
        foliage[i]->fetchCachedImageViewForSemantic(7, 0, views, samplers);
        ASSERT_NE(views, nullptr);
        EXPECT_EQ(*views, view);
        EXPECT_EQ(*samplers, sampler);
    }

    // Elements of an initializer list are const, so each list is copied for addBaseMaterials to
    // work on. Untextured foliage, a transparent material and an empty list must all come back
    // with the size they had.
    for (std::vector<SharedPtr<Material>> unchanged :
         {std::vector<SharedPtr<Material>>{bareFoliage}, std::vector<SharedPtr<Material>>{glass},
          std::vector<SharedPtr<Material>>{}}) {
        const size_t before = unchanged.size();
        system->addBaseMaterials(unchanged);
        EXPECT_EQ(unchanged.size(), before);
    }
    // Our content has no velocity pass: said once each, nothing else missing.
    EXPECT_EQ(log.countContaining("no effect \"velocityPassCommon\""), 1u);
    EXPECT_EQ(log.countContaining("no effect \"velocityPassFoliage\""), 1u);
    // The log covers all six calls above. A total of 2 shows that a missing effect is remembered,
    // not reported per call, and that the depth effects were all found.
    EXPECT_EQ(log.countContaining("no effect"), 2u);
}

// The graphics layer gives no set for the first foliage depth material: that pass is left out with an error,
// and no material without its set reaches the list. The next one comes from a fresh pool and is kept.
TEST_F(RenderablePrimitiveTest, AFoliageDepthMaterialThatGetsNoSetIsLeftOut) {
    // The foliage has to be textured, since only then are depth materials made for it, each
    // needing a descriptor set.
    const SharedPtr<Material> leaves = fake.texturedFoliage(reinterpret_cast<mwGfx::_MwImageView*>(0x100),
                                                            reinterpret_cast<mwGfx::_MwSampler*>(0x10));
    // Has to come before addBaseMaterials, so that the shadow material, which is made first, meets
    // the used-up pool. If the pool could not be used up, the checks below would prove nothing.
    ASSERT_TRUE(fakegfx::exhaustDescriptorSets(fake.manager,
                                               *fake.manager.getEffectForName("shadowCasterFoliage"), 2));
    scenetest::LogCapture log;
    std::vector<SharedPtr<Material>> list{leaves};
    system->addBaseMaterials(list);
    // One material of its own and one base material. The pre-pass moves up to index 1, where the
    // shadow caster would be, so base materials must be told apart by effect or type and not by
    // position.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]->getEffect(), fake.manager.getEffectForName("zPrePassFoliage").get());
    EXPECT_NE(list[1]->getDescriptorSet(2), nullptr);
    EXPECT_EQ(
        log.countContaining("[ERROR] RenderablePrimitiveSystem: the \"shadowCasterFoliage\" material of a "
                            "foliage primitive got no descriptor set"),
        1u);
}

// A plain TEST, because the fixture's SetUp would add the effects that have to be missing here.
TEST(RenderablePrimitiveEffects, MissingDepthEffectsLeaveOpaquePrimitivesWithoutBaseMaterials) {
    scenetest::FakeRenderer bare; // no effects at all
    Scene other(&bare.renderer, nullptr);
    scenetest::LogCapture log;
    std::vector<SharedPtr<Material>> list{bare.material("OPAQUE")};
    other._getRenderablePrimitiveSystem()->addBaseMaterials(list);
    // With both effects missing nothing is appended, not even a null entry, and each is reported
    // by name.
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(log.countContaining("no effect \"shadowCaster\""), 1u);
    EXPECT_EQ(log.countContaining("no effect \"zPrePass\""), 1u);
}

TEST_F(RenderablePrimitiveTest, StaticInstanceBindsItsPrimitivesInRegistrationOrder) {
    camera(0);
    const SharedPtr<Material> opaque = fake.material("OPAQUE");
    // The root draws nothing, so the chunk's indices 0 and 1 belong to a and b.
    Prefab* root = node("PrefabRoot", nullptr);
    Prefab* a = node("a", opaque);
    Prefab* b = node("b", opaque);
    root->addChild(a);
    a->addChild(b);
    Entity* instance = scene.createStaticEntityFromPrefab(root);
    // The instance's entities are found by the names that their meta records carry.
    Entity* ea = scene.getEntity("a");
    Entity* eb = scene.getEntity("b");
    ASSERT_NE(eb, nullptr);
    RenderablePrimitive* pa = firstComponentOf<RenderablePrimitive>(scene.getComponentManager(), ea->getID());
    RenderablePrimitive* pb = firstComponentOf<RenderablePrimitive>(scene.getComponentManager(), eb->getID());

    ASSERT_EQ(system->getStaticRenderChunkCount(), 1u);
    mwRenderer::StaticRenderChunk* chunk = system->getStaticRenderChunks()[0];
    ASSERT_EQ(chunk->getPrimitiveCount(), 2u);
    // The component points at the chunk's own primitive, not at a copy, and the parent a comes
    // before its child b.
    EXPECT_EQ(pa->getPrimitive(), chunk->getRenderPrimitiveAtIndex(0));
    EXPECT_EQ(pb->getPrimitive(), chunk->getRenderPrimitiveAtIndex(1));
    EXPECT_EQ(chunk->getRenderPrimitiveAtIndex(0)->getMaterialCount(), 3u); // its own and the two base ones
    EXPECT_FALSE(pa->isDynamic());
    // A static instance takes no slots in the shared chunks, so none is created for it.
    EXPECT_EQ(system->getDynamicRenderChunkCount(), 0u);

    // What a static chunk drew at creation stays.
    mwRenderer::Mesh* drawn = chunk->getRenderPrimitiveAtIndex(1)->getMesh();
    pb->setMesh(fake.mesh({0.0f, 0.0f, 0.0f, 4.0f}));
    EXPECT_EQ(chunk->getRenderPrimitiveAtIndex(1)->getMesh(), drawn);

    scene.update();
    for (uint64_t i = 0; i < 2; ++i) {
        // The mask can hold other bits too, so only the visible bit is tested, here and below.
        EXPECT_NE(chunk->visibilityMasks[i] & mwRenderer::RenderSet::kVisibleBit, 0u);
    }
    // The second argument takes the change on to the entities below: b is a child of a and is
    // hidden with it.
    pa->setVisible(false, true);
    for (uint64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(chunk->visibilityMasks[i] & mwRenderer::RenderSet::kVisibleBit, 0u);
    }

    // Members go only with their root; the chunk goes at once and no component keeps its primitives.
    EXPECT_FALSE(scene.removeEntity(ea));
    ASSERT_TRUE(scene.removeEntity(instance));
    // The slot stays and becomes null, so later chunks keep their index and code that walks the
    // chunks has to skip nulls.
    EXPECT_EQ(system->getStaticRenderChunks()[0], nullptr);
    // The components are still read after their entities were removed, so the objects must live on
    // until the next update, with their pointers cleared.
    EXPECT_EQ(pa->getPrimitive(), nullptr);
    EXPECT_EQ(pb->getPrimitive(), nullptr);
    pa->setVisible(true, true); // must not reach the released primitives
    // The update has to cope with the empty slot and with the components that lost their
    // primitives.
    scene.update();
    // Instantiating took no ownership of the prefab; deleting the root also deletes a and b.
    delete root;
}

TEST_F(RenderablePrimitiveTest, RemovingAnAncestorOfAStaticInstanceReleasesItsChunk) {
    camera(0);
    Prefab* root = node("PrefabRoot", fake.material("OPAQUE"));
    Entity* holder = scene.addEntity(true);
    Entity* first = scene.createStaticEntityFromPrefab(root);
    Entity* second = scene.createStaticEntityFromPrefab(root);
    // The instance is put under the holder only after its chunk was made, so removing the holder
    // has to find the instance by going down the hierarchy.
    first->getTransform()->setParent(holder);
    ASSERT_EQ(system->getStaticRenderChunkCount(), 2u);
    ASSERT_TRUE(scene.removeEntity(holder));
    EXPECT_EQ(system->getStaticRenderChunks()[0], nullptr);
    // The second instance has a chunk of its own from the same prefab; it must neither be released
    // with the first nor move to index 0.
    EXPECT_NE(system->getStaticRenderChunks()[1], nullptr);
    scene.update();
    // After the update the second instance's component must still be bound to its primitive.
    EXPECT_NE(firstComponentOf<RenderablePrimitive>(scene.getComponentManager(), second->getID())->getPrimitive(),
              nullptr);
    delete root;
}

TEST_F(RenderablePrimitiveTest, ZeroBoundingSphereIsReported) {
    // The limit lies between 1e-8 and 1e-6. A sphere with zero radius passes if its centre is off
    // the origin, and the centre counts by magnitude: a signed comparison would take -1e-6 for
    // zero.
    struct Case {
        glm::vec4 sphere;
        size_t warnings;
    } cases[] = {
        {{0.0f, 0.0f, 0.0f, 1e-8f}, 1},
        {{0.0f, 0.0f, 0.0f, 1e-6f}, 0},
        {{-1e-6f, 0.0f, 0.0f, 0.0f}, 0},
        {{0.0f, 0.0f, 0.0f, 0.0f}, 1},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that every count starts at zero.
        scenetest::LogCapture log;
        // The warning comes from setMesh itself; no update is needed.
        dynamicPrimitive(scene.addEntity(true))->setMesh(fake.mesh(c.sphere));
        EXPECT_EQ(log.countContaining("Bounding sphere is zero"), c.warnings) << c.sphere.w;
    }
}

TEST_F(RenderablePrimitiveTest, DynamicPrimitiveFollowsItsEntity) {
    camera(0);
    Entity* e = scene.addEntity(true);
    // Set before the primitive is added: the new slot must start with the entity's current
    // transform, without waiting for an update.
    e->getTransform()->setLocalPosition({2.0f, 0.0f, 0.0f});
    RenderablePrimitive* p = dynamicPrimitive(e);
    mwRenderer::DynamicRenderChunk* chunk = system->getDynamicRenderChunks()[0];
    const uint64_t index = p->getPrimitive()->index;
    // Column 3 of a transform holds the translation, with 1 as its last element.
    EXPECT_EQ(chunk->transforms[index][3], glm::vec4(2.0f, 0.0f, 0.0f, 1.0f));
    e->getTransform()->setLocalPosition({0.0f, 5.0f, 0.0f});
    scene.update();
    // The index is read again from the primitive, so the check does not rely on it keeping its
    // slot over the update.
    EXPECT_EQ(chunk->transforms[p->getPrimitive()->index][3], glm::vec4(0.0f, 5.0f, 0.0f, 1.0f));
}

TEST_F(RenderablePrimitiveTest, DynamicPrimitiveIsShownOnceItHasAMesh) {
    // No camera is needed, because this test never updates the scene: setMesh and setVisible must
    // change the mask at once.
    Entity* e = scene.addEntity(true);
    RenderablePrimitive* p = dynamicPrimitive(e);
    mwRenderer::DynamicRenderChunk* chunk = system->getDynamicRenderChunks()[0];
    // Looks up the mask anew on each call, so the same check serves before and after every change.
    auto visible = [&] {
        return (chunk->visibilityMasks[p->getPrimitive()->index] & mwRenderer::RenderSet::kVisibleBit) != 0;
    };
    EXPECT_FALSE(visible());
    p->setMesh(fake.mesh({0.0f, 0.0f, 0.0f, 1.0f}));
    // The first mesh shows the primitive without a call to setVisible.
    EXPECT_TRUE(visible());
    // A hidden primitive stays hidden when it only changes its mesh.
    p->setVisible(false, false);
    p->setMesh(fake.mesh({0.0f, 0.0f, 0.0f, 2.0f}));
    // Only the step from no mesh to a mesh shows a primitive. If setMesh set the bit every time,
    // this second mesh would undo the hiding.
    EXPECT_FALSE(visible());
}
