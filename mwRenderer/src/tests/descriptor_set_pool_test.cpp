// Descriptor-set layouts shared by binding list, pool growth and recycling of released sets.

#include "fake/FakeGfx.h"

#include <gtest/gtest.h>

#include "mwRenderer/src/DescriptorSetPool.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "testing/LogCapture.h"

#include <vector>

using namespace mwRenderer;
using fakegfx::state;
using mwGfx::MwBindingDefinition;

namespace {

// Exercises how a descriptor set pool turns binding lists into shared layouts, and how the
// allocator behind each layout grows, hands out sets and takes them back. The fixture runs on the
// fake graphics state: tests set its frame counter by hand and read back its recorded calls and
// live handles. A released set first waits as pending and becomes free once the frame counter
// allows it, so the recycling tests allocate, release, advance the counter and then look at the
// free and pending counts. The last test leaves the fake out and gives the pool no manager at all.
class DescriptorSetPoolTest : public ::testing::Test {
protected:
    // Declared before pool, because pool's initialiser already asks state() for a manager. Members
    // are destroyed in reverse order, so the fake also outlives the pool.
    fakegfx::Scope fake;
    DescriptorSetPool pool{state().manager()};
    const MwBindingDefinition bindings[2] = {{mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER, 1, 1, 0, 1},
                                             {mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, 16, 1, 1, 1}};

