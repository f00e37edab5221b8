// Unsorted render sets with camera-view handles: the container's bookkeeping (groups, swap removal,
// technique-data slots, reservation), the per-effect descriptor sets the handles create, the culling
// state, and the batches a frame records, against the recording graphics fake.

#include "framework_render_sets.h"

#include "mwRenderer/src/renderpipeline/CameraViewRenderHandle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <tuple>

namespace {

using namespace rendersettest;
using mwRenderer::CameraViewRenderHandle;
using mwRenderer::CameraViewRenderSet;
using mwRenderer::Effect;
using mwRenderer::Material;
using mwRenderer::Mesh;
using mwRenderer::RenderSet;
using mwRenderer::SharedPtr;

class UnsortedRenderSetTest : public ::testing::Test, public RenderSetFixture {
protected:
    // Points the recording at this container's temporary lists, the place where the contents of a
    // batch are found. The sets that other tests put into a container of their own are not covered
    // by it, and those tests record no frame.
    UnsortedRenderSetTest() { Recording::get().source = &container.tempContainers; }

    // Passes raw pointers on; the ChunkData objects keep ownership of their sets. The tests
    // declare them in the body, so they end before the fixture's container does, and most tests
    // call remove first for that reason.
    void add(std::vector<ChunkData*> const& chunks) {
        std::vector<RenderSet*> sets;
        for (ChunkData* c : chunks) {
            sets.push_back(c->set.get());
        }
        container.addRenderSet(&manager, sets.size(), sets.data(), selector);
    }
    void remove(std::vector<ChunkData*> const& chunks) {
        std::vector<RenderSet*> sets;
        for (ChunkData* c : chunks) {
            sets.push_back(c->set.get());
        }
        container.removeRenderSets(&manager, sets.size(), sets.data(), selector);
    }
    // Returns the sets as forEachHandle visits them: by ascending group key, and inside a group by
    // position in its list.
    std::vector<RenderSet*> order() const {
        std::vector<RenderSet*> out;
        container.forEachHandle([&](RenderSet* set, CameraViewRenderHandle*) { out.push_back(set); });
        return out;
    }

    // One frame as the camera-view routines run it.
    void frame(std::uint32_t requiredMask) {
        container.forEachHandle([&](RenderSet* set, CameraViewRenderHandle* handle) {
            handle->update(&manager, set, container.viewIndex, selector);
        });
        container.forEachHandle([&](RenderSet* set, CameraViewRenderHandle* handle) {
            handle->updateCullingState(set, requiredMask);
            handle->draw(set, container, 0, selector);
            mwRenderer::renderTechniqueRecording().submitBundle(node, handle->commandBundle);
        });
    }

    // The render set receives a bare material pointer, so the reference is kept in the fixture to
    // hold the material alive until the test ends. A test in which the material must die has to
    // call addRenderElement itself. The returned handle is what removeRenderElement takes.
    std::uint64_t addElement(ChunkData& chunk, SharedPtr<Material> const& material, std::uint32_t primitive) {
        materials.push_back(material);
        return chunk.set->addRenderElement(cube.get(), material.get(), primitive);
    }

