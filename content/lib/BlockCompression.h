#pragma once

// Block-compressed texel encoders of the content tool: BC7 (mode 6 only: one subset, RGBA endpoints
// with a p-bit each, 4-bit indices) for colour and normal maps, and BC4 (unsigned) for single-channel
// maps. Both work on 4×4 blocks; images whose sides are not multiples of 4 are padded by repeating
// the last row and column.
//
// Each encoder also returns the image the block data decodes to, so the tool can report the peak
// signal-to-noise ratio against the source without a second decoder.

#include <cstdint>
#include <vector>

namespace mwContent {

struct Rgba8Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> texels; // width * height * 4, rows top to bottom
};

// One channel, 8 bits per texel.
struct R8Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> texels;
};

// 16 bytes per block, blocks in rows. `decoded` (optional) receives the decoded image.
std::vector<uint8_t> encodeBc7(const Rgba8Image& image, Rgba8Image* decoded = nullptr);

// 8 bytes per block, blocks in rows. `decoded` (optional) receives the decoded image.
std::vector<uint8_t> encodeBc4(const R8Image& image, R8Image* decoded = nullptr);

// Peak signal-to-noise ratio in dB over all bytes of two equally sized byte arrays (peak 255);
// 99 for identical data, 0 for arrays of different or zero size.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

} // namespace mwContent
