#pragma once

// Small helpers that the render routines and chunks use to talk to the graphics layer: buffers that sit
// alone in a resource pool, per-object uniform memory, descriptor sets and their writes, technique
// descriptor sets with their dynamic offsets, the uniform memory of one render chunk, and one technique
// descriptor set per effect.

#include "gfx/CommandBundle.h"
#include "gfx/DescriptorSets.h"
#include "gfx/GfxTypes.h"
#include "gfx/RenderNode.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwGfx {
struct _MwBuffer;
struct _MwImageView;
struct _MwSampler;
struct _MwDescriptorSet;
struct _MwDescriptorSetLayout;
} // namespace mwGfx

namespace mwRenderer {

class Effect;
class RenderResourceManager;
class ResourcePool;

namespace RenderUtility {

// A buffer alone in a resource pool. The pool keeps the buffer alive until the pool is destroyed.
struct DynamicMappableBuffer {
    mwGfx::_MwBuffer* buffer = nullptr;
    ResourcePool* pool = nullptr;
    std::uint32_t size = 0;
};

struct DynamicNonMappableBuffer {
    mwGfx::_MwBuffer* buffer = nullptr;
    ResourcePool* pool = nullptr;
    std::uint32_t size = 0;
};

// One mappable buffer split into objectCount slots of stride bytes.
struct PerObjectMemory {
    DynamicMappableBuffer memory;
    std::uint32_t stride = 0;
    std::uint32_t objectSize = 0;
    std::uint32_t objectCount = 0;
};

constexpr std::uint32_t kMaxDynamicOffsets = 8;

struct TechniqueDescriptorSetData {
    mwGfx::_MwDescriptorSet* descriptorSet = nullptr;
    mwGfx::_MwDescriptorSetLayout* layout = nullptr;
    std::uint32_t dynamicOffsets[kMaxDynamicOffsets] = {};
    std::uint32_t dynamicOffsetCount = 0;
};

struct DescriptorSetBufferUpdate {
    std::uint32_t binding = 0;
    mwGfx::_MwBuffer* buffer = nullptr;
    std::uint64_t range = 0;
    std::uint64_t offset = 0;         // also the initial dynamic offset of kinds 3 and 6
    std::uint32_t descriptorType = 0; // mwGfx::MwDescriptorBindingType
};

struct DescriptorSetImageUpdate {
    struct ImageEntry {
        mwGfx::_MwImageView* imageView = nullptr;
        mwGfx::_MwSampler* sampler = nullptr; // null when the binding takes no sampler
    };
    std::uint32_t binding = 0;
    std::uint32_t arrayWord = 0; // copied into the graphics write's first-array-element word
    std::vector<ImageEntry> entries;
};

// The fixed-function state of one render technique. The state records point into the description itself,
// so it is filled where it lives and never copied.
struct RenderTechniqueDescription {
    RenderTechniqueDescription() = default;
    RenderTechniqueDescription(const RenderTechniqueDescription&) = delete;
    RenderTechniqueDescription& operator=(const RenderTechniqueDescription&) = delete;

    // The seven pointers the graphics layer reads.
    MwRenderTechniqueData getTechniqueData() const {
        return MwRenderTechniqueData{&viewportState, &scissorState, &rasterization, &multisample,
                                     &depthStencil,  &colorBlend,   &dynamicStates};
    }

