/*
 * Decodes ETC2 colour, EAC alpha and R11 blocks into texel arrays. Each 8-byte block becomes one
 * 64-bit word, from which bits() cuts fields by their top bit; colourBlock and eacBlock turn the
 * word into a 4x4 array indexed [y][x], and the public functions copy the part inside the image.
 * Inside a block, texels are numbered down the columns, unlike the row order of the output.
 * decodeEtc2 demands an exact byte count, while decodeEacR11 stops at the first block row that is
 * not complete.
 */
#include "EtcDecoder.h"

#include <algorithm>

namespace contentTest {

namespace {

// Big-endian: the first byte lands in bits 63 to 56, which the field positions below rely on.
uint64_t readWord(const uint8_t* p) {
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) {
        w = (w << 8) | p[i];
    }
    return w;
}

// high is the field's top bit, inclusive: bits(w, 39, 3) reads bits 39 to 37.
uint32_t bits(uint64_t w, int high, int count) {
    return static_cast<uint32_t>((w >> (high - count + 1)) & ((uint64_t{1} << count) - 1));
}

// Intensity tables, codeword 0..7: the modifiers for pixel index values 0, 1, 2, 3.
const int kIntensity[8][4] = {{2, 8, -2, -8},       {5, 17, -5, -17},     {9, 29, -9, -29},
                              {13, 42, -13, -42},   {18, 60, -18, -60},   {24, 80, -24, -80},
                              {33, 106, -33, -106}, {47, 183, -47, -183}};

// The block's table field picks the row and the texel's 3-bit index the column. Indices 0 to 3
// lower the value; 4 to 7 raise it or, in row 13, leave it at index 4.
const int kEacModifiers[16][8] = {
    {-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12}, {-2, -5, -8, -13, 1, 4, 7, 12},
    {-2, -4, -6, -13, 1, 3, 5, 12}, {-3, -6, -8, -12, 2, 5, 7, 11},  {-3, -7, -9, -11, 2, 6, 8, 10},
    {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10},  {-2, -6, -8, -10, 1, 5, 7, 9},
    {-2, -5, -8, -10, 1, 4, 7, 9},  {-2, -4, -8, -10, 1, 3, 7, 9},   {-2, -5, -7, -10, 1, 4, 6, 9},
    {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},   {-4, -6, -8, -9, 3, 5, 7, 8},
    {-3, -5, -7, -9, 2, 4, 6, 8}};

// Pixel (x, y) of a block is bit x * 4 + y of the index fields.
int pixelBit(int x, int y) { return x * 4 + y; }

// Returns false before writing any texel when the block is not in individual or differential form.
bool colourBlock(uint64_t w, uint8_t out[4][4][3]) {
    const bool diff = bits(w, 33, 1) != 0;
    const bool flip = bits(w, 32, 1) != 0;
    int base[2][3];
    for (int c = 0; c < 3; ++c) {
        const int top = 63 - 8 * c;
        if (!diff) {
            const int a = static_cast<int>(bits(w, top, 4));
            const int b = static_cast<int>(bits(w, top - 4, 4));
            // Times 17 repeats the 4 bits in both halves of the byte: 8 becomes 136, 15 becomes
            // 255.
            base[0][c] = a * 17;
            base[1][c] = b * 17;
        } else {
            const int a = static_cast<int>(bits(w, top, 5));
            const int raw = static_cast<int>(bits(w, top - 5, 3));
            // The second colour is a signed 3-bit step from the first, so raw 6 means -2. A sum
            // outside 0 to 31 marks another layout, which is why it must not be clamped.
            const int b = a + (raw < 4 ? raw : raw - 8);
            if (b < 0 || b > 31) {
                return false; // T, H or planar
            }
            // The top bits refill the low ones, so 31 reaches 255 and 16 becomes 132.
            base[0][c] = (a << 3) | (a >> 2);
            base[1][c] = (b << 3) | (b >> 2);
        }
    }
    const int table[2] = {static_cast<int>(bits(w, 39, 3)), static_cast<int>(bits(w, 36, 3))};
    for (int x = 0; x < 4; ++x) {
        for (int y = 0; y < 4; ++y) {
            // flip splits the block into top and bottom halves; without it the halves are left and
            // right. Each half has its own base colour and table.
            const int sub = flip ? (y < 2 ? 0 : 1) : (x < 2 ? 0 : 1);
            const int bit = pixelBit(x, y);
            // The index's high bit sits in bits 31 to 16 and its low bit in bits 15 to 0, at the
            // same offset.
            const int index = static_cast<int>((bits(w, 16 + bit, 1) << 1) | bits(w, bit, 1));
            for (int c = 0; c < 3; ++c) {
                out[y][x][c] = static_cast<uint8_t>(std::clamp(base[sub][c] + kIntensity[table[sub]][index], 0, 255));
            }
        }
    }
    return true;
}

// values[y][x] from an EAC block: 8-bit alpha, or the 11-bit R11 value.
void eacBlock(uint64_t w, bool eleven, int values[4][4]) {
    const int base = static_cast<int>(bits(w, 63, 8));
    const int multiplier = static_cast<int>(bits(w, 55, 4));
    const int table = static_cast<int>(bits(w, 51, 4));
    for (int x = 0; x < 4; ++x) {
        for (int y = 0; y < 4; ++y) {
            // Indices run from bit 47 downwards: texel (1, 0) is number 4 and reads bits 35 to 33.
            const int index = static_cast<int>(bits(w, 47 - 3 * pixelBit(x, y), 3));
            const int modifier = kEacModifiers[table][index];
            if (eleven) {
                // Multiplier 0 still applies the modifier, in single 11-bit steps; otherwise a
                // step is 8 times the multiplier.
                const int scaled = multiplier == 0 ? modifier : modifier * multiplier * 8;
                values[y][x] = std::clamp(base * 8 + 4 + scaled, 0, 2047);
            } else {
                // Here multiplier 0 leaves the whole block at base.
                values[y][x] = std::clamp(base + modifier * multiplier, 0, 255);
            }
        }
    }
}

} // namespace

