#pragma once

// A render texture: one graphics image created by a ResourcePool, backed when the pool is allocated,
// and released to the pool when its count reaches zero. It caches one ImageView per view configuration.

#include "gfx/GfxTypes.h"
#include "mwRenderer/src/ImageView.h"

#include <cstdint>
#include <unordered_map>

namespace mwGfx {
class GPUResourceManager;
struct _MwImage;
struct TexelData;
} // namespace mwGfx

namespace mwRenderer {

class ResourcePool;

class Texture {
public:
    Texture(mwGfx::GPUResourceManager* manager, ResourcePool* pool);
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    // texels is mip-major: entry mip * layerCount + layer. False when the graphics layer refused the
    // upload (it logs why); the texture's contents are then unspecified.
    bool upload(std::uint32_t mipCount, std::uint32_t layerCount, mwGfx::TexelData const* const* texels);
    bool upload(mwGfx::TexelData const* const* texels);

    // The view over all layers and mips.
    ImageView* getImageView();
    // The view of the configuration (firstLayer, endLayer, firstMip, endMip); the same configuration
    // always yields the same view.
    ImageView* getImageView(std::uint32_t firstLayer, std::uint32_t endLayer, std::uint32_t firstMip,
                            std::uint32_t endMip);

    void increaseRefCount() { ++refCount; }
    // When the count falls from 1 to 0 the texture goes back to its pool.
    void decreaseRefCount();
    // Hands the texture to its pool without touching the count.
    void destroy();

    std::uint32_t getId() const { return id; }
    std::uint32_t getWidth() const { return width; }
    std::uint32_t getHeight() const { return height; }
    std::uint32_t getDepth() const { return depth; }
    mwGfx::MwFormat getFormat() const { return format; }
    std::uint32_t getMipCount() const { return mipCount; }
    std::uint32_t getLayerCount() const { return layerCount; }
    std::uint32_t getUsage() const { return usage; }
    mwGfx::_MwImage* getMwImage() const { return image; }
    ResourcePool* getPool() const { return pool; }
    bool isAllocated() const { return allocated; }
    std::uint64_t getRefCount() const { return refCount; }
    std::size_t getCachedViewCount() const { return views.size(); }

    std::uint32_t id = 0xFFFFFFFFu;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 0;
    mwGfx::MwFormat format = mwGfx::MW_FORMAT_R8_UNORM;
    std::uint32_t mipCount = 0;
    std::uint32_t layerCount = 0;
    std::uint32_t usage = 0;
    mwGfx::_MwImage* image = nullptr;
    mwGfx::GPUResourceManager* manager = nullptr;
    ResourcePool* pool = nullptr;
    bool allocated = false;
    std::unordered_map<ImageViewConfig, ImageView*, ImageViewConfigHash, ImageViewConfigComparator> views;
    std::uint64_t refCount = 0;
};

} // namespace mwRenderer
