#pragma once

// A batch of render textures and buffers whose GPU memory lives in one allocation block. Textures and
// buffers are created unbacked; allocate() places all of them at once. A managed pool queues itself for
// destruction once its last texture and buffer are released; an unmanaged pool lives until it is handed
// to RenderResourceManager::destroyResourcePool.

#include "gfx/GfxTypes.h"
#include "mwRenderer/src/Buffer.h"
#include "mwRenderer/src/SharedPtr.h"
#include "mwRenderer/src/Texture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mwGfx {
class GPUResourceManager;
struct _MwAllocBlock;
} // namespace mwGfx

namespace mwRenderer {

class RenderResourceManager;

class ResourcePool {
public:
    ResourcePool(mwGfx::GPUResourceManager* gpuManager, RenderResourceManager* manager, bool managed);
    ~ResourcePool();
    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

    SharedPtr<Texture> createTexture(mwGfx::MwImageType type, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t depth, mwGfx::MwFormat format, std::uint32_t mipCount,
                                     std::uint32_t layerCount, std::uint32_t usage);
    SharedPtr<Texture> createTexture(mwGfx::MwImageType type, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t depth, mwGfx::MwFormat format, std::uint32_t mipCount,
                                     std::uint32_t layerCount, const std::string& name, std::uint32_t usage);
    SharedPtr<Buffer> createBuffer(std::uint64_t size, std::uint32_t usage);

    // Places every buffer (first) and image of the pool in one allocation block. False, with a log line,
    // when the graphics layer gives no block (the pool and its resources then stay unallocated) or the
    // pool is already allocated (its block stays as it is).
    bool allocate();
    // Frees the block, the buffers and the textures. Only the manager calls it.
    void destroy();
    void destroy(Texture* texture);
    void destroy(Buffer* buffer);
    void handleManaged();

    bool isManaged() const { return managed_; }
    bool isAllocated() const { return allocated_; }
    mwGfx::_MwAllocBlock* getAllocBlock() const { return block_; }
    const std::vector<Texture*>& getTextures() const { return textures_; }
    const std::vector<Buffer*>& getBuffers() const { return buffers_; }
    std::uint64_t getLiveTextureCount() const { return liveTextures_; }
    std::uint64_t getLiveBufferCount() const { return liveBuffers_; }

private:
    Texture* makeTexture(mwGfx::MwImageType type, std::uint32_t width, std::uint32_t height,
                         std::uint32_t depth, mwGfx::MwFormat format, std::uint32_t mipCount,
                         std::uint32_t layerCount, std::uint32_t usage);

    std::vector<Texture*> textures_;
    std::vector<Buffer*> buffers_;
    mwGfx::_MwAllocBlock* block_ = nullptr;
    mwGfx::GPUResourceManager* gpuManager_ = nullptr;
    RenderResourceManager* manager_ = nullptr;
    bool allocated_ = false;
    bool managed_ = false;
    std::uint64_t liveTextures_ = 0;
    std::uint64_t liveBuffers_ = 0;
};

} // namespace mwRenderer