    SharedPtr<Mesh> cube = mesh();
    std::vector<SharedPtr<Material>> materials;
    CameraViewRenderSet container;
};

TEST_F(UnsortedRenderSetTest, KeepsSetsByGroupKeyAndSwapRemoves) {
    // The first argument is the capacity and the second the group key, which is 0 when left out.
    // The set with key 5 is added before the one with key 2, so the order expected below shows
    // sorting by key and not by arrival.
    ChunkData a(4), b(4), c(4), late(4, 5), middle(4, 2);
    add({&a, &b, &c, &late, &middle});
    EXPECT_EQ(container.renderSetCount, 5u);
    EXPECT_EQ(order(), (std::vector<RenderSet*>{a.set.get(), b.set.get(), c.set.get(), middle.set.get(),
                                                late.set.get()}));
    for (ChunkData* chunk : {&a, &b, &c}) {
        CameraViewRenderHandle* handle = container.findHandle(chunk->set.get());
        ASSERT_NE(handle, nullptr);
        // The link runs both ways: the container remembers which technique-data slot of a set it
        // took, and that slot points back to the handle. The visibility list below has the size of
        // the capacity, 4, although no element was added yet.
        EXPECT_EQ(chunk->set->techniqueData[container.techniqueHandles.at(chunk->set.get())].data, handle);
        EXPECT_EQ(handle->visibility.size(), 4u);
    }

    // Removing the first of three moves the last into its place.
    std::uint64_t const slotOfA = container.techniqueHandles.at(a.set.get());
    remove({&a});
    EXPECT_EQ(container.renderSetCount, 4u);
    EXPECT_EQ(order(), (std::vector<RenderSet*>{c.set.get(), b.set.get(), middle.set.get(), late.set.get()}));
    // The moved handle has to learn its new place: c goes from index 2 to 0 while b keeps 1. An
    // index left at 2 would point past the end of the shortened list.
    EXPECT_EQ(container.findHandle(c.set.get())->entryIndex, 0u);
    EXPECT_EQ(container.findHandle(b.set.get())->entryIndex, 1u);
    EXPECT_FALSE(a.set->techniqueData[slotOfA].used);
    EXPECT_EQ(container.findHandle(a.set.get()), nullptr);

    // Removing the only entry of a list leaves the list, empty.
    remove({&middle});
    ASSERT_EQ(container.groups.count(2), 1u);
    EXPECT_TRUE(container.groups.at(2).empty());

    // A set that is not held is ignored.
    remove({&a});
    EXPECT_EQ(container.renderSetCount, 3u);
    remove({&b, &c, &late});
    EXPECT_EQ(container.renderSetCount, 0u);
    EXPECT_TRUE(container.techniqueHandles.empty());
}

TEST_F(UnsortedRenderSetTest, ReservesTheBatchListsToTheLargerOfEstimateAndCapacity) {
    struct Case {
        std::uint64_t estimate;
        std::vector<std::uint64_t> capacities;
        // A lower bound, since a vector may allocate more than was reserved. It is the larger of
        // the estimate and the greatest capacity of one set: 16 with capacities 40 and 8 gives 40,
        // not their sum of 48. The estimate counts even when no set is passed.
        std::uint64_t atLeast;
    };
    for (Case const& c : {Case{1024, {}, 1024}, Case{16, {40, 8}, 40}, Case{64, {8}, 64}}) {
        CameraViewRenderSet fresh;
        fresh.drawCallEstimate = c.estimate;
        std::vector<std::unique_ptr<ChunkData>> chunks;
        std::vector<RenderSet*> sets;
        for (std::uint64_t capacity : c.capacities) {
            chunks.push_back(std::make_unique<ChunkData>(capacity));
            sets.push_back(chunks.back()->set.get());
        }
        fresh.addRenderSet(&manager, sets.size(), sets.data(), selector);
        mwRenderer::TemporaryContainersCache const& t = fresh.tempContainers;
        SCOPED_TRACE(c.atLeast);
        EXPECT_GE(t.descriptorSets.capacity(), c.atLeast);
        EXPECT_GE(t.dynamicOffsets.capacity(), c.atLeast);
        EXPECT_GE(t.indexCounts.capacity(), c.atLeast);
        EXPECT_GE(t.indexBuffers.capacity(), c.atLeast);
        EXPECT_GE(t.vertexBuffers.capacity(), c.atLeast);
        // The dynamic states are the one list of these six that is left without a reservation.
        EXPECT_EQ(t.dynamicStates.capacity(), 0u);
        fresh.removeRenderSets(&manager, sets.size(), sets.data(), selector);
    }
}

TEST_F(UnsortedRenderSetTest, CreatesOneObjectMemorySetPerEffectAndFreesThemOnRemoval) {
    SharedPtr<Effect> first = effect();
    SharedPtr<Effect> second = effect();
    SharedPtr<Material> firstMaterial = material(first);
    SharedPtr<Material> secondMaterial = material(second);
    ChunkData chunk(8);
    addElement(chunk, firstMaterial, 0);
    addElement(chunk, firstMaterial, 1);
    // Three elements but two effects. Descriptor sets are kept per effect, so the two elements of
    // the first effect share one, and the handle ends up with two. This element is the sole user
    // of the second effect; its removal below empties that group.
    std::uint64_t const lone = addElement(chunk, secondMaterial, 2);
    add({&chunk});
    CameraViewRenderHandle* handle = container.findHandle(chunk.set.get());
    // Adding a set leaves its sorter marked as changed. The first update does the sorting, creates
    // the missing descriptor sets and clears the mark.
    ASSERT_TRUE(handle->sorter.changed);

    handle->update(&manager, chunk.set.get(), 0, selector);
    EXPECT_FALSE(handle->sorter.changed);
    ASSERT_EQ(handle->effectDescriptorSets.size(), 2u);
    for (Effect const* e : {first.get(), second.get()}) {
        mwGfx::_MwDescriptorSet* ds = handle->effectDescriptorSets.at(e);
        auto write =
            std::find_if(fakegfx::state().descriptorWrites.begin(), fakegfx::state().descriptorWrites.end(),
                         [&](fakegfx::DescriptorWrite const& w) { return w.set == ds; });
        ASSERT_NE(write, fakegfx::state().descriptorWrites.end());
        ASSERT_EQ(write->updates.size(), 2u);
        EXPECT_EQ(write->updates[0].binding, 0u);
        EXPECT_EQ(write->updates[1].binding, 1u);
        // The descriptor update records point at storage that is gone; the write's set and count are
        // what the fake keeps safely.
        EXPECT_NE(techniqueSets.getRenderTechniqueDescSet(e), nullptr);
    }
    // The number of writes so far. A second update without a change in the set must not touch a
    // descriptor, so the number has to stay the same.
    std::uint64_t const writes = fakegfx::state().descriptorWrites.size();
    handle->update(&manager, chunk.set.get(), 0, selector);
    EXPECT_EQ(fakegfx::state().descriptorWrites.size(), writes);

    // An effect whose elements all leave keeps its set, and gets no second one when they return.
    mwGfx::_MwDescriptorSet* kept = handle->effectDescriptorSets.at(second.get());
    chunk.set->removeRenderElement(lone);
    handle->update(&manager, chunk.set.get(), 0, selector);
    addElement(chunk, secondMaterial, 3);
    handle->update(&manager, chunk.set.get(), 0, selector);
    EXPECT_EQ(handle->effectDescriptorSets.at(second.get()), kept);
    EXPECT_EQ(fakegfx::state().descriptorWrites.size(), writes);

    // The recorded list of released sets covers the whole test. Its length before the removal is
    // used to cut off the earlier entries, which leaves the two that this removal released.
    std::vector<void const*> const before = fakegfx::state().handles("mwSignalDescriptorSetUnused");
    mwGfx::_MwDescriptorSet* other = handle->effectDescriptorSets.at(first.get());
    remove({&chunk});
    std::vector<void const*> released = fakegfx::state().handles("mwSignalDescriptorSetUnused");
    released.erase(released.begin(), released.begin() + before.size());
    EXPECT_EQ(released.size(), 2u);
    EXPECT_NE(std::find(released.begin(), released.end(), kept), released.end());
    EXPECT_NE(std::find(released.begin(), released.end(), other), released.end());
    // The handle registers with its render set while it is held. Were it still listed after the
    // removal, a later change to the set would call a handle that is gone.
    EXPECT_TRUE(chunk.set->listeners.empty());
}

struct CullCase {
    char const* name;
    // An element is drawn when its mask contains every bit of the required mask. The visible bit
    // says that it is not hidden, and bit i of the low bits that it lies in the frustum of view i;
    // a culled view asks for both, the visibility-only mask for the visible bit.
    std::vector<std::uint32_t> masks; // per primitive 0..5
    std::uint64_t viewIndex;
    bool visibilityOnly;
    std::vector<std::uint32_t> drawnA, drawnB, drawnC; // primitives per effect, in element order
};

void PrintTo(CullCase const& c, std::ostream* os) {
    *os << c.name;
}

class UnsortedRenderSetCullTest : public UnsortedRenderSetTest,
                                  public ::testing::WithParamInterface<CullCase> {};

constexpr std::uint32_t kV = RenderSet::kVisibleBit;

TEST_P(UnsortedRenderSetCullTest, DrawsTheElementsTheMaskAllowsOneBatchPerGroup) {
    CullCase const& c = GetParam();
    // Effect a: primitives 0, 1, 2; effect b: 3, 4; effect c (material with set 2): 5.
    SharedPtr<Effect> ea = effect(), eb = effect(), ec = effect(0, true);
    SharedPtr<Material> ma = material(ea), mb = material(eb), mc = material(ec);
    // The address is what matters here: it has to appear in the batch of the third effect. Static
    // storage keeps it valid beyond the test body.
    static mwGfx::_MwDescriptorSet materialSet;
    mc->setDescriptorSet(2, &materialSet, true);
    ChunkData chunk(8, 0, 10);
    for (std::uint32_t p = 0; p < 6; ++p) {
        addElement(chunk, p < 3 ? ma : (p < 5 ? mb : mc), p);
        chunk.masks[p] = c.masks[p];
    }
    container.viewIndex = c.viewIndex;
    add({&chunk});
    frame(c.visibilityOnly ? mwRenderer::visibleOnlyVisibilityMask()
                           : mwRenderer::viewCulledVisibilityMask(c.viewIndex));

    CameraViewRenderHandle* handle = container.findHandle(chunk.set.get());
    // Keyed by recorder, since the test does not fix the order of the batches among the effects.
    // An effect with no drawn element is not entered, so the comparison of sizes below also fails
    // when a culled group still produces a batch.
    std::map<mwGfx::MwRenderCommandRecorder*, std::pair<Effect const*, std::vector<std::uint32_t>>> expected;
    for (auto const& [e, drawn, first] :
         {std::tuple{ea.get(), c.drawnA, 0u}, std::tuple{eb.get(), c.drawnB, 3u},
          std::tuple{ec.get(), c.drawnC, 5u}}) {
        // Elements are added in primitive order, so the first primitive of an effect, 0, 3 or 5,
        // also serves as the handle of its first element.
        mwGfx::MwRenderCommandRecorder* recorder =
            recorderCache.getRecorder(e, &chunk.set->getElementForHandle(first)).recorder;
        ASSERT_NE(recorder, nullptr);
        if (!drawn.empty()) {
            expected[recorder] = {e, drawn};
        }
    }

    Recording const& r = Recording::get();
    ASSERT_EQ(r.batches.size(), expected.size());
    for (Batch const& b : r.batches) {
        ASSERT_EQ(expected.count(b.recorder), 1u);
        auto const& [e, drawn] = expected.at(b.recorder);
        EXPECT_EQ(b.primitives(), drawn);
        EXPECT_EQ(b.bundle, handle->commandBundle);
        EXPECT_EQ(b.dynamicStates.size(), b.drawCount);
        // Per draw: the technique set, the effect's object-memory set and, for c, the material's set;
        // offsets: the technique's, then stride x primitive of both memories.
        mwGfx::_MwDescriptorSet* tech = techniqueSets.getRenderTechniqueDescSet(e)->descriptorSet;
        std::vector<mwGfx::_MwDescriptorSet*> sets;
        std::vector<std::uint32_t> offsets;
        for (std::uint32_t p : drawn) {
            sets.push_back(tech);
            sets.push_back(handle->effectDescriptorSets.at(e));
            if (e == ec.get()) {
                sets.push_back(&materialSet);
            }
            // Three offsets per draw for each of the three effects: the material's set of the
            // third adds a set but no offset. For primitive 4 they are the technique's offset, 4
            // times the object stride and 4 times the view stride, so the primitive number selects
            // the entry in both memories.
            offsets.insert(offsets.end(), {kTechniqueOffset, kObjectStride * p, kViewStride * p});
        }
        EXPECT_EQ(b.descriptorSets, sets);
        EXPECT_EQ(b.dynamicOffsets, offsets);
        EXPECT_EQ(b.indexCounts, std::vector<std::uint32_t>(b.drawCount, 36u));
    }
    // The elements of a set go into one bundle, with a draw call per effect that has something
    // left. With the middle group culled there are two draws, and for view 9 none, yet the bundle
    // is still finalized and submitted.
    std::vector<std::string> calls = {"bundle"};
    calls.insert(calls.end(), expected.size(), "draw");
    calls.insert(calls.end(), {"finalize", "submit"});
    EXPECT_EQ(r.calls, calls);
    remove({&chunk});
}

// The second and third cases differ mainly in the mask. Primitive 1 lacks the frustum bit and
// primitive 3 the visible bit. With culling neither is drawn; with visibility alone primitive 1
// returns, as does primitive 5, which has no frustum bit there, and primitive 3 stays out.
INSTANTIATE_TEST_SUITE_P(
    Masks, UnsortedRenderSetCullTest,
    ::testing::Values(
        CullCase{"AllInView", std::vector<std::uint32_t>(6, kV | 1), 0, false, {0, 1, 2}, {3, 4}, {5}},
        CullCase{
            "OutsideTheFrustumOrHidden", {kV | 1, kV, kV | 1, 1, kV | 1, kV | 1}, 0, false, {0, 2}, {4}, {5}},
        CullCase{"VisibilityOnlyIgnoresTheFrustum",
                 {kV | 1, kV, kV | 1, 1, kV | 1, kV},
                 0,
                 true,
                 {0, 1, 2},
                 {4},
                 {5}},
        // A fully culled group in the middle: the next group's flags start after all of its flags.
        CullCase{"WholeGroupCulled", {kV | 1, kV | 1, kV | 1, kV, 0, kV | 1}, 0, false, {0, 1, 2}, {}, {5}},
        CullCase{"SecondView", {kV | 2, kV | 1, kV | 3, kV | 2, kV | 1, kV | 2}, 1, false, {0, 2}, {3}, {5}},
        // Render chunks keep frustum bits for views 0 to 7 only.
        CullCase{"ViewNineHasNoFrustumBit", std::vector<std::uint32_t>(6, kV | 0xFF), 9, false, {}, {}, {}}),
    [](::testing::TestParamInfo<CullCase> const& info) { return std::string(info.param.name); });

TEST_F(UnsortedRenderSetTest, ADestroyedEffectsObjectMemorySetIsFreedOnce) {
    ChunkData chunk(4);
    SharedPtr<Effect> gone = effect();
    SharedPtr<Material> goneMaterial = material(gone);
    // Added directly instead of through addElement, which would keep a reference to the material,
    // and through it the effect, until the end of the test.
    std::uint64_t const element = chunk.set->addRenderElement(cube.get(), goneMaterial.get(), 0);
    add({&chunk});
    CameraViewRenderHandle* handle = container.findHandle(chunk.set.get());
    handle->update(&manager, chunk.set.get(), 0, selector);
    mwGfx::_MwDescriptorSet* ds = handle->effectDescriptorSets.at(gone.get());

    // The elements leave and the scene lets go of the effect while the set stays.
    chunk.set->removeRenderElement(element);
    goneMaterial = nullptr;
    gone = nullptr;
    // Dropping the last references does not finish the destruction; this call carries it out, and
    // with it the handle loses its entry for the effect.
    manager.destroyPendingResources();
    EXPECT_TRUE(handle->effectDescriptorSets.empty());
    remove({&chunk});
    std::vector<void const*> const released = fakegfx::state().handles("mwSignalDescriptorSetUnused");
    // The descriptor set was released when the effect went. Removing the render set afterwards
    // must not release it again, so one entry for it is expected in the whole list.
    EXPECT_EQ(std::count(released.begin(), released.end(), ds), 1);
}

TEST_F(UnsortedRenderSetTest, AnEmptySetStillRecordsAFinalizedBundle) {
    ChunkData chunk(4);
    add({&chunk});
    frame(mwRenderer::viewCulledVisibilityMask(0));
    Recording const& r = Recording::get();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"bundle", "finalize", "submit"}));
    ASSERT_EQ(r.finalized.size(), 1u);
    EXPECT_EQ(container.findHandle(chunk.set.get())->commandBundle, r.finalized[0]);
    remove({&chunk});
}

