/*
 * Encodes RGBA images as BC7 and single-channel images as BC4, block by block in row order, and
 * measures the difference of two byte arrays as PSNR. BC7 blocks are written in mode 6: a flat
 * block is first tried with a search for exact endpoints, any other starts from the main axis of
 * its colours and is refined by least squares. BC4 tries endpoint pairs near the block's extremes
 * and keeps the one with the least squared error. Both encoders repeat edge texels to fill partial
 * blocks, and rebuild the optional decoded image from the chosen endpoints and indices instead of
 * parsing the written bytes.
 */
#include "content/lib/BlockCompression.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace mwContent {

namespace {

// Interpolation weights of 4-bit indices (out of 64).
constexpr std::array<int, 16> kWeights4 = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

using Block = std::array<std::array<float, 4>, 16>;

// Appends bits to a little-endian bit stream, least significant bit first.
class BitWriter {
public:
    // The buffer must start as zeros because put() only ever sets bits.
    explicit BitWriter(uint8_t* out, size_t bytes) : out_(out) { std::memset(out, 0, bytes); }
    // Bits of value above the given count are dropped. The caller keeps the total within the
    // buffer.
    void put(uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i, ++pos_) {
            if ((value >> i) & 1u) {
                // Position 13, for example, is bit 5 of byte 1.
                out_[pos_ >> 3] |= static_cast<uint8_t>(1u << (pos_ & 7));
            }
        }
    }

private:
    uint8_t* out_;
    size_t pos_ = 0;
};

// Weight 0 gives e0 and 64 gives e1; the 32 rounds to nearest. Ends 10 and 20 at weight 30 give
// (340 + 600 + 32) >> 6 = 15.
int interpolate(int e0, int e1, int weight) {
    return ((64 - weight) * e0 + weight * e1 + 32) >> 6;
}

// One possible encoding of a block. An endpoint channel decodes to q * 2 + p, with one p-bit
// shared by all four channels of that endpoint. The huge initial error lets the first measured
// candidate win.
struct Mode6Candidate {
    std::array<std::array<int, 4>, 2> q{}; // 7-bit endpoint components
    std::array<int, 2> p{};                // p-bits
    std::array<int, 16> indices{};
    double error = std::numeric_limits<double>::max();
};

// Picks the best index of every texel for the quantised endpoints and sums the squared error.
void selectIndices(const Block& block, Mode6Candidate& c) {
    // The 16 colours a decoder would produce, built with the same integer arithmetic, so the
    // summed error is that of the final block and not of an ideal line.
    std::array<std::array<int, 4>, 16> palette;
    for (int i = 0; i < 16; ++i) {
        for (int ch = 0; ch < 4; ++ch) {
            palette[i][ch] = interpolate(c.q[0][ch] * 2 + c.p[0], c.q[1][ch] * 2 + c.p[1], kWeights4[i]);
        }
    }
    c.error = 0.0;
    for (int t = 0; t < 16; ++t) {
        double best = std::numeric_limits<double>::max();
        int bestIndex = 0;
        for (int i = 0; i < 16; ++i) {
            double e = 0.0;
            for (int ch = 0; ch < 4; ++ch) {
                const double d = block[t][ch] - palette[i][ch];
                e += d * d;
            }
            // On a tie the lower index stays.
            if (e < best) {
                best = e;
                bestIndex = i;
            }
        }
        c.indices[t] = bestIndex;
        c.error += best;
    }
}

