// Sorted render sets: view-distance keys from known positions and camera poses, far-to-near draw order,
// culling to the routine's view, batches split where consecutive draws change recorder or memories, the
// dynamic states of each batch, record rebuilding, and swap removal, against the recording graphics fake.

#include "framework_render_sets.h"

#include "mwRenderer/src/renderpipeline/SortedRenderSet.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <ostream>

namespace {

using namespace rendersettest;
using mwRenderer::Effect;
using mwRenderer::Material;
using mwRenderer::Mesh;
using mwRenderer::RenderSet;
using mwRenderer::SharedPtr;
using mwRenderer::SortedElementDrawInfo;
using mwRenderer::SortedRenderSet;

// An element is drawn when its mask holds both the visible bit and the bit of the routine's view.
// Bit 0 belongs to view 0, so this mask passes for a container whose viewIndex is 0.
constexpr std::uint32_t kInView = RenderSet::kVisibleBit | 1u;

// Fixture around one sorted container. A test places elements in chunks, hands the chunks' sets to
// the container with add, runs frame, reads the recorded batches, and calls remove. The container
// outlives the chunks, which are locals of the tests, so the sets have to be taken out before a
// chunk leaves scope.
class SortedRenderSetTest : public ::testing::Test, public RenderSetFixture {
protected:
    // Members are constructed before this body runs, so the address of sorted.tempContainers is
    // already valid here.
    SortedRenderSetTest() { Recording::get().source = &sorted.tempContainers; }

    void add(std::vector<ChunkData*> const& chunks) {
        std::vector<RenderSet*> sets = setsOf(chunks);
        sorted.addRenderSet(&manager, sets.size(), sets.data(), selector);
    }
    void remove(std::vector<ChunkData*> const& chunks) {
        std::vector<RenderSet*> sets = setsOf(chunks);
        sorted.removeRenderSets(sets.size(), sets.data(), selector);
    }
    // Returns borrowed pointers in the order of the chunks, which keep owning their sets. The
    // order matters to tests that check positions inside a group.
    static std::vector<RenderSet*> setsOf(std::vector<ChunkData*> const& chunks) {
        std::vector<RenderSet*> sets;
        for (ChunkData* c : chunks) {
            sets.push_back(c->set.get());
        }
        return sets;
    }

    // One frame as the sorting routines run it, for a camera at eye looking at target.
    void frame(glm::vec3 eye, glm::vec3 target) {
        // The up vector is +y, so the line from eye to target must not be parallel to y: lookAt
        // normalises their cross product, which would then be zero.
        glm::mat4 const view = glm::lookAt(eye, target, glm::vec3(0.0f, 1.0f, 0.0f));
        // The order is fixed: prepare brings the records up to date with their sets, update
        // computes the sort keys of those records for this camera, and drawSet sorts and records
        // the draws from these keys.
        sorted.prepare(&manager, selector);
        sorted.update(mwRenderer::getViewForwardDirection(view), eye);
        mwGfx::MwCommandBundle* bundle = mwRenderer::renderTechniqueRecording().getTemporaryBundle(node);
        sorted.drawSet(bundle, selector);
    }

    // An element at the centre, with a material of its own whose depth-bias constant is the primitive.
    void place(ChunkData& chunk, SharedPtr<Effect> const& e, std::uint32_t primitive, glm::vec3 centre,
               std::uint32_t mask = kInView) {
        // With a material for each element, the depth-bias constant tells which element a recorded
        // dynamic state belongs to, even where elements share an effect.
        SharedPtr<Material> m = material(e);
        mwGfx::MwDynamicStateData state;
        state.depthBiasConstant = static_cast<float>(primitive);
        m->setDynamicState(state);
        // The element is added below through raw pointers, so the fixture keeps its own reference
        // to the material. A test that wants the effect destroyed has to clear this list as well.
        materials.push_back(m);
        chunk.spheres[primitive] = glm::vec4(centre, 1.0f);
        chunk.masks[primitive] = mask;
        chunk.set->addRenderElement(cube.get(), m.get(), primitive);
    }

