#pragma once

// A render buffer: one graphics buffer created by a ResourcePool, backed when the pool is allocated,
// and released to the pool when its count reaches zero.

#include <cstdint>

namespace mwGfx {
class GPUResourceManager;
struct _MwBuffer;
} // namespace mwGfx

namespace mwRenderer {

class ResourcePool;

class Buffer {
public:
    Buffer(mwGfx::GPUResourceManager* manager, ResourcePool* pool);
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Immediate upload of size bytes at offset. False when the graphics layer refused it (it logs why).
    bool upload(std::uint64_t size, std::uint64_t offset, const void* data);

    void increaseRefCount() { ++refCount; }
    void decreaseRefCount();
    void destroy();

    std::uint64_t getSize() const { return size; }
    std::uint32_t getUsage() const { return usage; }
    mwGfx::_MwBuffer* getMwBuffer() const { return buffer; }
    ResourcePool* getPool() const { return pool; }
    bool isAllocated() const { return allocated; }
    std::uint64_t getRefCount() const { return refCount; }

    std::uint64_t size = 0;
    std::uint32_t usage = 0;
    mwGfx::_MwBuffer* buffer = nullptr;
    mwGfx::GPUResourceManager* manager = nullptr;
    ResourcePool* pool = nullptr;
    bool allocated = false;
    std::uint64_t refCount = 0;
};

} // namespace mwRenderer
