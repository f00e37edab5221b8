// Prefabs: serializations grouped by kind, get-or-add, owned children and records, and the asset
// group's references.

#include <gtest/gtest.h>

#include "ecs/Camera.h"
#include "ecs/KeyframeAnimation.h"
#include "ecs/Meta.h"
#include "ecs/Prefab.h"

#include "mwRenderer/src/Texture.h"

using namespace mwScene;

namespace {

// Shared by the whole test process, so a test that reads it sets it to zero first.
int g_destroyed = 0;

// Each instance adds one to the counter as it dies, so the counter tells how many records an owner
// really deleted.
struct CountedSerialization : Serialization {
    static constexpr const char* c_typeName = "CountedSerialization";
    ~CountedSerialization() override { ++g_destroyed; }
    void cloneToEntity(Entity&) override {}
};

} // namespace

TEST(PrefabRecords, KindsCountsAndGetOrAdd) {
    Prefab prefab;
    // A kind that was never added counts as zero and gives null; asking does not create it.
    EXPECT_EQ(prefab.getSerializationCount<CameraSerialization>(), 0u);
    EXPECT_EQ(prefab.getSerialization<CameraSerialization>(), nullptr);
    MetaSerialization* first = prefab.addSerialization<MetaSerialization>();
    MetaSerialization* second = prefab.addSerialization<MetaSerialization>();
    EXPECT_NE(first, second);
    EXPECT_EQ(prefab.getSerializationCount<MetaSerialization>(), 2u);
    EXPECT_EQ(prefab.getSerialization<MetaSerialization>(), first);
    EXPECT_EQ(prefab.getSerialization<MetaSerialization>(1), second);
    // One past the last index gives null, so a caller can walk a kind until null.
    EXPECT_EQ(prefab.getSerialization<MetaSerialization>(2), nullptr);
    EXPECT_EQ(first->getPrefabStatus(), Meta::PrefabStatus::Unassigned);

    // The first call adds the record and the second finds it, so the count stays at 1.
    KeyframeAnimationSerialization* a = prefab.getOrAddSerialization<KeyframeAnimationSerialization>();
    KeyframeAnimationSerialization* b = prefab.getOrAddSerialization<KeyframeAnimationSerialization>();
    EXPECT_EQ(a, b);
    EXPECT_EQ(prefab.getSerializationCount<KeyframeAnimationSerialization>(), 1u);
    // Instantiation walks every record in the order added.
    ASSERT_EQ(prefab.getAllSerializations().size(), 3u);
    // The order runs across kinds: two meta records come first, so the animation is at index 2.
    EXPECT_EQ(prefab.getAllSerializations()[2], a);
}

TEST(PrefabRecords, DestroyingARootDestroysChildrenAndTheirRecords) {
    g_destroyed = 0;
    {
        Prefab root;
        root.addSerialization<CountedSerialization>();
        // Children come from new because the parent deletes them; only the root may live on the
        // stack.
        Prefab* child = new Prefab();
        child->addSerialization<CountedSerialization>();
        Prefab* grandchild = new Prefab();
        grandchild->addSerialization<CountedSerialization>();
        grandchild->addSerialization<CountedSerialization>();
        child->addChild(grandchild);
        root.addChild(child);
    }
    // One record in the root, one in the child and two in the grandchild make 4.
    EXPECT_EQ(g_destroyed, 4);
}

TEST(PrefabAssets, StoredTexturesAreHeldUntilThePrefabGoes) {
    using mwRenderer::SharedPtr;
    using mwRenderer::Texture;
    Texture t0(nullptr, nullptr), t1(nullptr, nullptr), t2(nullptr, nullptr);
    // The test's own reference: these textures have no pool to return to at a count of zero.
    for (Texture* t : {&t0, &t1, &t2}) {
        t->increaseRefCount();
    }
    // The array takes a second reference to each texture, so every count stands at 2 before the
    // prefab exists.
    SharedPtr<Texture> held[] = {&t0, &t1, &t2, nullptr};
    {
        Prefab prefab;
        EXPECT_EQ(prefab.getAssetGroup(), nullptr);
        prefab.storeTextures(held, 4);
        ASSERT_NE(prefab.getAssetGroup(), nullptr);
        // The test's own, the array's and now the prefab's reference make 3.
        EXPECT_EQ(t0.getRefCount(), 3u);
        EXPECT_EQ(t2.getRefCount(), 3u);
        ASSERT_EQ(prefab.getAssetGroup()->textures.size(), 4u);
        // A null entry keeps its place, so indices in the group match those of the array passed
        // in.
        EXPECT_EQ(prefab.getAssetGroup()->textures[3], nullptr);
        // Cubemaps are counted apart from textures: t0 is now held twice by the prefab, which
        // takes it from 3 to 4.
        prefab.storeCubemaps(held, 1);
        EXPECT_EQ(t0.getRefCount(), 4u);
        EXPECT_TRUE(prefab.getAssetGroup()->meshes.empty());
    }
    // The prefab gave back both its references to t0 (4 to 2) and its one to t1 (3 to 2).
    EXPECT_EQ(t0.getRefCount(), 2u);
    EXPECT_EQ(t1.getRefCount(), 2u);
    Prefab empty;
    empty.storeResourcePool(nullptr);
    // Storing makes the group even when the pool is null, so a group that exists does not mean it
    // holds something.
    EXPECT_NE(empty.getAssetGroup(), nullptr);
}
