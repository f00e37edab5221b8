/*
 * Checks the bookkeeping of descriptor sets on the CPU alone, with made-up resource pointers and
 * no device. A layout is built from binding definitions, a pool hands out sets that carry that
 * layout, and an update looks up its binding number in the layout to decide which of the set's
 * tables to write. Those tables exist per shader stage and have 16 entries each, so the tests
 * write through one call and then read the tables directly. The last tests cover when a set may be
 * updated again, judged by a frame counter, and the flat functions that wrap the same steps.
 */
#include "gfx/DescriptorSets.h"

#include "foundation/Log.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace mwGfx;

namespace {

// The tables only store resource pointers; they never dereference them.
template <typename T> T* fake(std::uintptr_t value) {
    return reinterpret_cast<T*>(value);
}

// All six values differ, so a pointer found in a table shows which resource was written last, and
// one that lands in the wrong kind of table cannot pass for the right one.
_MwBuffer* const kBufferA = fake<_MwBuffer>(0x1000);
_MwBuffer* const kBufferB = fake<_MwBuffer>(0x2000);
_MwImageView* const kViewA = fake<_MwImageView>(0x3000);
_MwImageView* const kViewB = fake<_MwImageView>(0x4000);
_MwSampler* const kSamplerA = fake<_MwSampler>(0x5000);
_MwSampler* const kSamplerB = fake<_MwSampler>(0x6000);

// The two deleters let the tests hold layouts and pools in unique_ptr, so they are released even
// when a failed ASSERT leaves the test early.
struct LayoutDeleter {
    void operator()(_MwDescriptorSetLayout* l) const { destroyDescriptorSetLayout(l); }
};
struct PoolDeleter {
    void operator()(_MwDescriptorPool* p) const { destroyDescriptorPool(p); }
};
using LayoutPtr = std::unique_ptr<_MwDescriptorSetLayout, LayoutDeleter>;
using PoolPtr = std::unique_ptr<_MwDescriptorPool, PoolDeleter>;

LayoutPtr makeLayout(std::vector<MwBindingDefinition> const& defs) {
    // An empty list passes a count of 0, in which case data() may be null; the function has to
    // accept that pair.
    return LayoutPtr(createDescriptorSetLayout(defs.size(), defs.data()));
}

MwBindingDefinition def(std::uint32_t type, std::uint32_t stages, std::uint32_t binding) {
    // The descriptor count is fixed at 1 and the access at read, because the tests here vary only
    // type, stages and number.
    return {type, stages, 1, binding, MW_ACCESS_READ};
}

// One set of the given layout from a pool that holds just that set.
struct SetFixture {
    // Declared before the pool so that it is destroyed after it: members go in reverse order, and
    // the pool's sets still point at this layout.
    LayoutPtr layout;
    PoolPtr pool;
    // Points into the pool's own storage, so it is valid only as long as the pool and is never
    // freed by itself.
    _MwDescriptorSet* set = nullptr;

    explicit SetFixture(std::vector<MwBindingDefinition> const& defs) : layout(makeLayout(defs)) {
        std::uint64_t one = 1;
        // No layouts are given to the pool; the set receives its layout at allocation, in the next
        // step.
        pool.reset(createDescriptorPool(1, &one, nullptr));
        // EXPECT rather than ASSERT, since the ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(allocateDescriptorSets(pool.get(), layout.get(), 1, &set));
    }
};

// A write of one descriptor of every kind at a binding.
struct OneOfEach {
    // update() hands out the addresses of these members, so the object must outlive any update
    // made from it. The offset of 256 lies on the 128-byte grid, as buffer writes demand, and the
    // size of 64 is stored rounded up to 128.
    _MwBuffer* buffer = kBufferA;
    _MwImageView* view = kViewA;
    _MwSampler* sampler = kSamplerA;
    std::uint64_t offset = 256;
    std::uint64_t size = 64;

