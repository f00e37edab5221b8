/*
 * Wraps the graphics layer's buffer, pool and descriptor-set calls for render code. The allocate
 * helpers make a pool, put one buffer in it and give it memory at once; the request helpers only
 * add a buffer to the caller's pool. RenderObjectMemoryUtility builds on the former, with one
 * block for object data and one per view. Descriptor writes end in updateDescriptorSet, which
 * turns update records into one graphics call. RenderTechniqueDescriptorSetHelper uses it to fill
 * one cached set per effect. Both classes must give back GPU resources through deallocate() or
 * shutdown() before destruction, as their destructors free only the records.
 */
#include "mwRenderer/src/RenderUtility.h"

#include "foundation/Log.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/ResourcePool.h"

namespace mwRenderer {
namespace RenderUtility {

namespace {

// Record is either of the two buffer structs, which share the fields buffer, pool and size. The
// order matters: the buffer is created in the pool first, so that allocate() can provide memory
// for it. The local shared pointer ends with this call; the record then relies on the pool to keep
// the buffer alive.
template <typename Record>
bool allocateAlone(RenderResourceManager* manager, std::uint64_t size, Record& out, std::uint32_t usage) {
    ResourcePool* pool = manager->createResourcePool(false);
    SharedPtr<Buffer> buffer = pool->createBuffer(size, usage);
    if (!pool->allocate()) {
        // An empty record: its users see no buffer rather than one without memory.
        manager->destroyResourcePool(pool);
        out = Record{};
        return false;
    }
    out.buffer = buffer->getMwBuffer();
    out.pool = pool;
    out.size = static_cast<std::uint32_t>(size);
    return true;
}

// Does not call allocate() on the pool, so the buffer has no memory from this step alone; the
// pool's owner does that once its buffers are requested. The record names the shared pool, so
// passing it to a deallocate helper would destroy the pool together with every other buffer in it.
template <typename Record>
void request(ResourcePool* pool, std::uint64_t size, Record& out, std::uint32_t usage) {
    SharedPtr<Buffer> buffer = pool->createBuffer(size, usage);
    out.buffer = buffer->getMwBuffer();
    out.pool = pool;
    out.size = static_cast<std::uint32_t>(size);
}

// Destroying the pool is what releases the buffer. Resetting the record afterwards makes a second
// call harmless, since it then finds a null pool; an empty record from a failed allocation passes
// through the same way.
template <typename Record> void deallocateAlone(RenderResourceManager* manager, Record& record) {
    if (record.pool != nullptr) {
        manager->destroyResourcePool(record.pool);
    }
    record = Record{};
}

} // namespace

void fillDefaultRenderTechniqueDescription(RenderTechniqueDescription& d, float width, float height,
                                           mwGfx::MwColorBlendAttachmentState const* states,
                                           std::uint32_t count) {
    d.rasterization = MwRasterizationState{};
    d.rasterization.polygonMode = 0;
    d.rasterization.cullMode = mwGfx::MW_CULL_MODE_BACK;
    d.rasterization.frontFace = 0;
    d.rasterization.lineWidth = 1.0f;

    // The states are copied into the description before their address is taken, because assign()
    // may move the storage. The caller's array is therefore free to go after this call, and
    // refilling the same description refreshes the pointer.
    d.colorBlendAttachmentStorage.assign(states, states + count);
    d.colorBlend = MwColorBlendState{};
    d.colorBlend.colorBlendAttachmentCount = count;
    d.colorBlend.colorBlendAttachments = d.colorBlendAttachmentStorage.data();
    for (float& constant : d.colorBlend.blendConstants) {
        constant = 1.0f;
    }
    d.colorBlend.logicOp = 5;
    d.colorBlend.logicOpEnable = 0;

    d.viewport = mwGfx::MwViewport{0.0f, 0.0f, width, height, 0.0f, 1.0f};
    // The casts drop fractions, so a width of 1280.5 gives a viewport of 1280.5 but a scissor of
    // 1280. Width and height must not be negative, as such a float has no defined conversion to an
    // unsigned integer.
    d.scissor = mwGfx::MwRect2D{0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    // These records hold addresses of members of this same description, which is why it has to
    // stay where it was filled.
    d.viewportState = MwViewportState{1, &d.viewport};
    d.scissorState = MwScissorState{1, &d.scissor};

    MwStencilOpState stencil;
    stencil.failOp = 0;
    stencil.passOp = 0;
    stencil.depthFailOp = 0;
    stencil.compareOp = 7;
    stencil.compareMask = 0;
    stencil.writeMask = 0;
    stencil.reference = 0;
    d.depthStencil = MwDepthStencilState{};
    d.depthStencil.depthCompareOp = 3;
    d.depthStencil.front = stencil;
    d.depthStencil.back = stencil;
    d.depthStencil.minDepthBounds = 0.0f;
    d.depthStencil.maxDepthBounds = 1.0f;
    d.depthStencil.depthTestEnable = 1;
    d.depthStencil.depthWriteEnable = 1;

    d.multisample = MwMultisampleState{};
    d.multisample.rasterizationSamples = 1;
    d.multisample.minSampleShading = 0.0f;
    d.multisample.sampleMask = nullptr;

    d.dynamicStates = 0;
}

bool allocateMappableBuffer(RenderResourceManager* manager, std::uint64_t size, DynamicMappableBuffer& out,
                            std::uint32_t usage) {
    // The mappable bit is added here, so callers pass only what the buffer is used for, such as
    // the uniform bit in allocatePerObjectMemory.
    return allocateAlone(manager, size, out, usage | mwGfx::MW_BUFFER_USAGE_MAPPABLE);
}

void deallocateMappableBuffer(RenderResourceManager* manager, DynamicMappableBuffer& buffer) {
    deallocateAlone(manager, buffer);
}

void requestMappableBuffer(ResourcePool* pool, std::uint64_t size, DynamicMappableBuffer& out,
                           std::uint32_t usage) {
    request(pool, size, out, usage | mwGfx::MW_BUFFER_USAGE_MAPPABLE);
}

bool allocateNonMappableBuffer(RenderResourceManager* manager, std::uint64_t size,
                               DynamicNonMappableBuffer& out, std::uint32_t usage) {
    return allocateAlone(manager, size, out, usage | mwGfx::MW_BUFFER_USAGE_UPLOAD);
}

void deallocateNonMappableBuffer(RenderResourceManager* manager, DynamicNonMappableBuffer& buffer) {
    deallocateAlone(manager, buffer);
}

void requestNonMappableBuffer(ResourcePool* pool, std::uint64_t size, DynamicNonMappableBuffer& out,
                              std::uint32_t usage) {
    request(pool, size, out, usage | mwGfx::MW_BUFFER_USAGE_UPLOAD);
}

// On success with zero objects the record has a stride and sizes but a null buffer, so a true
// result does not by itself mean that there is a buffer to map.
bool allocatePerObjectMemory(RenderResourceManager* manager, std::uint32_t objectSize,
                             std::uint32_t objectCount, PerObjectMemory& out) {
    const std::uint64_t alignment =
        gfx().mwGetBufferMinimumAlignment(manager->getGPUResourceManager(), mwGfx::MW_BUFFER_USAGE_UNIFORM);
    // A reported alignment of 0 is taken as 1, which avoids a division by zero below and leaves
    // the stride equal to the object size.
    const std::uint64_t a = alignment == 0 ? 1 : alignment;
    // Rounds up by integer division. With an alignment of 256, an object size of 128 gives 383 /
    // 256 * 256 = 256, and 300 gives 555 / 256 * 256 = 512. Slot i then starts at i * stride,
    // which is a valid uniform buffer offset.
    const std::uint64_t stride = (objectSize + a - 1) / a * a;
    out = PerObjectMemory{};
    // The graphics layer has no empty buffers: zero objects get no buffer.
    if (objectCount != 0 && stride != 0 &&
        !allocateMappableBuffer(manager, std::uint64_t(objectCount) * stride, out.memory,
                                mwGfx::MW_BUFFER_USAGE_UNIFORM)) {
        return false;
    }
    out.stride = static_cast<std::uint32_t>(stride);
    out.objectSize = objectSize;
    out.objectCount = objectCount;
    return true;
}

void deallocatePerObjectMemory(RenderResourceManager* manager, PerObjectMemory& memory) {
    deallocateMappableBuffer(manager, memory.memory);
    memory = PerObjectMemory{};
}

mwGfx::_MwDescriptorSet* getDescriptorSet(RenderResourceManager* manager,
                                          mwGfx::_MwDescriptorSetLayout* layout) {
    // Starting from null lets the check below recognise an allocation that handed out no set.
    mwGfx::_MwDescriptorSet* set = nullptr;
    manager->getDescriptorSetPool()->allocateDescriptorSets(layout, &set, 1);
    if (set == nullptr) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Descriptor sets: no set could be allocated for a layout");
    }
    return set;
}

mwGfx::_MwDescriptorSet* getDescriptorSet(std::uint64_t setIndex, Effect const* effect) {
    mwGfx::_MwDescriptorSet* set = nullptr;
    effect->allocateDescriptorSets(setIndex, &set, 1);
    if (set == nullptr) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Descriptor sets: no set %llu could be allocated for an effect",
                                            static_cast<unsigned long long>(setIndex));
    }
    return set;
}