TEST_F(UnsortedRenderSetTest, AnEffectWithoutObjectMemorySetIsSkippedNotDrawn) {
    // An effect with set 0 only cannot take the object memories: its group is left out of the frame.
    static const mwGfx::MwBindingDefinition set0[1] = {
        {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 1, 1, 0, 1}};
    std::uint64_t counts[1] = {1};
    mwGfx::MwBindingDefinition const* bindings[1] = {set0};
    SharedPtr<Effect> lonely = manager.createEffect();
    lonely->initialize(mwRenderer::ShaderPipelineDefinition{}, 1, counts, bindings, nullptr, 0, 0);
    SharedPtr<Effect> fine = effect();
    ChunkData chunk(4);
    addElement(chunk, material(lonely), 0);
    addElement(chunk, material(fine), 1);
    add({&chunk});
    frame(mwRenderer::viewCulledVisibilityMask(0));
    // One batch is left, and it holds primitive 1. The skipped group comes with its own element
    // and flags, so this also shows that leaving it out does not shift the elements of the group
    // beside it.
    ASSERT_EQ(Recording::get().batches.size(), 1u);
    EXPECT_EQ(Recording::get().batches[0].primitives(), (std::vector<std::uint32_t>{1}));
    remove({&chunk});
}

TEST_F(UnsortedRenderSetTest, ReleasesItsHandlesWhenTheSetsAreGoneFirst) {
    // The renderer may destroy its sets before the routine's container goes: the container must not
    // read them then.
    ChunkData a(4), b(4, 3);
    {
        // Declared in an inner block so that its destructor runs at the closing brace, after both
        // sets are gone. There is no removeRenderSets call here: the destructor has to release the
        // handles from what the container itself holds.
        CameraViewRenderSet local;
        RenderSet* sets[2] = {a.set.get(), b.set.get()};
        local.addRenderSet(&manager, 2, sets, selector);
        std::size_t entries = 0;
        for (auto const& group : local.groups) {
            entries += group.second.size();
        }
        ASSERT_EQ(entries, 2u); // both sets are held when they go
        a.destroySetAndPoisonIt();
        b.destroySetAndPoisonIt();
    } // the container goes now: a read of a poisoned set faults
}

} // namespace
