// Render utilities: pool-backed buffers and per-object memory, the chunk memory layout, descriptor
// writes, technique descriptor sets with their dynamic offsets, the per-effect technique-set store and
// the element sorter by recorder key.

#include "ChunkTestSupport.h"

#include <gtest/gtest.h>

#include "mwRenderer/src/DescriptorSetPool.h"
#include "mwRenderer/src/Material.h"
#include "mwRenderer/src/MaterialSorter.h"
#include "mwRenderer/src/RenderUtility.h"
#include "testing/LogCapture.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

using namespace mwRenderer;
using namespace mwRenderer::RenderUtility;
using fakegfx::state;

namespace {

// The writes of the last mwSetDescriptorBindings call, copied while the call runs (the caller's lists are
// temporary).
struct CapturedWrite {
    std::uint64_t binding = 0;
    std::uint64_t descriptorCount = 0;
    std::uint64_t firstArrayElement = 0;
    // The lists run in parallel: entry k of buffers, offsets and sizes describes the same array
    // element, and so does entry k of views and samplers. The lists of the kind that a write does
    // not use stay empty.
    std::vector<mwGfx::_MwBuffer*> buffers;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> sizes;
    std::vector<mwGfx::_MwImageView*> views;
    std::vector<mwGfx::_MwSampler*> samplers;
};
// Holds the last call only and is shared by the tests of this file, so read it right after the
// call under test.
std::vector<CapturedWrite> capturedWrites;
void captureBindings(mwGfx::GPUResourceManager*, mwGfx::_MwDescriptorSet*, MwDescriptorUpdate const* updates,
                     std::uint64_t count) {
    capturedWrites.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
        const MwDescriptorUpdate& u = updates[i];
        CapturedWrite w;
        w.binding = u.binding;
        w.descriptorCount = u.descriptorCount;
        w.firstArrayElement = u.firstArrayElement;
        for (std::uint64_t k = 0; k < u.descriptorCount; ++k) {
            // A write with a buffer list must bring offsets and sizes of the same length, and one
            // with views must bring samplers; only the first pointer of each group is checked for
            // null. With descriptorCount 0 no list is read at all.
            if (u.buffers != nullptr) {
                w.buffers.push_back(u.buffers[k]);
                w.offsets.push_back(u.offsets[k]);
                w.sizes.push_back(u.sizes[k]);
            }
            if (u.imageViews != nullptr) {
                w.views.push_back(u.imageViews[k]);
                w.samplers.push_back(u.samplers[k]);
            }
        }
        capturedWrites.push_back(w);
    }
    // This function takes the place of the fake's own entry, so it logs the call itself; the test
    // that installs it counts the calls under this name.
    fakegfx::state().log("mwSetDescriptorBindings", nullptr);
}

class RenderUtilityTest : public ::testing::Test, public chunktest::ChunkFixture {
protected:
    // An effect whose set 0 holds one dynamic uniform buffer.
    SharedPtr<Effect> effectWithSet0() {
        // Static, so the binding table outlives every effect made from it, while counts and
        // bindings end with this function.
        static const mwGfx::MwBindingDefinition set0[1] = {
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, mwGfx::MW_SHADER_STAGE_VERTEX, 1, 0, 1}};
        const std::uint64_t counts[1] = {1};
        const mwGfx::MwBindingDefinition* bindings[1] = {set0};
        ShaderPipelineDefinition definition;
        SharedPtr<Effect> e = manager.createEffect();
        e->initialize(definition, 1, counts, bindings, nullptr, 0, 0);
        return e;
    }

    // Searches the handles logged for mwDestroyBuffer. It compares addresses only and never reads
    // the buffer, so it can be asked about one that is already gone.
    bool destroyed(mwGfx::_MwBuffer* buffer) const {
        const auto handles = state().handles("mwDestroyBuffer");
        return std::find(handles.begin(), handles.end(), buffer) != handles.end();
    }

    // Start n at 1: fakeBuffer(0) would be a null pointer, which the code under test may treat as
    // no buffer.
    mwGfx::_MwBuffer* fakeBuffer(std::uintptr_t n) { return reinterpret_cast<mwGfx::_MwBuffer*>(0x100 * n); }
};

} // namespace