void freeDescriptorSet(RenderResourceManager* manager, mwGfx::_MwDescriptorSetLayout* layout,
                       mwGfx::_MwDescriptorSet* set) {
    manager->getDescriptorSetPool()->deallocateDescriptorSet(layout, &set, 1);
}

void freeDescriptorSet(std::uint64_t setIndex, Effect const* effect, mwGfx::_MwDescriptorSet* set) {
    effect->deallocateDescriptorSets(setIndex, &set, 1);
}

// Builds the graphics writes over parallel arrays that stay in place until the call at the end.
// Buffer writes fill the first bufferCount entries and image writes follow. Offsets and sizes are
// not copied: they point straight into the caller's update records.
bool updateDescriptorSet(RenderResourceManager* manager, mwGfx::_MwDescriptorSet* set,
                         std::uint32_t bufferCount, DescriptorSetBufferUpdate const* bufferUpdates,
                         std::uint32_t imageCount, DescriptorSetImageUpdate const* imageUpdates) {
    if (set == nullptr) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Descriptor sets: there is no set to write; nothing is written");
        return false;
    }
    std::vector<MwDescriptorUpdate> writes(std::uint64_t(bufferCount) + imageCount);
    // Sized in full up front, since each write keeps a pointer to its element; growing the vector
    // later would leave earlier writes pointing at freed storage.
    std::vector<mwGfx::_MwBuffer*> buffers(bufferCount);
    for (std::uint32_t i = 0; i < bufferCount; ++i) {
        MwDescriptorUpdate& write = writes[i];
        buffers[i] = bufferUpdates[i].buffer;
        write.buffers = &buffers[i];
        write.descriptorCount = 1;
        write.binding = bufferUpdates[i].binding;
        write.firstArrayElement = 0;
        write.offsets = &bufferUpdates[i].offset;
        write.sizes = &bufferUpdates[i].range;
    }
    // Entries of all image updates share two flat arrays, so their total is needed before any
    // pointer is taken. For updates with 1 and 3 entries the arrays hold 4 elements; the first
    // write starts at element 0 and the second at element 1.
    std::uint64_t entryCount = 0;
    for (std::uint32_t k = 0; k < imageCount; ++k) {
        entryCount += imageUpdates[k].entries.size();
    }
    std::vector<mwGfx::_MwImageView*> views(entryCount);
    std::vector<mwGfx::_MwSampler*> samplers(entryCount);
    std::uint64_t j = 0;
    for (std::uint32_t k = 0; k < imageCount; ++k) {
        MwDescriptorUpdate& write = writes[bufferCount + k];
        const DescriptorSetImageUpdate& update = imageUpdates[k];
        // Here j is still the index of this update's first entry; the inner loop then moves it on
        // to where the next update begins.
        write.imageViews = views.data() + j;
        write.samplers = samplers.data() + j;
        write.descriptorCount = update.entries.size();
        write.binding = update.binding;
        write.firstArrayElement = update.arrayWord;
        for (const DescriptorSetImageUpdate::ImageEntry& entry : update.entries) {
            views[j] = entry.imageView;
            samplers[j] = entry.sampler;
            ++j;
        }
    }
    gfx().mwSetDescriptorBindings(manager->getGPUResourceManager(), set, writes.data(), writes.size());
    return true;
}