    // Fills the pointers for all kinds at once. Which of them is read depends on the type the
    // layout gives the binding, so a write to the wrong table becomes visible.
    MwDescriptorUpdate update(std::uint64_t binding) const {
        MwDescriptorUpdate u;
        u.buffers = &buffer;
        u.samplers = &sampler;
        u.imageViews = &view;
        u.descriptorCount = 1;
        u.binding = binding;
        u.offsets = &offset;
        u.sizes = &size;
        return u;
    }
};

TEST(DescriptorSetLayout, KeepsBindingsInOrderAndIndexesDynamicOnes) {
    LayoutPtr layout = makeLayout({
        def(MW_DESCRIPTOR_UNIFORM_BUFFER, 1, 0),
        def(MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, 17, 1),
        def(MW_DESCRIPTOR_NOT_IN_LAYOUT, 16, 2),
        def(MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER, 32, 5),
    });
    ASSERT_NE(layout, nullptr);
    // Four definitions leave three bindings, because the one marked as not in the layout is
    // dropped. The others close up in the list but keep their numbers: the third entry still has
    // binding 5.
    ASSERT_EQ(layout->bindings.size(), 3u);
    EXPECT_EQ(layout->bindings[0].type, MW_DESCRIPTOR_UNIFORM_BUFFER);
    EXPECT_EQ(layout->bindings[1].type, MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER);
    EXPECT_EQ(layout->bindings[1].stages, 17u);
    EXPECT_EQ(layout->bindings[2].type, MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER);
    EXPECT_EQ(layout->bindings[2].binding, 5u);

    // The table is indexed by binding number and gives the position of that binding's offset among
    // the dynamic ones: binding 1 comes first (0), binding 5 second (1). Bindings that are not
    // dynamic also read 0, so the table alone does not tell whether a binding is dynamic.
    std::vector<std::uint64_t> expected(16, 0);
    expected[1] = 0;
    expected[5] = 1;
    EXPECT_EQ(layout->dynamicOffsetIndex, expected);
    EXPECT_EQ(layout->dynamicCount, 2u);

    // A layout without bindings is valid and still has its full 16-entry index table, so lookups
    // need no special case.
    LayoutPtr empty = makeLayout({});
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->bindings.empty());
    EXPECT_EQ(empty->dynamicOffsetIndex, std::vector<std::uint64_t>(16, 0));
    EXPECT_EQ(empty->dynamicCount, 0u);
}

TEST(DescriptorSetLayout, RejectsBindingNumbersOutsideTheTables) {
    struct Case {
        std::uint32_t type;
        std::uint32_t binding;
        bool accepted;
    };
    // With 16 entries per table, 15 is the last number accepted and 16 the first refused.
    for (Case c :
         {Case{MW_DESCRIPTOR_UNIFORM_BUFFER, 15, true}, Case{MW_DESCRIPTOR_UNIFORM_BUFFER, 16, false},
          Case{MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER, 100, false},
          Case{MW_DESCRIPTOR_NOT_IN_LAYOUT, 40, true}}) { // left out, so never indexed
        LogCapture log;
        // The sampler at binding 0 is valid in each case, so a null result shows that one bad
        // number rejects the layout as a whole instead of just being skipped.
        LayoutPtr layout = makeLayout({def(MW_DESCRIPTOR_SAMPLER, 16, 0), def(c.type, 1, c.binding)});
        EXPECT_EQ(layout != nullptr, c.accepted) << "type " << c.type << " binding " << c.binding;
        EXPECT_EQ(log.contains("out of range", "[ERROR] "), !c.accepted)
            << "type " << c.type << " binding " << c.binding;
    }
}

