/*
 * Keeps shader resource bindings as plain tables in memory. A layout records which binding numbers
 * exist, with their type and stages; a pool owns a block of sets; updates copy pointers and ranges
 * into a set's per-stage tables. The order of calls is layout, pool, allocation, then updates,
 * because an update looks up type and stages through the layout pointer that allocation stored in
 * the set. Sets live inside their pool and only point to their layout, so both must outlive the
 * use of the sets. The functions outside the namespace forward to those inside, with array and
 * count in swapped order.
 */
#include "gfx/DescriptorSets.h"

#include "foundation/Log.h"


namespace mwGfx {

namespace {

#define MW_DESCRIPTOR_ERROR(...)                                                                             \
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048, __VA_ARGS__)

// Adding 127 before the integer division makes any remainder count as a full unit: 0 stays 0, 1
// becomes 128, 128 stays 128 and 129 becomes 256. The value must leave room for that addition in
// 64 bits.
std::uint64_t roundUpToRangeAlignment(std::uint64_t value) {
    return (value + kDescriptorRangeAlignment - 1) / kDescriptorRangeAlignment * kDescriptorRangeAlignment;
}

// Selects the bindings that take a position in dynamicOffsetIndex. The two types are 3 and 6 with
// static kinds between them, so they are compared one by one.
bool isDynamic(std::uint32_t type) {
    return type == MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER || type == MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER;
}

// Builds a full table of null pointers or zero ranges for each stage, so that later writes can
// index by binding number without resizing anything.
template <typename Entry> void resetTables(std::map<MwShaderStageFlags, std::vector<Entry>>& tables) {
    tables.clear();
    for (MwShaderStageFlags stage : kDescriptorStages) {
        tables[stage].assign(kMaxDescriptorBindings, Entry{});
    }
}

// Calls write(table) for the table of every stage in stages, in kDescriptorStages order.
template <typename Entry, typename Write>
void forEachStageTable(std::uint32_t stages, std::map<MwShaderStageFlags, std::vector<Entry>>& tables,
                       Write write) {
    for (MwShaderStageFlags stage : kDescriptorStages) {
        // stages is a bit mask, so a binding visible to two stages is stored twice, once in the
        // table of each.
        if (stages & stage) {
            write(tables[stage]);
        }
    }
}

} // namespace

// Copies the kept definitions, so the caller's array is not needed afterwards. Dynamic bindings
// are numbered in the order given, not by binding number: dynamic bindings 5 and then 2 get the
// positions 0 and 1.
_MwDescriptorSetLayout* createDescriptorSetLayout(std::uint64_t count,
                                                  MwBindingDefinition const* definitions) {
    auto* layout = new _MwDescriptorSetLayout;
    std::uint64_t dynamicCounter = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        MwBindingDefinition const& def = definitions[i];
        // Tested before the range check, so a definition of this type cannot make the layout fail,
        // whatever its binding number.
        if (def.type == MW_DESCRIPTOR_NOT_IN_LAYOUT) {
            continue;
        }
        // dynamicOffsetIndex has kMaxDescriptorBindings entries and is indexed by this number
        // below, so the check has to come first.
        if (def.binding >= kMaxDescriptorBindings) {
            MW_DESCRIPTOR_ERROR("Descriptor set layout: binding %u is out of range (limit %llu)", def.binding,
                                static_cast<unsigned long long>(kMaxDescriptorBindings));
            delete layout;
            return nullptr;
        }
        if (isDynamic(def.type)) {
            layout->dynamicOffsetIndex[def.binding] = dynamicCounter++;
        }
        layout->bindings.push_back(def);
    }
    layout->dynamicCount = dynamicCounter;
    return layout;
}

// Sets keep a plain pointer to their layout and setDescriptorBindings follows it, so the layout
// must outlive the last update of its sets.
void destroyDescriptorSetLayout(_MwDescriptorSetLayout* layout) {
    delete layout;
}

_MwDescriptorPool* createDescriptorPool(std::uint64_t entryCount, std::uint64_t const* setCounts,
                                        _MwDescriptorSetLayout* const* /*layouts*/) {
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < entryCount; ++i) {
        total += setCounts[i];
    }
    auto* pool = new _MwDescriptorPool;
    // The vector gets its final size here. allocateDescriptorSets hands out addresses of its
    // elements, which a later resize could leave dangling.
    pool->sets.resize(total);
    pool->nextFreeIndex = 0;
    return pool;
}

// The sets are elements of the pool, so every set pointer obtained from it is invalid after this.
void destroyDescriptorPool(_MwDescriptorPool* pool) {
    delete pool;
}