TEST_F(RenderUtilityTest, PerObjectMemoryStrideFollowsTheAlignment) {
    // The stride is the object size rounded up to a multiple of 256: 64 and 1 give 256, 256 stays
    // as it is, and 300 needs 512. It is worked out even when the count is 0.
    struct Case {
        std::uint32_t objectSize, count, stride;
    } cases[] = {{64, 10, 256}, {300, 3, 512}, {256, 2, 256}, {1, 1, 256}, {128, 0, 256}};
    for (const Case& c : cases) {
        PerObjectMemory memory;
        EXPECT_TRUE(allocatePerObjectMemory(&manager, c.objectSize, c.count, memory)) << c.objectSize;
        EXPECT_EQ(memory.stride, c.stride) << c.objectSize;
        EXPECT_EQ(memory.objectSize, c.objectSize);
        EXPECT_EQ(memory.objectCount, c.count);
        // A count of 0 is reported as success although no buffer exists, so a true result alone
        // does not mean that there is something to map.
        if (c.count == 0) {
            EXPECT_EQ(memory.memory.buffer, nullptr); // no empty buffers
            continue;
        }
        ASSERT_NE(memory.memory.buffer, nullptr);
        // Three objects of 300 bytes take 3 * 512 = 1536 bytes: the last object is padded to the
        // full stride too.
        EXPECT_EQ(memory.memory.buffer->size, std::uint64_t(c.count) * c.stride);
        EXPECT_EQ(memory.memory.buffer->usage,
                  std::uint32_t(mwGfx::MW_BUFFER_USAGE_UNIFORM | mwGfx::MW_BUFFER_USAGE_MAPPABLE));
        EXPECT_FALSE(memory.memory.pool->isManaged());
        EXPECT_TRUE(memory.memory.pool->isAllocated());
        // The cases share one log of calls, so each compares with the count from just before its
        // own release.
        const std::uint64_t destroyedBefore = state().count("mwDestroyBuffer");
        deallocatePerObjectMemory(&manager, memory);
        EXPECT_EQ(memory.memory.buffer, nullptr);
        EXPECT_EQ(memory.stride, 0u);
        EXPECT_EQ(state().count("mwDestroyBuffer"), destroyedBefore); // usable until the end of the frame
        manager.destroyPendingResources();
        EXPECT_EQ(state().count("mwDestroyBuffer"), destroyedBefore + 1);
    }
}

TEST_F(RenderUtilityTest, BuffersInTheirOwnOrTheCallersPool) {
    DynamicNonMappableBuffer gpuOnly;
    allocateNonMappableBuffer(&manager, 100, gpuOnly, mwGfx::MW_BUFFER_USAGE_STORAGE);
    // The caller names only the purpose of the buffer. The allocating function adds how it is
    // filled: UPLOAD for a non-mappable buffer, MAPPABLE for a mappable one.
    EXPECT_EQ(gpuOnly.buffer->usage,
              std::uint32_t(mwGfx::MW_BUFFER_USAGE_STORAGE | mwGfx::MW_BUFFER_USAGE_UPLOAD));
    EXPECT_EQ(gpuOnly.size, 100u);
    EXPECT_TRUE(gpuOnly.pool->isAllocated());

    ResourcePool* pool = manager.createResourcePool(false);
    DynamicMappableBuffer mappable;
    // With request the buffer only joins a pool that the caller owns, so several buffers can be
    // placed before the memory is allocated once; the allocate functions make a pool for the one
    // buffer and allocate it at once.
    requestMappableBuffer(pool, 64, mappable, mwGfx::MW_BUFFER_USAGE_UNIFORM);
    EXPECT_EQ(mappable.pool, pool);
    EXPECT_EQ(mappable.buffer->usage,
              std::uint32_t(mwGfx::MW_BUFFER_USAGE_UNIFORM | mwGfx::MW_BUFFER_USAGE_MAPPABLE));
    EXPECT_FALSE(pool->isAllocated()); // the caller allocates its pool
    pool->allocate();
    // The mappable buffer is never released by itself: it goes with its pool, which is why no live
    // buffer is left at the end.
    manager.destroyResourcePool(pool);
    deallocateNonMappableBuffer(&manager, gpuOnly);
    EXPECT_EQ(gpuOnly.pool, nullptr);
    manager.destroyPendingResources();
    EXPECT_EQ(state().live("buffer"), 0);
}

