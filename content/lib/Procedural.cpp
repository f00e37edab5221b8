/*
 * Computes surface textures, sky cube faces and mip chains on the CPU, with no input images. The
 * randomness comes from a seeded integer hash, so the same recipe gives the same surface.
 * makeSurface evaluates patternAt once per pixel, then turns the resulting texels and their
 * heights into albedo, normal and roughness images, plus a mask for leaves. makeSkyFaces shades
 * each pixel from its view direction. The makeMipChain functions halve an image repeatedly,
 * averaging in the space that suits its content.
 */
#include "content/lib/Procedural.h"

#include <algorithm>
#include <cmath>

namespace mwContent {

namespace {

// Integer hash of a lattice point to [0, 1).
float hash2(int32_t x, int32_t y, uint32_t seed) {
    // The casts to unsigned make negative coordinates and overflowing products well defined, as
    // unsigned arithmetic wraps.
    uint32_t h =
        static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // 24 bits fit a float exactly, so the largest result is 16777215 / 16777216, still below 1.
    // With all 32 bits the conversion could round up to 1.
    return static_cast<float>(h & 0xFFFFFFu) / 16777216.0f;
}

// Smoothstep: keeps 0 and 1 and has zero slope at both, so the noise shows no creases at lattice
// lines. 0.25 becomes about 0.156.
float smooth(float t) {
    return t * t * (3.0f - 2.0f * t);
}

// The remainder of a negative number is negative or zero in C++, so the period is added once more:
// wrap(-1, 8) is 7. The period must not be 0.
int32_t wrap(int32_t v, int32_t period) {
    return ((v % period) + period) % period;
}

// Value noise with the given lattice period (tileable over one period).
float valueNoise(float x, float y, int32_t period, uint32_t seed) {
    const float fx = std::floor(x), fy = std::floor(y);
    const int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
    const float tx = smooth(x - fx), ty = smooth(y - fy);
    // Hashes at the four corners of the cell, blended first along x and then along y. Wrapping
    // after the + 1 makes the last cell end on lattice point 0, which joins the right edge to the
    // left one.
    const float a = hash2(wrap(ix, period), wrap(iy, period), seed);
    const float b = hash2(wrap(ix + 1, period), wrap(iy, period), seed);
    const float c = hash2(wrap(ix, period), wrap(iy + 1, period), seed);
    const float d = hash2(wrap(ix + 1, period), wrap(iy + 1, period), seed);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// Fractal noise over u, v in [0, 1), tileable; result roughly in [0, 1].
float fbm(float u, float v, int32_t basePeriod, int octaves, uint32_t seed) {
    float sum = 0.0f, amplitude = 0.5f, norm = 0.0f;
    int32_t period = basePeriod;
    for (int i = 0; i < octaves; ++i) {
        // Each octave doubles the lattice and halves the weight: a base of 8 with 4 octaves uses
        // 8, 16, 32 and 64 cells. The period grows along with the coordinates, which keeps every
        // octave tileable, and the seed shift stops the octaves from repeating one another.
        sum += amplitude * valueNoise(u * period, v * period, period, seed + static_cast<uint32_t>(i) * 101u);
        norm += amplitude;
        amplitude *= 0.5f;
        period *= 2;
    }
    // The weights add up to less than 1, 0.9375 for 4 octaves, and dividing by them restores the
    // full range. At least one octave is needed, otherwise this is 0 / 0.
    return sum / norm;
}

// The clamp comes first because shaded colours and the sun disc can exceed 1.
float linearToSrgb(float c) {
    c = std::clamp(c, 0.0f, 1.0f);
    return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

float srgbToLinear(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// Rounds to nearest, with halves going up: 0.5 becomes 128, the neutral value of a normal map
// channel. The clamp keeps the cast within a byte.
uint8_t toByte(float v) {
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

float mixf(float a, float b, float t) {
    return a + (b - a) * t;
}

// What a pattern says about one pixel, before the recipe's colours and base values are applied.
// The roughness is an offset to the recipe's, so it may be negative. A pattern that leaves a field
// alone gets these defaults.
struct Texel {
    float height = 0.5f; // for the normal map
    float tone = 0.0f;   // 0 = colorA, 1 = colorB
    float shade = 1.0f;  // brightness factor
    float roughness = 0.0f;
    float alpha = 1.0f;
};

// The pattern of a surface at u, v in [0, 1).
Texel patternAt(const SurfaceRecipe& r, float u, float v) {
    Texel t;
    const uint32_t s = r.seed;
    const float n = fbm(u, v, 8, 4, s);
    switch (r.pattern) {
    case SurfacePattern::Brick: {
        const float rows = 8.0f, cols = 4.0f;
        const float row = std::floor(v * rows);
        // Every second row is shifted by half a brick to form the running bond.
        const float offset = std::fmod(row, 2.0f) * 0.5f;
        const float bu = u * cols + offset, bv = v * rows;
        const float fu = bu - std::floor(bu), fv = bv - std::floor(bv);
        // Distance to the nearest brick edge in brick widths. A brick is 1/4 of the image wide and
        // 1/8 high, so the vertical distances are halved to make the joints equally thick both
        // ways.
        const float mortar = std::min({fu, 1.0f - fu, (fv)*0.5f, (1.0f - fv) * 0.5f});
        const bool isMortar = mortar < 0.035f;
        // In shifted rows the last half brick has number 4; the remainder turns it into 0, so it
        // gets the shade of the half brick on the left edge, where the pattern continues.
        const float brick = hash2(static_cast<int32_t>(std::floor(bu)) % 4, static_cast<int32_t>(row), s);
        t.tone = isMortar ? 1.0f : 0.0f;
        t.shade = isMortar ? 0.9f + 0.2f * n : 0.75f + 0.35f * brick + 0.2f * (n - 0.5f);
        t.height = isMortar ? 0.2f : 0.75f + 0.1f * n;
        t.roughness = isMortar ? 0.15f : 0.0f;
        break;
    }
    case SurfacePattern::Concrete: {
        const float pits = fbm(u, v, 32, 2, s + 7);
        t.tone = std::clamp((n - 0.35f) * 2.0f, 0.0f, 1.0f);
        t.shade = 0.85f + 0.3f * (n - 0.5f);
        // Where the finer noise exceeds 0.72 the surface drops by 0.3, which the normal map shows
        // as small holes.
        t.height = 0.5f + 0.3f * n - (pits > 0.72f ? 0.3f : 0.0f);
        break;
    }
    case SurfacePattern::Asphalt: {
        // The grain sits on a fixed grid of 512 × 512 cells, whatever the image size: one cell per
        // pixel at 512, a cell of 2 × 2 pixels at 1024. About 7 in 100 cells exceed 0.93 and take
        // colorB.
        const float grain = hash2(static_cast<int32_t>(u * 512.0f), static_cast<int32_t>(v * 512.0f), s);
        t.tone = grain > 0.93f ? 1.0f : 0.0f;
        t.shade = 0.8f + 0.4f * n;
        t.height = 0.4f + 0.2f * n + 0.2f * grain;
        break;
    }
    case SurfacePattern::Paving:
    case SurfacePattern::RoofTiles: {
        const float tiles = r.pattern == SurfacePattern::Paving ? 4.0f : 6.0f;
        const float fu = u * tiles - std::floor(u * tiles), fv = v * tiles - std::floor(v * tiles);
        const float edge = std::min({fu, 1.0f - fu, fv, 1.0f - fv});
        const float cell = hash2(static_cast<int32_t>(u * tiles), static_cast<int32_t>(v * tiles), s);
        const bool gap = edge < 0.04f;
        t.tone = gap ? 1.0f : 0.0f;
        t.shade = gap ? 0.8f : 0.8f + 0.3f * cell + 0.15f * (n - 0.5f);
        // The tile rises from its gap and is flat from an edge distance of 0.125 inwards, where
        // the height reaches 0.8; this gives a bevelled rim.
        t.height = gap ? 0.1f : 0.6f + 0.2f * std::min(edge * 8.0f, 1.0f);
        break;
    }
    case SurfacePattern::PaintedMetal:
    case SurfacePattern::BareMetal: {
        const float fv = v * 2.0f - std::floor(v * 2.0f);
        const bool seam = fv < 0.02f || fv > 0.98f;
        // Scaling u by a quarter stretches the noise sideways: 16 cells across against 64 down, so
        // the marks look like long scratches.
        const float scratches = fbm(u * 0.25f, v, 64, 2, s + 3);
        t.tone = std::clamp((scratches - 0.6f) * 4.0f, 0.0f, 1.0f);
        t.shade = 0.9f + 0.15f * (n - 0.5f);
        t.height = seam ? 0.2f : 0.5f + 0.05f * n;
        t.roughness = 0.25f * (scratches - 0.5f);
        break;
    }
    case SurfacePattern::Wood:
    case SurfacePattern::Bark: {
        const bool bark = r.pattern == SurfacePattern::Bark;
        const float streak = fbm(u, v * (bark ? 0.125f : 0.25f), bark ? 16 : 8, 4, s + 11);
        // The sine runs 12 times across the image for wood and 24 times for bark. The streak noise
        // shifts its phase by up to 6 periods, which bends the straight lines into grain.
        const float rings = 0.5f + 0.5f * std::sin((u * (bark ? 24.0f : 12.0f) + streak * 6.0f) * 6.2831853f);
        t.tone = bark ? std::clamp(streak * 1.5f - 0.4f, 0.0f, 1.0f) : rings;
        t.shade = 0.8f + 0.3f * streak;
        t.height = bark ? 0.3f + 0.6f * rings * streak : 0.5f + 0.1f * rings;
        break;
    }
    case SurfacePattern::Glass:
    case SurfacePattern::Frosted: {
        // Window panes with frame bars.
        const float fu = u * 2.0f - std::floor(u * 2.0f), fv = v * 2.0f - std::floor(v * 2.0f);
        const bool frame = std::min({fu, 1.0f - fu, fv, 1.0f - fv}) < 0.03f;
        t.tone = frame ? 1.0f : 0.0f;
        t.shade = 1.0f;
        // Frame bars are opaque. Frosted panes vary by up to 0.075 around the recipe's opacity,
        // and toByte later clamps what leaves 0..1.
        t.alpha =
            frame ? 1.0f : r.opacity + (r.pattern == SurfacePattern::Frosted ? 0.15f * (n - 0.5f) : 0.0f);
        t.height = frame ? 0.7f : 0.5f;
        t.roughness = frame ? 0.3f : (r.pattern == SurfacePattern::Frosted ? 0.3f * n : 0.0f);
        break;
    }
    case SurfacePattern::Leaves: {
        // Leaf clusters: bright cells with soft edges, coverage from a thresholded blob field.
        const float blobs = fbm(u, v, 6, 3, s + 5);
        const float detail = fbm(u, v, 24, 2, s + 9);
        const float coverage = blobs * 0.75f + detail * 0.35f;
        // Fades to 0 at the image border, reaching 1 a sixth of the way in, so no leaf is cut off
        // by the edge of the card.
        const float border = std::min({u, 1.0f - u, v, 1.0f - v}) * 6.0f;
        // The steep factor makes a narrow soft edge: coverage 0.5 is fully clear and about 0.583
        // fully opaque.
        t.alpha = std::clamp((coverage - 0.5f) * 12.0f, 0.0f, 1.0f) * std::clamp(border, 0.0f, 1.0f);
        t.tone = detail;
        t.shade = 0.7f + 0.5f * blobs;
        t.height = 0.5f + 0.4f * detail;
        break;
    }
    }
    return t;
}

} // namespace

SurfaceImages makeSurface(const SurfaceRecipe& recipe, uint32_t size) {
    SurfaceImages out;
    out.albedo = {size, size, std::vector<uint8_t>(size * size * 4)};
    out.normal = {size, size, std::vector<uint8_t>(size * size * 4)};
    out.roughness = {size, size, std::vector<uint8_t>(size * size)};
    std::vector<float> heights(size * size);
    std::vector<Texel> texels(size * size);
    for (uint32_t y = 0; y < size; ++y) {
        for (uint32_t x = 0; x < size; ++x) {
            // Sampling at pixel centres keeps u and v strictly between 0 and 1, so cell numbers
            // such as u * tiles stay below the tile count.
            const float u = (x + 0.5f) / size, v = (y + 0.5f) / size;
            texels[y * size + x] = patternAt(recipe, u, v);
            // The heights are finished for the whole image first, because the normals below read
            // neighbours on all four sides, including the opposite edge.
            heights[y * size + x] = texels[y * size + x].height;
        }
    }
    const float strength = recipe.pattern == SurfacePattern::Glass ? 1.0f : 3.0f;
    for (uint32_t y = 0; y < size; ++y) {
        for (uint32_t x = 0; x < size; ++x) {
            const Texel& t = texels[y * size + x];
            uint8_t* a = &out.albedo.texels[(y * size + x) * 4];
            for (int c = 0; c < 3; ++c) {
                const float linear = mixf(recipe.colorA[c], recipe.colorB[c], t.tone) * t.shade;
                a[c] = toByte(linearToSrgb(linear));
            }
            a[3] = toByte(t.alpha);

            // Central differences with wrap-around (the images tile); v grows downwards.
            const float hl = heights[y * size + (x + size - 1) % size];
            const float hr = heights[y * size + (x + 1) % size];
            const float hu = heights[((y + size - 1) % size) * size + x];
            const float hd = heights[((y + 1) % size) * size + x];
            // The normal leans away from rising ground: height growing to the right makes x
            // negative, height growing downwards makes y positive, so green points to the top of
            // the image. The differences are per pixel and not scaled by size, so a smooth shape
            // looks flatter in a larger image.
            float nx = (hl - hr) * strength, ny = (hd - hu) * strength, nz = 1.0f;
            const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
            nx /= len, ny /= len, nz /= len;
            uint8_t* n = &out.normal.texels[(y * size + x) * 4];
            n[0] = toByte(nx * 0.5f + 0.5f);
            n[1] = toByte(ny * 0.5f + 0.5f);
            n[2] = toByte(nz * 0.5f + 0.5f);
            // Metalness travels in the alpha channel of the normal map, one value for the whole
            // surface.
            n[3] = toByte(recipe.metalness);
            out.roughness.texels[y * size + x] = toByte(recipe.roughness + t.roughness);
        }
    }
    if (recipe.pattern == SurfacePattern::Leaves) {
        out.mask = {size, size, std::vector<uint8_t>(size * size)};
        for (uint32_t i = 0; i < size * size; ++i) {
            // The mask repeats the albedo's alpha byte for byte, so both describe the same leaf
            // outline.
            out.mask.texels[i] = out.albedo.texels[i * 4 + 3];
        }
    }
    return out;
}

std::array<Rgba8Image, 6> makeSkyFaces(uint32_t size, const std::array<float, 3>& sunDirection) {
    std::array<Rgba8Image, 6> faces;
    // The direction may have any length except 0, as it is divided by it.
    const float sl = std::sqrt(sunDirection[0] * sunDirection[0] + sunDirection[1] * sunDirection[1] +
                               sunDirection[2] * sunDirection[2]);
    const float sun[3] = {sunDirection[0] / sl, sunDirection[1] / sl, sunDirection[2] / sl};
    for (uint32_t f = 0; f < 6; ++f) {
        faces[f] = {size, size, std::vector<uint8_t>(size * size * 4)};
        for (uint32_t y = 0; y < size; ++y) {
            for (uint32_t x = 0; x < size; ++x) {
                const float s = 2.0f * (x + 0.5f) / size - 1.0f, t = 2.0f * (y + 0.5f) / size - 1.0f;
                float d[3];
                // Maps the pixel to a direction through the usual cube map faces in the order +X,
                // -X, +Y, -Y, +Z, -Z. The signs of s and t fix the orientation of each face;
                // changing one would break the seams with its neighbours.
                switch (f) {
                case 0:
                    d[0] = 1, d[1] = -t, d[2] = -s;
                    break;
                case 1:
                    d[0] = -1, d[1] = -t, d[2] = s;
                    break;
                case 2:
                    d[0] = s, d[1] = 1, d[2] = t;
                    break;
                case 3:
                    d[0] = s, d[1] = -1, d[2] = -t;
                    break;
                case 4:
                    d[0] = s, d[1] = -t, d[2] = 1;
                    break;
                default:
                    d[0] = -s, d[1] = -t, d[2] = -1;
                    break;
                }
                const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                for (float& c : d) {
                    c /= len;
                }
                const float elevation = d[1];
                // Without the lower bound the even power used for the glow would light up the sky
                // opposite the sun as well.
                const float cosSun = std::max(0.0f, d[0] * sun[0] + d[1] * sun[1] + d[2] * sun[2]);
                // Zenith deep blue, horizon orange, a dark ground; a sun disc with a wide glow.
                const float zenith[3] = {0.05f, 0.08f, 0.25f};
                const float horizon[3] = {0.9f, 0.42f, 0.18f};
                const float ground[3] = {0.06f, 0.05f, 0.05f};
                const float up = std::clamp(elevation, 0.0f, 1.0f);
                // The exponent below 1 leaves the horizon colour quickly: at elevation 0.1 the
                // blend is already about 0.35 towards the zenith.
                const float blend = std::pow(up, 0.45f);
                // The clouds depend on the direction and not on the face's own coordinates, so
                // they continue across the cube's edges.
                const float clouds = fbm(d[0] * 0.5f + 0.5f, d[2] * 0.5f + 0.5f, 6, 4, 77);
                uint8_t* out = &faces[f].texels[(y * size + x) * 4];
                for (int c = 0; c < 3; ++c) {
                    // The ground starts at 40 % of the horizon colour and reaches its own colour
                    // at an elevation of -1/6.
                    float v = elevation >= 0.0f
                                  ? mixf(horizon[c], zenith[c], blend)
                                  : mixf(horizon[c] * 0.4f, ground[c], std::min(-elevation * 6.0f, 1.0f));
                    // Clouds darken by at most a quarter, and the factor up fades them out towards
                    // the horizon and removes them below it.
                    v *= 1.0f - 0.25f * std::clamp((clouds - 0.55f) * 3.0f, 0.0f, 1.0f) * up;
                    // The disc covers about 1.8 degrees around the sun. Adding 2 pushes all
                    // channels past 1, so they clamp to white.
                    v += std::pow(cosSun, 12.0f) * 0.6f * horizon[c] + (cosSun > 0.9995f ? 2.0f : 0.0f);
                    out[c] = toByte(linearToSrgb(v));
                }
                out[3] = 255;
            }
        }
    }
    return faces;
}

// The chain starts with a copy of level0 and ends before a side would fall below minSize: 256 × 64
// with minSize 4 gives 5 levels, the last 16 × 4. minSize must be at least 1, since with 0 the
// loop condition would hold forever. Halving rounds down, so an odd last row or column is left
// out.
std::vector<Rgba8Image> makeMipChain(const Rgba8Image& level0, MipFilter filter, uint32_t minSize) {
    std::vector<Rgba8Image> chain{level0};
    while (chain.back().width / 2 >= minSize && chain.back().height / 2 >= minSize) {
        // This reference points into the chain and dies with the push_back at the end of the loop,
        // which may move the images; dst has to be complete by then.
        const Rgba8Image& src = chain.back();
        Rgba8Image dst{src.width / 2, src.height / 2, {}};
        dst.texels.resize(static_cast<size_t>(dst.width) * dst.height * 4);
        for (uint32_t y = 0; y < dst.height; ++y) {
            for (uint32_t x = 0; x < dst.width; ++x) {
                float sum[4] = {0, 0, 0, 0};
                for (uint32_t k = 0; k < 4; ++k) {
                    const uint8_t* p = &src.texels[((2 * y + k / 2) * src.width + 2 * x + k % 2) * 4];
                    for (int c = 0; c < 4; ++c) {
                        float v = p[c] / 255.0f;
                        // Colours are averaged as linear light: two black and two white pixels
                        // give 188, where averaging the bytes would give a darker 128. Alpha is
                        // averaged as it is under all filters.
                        if (filter == MipFilter::Srgb && c < 3) {
                            v = srgbToLinear(v);
                        } else if (filter == MipFilter::Normal && c < 3) {
                            v = v * 2.0f - 1.0f;
                        }
                        sum[c] += v * 0.25f;
                    }
                }
                if (filter == MipFilter::Normal) {
                    const float len =
                        std::max(1e-6f, std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]));
                    for (int c = 0; c < 3; ++c) {
                        sum[c] = sum[c] / len * 0.5f + 0.5f;
                    }
                } else if (filter == MipFilter::Srgb) {
                    for (int c = 0; c < 3; ++c) {
                        sum[c] = linearToSrgb(sum[c]);
                    }
                }
                uint8_t* out = &dst.texels[(y * dst.width + x) * 4];
                for (int c = 0; c < 4; ++c) {
                    out[c] = toByte(sum[c]);
                }
            }
        }
        chain.push_back(std::move(dst));
    }
    return chain;
}

// Same halving and stop rule as for RGBA, but with a plain average of the stored bytes, so it
// suits linear data such as roughness or masks.
std::vector<R8Image> makeMipChain(const R8Image& level0, uint32_t minSize) {
    std::vector<R8Image> chain{level0};
    while (chain.back().width / 2 >= minSize && chain.back().height / 2 >= minSize) {
        const R8Image& src = chain.back();
        R8Image dst{src.width / 2, src.height / 2, {}};
        dst.texels.resize(static_cast<size_t>(dst.width) * dst.height);
        for (uint32_t y = 0; y < dst.height; ++y) {
            for (uint32_t x = 0; x < dst.width; ++x) {
                const uint32_t sum = src.texels[2 * y * src.width + 2 * x] +
                                     src.texels[2 * y * src.width + 2 * x + 1] +
                                     src.texels[(2 * y + 1) * src.width + 2 * x] +
                                     src.texels[(2 * y + 1) * src.width + 2 * x + 1];
                // Adding 2 rounds to nearest: 10, 10, 11 and 11 sum to 42 and give 11. The sum is
                // at most 1020, so the result fits a byte.
                dst.texels[y * dst.width + x] = static_cast<uint8_t>((sum + 2) / 4);
            }
        }
        chain.push_back(std::move(dst));
    }
    return chain;
}

} // namespace mwContent
