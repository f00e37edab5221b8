// Dynamic render chunks: handing out and taking back primitives, packing live primitives, render
// elements that follow meshes, materials and index moves, references of destroyed primitives, change
// flags and the allocation-free steady state.

#include "ChunkTestSupport.h"

#include <gtest/gtest.h>

#include "mwRenderer/src/DynamicRenderChunk.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cstring>

using namespace mwRenderer;
using chunktest::cubeView;
using fakegfx::state;

namespace {

// Drives a dynamic render chunk with room for four primitives and checks its bookkeeping against a
// renderer that records which render sets it is offered. Creating, changing and destroying
// primitives only notes what is to be done; frame() then updates the render sets if the chunk asks
// for it, and runs the per-frame update. Live primitives stay packed at the front of the chunk's
// arrays, so destroying one can change the index of another, and the render elements have to
// follow. The chunk is initialised before it is compiled, and reset before it is deallocated.
class DynamicChunkTest : public ::testing::Test, public chunktest::ChunkFixture {
protected:
    void SetUp() override {
        chunk = std::make_unique<DynamicRenderChunk>(renderer.handle());
        // The tests count on exactly four: a fifth primitive is refused, and slot 3 is the last
        // one in the per-primitive arrays.
        chunk->init(4);
        chunk->compile(1);
    }
    void TearDown() override {
        chunk->reset();
        chunk->deallocate();
    }

    // A live primitive with the given mesh, materials and position.
    RenderPrimitive* spawn(SharedPtr<Mesh> m, std::vector<SharedPtr<Material>> materials, glm::vec3 at) {
        // The result is used unchecked, and createPrimitive returns null when four primitives are
        // alive, so a test must not spawn a fifth.
        RenderPrimitive* p = chunk->createPrimitive();
        p->setMesh(m);
        p->setMaterials(materials.data(), materials.size());
        p->setTransform(glm::translate(glm::mat4(1.0f), at));
        p->setVisibility(true);
        return p;
    }

    // The frame steps the renderer runs on a chunk.
    void frame() {
        // Moving a primitive leaves this flag clear, so a frame with nothing but moves skips the
        // render sets and goes straight to the update.
        if (chunk->renderSetUpdate) {
            chunk->updateRenderSets();
        }
        const ViewSetup view = cubeView();
        chunk->update(&view, 1);
    }

    // Sets are keyed by render type and not by material, so materials of one type share a set.
    // Null means that no set exists yet for the type.
    RenderSet* setOf(const SharedPtr<Material>& m) {
        auto it = chunk->renderSets.find(m->getRenderTypeId());
        return it == chunk->renderSets.end() ? nullptr : it->second.set;
    }