// The best quantisation of two unquantised endpoints over the four p-bit choices.
Mode6Candidate quantiseEndpoints(const Block& block, const std::array<std::array<float, 4>, 2>& e) {
    Mode6Candidate best;
    for (int p0 = 0; p0 < 2; ++p0) {
        for (int p1 = 0; p1 < 2; ++p1) {
            Mode6Candidate c;
            c.p = {p0, p1};
            for (int k = 0; k < 2; ++k) {
                for (int ch = 0; ch < 4; ++ch) {
                    // Inverts q * 2 + p: 200 with p = 1 gives 99.5, rounded to 100, which decodes
                    // to 201. The clamp on the next line is needed at both ends: 0 with p = 1
                    // rounds to -1, and 255 with p = 0 rounds to 128.
                    const float v = (std::clamp(e[k][ch], 0.0f, 255.0f) - static_cast<float>(c.p[k])) * 0.5f;
                    c.q[k][ch] = std::clamp(static_cast<int>(std::lround(v)), 0, 127);
                }
            }
            // A p-bit shifts all four channels at once, so the choices are compared by the error
            // of the whole block.
            selectIndices(block, c);
            if (c.error < best.error) {
                best = c;
            }
        }
    }
    return best;
}

// Least-squares endpoints for fixed indices; false when the indices do not determine them.
bool refitEndpoints(const Block& block, const Mode6Candidate& c, std::array<std::array<float, 4>, 2>& e) {
    // Sums for the 2x2 normal equations that minimise ((1 - w) * e0 + w * e1 - texel)^2. The
    // matrix a, b, b, d depends only on the indices and serves every channel; r0 and r1 are the
    // right-hand sides per channel.
    double a = 0.0, b = 0.0, d = 0.0;
    std::array<double, 4> r0{}, r1{};
    for (int t = 0; t < 16; ++t) {
        const double w = kWeights4[c.indices[t]] / 64.0;
        a += (1.0 - w) * (1.0 - w);
        b += (1.0 - w) * w;
        d += w * w;
        for (int ch = 0; ch < 4; ++ch) {
            r0[ch] += (1.0 - w) * block[t][ch];
            r1[ch] += w * block[t][ch];
        }
    }
    const double det = a * d - b * b;
    // If all texels share one index, only a single blend of the endpoints is constrained and the
    // determinant is zero. The endpoints are then left as they were.
    if (std::fabs(det) < 1e-6) {
        return false;
    }
    for (int ch = 0; ch < 4; ++ch) {
        // Cramer's rule. The results may lie outside 0 to 255; quantiseEndpoints clamps them.
        e[0][ch] = static_cast<float>((d * r0[ch] - b * r1[ch]) / det);
        e[1][ch] = static_cast<float>((a * r1[ch] - b * r0[ch]) / det);
    }
    return true;
}

// A block of one colour: endpoints whose interpolation at one index gives every channel exactly.
bool encodeSingleColour(const Block& block, Mode6Candidate& out) {
    for (int t = 1; t < 16; ++t) {
        for (int ch = 0; ch < 4; ++ch) {
            if (block[t][ch] != block[0][ch]) {
                return false;
            }
        }
    }
    // Staying below 8 keeps the top bit of the first index 0, so encodeMode6 can return the result
    // without swapping ends. Index 0 would yield the first endpoint alone, whose channels all
    // share one low bit, so colours mixing odd and even values could not match.
    for (int index = 1; index < 8; ++index) {
        for (int p0 = 0; p0 < 2; ++p0) {
            for (int p1 = 0; p1 < 2; ++p1) {
                Mode6Candidate c;
                c.p = {p0, p1};
                bool exact = true;
                // Each channel has its own q pair but must fit the shared p-bits; the loop stops
                // at the first channel that finds no pair.
                for (int ch = 0; ch < 4 && exact; ++ch) {
                    const int target = static_cast<int>(block[0][ch]);
                    exact = false;
                    // Searches four steps either side of half the target: 100 tries q from 46 to
                    // 54, which are endpoint values from 92 to 109.
                    for (int q0 = std::max(0, target / 2 - 4); q0 <= std::min(127, target / 2 + 4) && !exact;
                         ++q0) {
                        for (int q1 = std::max(0, target / 2 - 4); q1 <= std::min(127, target / 2 + 4);
                             ++q1) {
                            if (interpolate(q0 * 2 + p0, q1 * 2 + p1, kWeights4[index]) == target) {
                                c.q[0][ch] = q0;
                                c.q[1][ch] = q1;
                                exact = true;
                                break;
                            }
                        }
                    }
                }
                if (exact) {
                    c.indices.fill(index);
                    c.error = 0.0;
                    out = c;
                    return true;
                }
            }
        }
    }
    // No exact match: out is unchanged and the caller goes on with the general fit.
    return false;
}

