/*
 * Tests the block encoders by way of separate test decoders. The decoders are first checked
 * against blocks with hand-picked bits and known texels, so a decoder fault shows up there and is
 * not mistaken for an encoder fault. The encoder tests then compress small generated images and
 * check the size of the block data, that the decoder reads exactly the texels the encoder
 * reported, and that the PSNR against the source reaches a bound set for each image.
 */
#include "content/lib/BlockCompression.h"
#include "support/BcDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using namespace mwContent;

namespace {

// Calls f once per texel, row by row, with a pointer to that texel's four bytes. The vector starts
// zeroed, so a channel that f skips stays 0.
Rgba8Image makeRgba(uint32_t w, uint32_t h, const std::function<void(uint32_t, uint32_t, uint8_t*)>& f) {
    Rgba8Image image{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            f(x, y, &image.texels[(static_cast<size_t>(y) * w + x) * 4]);
        }
    }
    return image;
}

// Hashes position and salt in unsigned arithmetic, where overflow wraps by definition, so each run
// sees the same pattern. Callers vary the salt to get unrelated channels.
uint8_t noise(uint32_t x, uint32_t y, uint32_t salt) {
    uint32_t h = x * 374761393u + y * 668265263u + salt * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<uint8_t>(h >> 24);
}

} // namespace

