/*
 * Forwards uploads to the graphics layer and leaves destruction to the pool.
 */
#include "mwRenderer/src/Buffer.h"
#include "mwRenderer/src/RenderResourceGfx.h"

#include "gfx/GPUResourceManager.h"
#include "mwRenderer/src/ResourcePool.h"

namespace mwRenderer {

Buffer::Buffer(mwGfx::GPUResourceManager* gpuManager, ResourcePool* owner)
    : manager(gpuManager), pool(owner) {}

bool Buffer::upload(std::uint64_t byteCount, std::uint64_t offset, const void* data) {
    return gfx().mwUploadBuffer(manager, buffer, offset, data, byteCount);
}

void Buffer::decreaseRefCount() {
    // Tests the count before the decrement: 2 to 1 keeps the buffer, 1 to 0 destroys it.
    if (refCount-- == 1) {
        pool->destroy(this);
    }
}

// Does not look at refCount, even with references left.
void Buffer::destroy() {
    pool->destroy(this);
}

} // namespace mwRenderer
