#pragma once

// A view of a render texture's image over a layer and mip range. Owned by the texture that cached it;
// not counted.

#include <cstddef>
#include <cstdint>

namespace mwGfx {
class GPUResourceManager;
struct _MwImage;
struct _MwImageView;
} // namespace mwGfx

namespace mwRenderer {

// The four values in the order mwCreateImageView takes them; the ends are exclusive.
struct ImageViewConfig {
    std::uint32_t firstLayer = 0;
    std::uint32_t endLayer = 0;
    std::uint32_t firstMip = 0;
    std::uint32_t endMip = 0;
};
static_assert(sizeof(ImageViewConfig) == 16);

// XXH64 over the 16 bytes of the configuration, seed 42.
struct ImageViewConfigHash {
    std::size_t operator()(const ImageViewConfig& config) const;
};

struct ImageViewConfigComparator {
    bool operator()(const ImageViewConfig& a, const ImageViewConfig& b) const {
        return a.firstLayer == b.firstLayer && a.endLayer == b.endLayer && a.firstMip == b.firstMip &&
               a.endMip == b.endMip;
    }
};

class ImageView {
public:
    ImageView(mwGfx::GPUResourceManager* manager, mwGfx::_MwImage* image, const ImageViewConfig& config);
    ~ImageView();
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;

    mwGfx::_MwImageView* getMwImageView() const { return view_; }
    const ImageViewConfig& getConfig() const { return config_; }

private:
    mwGfx::_MwImageView* view_ = nullptr;
    mwGfx::GPUResourceManager* manager_ = nullptr;
    ImageViewConfig config_;
};

} // namespace mwRenderer