TEST(DescriptorPool, HandsOutEachSetOnceWithEmptyTables) {
    LayoutPtr layout = makeLayout({def(MW_DESCRIPTOR_UNIFORM_BUFFER, 1, 0)});
    // The pool's size is the sum of the counts, 2 + 3 = 5; the groups do not form separate
    // sub-pools.
    std::uint64_t counts[] = {2, 3};
    _MwDescriptorSetLayout* layouts[] = {layout.get(), layout.get()};
    PoolPtr pool(createDescriptorPool(2, counts, layouts));
    ASSERT_EQ(pool->sets.size(), 5u);
    EXPECT_EQ(pool->nextFreeIndex, 0u);

    _MwDescriptorSet* first[2] = {};
    _MwDescriptorSet* rest[3] = {};
    // The sets are requested in two calls to show that the second one continues where the first
    // stopped.
    ASSERT_TRUE(allocateDescriptorSets(pool.get(), layout.get(), 2, first));
    ASSERT_TRUE(allocateDescriptorSets(pool.get(), layout.get(), 3, rest));
    EXPECT_EQ(pool->nextFreeIndex, 5u);

    std::vector<_MwDescriptorSet*> all = {first[0], first[1], rest[0], rest[1], rest[2]};
    for (std::size_t i = 0; i < all.size(); ++i) {
        _MwDescriptorSet* s = all[i];
        // Sets are handed out strictly in storage order and by address, so the pool's vector must
        // not reallocate once a set has been given out.
        EXPECT_EQ(s, &pool->sets[i]);
        EXPECT_EQ(s->layout, layout.get());
        // Zero means the set has not been signalled as unused, so a fresh set counts as in use.
        EXPECT_EQ(s->unusedSinceCounter, 0u);
        // One table per shader stage for each kind of resource, all present from the start, so
        // later lookups by stage with at() do not throw.
        EXPECT_EQ(s->buffers.size(), 6u);
        EXPECT_EQ(s->bufferRanges.size(), 6u);
        EXPECT_EQ(s->imageViews.size(), 6u);
        EXPECT_EQ(s->samplers.size(), 6u);
        for (MwShaderStageFlags stage : kDescriptorStages) {
            EXPECT_EQ(s->buffers.at(stage), std::vector<_MwBuffer*>(16, nullptr));
            EXPECT_EQ(s->imageViews.at(stage), std::vector<_MwImageView*>(16, nullptr));
            EXPECT_EQ(s->samplers.at(stage), std::vector<_MwSampler*>(16, nullptr));
            ASSERT_EQ(s->bufferRanges.at(stage).size(), 16u);
            for (_MwBufferRange r : s->bufferRanges.at(stage)) {
                EXPECT_EQ(r.offset, 0u);
                EXPECT_EQ(r.size, 0u);
            }
        }
    }
}

