#pragma once

// ETC2 encoders of the content tool, for GPUs that sample ETC2 and EAC: RGB8 (individual,
// differential and planar blocks) for opaque colour and normal maps, RGBA8 (an EAC alpha block
// followed by an RGB8 block) for colour with alpha, and R11 EAC (unsigned) for single-channel maps.
// All work on 4×4 blocks stored as big-endian 64-bit words; images whose sides are not multiples of 4
// are padded by repeating the last row and column.
//
// Like the BC encoders, each returns the image its blocks decode to, so the tool can print the PSNR.

#include "content/lib/BlockCompression.h"

#include <cstdint>
#include <vector>

namespace mwContent {

// 8 bytes per block; alpha is ignored (decodes as 255).
std::vector<uint8_t> encodeEtc2Rgb8(const Rgba8Image& image, Rgba8Image* decoded = nullptr);

// 16 bytes per block: EAC alpha, then RGB8.
std::vector<uint8_t> encodeEtc2Rgba8(const Rgba8Image& image, Rgba8Image* decoded = nullptr);

// 8 bytes per block. `decoded` receives the 11-bit values rounded to 8 bits.
std::vector<uint8_t> encodeEacR11(const R8Image& image, R8Image* decoded = nullptr);

} // namespace mwContent