Mode6Candidate encodeMode6(const Block& block) {
    Mode6Candidate single;
    if (encodeSingleColour(block, single)) {
        return single;
    }
    std::array<float, 4> mean{};
    for (const auto& px : block) {
        for (int ch = 0; ch < 4; ++ch) {
            mean[ch] += px[ch] / 16.0f;
        }
    }
    // The sums are not divided by 16, since scale does not change the direction of the axis.
    std::array<std::array<float, 4>, 4> cov{};
    for (const auto& px : block) {
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                cov[i][j] += (px[i] - mean[i]) * (px[j] - mean[j]);
            }
        }
    }
    // Principal axis by power iteration.
    std::array<float, 4> axis = {1.0f, 1.0f, 1.0f, 1.0f};
    // Each multiplication by the covariance turns the vector further towards the direction of
    // greatest spread; normalising keeps its size in range.
    for (int iter = 0; iter < 12; ++iter) {
        std::array<float, 4> next{};
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                next[i] += cov[i][j] * axis[j];
            }
        }
        float len = 0.0f;
        for (float v : next) {
            len += v * v;
        }
        len = std::sqrt(len);
        // Avoids a division by zero when the product vanishes; the last axis is kept.
        if (len < 1e-12f) {
            break;
        }
        for (int i = 0; i < 4; ++i) {
            axis[i] = next[i] / len;
        }
    }
    // Starting both at 0 is sound because offsets from the mean sum to zero, so the range spans 0
    // anyway.
    float tmin = 0.0f, tmax = 0.0f;
    for (const auto& px : block) {
        float t = 0.0f;
        for (int ch = 0; ch < 4; ++ch) {
            t += (px[ch] - mean[ch]) * axis[ch];
        }
        tmin = std::min(tmin, t);
        tmax = std::max(tmax, t);
    }
    std::array<std::array<float, 4>, 2> e;
    for (int ch = 0; ch < 4; ++ch) {
        e[0][ch] = mean[ch] + tmin * axis[ch];
        e[1][ch] = mean[ch] + tmax * axis[ch];
    }
    Mode6Candidate best = quantiseEndpoints(block, e);
    // Alternates between endpoints for fixed indices and indices for fixed endpoints. A round is
    // kept only if it lowers the error, so refinement cannot make the block worse.
    for (int iter = 0; iter < 3 && best.error > 0.0; ++iter) {
        if (!refitEndpoints(block, best, e)) {
            break;
        }
        Mode6Candidate next = quantiseEndpoints(block, e);
        if (next.error >= best.error) {
            break;
        }
        best = next;
    }
    // The first texel's index is stored with 3 bits: its top bit must be 0.
    if (best.indices[0] & 8) {
        // Swapping the ends mirrors the indices without changing a colour, because the weights of
        // i and 15 - i add up to 64: index 9 (weight 38) becomes 6 (weight 26). The p-bits must
        // move with their endpoints.
        std::swap(best.q[0], best.q[1]);
        std::swap(best.p[0], best.p[1]);
        for (int& index : best.indices) {
            index = 15 - index;
        }
    }
    return best;
}

