/*
 * Creates textures and buffers without memory, backs them together with one block and frees them
 * together. The two lists own the objects until destroy(), while the live counts follow how many
 * are still referenced. Releasing a resource therefore only lowers a count; in a managed pool the
 * last release passes the pool to the manager. Create everything before allocate, because a pool
 * that holds a block refuses a second one.
 */
#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/RenderResourceGfx.h"

#include "foundation/Log.h"
#include "gfx/Resources.h"
#include "mwRenderer/src/RenderResourceManager.h"

namespace mwRenderer {

ResourcePool::ResourcePool(mwGfx::GPUResourceManager* gpuManager, RenderResourceManager* manager,
                           bool managed)
    : gpuManager_(gpuManager), manager_(manager), managed_(managed) {}

ResourcePool::~ResourcePool() = default;

Texture* ResourcePool::makeTexture(mwGfx::MwImageType type, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t depth, mwGfx::MwFormat format, std::uint32_t mipCount,
                                   std::uint32_t layerCount, std::uint32_t usage) {
    auto* texture = new Texture(gpuManager_, this);
    texture->width = width;
    texture->height = height;
    texture->depth = depth;
    texture->format = format;
    texture->mipCount = mipCount;
    texture->layerCount = layerCount;
    texture->usage = usage;
    texture->image =
        gfx().mwCreateImage(gpuManager_, type, usage, format, width, height, depth, layerCount, mipCount);
    texture->allocated = false;
    // The list keeps the raw pointer that destroy() later deletes; the SharedPtr handed out by
    // createTexture does not remove it from here.
    textures_.push_back(texture);
    ++liveTextures_;
    return texture;
}

SharedPtr<Texture> ResourcePool::createTexture(mwGfx::MwImageType type, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t depth,
                                               mwGfx::MwFormat format, std::uint32_t mipCount,
                                               std::uint32_t layerCount, std::uint32_t usage) {
    Texture* texture = makeTexture(type, width, height, depth, format, mipCount, layerCount, usage);
    manager_->addTexture(texture);
    return SharedPtr<Texture>(texture);
}

SharedPtr<Texture> ResourcePool::createTexture(mwGfx::MwImageType type, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t depth,
                                               mwGfx::MwFormat format, std::uint32_t mipCount,
                                               std::uint32_t layerCount, const std::string& name,
                                               std::uint32_t usage) {
    Texture* texture = makeTexture(type, width, height, depth, format, mipCount, layerCount, usage);
    manager_->addTexture(texture, name);
    return SharedPtr<Texture>(texture);
}

// Unlike textures, buffers are not registered with the manager, so the pool alone keeps track of
// them.
SharedPtr<Buffer> ResourcePool::createBuffer(std::uint64_t size, std::uint32_t usage) {
    auto* buffer = new Buffer(gpuManager_, this);
    buffer->size = size;
    buffer->usage = usage;
    buffer->buffer = gfx().mwCreateBuffer(gpuManager_, usage, size);
    buffer->allocated = false;
    buffers_.push_back(buffer);
    ++liveBuffers_;
    return SharedPtr<Buffer>(buffer);
}

bool ResourcePool::allocate() {
    if (allocated_) {
        // A second block would take the place of the first, which would then never be freed.
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Resource pool is alrealy allocated");
        return false;
    }
    if (buffers_.empty() && textures_.empty()) {
        allocated_ = true;
        // A managed pool with nothing in it will never see a last release, so it is handed over
        // for destruction here.
        if (managed_ && liveTextures_ == 0 && liveBuffers_ == 0) {
            manager_->destroyResourcePool(this);
        }
        return true;
    }
    // The graphics call takes plain arrays of handles, so they are gathered from the wrapper
    // objects in list order. Resources already released are still listed and get their share of
    // the block too.
    std::vector<mwGfx::_MwBuffer*> buffers;
    buffers.reserve(buffers_.size());
    for (Buffer* buffer : buffers_) {
        buffers.push_back(buffer->buffer);
    }
    std::vector<mwGfx::_MwImage*> images;
    images.reserve(textures_.size());
    for (Texture* texture : textures_) {
        images.push_back(texture->image);
    }
    mwGfx::_MwAllocBlock* block =
        gfx().mwCreateAllocBlock(gpuManager_, buffers.data(), buffers.size(), images.data(), images.size());
    if (block == nullptr) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, 2048,
            "Resource pool: the graphics layer gave no memory for its %zu buffers and %zu textures; they "
            "stay unallocated.",
            buffers_.size(), textures_.size());
        // Nothing has been changed at this point: allocated_ is still false, so allocate may be
        // tried again.
        return false;
    }
    for (Buffer* buffer : buffers_) {
        buffer->allocated = true;
    }
    for (Texture* texture : textures_) {
        texture->allocated = true;
    }
    block_ = block;
    allocated_ = true;
    return true;
}

// Deletes the objects whatever the live counts say, so no reference to them may be used
// afterwards.
void ResourcePool::destroy() {
    // A pool never allocated still owns the unbacked buffers and images requested in it.
    if (block_ != nullptr) {
        gfx().mwDestroyAllocBlock(gpuManager_, block_);
        block_ = nullptr;
    }
    for (Buffer* buffer : buffers_) {
        gfx().mwDestroyBuffer(gpuManager_, buffer->buffer);
        delete buffer;
    }
    buffers_.clear();
    for (Texture* texture : textures_) {
        gfx().mwDestroyImage(gpuManager_, texture->image);
        delete texture;
    }
    textures_.clear();
    allocated_ = false;
}

// The texture leaves the manager's records even in an unmanaged pool, but the object and its image
// stay until destroy(). The decrement compares the old value: with two textures and no buffers,
// the first release sees 2 and does nothing, the second sees 1 and queues the pool. In an
// unmanaged pool the counts never go down.
void ResourcePool::destroy(Texture* texture) {
    manager_->removeTexture(texture);
    if (!managed_) {
        return;
    }
    if (liveTextures_-- == 1 && liveBuffers_ == 0) {
        manager_->destroyResourcePool(this);
    }
}

// Which buffer went does not matter, only how many remain. If the last buffer goes while one
// texture is live, the pool stays, and that texture's release queues it.
void ResourcePool::destroy(Buffer*) {
    if (!managed_) {
        return;
    }
    if (liveBuffers_-- == 1 && liveTextures_ == 0) {
        manager_->destroyResourcePool(this);
    }
}

// Makes the same test without lowering a count, for a managed pool that holds no live resource and
// so has no release to come.
void ResourcePool::handleManaged() {
    if (managed_ && liveTextures_ == 0 && liveBuffers_ == 0) {
        manager_->destroyResourcePool(this);
    }
}

} // namespace mwRenderer