bool allocateDescriptorSets(_MwDescriptorPool* pool, _MwDescriptorSetLayout* layout, std::uint64_t count,
                            _MwDescriptorSet** out) {
    // The check below keeps nextFreeIndex at or below the pool size, so this cannot wrap. In a
    // pool of 5 with 2 sets handed out, 3 remain: a request for 3 takes the indexes 2 to 4, a
    // request for 4 gets nothing.
    std::uint64_t remaining = pool->sets.size() - pool->nextFreeIndex;
    if (count > remaining) {
        MW_DESCRIPTOR_ERROR("Descriptor pool exhausted: %llu sets requested, %llu left",
                            static_cast<unsigned long long>(count),
                            static_cast<unsigned long long>(remaining));
        // setDescriptorBindings recognises a null set, so a caller that misses the failure gets
        // logged updates without effect instead of writes through an unset pointer.
        for (std::uint64_t i = 0; i < count; ++i) {
            out[i] = nullptr;
        }
        return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        _MwDescriptorSet& set = pool->sets[pool->nextFreeIndex + i];
        // A null layout is accepted here and only refused when the set is updated.
        set.layout = layout;
        set.unusedSinceCounter = 0;
        resetTables(set.buffers);
        resetTables(set.bufferRanges);
        resetTables(set.imageViews);
        resetTables(set.samplers);
        out[i] = &set;
    }
    pool->nextFreeIndex += static_cast<std::uint32_t>(count);
    return true;
}

// The element index d selects the source only; the target entry is the same for each d. Like the
// other setters it does not check binding, which must be below kMaxDescriptorBindings.
void perStageImageSetter(std::uint32_t stages, _MwDescriptorSet* set, std::uint64_t d, std::uint64_t binding,
                         MwDescriptorUpdate const& update) {
    forEachStageTable(stages, set->imageViews, [&](auto& table) { table[binding] = update.imageViews[d]; });
}

void perStageSamplerSetter(std::uint32_t stages, _MwDescriptorSet* set, std::uint64_t d,
                           std::uint64_t binding, MwDescriptorUpdate const& update) {
    forEachStageTable(stages, set->samplers, [&](auto& table) { table[binding] = update.samplers[d]; });
}

// setDescriptorBindings calls this only after perStageBufferRangeSetter has accepted the same
// element, so that buffer and range change together or not at all.
void perStageBufferSetter(std::uint32_t stages, _MwDescriptorSet* set, std::uint64_t d, std::uint64_t binding,
                          MwDescriptorUpdate const& update) {
    forEachStageTable(stages, set->buffers, [&](auto& table) { table[binding] = update.buffers[d]; });
}

bool perStageBufferRangeSetter(std::uint32_t stages, _MwDescriptorSet* set, std::uint64_t d,
                               std::uint64_t binding, MwDescriptorUpdate const& update) {
    // Ranges are kept in 128-byte units; an offset off that grid would be rounded up, shifting the range
    // away from the data the caller meant, so it is refused and the binding keeps what it had.
    if (update.offsets[d] % kDescriptorRangeAlignment != 0) {
        MW_DESCRIPTOR_ERROR("Descriptor set update: buffer offset %llu of binding %llu is not a multiple of "
                            "%llu bytes; the binding is not written",
                            static_cast<unsigned long long>(update.offsets[d]),
                            static_cast<unsigned long long>(binding),
                            static_cast<unsigned long long>(kDescriptorRangeAlignment));
        return false;
    }
    // The offset is already a multiple of 128 and passes through unchanged; only the size can
    // grow. Offset 256 with size 100 is stored as {256, 128}.
    _MwBufferRange range{roundUpToRangeAlignment(update.offsets[d]),
                         roundUpToRangeAlignment(update.sizes[d])};
    forEachStageTable(stages, set->bufferRanges, [&](auto& table) { table[binding] = range; });
    return true;
}

