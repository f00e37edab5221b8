/*
 * Creates a graphics-layer image view for a layer and mip range, destroys it with the object, and
 * hashes such ranges.
 */
#include "mwRenderer/src/ImageView.h"
#include "mwRenderer/src/RenderResourceGfx.h"

#include "gfx/Resources.h"

#include <xxhash.h>

namespace mwRenderer {

// Hashing raw bytes needs a struct without padding, which four 32-bit fields give.
std::size_t ImageViewConfigHash::operator()(const ImageViewConfig& config) const {
    return static_cast<std::size_t>(XXH64(&config, sizeof(ImageViewConfig), 42));
}

ImageView::ImageView(mwGfx::GPUResourceManager* manager, mwGfx::_MwImage* image,
                     const ImageViewConfig& config)
    : manager_(manager), config_(config) {
    view_ = gfx().mwCreateImageView(manager, image, config.firstLayer, config.endLayer, config.firstMip,
                                    config.endMip);
}

ImageView::~ImageView() {
    // The manager must still be alive here.
    gfx().mwDestroyImageView(manager_, view_);
}

} // namespace mwRenderer
