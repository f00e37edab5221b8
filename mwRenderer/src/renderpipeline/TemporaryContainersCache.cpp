/*
 * Empties the batch scratch lists together, so that their per-draw entries stay aligned by index
 * when the next batch is appended.
 */
#include "mwRenderer/src/renderpipeline/TemporaryContainersCache.h"

namespace mwRenderer {

namespace {

template <class T> void clearAndReserve(std::vector<T>& list, std::uint64_t count) {
    // Clearing keeps the capacity, so a count of 0 reserves nothing and the lists keep the size
    // that earlier batches grew them to.
    list.clear();
    if (list.capacity() < count) {
        list.reserve(count);
    }
}

} // namespace

void clearAndReserveTempContainers(TemporaryContainersCache& cache, std::uint64_t count) {
    clearAndReserve(cache.indexCounts, count);
    clearAndReserve(cache.vertexBuffers, count);
    clearAndReserve(cache.vertexBufferOffsets, count);
    clearAndReserve(cache.indexBuffers, count);
    clearAndReserve(cache.descriptorSets, count);
    clearAndReserve(cache.dynamicOffsets, count);
    clearAndReserve(cache.firstIndices, count);
    clearAndReserve(cache.baseVertices, count);
    clearAndReserve(cache.dynamicStates, count);
}

} // namespace mwRenderer