mwGfx::_MwDescriptorSet* allocateRenderTechniqueDescSet(RenderResourceManager* manager,
                                                        mwGfx::_MwDescriptorSetLayout* layout,
                                                        TechniqueDescriptorSetData& data) {
    data.layout = layout;
    data.descriptorSet = getDescriptorSet(manager, layout);
    return data.descriptorSet;
}

mwGfx::_MwDescriptorSet* allocateRenderTechniqueDescSet(std::uint64_t setIndex, Effect const* effect,
                                                        TechniqueDescriptorSetData& data) {
    // The layout is recorded although the effect hands out the set, because
    // deallocateRenderTechniqueDescSet has no effect to ask and returns the set by its layout.
    data.layout = effect->getDescriptorSetLayoutHandle(setIndex);
    data.descriptorSet = getDescriptorSet(setIndex, effect);
    return data.descriptorSet;
}

// The record keeps its pointers after the set is returned, so it must not be released again or
// used. The callers below delete it straight away.
void deallocateRenderTechniqueDescSet(RenderResourceManager* manager, TechniqueDescriptorSetData& data) {
    freeDescriptorSet(manager, data.layout, data.descriptorSet);
}

bool updateRenderTechniqueDescSet(RenderResourceManager* manager, TechniqueDescriptorSetData& data,
                                  std::uint32_t bufferCount, DescriptorSetBufferUpdate const* bufferUpdates,
                                  std::uint32_t imageCount, DescriptorSetImageUpdate const* imageUpdates) {
    // Offsets are packed in the order of the buffer writes, not by binding number. For a plain
    // uniform buffer, a dynamic one at offset 256 and a dynamic one at offset 0, the record gets
    // offsets 256 and 0 and a count of 2.
    std::uint32_t dynamicCount = 0;
    for (std::uint32_t i = 0; i < bufferCount; ++i) {
        const std::uint32_t type = bufferUpdates[i].descriptorType;
        if (type == mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER ||
            type == mwGfx::MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER) {
            // Tested before storing, so a ninth dynamic buffer cannot write past the array. The
            // eight offsets already stored are hidden by the count of 0.
            if (dynamicCount == kMaxDynamicOffsets) {
                mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                                    "A technique descriptor set takes at most %u "
                                                    "dynamic-offset buffers; the set is not written",
                                                    kMaxDynamicOffsets);
                data.dynamicOffsetCount = 0;
                return false;
            }
            data.dynamicOffsets[dynamicCount++] = static_cast<std::uint32_t>(bufferUpdates[i].offset);
        }
    }
    if (!updateDescriptorSet(manager, data.descriptorSet, bufferCount, bufferUpdates, imageCount,
                             imageUpdates)) {
        data.dynamicOffsetCount = 0;
        return false;
    }
    // Published only once the set is written, so a nonzero count set here goes with a set that
    // holds the matching buffers.
    data.dynamicOffsetCount = dynamicCount;
    return true;
}

} // namespace RenderUtility

