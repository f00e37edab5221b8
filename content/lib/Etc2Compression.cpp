/*
 * Turns RGBA and single-channel images into ETC2 and EAC blocks by search: for a 4×4 block it
 * tries a small set of base colours or base values with the modifier tables and selectors, and
 * keeps the setting with the least squared error. Colour goes through encodeColourBlock, while
 * alpha and R11 share encodeEacBlock. The 64-bit words are appended block by block, in rows from
 * the top. When the caller wants the decoded image, colour is decoded back from the finished word,
 * and the EAC values are the ones the search already reconstructed. No state passes from one block
 * to the next.
 */
#include "content/lib/Etc2Compression.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

namespace mwContent {

namespace {

// Intensity modifiers of the individual and differential blocks: {small, large} per table.
constexpr int kColourTables[8][2] = {{2, 8},   {5, 17},  {9, 29},  {13, 42},
                                     {18, 60}, {24, 80}, {33, 106}, {47, 183}};

// EAC modifiers, 16 tables of 8.
constexpr int kAlphaTables[16][8] = {
    {-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12}, {-2, -5, -8, -13, 1, 4, 7, 12},
    {-2, -4, -6, -13, 1, 3, 5, 12}, {-3, -6, -8, -12, 2, 5, 7, 11},  {-3, -7, -9, -11, 2, 6, 8, 10},
    {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10},  {-2, -6, -8, -10, 1, 5, 7, 9},
    {-2, -5, -8, -10, 1, 4, 7, 9},  {-2, -4, -8, -10, 1, 3, 7, 9},   {-2, -5, -7, -10, 1, 4, 6, 9},
    {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},   {-4, -6, -8, -9, 3, 5, 7, 8},
    {-3, -5, -7, -9, 2, 4, 6, 8}};

int clamp255(int v) { return std::clamp(v, 0, 255); }

// Shifting the top byte out first gives the same stored order on any host: bits 63..56 lead and
// the low selector bits end the block.
void putBigEndian(std::vector<uint8_t>& out, uint64_t word) {
    for (int i = 7; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(word >> (i * 8)));
    }
}

// Texel (x, y) of the block at (bx, by), edges repeated. Texels are numbered column by column
// (index x * 4 + y), the order of the block's index bits.
template <typename Image>
uint32_t sourceOffset(const Image& image, uint32_t bx, uint32_t by, int x, int y) {
    // The clamp repeats the last column: with width 6, block 1 and x = 3 ask for column 7 and get
    // column 5. The image must not be empty, as width - 1 would wrap around; the callers' loops
    // run no block for an empty image.
    const uint32_t sx = std::min(bx * 4 + static_cast<uint32_t>(x), image.width - 1);
    const uint32_t sy = std::min(by * 4 + static_cast<uint32_t>(y), image.height - 1);
    return sy * image.width + sx;
}

struct Half {
    std::array<int, 8> texels{}; // block texel numbers of this half
};

// The two halves of a block: side by side (flip 0) or one above the other (flip 1).
Half halfOf(int flip, int which) {
    // Scanning x outside and y inside yields ascending texel numbers. Flip 0 gives 0..7 and 8..15;
    // flip 1 gives 0, 1, 4, 5, 8, 9, 12, 13 for the top half and the rest for the bottom. The test
    // splits the 16 texels evenly, so n stops at 8.
    Half h;
    int n = 0;
    for (int x = 0; x < 4; ++x) {
        for (int y = 0; y < 4; ++y) {
            const bool second = flip == 0 ? x >= 2 : y >= 2;
            if (second == (which == 1)) {
                h.texels[n++] = x * 4 + y;
            }
        }
    }
    return h;
}

// Best setting found for one half with a fixed base colour. The error starts at LONG_MAX so that
// the first table tried in fitHalf always replaces it.
struct HalfFit {
    long error = LONG_MAX;
    int table = 0;
    std::array<int, 8> selectors{}; // 0 +small, 1 +large, 2 -small, 3 -large
};

using Block = std::array<std::array<int, 3>, 16>;

// Exhaustive search: for each of the 8 tables, each texel independently takes the selector with
// the least squared RGB error, and the table with the smallest sum wins. Ties keep the lower
// selector and the lower table, since both comparisons are strict.
HalfFit fitHalf(const Block& block, const Half& half, const std::array<int, 3>& base) {
    HalfFit best;
    for (int t = 0; t < 8; ++t) {
        const int deltas[4] = {kColourTables[t][0], kColourTables[t][1], -kColourTables[t][0],
                               -kColourTables[t][1]};
        HalfFit fit;
        fit.error = 0;
        fit.table = t;
        for (int i = 0; i < 8; ++i) {
            const auto& c = block[half.texels[i]];
            long bestTexel = LONG_MAX;
            for (int s = 0; s < 4; ++s) {
                long e = 0;
                for (int ch = 0; ch < 3; ++ch) {
                    // One delta is added to all three channels, so a selector changes brightness
                    // rather than hue. The clamp has to match the one in decodeColourBlock, or the
                    // error measured here would not be that of the decoded texel.
                    const int d = clamp255(base[ch] + deltas[s]) - c[ch];
                    e += d * d;
                }
                if (e < bestTexel) {
                    bestTexel = e;
                    fit.selectors[i] = s;
                }
            }
            fit.error += bestTexel;
        }
        if (fit.error < best.error) {
            best = fit;
        }
    }
    return best;
}

// Widening repeats the top bits in the low ones, so both ends of the range are reached:
// expand4(10) is 170, expand4(15) is 255 and expand5(31) is 248 + 7 = 255.
int expand4(int v) { return (v << 4) | v; }
int expand5(int v) { return (v << 3) | (v >> 2); }

// A quantised base colour, as the 4-bit or 5-bit codes that go into the word, together with the
// fit its widened colour achieves.
struct Candidate {
    std::array<int, 3> code{};
    HalfFit fit;
};

// Quantised base colours around the half's mean (±1 step per channel) with their best fits.
std::vector<Candidate> candidates(const Block& block, const Half& half, int bits) {
    std::array<int, 3> mean{};
    for (int ch = 0; ch < 3; ++ch) {
        int sum = 0;
        for (int i : half.texels) {
            sum += block[i][ch];
        }
        const int levels = (1 << bits) - 1;
        // Rounds the mean of 8 texels to the nearest code without forming the mean first. For a
        // sum of 800 (mean 100) and 4 bits this is (800 * 15 + 1020) / 2040 = 6, which widens to
        // 102.
        mean[ch] = std::clamp((sum * levels + 4 * 255) / (8 * 255), 0, levels);
    }
    // The mean, and one step up or down in a single channel.
    static constexpr int kSteps[7][3] = {{0, 0, 0},  {1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                         {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
    std::vector<Candidate> list;
    for (const auto& step : kSteps) {
        Candidate c;
        bool inRange = true;
        std::array<int, 3> base{};
        for (int ch = 0; ch < 3; ++ch) {
            c.code[ch] = mean[ch] + step[ch];
            inRange = inRange && c.code[ch] >= 0 && c.code[ch] < (1 << bits);
            // The mask keeps the shifts in the expand functions away from a negative code. For an
            // out-of-range code the base is meaningless, and the check below drops the candidate
            // before it is used.
            base[ch] = bits == 4 ? expand4(c.code[ch] & 15) : expand5(c.code[ch] & 31);
        }
        // Steps beyond the code range are dropped, so a mean of 0 in all channels leaves 4
        // candidates. The unstepped mean was clamped and always passes, so the list is never
        // empty; encodeColourBlock dereferences min_element on it and depends on that.
        if (!inRange) {
            continue;
        }
        c.fit = fitHalf(block, half, base);
        list.push_back(c);
    }
    return list;
}

struct ColourBlock {
    long error = LONG_MAX;
    uint64_t word = 0;
};

// Splits each 2-bit selector over two 16-bit planes: the sign bit goes to bits 16..31 and the size
// bit to bits 0..15, both at the texel number. Selector 3 at texel 5 sets bits 21 and 5. The
// halves share no texel, so OR-ing both into zeroed bits is enough.
uint64_t selectorBits(const Half& h1, const HalfFit& f1, const Half& h2, const HalfFit& f2) {
    uint64_t bits = 0;
    auto put = [&bits](const Half& h, const HalfFit& f) {
        for (int i = 0; i < 8; ++i) {
            const int texel = h.texels[i];
            const uint64_t s = static_cast<uint64_t>(f.selectors[i]);
            bits |= ((s >> 1) & 1) << (16 + texel);
            bits |= (s & 1) << texel;
        }
    };
    put(h1, f1);
    put(h2, f2);
    return bits;
}

// Tries both flips, each in individual and then differential mode, and keeps the word with the
// smallest total error. Replacement needs a strictly smaller error, so on a tie the earlier choice
// stays: individual before differential, flip 0 before flip 1.
ColourBlock encodeColourBlock(const Block& block) {
    ColourBlock best;
    for (int flip = 0; flip < 2; ++flip) {
        const Half h1 = halfOf(flip, 0), h2 = halfOf(flip, 1);
        // Individual: two 4-bit colours, chosen independently.
        {
            const auto c1 = candidates(block, h1, 4), c2 = candidates(block, h2, 4);
            // The halves do not constrain each other in this mode, so the best of each list gives
            // the best pair. The references point into c1 and c2 and are valid only inside this
            // scope.
            const auto& b1 = *std::min_element(c1.begin(), c1.end(), [](auto& a, auto& b) {
                return a.fit.error < b.fit.error;
            });
            const auto& b2 = *std::min_element(c2.begin(), c2.end(), [](auto& a, auto& b) {
                return a.fit.error < b.fit.error;
            });
            const long error = b1.fit.error + b2.fit.error;
            if (error < best.error) {
                uint64_t w = 0;
                for (int ch = 0; ch < 3; ++ch) {
                    // The two 4-bit codes of a channel share a byte, first half in the high
                    // nibble: red at bits 60 and 56, green at 52 and 48, blue at 44 and 40. Bit 33
                    // stays 0, which marks the individual mode.
                    w |= static_cast<uint64_t>(b1.code[ch]) << (60 - ch * 8);
                    w |= static_cast<uint64_t>(b2.code[ch]) << (56 - ch * 8);
                }
                w |= static_cast<uint64_t>(b1.fit.table) << 37;
                w |= static_cast<uint64_t>(b2.fit.table) << 34;
                w |= static_cast<uint64_t>(flip) << 32;
                w |= selectorBits(h1, b1.fit, h2, b2.fit);
                best = {error, w};
            }
        }
        // Differential: a 5-bit colour and a 3-bit signed offset per channel.
        {
            const auto c1 = candidates(block, h1, 5), c2 = candidates(block, h2, 5);
            long pairError = LONG_MAX;
            const Candidate* p1 = nullptr;
            const Candidate* p2 = nullptr;
            // The second colour is stored as an offset from the first, so the halves cannot be
            // picked separately. All pairs, at most 7 × 7, are checked, and those with a channel
            // offset outside -4..3 are skipped.
            for (const Candidate& a : c1) {
                for (const Candidate& b : c2) {
                    bool fits = true;
                    for (int ch = 0; ch < 3; ++ch) {
                        const int d = b.code[ch] - a.code[ch];
                        fits = fits && d >= -4 && d <= 3;
                    }
                    if (fits && a.fit.error + b.fit.error < pairError) {
                        pairError = a.fit.error + b.fit.error;
                        p1 = &a;
                        p2 = &b;
                    }
                }
            }
            // p1 stays null when no pair is close enough, for instance when the halves' mean codes
            // differ by 10 in a channel; the individual result then stands.
            if (p1 != nullptr && pairError < best.error) {
                uint64_t w = 0;
                for (int ch = 0; ch < 3; ++ch) {
                    const int d = p2->code[ch] - p1->code[ch];
                    w |= static_cast<uint64_t>(p1->code[ch]) << (59 - ch * 8);
                    // The offset is stored as 3-bit two's complement, so -1 becomes 7. Both codes
                    // come from candidates and lie in 0..31, so base plus offset never leaves that
                    // range; ETC2 reads such an overflow as one of its other block modes.
                    w |= static_cast<uint64_t>(d & 7) << (56 - ch * 8);
                }
                w |= static_cast<uint64_t>(p1->fit.table) << 37;
                w |= static_cast<uint64_t>(p2->fit.table) << 34;
                w |= uint64_t{1} << 33;
                w |= static_cast<uint64_t>(flip) << 32;
                w |= selectorBits(h1, p1->fit, h2, p2->fit);
                best = {pairError, w};
            }
        }
    }
    return best;
}

// Decodes an individual or differential block (the only kinds encodeColourBlock writes).
void decodeColourBlock(uint64_t w, std::array<std::array<int, 3>, 16>& out) {
    const bool differential = (w >> 33) & 1;
    const int flip = static_cast<int>((w >> 32) & 1);
    std::array<int, 3> base[2];
    for (int ch = 0; ch < 3; ++ch) {
        if (differential) {
            const int c = static_cast<int>((w >> (59 - ch * 8)) & 31);
            int d = static_cast<int>((w >> (56 - ch * 8)) & 7);
            // Sign extension of the 3-bit offset: 7 becomes -1 and 4 becomes -4, while 0..3 stay
            // as they are.
            d = d >= 4 ? d - 8 : d;
            base[0][ch] = expand5(c);
            base[1][ch] = expand5(c + d);
        } else {
            base[0][ch] = expand4(static_cast<int>((w >> (60 - ch * 8)) & 15));
            base[1][ch] = expand4(static_cast<int>((w >> (56 - ch * 8)) & 15));
        }
    }
    const int tables[2] = {static_cast<int>((w >> 37) & 7), static_cast<int>((w >> 34) & 7)};
    for (int texel = 0; texel < 16; ++texel) {
        const int x = texel / 4, y = texel % 4;
        const int half = (flip == 0 ? x : y) >= 2 ? 1 : 0;
        // Rejoins the two planes written by selectorBits: bit 1 of s is the sign, bit 0 picks the
        // small or large modifier.
        const int s = static_cast<int>((((w >> (16 + texel)) & 1) << 1) | ((w >> texel) & 1));
        const int magnitude = kColourTables[tables[half]][s & 1];
        const int delta = s >= 2 ? -magnitude : magnitude;
        for (int ch = 0; ch < 3; ++ch) {
            out[texel][ch] = clamp255(base[half][ch] + delta);
        }
    }
}

// One EAC block over 16 values in the 11-bit range [0, 2047] (values are texel-numbered). `eleven`
// picks the R11 reconstruction (base * 8 + 4, steps of multiplier * 8) over the 8-bit alpha one.
struct EacBlock {
    uint64_t word = 0;
    std::array<int, 16> values{};
};

// The one reconstruction formula for measuring the error and for the decoded values. With eleven
// set, base 128, multiplier 2 and modifier -3 give 1028 - 48 = 980. Multiplier 0 then means steps
// of the bare modifier, which encodeEacBlock does not use, as its multipliers start at 1.
int eacValue(bool eleven, int base, int multiplier, int modifier) {
    if (eleven) {
        const int step = multiplier == 0 ? modifier : modifier * multiplier * 8;
        return std::clamp(base * 8 + 4 + step, 0, 2047);
    }
    return clamp255(base + modifier * multiplier);
}

// Searches all 16 tables, but only multipliers and bases close to an estimate from the block's
// lowest and highest value. The first setting tried is always accepted because bestError starts at
// LONG_MAX, so the word is always filled in.
EacBlock encodeEacBlock(const std::array<int, 16>& source, bool eleven) {
    const int lo = *std::min_element(source.begin(), source.end());
    const int hi = *std::max_element(source.begin(), source.end());
    const int unit = eleven ? 8 : 1;
    long bestError = LONG_MAX;
    EacBlock best;
    for (int t = 0; t < 16; ++t) {
        const int tmin = kAlphaTables[t][3], tmax = kAlphaTables[t][7];
        // Entries 3 and 7 are the lowest and highest modifier of each table, so this is the
        // rounded multiplier that spans lo..hi. For alpha 40..200 and table 0 it is (160 + 14) /
        // 29 = 6, and 5, 6 and 7 are tried. A flat block gives 0, which leaves just multiplier 1.
        const int ideal = (hi - lo + (tmax - tmin) * unit / 2) / ((tmax - tmin) * unit);
        for (int m = std::max(1, ideal - 1); m <= std::min(15, ideal + 1); ++m) {
            // The base that puts the table's lowest modifier on the lowest value, then its neighbours.
            // Kept inside the 8-bit base range, so values at either end still get their nearest bases.
            const int centre = std::clamp(eleven ? (lo - 4 - tmin * m * 8) / 8 : lo - tmin * m, 2, 253);
            for (int b = centre - 2; b <= centre + 2; ++b) {
                long error = 0;
                std::array<int, 16> picks{};
                // Stops as soon as the partial error reaches the best one. The picks are then
                // incomplete, but the check after the loop rejects that setting.
                for (int i = 0; i < 16 && error < bestError; ++i) {
                    long bestTexel = LONG_MAX;
                    for (int s = 0; s < 8; ++s) {
                        const long d = eacValue(eleven, b, m, kAlphaTables[t][s]) - source[i];
                        if (d * d < bestTexel) {
                            bestTexel = d * d;
                            picks[i] = s;
                        }
                    }
                    error += bestTexel;
                }
                if (error < bestError) {
                    bestError = error;
                    uint64_t w = static_cast<uint64_t>(b) << 56;
                    w |= static_cast<uint64_t>(m) << 52;
                    w |= static_cast<uint64_t>(t) << 48;
                    for (int i = 0; i < 16; ++i) {
                        // Texel 0 has its 3 bits at 47..45 and texel 15 at 2..0, below the base,
                        // multiplier and table fields. The values are stored along with the word,
                        // so no separate EAC decoder is needed.
                        w |= static_cast<uint64_t>(picks[i]) << (45 - 3 * i);
                        best.values[i] = eacValue(eleven, b, m, kAlphaTables[t][picks[i]]);
                    }
                    best.word = w;
                }
            }
        }
    }
    return best;
}

// Rounds to the nearest 8-bit value: 2047 gives 255 and 1028 gives 128.
int elevenToEight(int v) { return (v * 255 + 1023) / 2047; }

// Sizes and clears the optional output. It runs before any texel is read, so decoded must not
// point to the image being encoded, whose texels would be wiped.
template <typename Image>
void startDecoded(Image* decoded, const Image& image, uint32_t channels) {
    if (decoded != nullptr) {
        decoded->width = image.width;
        decoded->height = image.height;
        decoded->texels.assign(static_cast<size_t>(image.width) * image.height * channels, 0);
    }
}

// Calls emit(texel number, x, y) for each texel of block (bx, by) inside the image.
template <typename Image, typename F>
void forInside(const Image& image, uint32_t bx, uint32_t by, F emit) {
    for (int texel = 0; texel < 16; ++texel) {
        const uint32_t x = bx * 4 + static_cast<uint32_t>(texel / 4);
        const uint32_t y = by * 4 + static_cast<uint32_t>(texel % 4);
        if (x < image.width && y < image.height) {
            // The second argument is the pixel index y * width + x, not yet multiplied by the
            // channel count. Padding texels are skipped, so the decoded image keeps the source
            // size.
            emit(texel, y * image.width + x);
        }
    }
}

// Shared body of the RGB8 and RGBA8 encoders. Sides are rounded up to whole blocks: a 5 × 4 image
// has 2 blocks and yields 16 bytes, or 32 with alpha.
std::vector<uint8_t> encodeEtc2(const Rgba8Image& image, bool withAlpha, Rgba8Image* decoded) {
    std::vector<uint8_t> out;
    startDecoded(decoded, image, 4);
    const uint32_t bw = (image.width + 3) / 4, bh = (image.height + 3) / 4;
    for (uint32_t by = 0; by < bh; ++by) {
        for (uint32_t bx = 0; bx < bw; ++bx) {
            Block block;
            std::array<int, 16> alpha{};
            for (int texel = 0; texel < 16; ++texel) {
                const uint32_t o = sourceOffset(image, bx, by, texel / 4, texel % 4) * 4;
                for (int ch = 0; ch < 3; ++ch) {
                    block[texel][ch] = image.texels[o + ch];
                }
                alpha[texel] = image.texels[o + 3];
            }
            EacBlock a;
            if (withAlpha) {
                a = encodeEacBlock(alpha, false);
                // The alpha word has to precede the colour word of the same block, as the RGBA8
                // format expects.
                putBigEndian(out, a.word);
            }
            const ColourBlock c = encodeColourBlock(block);
            putBigEndian(out, c.word);
            if (decoded != nullptr) {
                std::array<std::array<int, 3>, 16> rgb;
                decodeColourBlock(c.word, rgb);
                forInside(image, bx, by, [&](int texel, uint32_t offset) {
                    for (int ch = 0; ch < 3; ++ch) {
                        decoded->texels[offset * 4 + ch] = static_cast<uint8_t>(rgb[texel][ch]);
                    }
                    decoded->texels[offset * 4 + 3] = static_cast<uint8_t>(withAlpha ? a.values[texel] : 255);
                });
            }
        }
    }
    return out;
}

} // namespace

std::vector<uint8_t> encodeEtc2Rgb8(const Rgba8Image& image, Rgba8Image* decoded) {
    return encodeEtc2(image, false, decoded);
}

std::vector<uint8_t> encodeEtc2Rgba8(const Rgba8Image& image, Rgba8Image* decoded) {
    return encodeEtc2(image, true, decoded);
}

std::vector<uint8_t> encodeEacR11(const R8Image& image, R8Image* decoded) {
    std::vector<uint8_t> out;
    startDecoded(decoded, image, 1);
    const uint32_t bw = (image.width + 3) / 4, bh = (image.height + 3) / 4;
    for (uint32_t by = 0; by < bh; ++by) {
        for (uint32_t bx = 0; bx < bw; ++bx) {
            std::array<int, 16> values{};
            for (int texel = 0; texel < 16; ++texel) {
                const int v = image.texels[sourceOffset(image, bx, by, texel / 4, texel % 4)];
                // Spreads 0..255 over 0..2047 with rounding, so that encodeEacBlock measures its
                // error in the 11-bit range: 128 becomes 1028 and 255 becomes 2047.
                values[texel] = (v * 2047 + 127) / 255;
            }
            const EacBlock b = encodeEacBlock(values, true);
            putBigEndian(out, b.word);
            if (decoded != nullptr) {
                forInside(image, bx, by, [&](int texel, uint32_t offset) {
                    decoded->texels[offset] = static_cast<uint8_t>(elevenToEight(b.values[texel]));
                });
            }
        }
    }
    return out;
}

} // namespace mwContent