TEST(DescriptorPool, RefusesToAllocatePastItsSets) {
    LayoutPtr layout = makeLayout({});
    std::uint64_t count = 3;
    PoolPtr pool(createDescriptorPool(1, &count, nullptr));

    // Filled with a non-null marker so that the check below can tell entries set to null from
    // entries that were left alone.
    _MwDescriptorSet* sets[4] = {fake<_MwDescriptorSet>(1), fake<_MwDescriptorSet>(1),
                                 fake<_MwDescriptorSet>(1), fake<_MwDescriptorSet>(1)};
    LogCapture log;
    // Allocation is all or nothing: four sets are asked for and three exist, so none is given,
    // although three would have fitted.
    EXPECT_FALSE(allocateDescriptorSets(pool.get(), layout.get(), 4, sets));
    EXPECT_TRUE(log.contains("exhausted", "[ERROR] "));
    for (_MwDescriptorSet* s : sets) {
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(pool->nextFreeIndex, 0u); // the failed request took nothing

    // Succeeds only because the refused request left the free index at 0. The next request, for a
    // single set, then fails and leaves the index at 3.
    EXPECT_TRUE(allocateDescriptorSets(pool.get(), layout.get(), 3, sets));
    EXPECT_FALSE(allocateDescriptorSets(pool.get(), layout.get(), 1, sets));
    EXPECT_EQ(sets[0], nullptr);
    EXPECT_EQ(pool->nextFreeIndex, 3u);

    // A pool of no sets is valid to create; only allocating from it fails.
    PoolPtr empty(createDescriptorPool(0, nullptr, nullptr));
    EXPECT_TRUE(empty->sets.empty());
    EXPECT_FALSE(allocateDescriptorSets(empty.get(), layout.get(), 1, sets));
}

TEST(DescriptorSetWrites, ASetWithoutLayoutOrNoSetIsWrittenNothing) {
    std::uint64_t one = 1;
    PoolPtr pool(createDescriptorPool(1, &one, nullptr));
    _MwDescriptorSet* set = nullptr;
    // Allocation itself succeeds without a layout. The set then has its tables but nothing that
    // maps a binding number to a type and stages, so writes to it must be refused.
    ASSERT_TRUE(allocateDescriptorSets(pool.get(), nullptr, 1, &set)); // a layout that could not be made
    _MwBuffer* buffers[1] = {kBufferA};
    std::uint64_t const offsets[1] = {0}, sizes[1] = {64};
    MwDescriptorUpdate update;
    update.buffers = buffers;
    update.descriptorCount = 1;
    update.binding = 0;
    update.offsets = offsets;
    update.sizes = sizes;
    LogCapture log;
    setDescriptorBindings(set, 1, &update);
    setDescriptorBindings(nullptr, 1, &update);
    for (MwShaderStageFlags stage : kDescriptorStages) {
        EXPECT_EQ(set->buffers[stage][0], nullptr) << stage;
    }
    // One error for the set without a layout and one for the null set; neither call may crash or
    // pass silently.
    EXPECT_EQ(log.count("[ERROR] Descriptor set update"), 2u) << log.text();
}

TEST(DescriptorSetWrites, EachKindFillsItsTables) {
    struct Case {
        std::uint32_t type;
        // Which tables the kind is expected to fill. Only the combined kind fills two, the image
        // and the sampler table.
        bool buffer, image, sampler;
    };
    Case cases[] = {
        {MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, false, true, true},
        {MW_DESCRIPTOR_SAMPLER, false, false, true},
        {MW_DESCRIPTOR_SAMPLED_IMAGE, false, true, false},
        {MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, true, false, false},
        {MW_DESCRIPTOR_UNIFORM_BUFFER, true, false, false},
        {MW_DESCRIPTOR_STORAGE_BUFFER, true, false, false},
        {MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER, true, false, false},
        {MW_DESCRIPTOR_STORAGE_IMAGE, false, true, false},
        {9, false, false, false}, // unknown kinds write nothing
    };
    OneOfEach write;
    for (Case c : cases) {
        SCOPED_TRACE(c.type);
        // A new set for each kind, so an entry left by the previous case cannot hide a missing
        // write.
        SetFixture f({def(c.type, MW_SHADER_STAGE_COMPUTE, 4)});
        MwDescriptorUpdate u = write.update(4);
        setDescriptorBindings(f.set, 1, &u);

        auto const& buffers = f.set->buffers.at(MW_SHADER_STAGE_COMPUTE);
        EXPECT_EQ(buffers[4], c.buffer ? kBufferA : nullptr);
        // The update's size of 64 is stored as 128, while a kind without a buffer leaves the range
        // at 0.
        EXPECT_EQ(f.set->bufferRanges.at(MW_SHADER_STAGE_COMPUTE)[4].size, c.buffer ? 128u : 0u);
        EXPECT_EQ(f.set->imageViews.at(MW_SHADER_STAGE_COMPUTE)[4], c.image ? kViewA : nullptr);
        EXPECT_EQ(f.set->samplers.at(MW_SHADER_STAGE_COMPUTE)[4], c.sampler ? kSamplerA : nullptr);
        // The other 15 entries must stay null, which would catch a write placed by list position
        // instead of binding number: the only binding is first in the list but has number 4.
        for (std::size_t b = 0; b < 16; ++b) {
            if (b != 4) {
                EXPECT_EQ(buffers[b], nullptr) << b;
            }
        }
    }
}

TEST(DescriptorSetWrites, ReachOnlyTheBindingsStages) {
    // Stages are bit flags, so one binding can reach several tables. Transfer has no table, which
    // leaves geometry as the only target of binding 3.
    SetFixture f(
        {def(MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER, MW_SHADER_STAGE_VERTEX | MW_SHADER_STAGE_FRAGMENT, 2),
         def(MW_DESCRIPTOR_UNIFORM_BUFFER, MW_SHADER_STAGE_TRANSFER | MW_SHADER_STAGE_GEOMETRY, 3)});
    OneOfEach write;
    // Both updates go through one call and must land by their own binding numbers, 2 and 3.
    MwDescriptorUpdate updates[] = {write.update(2), write.update(3)};
    setDescriptorBindings(f.set, 2, updates);

    for (MwShaderStageFlags stage : kDescriptorStages) {
        bool vertexOrFragment = stage == MW_SHADER_STAGE_VERTEX || stage == MW_SHADER_STAGE_FRAGMENT;
        EXPECT_EQ(f.set->imageViews.at(stage)[2], vertexOrFragment ? kViewA : nullptr) << stage;
        EXPECT_EQ(f.set->samplers.at(stage)[2], vertexOrFragment ? kSamplerA : nullptr) << stage;
        EXPECT_EQ(f.set->buffers.at(stage)[3], stage == MW_SHADER_STAGE_GEOMETRY ? kBufferA : nullptr)
            << stage;
    }
    // Bits outside the six stages have no tables.
    EXPECT_EQ(f.set->buffers.size(), 6u);
}

TEST(DescriptorSetWrites, LookupAndOrderingRules) {
    // Binding 3 is defined twice: the last definition (sampled image, fragment) wins.
    SetFixture f({def(MW_DESCRIPTOR_UNIFORM_BUFFER, MW_SHADER_STAGE_VERTEX, 3),
                  def(MW_DESCRIPTOR_SAMPLED_IMAGE, MW_SHADER_STAGE_FRAGMENT, 3),
                  def(MW_DESCRIPTOR_SAMPLER, MW_SHADER_STAGE_FRAGMENT, 7)});
    OneOfEach write;

    // The update offers a buffer as well as a view. The first definition would have stored the
    // buffer in the vertex table, so the null there shows that it no longer takes part.
    MwDescriptorUpdate dup = write.update(3);
    setDescriptorBindings(f.set, 1, &dup);
    EXPECT_EQ(f.set->buffers.at(MW_SHADER_STAGE_VERTEX)[3], nullptr);
    EXPECT_EQ(f.set->imageViews.at(MW_SHADER_STAGE_FRAGMENT)[3], kViewA);

    // Undefined bindings write nothing, including ones past the tables.
    for (std::uint64_t binding : {0u, 15u, 16u, 1000u}) {
        MwDescriptorUpdate u = write.update(binding);
        setDescriptorBindings(f.set, 1, &u);
    }
    for (MwShaderStageFlags stage : kDescriptorStages) {
        for (std::size_t b = 0; b < 16; ++b) {
            EXPECT_EQ(f.set->buffers.at(stage)[b], nullptr);
            // Binding 3 is left out because it still holds the view from the first write.
            if (b != 3) {
                EXPECT_EQ(f.set->imageViews.at(stage)[b], nullptr);
            }
        }
    }

    // A multi-descriptor update leaves its last element; later updates overwrite earlier ones.
    _MwSampler* samplers[] = {kSamplerA, kSamplerB};
    // Only the sampler array is set. A sampler binding reads nothing else from the update, so the
    // other pointers may stay empty.
    MwDescriptorUpdate array{};
    array.samplers = samplers;
    array.descriptorCount = 2;
    array.binding = 7;
    setDescriptorBindings(f.set, 1, &array);
    EXPECT_EQ(f.set->samplers.at(MW_SHADER_STAGE_FRAGMENT)[7], kSamplerB);

    _MwImageView* views[] = {kViewB};
    MwDescriptorUpdate first = write.update(3);
    MwDescriptorUpdate second{};
    second.imageViews = views;
    second.descriptorCount = 1;
    second.binding = 3;
    // The first update stores kViewA and the second kViewB at the same binding, so the order
    // within the array decides the result.
    MwDescriptorUpdate both[] = {first, second};
    setDescriptorBindings(f.set, 2, both);
    EXPECT_EQ(f.set->imageViews.at(MW_SHADER_STAGE_FRAGMENT)[3], kViewB);

    // An update of zero descriptors touches nothing.
    MwDescriptorUpdate none = write.update(7);
    // The pointers are valid and point at kSamplerA, so only the count of zero keeps kSamplerB in
    // place.
    none.descriptorCount = 0;
    setDescriptorBindings(f.set, 1, &none);
    EXPECT_EQ(f.set->samplers.at(MW_SHADER_STAGE_FRAGMENT)[7], kSamplerB);
}

TEST(DescriptorSetWrites, BufferRangesRoundUpTo128) {
    struct Case {
        std::uint64_t offset, size;
        std::uint64_t storedOffset, storedSize;
    };
    // A size is raised to the next multiple of 128: 1 and 64 become 128, 129 becomes 256, and 128
    // and 4096 stay as they are. Zero stays zero, and offsets are stored unchanged.
    Case cases[] = {
        {0, 0, 0, 0},         {0, 1, 0, 128},       {0, 64, 0, 128},
        {256, 128, 256, 128}, {512, 129, 512, 256}, {1024, 4096, 1024, 4096},
    };
    _MwBuffer* buffers[] = {kBufferA, kBufferB};
    for (Case c : cases) {
        SetFixture f({def(MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, MW_SHADER_STAGE_VERTEX, 1)});
        // Two descriptors: the first is overwritten by the second, which carries the case.
        std::uint64_t offsets[] = {768, c.offset};
        // The first size, 32, would be stored as 128 with offset 768, so a range taken from the
        // wrong element would not match.
        std::uint64_t sizes[] = {32, c.size};
        MwDescriptorUpdate u{};
        u.buffers = buffers;
        u.descriptorCount = 2;
        u.binding = 1;
        u.offsets = offsets;
        u.sizes = sizes;
        setDescriptorBindings(f.set, 1, &u);
        _MwBufferRange r = f.set->bufferRanges.at(MW_SHADER_STAGE_VERTEX)[1];
        EXPECT_EQ(r.offset, c.storedOffset) << c.offset << "/" << c.size;
        EXPECT_EQ(r.size, c.storedSize) << c.offset << "/" << c.size;
        // The buffer must come from the same element as the range; otherwise the binding would
        // pair one buffer with another's offset.
        EXPECT_EQ(f.set->buffers.at(MW_SHADER_STAGE_VERTEX)[1], kBufferB);
    }
}

// An offset off the 128-byte grid would be rounded onto other data: in every build it is refused with an
// error, and the binding keeps the buffer and range it had.
TEST(DescriptorSetWrites, UnalignedOffsetIsRefusedAndTheBindingKeepsWhatItHad) {
    SetFixture f({def(MW_DESCRIPTOR_UNIFORM_BUFFER, MW_SHADER_STAGE_FRAGMENT, 0)});
    _MwBuffer* buffers[] = {kBufferA};
    std::uint64_t offsets[] = {512};
    std::uint64_t sizes[] = {64};
    MwDescriptorUpdate u{};
    u.buffers = buffers;
    u.descriptorCount = 1;
    u.binding = 0;
    u.offsets = offsets;
    u.sizes = sizes;
    // This first, aligned write is the state that has to survive: kBufferA at offset 512, with
    // size 64 stored as 128.
    setDescriptorBindings(f.set, 1, &u);
    // The last value, 704, is a multiple of 64 but not of 128, so a check against a finer grid
    // would let it through.
    for (std::uint64_t unaligned : {200ull, 1ull, 640ull + 64ull}) {
        SCOPED_TRACE(unaligned);
        // The update points at these arrays, so changing an element changes what the next call
        // reads. The buffer is swapped as well, to show that a refused write leaves the buffer
        // alone and not just the range.
        buffers[0] = kBufferB;
        offsets[0] = unaligned;
        LogCapture log;
        setDescriptorBindings(f.set, 1, &u);
        EXPECT_TRUE(log.contains("is not a multiple of 128 bytes; the binding is not written", "[ERROR] "))
            << log.text();
        _MwBufferRange r = f.set->bufferRanges.at(MW_SHADER_STAGE_FRAGMENT)[0];
        EXPECT_EQ(r.offset, 512u);
        EXPECT_EQ(r.size, 128u);
        EXPECT_EQ(f.set->buffers.at(MW_SHADER_STAGE_FRAGMENT)[0], kBufferA);
    }
}

TEST(DescriptorSetReuse, UpdatableOnlyAfterTheSignallingFrame) {
    SetFixture f({});
    _MwDescriptorSet* set = f.set;

    // A fresh set has never been signalled, so no counter value makes it updatable, however large.
    for (std::uint64_t counter : {0u, 1u, 100u}) { // fresh sets are in use
        EXPECT_FALSE(isDescriptorSetUpdatable(set, counter)) << counter;
    }

    struct Step {
        std::uint64_t signalledAt;
        std::uint64_t askedAt;
        bool updatable;
    };
    // A set becomes updatable when its signal value is not zero and the counter has moved past it:
    // signalled at 5, it is still refused at 5 and free from 6 on. Frame 5 itself may still be
    // using it.
    Step steps[] = {
        {5, 5, false}, {5, 6, true},  {5, 50, true},
        {0, 0, false}, {0, 1, false}, {0, 1000, false}, // signalled before the first frame start: never
        {8, 8, false}, {8, 9, true},
    };
    for (Step s : steps) {
        // The same set goes through all the steps, so each signal replaces the one before it, and
        // a signal of 0 puts it back into the in-use state.
        setDescriptorSetUnused(set, s.signalledAt);
        EXPECT_EQ(set->unusedSinceCounter, s.signalledAt);
        EXPECT_EQ(isDescriptorSetUpdatable(set, s.askedAt), s.updatable)
            << "signalled at " << s.signalledAt << ", asked at " << s.askedAt;
    }
}

TEST(DescriptorFlatApi, RoundTripWithoutManagerState) {
    MwBindingDefinition defs[] = {def(MW_DESCRIPTOR_STORAGE_BUFFER, MW_SHADER_STAGE_COMPUTE, 0)};
    // The manager argument is null throughout, which works because these calls keep no state in
    // it. Note that the flat functions take the count after the arrays.
    _MwDescriptorSetLayout* layout = mwCreateDescriptorSetLayout(nullptr, defs, 1);
    ASSERT_NE(layout, nullptr);
    std::uint64_t count = 1;
    _MwDescriptorPool* pool = mwCreateDescriptorPool(nullptr, &count, &layout, 1);
    _MwDescriptorSet* set = nullptr;
    // This function returns no status, so the set pointer is the only sign of success or failure.
    mwAllocateDescriptorSets(nullptr, pool, layout, &set, 1);
    ASSERT_NE(set, nullptr);

    OneOfEach write;
    MwDescriptorUpdate u = write.update(0);
    mwSetDescriptorBindings(nullptr, set, &u, 1);
    EXPECT_EQ(set->buffers.at(MW_SHADER_STAGE_COMPUTE)[0], kBufferA);

    // Starts out non-null, so that the null expected afterwards must have been written by the
    // failing call.
    _MwDescriptorSet* extra = fake<_MwDescriptorSet>(1);
    mwAllocateDescriptorSets(nullptr, pool, layout, &extra, 1);
    EXPECT_EQ(extra, nullptr);

    // The pool goes first, since its set still refers to the layout. Destroying null afterwards
    // has to be harmless.
    mwDestroyDescriptorPool(nullptr, pool);
    mwDestroyDescriptorSetLayout(nullptr, layout);
    mwDestroyDescriptorPool(nullptr, nullptr);
    mwDestroyDescriptorSetLayout(nullptr, nullptr);
}

} // namespace
