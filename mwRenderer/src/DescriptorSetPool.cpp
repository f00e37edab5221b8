/*
 * Maps binding lists to layouts and serves descriptor sets for them. getLayoutHandle finds or
 * builds the allocator of a list, and its layout pointer is then the key for reserving, allocating
 * and releasing sets. A set moves from a graphics pool to the free queue, to the caller, to the
 * pending queue and back to the free queue, without being returned to its pool on the way. The
 * pool owns the allocators through raw pointers until shutdown.
 */
#include "mwRenderer/src/DescriptorSetPool.h"

#include "foundation/Log.h"
#include "mwRenderer/src/RenderResourceGfx.h"

#include <algorithm>
#include <iterator>

#include <xxhash.h>

namespace mwRenderer {

// generateHash reads the records as raw bytes, so their size is pinned here; padding or an extra
// field would become part of the key.
static_assert(sizeof(mwGfx::MwBindingDefinition) == 24);

// Two bindings hash 2 * 24 = 48 bytes. As the access flags are hashed but not compared, lists that
// differ only in them normally land under different hashes and get separate layouts.
std::uint64_t generateHash(const mwGfx::MwBindingDefinition* bindings, std::uint64_t count) {
    return XXH64(bindings, count * sizeof(mwGfx::MwBindingDefinition), 0);
}

bool isBindingDefEqual(const mwGfx::MwBindingDefinition* a, std::uint64_t countA,
                       const mwGfx::MwBindingDefinition* b, std::uint64_t countB) {
    if (countA != countB) {
        return false;
    }
    for (std::uint64_t i = 0; i < countA; ++i) {
        if (a[i].type != b[i].type || a[i].stages != b[i].stages ||
            a[i].descriptorCount != b[i].descriptorCount || a[i].binding != b[i].binding) {
            return false;
        }
    }
    return true;
}

// Keeps its own copy of the list for later comparisons, so the caller's array need not outlive the
// call. The layout may come out null; getLayoutHandle checks for that before it registers the
// allocator.
DescriptorSetAllocator::DescriptorSetAllocator(mwGfx::GPUResourceManager* manager,
                                               const mwGfx::MwBindingDefinition* bindings,
                                               std::uint64_t count, std::uint32_t poolSize)
    : bindings_(bindings, bindings + count), manager_(manager), poolSize_(poolSize) {
    layout_ = gfx().mwCreateDescriptorSetLayout(manager_, bindings, count);
}

DescriptorSetAllocator::~DescriptorSetAllocator() {
    for (mwGfx::_MwDescriptorPool* pool : pools_) {
        gfx().mwDestroyDescriptorPool(manager_, pool);
    }
    gfx().mwDestroyDescriptorSetLayout(manager_, layout_);
}

// The pointer leads into the allocator's own copy and is valid only while the allocator lives.
void DescriptorSetAllocator::getLayoutDefinition(const mwGfx::MwBindingDefinition*& bindings,
                                                 std::uint64_t& count) const {
    bindings = bindings_.data();
    count = bindings_.size();
}

// Counts only the free queue: released sets still pending are not looked at. With 5 free and a
// pool size of 20, a request for 30 adds max(20, 25) = 25 sets, and a request for 10 adds max(20,
// 5) = 20.
void DescriptorSetAllocator::reserve(std::uint64_t count) {
    if (free_.size() >= count) {
        return;
    }
    allocateNewInternalPool(std::max<std::uint64_t>(poolSize_, count - free_.size()));
}

void DescriptorSetAllocator::allocateDescriptorSets(mwGfx::_MwDescriptorSet** sets, std::uint64_t count) {
    // Recycling comes first, so a new pool is made only when the reusable sets do not cover the
    // request.
    handlePendingDescriptors();
    if (free_.size() < count) {
        allocateNewInternalPool(std::max<std::uint64_t>(poolSize_, count - free_.size()));
    }
    // Sets the graphics layer did not give are never queued, so a short queue hands out null sets.
    for (std::uint64_t i = 0; i < count; ++i) {
        sets[i] = nullptr;
        if (!free_.empty()) {
            sets[i] = free_.front();
            free_.pop_front();
        }
    }
}

// Each set must be released once: a second release would queue it twice and later hand it to two
// users. The caller's array keeps its pointers.
void DescriptorSetAllocator::deallocateDescriptorSet(mwGfx::_MwDescriptorSet** sets, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        if (sets[i] == nullptr) {
            continue; // a set that was never given
        }
        gfx().mwSignalDescriptorSetUnused(manager_, sets[i]);
        pending_.push_back(sets[i]);
    }
}

void DescriptorSetAllocator::handlePendingDescriptors() {
    while (!pending_.empty()) {
        mwGfx::_MwDescriptorSet* set = pending_.front();
        // A set released before the first frame records counter 0, which the reuse rule never reports
        // updatable; no frame can have read it, so it is free at once instead of blocking the queue.
        const bool releasedBeforeFirstFrame = set != nullptr && set->unusedSinceCounter == 0;
        if (!releasedBeforeFirstFrame && !gfx().mwIsDescriptorSetUpdatable(manager_, set)) {
            // The sets behind this one wait too, until a later call finds the front one updatable.
            break;
        }
        pending_.pop_front();
        free_.push_back(set);
    }
}