RenderObjectMemoryUtility::~RenderObjectMemoryUtility() {
    // The owning chunk releases the GPU memory through deallocate(); only the records are freed here.
    for (RenderUtility::PerObjectMemory* view : viewMemories) {
        delete view;
    }
}

// Reuses whatever still fits. Every block is sized by the object count, so a new count drops them
// all, while a new view count only trims or extends the list: going from 3 to 5 views with the
// same objects keeps three view blocks and adds two. The manager must be set beforehand.
bool RenderObjectMemoryUtility::allocate(std::uint64_t objects, std::uint64_t views) {
    if (objects != objectCount) {
        if (objectMemoryAllocated) {
            RenderUtility::deallocatePerObjectMemory(manager, objectMemory);
            objectMemoryAllocated = false;
        }
        for (RenderUtility::PerObjectMemory* view : viewMemories) {
            RenderUtility::deallocatePerObjectMemory(manager, *view);
            delete view;
        }
        viewMemories.clear();
        viewCount = 0;
        objectCount = objects;
    }
    // The flag, not the object count, decides whether the block exists. After a failure or
    // deallocate() the count still holds its old value, so a retry with the same number skips the
    // branch above and allocates here.
    if (!objectMemoryAllocated) {
        if (!RenderUtility::allocatePerObjectMemory(manager, kObjectBlockSize,
                                                    static_cast<std::uint32_t>(objects), objectMemory)) {
            deallocate();
            allocationFailed = true;
            return false;
        }
        objectMemoryAllocated = true;
    }
    // Taken from the back, so the remaining views keep their index and their memory.
    while (viewMemories.size() > views) {
        RenderUtility::deallocatePerObjectMemory(manager, *viewMemories.back());
        delete viewMemories.back();
        viewMemories.pop_back();
    }
    while (viewMemories.size() < views) {
        auto* view = new RenderUtility::PerObjectMemory();
        // Stored before its memory is requested, so that deallocate() finds and deletes this
        // record too if the request fails.
        viewMemories.push_back(view);
        if (!RenderUtility::allocatePerObjectMemory(manager, kViewBlockSize, static_cast<std::uint32_t>(objects),
                                                    *view)) {
            deallocate();
            allocationFailed = true;
            return false;
        }
    }
    viewCount = views;
    allocationFailed = false;
    return true;
}