// rgba is resized before the checks, so after false it holds zeros or the blocks decoded so far,
// not its old contents.
bool decodeEtc2(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height, bool withAlpha,
                std::vector<uint8_t>& rgba) {
    rgba.assign(static_cast<size_t>(width) * height * 4, 0);
    const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
    const size_t blockBytes = withAlpha ? 16 : 8;
    if (blocks.size() != blockBytes * bw * bh) {
        return false;
    }
    for (uint32_t by = 0; by < bh; ++by) {
        for (uint32_t bx = 0; bx < bw; ++bx) {
            const uint8_t* p = blocks.data() + (by * bw + bx) * blockBytes;
            int alpha[4][4];
            if (withAlpha) {
                // The alpha word comes first in a 16-byte block, the colour word after it.
                eacBlock(readWord(p), false, alpha);
                p += 8;
            }
            uint8_t colour[4][4][3];
            if (!colourBlock(readWord(p), colour)) {
                return false;
            }
            for (uint32_t y = 0; y < 4; ++y) {
                for (uint32_t x = 0; x < 4; ++x) {
                    // Edge blocks carry texels beyond the image when a side is not a multiple of
                    // 4.
                    if (bx * 4 + x >= width || by * 4 + y >= height) {
                        continue;
                    }
                    uint8_t* t = &rgba[((by * 4 + y) * width + bx * 4 + x) * 4];
                    t[0] = colour[y][x][0];
                    t[1] = colour[y][x][1];
                    t[2] = colour[y][x][2];
                    t[3] = withAlpha ? static_cast<uint8_t>(alpha[y][x]) : 255;
                }
            }
        }
    }
    return true;
}

void decodeEacR11(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height, std::vector<uint8_t>& r) {
    r.assign(static_cast<size_t>(width) * height, 0);
    const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
    // Tests for a whole row of blocks at once, so a partly supplied row is left at 0.
    for (uint32_t by = 0; by < bh && (by * bw + bw) * 8 <= blocks.size(); ++by) {
        for (uint32_t bx = 0; bx < bw; ++bx) {
            int values[4][4];
            eacBlock(readWord(blocks.data() + (by * bw + bx) * 8), true, values);
            for (uint32_t y = 0; y < 4; ++y) {
                for (uint32_t x = 0; x < 4; ++x) {
                    if (bx * 4 + x < width && by * 4 + y < height) {
                        // 2047 maps to 255, and adding 0.5 rounds before the cast truncates: 1100
                        // gives 137.
                        r[(by * 4 + y) * width + bx * 4 + x] =
                            static_cast<uint8_t>((values[y][x] * 255.0 / 2047.0) + 0.5);
                    }
                }
            }
        }
    }
}

} // namespace contentTest
