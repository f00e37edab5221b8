#pragma once

// An exhausted descriptor pool on the recording graphics fake: the free sets of one layout are taken and
// the graphics layer gives no set for the next pool, so the next set of that layout asked for is null.

#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include "mwRenderer/src/DescriptorSetPool.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/RenderResourceManager.h"

#include <cstdint>
#include <vector>

namespace fakegfx {

// False when the effect's set has no allocator. The taken sets stay taken; they go with the allocator.
inline bool exhaustDescriptorSets(mwRenderer::RenderResourceManager& manager,
                                  const mwRenderer::Effect& effect, std::uint64_t set) {
    mwRenderer::DescriptorSetAllocator* allocator =
        manager.getDescriptorSetPool()->getAllocator(effect.getDescriptorSetLayoutHandle(set));
    if (allocator == nullptr) {
        return false;
    }
    // An allocation first frees the sets released earlier, so take until none is left.
    do {
        std::vector<mwGfx::_MwDescriptorSet*> taken(allocator->getFreeCount());
        allocator->allocateDescriptorSets(taken.data(), taken.size());
    } while (allocator->getFreeCount() != 0);
    state().failCall("mwAllocateDescriptorSets");
    return true;
}

} // namespace fakegfx
