#pragma once

// Per-format lookups (pixel format, bytes per pixel, block dimension, clear scale) and the small
// derivations that the image and buffer enumerations imply.

#include "gfx/GfxTypes.h"

#include <cstdint>

namespace mwGfx {

// Metal-style texture types and usage bits, as the image type and usage tables derive them.
enum class MetalTextureType : uint32_t {
    Type1D = 0,
    Type1DArray = 1,
    Type2D = 2,
    Type2DArray = 3,
    Type2DMultisample = 4,
    TypeCube = 5,
    TypeCubeArray = 6,
    Type3D = 7,
};

enum MetalTextureUsage : uint32_t {
    METAL_TEXTURE_USAGE_UNKNOWN = 0,
    METAL_TEXTURE_USAGE_SHADER_READ = 1,
    METAL_TEXTURE_USAGE_SHADER_WRITE = 2,
    METAL_TEXTURE_USAGE_RENDER_TARGET = 4,
};

// Pixel format of a format number; Invalid for formats without one and for every value above 93
// (MW_FORMAT_FROM_CONNECTED included).
MetalPixelFormat convertToMetalFormat(uint32_t format);

// Bytes per pixel used by image uploads; 0 for every value above 91. The block-compressed formats
// carry a placeholder 1 (their uploads use getBytesPerBlock).
uint64_t getBytesPerPixel(uint32_t format);

// Block dimension (the block height) of the block-compressed formats 54..91; 1 for every other value.
uint32_t getImageBlockDimension(uint32_t format);

// Block width of the block-compressed formats 54..91 (it differs from the height only for the
// non-square ASTC footprints); 1 for every other value.
uint32_t getImageBlockWidth(uint32_t format);

// Number of blocks in one row of `width` pixels: ceil(width / block width), at least 1.
uint64_t getImageBlocksPerRow(uint32_t format, uint64_t width);

// Bytes per block of the block-compressed formats: 8 for ETC2 RGB8 and EAC R11 (54, 55, 58, 59) and
// BC4 (88, 89), 16 for ETC2 RGBA8 (56, 57), every ASTC footprint (60..87) and BC7 (90, 91); 0 otherwise.
uint64_t getBytesPerBlock(uint32_t format);

// Divisor that turns the unsigned integer components of a colour clear into normalised floats, for
// the normalised formats that have one (0, 1, 3, 20, 4, 5, 7, 22, 23, 25, 26, 27, 29); 0.0 when the
// format has none and the clear is used as given.
double getNormalizedClearDivisor(uint32_t format);

// Texture type of an image type; Type2D for values outside 0..6.
MetalTextureType convertToMetalTextureType(uint32_t imageType);

// Array length handed to the texture descriptor: 1 for a cube, the layer count for 1D and 2D arrays,
// layers / 6 for a cube array, and 1 (the default) for the plain types.
uint64_t getMetalArrayLength(uint32_t imageType, uint32_t layers);

// Texture usage bits derived from MwImageUsage flags: storage gives shader write, sampled or storage
// gives shader read, either attachment gives render target.
uint32_t convertToMetalTextureUsage(uint32_t imageUsage);

// Minimum alignment of a buffer's offset and size: 256 bytes for uniform or storage buffers, 16 for
// all others.
uint64_t getBufferMinimumAlignment(uint32_t bufferUsage);

} // namespace mwGfx
