/*
 * Unpacks BC7 mode 6 and BC4 blocks into plain texel arrays. Both decoders walk the 4x4 blocks row
 * by row, pull the packed fields in stored order through a Bits reader, and use each texel's index
 * to blend two endpoints. Sizes round up to whole blocks, so texels past the image edge are read
 * but dropped. A wrong byte count fails the BC7 call, while BC4 decodes the whole blocks it was
 * given.
 */
#include "support/BcDecoder.h"

#include <cstddef>

namespace contentTest {

using std::size_t;

namespace {

// Reads a block as one little-endian 128-bit number.
struct Bits {
    unsigned __int128 value = 0;
    uint32_t pos = 0;
    explicit Bits(const uint8_t* block, int bytes) {
        // The last byte goes in first, so block[0] ends up in the lowest bits and take() starts
        // there.
        for (int i = bytes - 1; i >= 0; --i) {
            value = (value << 8) | block[i];
        }
    }
    uint32_t take(uint32_t count) {
        // count must stay below 32, or the mask shift is undefined; the callers ask for at most 7.
        const uint32_t out = static_cast<uint32_t>((value >> pos) & ((1u << count) - 1u));
        pos += count;
        return out;
    }
};

} // namespace

bool decodeBc7Mode6(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height,
                    std::vector<uint8_t>& rgba) {
    static const int weights[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
    const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
    if (blocks.size() != static_cast<size_t>(bw) * bh * 16) {
        return false;
    }
    rgba.assign(static_cast<size_t>(width) * height * 4, 0);
    for (uint32_t b = 0; b < bw * bh; ++b) {
        Bits bits(&blocks[b * 16], 16);
        if (bits.take(7) != 0x40) { // six zero bits, then the mode-6 one
            return false;
        }
        uint32_t endpoint[2][4];
        for (int c = 0; c < 4; ++c) {
            endpoint[0][c] = bits.take(7);
            endpoint[1][c] = bits.take(7);
        }
        // One shared low bit per endpoint widens all four channels from 7 to 8 bits: 127 with a
        // set bit becomes 255.
        const uint32_t p0 = bits.take(1), p1 = bits.take(1);
        for (int c = 0; c < 4; ++c) {
            endpoint[0][c] = endpoint[0][c] << 1 | p0;
            endpoint[1][c] = endpoint[1][c] << 1 | p1;
        }
        for (uint32_t t = 0; t < 16; ++t) {
            // Texel 0 stores 3 bits because its top index bit is implied zero. With 7 + 56 + 2
            // bits before, the indices end exactly at bit 128.
            const uint32_t index = bits.take(t == 0 ? 3 : 4);
            const uint32_t x = (b % bw) * 4 + t % 4, y = (b / bw) * 4 + t / 4;
            // Skipped only after take(), so the later indices stay aligned.
            if (x >= width || y >= height) {
                continue;
            }
            for (int c = 0; c < 4; ++c) {
                // Weights are in 64ths and 32 rounds: index 8 (34) between 0 and 255 gives 8702 >>
                // 6 = 135.
                const int w = weights[index];
                rgba[(static_cast<size_t>(y) * width + x) * 4 + c] =
                    static_cast<uint8_t>(((64 - w) * static_cast<int>(endpoint[0][c]) +
                                          w * static_cast<int>(endpoint[1][c]) + 32) >>
                                         6);
            }
        }
    }
    return true;
}

void decodeBc4(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height, std::vector<uint8_t>& r) {
    const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
    r.assign(static_cast<size_t>(width) * height, 0);
    // Stops at the first incomplete block; texels not reached stay 0.
    for (uint32_t b = 0; b < bw * bh && (b + 1) * 8 <= blocks.size(); ++b) {
        const uint8_t* block = &blocks[b * 8];
        const int r0 = block[0], r1 = block[1];
        int palette[8] = {r0, r1, 0, 0, 0, 0, 0, 0};
        // The order of the endpoints selects the palette: 200, 130 gives six blends starting at
        // 1333 / 7 = 190, otherwise four blends plus 0 and 255.
        if (r0 > r1) {
            for (int i = 1; i <= 6; ++i) {
                palette[i + 1] = ((7 - i) * r0 + i * r1 + 3) / 7;
            }
        } else {
            for (int i = 1; i <= 4; ++i) {
                palette[i + 1] = ((5 - i) * r0 + i * r1 + 2) / 5;
            }
            palette[6] = 0;
            palette[7] = 255;
        }
        Bits bits(block + 2, 6);
        for (uint32_t t = 0; t < 16; ++t) {
            const uint32_t index = bits.take(3);
            const uint32_t x = (b % bw) * 4 + t % 4, y = (b / bw) * 4 + t / 4;
            if (x < width && y < height) {
                r[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(palette[index]);
            }
        }
    }
}

} // namespace contentTest
