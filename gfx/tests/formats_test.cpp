/*
 * Checks the format, image and buffer conversion helpers against tables of expected results,
 * without needing a device. Most tests loop over rows of raw numeric codes and compare each
 * helper's answer with the row, naming the code when a check fails. The raw codes pin the
 * numbering itself, so reordering the enumeration breaks these tests even if names and helpers
 * still agree. Unknown codes are covered too: they give an invalid pixel format and zero bytes per
 * pixel, but still count as one-pixel blocks. The tests share no state and can run in any order.
 */
#include "gfx/Formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace mwGfx;
using P = MetalPixelFormat;

namespace {

// One expected result per raw format code. The size is stated separately from the pixel format
// because the two are independent: code 2 has no pixel format but still takes 3 bytes, while code
// 92 has a pixel format and a size of 0.
struct FormatRow {
    uint32_t format;
    MetalPixelFormat metal;
    uint64_t bytesPerPixel;
};

// One row per family member that differs, the special single codes and the rows without a pixel format.
TEST(Formats, PixelFormatAndBytesPerPixel) {
    // clang-format off
    const std::vector<FormatRow> rows = {
        // 8-bit families, 1/2/3/4 components
        {0, P::R8Unorm, 1},        {1, P::RG8Unorm, 2},     {2, P::Invalid, 3},      {3, P::RGBA8Unorm, 4},
        {4, P::R8Snorm, 1},        {7, P::RGBA8Snorm, 4},   {8, P::R8Uint, 1},       {11, P::RGBA8Uint, 4},
        {12, P::R8Sint, 1},        {13, P::RG8Sint, 2},     {15, P::RGBA8Sint, 4},
        // sRGB: only RGBA has a pixel format
        {16, P::Invalid, 1},       {17, P::Invalid, 2},     {18, P::Invalid, 3},
        {19, P::RGBA8Unorm_sRGB, 4},
        // single codes
        {20, P::RGBA8Unorm, 4},    {21, P::BGRA8Unorm_sRGB, 4},
        // 16-bit families
        {22, P::R16Unorm, 2},      {23, P::RG16Unorm, 4},   {24, P::Invalid, 6},     {25, P::RGBA16Unorm, 8},
        {26, P::R16Snorm, 2},      {29, P::RGBA16Snorm, 8}, {30, P::R16Uint, 2},     {33, P::RGBA16Uint, 8},
        {34, P::R16Sint, 2},       {37, P::RGBA16Sint, 8},  {38, P::R16Float, 2},    {39, P::RG16Float, 4},
        {40, P::Invalid, 6},       {41, P::RGBA16Float, 8},
        // 32-bit families: n components of float is 49 + n
        {42, P::R32Uint, 4},       {43, P::RG32Uint, 8},    {44, P::Invalid, 12},    {45, P::RGBA32Uint, 16},
        {46, P::R32Sint, 4},       {49, P::RGBA32Sint, 16}, {50, P::R32Float, 4},    {51, P::RG32Float, 8},
        {52, P::Invalid, 12},      {53, P::RGBA32Float, 16},
        // ETC2/EAC and ASTC: placeholder size 1
        {54, P::ETC2_RGB8, 1},     {55, P::ETC2_RGB8_sRGB, 1}, {56, P::EAC_RGBA8, 1},  {57, P::EAC_RGBA8_sRGB, 1},
        {58, P::EAC_R11Unorm, 1},  {59, P::EAC_R11Snorm, 1},
        {60, P::ASTC_4x4_LDR, 1},  {61, P::ASTC_5x4_LDR, 1},   {64, P::ASTC_6x6_LDR, 1}, {73, P::ASTC_12x12_LDR, 1},
        {74, P::ASTC_4x4_sRGB, 1}, {78, P::ASTC_6x6_sRGB, 1},  {86, P::ASTC_12x10_sRGB, 1},
        {87, P::ASTC_12x12_sRGB, 1},
        // block-compressed with a pixel format
        {88, P::BC4_RUnorm, 1},    {89, P::BC4_RSnorm, 1},  {90, P::BC7_RGBAUnorm, 1},
        {91, P::BC7_RGBAUnorm_sRGB, 1},
        // presentation and depth: no bytes-per-pixel entry
        {92, P::BGRA8Unorm_sRGB, 0}, {93, P::Depth32Float, 0},
        // not formats
        {94, P::Invalid, 0},       {95, P::Invalid, 0},     {0xFFFFFFFFu, P::Invalid, 0},
    };
    // clang-format on
    for (const FormatRow& row : rows) {
        // Adds the code to every failure message in this iteration; without it, a failing row
        // could not be told from the others.
        SCOPED_TRACE(row.format);
        EXPECT_EQ(convertToMetalFormat(row.format), row.metal);
        EXPECT_EQ(getBytesPerPixel(row.format), row.bytesPerPixel);
    }
}

// Every three-component format has no pixel format.
TEST(Formats, ThreeComponentFormatsHaveNoPixelFormat) {
    // Each number is the one-component code of a family, and the following codes add one component
    // each, so first + 2 is the three-component member: 50 + 2 = 52. The step from 16 to 22 skips
    // the single codes 20 and 21, which belong to no family.
    for (uint32_t first : {0u, 4u, 8u, 12u, 16u, 22u, 26u, 30u, 34u, 38u, 42u, 46u, 50u}) {
        EXPECT_EQ(convertToMetalFormat(first + 2), P::Invalid) << first + 2;
    }
}

// The block-compressed formats: block footprint (width x height, from the format's definition) and
// bytes per block. An upload of a level is blocks per row x rows of blocks x bytes per block.
TEST(Formats, CompressedBlockFootprints) {
    // Uncompressed formats appear as 1 x 1 blocks with 0 bytes per block, so a caller has to take
    // their size from getBytesPerPixel instead. A 12 x 12 level in format 64 (6 x 6 blocks of 16
    // bytes) needs 2 * 2 * 16 = 64 bytes.
    struct Case {
        uint32_t format;
        uint32_t width, height, bytes;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {54, 4, 4, 8},  {55, 4, 4, 8},  {56, 4, 4, 16}, {57, 4, 4, 16}, {58, 4, 4, 8}, {59, 4, 4, 8},
        {60, 4, 4, 16}, {61, 5, 4, 16}, {62, 5, 5, 16},   {63, 6, 5, 16},   {64, 6, 6, 16},   {65, 8, 5, 16},
        {66, 8, 6, 16}, {67, 8, 8, 16}, {68, 10, 5, 16},  {69, 10, 6, 16},  {70, 10, 8, 16},  {71, 10, 10, 16},
        {72, 12, 10, 16}, {73, 12, 12, 16},
        {74, 4, 4, 16}, {75, 5, 4, 16}, {76, 5, 5, 16},   {77, 6, 5, 16},   {78, 6, 6, 16},   {79, 8, 5, 16},
        {80, 8, 6, 16}, {81, 8, 8, 16}, {82, 10, 5, 16},  {83, 10, 6, 16},  {84, 10, 8, 16},  {85, 10, 10, 16},
        {86, 12, 10, 16}, {87, 12, 12, 16},
        {88, 4, 4, 8},  {89, 4, 4, 8},  {90, 4, 4, 16}, {91, 4, 4, 16},
        {3, 1, 1, 0},   {53, 1, 1, 0},  {92, 1, 1, 0},  {93, 1, 1, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(getImageBlockWidth(c.format), c.width);
        // Despite its general name, this helper returns the block height. The two differ for
        // footprints such as 8 x 5 (format 65), so width and height must not be swapped.
        EXPECT_EQ(getImageBlockDimension(c.format), c.height);
        EXPECT_EQ(getBytesPerBlock(c.format), c.bytes);
    }
}

TEST(Formats, BlocksPerRow) {
    struct Case {
        uint32_t format;
        uint64_t width;
        uint64_t blocks;
    };
    // The count is the width divided by the block width, rounded up, and never below 1. Width 17
    // with 8-wide blocks gives 3, width 13 with 12-wide blocks gives 2, and width 0 gives 1. Code
    // 94 is not a format but behaves like a 1-wide block, so width 3 stays 3.
    const std::vector<Case> cases = {
        {90, 1, 1},  {90, 5, 2},   {90, 8, 2}, {62, 8, 2}, // block dimension 5
        {3, 0, 1},   {3, 7, 7},    {88, 0, 1}, {88, 4, 1},       {89, 9, 3},
        {73, 13, 2}, {87, 12, 1},  {60, 4, 1}, {67, 17, 3}, // 12, 12, 4, 8
        {59, 5, 2},  {54, 256, 64}, {61, 12, 3}, {72, 24, 2}, {65, 17, 3}, // widths 4, 5, 12, 8
        {92, 10, 10}, {94, 3, 3}, {53, 1920, 1920},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getImageBlocksPerRow(c.format, c.width), c.blocks) << c.format << " width " << c.width;
    }
    // Block heights in code order, valid for both ASTC runs: entry i belongs to 60 + i (LDR) and
    // 74 + i (sRGB). Entry 5 is the 8 x 5 footprint, hence 5 for codes 65 and 79.
    const std::vector<uint32_t> astc = {4, 4, 5, 5, 6, 5, 6, 8, 5, 6, 8, 10, 10, 12};
    for (uint32_t i = 0; i < astc.size(); ++i) {
        EXPECT_EQ(getImageBlockDimension(60 + i), astc[i]);
        EXPECT_EQ(getImageBlockDimension(74 + i), astc[i]);
    }
    EXPECT_EQ(getBytesPerBlock(88), 8u);
    EXPECT_EQ(getBytesPerBlock(89), 8u);
    EXPECT_EQ(getBytesPerBlock(90), 16u);
    EXPECT_EQ(getBytesPerBlock(91), 16u);
    EXPECT_EQ(getBytesPerBlock(3), 0u);
}

TEST(Formats, NormalizedClearDivisor) {
    // The divisor is the largest value of the normalized integer type: 2^8 - 1 = 255 and 2^16 - 1
    // = 65535 when unsigned, 2^7 - 1 = 127 and 2^15 - 1 = 32767 when signed. 0.0 means the format
    // has no divisor, so callers must test for it before dividing.
    struct Case {
        uint32_t format;
        double divisor;
    };
    const std::vector<Case> cases = {
        {0, 255.0},
        {1, 255.0},
        {3, 255.0},
        {20, 255.0},
        {4, 127.0},
        {5, 127.0},
        {7, 127.0},
        {22, 65535.0},
        {23, 65535.0},
        {25, 65535.0},
        {26, 32767.0},
        {27, 32767.0},
        {29, 32767.0},
        // no entry: integer, sRGB, float, three-component and out-of-range formats
        {2, 0.0},
        {11, 0.0},
        {19, 0.0},
        {21, 0.0},
        {24, 0.0},
        {41, 0.0},
        {94, 0.0},
    };
    for (const Case& c : cases) {
        // Exact comparison is fine here, because these whole numbers are represented exactly in a
        // double.
        EXPECT_EQ(getNormalizedClearDivisor(c.format), c.divisor) << c.format;
    }
    // A clear of 255 becomes 1.0 for RGBA8 unorm and 255 / 127 for RGBA8 snorm.
    EXPECT_FLOAT_EQ(float(255.0 / getNormalizedClearDivisor(3)), 1.0f);
    // The result is about 2.008, so dividing by the divisor alone does not limit the clear value
    // to 1.
    EXPECT_FLOAT_EQ(float(255.0 / getNormalizedClearDivisor(7)), float(255.0 / 127.0));
}

TEST(Formats, ImageTypesAndUsage) {
    // The layer count is the total number of 2D layers, while arrayLength is what the texture
    // descriptor needs. Non-array types give 1, and a single cube does so even with its 6 faces.
    // Plain arrays keep their layer count. Cube arrays count whole cubes, so 12 layers give 2 and
    // 13 also give 2, the remainder being dropped.
    struct Case {
        uint32_t type;
        MetalTextureType metal;
        uint32_t layers;
        uint64_t arrayLength;
    };
    const std::vector<Case> cases = {
        {0, MetalTextureType::Type1D, 1, 1},         {1, MetalTextureType::Type2D, 1, 1},
        {2, MetalTextureType::Type3D, 1, 1},         {3, MetalTextureType::TypeCube, 6, 1},
        {4, MetalTextureType::Type1DArray, 3, 3},    {5, MetalTextureType::Type2DArray, 4, 4},
        {6, MetalTextureType::TypeCubeArray, 12, 2}, {6, MetalTextureType::TypeCubeArray, 13, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convertToMetalTextureType(c.type), c.metal) << c.type;
        EXPECT_EQ(getMetalArrayLength(c.type, c.layers), c.arrayLength) << c.type;
    }

    const uint32_t read = METAL_TEXTURE_USAGE_SHADER_READ;
    const uint32_t write = METAL_TEXTURE_USAGE_SHADER_WRITE;
    const uint32_t target = METAL_TEXTURE_USAGE_RENDER_TARGET;
    // Upload and readback add no shader or render target flag, so the result is empty.
    EXPECT_EQ(convertToMetalTextureUsage(MW_IMAGE_USAGE_UPLOAD | MW_IMAGE_USAGE_READBACK), 0u);
    EXPECT_EQ(convertToMetalTextureUsage(MW_IMAGE_USAGE_SAMPLED), read);
    // Storage maps to both read and write, whichever way the shader then uses the image.
    EXPECT_EQ(convertToMetalTextureUsage(MW_IMAGE_USAGE_STORAGE), read | write);
    EXPECT_EQ(convertToMetalTextureUsage(MW_IMAGE_USAGE_COLOR_ATTACHMENT), target);
    // Combined usages give the union of their flags.
    EXPECT_EQ(convertToMetalTextureUsage(MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT | MW_IMAGE_USAGE_SAMPLED),
              target | read);
}

// One uniform or storage bit is enough to raise the alignment to 256, whatever else is set, so the
// strictest use decides. Everything else gets 16, including a buffer with no usage bits at all.
TEST(Formats, BufferAlignment) {
    EXPECT_EQ(getBufferMinimumAlignment(MW_BUFFER_USAGE_UNIFORM), 256u);
    EXPECT_EQ(getBufferMinimumAlignment(MW_BUFFER_USAGE_STORAGE | MW_BUFFER_USAGE_VERTEX), 256u);
    EXPECT_EQ(getBufferMinimumAlignment(MW_BUFFER_USAGE_MAPPABLE | MW_BUFFER_USAGE_UNIFORM), 256u);
    EXPECT_EQ(getBufferMinimumAlignment(MW_BUFFER_USAGE_VERTEX | MW_BUFFER_USAGE_INDEX), 16u);
    EXPECT_EQ(getBufferMinimumAlignment(MW_BUFFER_USAGE_MAPPABLE), 16u);
    EXPECT_EQ(getBufferMinimumAlignment(0), 16u);
}

// Pins the numeric values that the tables above use as bare numbers. The 32-bit float codes follow
// 49 + n for n components, and 94 comes right after the last real format, which is why it shows up
// above as an invalid one.
TEST(Formats, EnumerationValues) {
    EXPECT_EQ(MW_FORMAT_RGBA32_FLOAT, 49u + 4);
    EXPECT_EQ(MW_FORMAT_R32_FLOAT, 49u + 1);
    EXPECT_EQ(MW_FORMAT_FROM_CONNECTED, 94u);
    EXPECT_EQ(MW_SHADER_STAGE_TRANSFER, 64u);
    // Read and write are flags that combine into the read-write value, so code may test or join
    // them bit by bit.
    EXPECT_EQ(MW_ACCESS_READ | MW_ACCESS_WRITE, MW_ACCESS_READ_WRITE);
    EXPECT_EQ(MW_IMAGE_TYPE_CUBE_ARRAY, 6u);
    EXPECT_EQ(MW_BUFFER_USAGE_MAPPABLE, 128u);
}

} // namespace
