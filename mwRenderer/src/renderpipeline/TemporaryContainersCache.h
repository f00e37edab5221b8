#pragma once

// Scratch lists that the render handles refill for every batch of draws, so that batch recording reuses
// their storage instead of allocating per batch.

#include "mwRenderer/src/Material.h"

#include <cstdint>
#include <vector>

namespace mwGfx {
struct _MwBuffer;
struct _MwDescriptorSet;
} // namespace mwGfx

namespace mwRenderer {

// The first eight lists are the per-draw arrays of one mwDrawBatch call, in that call's parameter order;
// the ninth holds one dynamic state per draw for mwSetRenderDynamicState.
struct TemporaryContainersCache {
    std::vector<std::uint32_t> indexCounts;
    std::vector<mwGfx::_MwBuffer*> vertexBuffers;
    std::vector<std::uint32_t> vertexBufferOffsets;
    std::vector<mwGfx::_MwBuffer*> indexBuffers;
    std::vector<mwGfx::_MwDescriptorSet*> descriptorSets;
    std::vector<std::uint32_t> dynamicOffsets;
    std::vector<std::uint32_t> firstIndices;
    std::vector<std::uint32_t> baseVertices;
    std::vector<mwGfx::MwDynamicStateData> dynamicStates;
};

// Empties all nine lists (keeping their storage) and gives each room for at least count elements.
void clearAndReserveTempContainers(TemporaryContainersCache& cache, std::uint64_t count);

} // namespace mwRenderer
