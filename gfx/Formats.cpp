/*
 * Translates format codes, image types and usage bits into Metal's values, and gives the texel and
 * block sizes needed to lay out image data. Several format lookups index constant tables by the
 * numeric code, so table order must match the enum; the two block tables start at code 54. Codes
 * outside a table get a neutral answer (Invalid, 0 or a block size of 1) instead of an error. A
 * row of a block format takes getImageBlocksPerRow times getBytesPerBlock; where the latter gives
 * 0, getBytesPerPixel supplies the unit size. The functions share only constant data, so they can
 * be called in any order and from any thread.
 */
#include "gfx/Formats.h"

#include <array>

namespace mwGfx {

namespace {

using P = MetalPixelFormat;

// clang-format off
// Indexed by MwFormat 0..93.
constexpr std::array<MetalPixelFormat, 94> kMetalFormats = {
    // 0..15: 8-bit unorm, snorm, uint, sint (1, 2, 3, 4 components)
    P::R8Unorm, P::RG8Unorm, P::Invalid, P::RGBA8Unorm,
    P::R8Snorm, P::RG8Snorm, P::Invalid, P::RGBA8Snorm,
    P::R8Uint, P::RG8Uint, P::Invalid, P::RGBA8Uint,
    P::R8Sint, P::RG8Sint, P::Invalid, P::RGBA8Sint,
    // 16..21: 8-bit sRGB, the second RGBA8 unorm code, BGRA8 sRGB
    P::Invalid, P::Invalid, P::Invalid, P::RGBA8Unorm_sRGB,
    P::RGBA8Unorm, P::BGRA8Unorm_sRGB,
    // 22..41: 16-bit unorm, snorm, uint, sint, float
    P::R16Unorm, P::RG16Unorm, P::Invalid, P::RGBA16Unorm,
    P::R16Snorm, P::RG16Snorm, P::Invalid, P::RGBA16Snorm,
    P::R16Uint, P::RG16Uint, P::Invalid, P::RGBA16Uint,
    P::R16Sint, P::RG16Sint, P::Invalid, P::RGBA16Sint,
    P::R16Float, P::RG16Float, P::Invalid, P::RGBA16Float,
    // 42..53: 32-bit uint, sint, float
    P::R32Uint, P::RG32Uint, P::Invalid, P::RGBA32Uint,
    P::R32Sint, P::RG32Sint, P::Invalid, P::RGBA32Sint,
    P::R32Float, P::RG32Float, P::Invalid, P::RGBA32Float,
    // 54..59: ETC2 RGB8, RGB8 sRGB, RGBA8, RGBA8 sRGB, EAC R11 unorm, snorm
    P::ETC2_RGB8, P::ETC2_RGB8_sRGB, P::EAC_RGBA8, P::EAC_RGBA8_sRGB, P::EAC_R11Unorm, P::EAC_R11Snorm,
    // 60..73: ASTC unorm
    P::ASTC_4x4_LDR, P::ASTC_5x4_LDR, P::ASTC_5x5_LDR, P::ASTC_6x5_LDR, P::ASTC_6x6_LDR, P::ASTC_8x5_LDR, P::ASTC_8x6_LDR,
    P::ASTC_8x8_LDR, P::ASTC_10x5_LDR, P::ASTC_10x6_LDR, P::ASTC_10x8_LDR, P::ASTC_10x10_LDR, P::ASTC_12x10_LDR, P::ASTC_12x12_LDR,
    // 74..87: ASTC sRGB
    P::ASTC_4x4_sRGB, P::ASTC_5x4_sRGB, P::ASTC_5x5_sRGB, P::ASTC_6x5_sRGB, P::ASTC_6x6_sRGB, P::ASTC_8x5_sRGB, P::ASTC_8x6_sRGB,
    P::ASTC_8x8_sRGB, P::ASTC_10x5_sRGB, P::ASTC_10x6_sRGB, P::ASTC_10x8_sRGB, P::ASTC_10x10_sRGB, P::ASTC_12x10_sRGB, P::ASTC_12x12_sRGB,
    // 88..93
    P::BC4_RUnorm, P::BC4_RSnorm, P::BC7_RGBAUnorm, P::BC7_RGBAUnorm_sRGB,
    P::BGRA8Unorm_sRGB, P::Depth32Float,
};

// Indexed by MwFormat 0..91; 92 and 93 have no entry.
constexpr std::array<uint8_t, 92> kBytesPerPixel = {
    1, 2, 3, 4,   1, 2, 3, 4,   1, 2, 3, 4,   1, 2, 3, 4, // 8-bit
    1, 2, 3, 4,   4, 4,                                   // 8-bit sRGB, 20, 21
    2, 4, 6, 8,   2, 4, 6, 8,   2, 4, 6, 8,   2, 4, 6, 8, // 16-bit
    2, 4, 6, 8,                                           // 16-bit float
    4, 8, 12, 16, 4, 8, 12, 16, 4, 8, 12, 16,             // 32-bit
    1, 1, 1, 1, 1, 1,                                     // 54..59
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,             // 60..73
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,             // 74..87
    1, 1, 1, 1,                                           // 88..91
};

// Block height (the block dimension) of formats 54..91.
constexpr std::array<uint8_t, 38> kBlockDimension = {
    4, 4, 4, 4, 4, 4,                            // 54..59
    4, 4, 5, 5, 6, 5, 6, 8, 5, 6, 8, 10, 10, 12, // 60..73
    4, 4, 5, 5, 6, 5, 6, 8, 5, 6, 8, 10, 10, 12, // 74..87
    4, 4, 4, 4,                                  // 88..91
};

// Block width of formats 54..91: the ASTC footprints 5x4, 6x5, 8x5, 8x6, 10x5, 10x6, 10x8 and 12x10
// are wider than high.
constexpr std::array<uint8_t, 38> kBlockWidth = {
    4, 4, 4, 4, 4, 4,                                  // 54..59
    4, 5, 5, 6, 6, 8, 8, 8, 10, 10, 10, 10, 12, 12,    // 60..73
    4, 5, 5, 6, 6, 8, 8, 8, 10, 10, 10, 10, 12, 12,    // 74..87
    4, 4, 4, 4,                                        // 88..91
};

// clang-format on

constexpr uint32_t kFirstBlockFormat = 54;

} // namespace

// Codes in range can also give Invalid: the three-component formats, such as 2, have no Metal
// equivalent here. Callers must check the result for both cases.
MetalPixelFormat convertToMetalFormat(uint32_t format) {
    return format < kMetalFormats.size() ? kMetalFormats[format] : MetalPixelFormat::Invalid;
}

// Block formats 54 to 91 yield 1, a placeholder and not their storage size, so use
// getBytesPerBlock for them. A nonzero result does not mean that Metal has the format: code 2
// gives 3 bytes but converts to Invalid.
uint64_t getBytesPerPixel(uint32_t format) {
    return format < kBytesPerPixel.size() ? kBytesPerPixel[format] : 0;
}

// Gives the block height in texels, which differs from the width for footprints such as 8x5.
// Uncompressed formats count as blocks of one texel, so callers can divide by the result without a
// special case.
uint32_t getImageBlockDimension(uint32_t format) {
    // Code 91 gives index 37, the last entry; 92 gives 38 and is rejected.
    if (format < kFirstBlockFormat || format - kFirstBlockFormat >= kBlockDimension.size()) {
        return 1;
    }
    return kBlockDimension[format - kFirstBlockFormat];
}

uint32_t getImageBlockWidth(uint32_t format) {
    if (format < kFirstBlockFormat || format - kFirstBlockFormat >= kBlockWidth.size()) {
        return 1;
    }
    return kBlockWidth[format - kFirstBlockFormat];
}

// Counts the blocks that cover a row, including a partly filled last one. It must use the block
// width: format 65 (ASTC 8x5) at width 100 gives 12 full blocks plus one, 13, where the height of
// 5 would give 20.
uint64_t getImageBlocksPerRow(uint32_t format, uint64_t width) {
    const uint64_t d = getImageBlockWidth(format);
    // Rounding up through the remainder avoids the overflow that adding d - 1 to a very large
    // width could cause.
    const uint64_t blocks = width / d + (width % d != 0 ? 1 : 0);
    // A width of 0 still takes one block, so the result is never 0.
    return blocks == 0 ? 1 : blocks;
}

// Gives 0 for formats without blocks, which tells the caller to use getBytesPerPixel.
uint64_t getBytesPerBlock(uint32_t format) {
    // ASTC stores 128 bits per block whatever the footprint, so one range test serves both unorm
    // and sRGB. It relies on these codes being contiguous in the enum.
    if (format >= MW_FORMAT_ASTC_4X4_UNORM && format <= MW_FORMAT_ASTC_12X12_SRGB) {
        return 16;
    }
    switch (format) {
    case MW_FORMAT_ETC2_RGBA8_UNORM:
    case MW_FORMAT_ETC2_RGBA8_SRGB:
        return 16;
    case MW_FORMAT_ETC2_RGB8_UNORM:
    case MW_FORMAT_ETC2_RGB8_SRGB:
    case MW_FORMAT_EAC_R11_UNORM:
    case MW_FORMAT_EAC_R11_SNORM:
    case MW_FORMAT_BC4_UNORM:
    case MW_FORMAT_BC4_SNORM:
        return 8;
    case MW_FORMAT_BC7_UNORM:
    case MW_FORMAT_BC7_SRGB:
        return 16;
    default:
        return 0;
    }
}

// Gives the largest integer a normalized channel can hold: 2^8 - 1 = 255 for 8-bit unorm, 2^7 - 1
// = 127 for snorm, which spends one bit on the sign. Other formats, sRGB ones included, give 0.0,
// so test the result before dividing by it.
double getNormalizedClearDivisor(uint32_t format) {
    switch (format) {
    case MW_FORMAT_R8_UNORM:
    case MW_FORMAT_RG8_UNORM:
    case MW_FORMAT_RGBA8_UNORM:
    case MW_FORMAT_RGBA8_UNORM_ALT:
        return 255.0;
    case MW_FORMAT_R8_SNORM:
    case MW_FORMAT_RG8_SNORM:
    case MW_FORMAT_RGBA8_SNORM:
        return 127.0;
    case MW_FORMAT_R16_UNORM:
    case MW_FORMAT_RG16_UNORM:
    case MW_FORMAT_RGBA16_UNORM:
        return 65535.0;
    case MW_FORMAT_R16_SNORM:
    case MW_FORMAT_RG16_SNORM:
    case MW_FORMAT_RGBA16_SNORM:
        return 32767.0;
    default:
        return 0.0;
    }
}

MetalTextureType convertToMetalTextureType(uint32_t imageType) {
    switch (imageType) {
    case MW_IMAGE_TYPE_1D:
        return MetalTextureType::Type1D;
    case MW_IMAGE_TYPE_3D:
        return MetalTextureType::Type3D;
    case MW_IMAGE_TYPE_CUBE:
        return MetalTextureType::TypeCube;
    case MW_IMAGE_TYPE_1D_ARRAY:
        return MetalTextureType::Type1DArray;
    case MW_IMAGE_TYPE_2D_ARRAY:
        return MetalTextureType::Type2DArray;
    case MW_IMAGE_TYPE_CUBE_ARRAY:
        return MetalTextureType::TypeCubeArray;
    case MW_IMAGE_TYPE_2D:
    // Unknown types fall back to 2D, so a bad value is not reported here.
    default:
        return MetalTextureType::Type2D;
    }
}

// Metal counts whole cubes in a cube array, not faces, so 12 layers become 2. The division drops a
// remainder, and fewer than 6 layers give 0. Types that are not arrays, a single cube included,
// have length 1 whatever the layer count.
uint64_t getMetalArrayLength(uint32_t imageType, uint32_t layers) {
    switch (imageType) {
    case MW_IMAGE_TYPE_1D_ARRAY:
    case MW_IMAGE_TYPE_2D_ARRAY:
        return layers;
    case MW_IMAGE_TYPE_CUBE_ARRAY:
        return layers / 6;
    default:
        return 1;
    }
}

uint32_t convertToMetalTextureUsage(uint32_t imageUsage) {
    uint32_t usage = METAL_TEXTURE_USAGE_UNKNOWN;
    if (imageUsage & MW_IMAGE_USAGE_STORAGE) {
        usage |= METAL_TEXTURE_USAGE_SHADER_WRITE;
    }
    // Storage images get read as well as write access, while sampled ones get read only. Sampled
    // plus color attachment thus gives shader read and render target.
    if (imageUsage & (MW_IMAGE_USAGE_SAMPLED | MW_IMAGE_USAGE_STORAGE)) {
        usage |= METAL_TEXTURE_USAGE_SHADER_READ;
    }
    if (imageUsage & (MW_IMAGE_USAGE_COLOR_ATTACHMENT | MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT)) {
        usage |= METAL_TEXTURE_USAGE_RENDER_TARGET;
    }
    // Usage bits not tested above add nothing; if none of the tested ones is set, the result stays
    // at the unknown value.
    return usage;
}

// One uniform or storage bit is enough for the larger alignment, even when other usages are
// combined with it. As 256 is a multiple of 16, it satisfies both cases.
uint64_t getBufferMinimumAlignment(uint32_t bufferUsage) {
    return (bufferUsage & (MW_BUFFER_USAGE_UNIFORM | MW_BUFFER_USAGE_STORAGE)) ? 256 : 16;
}

} // namespace mwGfx