    // The primitive indices of the set's elements, sorted.
    static std::vector<std::uint32_t> indicesIn(const RenderSet* set) {
        // Sorting lets tests compare which primitives are present without depending on element
        // order. Duplicates stay, so a primitive with two elements would show up twice.
        std::vector<std::uint32_t> out;
        for (const RenderSet::RenderElement& e : set->elements) {
            out.push_back(e.primitiveIndex);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<DynamicRenderChunk> chunk;
};

} // namespace

TEST_F(DynamicChunkTest, HandsOutPreallocatedPrimitivesLastFirst) {
    // Free primitives are taken from the end, so number 3 comes out first. Their live index still
    // counts up from 0, in order of creation.
    RenderPrimitive* expected[4] = {chunk->primitives[3], chunk->primitives[2], chunk->primitives[1],
                                    chunk->primitives[0]};
    for (std::uint64_t i = 0; i < 4; ++i) {
        RenderPrimitive* p = chunk->createPrimitive();
        EXPECT_EQ(p, expected[i]);
        EXPECT_EQ(p->index, i);
        EXPECT_EQ(p->changeFlags, 15u);
        EXPECT_EQ(chunk->getAlivePrimitiveAtIndex(i), p);
    }
    EXPECT_EQ(chunk->createPrimitive(), nullptr);
    EXPECT_EQ(chunk->getAlivePrimitiveCount(), 4u);
    EXPECT_EQ(chunk->getMaximumAllocatedPrimitiveCount(), 4u);
    // No setter has run, so creation alone queues a primitive as changed. The refused fifth call
    // adds nothing.
    EXPECT_EQ(chunk->dirtyQueue.size(), 4u);
}

TEST_F(DynamicChunkTest, DestroyingMovesTheLastPrimitiveAndItsElements) {
    SharedPtr<Mesh> m = mesh();
    SharedPtr<Material> opaque = material("OPAQUE");
    RenderPrimitive* a = spawn(m, {opaque}, {0.1f, 0.0f, 0.0f});
    RenderPrimitive* b = spawn(m, {opaque}, {0.2f, 0.0f, 0.0f});
    RenderPrimitive* c = spawn(m, {opaque}, {0.3f, 0.0f, 0.0f});
    frame();
    RenderSet* set = setOf(opaque);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(indicesIn(set), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(renderer.added, std::vector<RenderSet*>{set});
    // Copied by value, because c gives up slot 2 when a is destroyed, and slot 0 must then hold
    // the same values even before the next frame.
    const glm::vec4 sphereOfC = chunk->worldBoundingSpheres[2];
    const std::uint32_t maskOfC = chunk->visibilityMasks[2];

    // With three alive, the last one, c, moves from index 2 into the gap at 0, while b keeps index
    // 1. Any index held across a destroy may therefore be out of date.
    chunk->destroyPrimitive(a);
    EXPECT_EQ(c->index, 0u);
    EXPECT_EQ(chunk->getAlivePrimitiveAtIndex(0), c);
    EXPECT_EQ(chunk->getAlivePrimitiveCount(), 2u);
    EXPECT_EQ(chunk->transforms[0][3].x, 0.3f);
    EXPECT_EQ(chunk->worldBoundingSpheres[0], sphereOfC);
    EXPECT_EQ(chunk->visibilityMasks[0], maskOfC);
    EXPECT_TRUE(chunk->renderSetUpdate);

    frame();
    ASSERT_EQ(set->getElementCount(), 2u);
    // The element of c was built with index 2 and must now say 0; a stale 2 would point past the
    // live range.
    EXPECT_EQ(indicesIn(set), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(b->index, 1u);
    EXPECT_EQ(renderer.added.size(), 1u); // an offered set is not offered again

    // Destroying everything leaves the set offered and empty.
    chunk->destroyPrimitive(b);
    // After b is gone, c is both first and last, so this destroy has nothing to move.
    chunk->destroyPrimitive(c);
    frame();
    EXPECT_EQ(set->getElementCount(), 0u);
    EXPECT_EQ(chunk->getAlivePrimitiveCount(), 0u);
    EXPECT_TRUE(renderer.removed.empty());
}

TEST_F(DynamicChunkTest, DestroyedPrimitiveReleasesItsReferencesOnceItsElementsAreGone) {
    SharedPtr<Mesh> m = mesh();
    SharedPtr<Material> opaque = material("OPAQUE");
    RenderPrimitive* p = spawn(m, {opaque}, {});
    frame();
    // One reference is the test's own and the other is the primitive's. The copies passed to spawn
    // are already gone, and the render element adds none.
    EXPECT_EQ(m->refCount, 2u);
    EXPECT_EQ(opaque->refCount, 2u);

    chunk->destroyPrimitive(p);
    // The element still points to them until the next render-set update.
    EXPECT_EQ(m->refCount, 2u);
    // The update drops the element first and only then lets go of the mesh and material, which
    // leaves just the test's references.
    frame();
    EXPECT_EQ(setOf(opaque)->getElementCount(), 0u);
    EXPECT_EQ(m->refCount, 1u);
    EXPECT_EQ(opaque->refCount, 1u);

    // Reused, the primitive starts without mesh and materials.
    RenderPrimitive* again = chunk->createPrimitive();
    // The primitive freed last is handed out first, so p itself comes back, and leftovers from its
    // earlier use would show.
    EXPECT_EQ(again, p);
    EXPECT_EQ(again->getMesh(), nullptr);
    EXPECT_EQ(again->getMaterialCount(), 0u);
    frame();
    EXPECT_EQ(setOf(opaque)->getElementCount(), 0u);
}

TEST_F(DynamicChunkTest, MaterialChangeMovesElementsBetweenRenderSets) {
    SharedPtr<Mesh> m = mesh();
    SharedPtr<Material> opaque = material("OPAQUE");
    SharedPtr<Material> transparent = material("TRANSPARENT");
    RenderPrimitive* p = spawn(m, {opaque}, {});
    frame();
    RenderSet* first = setOf(opaque);
    // Having a material is not enough to make a set; one appears only when an element needs it.
    EXPECT_EQ(setOf(transparent), nullptr);

    p->setMaterials(&transparent, 1);
    EXPECT_TRUE(chunk->renderSetUpdate);
    frame();
    RenderSet* second = setOf(transparent);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->getElementCount(), 0u);
    ASSERT_EQ(second->getElementCount(), 1u);
    EXPECT_EQ(second->elements[0].material, transparent.get());
    // The set is sized for the four primitives of the chunk although it holds one element.
    EXPECT_EQ(second->capacity, 4u);
    EXPECT_EQ(second->data.volatility, 3u);
    // The first set is empty by now but stays offered, so the new one is simply added after it.
    EXPECT_EQ(renderer.added, (std::vector<RenderSet*>{first, second}));
}

TEST_F(DynamicChunkTest, PrimitiveWithoutMeshGetsElementsOnceItHasOne) {
    SharedPtr<Mesh> m = mesh();
    SharedPtr<Material> opaque = material("OPAQUE");
    RenderPrimitive* p = chunk->createPrimitive();
    p->setMaterials(&opaque, 1);
    frame();
    EXPECT_EQ(setOf(opaque), nullptr);
    // Setting the mesh has to request a render-set update by itself, since frame() skips that step
    // otherwise and the primitive would never get its element.
    p->setMesh(m);
    frame();
    ASSERT_NE(setOf(opaque), nullptr);
    EXPECT_EQ(setOf(opaque)->getElementCount(), 1u);
}

TEST_F(DynamicChunkTest, ElementFlagOnlyForPrimitivesThatOnlyMoved) {
    SharedPtr<Mesh> m = mesh();
    SharedPtr<Material> opaque = material("OPAQUE");
    RenderPrimitive* moved = spawn(m, {opaque}, {});
    RenderPrimitive* remeshed = spawn(m, {opaque}, {});
    frame();
    EXPECT_EQ(chunk->elementFlags[moved->index], 0u); // created this frame
    EXPECT_FALSE(chunk->renderSetUpdate);

    // This matrix equals the one spawn gave, so the element flag follows from the call and not
    // from a changed value.
    moved->setTransform(glm::mat4(1.0f));
    EXPECT_FALSE(chunk->renderSetUpdate); // moving alone changes no render set
    // This one moves and also gets a new mesh. The second change outweighs the move, so its flag
    // stays 0.
    remeshed->setTransform(glm::mat4(1.0f));
    remeshed->setMesh(mesh());
    RenderPrimitive* created = spawn(m, {opaque}, {});
    frame();
    EXPECT_EQ(chunk->elementFlags[moved->index], 1u);
    EXPECT_EQ(chunk->elementFlags[remeshed->index], 0u);
    EXPECT_EQ(chunk->elementFlags[created->index], 0u);
    // Nothing changes before this frame, so the flag from the previous move must be cleared again.
    frame();
    EXPECT_EQ(chunk->elementFlags[moved->index], 0u);
}

TEST_F(DynamicChunkTest, CullsAndUploadsOnlyTheLiveRange) {
    SharedPtr<Mesh> m = mesh({0.0f, 0.0f, 0.0f, 0.1f});
    SharedPtr<Material> opaque = material("OPAQUE");
    spawn(m, {opaque}, {0.0f, 0.0f, 0.0f});
    spawn(m, {opaque}, {5.0f, 0.0f, 0.0f});
    chunk->visibilityMasks[3] = 0x1234u; // beyond the live range: untouched
    frame();
    // Bit 0 belongs to the single view. The small sphere at the origin passes the cull, while the
    // one at x = 5 lies outside and keeps only the visible bit.
    EXPECT_EQ(chunk->visibilityMasks[0], RenderSet::kVisibleBit | 1u);
    EXPECT_EQ(chunk->visibilityMasks[1], RenderSet::kVisibleBit);
    EXPECT_EQ(chunk->visibilityMasks[3], 0x1234u);
    const std::uint8_t* objects = state().mapSlot(chunk->memoryUtility.objectMemory.memory.buffer, 0);
    float x = 0.0f;
    // Object records are 256 bytes apart, so this reads the second one. Matrices are stored by
    // column, which puts the x translation at float 12: byte 256 + 48 = 304.
    std::memcpy(&x, objects + 256 + 12 * sizeof(float), sizeof(float));
    EXPECT_EQ(x, 5.0f);
    EXPECT_EQ(chunk->perViewMatrices[0][1][3].x, 5.0f);
}

TEST_F(DynamicChunkTest, RecompileForAnotherViewCountRebuildsTheSets) {
    SharedPtr<Mesh> m = mesh();
    SharedPtr<Material> opaque = material("OPAQUE");
    spawn(m, {opaque}, {});
    spawn(m, {opaque}, {});
    frame();
    // The reset takes the offered set back from the renderer, so it must come before the compile
    // that empties the set map.
    chunk->reset();
    EXPECT_EQ(renderer.removed.size(), 1u);
    chunk->compile(2);
    EXPECT_TRUE(chunk->renderSets.empty());
    EXPECT_EQ(chunk->memoryUtility.viewCount, 2u);
    // The primitives survived the recompile, so one frame rebuilds both elements without any
    // setter being called again.
    frame();
    RenderSet* set = setOf(opaque);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->getElementCount(), 2u);
    EXPECT_EQ(set->data.viewCount, 2u);
    EXPECT_EQ(renderer.added.back(), set);
}

TEST_F(DynamicChunkTest, SteadyStateAllocatesNothing) {
    SharedPtr<Mesh> m = mesh();
    SharedPtr<Material> opaque = material("OPAQUE");
    for (int i = 0; i < 4; ++i) {
        spawn(m, {opaque}, {});
    }
    frame();
    RenderSet* set = setOf(opaque);
    // A vector that grows past its capacity moves its storage, so unchanged data pointers after
    // the rounds show that these four never reallocated.
    const void* elements = set->elements.data();
    const void* queue = chunk->dirtyQueue.data();
    const void* aliveList = chunk->alive.data();
    const void* freeStack = chunk->freeList.data();
    for (int round = 0; round < 20; ++round) {
        // Destroy and re-create one primitive, move all of them.
        RenderPrimitive* p = chunk->getAlivePrimitiveAtIndex(round % 4);
        chunk->destroyPrimitive(p);
        RenderPrimitive* q = chunk->createPrimitive();
        q->setMesh(m);
        q->setMaterials(&opaque, 1);
        for (std::uint64_t i = 0; i < 4; ++i) {
            chunk->getAlivePrimitiveAtIndex(i)->setTransform(glm::mat4(1.0f));
        }
        frame();
        EXPECT_EQ(set->getElementCount(), 4u);
    }
    EXPECT_EQ(set->elements.data(), elements);
    EXPECT_EQ(chunk->dirtyQueue.data(), queue);
    EXPECT_EQ(chunk->alive.data(), aliveList);
    EXPECT_EQ(chunk->freeList.data(), freeStack);
}