// A hand-built mode-6 block: endpoint 0 = 0 (p-bit 0), endpoint 1 = 255 (7-bit 127, p-bit 1), the
// first index 3 (3 bits), then indices 1..15 for texels 1..15.
TEST(Bc7Decoder, DecodesAHandBuiltMode6Block) {
    unsigned __int128 v = 0;
    int pos = 0;
    // Appends the low bits of value at the current position, least significant bit first, the
    // order in which BC7 lays out its fields. A value wider than bits would spill into the next
    // field.
    auto put = [&](uint32_t value, int bits) {
        v |= static_cast<unsigned __int128>(value) << pos;
        pos += bits;
    };
    // Mode 6 is written as six zero bits followed by a one, which is 0x40 in seven bits.
    put(0x40, 7);
    // Endpoints are stored channel by channel, both ends of red before both ends of green, and so
    // on.
    for (int c = 0; c < 4; ++c) {
        put(0, 7);
        put(127, 7);
    }
    // Each p-bit becomes the lowest bit of its endpoint in every channel: 0 * 2 + 0 = 0 and 127 *
    // 2 + 1 = 255.
    put(0, 1);
    put(1, 1);
    // Texel 0 is the anchor: the top bit of its index is implied to be zero, so it takes three
    // bits and cannot exceed 7.
    put(3, 3);
    for (uint32_t t = 1; t < 16; ++t) {
        put(t, 4);
    }
    // 7 mode bits, 56 endpoint bits, 2 p-bits, 3 anchor bits and 15 * 4 index bits fill the block
    // exactly.
    ASSERT_EQ(pos, 128);
    std::vector<uint8_t> block(16);
    for (int i = 0; i < 16; ++i) {
        block[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(contentTest::decodeBc7Mode6(block, 4, 4, rgba));
    const int weights[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
    for (int t = 0; t < 16; ++t) {
        const int index = t == 0 ? 3 : t;
        // With endpoints 0 and 255 the interpolation reduces to the weight times 255, rounded.
        // Texel 0 has index 3 and weight 13: (13 * 255 + 32) >> 6 = 52.
        EXPECT_EQ(rgba[t * 4], (weights[index] * 255 + 32) >> 6) << "texel " << t;
        // Alpha has the same endpoints and index as red, so it must decode to the same value.
        EXPECT_EQ(rgba[t * 4 + 3], rgba[t * 4]);
    }
}

TEST(Bc4Decoder, DecodesBothPaletteForms) {
    // red0 > red1: eight values; red0 <= red1: six values plus 0 and 255.
    const std::vector<uint8_t> blocks = {200, 100, 0x88, 0xC6, 0xFA, 0, 0, 0, //
                                         100, 200, 0x88, 0xC6, 0xFA, 0, 0, 0};
    // Indices of the first eight texels: 0, 1, 2, 3, 4, 5, 6, 7 (3 bits each), the rest 0.
    std::vector<uint8_t> r;
    contentTest::decodeBc4(blocks, 8, 4, r);
    // Index 2 lies one seventh of the way from 200 to 100, about 186. In the six-value form it
    // lies one fifth of the way from 100 to 200, which is 120.
    const int eight[8] = {200, 100, 186, 171, 157, 143, 129, 114};
    const int six[8] = {100, 200, 120, 140, 160, 180, 0, 255};
    for (int t = 0; t < 8; ++t) {
        // The first eight texels are the top two rows of a block. The second block sits four
        // columns to the right in the 8x4 image.
        const uint32_t x = t % 4, y = t / 4;
        EXPECT_EQ(r[y * 8 + x], eight[t]) << "texel " << t;
        EXPECT_EQ(r[y * 8 + 4 + x], six[t]) << "texel " << t;
    }
}

TEST(Bc7Encoder, RoundTripsFixturesWithinPsnrBounds) {
    struct Case {
        const char* name;
        Rgba8Image image;
        // Fixtures differ in how well one line between two endpoints fits a block. A bound of 99.0
        // demands an exact result: a single byte off by one in the 8x8 image would already lower
        // the PSNR to about 72 dB.
        double minPsnr;
    } cases[] = {
        {"flat colour",
         makeRgba(8, 8, [](uint32_t, uint32_t, uint8_t* p) { p[0] = 37, p[1] = 200, p[2] = 91, p[3] = 255; }),
         99.0},
        // One colour line per block: what a single-subset mode represents best.
        {"ramp along a colour line",
         makeRgba(32, 32,
                  [](uint32_t x, uint32_t y, uint8_t* p) {
                      // At most 31 * 4 + 31 * 3 = 217, so none of the channels wraps and the ramp
                      // stays free of jumps.
                      const uint32_t t = x * 4 + y * 3;
                      p[0] = static_cast<uint8_t>(t), p[1] = static_cast<uint8_t>(t / 2 + 40);
                      p[2] = static_cast<uint8_t>(255 - t), p[3] = 255;
                  }),
         42.0},
        // Two independent directions in one block cannot lie on one line.
        {"two-axis gradient",
         makeRgba(32, 32,
                  [](uint32_t x, uint32_t y, uint8_t* p) {
                      p[0] = static_cast<uint8_t>(x * 8), p[1] = static_cast<uint8_t>(y * 8);
                      p[2] = static_cast<uint8_t>(255 - x * 4), p[3] = 255;
                  }),
         33.0},
        {"alpha ramp",
         makeRgba(16, 16,
                  [](uint32_t x, uint32_t y, uint8_t* p) {
                      p[0] = 120, p[1] = 60, p[2] = 30, p[3] = static_cast<uint8_t>((x + y) * 8);
                  }),
         40.0},
        {"hard edges",
         makeRgba(16, 16,
                  [](uint32_t x, uint32_t y, uint8_t* p) {
                      // Cells of 3 texels never line up with blocks of 4, so every block contains
                      // an edge.
                      const bool on = ((x / 3) + (y / 3)) % 2 == 0;
                      p[0] = on ? 230 : 20, p[1] = on ? 40 : 200, p[2] = on ? 40 : 60, p[3] = on ? 255 : 128;
                  }),
         20.0},
        {"noise",
         makeRgba(16, 16,
                  [](uint32_t x, uint32_t y, uint8_t* p) {
                      for (uint32_t c = 0; c < 4; ++c) {
                          p[c] = noise(x, y, c);
                      }
                  }),
         12.0},
        {"odd size 6x10",
         makeRgba(6, 10,
                  [](uint32_t x, uint32_t, uint8_t* p) {
                      p[0] = static_cast<uint8_t>(x * 40), p[1] = static_cast<uint8_t>(x * 20), p[2] = 128,
                      p[3] = 255;
                  }),
         40.0},
    };
    for (const Case& c : cases) {
        Rgba8Image own;
        const std::vector<uint8_t> blocks = encodeBc7(c.image, &own);
        // Partial blocks at the right and bottom are rounded up: 6x10 needs 2 * 3 blocks, 96
        // bytes.
        EXPECT_EQ(blocks.size(), ((c.image.width + 3) / 4) * ((c.image.height + 3) / 4) * 16u) << c.name;
        std::vector<uint8_t> decoded;
        // Also requires every block to be mode 6, the mode this decoder reads.
        ASSERT_TRUE(contentTest::decodeBc7Mode6(blocks, c.image.width, c.image.height, decoded)) << c.name;
        // What the encoder reports is what a decoder reads.
        EXPECT_EQ(decoded, own.texels) << c.name;
        EXPECT_GE(psnr(c.image.texels, decoded), c.minPsnr) << c.name;
    }
}

TEST(Bc4Encoder, RoundTripsFixturesWithinPsnrBounds) {
    // The one-channel counterpart of makeRgba; f returns the texel in place of writing it.
    auto make = [](uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& f) {
        R8Image image{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h)};
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                image.texels[y * w + x] = f(x, y);
            }
        }
        return image;
    };
    struct Case {
        const char* name;
        R8Image image;
        // The coverage mask must come back exactly, since its two values, 0 and 255, can both be
        // stored as they are.
        double minPsnr;
    } cases[] = {
        {"flat", make(8, 8, [](uint32_t, uint32_t) { return uint8_t{77}; }), 99.0},
        {"coverage mask",
         make(16, 16, [](uint32_t x, uint32_t y) { return uint8_t((x * x + y * y < 120) ? 255 : 0); }), 99.0},
        {"gradient", make(32, 32, [](uint32_t x, uint32_t y) { return uint8_t(x * 4 + y * 3); }), 40.0},
        {"noise", make(16, 16, [](uint32_t x, uint32_t y) { return noise(x, y, 9); }), 20.0},
        {"odd size 5x7", make(5, 7, [](uint32_t x, uint32_t y) { return uint8_t(x * 12 + y * 2); }), 38.0},
    };
    for (const Case& c : cases) {
        R8Image own;
        const std::vector<uint8_t> blocks = encodeBc4(c.image, &own);
        // Eight bytes per block, rounded up as for BC7: 5x7 needs 2 * 2 blocks, 32 bytes.
        EXPECT_EQ(blocks.size(), ((c.image.width + 3) / 4) * ((c.image.height + 3) / 4) * 8u) << c.name;
        std::vector<uint8_t> decoded;
        contentTest::decodeBc4(blocks, c.image.width, c.image.height, decoded);
        EXPECT_EQ(decoded, own.texels) << c.name;
        EXPECT_GE(psnr(c.image.texels, decoded), c.minPsnr) << c.name;
    }
}

// Pins the special results that the bounds above depend on. Identical data gives 99.0 where the
// formula would be infinite, and empty or unequal-sized data gives 0.0, so a decode of the wrong
// size cannot meet a bound.
TEST(Psnr, ComparesEqualSizedData) {
    EXPECT_EQ(psnr({1, 2, 3}, {1, 2, 3}), 99.0);
    EXPECT_EQ(psnr({1, 2}, {1, 2, 3}), 0.0);
    EXPECT_EQ(psnr({}, {}), 0.0);
    // One byte off by 255 in 1: MSE 65025 -> 0 dB.
    EXPECT_NEAR(psnr({0}, {255}), 0.0, 1e-9);
}