// Makes one graphics pool for exactly count sets of this layout and queues what it yields.
void DescriptorSetAllocator::allocateNewInternalPool(std::uint64_t count) {
    const std::uint64_t counts[1] = {count};
    mwGfx::_MwDescriptorSetLayout* const layouts[1] = {layout_};
    mwGfx::_MwDescriptorPool* pool = gfx().mwCreateDescriptorPool(manager_, counts, layouts, 1);
    // Recorded before any set is asked for, so the destructor destroys the pool even if it yields
    // none.
    pools_.push_back(pool);
    // Slots start null, so those the call leaves unfilled are dropped by the filter below.
    std::vector<mwGfx::_MwDescriptorSet*> sets(count, nullptr);
    gfx().mwAllocateDescriptorSets(manager_, pool, layout_, sets.data(), count);
    std::copy_if(sets.begin(), sets.end(), std::back_inserter(free_),
                 [](mwGfx::_MwDescriptorSet* set) { return set != nullptr; });
}

DescriptorSetPool::DescriptorSetPool(mwGfx::GPUResourceManager* manager) : manager_(manager) {}

// Does not delete the allocators; shutdown does, and it must run while the resource manager still
// exists.
DescriptorSetPool::~DescriptorSetPool() = default;

// The hash narrows the search to a few candidates and the field comparison decides, so two
// different lists with the same hash still get their own layouts.
mwGfx::_MwDescriptorSetLayout* DescriptorSetPool::getLayoutHandle(const mwGfx::MwBindingDefinition* bindings,
                                                                  std::uint64_t count) {
    const std::uint64_t hash = generateHash(bindings, count);
    // Looking up a new hash inserts an empty candidate list, which the failure path below takes
    // out again.
    std::vector<mwGfx::_MwDescriptorSetLayout*>& candidates = layoutsByHash_[hash];
    for (mwGfx::_MwDescriptorSetLayout* layout : candidates) {
        const mwGfx::MwBindingDefinition* existing = nullptr;
        std::uint64_t existingCount = 0;
        // Both maps are filled together, so at() finds an allocator for every candidate.
        allocators_.at(layout)->getLayoutDefinition(existing, existingCount);
        if (isBindingDefEqual(existing, existingCount, bindings, count)) {
            return layout;
        }
    }
    DescriptorSetAllocator* allocator = createAllocator(bindings, count);
    mwGfx::_MwDescriptorSetLayout* layout = allocator->getLayoutHandle();
    if (layout == nullptr) {
        // Kept, a null layout would key every such list's allocator, and its sets could not be written.
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "Descriptor set pool: a list of %llu bindings gives no layout; its "
            "descriptor sets cannot be made",
            static_cast<unsigned long long>(count));
        delete allocator;
        // Other layouts may share this hash; the entry goes only when it holds none.
        if (candidates.empty()) {
            layoutsByHash_.erase(hash);
        }
        return nullptr;
    }
    candidates.push_back(layout);
    allocators_[layout] = allocator;
    return layout;
}

// The result is not registered and belongs to the caller; getLayoutHandle either stores or deletes
// it.
DescriptorSetAllocator* DescriptorSetPool::createAllocator(const mwGfx::MwBindingDefinition* bindings,
                                                           std::uint64_t count) {
    return new DescriptorSetAllocator(manager_, bindings, count, kPoolSize);
}

DescriptorSetAllocator* DescriptorSetPool::knownAllocator(mwGfx::_MwDescriptorSetLayout* layout,
                                                          const char* operation) {
    DescriptorSetAllocator* allocator = getAllocator(layout);
    if (allocator == nullptr && !reportedUnknownLayout_) {
        // One flag serves all three operations: after a refused reserve, a refused allocation is
        // no longer logged.
        reportedUnknownLayout_ = true;
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "Descriptor set pool: %s for a layout the pool did not make is refused", operation);
    }
    return allocator;
}

void DescriptorSetPool::reserve(mwGfx::_MwDescriptorSetLayout* layout, std::uint64_t count) {
    if (DescriptorSetAllocator* allocator = knownAllocator(layout, "reserving sets")) {
        allocator->reserve(count);
    }
}

void DescriptorSetPool::allocateDescriptorSets(mwGfx::_MwDescriptorSetLayout* layout,
                                               mwGfx::_MwDescriptorSet** sets, std::uint64_t count) {
    if (DescriptorSetAllocator* allocator = knownAllocator(layout, "allocating sets")) {
        allocator->allocateDescriptorSets(sets, count);
        return;
    }
    // The caller's array is filled even on refusal, so it never keeps stale pointers, and nulls
    // can be passed back for release.
    std::fill(sets, sets + count, nullptr);
}

void DescriptorSetPool::deallocateDescriptorSet(mwGfx::_MwDescriptorSetLayout* layout,
                                                mwGfx::_MwDescriptorSet** sets, std::uint64_t count) {
    if (DescriptorSetAllocator* allocator = knownAllocator(layout, "releasing sets")) {
        allocator->deallocateDescriptorSet(sets, count);
    }
}

// Each allocator destroys its pools and layout, so sets and layouts handed out earlier end here.
// With the maps empty, old layout pointers are refused as unknown and a second call does nothing.
void DescriptorSetPool::shutdown() {
    for (auto& [layout, allocator] : allocators_) {
        delete allocator;
    }
    allocators_.clear();
    layoutsByHash_.clear();
}

DescriptorSetAllocator* DescriptorSetPool::getAllocator(mwGfx::_MwDescriptorSetLayout* layout) const {
    auto it = allocators_.find(layout);
    return it == allocators_.end() ? nullptr : it->second;
}

} // namespace mwRenderer