    void TearDown() override {
        // Shut down by hand, since the pool's destructor only runs after TearDown, too late for
        // the two counts. A test may have shut the pool down already, so a second call has to be
        // harmless.
        pool.shutdown();
        EXPECT_EQ(state().live("layout"), 0);
        EXPECT_EQ(state().live("pool"), 0);
    }
};

TEST_F(DescriptorSetPoolTest, EqualListsShareOneLayout) {
    mwGfx::_MwDescriptorSetLayout* layout = pool.getLayoutHandle(bindings, 2);
    // The copy has the same content at another address, so a match shows that lists are compared
    // by value and not by pointer.
    MwBindingDefinition copy[2] = {bindings[0], bindings[1]};
    EXPECT_EQ(pool.getLayoutHandle(copy, 2), layout);

    struct Change {
        const char* what;
        void (*apply)(MwBindingDefinition&);
    };
    // Each row changes one field of the second entry to a value it does not already have, such as
    // binding 5 in place of 1. A row that repeated the existing value would get the same layout
    // back and fail.
    const Change changes[] = {
        {"binding number", [](MwBindingDefinition& b) { b.binding = 5; }},
        {"type", [](MwBindingDefinition& b) { b.type = mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER; }},
        {"stages", [](MwBindingDefinition& b) { b.stages = 17; }},
        {"descriptor count", [](MwBindingDefinition& b) { b.descriptorCount = 2; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        MwBindingDefinition changed[2] = {bindings[0], bindings[1]};
        change.apply(changed[1]);
        EXPECT_NE(pool.getLayoutHandle(changed, 2), layout);
    }
    // The first entry alone is a different list: the length counts, not just the entries both
    // lists share.
    EXPECT_NE(pool.getLayoutHandle(bindings, 1), layout);
    // A null pointer with a count of 0 is a valid list, and it too maps to one layout.
    mwGfx::_MwDescriptorSetLayout* empty = pool.getLayoutHandle(nullptr, 0);
    EXPECT_EQ(pool.getLayoutHandle(nullptr, 0), empty);
}

TEST_F(DescriptorSetPoolTest, EqualityIgnoresAccessFlags) {
    MwBindingDefinition a = bindings[0];
    MwBindingDefinition b = bindings[0];
    b.access = 2;
    EXPECT_TRUE(isBindingDefEqual(&a, 1, &b, 1));
    // The access value goes into the hash although equality leaves it out. Lists can therefore
    // compare equal and still hash apart, so equal hashes must not be assumed from equality.
    EXPECT_NE(generateHash(&a, 1), generateHash(&b, 1));
    EXPECT_FALSE(isBindingDefEqual(&a, 1, &b, 0));
}

TEST_F(DescriptorSetPoolTest, GrowsByWholePoolsOfAtLeastTwenty) {
    struct Case {
        std::uint64_t first;
        std::uint64_t poolSize;
        std::uint64_t freeAfter;
    };
    // A pool holds the larger of 20 and the number asked for. Asking for 3 makes 20 and leaves 17
    // free, while asking for 25 makes exactly 25 and leaves none.
    const Case cases[] = {{3, 20, 17}, {20, 20, 0}, {25, 25, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        MwBindingDefinition own = bindings[0];
        own.binding = static_cast<std::uint32_t>(c.first); // a new layout per case
        mwGfx::_MwDescriptorSetLayout* layout = pool.getLayoutHandle(&own, 1);
        std::vector<mwGfx::_MwDescriptorSet*> sets(c.first);
        pool.allocateDescriptorSets(layout, sets.data(), c.first);
        DescriptorSetAllocator* allocator = pool.getAllocator(layout);
        // The count belongs to this layout's allocator, so it is 1 in every case although the
        // earlier cases made pools of their own.
        EXPECT_EQ(allocator->getInternalPoolCount(), 1u);
        EXPECT_EQ(allocator->getFreeCount(), c.freeAfter);
        auto* graphicsPool =
            static_cast<const mwGfx::_MwDescriptorPool*>(state().handles("mwCreateDescriptorPool").back());
        EXPECT_EQ(graphicsPool->sets.size(), c.poolSize);
        for (mwGfx::_MwDescriptorSet* set : sets) {
            ASSERT_NE(set, nullptr);
            EXPECT_EQ(set->layout, layout);
        }
    }
}

TEST_F(DescriptorSetPoolTest, ReserveTopsUpOnlyWhenShort) {
    mwGfx::_MwDescriptorSetLayout* layout = pool.getLayoutHandle(bindings, 2);
    DescriptorSetAllocator* allocator = pool.getAllocator(layout);
    // The allocator starts empty, so reserving 5 makes a whole pool and leaves 20 free, not 5.
    pool.reserve(layout, 5);
    EXPECT_EQ(allocator->getFreeCount(), 20u);
    mwGfx::_MwDescriptorSet* sets[18];
    // Taking 18 of the 20 leaves 2 free, which puts the next two calls on either side of the
    // limit.
    pool.allocateDescriptorSets(layout, sets, 18);
    pool.reserve(layout, 2); // exactly enough
    EXPECT_EQ(allocator->getInternalPoolCount(), 1u);
    // Two free sets are short of five, so another pool of 20 is added to them: 2 + 20 = 22.
    pool.reserve(layout, 5);
    EXPECT_EQ(allocator->getInternalPoolCount(), 2u);
    EXPECT_EQ(allocator->getFreeCount(), 22u);
}

TEST_F(DescriptorSetPoolTest, ReleasedSetsReturnInReleaseOrderOnceUpdatable) {
    mwGfx::_MwDescriptorSetLayout* layout = pool.getLayoutHandle(bindings, 2);
    DescriptorSetAllocator* allocator = pool.getAllocator(layout);
    state().frameCounter = 5;
    mwGfx::_MwDescriptorSet* sets[20];
    pool.allocateDescriptorSets(layout, sets, 20); // the free queue is now empty
    // Set 3 goes back before set 1, so release order cannot be mistaken for the order in which the
    // sets were handed out.
    pool.deallocateDescriptorSet(layout, &sets[3], 1);
    pool.deallocateDescriptorSet(layout, &sets[1], 1);
    EXPECT_EQ(allocator->getPendingCount(), 2u);

    // Same frame: not reusable, so a new pool is made.
    mwGfx::_MwDescriptorSet* next = nullptr;
    pool.allocateDescriptorSets(layout, &next, 1);
    EXPECT_NE(next, sets[3]);
    EXPECT_NE(next, sets[1]);
    EXPECT_EQ(allocator->getInternalPoolCount(), 2u);

    // Allocating 0 only moves the now updatable sets over, in release order, behind the free ones.
    state().frameCounter = 6;
    pool.allocateDescriptorSets(layout, nullptr, 0);
    EXPECT_EQ(allocator->getPendingCount(), 0u);
    // Draining the whole free queue makes its order visible. The second pool has 19 sets left
    // after one was taken, and the two recycled ones bring it to 21, so they must come last.
    std::vector<mwGfx::_MwDescriptorSet*> rest(allocator->getFreeCount());
    pool.allocateDescriptorSets(layout, rest.data(), rest.size());
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(rest[rest.size() - 2], sets[3]);
    EXPECT_EQ(rest.back(), sets[1]);
}

TEST_F(DescriptorSetPoolTest, AStillUsedSetHoldsBackLaterReleases) {
    mwGfx::_MwDescriptorSetLayout* layout = pool.getLayoutHandle(bindings, 2);
    DescriptorSetAllocator* allocator = pool.getAllocator(layout);
    state().frameCounter = 3;
    mwGfx::_MwDescriptorSet* sets[20];
    pool.allocateDescriptorSets(layout, sets, 20);
    pool.deallocateDescriptorSet(layout, &sets[0], 1);
    state().frameCounter = 4;
    pool.deallocateDescriptorSet(layout, &sets[1], 1);
    // At counter 4 the set released in frame 3 may be reused, but the one released in frame 4 may
    // not. All 20 sets were handed out, so the single free one can only be the recycled one.
    allocator->handlePendingDescriptors();
    EXPECT_EQ(allocator->getFreeCount(), 1u);
    EXPECT_EQ(allocator->getPendingCount(), 1u);
}

TEST_F(DescriptorSetPoolTest, SetsReleasedBeforeTheFirstFrameAreRecycled) {
    mwGfx::_MwDescriptorSetLayout* layout = pool.getLayoutHandle(bindings, 2);
    DescriptorSetAllocator* allocator = pool.getAllocator(layout);
    ASSERT_EQ(state().frameCounter, 0u);
    // A material populated repeatedly while loading: every release happens at counter 0.
    mwGfx::_MwDescriptorSet* held = nullptr;
    // A new set is taken before the old one goes back, so at most two are out at a time. Without
    // recycling at counter 0, the 100 allocations would need five pools of 20.
    for (int i = 0; i < 100; ++i) {
        mwGfx::_MwDescriptorSet* fresh = nullptr;
        pool.allocateDescriptorSets(layout, &fresh, 1);
        if (held != nullptr) {
            pool.deallocateDescriptorSet(layout, &held, 1);
        }
        held = fresh;
    }
    EXPECT_EQ(allocator->getInternalPoolCount(), 1u);

    // Later releases are not blocked behind them.
    state().frameCounter = 10;
    // This is the one set still out. Once it is back, 20 free sets show that no set was lost or
    // left pending during the loop.
    pool.deallocateDescriptorSet(layout, &held, 1);
    state().frameCounter = 11;
    allocator->handlePendingDescriptors();
    EXPECT_EQ(allocator->getPendingCount(), 0u);
    EXPECT_EQ(allocator->getFreeCount(), 20u);
}

TEST_F(DescriptorSetPoolTest, ShutdownDestroysPoolsThenLayouts) {
    mwGfx::_MwDescriptorSetLayout* layout = pool.getLayoutHandle(bindings, 2);
    // Thirty is more than the minimum of 20 and still gives a single pool, hence the single pool
    // destruction expected below.
    pool.reserve(layout, 30);
    pool.shutdown();
    EXPECT_EQ(state().sequence({"mwDestroyDescriptorPool", "mwDestroyDescriptorSetLayout"}),
              (std::vector<std::string>{"mwDestroyDescriptorPool", "mwDestroyDescriptorSetLayout"}));
    EXPECT_EQ(pool.getLayoutCount(), 0u);
}

// On the graphics layer's own functions, which need no device for layouts, pools and writes.
TEST(DescriptorSetPoolOnTheGraphicsLayer, BindingListsWithoutALayoutAreRefused) {
    // Without the fixture there is no fake scope and no TearDown, so the test shuts this pool down
    // itself.
    DescriptorSetPool pool(nullptr);
    // Binding numbers of 16 and more have no place in the graphics layer's tables.
    const MwBindingDefinition outside[2] = {{mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER, 1, 1, 16, 1},
                                            {mwGfx::MW_DESCRIPTOR_SAMPLER, 16, 1, 20, 1}};
    LogCapture log;
    EXPECT_EQ(pool.getLayoutHandle(&outside[0], 1), nullptr);
    EXPECT_EQ(pool.getLayoutHandle(&outside[1], 1), nullptr);
    EXPECT_EQ(pool.getLayoutCount(), 0u);
    EXPECT_EQ(pool.getAllocator(nullptr), nullptr);
    EXPECT_EQ(log.count("gives no layout"), 2u) << log.text();

    // What an effect then does with its null layout is refused, and reported once.
    mwGfx::_MwDescriptorSet* sets[2] = {nullptr, nullptr};
    // Reserve, allocate and deallocate are each called with the null layout, yet the message may
    // appear only once for the three.
    pool.reserve(nullptr, 4);
    pool.allocateDescriptorSets(nullptr, sets, 2);
    EXPECT_EQ(sets[0], nullptr);
    EXPECT_EQ(sets[1], nullptr);
    pool.deallocateDescriptorSet(nullptr, sets, 2);
    EXPECT_EQ(log.count("a layout the pool did not make"), 1u) << log.text();
    mwGfx::_MwBuffer* buffer = nullptr;
    const std::uint64_t offset = 0, size = 64;
    MwDescriptorUpdate update;
    update.buffers = &buffer;
    update.descriptorCount = 1;
    update.offsets = &offset;
    update.sizes = &size;
    // The update itself is complete, with buffer, offset and size, so the null set is what gets
    // the write refused.
    gfx().mwSetDescriptorBindings(nullptr, sets[0], &update, 1);
    EXPECT_EQ(log.count("there is no set; nothing is written"), 1u) << log.text();

    // A list inside the tables still gets its layout and sets.
    const MwBindingDefinition inside = {mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER, 1, 1, 15, 1};
    mwGfx::_MwDescriptorSetLayout* layout = pool.getLayoutHandle(&inside, 1);
    ASSERT_NE(layout, nullptr);
    pool.allocateDescriptorSets(layout, sets, 1);
    ASSERT_NE(sets[0], nullptr);
    EXPECT_EQ(sets[0]->layout, layout);
    EXPECT_EQ(pool.getLayoutCount(), 1u);
    pool.shutdown();
}

} // namespace
