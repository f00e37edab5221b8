#pragma once

// Descriptor sets of the graphics layer. Shaders address resources by (set, binding); a set is a plain CPU
// record holding, per shader stage, a 16-entry table of buffers, buffer ranges, image views and samplers
// indexed by binding number. Recorders read these tables when they record draws and dispatches.

#include "gfx/GfxTypes.h"

#include <cstdint>
#include <map>
#include <vector>

namespace mwGfx {

class GPUResourceManager;
struct _MwBuffer;
struct _MwImageView;
struct _MwSampler;

enum MwDescriptorBindingType : uint32_t {
    MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER = 0,
    MW_DESCRIPTOR_SAMPLER = 1,
    MW_DESCRIPTOR_SAMPLED_IMAGE = 2,
    MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER = 3,
    MW_DESCRIPTOR_UNIFORM_BUFFER = 4,
    MW_DESCRIPTOR_STORAGE_BUFFER = 5,
    MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER = 6,
    MW_DESCRIPTOR_STORAGE_IMAGE = 7,
    MW_DESCRIPTOR_NOT_IN_LAYOUT = 8, // left out of layouts
};

// Size of every per-stage table and of the dynamic offset index; binding numbers are below it.
inline constexpr std::uint64_t kMaxDescriptorBindings = 16;

// The per-stage tables of a set, in the order writes visit them.
inline constexpr MwShaderStageFlags kDescriptorStages[6] = {
    MW_SHADER_STAGE_VERTEX,
    MW_SHADER_STAGE_FRAGMENT,
    MW_SHADER_STAGE_COMPUTE,
    MW_SHADER_STAGE_GEOMETRY,
    MW_SHADER_STAGE_TESSELLATION_CONTROL,
    MW_SHADER_STAGE_TESSELLATION_EVALUATION,
};

// Buffer ranges are stored rounded up to this many bytes.
inline constexpr std::uint64_t kDescriptorRangeAlignment = 128;

struct MwBindingDefinition {
    std::uint32_t type = 0;            // MwDescriptorBindingType
    std::uint32_t stages = 0;          // MwShaderStageFlags whose tables receive the binding
    std::uint64_t descriptorCount = 0; // array size (1 for a single descriptor)
    std::uint32_t binding = 0;         // below kMaxDescriptorBindings
    std::uint32_t access = 0;          // MwAccessFlags
};

struct _MwDescriptorSetLayout {
    std::vector<MwBindingDefinition> bindings; // every definition except type 8, in the given order
    // By binding number: a dynamic binding's position among the layout's dynamic bindings, else 0.
    std::vector<std::uint64_t> dynamicOffsetIndex = std::vector<std::uint64_t>(kMaxDescriptorBindings, 0);
    std::uint64_t dynamicCount = 0;
};

struct _MwBufferRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct _MwDescriptorSet {
    _MwDescriptorSetLayout* layout = nullptr;
    // Each map holds the six stages of kDescriptorStages once the set is allocated; every vector holds
    // kMaxDescriptorBindings entries indexed by binding number.
    std::map<MwShaderStageFlags, std::vector<_MwBuffer*>> buffers;
    std::map<MwShaderStageFlags, std::vector<_MwBufferRange>> bufferRanges;
    std::map<MwShaderStageFlags, std::vector<_MwImageView*>> imageViews;
    std::map<MwShaderStageFlags, std::vector<_MwSampler*>> samplers;
    // Frame counter at which the set was signalled unused; 0 while it is in use.
    std::uint64_t unusedSinceCounter = 0;
};

struct _MwDescriptorPool {
    std::vector<_MwDescriptorSet> sets;
    std::uint32_t nextFreeIndex = 0;
};

} // namespace mwGfx

// One write of a descriptor set: descriptorCount elements, all written at the same binding.
struct MwDescriptorUpdate {
    mwGfx::_MwBuffer* const* buffers = nullptr;       // buffer kinds (3 to 6)
    mwGfx::_MwSampler* const* samplers = nullptr;     // kinds 0 and 1
    mwGfx::_MwImageView* const* imageViews = nullptr; // kinds 0, 2 and 7
    std::uint64_t descriptorCount = 0;
    std::uint64_t binding = 0;
    std::uint64_t firstArrayElement = 0;    // not read by the graphics layer
    std::uint64_t const* offsets = nullptr; // byte offset per descriptor, buffer kinds
    std::uint64_t const* sizes = nullptr;   // range size per descriptor, buffer kinds
};