// Fills exactly 128 bits: 7 for the mode, 56 for the endpoints, 2 p-bits, 3 for the first index
// and 60 for the others. The first index must be below 8, or its top bit would be lost.
void writeMode6(const Mode6Candidate& c, uint8_t* out) {
    BitWriter bits(out, 16);
    // The mode is the number of zero bits before the first one.
    bits.put(1u << 6, 7); // mode 6
    for (int ch = 0; ch < 4; ++ch) {
        bits.put(static_cast<uint32_t>(c.q[0][ch]), 7);
        bits.put(static_cast<uint32_t>(c.q[1][ch]), 7);
    }
    bits.put(static_cast<uint32_t>(c.p[0]), 1);
    bits.put(static_cast<uint32_t>(c.p[1]), 1);
    bits.put(static_cast<uint32_t>(c.indices[0]), 3);
    for (int t = 1; t < 16; ++t) {
        bits.put(static_cast<uint32_t>(c.indices[t]), 4);
    }
}

// Rounds up: 5 texels need 2 blocks, and 0 need none.
uint32_t blocksAlong(uint32_t texels) {
    return (texels + 3) / 4;
}

} // namespace

// Expects width * height * 4 bytes of texels. An image with a zero side gives an empty result, and
// the loops that subtract 1 from the sides never run.
std::vector<uint8_t> encodeBc7(const Rgba8Image& image, Rgba8Image* decoded) {
    const uint32_t bw = blocksAlong(image.width), bh = blocksAlong(image.height);
    std::vector<uint8_t> out(static_cast<size_t>(bw) * bh * 16);
    if (decoded) {
        decoded->width = image.width;
        decoded->height = image.height;
        decoded->texels.assign(image.texels.size(), 0);
    }
    for (uint32_t by = 0; by < bh; ++by) {
        for (uint32_t bx = 0; bx < bw; ++bx) {
            Block block;
            for (uint32_t t = 0; t < 16; ++t) {
                // Clamping repeats the last column and row: at width 6 the second block reads
                // columns 4, 5, 5, 5.
                const uint32_t x = std::min(bx * 4 + t % 4, image.width - 1);
                const uint32_t y = std::min(by * 4 + t / 4, image.height - 1);
                for (int ch = 0; ch < 4; ++ch) {
                    block[t][ch] = image.texels[(static_cast<size_t>(y) * image.width + x) * 4 + ch];
                }
            }
            const Mode6Candidate c = encodeMode6(block);
            writeMode6(c, &out[(static_cast<size_t>(by) * bw + bx) * 16]);
            if (!decoded) {
                continue;
            }
            for (uint32_t t = 0; t < 16; ++t) {
                const uint32_t x = bx * 4 + t % 4, y = by * 4 + t / 4;
                // Padding texels were encoded but have no place in the image.
                if (x >= image.width || y >= image.height) {
                    continue;
                }
                for (int ch = 0; ch < 4; ++ch) {
                    decoded->texels[(static_cast<size_t>(y) * image.width + x) * 4 + ch] =
                        static_cast<uint8_t>(interpolate(c.q[0][ch] * 2 + c.p[0], c.q[1][ch] * 2 + c.p[1],
                                                         kWeights4[c.indices[t]]));
                }
            }
        }
    }
    return out;
}

namespace {

// The eight values of a BC4 block with red0 > red1.
std::array<int, 8> bc4Palette(int r0, int r1) {
    // Entries 0 and 1 are the endpoints, and 2 to 7 step from r0 towards r1, with 3 added to round
    // to nearest. Ends 70 and 0 give 60, 50, 40, 30, 20, 10.
    std::array<int, 8> p{};
    p[0] = r0;
    p[1] = r1;
    for (int i = 2; i < 8; ++i) {
        p[i] = ((8 - i) * r0 + (i - 1) * r1 + 3) / 7;
    }
    return p;
}

} // namespace