// Can be called repeatedly, since the flag and the emptied list leave nothing to release twice.
// The object count is kept.
void RenderObjectMemoryUtility::deallocate() {
    if (objectMemoryAllocated) {
        RenderUtility::deallocatePerObjectMemory(manager, objectMemory);
        objectMemoryAllocated = false;
    }
    for (RenderUtility::PerObjectMemory* view : viewMemories) {
        RenderUtility::deallocatePerObjectMemory(manager, *view);
        delete view;
    }
    viewMemories.clear();
    viewCount = 0;
}

RenderTechniqueDescriptorSetHelper::RenderTechniqueDescriptorSetHelper() {
    // The destructor has to pass the same function and user pointer to take this registration
    // back.
    Effect::addDestructionListener({&RenderTechniqueDescriptorSetHelper::effectDestroyed, this});
}

// The map is keyed by effect address. Without this removal, a later effect created at the same
// address would be given the dead effect's set.
void RenderTechniqueDescriptorSetHelper::effectDestroyed(Effect const* effect, void* user) {
    auto* helper = static_cast<RenderTechniqueDescriptorSetHelper*>(user);
    auto it = helper->sets.find(effect);
    if (it == helper->sets.end()) {
        return;
    }
    RenderUtility::deallocateRenderTechniqueDescSet(helper->manager, *it->second);
    delete it->second;
    helper->sets.erase(it);
}

RenderTechniqueDescriptorSetHelper::~RenderTechniqueDescriptorSetHelper() {
    // Unregistered before the records go, so no later effect destruction can call into a helper
    // that no longer exists.
    Effect::removeDestructionListener({&RenderTechniqueDescriptorSetHelper::effectDestroyed, this});
    for (auto& entry : sets) {
        delete entry.second;
    }
}

// Each list given replaces the stored one as a whole. The records are copied, but the buffers,
// image views and samplers they name are not, so these must stay valid for as long as new sets may
// be created from them.
void RenderTechniqueDescriptorSetHelper::setRenderTechniqueDataContents(
    std::uint32_t bufferCount, RenderUtility::DescriptorSetBufferUpdate const* buffers,
    std::uint32_t imageCount, RenderUtility::DescriptorSetImageUpdate const* images) {
    if (bufferCount != 0) {
        bufferUpdates.assign(buffers, buffers + bufferCount);
    }
    if (imageCount != 0) {
        imageUpdates.assign(images, images + imageCount);
    }
}

// The returned record is heap allocated, so later insertions into the map do not move it. It stays
// valid until the effect is destroyed, or until shutdown() or the helper's destructor deletes it.
RenderUtility::TechniqueDescriptorSetData*
RenderTechniqueDescriptorSetHelper::getOrCreateRenderTechniqueDescSet(Effect const* effect) {
    auto it = sets.find(effect);
    if (it != sets.end()) {
        return it->second;
    }
    auto* record = new RenderUtility::TechniqueDescriptorSetData();
    RenderUtility::allocateRenderTechniqueDescSet(0, effect, *record);
    // A failed set allocation needs no check of its own: the update refuses the null set and ends
    // in this same branch. Nothing enters the map on failure, so the next call for the effect
    // tries again.
    if (!RenderUtility::updateRenderTechniqueDescSet(
            manager, *record, static_cast<std::uint32_t>(bufferUpdates.size()), bufferUpdates.data(),
            static_cast<std::uint32_t>(imageUpdates.size()), imageUpdates.data())) {
        RenderUtility::deallocateRenderTechniqueDescSet(manager, *record);
        delete record;
        return nullptr;
    }
    sets.emplace(effect, record);
    return record;
}

// Lookup only: null means that no set has been created for this effect, or that it has been
// returned since.
RenderUtility::TechniqueDescriptorSetData*
RenderTechniqueDescriptorSetHelper::getRenderTechniqueDescSet(Effect const* effect) const {
    auto it = sets.find(effect);
    return it == sets.end() ? nullptr : it->second;
}

// Needs the manager still alive, as the sets go back to its pool. The stored writes and the
// listener registration remain, so sets can be created again afterwards.
void RenderTechniqueDescriptorSetHelper::shutdown() {
    for (auto& entry : sets) {
        RenderUtility::deallocateRenderTechniqueDescSet(manager, *entry.second);
        delete entry.second;
    }
    sets.clear();
}

} // namespace mwRenderer
