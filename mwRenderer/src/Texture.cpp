/*
 * Forwards texel uploads to the graphics layer, creates image views on first request and keeps
 * them in a map the texture owns, and hands the texture back to its pool on release.
 */
#include "mwRenderer/src/Texture.h"
#include "mwRenderer/src/RenderResourceGfx.h"

#include "gfx/GPUResourceManager.h"
#include "mwRenderer/src/ResourcePool.h"

namespace mwRenderer {

Texture::Texture(mwGfx::GPUResourceManager* gpuManager, ResourcePool* owner)
    : manager(gpuManager), pool(owner) {}

Texture::~Texture() {
    for (auto& [config, view] : views) {
        delete view;
    }
    views.clear();
}

bool Texture::upload(std::uint32_t mips, std::uint32_t layers, mwGfx::TexelData const* const* texels) {
    return gfx().mwUploadImageArray(manager, image, mips, layers, texels);
}

bool Texture::upload(mwGfx::TexelData const* const* texels) {
    return upload(mipCount, layerCount, texels);
}

ImageView* Texture::getImageView() {
    // The end values are exclusive: with 6 layers and 4 mips the key is (0, 6, 0, 4), which an
    // explicit request for that range shares.
    return getImageView(0, layerCount, 0, mipCount);
}

ImageView* Texture::getImageView(std::uint32_t firstLayer, std::uint32_t endLayer, std::uint32_t firstMip,
                                 std::uint32_t endMip) {
    const ImageViewConfig config{firstLayer, endLayer, firstMip, endMip};
    auto it = views.find(config);
    if (it != views.end()) {
        return it->second;
    }
    // The map keeps ownership; callers borrow the pointer, which is valid until the destructor
    // deletes the view.
    auto* view = new ImageView(manager, image, config);
    views.emplace(config, view);
    return view;
}

void Texture::decreaseRefCount() {
    if (refCount-- == 1) {
        pool->destroy(this);
    }
}

void Texture::destroy() {
    pool->destroy(this);
}

} // namespace mwRenderer
