#pragma once

// The draw-list container of routines that draw render sets without distance sorting. Every render set
// it is given gets one render handle (of the handle type H), owned by the container, which holds the
// routine's own draw state for that set; the handle pointer sits in the set's technique-data slot.
// Sets are kept in lists by their group key (ascending), each list in its own order.
//
// A handle type H provides: a default constructor; a u64 entryIndex; addset and removeset (manager, set,
// container, selector); update (manager, set, view index, selector); draw (set, container, pass,
// selector).
//
// Main thread for adding, removing and reserving; no locks.

#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/renderpipeline/TemporaryContainersCache.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace mwRenderer {

class RenderResourceManager;

template <class H> class UnsortedRenderSet {
public:
    struct RenderSetEntry {
        RenderSet* set = nullptr;
        std::uint64_t techniqueHandle = 0; // the set's technique-data slot that holds the handle
        H* handle = nullptr;               // the same handle, kept here so that it is reached without the set
    };

    UnsortedRenderSet() { techniqueHandles.max_load_factor(1.0f); }
    // Handles of sets never removed are released without reading their sets, which the renderer may
    // have destroyed already; the resources those handles hold are the routine's to release first.
    ~UnsortedRenderSet() {
        for (auto& group : groups) {
            for (RenderSetEntry& entry : group.second) {
                delete entry.handle;
            }
        }
    }
    UnsortedRenderSet(UnsortedRenderSet const&) = delete;
    UnsortedRenderSet& operator=(UnsortedRenderSet const&) = delete;

    template <class Selector>
    void addRenderSet(RenderResourceManager* manager, std::uint64_t count, RenderSet** sets,
                      Selector& selector) {
        renderSetCount += count;
        std::uint64_t largest = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            RenderSet* set = sets[i];
            std::uint64_t const h = set->createTechniqueDataHandle();
            techniqueHandles[set] = h;
            H* handle = new H();
            set->techniqueData[h].data = handle;
            handle->addset(manager, set, *this, selector);
            largest = std::max(largest, set->capacity);
            std::vector<RenderSetEntry>& list = groups[groupKeyOf(set)];
            handle->entryIndex = list.size();
            list.push_back(RenderSetEntry{set, h, handle});
        }
        reserveAtLeast(largest);
    }

    // Sets that the container does not hold are skipped.
    template <class Selector>
    void removeRenderSets(RenderResourceManager* manager, std::uint64_t count, RenderSet** sets,
                          Selector& selector) {
        for (std::uint64_t i = 0; i < count; ++i) {
            RenderSet* set = sets[i];
            auto found = techniqueHandles.find(set);
            if (found == techniqueHandles.end()) {
                continue;
            }
            --renderSetCount;
            std::uint64_t const h = found->second;
            techniqueHandles.erase(found);
            H* handle = static_cast<H*>(set->techniqueData[h].data);
            handle->removeset(manager, set, *this, selector);
            std::vector<RenderSetEntry>& list = groups[groupKeyOf(set)];
            std::uint64_t const index = handle->entryIndex;
            if (index < list.size()) {
                getHandle(list.back())->entryIndex = index;
                std::swap(list[index], list.back());
                list.pop_back();
            }
            set->techniqueData[h].data = nullptr;
            set->freeTechniqueDataHandle(h);
            delete handle;
        }
    }

    // The descriptor-set, dynamic-offset, index-count, index-buffer and vertex-buffer lists get room
    // for at least max(n, drawCallEstimate) elements; contents and the other lists stay.
    void reserveAtLeast(std::uint64_t n) {
        std::uint64_t const m = std::max(n, drawCallEstimate);
        tempContainers.descriptorSets.reserve(m);
        tempContainers.dynamicOffsets.reserve(m);
        tempContainers.indexCounts.reserve(m);
        tempContainers.indexBuffers.reserve(m);
        tempContainers.vertexBuffers.reserve(m);
    }

    static H* getHandle(RenderSetEntry const& entry) { return entry.handle; }
    // The handle the container keeps for the set, or null.
    H* findHandle(RenderSet* set) const {
        auto found = techniqueHandles.find(set);
        return found == techniqueHandles.end() ? nullptr
                                               : static_cast<H*>(set->techniqueData[found->second].data);
    }

    // Calls f(RenderSet*, H*) for every held set in draw order: group keys ascending, lists in order.
    template <class F> void forEachHandle(F&& f) const {
        for (auto const& group : groups) {
            for (RenderSetEntry const& entry : group.second) {
                f(entry.set, getHandle(entry));
            }
        }
    }

    static std::uint32_t groupKeyOf(RenderSet const* set) { return set->data.drawOrder; }

    TemporaryContainersCache tempContainers;
    std::map<std::uint32_t, std::vector<RenderSetEntry>> groups;
    std::unordered_map<RenderSet*, std::uint64_t> techniqueHandles;
    std::uint64_t drawCallEstimate = 0;
    std::uint64_t viewIndex = 0;
    std::uint64_t renderSetCount = 0;
    bool useStaticBundles = false;
};

} // namespace mwRenderer