// Each block takes 8 bytes: two endpoints, then sixteen 3-bit indices.
std::vector<uint8_t> encodeBc4(const R8Image& image, R8Image* decoded) {
    const uint32_t bw = blocksAlong(image.width), bh = blocksAlong(image.height);
    std::vector<uint8_t> out(static_cast<size_t>(bw) * bh * 8);
    if (decoded) {
        decoded->width = image.width;
        decoded->height = image.height;
        decoded->texels.assign(image.texels.size(), 0);
    }
    for (uint32_t by = 0; by < bh; ++by) {
        for (uint32_t bx = 0; bx < bw; ++bx) {
            std::array<int, 16> v{};
            // Inverted limits, so the first texel sets both.
            int lo = 255, hi = 0;
            for (uint32_t t = 0; t < 16; ++t) {
                const uint32_t x = std::min(bx * 4 + t % 4, image.width - 1);
                const uint32_t y = std::min(by * 4 + t / 4, image.height - 1);
                v[t] = image.texels[static_cast<size_t>(y) * image.width + x];
                lo = std::min(lo, v[t]);
                hi = std::max(hi, v[t]);
            }
            uint8_t* block = &out[(static_cast<size_t>(by) * bw + bx) * 8];
            std::array<int, 16> indices{};
            std::array<int, 8> palette{};
            if (hi == lo) {
                // red0 == red1 selects the six-value form; index 0 is red0 there as well.
                block[0] = block[1] = static_cast<uint8_t>(hi);
                // Only entry 0 is read, as the indices stay 0, but the decoded copy below needs
                // it.
                palette.fill(hi);
            } else {
                // Try pulling the endpoints in a little: the extremes are often outliers.
                int bestError = std::numeric_limits<int>::max();
                for (int d0 = 0; d0 <= 3; ++d0) {
                    for (int d1 = 0; d1 <= 3; ++d1) {
                        const int r0 = hi - d0, r1 = lo + d1;
                        // Equal or reversed ends would select the six-value form, which bc4Palette
                        // does not model. As hi > lo, the unshifted pair always passes, so a
                        // result is always found. With hi 12 and lo 10 just (12, 10), (12, 11) and
                        // (11, 10) are tried.
                        if (r0 <= r1) {
                            continue;
                        }
                        const std::array<int, 8> p = bc4Palette(r0, r1);
                        std::array<int, 16> idx{};
                        int error = 0;
                        for (int t = 0; t < 16; ++t) {
                            int best = std::numeric_limits<int>::max();
                            for (int i = 0; i < 8; ++i) {
                                const int e = (v[t] - p[i]) * (v[t] - p[i]);
                                if (e < best) {
                                    best = e;
                                    idx[t] = i;
                                }
                            }
                            error += best;
                        }
                        // The strict comparison keeps the earlier pair on a tie, beginning with
                        // the true extremes.
                        if (error < bestError) {
                            bestError = error;
                            indices = idx;
                            palette = p;
                        }
                    }
                }
                block[0] = static_cast<uint8_t>(palette[0]);
                block[1] = static_cast<uint8_t>(palette[1]);
            }
            uint64_t bits = 0;
            for (int t = 0; t < 16; ++t) {
                // Widened before the shift because the last index starts at bit 45. An index may
                // straddle bytes: texel 5 takes bits 15 to 17.
                bits |= static_cast<uint64_t>(indices[t]) << (3 * t);
            }
            for (int i = 0; i < 6; ++i) {
                // The 48 index bits are stored lowest byte first.
                block[2 + i] = static_cast<uint8_t>(bits >> (8 * i));
            }
            if (!decoded) {
                continue;
            }
            for (uint32_t t = 0; t < 16; ++t) {
                const uint32_t x = bx * 4 + t % 4, y = by * 4 + t / 4;
                if (x < image.width && y < image.height) {
                    decoded->texels[static_cast<size_t>(y) * image.width + x] =
                        static_cast<uint8_t>(palette[indices[t]]);
                }
            }
        }
    }
    return out;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Arrays that cannot be compared score 0, the same as a very poor match.
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0.0) {
        // Stands for identical data, where the formula would divide by zero.
        return 99.0;
    }
    const double mse = sum / static_cast<double>(a.size());
    // If every byte is off by 1, the mean squared error is 1 and the result about 48.1 dB.
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace mwContent