void setDescriptorBindings(_MwDescriptorSet* set, std::uint64_t count, MwDescriptorUpdate const* updates) {
    // A set that was never handed out, or one allocated with a layout that could not be made.
    if (set == nullptr || set->layout == nullptr) {
        MW_DESCRIPTOR_ERROR("Descriptor set update: %s; nothing is written",
                            set == nullptr ? "there is no set" : "the set has no layout");
        return;
    }
    for (std::uint64_t u = 0; u < count; ++u) {
        MwDescriptorUpdate const& update = updates[u];
        // The last definition with this binding number supplies type and stages.
        std::uint32_t type = 0;
        std::uint32_t stages = 0;
        for (MwBindingDefinition const& def : set->layout->bindings) {
            if (def.binding == update.binding) {
                type = def.type;
                stages = def.stages;
            }
        }
        // stages is still 0 when the layout lacks the binding or defines it for no stage. The type
        // cannot serve as the test, because 0 is a valid type, the combined image sampler.
        if (stages == 0) {
            continue;
        }
        if (update.binding >= kMaxDescriptorBindings) { // only a layout not made by createDescriptorSetLayout
            MW_DESCRIPTOR_ERROR("Descriptor set update: binding %llu is out of range (limit %llu)",
                                static_cast<unsigned long long>(update.binding),
                                static_cast<unsigned long long>(kMaxDescriptorBindings));
            continue;
        }
        // Each element overwrites the one before it. For buffers a refused offset skips its
        // element, so the last accepted one stays.
        for (std::uint64_t d = 0; d < update.descriptorCount; ++d) {
            switch (type) {
            case MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER:
                perStageImageSetter(stages, set, d, update.binding, update);
                perStageSamplerSetter(stages, set, d, update.binding, update);
                break;
            case MW_DESCRIPTOR_SAMPLER:
                perStageSamplerSetter(stages, set, d, update.binding, update);
                break;
            case MW_DESCRIPTOR_SAMPLED_IMAGE:
            case MW_DESCRIPTOR_STORAGE_IMAGE:
                perStageImageSetter(stages, set, d, update.binding, update);
                break;
            case MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER:
            case MW_DESCRIPTOR_UNIFORM_BUFFER:
            case MW_DESCRIPTOR_STORAGE_BUFFER:
            case MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER:
                // The range goes first because it is the step that can refuse; writing the buffer
                // first could pair a new buffer with the old range.
                if (perStageBufferRangeSetter(stages, set, d, update.binding, update)) {
                    perStageBufferSetter(stages, set, d, update.binding, update);
                }
                break;
            default:
                break;
            }
        }
    }
}

void setDescriptorSetUnused(_MwDescriptorSet* set, std::uint64_t frameCounter) {
    set->unusedSinceCounter = frameCounter;
}

// The strict comparison excludes the frame of the signal itself: a set signalled at 7 is updatable
// from 8 on. Testing for 0 first keeps a set that is still in use from passing as one released
// long ago.
bool isDescriptorSetUpdatable(_MwDescriptorSet const* set, std::uint64_t frameCounter) {
    return set->unusedSinceCounter != 0 && set->unusedSinceCounter < frameCounter;
}

} // namespace mwGfx

mwGfx::_MwDescriptorSetLayout* mwCreateDescriptorSetLayout(mwGfx::GPUResourceManager* /*manager*/,
                                                           mwGfx::MwBindingDefinition const* definitions,
                                                           std::uint64_t count) {
    return mwGfx::createDescriptorSetLayout(count, definitions);
}

void mwDestroyDescriptorSetLayout(mwGfx::GPUResourceManager* /*manager*/,
                                  mwGfx::_MwDescriptorSetLayout* layout) {
    mwGfx::destroyDescriptorSetLayout(layout);
}

mwGfx::_MwDescriptorPool* mwCreateDescriptorPool(mwGfx::GPUResourceManager* /*manager*/,
                                                 std::uint64_t const* setCounts,
                                                 mwGfx::_MwDescriptorSetLayout* const* layouts,
                                                 std::uint64_t entryCount) {
    return mwGfx::createDescriptorPool(entryCount, setCounts, layouts);
}

void mwDestroyDescriptorPool(mwGfx::GPUResourceManager* /*manager*/, mwGfx::_MwDescriptorPool* pool) {
    mwGfx::destroyDescriptorPool(pool);
}

// The result of the allocation is dropped here, so a caller detects failure by the null entries in
// sets.
void mwAllocateDescriptorSets(mwGfx::GPUResourceManager* /*manager*/, mwGfx::_MwDescriptorPool* pool,
                              mwGfx::_MwDescriptorSetLayout* layout, mwGfx::_MwDescriptorSet** sets,
                              std::uint64_t count) {
    mwGfx::allocateDescriptorSets(pool, layout, count, sets);
}

void mwSetDescriptorBindings(mwGfx::GPUResourceManager* /*manager*/, mwGfx::_MwDescriptorSet* set,
                             MwDescriptorUpdate const* updates, std::uint64_t count) {
    mwGfx::setDescriptorBindings(set, count, updates);
}
