// Reference counting and the pixel-format table, without a device.
#include <gtest/gtest.h>

#include "platform/metal/Metal.h"

namespace {

// Counts live Counted objects: the constructor adds one and the destructor takes one off, so a
// test can see the moment of deletion.
int gAlive = 0;
struct Counted : mtl::Object {
    Counted() { ++gAlive; }
    ~Counted() override { --gAlive; }
};

} // namespace

TEST(MetalRef, CopiesShareAndTheLastReleaseDeletes) {
    {
        // adopt takes over the reference a new object is born with, so the count reads 1 and not
        // 2.
        mtl::Ref<Counted> a = mtl::Ref<Counted>::adopt(new Counted);
        EXPECT_EQ(a->retainCount(), 1u);
        mtl::Ref<Counted> b = a;
        EXPECT_EQ(a->retainCount(), 2u);
        // A Ref to the base class shares the same count. Deleting through it still reaches
        // ~Counted, because the destructor is virtual.
        mtl::Ref<mtl::Object> base = b;
        EXPECT_EQ(a->retainCount(), 3u);
        // A move hands over b's reference instead of adding one: the count stays 3 and b is left
        // empty.
        mtl::Ref<Counted> moved = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(a->retainCount(), 3u);
        // Goes from 3 references to 2: base and moved still hold the object, until the inner block
        // ends.
        a = nullptr;
        EXPECT_EQ(gAlive, 1);
    }
    EXPECT_EQ(gAlive, 0);
}

TEST(MetalFormats, BlockSizes) {
    struct Case {
        mtl::PixelFormat format;
        uint32_t bytes, dim;
    };
    // dim is the block's width where the sides differ: 5x4 gives 5 and 12x10 gives 12.
    // Uncompressed formats count as blocks of one pixel.
    const Case cases[] = {
        {mtl::PixelFormat::R8Unorm, 1, 1},         {mtl::PixelFormat::RG16Float, 4, 1},
        {mtl::PixelFormat::RGBA8Unorm_sRGB, 4, 1}, {mtl::PixelFormat::BGRA8Unorm_sRGB, 4, 1},
        {mtl::PixelFormat::RGBA16Float, 8, 1},     {mtl::PixelFormat::RGBA32Float, 16, 1},
        {mtl::PixelFormat::BC4_RUnorm, 8, 4},      {mtl::PixelFormat::BC7_RGBAUnorm_sRGB, 16, 4},
        {mtl::PixelFormat::Depth32Float, 4, 1},    {mtl::PixelFormat::Invalid, 0, 1},
        {mtl::PixelFormat::ETC2_RGB8, 8, 4},       {mtl::PixelFormat::ETC2_RGB8_sRGB, 8, 4},
        {mtl::PixelFormat::EAC_RGBA8, 16, 4},      {mtl::PixelFormat::EAC_RGBA8_sRGB, 16, 4},
        {mtl::PixelFormat::EAC_R11Unorm, 8, 4},    {mtl::PixelFormat::EAC_R11Snorm, 8, 4},
        {mtl::PixelFormat::ASTC_4x4_LDR, 16, 4},   {mtl::PixelFormat::ASTC_6x6_sRGB, 16, 6},
        {mtl::PixelFormat::ASTC_5x4_LDR, 16, 5},   {mtl::PixelFormat::ASTC_12x10_sRGB, 16, 12},
        {mtl::PixelFormat::ASTC_12x12_LDR, 16, 12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mtl::pixelFormatBlockBytes(c.format), c.bytes) << uint32_t(c.format);
        EXPECT_EQ(mtl::pixelFormatBlockDim(c.format), c.dim) << uint32_t(c.format);
    }
}