// A buffer of its own pool that gets no memory leaves the record empty, so that its users see no buffer
// (and skip it) instead of mapping a buffer without memory every frame; the pool goes at the frame's end.
TEST_F(RenderUtilityTest, ABufferThatGetsNoMemoryLeavesItsRecordEmpty) {
    DynamicMappableBuffer mappable;
    DynamicNonMappableBuffer gpuOnly;
    PerObjectMemory objects;
    // Each case pairs an allocation with a check of its record. The lambdas hold references to the
    // three records above, which therefore have to be declared before the table and outlive it.
    const struct {
        const char* what;
        std::function<bool()> allocate;
        std::function<bool()> empty;
    } cases[] = {
        {"mappable",
         [&] { return allocateMappableBuffer(&manager, 64, mappable, mwGfx::MW_BUFFER_USAGE_UNIFORM); },
         [&] { return mappable.buffer == nullptr && mappable.pool == nullptr && mappable.size == 0; }},
        {"non-mappable",
         [&] { return allocateNonMappableBuffer(&manager, 64, gpuOnly, mwGfx::MW_BUFFER_USAGE_STORAGE); },
         [&] { return gpuOnly.buffer == nullptr && gpuOnly.pool == nullptr && gpuOnly.size == 0; }},
        {"per-object",
         [&] {
             const bool allocated = allocatePerObjectMemory(&manager, 128, 4, objects);
             // The result and the record must tell the same story. This holds here because the
             // count is 4; with a count of 0 the call succeeds without a buffer.
             EXPECT_EQ(allocated, objects.memory.buffer != nullptr);
             return allocated;
         },
         [&] { return objects.memory.buffer == nullptr && objects.memory.pool == nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Armed anew for each case, right before the allocation that it is to break.
        state().failCall("mwCreateAllocBlock");
        EXPECT_FALSE(c.allocate());
        EXPECT_TRUE(c.empty());
        manager.destroyPendingResources();
        // The buffer object of a failed allocation must not stay behind once the pending resources
        // are destroyed, although the record no longer points to it.
        EXPECT_EQ(state().live("buffer"), 0);
    }
}

TEST_F(RenderUtilityTest, ChunkMemoryFollowsObjectAndViewCounts) {
    RenderObjectMemoryUtility memory;
    memory.manager = &manager;
    memory.allocate(5, 3);
    ASSERT_EQ(memory.viewMemories.size(), 3u);
    // An object entry of 128 bytes and a view entry of 64 bytes both round up to a stride of 256,
    // so every block here takes the object count times 256 bytes; five objects need 1280.
    EXPECT_EQ(memory.objectMemory.memory.buffer->size, 5u * 256u);
    EXPECT_EQ(memory.objectMemory.objectSize, 128u);
    EXPECT_EQ(memory.viewMemories[2]->objectSize, 64u);
    // Kept for comparing addresses only: the calls below may destroy these buffers, so they must
    // not be read through these pointers.
    mwGfx::_MwBuffer* object = memory.objectMemory.memory.buffer;
    mwGfx::_MwBuffer* views[3] = {memory.viewMemories[0]->memory.buffer,
                                  memory.viewMemories[1]->memory.buffer,
                                  memory.viewMemories[2]->memory.buffer};

    // With the object count unchanged, the object block and the first view block keep their
    // buffers, and with them whatever refers to those buffers.
    memory.allocate(5, 1); // the last two view blocks go
    manager.destroyPendingResources();
    EXPECT_EQ(memory.viewCount, 1u);
    EXPECT_EQ(memory.objectMemory.memory.buffer, object);
    EXPECT_EQ(memory.viewMemories[0]->memory.buffer, views[0]);
    EXPECT_FALSE(destroyed(object));
    EXPECT_FALSE(destroyed(views[0]));
    EXPECT_TRUE(destroyed(views[1]));
    EXPECT_TRUE(destroyed(views[2]));

    // Each view block has one entry per object, so seven objects do not fit the old blocks of
    // five. The view block is replaced as well, although the view count stays 1.
    memory.allocate(7, 1); // another object count lays everything out afresh
    manager.destroyPendingResources();
    EXPECT_TRUE(destroyed(object));
    EXPECT_TRUE(destroyed(views[0]));
    EXPECT_EQ(memory.objectMemory.memory.buffer->size, 7u * 256u);
    ASSERT_EQ(memory.viewMemories.size(), 1u);
    EXPECT_EQ(memory.viewMemories[0]->memory.buffer->size, 7u * 256u);

    // Only the view count goes back to 0; the object count keeps its 7. So objectCount does not
    // tell whether memory is held.
    memory.deallocate();
    EXPECT_EQ(memory.viewCount, 0u);
    EXPECT_EQ(memory.objectCount, 7u);
    EXPECT_TRUE(memory.viewMemories.empty());
    manager.destroyPendingResources();
    EXPECT_EQ(state().live("buffer"), 0);
}

TEST_F(RenderUtilityTest, DescriptorWritesGoOutInOneCallBufferWritesFirst) {
    auto* set = reinterpret_cast<mwGfx::_MwDescriptorSet*>(0x40);
    auto view = [](std::uintptr_t n) { return reinterpret_cast<mwGfx::_MwImageView*>(0x1000 + n); };
    auto sampler = [](std::uintptr_t n) { return reinterpret_cast<mwGfx::_MwSampler*>(0x2000 + n); };
    // The order of the fields is binding, buffer, size, offset, type: 48 is the size and 512 the
    // offset, as the checks below show.
    const DescriptorSetBufferUpdate buffers[1] = {
        {5, fakeBuffer(1), 48, 512, mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER}};
    DescriptorSetImageUpdate images[2];
    images[0].binding = 1;
    // The second entry has no sampler. Its null must keep its place in the list, because views and
    // samplers are matched by position; dropping it would shift the samplers of later entries.
    images[0].entries = {DescriptorSetImageUpdate::ImageEntry{view(1), sampler(1)},
                         DescriptorSetImageUpdate::ImageEntry{view(2), nullptr}};
    // Left without entries on purpose: it still goes out as a write of its own, with a
    // descriptorCount of 0.
    images[1].binding = 2;
    gfx().mwSetDescriptorBindings = &captureBindings;
    updateDescriptorSet(&manager, set, 1, buffers, 2, images);

    ASSERT_EQ(state().count("mwSetDescriptorBindings"), 1u);
    // One buffer write and two image writes, in the order of the caller's lists. The buffer write
    // leads although its binding, 5, is the highest, so the order does not follow the binding
    // numbers.
    ASSERT_EQ(capturedWrites.size(), 3u);
    EXPECT_EQ(capturedWrites[0].binding, 5u);
    EXPECT_EQ(capturedWrites[0].descriptorCount, 1u);
    EXPECT_EQ(capturedWrites[0].buffers, std::vector<mwGfx::_MwBuffer*>{fakeBuffer(1)});
    EXPECT_EQ(capturedWrites[0].offsets, std::vector<std::uint64_t>{512});
    EXPECT_EQ(capturedWrites[0].sizes, std::vector<std::uint64_t>{48});
    EXPECT_EQ(capturedWrites[1].binding, 1u);
    EXPECT_EQ(capturedWrites[1].descriptorCount, 2u);
    EXPECT_EQ(capturedWrites[1].views, (std::vector<mwGfx::_MwImageView*>{view(1), view(2)}));
    EXPECT_EQ(capturedWrites[1].samplers, (std::vector<mwGfx::_MwSampler*>{sampler(1), nullptr}));
    EXPECT_EQ(capturedWrites[2].binding, 2u);
    EXPECT_EQ(capturedWrites[2].descriptorCount, 0u);
}

TEST_F(RenderUtilityTest, TechniqueSetCollectsDynamicOffsets) {
    TechniqueDescriptorSetData data;
    data.descriptorSet = reinterpret_cast<mwGfx::_MwDescriptorSet*>(0x40);
    // The middle entry carries a buffer under a type that is not dynamic, so its offset of 64 must
    // not be collected. The two dynamic ones give the offsets 0 and 256, packed without a gap and
    // in list order.
    const DescriptorSetBufferUpdate mixed[3] = {
        {0, fakeBuffer(1), 64, 0, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER},
        {1, fakeBuffer(2), 64, 64, mwGfx::MW_DESCRIPTOR_SAMPLER},
        {2, fakeBuffer(3), 64, 256, mwGfx::MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER}};
    EXPECT_TRUE(updateRenderTechniqueDescSet(&manager, data, 3, mixed, 0, nullptr));
    EXPECT_EQ(data.dynamicOffsetCount, 2u);
    EXPECT_EQ(data.dynamicOffsets[0], 0u);
    EXPECT_EQ(data.dynamicOffsets[1], 256u);
    // All three entries are written to the set; the type decides only whether an offset is
    // collected as well.
    EXPECT_EQ(state().descriptorWrites.back().updates.size(), 3u);

    // An update without buffers drops the offsets of the one before, so a later bind does not pass
    // offsets that no longer belong to the set.
    EXPECT_TRUE(updateRenderTechniqueDescSet(&manager, data, 0, nullptr, 0, nullptr));
    EXPECT_EQ(data.dynamicOffsetCount, 0u);

    // Nine dynamic buffers do not fit the offsets of one set: refused, nothing written.
    std::vector<DescriptorSetBufferUpdate> nine(9, mixed[0]);
    // Emptied first, so that the check below speaks for the refused call alone.
    state().descriptorWrites.clear();
    LogCapture log;
    EXPECT_FALSE(updateRenderTechniqueDescSet(&manager, data, 9, nine.data(), 0, nullptr));
    EXPECT_EQ(data.dynamicOffsetCount, 0u);
    EXPECT_TRUE(state().descriptorWrites.empty());
    EXPECT_TRUE(log.contains("dynamic-offset buffers", "[ERROR] "));
}

TEST_F(RenderUtilityTest, TechniqueSetHelperKeepsOneSetPerEffect) {
    SharedPtr<Effect> a = effectWithSet0();
    SharedPtr<Effect> b = effectWithSet0();
    RenderTechniqueDescriptorSetHelper helper;
    helper.setResourceManager(&manager);
    const DescriptorSetBufferUpdate buffers[1] = {
        {0, fakeBuffer(1), 64, 512, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER}};
    helper.setRenderTechniqueDataContents(1, buffers, 0, nullptr);
    // A count of 0 with a null list means no change to the helper, unlike
    // updateRenderTechniqueDescSet, where an update with no buffers resets the offset count to 0.
    helper.setRenderTechniqueDataContents(0, nullptr, 0, nullptr); // keeps the buffer writes
    ASSERT_EQ(helper.bufferUpdates.size(), 1u);

    // The plain getter only looks up and never creates, so before the first getOrCreate call it
    // answers null.
    EXPECT_EQ(helper.getRenderTechniqueDescSet(a.get()), nullptr);
    TechniqueDescriptorSetData* setA = helper.getOrCreateRenderTechniqueDescSet(a.get());
    ASSERT_NE(setA, nullptr);
    // A second request gives the same record, so callers may compare or keep the pointer while the
    // helper holds the set.
    EXPECT_EQ(helper.getOrCreateRenderTechniqueDescSet(a.get()), setA);
    EXPECT_EQ(helper.getRenderTechniqueDescSet(a.get()), setA);
    EXPECT_EQ(setA->layout, a->getDescriptorSetLayoutHandle(0));
    EXPECT_NE(setA->descriptorSet, nullptr);
    EXPECT_EQ(setA->dynamicOffsetCount, 1u);
    EXPECT_EQ(setA->dynamicOffsets[0], 512u);
    TechniqueDescriptorSetData* setB = helper.getOrCreateRenderTechniqueDescSet(b.get());
    // Both effects are built from the same bindings, yet each has a set of its own, because the
    // sets are kept by effect and not by layout.
    EXPECT_NE(setB->descriptorSet, setA->descriptorSet);
    // One write for each set created; the repeated requests for a found their set and wrote
    // nothing.
    EXPECT_EQ(state().count("mwSetDescriptorBindings"), 2u);

    const std::uint64_t unusedBefore = state().count("mwSignalDescriptorSetUnused");
    // Hands back the two sets, one for each effect, and forgets them.
    helper.shutdown();
    EXPECT_TRUE(helper.sets.empty());
    EXPECT_EQ(state().count("mwSignalDescriptorSetUnused"), unusedBefore + 2);
}

// The graphics layer gives no descriptor sets (an exhausted pool): each user of a set refuses the null one
// with an error, writes nothing, and has nothing to release; the next set is allocated afresh.
TEST_F(RenderUtilityTest, ASetTheGraphicsLayerDoesNotGiveIsRefusedByItsUsers) {
    SharedPtr<Effect> effect = effectWithSet0();
    const DescriptorSetBufferUpdate buffers[1] = {
        {0, fakeBuffer(1), 64, 512, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER}};
    RenderTechniqueDescriptorSetHelper helper;
    helper.setResourceManager(&manager);
    helper.setRenderTechniqueDataContents(1, buffers, 0, nullptr);
    SharedPtr<Material> material = manager.createMaterial();
    material->initialize(effect.get(), 0);
    // The write below stores the addresses of these three locals, so they have to live until its
    // last use at the end of the test.
    mwGfx::_MwBuffer* buffer = fakeBuffer(2);
    const std::uint64_t offset = 0;
    const std::uint64_t size = 64;
    MwDescriptorUpdate write;
    write.buffers = &buffer;
    write.descriptorCount = 1;
    write.offsets = &offset;
    write.sizes = &size;

    struct Case {
        const char* what;
        std::function<bool()> use; // true when the user reports a set
    };
    const Case cases[] = {
        {"technique set helper",
         [&] { return helper.getOrCreateRenderTechniqueDescSet(effect.get()) != nullptr; }},
        {"technique set",
         [&] {
             // Runs the whole sequence in spite of the failed allocation: the update has to refuse
             // the null set and collect no offset from the dynamic buffer, and the release has to
             // do nothing.
             TechniqueDescriptorSetData data;
             allocateRenderTechniqueDescSet(0, effect.get(), data);
             const bool written = updateRenderTechniqueDescSet(&manager, data, 1, buffers, 0, nullptr);
             EXPECT_EQ(data.dynamicOffsetCount, 0u);
             deallocateRenderTechniqueDescSet(&manager, data);
             return written;
         }},
        {"material", [&] { return material->allocateAndPopulateDescriptorSet(0, &write, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No set is free, so the next one comes from a new graphics pool, which gives none.
        DescriptorSetAllocator* allocator =
            manager.getDescriptorSetPool()->getAllocator(effect->getDescriptorSetLayoutHandle(0));
        ASSERT_NE(allocator, nullptr);
        // Precondition of each case: a free set would be handed out without asking the graphics
        // layer, and the failure armed below would not be reached. It also catches a null set that
        // an earlier case put among the free ones.
        ASSERT_EQ(allocator->getFreeCount(), 0u) << "a set that was not given is kept as free";
        state().failCall("mwAllocateDescriptorSets");
        state().descriptorWrites.clear();
        // Taken after the setup, so only a release made by the case itself can change the count.
        const std::uint64_t released = state().count("mwSignalDescriptorSetUnused");
        LogCapture log;
        EXPECT_FALSE(c.use());
        EXPECT_TRUE(log.contains("could be allocated", "[ERROR] ")) << log.text();
        EXPECT_TRUE(state().descriptorWrites.empty()) << "a null set was written";
        EXPECT_EQ(state().count("mwSignalDescriptorSetUnused"), released) << "a null set was released";
    }
    // The failure leaves no entry for the effect and no set in the material. A remembered null
    // would keep the next request from trying again.
    EXPECT_EQ(helper.getRenderTechniqueDescSet(effect.get()), nullptr);
    EXPECT_EQ(material->getDescriptorSet(0), nullptr);
    // With sets to give again, the users get theirs.
    EXPECT_NE(helper.getOrCreateRenderTechniqueDescSet(effect.get()), nullptr);
    EXPECT_TRUE(material->allocateAndPopulateDescriptorSet(0, &write, 1));
    EXPECT_NE(material->getDescriptorSet(0), nullptr);
    // Gives the set back while the manager that the helper points to still exists.
    helper.shutdown();
}

TEST(RecorderCacheKey, HashCoversNoStaleBytes) {
    // Stands for memory that was used before. Bytes between or after the members that the
    // constructor does not write keep 0xAB. If the hash took them in, two equal keys would hash
    // differently and a lookup in a hash table could miss an entry that is there.
    alignas(RecorderCacheKey) unsigned char dirty[sizeof(RecorderCacheKey)];
    std::memset(dirty, 0xAB, sizeof(dirty));
    auto* fromDirty = new (dirty) RecorderCacheKey(reinterpret_cast<Effect const*>(0x10), 7, 3);
    const RecorderCacheKey clean(reinterpret_cast<Effect const*>(0x10), 7, 3);
    EXPECT_EQ(RecorderCacheKeyHash{}(*fromDirty), RecorderCacheKeyHash{}(clean));
    EXPECT_TRUE(RecorderCacheKeyEqual{}(*fromDirty, clean));
    // The keys differ in the last value only, 3 against 4, which must be enough to tell them
    // apart.
    EXPECT_FALSE(RecorderCacheKeyEqual{}(clean, RecorderCacheKey(clean.effect, 7, 4)));
}

TEST_F(RenderUtilityTest, SorterGroupsElementsByRecorderKey) {
    SharedPtr<Effect> e1 = effect();
    SharedPtr<Effect> e2 = effect();
    // Groups follow the effect, vertex layout and topology, not the material or the mesh. So h0
    // and h1 share a group although both their materials and meshes differ, h2 stands alone
    // through its topology and h3 through its effect.
    SharedPtr<Material> m1 = material("OPAQUE", e1);
    SharedPtr<Material> m1b = material("OPAQUE", e1); // same effect, another material
    SharedPtr<Material> m2 = material("OPAQUE", e2);
    SharedPtr<Mesh> triangles = mesh({}, 3);
    SharedPtr<Mesh> triangles2 = mesh({}, 3); // same vertex layout and topology
    SharedPtr<Mesh> strip = mesh({}, 4);

    RenderSet set(RenderSet::RenderSetData{}, 8);
    const std::uint64_t h0 = set.addRenderElement(triangles.get(), m1.get(), 0); // before init
    RenderElementByMaterialSorter sorter;
    // A set does not tell a new listener of the elements it already has, so init must collect h0
    // itself; later elements arrive through the listener.
    sorter.init(&set);
    EXPECT_TRUE(sorter.changed);
    const std::uint64_t h1 = set.addRenderElement(triangles2.get(), m1b.get(), 1);
    const std::uint64_t h2 = set.addRenderElement(strip.get(), m1.get(), 2);
    const std::uint64_t h3 = set.addRenderElement(triangles.get(), m2.get(), 3);

    auto fetch = [&] {
        RenderElementByMaterialSorter::PerMaterialEntry* entries = nullptr;
        std::uint64_t count = 0;
        sorter.fetchMaterialSortedElements(entries, count);
        // A copy of the entry records, so the counts can be checked without holding on to the
        // sorter's own list.
        return std::vector<RenderElementByMaterialSorter::PerMaterialEntry>(entries, entries + count);
    };
    // Returns the whole group that holds the handle, or an empty list if none does. Looking it up
    // by handle keeps the checks free of the order in which the groups come.
    auto groupOf = [&](std::uint64_t handle) -> std::vector<std::uint64_t> {
        for (const auto& entry : fetch()) {
            std::vector<std::uint64_t> handles(entry.elementHandles, entry.elementHandles + entry.count);
            if (std::find(handles.begin(), handles.end(), handle) != handles.end()) {
                return handles;
            }
        }
        return {};
    };
    EXPECT_EQ(fetch().size(), 3u);
    EXPECT_EQ(groupOf(h0), (std::vector<std::uint64_t>{h0, h1}));
    EXPECT_EQ(groupOf(h2), std::vector<std::uint64_t>{h2});
    EXPECT_EQ(groupOf(h3), std::vector<std::uint64_t>{h3});
    for (const auto& entry : fetch()) {
        // Reading the first handle needs a group that is not empty, which holds at this point
        // because nothing has been removed yet.
        EXPECT_EQ(entry.effect, entry.elementHandles[0] == h3 ? e2.get() : e1.get());
    }

    // Unchanged groups are handed out without a rebuild.
    sorter.setChangedStatus(false);
    RenderElementByMaterialSorter::PerMaterialEntry* first = nullptr;
    std::uint64_t count = 0;
    sorter.fetchMaterialSortedElements(first, count);
    EXPECT_TRUE(sorter.entriesValid);

    // The removal reaches the sorter through its listener, which raises changed again and marks
    // the list as out of date. In the group of h0 and h1 the last handle takes the free place, so
    // h1 is left alone in it.
    set.removeRenderElement(h0); // swap-removal inside the group
    EXPECT_TRUE(sorter.changed);
    EXPECT_FALSE(sorter.entriesValid);
    EXPECT_EQ(groupOf(h1), std::vector<std::uint64_t>{h1});
    set.removeRenderElement(h2); // the group stays, empty
    const auto entries = fetch();
    // Whoever walks the entries has to expect a count of 0 and must not read the first handle
    // unchecked.
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.count == 0; }), 1);

    sorter.shutdown();
    EXPECT_TRUE(set.listeners.empty());
    // A strip with m2 would need a group of its own, the fourth. The count stays 3 because the
    // sorter is no longer registered and does not hear of the element.
    set.addRenderElement(strip.get(), m2.get(), 4);
    EXPECT_EQ(fetch().size(), 3u);
}

TEST(RenderTechniqueDescription, DefaultsPointIntoTheDescription) {
    mwGfx::MwColorBlendAttachmentState blend[2];
    blend[1].blendEnable = 1;
    blend[1].colorWriteMask = 7;
    RenderTechniqueDescription d;
    fillDefaultRenderTechniqueDescription(d, 1919.75f, 1080.5f, blend, 2);

    EXPECT_EQ(d.viewport.width, 1919.75f);
    EXPECT_EQ(d.viewport.height, 1080.5f);
    EXPECT_EQ(d.viewport.maxDepth, 1.0f);
    // The viewport keeps the fractions, but the scissor takes whole pixels and drops them: 1919.75
    // becomes 1919 and 1080.5 becomes 1080, so it never reaches past the viewport.
    EXPECT_EQ(d.scissor.width, 1919u);
    EXPECT_EQ(d.scissor.height, 1080u);
    EXPECT_EQ(d.rasterization.cullMode, 2u);
    EXPECT_EQ(d.rasterization.lineWidth, 1.0f);
    EXPECT_EQ(d.depthStencil.depthCompareOp, 3u);
    EXPECT_EQ(d.depthStencil.depthTestEnable, 1u);
    EXPECT_EQ(d.depthStencil.depthWriteEnable, 1u);
    EXPECT_EQ(d.depthStencil.front.compareOp, 7u);
    EXPECT_EQ(d.depthStencil.back.writeMask, 0u);
    EXPECT_EQ(d.multisample.rasterizationSamples, 1u);
    EXPECT_EQ(d.colorBlend.blendConstants[3], 1.0f);
    EXPECT_EQ(d.colorBlend.logicOp, 5u);
    EXPECT_EQ(d.dynamicStates, 0u);

    // The records hold copies of the caller's data and point into the description.
    ASSERT_EQ(d.colorBlend.colorBlendAttachmentCount, 2u);
    EXPECT_EQ(d.colorBlend.colorBlendAttachments, d.colorBlendAttachmentStorage.data());
    // Changes the caller's array after the call: the description must still show 7, which proves
    // that it holds a copy.
    blend[1].colorWriteMask = 15;
    EXPECT_EQ(d.colorBlend.colorBlendAttachments[1].colorWriteMask, 7u);
    // The records point at members of the same object, so a plain memberwise copy of the
    // description would still point into the first one.
    EXPECT_EQ(d.viewportState.viewports, &d.viewport);
    EXPECT_EQ(d.scissorState.scissors, &d.scissor);
    // The result is a set of pointers into d, dynamicStates included, and can be used only as long
    // as d lives and stays in place.
    const MwRenderTechniqueData t = d.getTechniqueData();
    EXPECT_EQ(t.viewportState, &d.viewportState);
    EXPECT_EQ(t.rasterizationState, &d.rasterization);
    EXPECT_EQ(t.colorBlendState, &d.colorBlend);
    EXPECT_EQ(*t.dynamicStates, 0u);
}
