#pragma once

// Shared descriptor-set layouts and the allocators behind them. Every distinct binding list gets one
// layout; its allocator hands out sets from graphics pools grown in steps of at least 20 sets and
// recycles a released set only once the graphics layer reports that no frame in flight still uses it.

#include "gfx/DescriptorSets.h"

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace mwGfx {
class GPUResourceManager;
} // namespace mwGfx

namespace mwRenderer {

// XXH64 over the records' 24 bytes each (access flags included), seed 0.
std::uint64_t generateHash(const mwGfx::MwBindingDefinition* bindings, std::uint64_t count);
// Equal counts and, position by position, equal type, stages, descriptor count and binding number; the
// access flags are not compared.
bool isBindingDefEqual(const mwGfx::MwBindingDefinition* a, std::uint64_t countA,
                       const mwGfx::MwBindingDefinition* b, std::uint64_t countB);

class DescriptorSetAllocator {
public:
    DescriptorSetAllocator(mwGfx::GPUResourceManager* manager, const mwGfx::MwBindingDefinition* bindings,
                           std::uint64_t count, std::uint32_t poolSize);
    ~DescriptorSetAllocator();
    DescriptorSetAllocator(const DescriptorSetAllocator&) = delete;
    DescriptorSetAllocator& operator=(const DescriptorSetAllocator&) = delete;

    mwGfx::_MwDescriptorSetLayout* getLayoutHandle() const { return layout_; }
    void getLayoutDefinition(const mwGfx::MwBindingDefinition*& bindings, std::uint64_t& count) const;

    void reserve(std::uint64_t count);
    // A set the graphics layer could not give comes out null; releasing a null set does nothing.
    void allocateDescriptorSets(mwGfx::_MwDescriptorSet** sets, std::uint64_t count);
    void deallocateDescriptorSet(mwGfx::_MwDescriptorSet** sets, std::uint64_t count);

    // Moves the released sets that have become updatable to the free queue, in release order, up to the
    // first one that is still in use.
    void handlePendingDescriptors();
    void allocateNewInternalPool(std::uint64_t count);

    std::uint64_t getFreeCount() const { return free_.size(); }
    std::uint64_t getPendingCount() const { return pending_.size(); }
    std::uint64_t getInternalPoolCount() const { return pools_.size(); }

private:
    mwGfx::_MwDescriptorSetLayout* layout_ = nullptr;
    std::vector<mwGfx::MwBindingDefinition> bindings_;
    std::vector<mwGfx::_MwDescriptorPool*> pools_;
    std::deque<mwGfx::_MwDescriptorSet*> free_;
    std::deque<mwGfx::_MwDescriptorSet*> pending_;
    mwGfx::GPUResourceManager* manager_ = nullptr;
    std::uint64_t poolSize_ = 20;
};

class DescriptorSetPool {
public:
    static constexpr std::uint32_t kPoolSize = 20;

    explicit DescriptorSetPool(mwGfx::GPUResourceManager* manager);
    ~DescriptorSetPool();
    DescriptorSetPool(const DescriptorSetPool&) = delete;
    DescriptorSetPool& operator=(const DescriptorSetPool&) = delete;

    // Null (logged) for a list the graphics layer makes no layout of (a binding number of 16 or more);
    // nothing is kept for it.
    mwGfx::_MwDescriptorSetLayout* getLayoutHandle(const mwGfx::MwBindingDefinition* bindings,
                                                   std::uint64_t count);
    DescriptorSetAllocator* createAllocator(const mwGfx::MwBindingDefinition* bindings, std::uint64_t count);

    // A layout that getLayoutHandle did not return (null included) is refused, logged once: reserve and
    // deallocateDescriptorSet do nothing, allocateDescriptorSets gives null sets.
    void reserve(mwGfx::_MwDescriptorSetLayout* layout, std::uint64_t count);
    void allocateDescriptorSets(mwGfx::_MwDescriptorSetLayout* layout, mwGfx::_MwDescriptorSet** sets,
                                std::uint64_t count);
    void deallocateDescriptorSet(mwGfx::_MwDescriptorSetLayout* layout, mwGfx::_MwDescriptorSet** sets,
                                 std::uint64_t count);
    void shutdown();

    // The allocator behind a layout that getLayoutHandle returned; null for any other value.
    DescriptorSetAllocator* getAllocator(mwGfx::_MwDescriptorSetLayout* layout) const;
    std::uint64_t getLayoutCount() const { return allocators_.size(); }

private:
    // The layout's allocator; null, logged once per pool, for any other layout.
    DescriptorSetAllocator* knownAllocator(mwGfx::_MwDescriptorSetLayout* layout, const char* operation);

    std::unordered_map<std::uint64_t, std::vector<mwGfx::_MwDescriptorSetLayout*>> layoutsByHash_;
    std::unordered_map<mwGfx::_MwDescriptorSetLayout*, DescriptorSetAllocator*> allocators_;
    mwGfx::GPUResourceManager* manager_ = nullptr;
    bool reportedUnknownLayout_ = false;
};

} // namespace mwRenderer