    // One inner list per batch in recording order, each with its primitives in draw order, so a
    // single comparison checks both the sorting and the splits. Batches pile up over frames; clear
    // them before a frame that is to be checked alone.
    std::vector<std::vector<std::uint32_t>> batchPrimitives() const {
        std::vector<std::vector<std::uint32_t>> out;
        for (Batch const& b : Recording::get().batches) {
            out.push_back(b.primitives());
        }
        return out;
    }

    // Shared by all placed elements, so the mesh is never what tells two draws apart. It is
    // declared before the container and therefore destroyed after it.
    SharedPtr<Mesh> cube = mesh();
    std::vector<SharedPtr<Material>> materials;
    SortedRenderSet<> sorted;
};

struct PoseCase {
    char const* name;
    glm::vec3 eye;
    glm::vec3 target;
    std::vector<float> keys;          // per primitive 0..4
    std::vector<std::uint32_t> drawn; // far to near
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of the bytes of the struct.
void PrintTo(PoseCase const& c, std::ostream* os) {
    *os << c.name;
}

class SortedRenderSetPoseTest : public SortedRenderSetTest, public ::testing::WithParamInterface<PoseCase> {};

// A key is dot(centre - eye, forward), so sideways offset does not count. Primitive 1 at (4, 0,
// -20), seen from the origin down -z, gets 20 and not its straight distance of about 20.4. From
// (10, 0, 0) down -x the key is 10 - x: the centres' x of -2, 4, -6, 1 and 8 give 12, 6, 16, 9 and
// 2.
TEST_P(SortedRenderSetPoseTest, DrawsFarToNearByDistanceAlongTheViewDirection) {
    PoseCase const& c = GetParam();
    SharedPtr<Effect> e = effect();
    ChunkData chunk(8);
    std::vector<glm::vec3> const centres = {{-2, 0, -5}, {4, 0, -20}, {-6, 0, -1}, {1, 0, 3}, {8, 0, -12}};
    for (std::uint32_t p = 0; p < centres.size(); ++p) {
        place(chunk, e, p, centres[p]);
    }
    add({&chunk});
    frame(c.eye, c.target);

    mwRenderer::SortedElementDrawInfoSet const* record = sorted.findRecord(chunk.set.get());
    ASSERT_EQ(record->drawInfos.size(), centres.size());
    // The records may be in another order than the primitives, so the expected key is looked up
    // through the element's own primitive index.
    for (SortedElementDrawInfo const& info : record->drawInfos) {
        EXPECT_NEAR(info.sortKey, c.keys[info.element->primitiveIndex], 1e-4f)
            << info.element->primitiveIndex;
    }
    // One effect and one set give a single batch. The element with a negative key is in it too:
    // the mask decides about culling, not the key.
    EXPECT_EQ(batchPrimitives(), (std::vector<std::vector<std::uint32_t>>{c.drawn}));
    remove({&chunk});
}

INSTANTIATE_TEST_SUITE_P(
    Poses, SortedRenderSetPoseTest,
    ::testing::Values(
        // Down -z from the origin; the element behind the camera gets a negative key and comes last.
        PoseCase{"AtOriginLookingDownZ", {0, 0, 0}, {0, 0, -1}, {5, 20, 1, -3, 12}, {1, 4, 0, 2, 3}},
        PoseCase{"BehindTheSceneLookingUpZ", {0, 0, -30}, {0, 0, 0}, {25, 10, 29, 33, 18}, {3, 2, 0, 4, 1}},
        PoseCase{"FromTheSideLookingDownX", {10, 0, 0}, {0, 0, 0}, {12, 6, 16, 9, 2}, {2, 0, 3, 1, 4}}),
    [](::testing::TestParamInfo<PoseCase> const& info) { return std::string(info.param.name); });

// The result is a unit vector that does not depend on the eye's position or the target's distance:
// the second case looks 10 units along +z and expects (0, 0, 1). The last case looks almost
// straight down; its z offset of 0.0001 keeps the direction from being parallel to the up vector
// and stays far below the tolerance.
TEST(SortedRenderSetDirection, ForwardAxisOfAViewMatrix) {
    struct Case {
        glm::vec3 eye, target, forward;
    };
    for (Case const& c : {Case{{0, 0, 0}, {0, 0, -1}, {0, 0, -1}}, Case{{3, 1, 2}, {3, 1, 12}, {0, 0, 1}},
                          Case{{0, 0, 0}, {1, 0, 1}, {0.70710677f, 0, 0.70710677f}},
                          Case{{1, 5, 1}, {1, 0, 1.0001f}, {0, -1, 0}}}) {
        glm::vec3 const d =
            mwRenderer::getViewForwardDirection(glm::lookAt(c.eye, c.target, glm::vec3(0, 1, 0)));
        EXPECT_NEAR(d.x, c.forward.x, 1e-3f);
        EXPECT_NEAR(d.y, c.forward.y, 1e-3f);
        EXPECT_NEAR(d.z, c.forward.z, 1e-3f);
    }
}

// Depth order comes first and batches are cut from it afterwards. With effects 0, 1, 0 the first
// and third draws share an effect but are not neighbours, so they stay in separate batches;
// joining them would break the far-to-near order.
TEST_F(SortedRenderSetTest, BatchesFollowRunsOfTheSameRecorderAndMemories) {
    struct Case {
        char const* name;
        std::vector<int> effectOfDepth; // effect 0 or 1 of the elements at z = -30, -20, -10
        std::vector<std::vector<std::uint32_t>> batches;
    };
    for (Case const& c :
         {Case{"Alternating", {0, 1, 0}, {{0}, {1}, {2}}}, Case{"Runs", {0, 0, 1}, {{0, 1}, {2}}},
          Case{"OneEffect", {1, 1, 1}, {{0, 1, 2}}}}) {
        SCOPED_TRACE(c.name);
        Recording::get().batches.clear();
        SharedPtr<Effect> effects[2] = {effect(), effect()};
        ChunkData chunk(4);
        for (std::uint32_t p = 0; p < 3; ++p) {
            // Depths fall from 30 to 10 as p grows, so a primitive's number is also its place in
            // the draw order.
            place(chunk, effects[c.effectOfDepth[p]], p, glm::vec3(0, 0, -30.0f + 10.0f * p));
        }
        add({&chunk});
        frame({0, 0, 0}, {0, 0, -1});
        EXPECT_EQ(batchPrimitives(), c.batches);
        for (Batch const& b : Recording::get().batches) {
            // Each batch's dynamic states start with its own first draw.
            std::vector<std::uint32_t> const drawn = b.primitives();
            ASSERT_EQ(b.dynamicStates.size(), drawn.size());
            for (std::uint64_t d = 0; d < drawn.size(); ++d) {
                // In "Runs" the second batch holds primitive 2 alone, so its first state must
                // carry 2. States counted from the start of the frame would show 0 here.
                EXPECT_EQ(b.dynamicStates[d].depthBiasConstant, static_cast<float>(drawn[d]));
            }
        }
        remove({&chunk});
    }

    // Two render sets of one effect interleaved in depth: their memories differ, so every change splits.
    Recording::get().batches.clear();
    SharedPtr<Effect> e = effect();
    ChunkData near(4), far(4);
    place(far, e, 0, {0, 0, -40});
    place(near, e, 1, {0, 0, -30});
    place(far, e, 2, {0, 0, -20});
    place(far, e, 3, {0, 0, -10});
    // The nearer set is passed first on purpose of no effect on the result: keys are sorted across
    // sets, giving depths 40, 30, 20, 10. Primitives 2 and 3 are neighbours from the same set and
    // share a batch.
    add({&near, &far});
    frame({0, 0, 0}, {0, 0, -1});
    EXPECT_EQ(batchPrimitives(), (std::vector<std::vector<std::uint32_t>>{{0}, {1}, {2, 3}}));
    remove({&near, &far});
}

TEST_F(SortedRenderSetTest, DrawsOnlyElementsVisibleInTheRoutinesView) {
    struct Case {
        char const* name;
        std::uint64_t viewIndex;
        std::vector<std::uint32_t> masks; // primitives 0..3, at z = -40 .. -10
        std::vector<std::uint32_t> drawn;
    };
    std::uint32_t const v = RenderSet::kVisibleBit;
    // In "HiddenOrOutside" primitive 0 lacks the view bit and primitive 2 lacks the visible bit,
    // which leaves 1 and 3. "SecondView" tests the bit of value 2 instead, so v | 2 and v | 3 pass
    // while v | 1 and v fail.
    for (Case const& c : {Case{"AllVisible", 0, {v | 1, v | 1, v | 1, v | 1}, {0, 1, 2, 3}},
                          Case{"HiddenOrOutside", 0, {v, v | 1, 1, v | 3}, {1, 3}},
                          Case{"SecondView", 1, {v | 2, v | 1, v | 3, v}, {0, 2}},
                          Case{"NoneVisible", 0, {v, 1, 0, v | 2}, {}}}) {
        SCOPED_TRACE(c.name);
        Recording::get().batches.clear();
        Recording::get().calls.clear();
        sorted.viewIndex = c.viewIndex;
        SharedPtr<Effect> e = effect();
        ChunkData chunk(4, 0, 2);
        for (std::uint32_t p = 0; p < 4; ++p) {
            place(chunk, e, p, glm::vec3(0, 0, -40.0f + 10.0f * p), c.masks[p]);
        }
        add({&chunk});
        frame({0, 0, 0}, {0, 0, -1});
        if (c.drawn.empty()) {
            EXPECT_TRUE(Recording::get().batches.empty());
            // The one call is frame fetching its bundle before drawSet, so drawSet itself records
            // nothing when no element passes the mask.
            EXPECT_EQ(Recording::get().calls, (std::vector<std::string>{"bundle"}));
        } else {
            EXPECT_EQ(batchPrimitives(), (std::vector<std::vector<std::uint32_t>>{c.drawn}));
            // The view memory of the routine's view supplies the last offset of every draw.
            Batch const& b = Recording::get().batches[0];
            // Index 2 is the last offset of the batch's first draw. In "HiddenOrOutside" that draw
            // is primitive 1, so the offset is one stride; in "AllVisible" it is 0.
            EXPECT_EQ(b.dynamicOffsets[2], kViewStride * c.drawn[0]);
        }
        remove({&chunk});
    }
}

TEST_F(SortedRenderSetTest, RebuildsRecordsOnlyAfterAChangeAndKeepsTheirRecorders) {
    SharedPtr<Effect> e = effect();
    ChunkData chunk(4);
    place(chunk, e, 0, {0, 0, -10});
    add({&chunk});
    frame({0, 0, 0}, {0, 0, -1});
    // This pointer is read again after later frames, so the test also relies on a rebuild
    // refilling the same record object in place.
    mwRenderer::SortedElementDrawInfoSet const* record = sorted.findRecord(chunk.set.get());
    ASSERT_EQ(record->drawInfos.size(), 1u);
    mwGfx::MwRenderCommandRecorder* const recorder = record->drawInfos[0].recorder;
    EXPECT_NE(recorder, nullptr);
    EXPECT_FALSE(record->needsRebuild);

    // Moving an element changes only its key.
    chunk.spheres[0] = glm::vec4(0, 0, -50, 1);
    frame({0, 0, 0}, {0, 0, -1});
    EXPECT_FLOAT_EQ(record->drawInfos[0].sortKey, 50.0f);
    EXPECT_EQ(record->drawInfos[0].recorder, recorder);

    // A new element enters the records in the frame whose prepare sees the change.
    place(chunk, e, 1, {0, 0, -5});
    // Adding an element does not touch the records at once; they still hold one entry until the
    // next frame.
    EXPECT_EQ(record->drawInfos.size(), 1u);
    Recording::get().batches.clear();
    frame({0, 0, 0}, {0, 0, -1});
    EXPECT_EQ(record->drawInfos.size(), 2u);
    EXPECT_EQ(batchPrimitives(), (std::vector<std::vector<std::uint32_t>>{{0, 1}}));
    // Three frames and a second element of the same effect have needed one recorder in total: the
    // rebuild reuses the one it had.
    EXPECT_EQ(Recording::get().recorders, 1u);
    remove({&chunk});
}

TEST_F(SortedRenderSetTest, ADestroyedEffectsSetIsFreedOnceAndItsRecordsRebuilt) {
    ChunkData chunk(4);
    SharedPtr<Effect> gone = effect();
    place(chunk, gone, 0, {0, 0, -10});
    add({&chunk});
    frame({0, 0, 0}, {0, 0, -1});
    mwRenderer::SortedElementDrawInfoSet const* record = sorted.findRecord(chunk.set.get());
    // Taken while the effect is alive, since the entry keyed by it is gone once the effect is
    // destroyed.
    mwGfx::_MwDescriptorSet* ds = record->effectDescriptorSets.at(gone.get());

    // The element, the material and the test's own reference are dropped in turn, so that
    // destroyPendingResources can destroy the effect. The record reacts during that call, before
    // another frame runs.
    chunk.set->removeRenderElement(chunk.set->elements[0].handle);
    materials.clear();
    gone = nullptr;
    manager.destroyPendingResources();
    EXPECT_TRUE(record->effectDescriptorSets.empty());
    EXPECT_TRUE(record->needsRebuild);
    Recording::get().batches.clear();
    frame({0, 0, 0}, {0, 0, -1});
    EXPECT_TRUE(record->drawInfos.empty());
    EXPECT_TRUE(Recording::get().batches.empty());
    remove({&chunk});
    // Counted after remove, so a second release while the record itself is taken down would show
    // up as 2.
    std::vector<void const*> const released = fakegfx::state().handles("mwSignalDescriptorSetUnused");
    EXPECT_EQ(std::count(released.begin(), released.end(), ds), 1);
}

TEST_F(SortedRenderSetTest, RemovingTheFirstOfThreeSetsMovesTheThirdIntoItsPlace) {
    SharedPtr<Effect> e = effect();
    ChunkData a(2), b(2), c(2), empty(2, 1);
    place(a, e, 0, {0, 0, -10});
    place(b, e, 0, {0, 0, -20});
    place(c, e, 0, {0, 0, -30});
    add({&a, &b, &c, &empty});
    frame({0, 0, 0}, {0, 0, -1});
    // Read before the removal, while the container still has a handle for this set.
    std::uint64_t const slotOfA = sorted.techniqueHandles.at(a.set.get());
    std::vector<void const*> const before = fakegfx::state().handles("mwSignalDescriptorSetUnused");
    remove({&a});

    auto const& entries = sorted.groups.at(0);
    ASSERT_EQ(entries.size(), 2u);
    // The last entry fills the gap: a, b, c becomes c, b. The record of c has to follow, its
    // entryIndex going from 2 to 0, or lookups through the entry would reach the wrong record.
    EXPECT_EQ(entries[0].set, c.set.get());
    EXPECT_EQ(entries[1].set, b.set.get());
    // The empty set has an entry of its own group and no records.
    ASSERT_EQ(sorted.groups.at(1).size(), 1u);
    EXPECT_TRUE(sorted.getRecord(sorted.groups.at(1)[0])->drawInfos.empty());
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
        mwRenderer::SortedElementDrawInfoSet const* record = sorted.getRecord(entries[i]);
        EXPECT_EQ(record->entryIndex, i);
        for (SortedElementDrawInfo const& info : record->drawInfos) {
            EXPECT_EQ(info.element, &entries[i].set->elements[0]);
        }
    }
    EXPECT_FALSE(a.set->techniqueData[slotOfA].used);
    EXPECT_TRUE(a.set->listeners.empty());
    // Removing a set with one effect releases exactly one descriptor set.
    EXPECT_EQ(fakegfx::state().handles("mwSignalDescriptorSetUnused").size(), before.size() + 1);

    Recording::get().batches.clear();
    frame({0, 0, 0}, {0, 0, -1});
    EXPECT_EQ(Recording::get().batches.size(), 2u); // c and b: different memories
    remove({&b, &c, &empty});
    // Emptied groups keep their key in the map; at would throw if the group were erased with its
    // last entry.
    EXPECT_TRUE(sorted.groups.at(0).empty());
    EXPECT_TRUE(sorted.groups.at(1).empty());
}

TEST_F(SortedRenderSetTest, ReleasesItsRecordsWhenTheSetsAreGoneFirst) {
    // The renderer may destroy its sets before the routine's container goes: the container must not
    // read them then.
    SharedPtr<Effect> e = effect();
    ChunkData a(2), b(2, 1);
    place(a, e, 0, {0, 0, -10});
    {
        // A local container is used so that it is destroyed at the closing brace, while a and b
        // still exist but their sets are gone. No remove call comes first, so its destructor has
        // to release the records by itself.
        SortedRenderSet<> local;
        std::vector<RenderSet*> sets = setsOf({&a, &b});
        local.addRenderSet(&manager, sets.size(), sets.data(), selector);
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
