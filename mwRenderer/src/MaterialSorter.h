#pragma once

// Groups the elements of one render set by the command recorder they need (effect, vertex layout and
// primitive topology) and hands the groups out as a flat list, rebuilt only after a change.

#include "mwRenderer/src/RenderSet.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mwRenderer {

class Effect;

// What a render command recorder is shared by. The key is hashed as a whole, so the explicit padding
// word is part of it and always zero.
struct RecorderCacheKey {
    RecorderCacheKey() = default;
    RecorderCacheKey(Effect const* e, std::uint64_t layoutId, std::uint32_t primitiveTopology)
        : effect(e), vertexLayoutId(layoutId), topology(primitiveTopology) {}

    Effect const* effect = nullptr;
    std::uint64_t vertexLayoutId = 0;
    std::uint32_t topology = 0;
    std::uint32_t padding = 0;
};
static_assert(sizeof(RecorderCacheKey) == 24);

// XXH64 with seed 0 over the key's bytes.
struct RecorderCacheKeyHash {
    std::size_t operator()(RecorderCacheKey const& key) const;
};

struct RecorderCacheKeyEqual {
    bool operator()(RecorderCacheKey const& a, RecorderCacheKey const& b) const {
        return a.effect == b.effect && a.vertexLayoutId == b.vertexLayoutId && a.topology == b.topology;
    }
};

class RenderElementByMaterialSorter {
public:
    struct PerMaterialEntry {
        Effect const* effect = nullptr;
        std::uint64_t const* elementHandles = nullptr; // valid until the group next changes
        std::uint64_t count = 0;
    };

    // Construct and destroy on the main thread: the sorter listens for destroyed effects and drops their
    // (then empty) groups, so that no group names an effect that no longer exists.
    RenderElementByMaterialSorter();
    ~RenderElementByMaterialSorter();
    RenderElementByMaterialSorter(const RenderElementByMaterialSorter&) = delete;
    RenderElementByMaterialSorter& operator=(const RenderElementByMaterialSorter&) = delete;

    // Listens to the set and takes in the elements it already holds.
    void init(RenderSet* set);
    void shutdown();

    static void elementAdded(RenderSet::RenderElement const& element, void* user);
    static void elementRemoved(RenderSet::RenderElement const& element, void* user);

    // Effect destruction listener.
    static void effectDestroyed(Effect const* effect, void* user);

    void setChangedStatus(bool value) { changed = value; }
    // Groups in no defined order; within a group, handles in insertion order as changed by removals.
    void fetchMaterialSortedElements(PerMaterialEntry*& entries, std::uint64_t& count) const;

    RenderSet::RenderSetListener listener;
    std::unordered_map<RecorderCacheKey, std::vector<std::uint64_t>, RecorderCacheKeyHash,
                       RecorderCacheKeyEqual>
        groups;
    mutable std::vector<PerMaterialEntry> entries;
    std::vector<std::uint64_t> positions;
    RenderSet* renderSet = nullptr;
    mutable bool entriesValid = false;
    bool changed = false;
};

} // namespace mwRenderer