namespace mwGfx {

using ::MwDescriptorUpdate;

// Builds a layout from count definitions. Fails (null, with a log line) when a definition that is kept
// has a binding number of kMaxDescriptorBindings or more.
_MwDescriptorSetLayout* createDescriptorSetLayout(std::uint64_t count,
                                                  MwBindingDefinition const* definitions);
void destroyDescriptorSetLayout(_MwDescriptorSetLayout* layout);

// A pool holding the sum of setCounts[0 .. entryCount) empty sets. The layouts are not used.
_MwDescriptorPool* createDescriptorPool(std::uint64_t entryCount, std::uint64_t const* setCounts,
                                        _MwDescriptorSetLayout* const* layouts);
void destroyDescriptorPool(_MwDescriptorPool* pool);

// Hands out the pool's next count sets with the given layout and empty tables. Sets are never returned
// to the pool. When fewer than count sets are left, nothing is allocated, out[0 .. count) is set to null,
// an error is logged and false is returned.
bool allocateDescriptorSets(_MwDescriptorPool* pool, _MwDescriptorSetLayout* layout, std::uint64_t count,
                            _MwDescriptorSet** out);

// Writes the updates in order. An update whose binding the set's layout does not define writes nothing;
// of a multi-descriptor update the last element stays in the tables. A null set, or a set without a
// layout, is written nothing (logged).
void setDescriptorBindings(_MwDescriptorSet* set, std::uint64_t count, MwDescriptorUpdate const* updates);

// Reuse rule: a set signalled unused at frame counter N is updatable once the counter is above N.
// A set signalled at counter 0 records 0 and is never reported updatable.
void setDescriptorSetUnused(_MwDescriptorSet* set, std::uint64_t frameCounter);
bool isDescriptorSetUpdatable(_MwDescriptorSet const* set, std::uint64_t frameCounter);

// Write element d of the update at the update's binding, into the tables of every stage in stages.
void perStageImageSetter(std::uint32_t stages, _MwDescriptorSet* set, std::uint64_t d, std::uint64_t binding,
                         MwDescriptorUpdate const& update);
void perStageSamplerSetter(std::uint32_t stages, _MwDescriptorSet* set, std::uint64_t d,
                           std::uint64_t binding, MwDescriptorUpdate const& update);
void perStageBufferSetter(std::uint32_t stages, _MwDescriptorSet* set, std::uint64_t d, std::uint64_t binding,
                          MwDescriptorUpdate const& update);
// Stores {offset, size}, the size rounded up to kDescriptorRangeAlignment. An offset off that alignment
// is refused with an error: nothing is stored and the result is false.
bool perStageBufferRangeSetter(std::uint32_t stages, _MwDescriptorSet* set, std::uint64_t d,
                               std::uint64_t binding, MwDescriptorUpdate const& update);

} // namespace mwGfx

// Flat API. The resource manager performs the calls; only the reuse rule reads its state (the frame
// counter), so mwSignalDescriptorSetUnused and mwIsDescriptorSetUpdatable are defined with
// GPUResourceManager, on top of setDescriptorSetUnused and isDescriptorSetUpdatable.
mwGfx::_MwDescriptorSetLayout* mwCreateDescriptorSetLayout(mwGfx::GPUResourceManager* manager,
                                                           mwGfx::MwBindingDefinition const* definitions,
                                                           std::uint64_t count);
void mwDestroyDescriptorSetLayout(mwGfx::GPUResourceManager* manager, mwGfx::_MwDescriptorSetLayout* layout);
mwGfx::_MwDescriptorPool* mwCreateDescriptorPool(mwGfx::GPUResourceManager* manager,
                                                 std::uint64_t const* setCounts,
                                                 mwGfx::_MwDescriptorSetLayout* const* layouts,
                                                 std::uint64_t entryCount);
void mwDestroyDescriptorPool(mwGfx::GPUResourceManager* manager, mwGfx::_MwDescriptorPool* pool);
void mwAllocateDescriptorSets(mwGfx::GPUResourceManager* manager, mwGfx::_MwDescriptorPool* pool,
                              mwGfx::_MwDescriptorSetLayout* layout, mwGfx::_MwDescriptorSet** sets,
                              std::uint64_t count);
void mwSetDescriptorBindings(mwGfx::GPUResourceManager* manager, mwGfx::_MwDescriptorSet* set,
                             MwDescriptorUpdate const* updates, std::uint64_t count);
void mwSignalDescriptorSetUnused(mwGfx::GPUResourceManager* manager, mwGfx::_MwDescriptorSet* set);
bool mwIsDescriptorSetUpdatable(mwGfx::GPUResourceManager* manager, mwGfx::_MwDescriptorSet* set);