    MwRasterizationState rasterization;
    MwColorBlendState colorBlend;
    std::vector<mwGfx::MwColorBlendAttachmentState> colorBlendAttachmentStorage;
    mwGfx::MwViewport viewport;
    mwGfx::MwRect2D scissor;
    MwViewportState viewportState;
    MwScissorState scissorState;
    MwDepthStencilState depthStencil;
    MwMultisampleState multisample;
    std::uint32_t dynamicStates = 0;
};

// Default state for a width x height target with the given colour blend states: filled, back faces
// culled, counter-clockwise front faces, one viewport and scissor over the target, one sample, depth test
// and write with less-or-equal, blend constants 1, nothing dynamic.
void fillDefaultRenderTechniqueDescription(RenderTechniqueDescription& description, float width, float height,
                                           mwGfx::MwColorBlendAttachmentState const* states,
                                           std::uint32_t count);

// The allocate forms place the buffer in a pool of its own. False, with the record left empty (no
// buffer, no pool), when that pool gets no memory.
bool allocateMappableBuffer(RenderResourceManager* manager, std::uint64_t size, DynamicMappableBuffer& out,
                            std::uint32_t usage);
void deallocateMappableBuffer(RenderResourceManager* manager, DynamicMappableBuffer& buffer);
void requestMappableBuffer(ResourcePool* pool, std::uint64_t size, DynamicMappableBuffer& out,
                           std::uint32_t usage);
bool allocateNonMappableBuffer(RenderResourceManager* manager, std::uint64_t size,
                               DynamicNonMappableBuffer& out, std::uint32_t usage);
void deallocateNonMappableBuffer(RenderResourceManager* manager, DynamicNonMappableBuffer& buffer);
void requestNonMappableBuffer(ResourcePool* pool, std::uint64_t size, DynamicNonMappableBuffer& out,
                              std::uint32_t usage);

// Stride = objectSize rounded up to the device's uniform buffer alignment. No buffer is created for 0
// objects, nor kept when it gets no memory: the record then stays empty and the result is false.
[[nodiscard]] bool allocatePerObjectMemory(RenderResourceManager* manager, std::uint32_t objectSize,
                                           std::uint32_t objectCount, PerObjectMemory& out);
void deallocatePerObjectMemory(RenderResourceManager* manager, PerObjectMemory& memory);

// Null, logged at error severity, when no set can be had (a layout the pool refuses, or none given by
// the graphics layer). Freeing a null set does nothing.
mwGfx::_MwDescriptorSet* getDescriptorSet(RenderResourceManager* manager,
                                          mwGfx::_MwDescriptorSetLayout* layout);
mwGfx::_MwDescriptorSet* getDescriptorSet(std::uint64_t setIndex, Effect const* effect);
void freeDescriptorSet(RenderResourceManager* manager, mwGfx::_MwDescriptorSetLayout* layout,
                       mwGfx::_MwDescriptorSet* set);
void freeDescriptorSet(std::uint64_t setIndex, Effect const* effect, mwGfx::_MwDescriptorSet* set);

// All writes in one graphics call, buffer writes first. A null set is refused with an error: nothing
// is written and the result is false.
bool updateDescriptorSet(RenderResourceManager* manager, mwGfx::_MwDescriptorSet* set,
                         std::uint32_t bufferCount, DescriptorSetBufferUpdate const* bufferUpdates,
                         std::uint32_t imageCount, DescriptorSetImageUpdate const* imageUpdates);

mwGfx::_MwDescriptorSet* allocateRenderTechniqueDescSet(RenderResourceManager* manager,
                                                        mwGfx::_MwDescriptorSetLayout* layout,
                                                        TechniqueDescriptorSetData& data);
mwGfx::_MwDescriptorSet* allocateRenderTechniqueDescSet(std::uint64_t setIndex, Effect const* effect,
                                                        TechniqueDescriptorSetData& data);
void deallocateRenderTechniqueDescSet(RenderResourceManager* manager, TechniqueDescriptorSetData& data);
// Records the dynamic offsets of the writes of kinds 3 and 6, then writes the set. More than
// kMaxDynamicOffsets such writes, or a record without a set, are refused with an error: nothing is
// written, the count is 0 and the result is false.
bool updateRenderTechniqueDescSet(RenderResourceManager* manager, TechniqueDescriptorSetData& data,
                                  std::uint32_t bufferCount, DescriptorSetBufferUpdate const* bufferUpdates,
                                  std::uint32_t imageCount, DescriptorSetImageUpdate const* imageUpdates);

} // namespace RenderUtility

// The uniform memory of one render chunk: a 128-byte block per object (world and normal matrix) and,
// per view, a 64-byte block per object (model-view-projection matrix).
class RenderObjectMemoryUtility {
public:
    static constexpr std::uint32_t kObjectBlockSize = 128;
    static constexpr std::uint32_t kViewBlockSize = 64;

    RenderObjectMemoryUtility() = default;
    ~RenderObjectMemoryUtility();
    RenderObjectMemoryUtility(const RenderObjectMemoryUtility&) = delete;
    RenderObjectMemoryUtility& operator=(const RenderObjectMemoryUtility&) = delete;

    // False, with every block released (no object memory, no views), when a block gets no memory.
    bool allocate(std::uint64_t objects, std::uint64_t views);
    void deallocate();

    RenderUtility::PerObjectMemory objectMemory;
    std::vector<RenderUtility::PerObjectMemory*> viewMemories;
    std::uint64_t viewCount = 0;
    std::uint64_t objectCount = 0;
    RenderResourceManager* manager = nullptr;
    bool objectMemoryAllocated = false;
    bool allocationFailed = false; // the last allocate failed
};

// One technique descriptor set (set 0 of the effect) per effect, created on first use and written with
// the stored writes.
class RenderTechniqueDescriptorSetHelper {
public:
    // Construct and destroy on the main thread: the helper listens for destroyed effects and returns
    // their sets at once.
    RenderTechniqueDescriptorSetHelper();
    ~RenderTechniqueDescriptorSetHelper();
    RenderTechniqueDescriptorSetHelper(const RenderTechniqueDescriptorSetHelper&) = delete;
    RenderTechniqueDescriptorSetHelper& operator=(const RenderTechniqueDescriptorSetHelper&) = delete;

    void setResourceManager(RenderResourceManager* resourceManager) { manager = resourceManager; }
    // A zero count keeps that stored list. Sets created earlier are not rewritten.
    void setRenderTechniqueDataContents(std::uint32_t bufferCount,
                                        RenderUtility::DescriptorSetBufferUpdate const* buffers,
                                        std::uint32_t imageCount,
                                        RenderUtility::DescriptorSetImageUpdate const* images);
    // Null when the stored writes cannot go into one set (too many dynamic offsets).
    RenderUtility::TechniqueDescriptorSetData* getOrCreateRenderTechniqueDescSet(Effect const* effect);
    RenderUtility::TechniqueDescriptorSetData* getRenderTechniqueDescSet(Effect const* effect) const;
    void shutdown();

    // Effect destruction listener: returns the effect's set and forgets it.
    static void effectDestroyed(Effect const* effect, void* user);

    std::unordered_map<Effect const*, RenderUtility::TechniqueDescriptorSetData*> sets;
    std::vector<RenderUtility::DescriptorSetBufferUpdate> bufferUpdates;
    std::vector<RenderUtility::DescriptorSetImageUpdate> imageUpdates;
    RenderResourceManager* manager = nullptr;
};

} // namespace mwRenderer
