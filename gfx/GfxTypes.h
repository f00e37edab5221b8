#pragma once

// Small shared enumerations of the graphics layer: pixel formats, image types, usages, shader stages and
// access flags. This header has no dependencies so that any layer may include it.

#include <cstdint>

namespace mwGfx {

// Pixel format numbering of the graphics layer. 0..53 come in blocks of four component counts
// (1, 2, 3, 4 components); an n-component 32-bit float format is 49 + n.
enum MwFormat : uint32_t {
    MW_FORMAT_R8_UNORM = 0,
    MW_FORMAT_RG8_UNORM = 1,
    MW_FORMAT_RGB8_UNORM = 2,
    MW_FORMAT_RGBA8_UNORM = 3,
    MW_FORMAT_R8_SNORM = 4,
    MW_FORMAT_RG8_SNORM = 5,
    MW_FORMAT_RGB8_SNORM = 6,
    MW_FORMAT_RGBA8_SNORM = 7,
    MW_FORMAT_R8_UINT = 8,
    MW_FORMAT_RG8_UINT = 9,
    MW_FORMAT_RGB8_UINT = 10,
    MW_FORMAT_RGBA8_UINT = 11,
    MW_FORMAT_R8_SINT = 12,
    MW_FORMAT_RG8_SINT = 13,
    MW_FORMAT_RGB8_SINT = 14,
    MW_FORMAT_RGBA8_SINT = 15,
    MW_FORMAT_R8_SRGB = 16,
    MW_FORMAT_RG8_SRGB = 17,
    MW_FORMAT_RGB8_SRGB = 18,
    MW_FORMAT_RGBA8_SRGB = 19,
    MW_FORMAT_RGBA8_UNORM_ALT = 20, // second code of RGBA8 unorm
    MW_FORMAT_BGRA8_SRGB = 21,
    MW_FORMAT_R16_UNORM = 22,
    MW_FORMAT_RG16_UNORM = 23,
    MW_FORMAT_RGB16_UNORM = 24,
    MW_FORMAT_RGBA16_UNORM = 25,
    MW_FORMAT_R16_SNORM = 26,
    MW_FORMAT_RG16_SNORM = 27,
    MW_FORMAT_RGB16_SNORM = 28,
    MW_FORMAT_RGBA16_SNORM = 29,
    MW_FORMAT_R16_UINT = 30,
    MW_FORMAT_RG16_UINT = 31,
    MW_FORMAT_RGB16_UINT = 32,
    MW_FORMAT_RGBA16_UINT = 33,
    MW_FORMAT_R16_SINT = 34,
    MW_FORMAT_RG16_SINT = 35,
    MW_FORMAT_RGB16_SINT = 36,
    MW_FORMAT_RGBA16_SINT = 37,
    MW_FORMAT_R16_FLOAT = 38,
    MW_FORMAT_RG16_FLOAT = 39,
    MW_FORMAT_RGB16_FLOAT = 40,
    MW_FORMAT_RGBA16_FLOAT = 41,
    MW_FORMAT_R32_UINT = 42,
    MW_FORMAT_RG32_UINT = 43,
    MW_FORMAT_RGB32_UINT = 44,
    MW_FORMAT_RGBA32_UINT = 45,
    MW_FORMAT_R32_SINT = 46,
    MW_FORMAT_RG32_SINT = 47,
    MW_FORMAT_RGB32_SINT = 48,
    MW_FORMAT_RGBA32_SINT = 49,
    MW_FORMAT_R32_FLOAT = 50,
    MW_FORMAT_RG32_FLOAT = 51,
    MW_FORMAT_RGB32_FLOAT = 52,
    MW_FORMAT_RGBA32_FLOAT = 53,
    // ETC2 and EAC, 4x4 blocks; sampled only on devices that have them.
    MW_FORMAT_ETC2_RGB8_UNORM = 54,
    MW_FORMAT_ETC2_RGB8_SRGB = 55,
    MW_FORMAT_ETC2_RGBA8_UNORM = 56, // EAC alpha, then RGB8
    MW_FORMAT_ETC2_RGBA8_SRGB = 57,
    MW_FORMAT_EAC_R11_UNORM = 58,
    MW_FORMAT_EAC_R11_SNORM = 59,
    // ASTC, fourteen block footprints (width x height), unorm then sRGB; sampled only on devices that
    // have them.
    MW_FORMAT_ASTC_4X4_UNORM = 60,
    MW_FORMAT_ASTC_5X4_UNORM = 61,
    MW_FORMAT_ASTC_5X5_UNORM = 62,
    MW_FORMAT_ASTC_6X5_UNORM = 63,
    MW_FORMAT_ASTC_6X6_UNORM = 64,
    MW_FORMAT_ASTC_8X5_UNORM = 65,
    MW_FORMAT_ASTC_8X6_UNORM = 66,
    MW_FORMAT_ASTC_8X8_UNORM = 67,
    MW_FORMAT_ASTC_10X5_UNORM = 68,
    MW_FORMAT_ASTC_10X6_UNORM = 69,
    MW_FORMAT_ASTC_10X8_UNORM = 70,
    MW_FORMAT_ASTC_10X10_UNORM = 71,
    MW_FORMAT_ASTC_12X10_UNORM = 72,
    MW_FORMAT_ASTC_12X12_UNORM = 73,
    MW_FORMAT_ASTC_4X4_SRGB = 74,
    MW_FORMAT_ASTC_5X4_SRGB = 75,
    MW_FORMAT_ASTC_5X5_SRGB = 76,
    MW_FORMAT_ASTC_6X5_SRGB = 77,
    MW_FORMAT_ASTC_6X6_SRGB = 78,
    MW_FORMAT_ASTC_8X5_SRGB = 79,
    MW_FORMAT_ASTC_8X6_SRGB = 80,
    MW_FORMAT_ASTC_8X8_SRGB = 81,
    MW_FORMAT_ASTC_10X5_SRGB = 82,
    MW_FORMAT_ASTC_10X6_SRGB = 83,
    MW_FORMAT_ASTC_10X8_SRGB = 84,
    MW_FORMAT_ASTC_10X10_SRGB = 85,
    MW_FORMAT_ASTC_12X10_SRGB = 86,
    MW_FORMAT_ASTC_12X12_SRGB = 87,
    MW_FORMAT_BC4_UNORM = 88,
    MW_FORMAT_BC4_SNORM = 89,
    MW_FORMAT_BC7_UNORM = 90,
    MW_FORMAT_BC7_SRGB = 91,
    MW_FORMAT_BGRA8_SRGB_PRESENT = 92, // the presentation format of the default pipelines
    MW_FORMAT_D32_FLOAT = 93,
    // Not a format: a frame-graph slot declared with it takes the format of the connected resource.
    MW_FORMAT_FROM_CONNECTED = 94,
};

// Metal-style pixel formats named by the format table. Only the identity of each value matters here;
// the Metal-style object layer maps these onto its own pixel-format enumeration.
enum class MetalPixelFormat : uint64_t {
    Invalid = 0,
    R8Unorm,
    RG8Unorm,
    RGBA8Unorm,
    R8Snorm,
    RG8Snorm,
    RGBA8Snorm,
    R8Uint,
    RG8Uint,
    RGBA8Uint,
    R8Sint,
    RG8Sint,
    RGBA8Sint,
    RGBA8Unorm_sRGB,
    BGRA8Unorm_sRGB,
    R16Unorm,
    RG16Unorm,
    RGBA16Unorm,
    R16Snorm,
    RG16Snorm,
    RGBA16Snorm,
    R16Uint,
    RG16Uint,
    RGBA16Uint,
    R16Sint,
    RG16Sint,
    RGBA16Sint,
    R16Float,
    RG16Float,
    RGBA16Float,
    R32Uint,
    RG32Uint,
    RGBA32Uint,
    R32Sint,
    RG32Sint,
    RGBA32Sint,
    R32Float,
    RG32Float,
    RGBA32Float,
    BC4_RUnorm,
    BC4_RSnorm,
    BC7_RGBAUnorm,
    BC7_RGBAUnorm_sRGB,
    ETC2_RGB8,
    ETC2_RGB8_sRGB,
    EAC_RGBA8,
    EAC_RGBA8_sRGB,
    EAC_R11Unorm,
    EAC_R11Snorm,
    ASTC_4x4_LDR,
    ASTC_5x4_LDR,
    ASTC_5x5_LDR,
    ASTC_6x5_LDR,
    ASTC_6x6_LDR,
    ASTC_8x5_LDR,
    ASTC_8x6_LDR,
    ASTC_8x8_LDR,
    ASTC_10x5_LDR,
    ASTC_10x6_LDR,
    ASTC_10x8_LDR,
    ASTC_10x10_LDR,
    ASTC_12x10_LDR,
    ASTC_12x12_LDR,
    ASTC_4x4_sRGB,
    ASTC_5x4_sRGB,
    ASTC_5x5_sRGB,
    ASTC_6x5_sRGB,
    ASTC_6x6_sRGB,
    ASTC_8x5_sRGB,
    ASTC_8x6_sRGB,
    ASTC_8x8_sRGB,
    ASTC_10x5_sRGB,
    ASTC_10x6_sRGB,
    ASTC_10x8_sRGB,
    ASTC_10x10_sRGB,
    ASTC_12x10_sRGB,
    ASTC_12x12_sRGB,
    Depth32Float,
};

enum MwImageType : uint32_t {
    MW_IMAGE_TYPE_1D = 0,
    MW_IMAGE_TYPE_2D = 1,
    MW_IMAGE_TYPE_3D = 2,
    MW_IMAGE_TYPE_CUBE = 3,
    MW_IMAGE_TYPE_1D_ARRAY = 4,
    MW_IMAGE_TYPE_2D_ARRAY = 5,
    MW_IMAGE_TYPE_CUBE_ARRAY = 6,
    // Frame-graph slot definitions only: the type is taken from the connected slots.
    MW_IMAGE_TYPE_NOT_GIVEN = 0xFFFFFFFFu,
};

// Flags.
enum MwImageUsage : uint32_t {
    MW_IMAGE_USAGE_UPLOAD = 1,
    MW_IMAGE_USAGE_READBACK = 2,
    MW_IMAGE_USAGE_SAMPLED = 4,
    MW_IMAGE_USAGE_STORAGE = 8,
    MW_IMAGE_USAGE_COLOR_ATTACHMENT = 16,
    MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT = 32,
};

// Flags.
enum MwBufferUsage : uint32_t {
    MW_BUFFER_USAGE_UPLOAD = 1,
    MW_BUFFER_USAGE_READBACK = 2,
    MW_BUFFER_USAGE_UNIFORM = 4,
    MW_BUFFER_USAGE_STORAGE = 8,
    MW_BUFFER_USAGE_VERTEX = 16,
    MW_BUFFER_USAGE_INDEX = 32,
    MW_BUFFER_USAGE_MAPPABLE = 128, // one copy per frame in flight, CPU-visible
};

// Flags.
enum MwShaderStageFlags : uint32_t {
    MW_SHADER_STAGE_VERTEX = 1,
    MW_SHADER_STAGE_TESSELLATION_CONTROL = 2,
    MW_SHADER_STAGE_TESSELLATION_EVALUATION = 4,
    MW_SHADER_STAGE_GEOMETRY = 8,
    MW_SHADER_STAGE_FRAGMENT = 16,
    MW_SHADER_STAGE_COMPUTE = 32,
    MW_SHADER_STAGE_TRANSFER = 64, // transfer (download) slots of frame-graph definitions
};

// Flags.
enum MwAccessFlags : uint32_t {
    MW_ACCESS_READ = 1,
    MW_ACCESS_WRITE = 2,
    MW_ACCESS_READ_WRITE = 3,
};

} // namespace mwGfx
