#pragma once

// Procedural images of the benchmark scene: tileable noise, the material texture sets (albedo,
// normal + metalness, roughness), the foliage coverage mask and the dusk sky cubemap faces, and
// their mip chains. Everything is a pure function of its arguments (fixed seeds), so the images are
// the same on every run.

#include "content/lib/BlockCompression.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace mwContent {

enum class SurfacePattern : uint32_t {
    Brick,
    Concrete,
    Asphalt,
    Paving,
    PaintedMetal,
    BareMetal,
    Wood,
    Bark,
    RoofTiles,
    Glass,
    Frosted,
    Leaves,
};

struct SurfaceRecipe {
    std::string name;
    SurfacePattern pattern = SurfacePattern::Concrete;
    std::array<float, 3> colorA{}; // linear RGB
    std::array<float, 3> colorB{}; // linear RGB, second tone of the pattern
    float roughness = 0.7f;
    float metalness = 0.0f;
    float opacity = 1.0f; // Glass and Frosted
    uint32_t seed = 1;
};

struct SurfaceImages {
    Rgba8Image albedo; // sRGB colour, alpha = opacity
    Rgba8Image normal; // rgb = tangent-space normal, a = metalness
    R8Image roughness;
    R8Image mask; // Leaves only: coverage
};

SurfaceImages makeSurface(const SurfaceRecipe& recipe, uint32_t size);

// The six faces (+X, −X, +Y, −Y, +Z, −Z) of the dusk sky, sRGB; sunDirection points towards the sun.
std::array<Rgba8Image, 6> makeSkyFaces(uint32_t size, const std::array<float, 3>& sunDirection);

// Mip chains from level 0 down to minSize (inclusive, sides halved each level).
enum class MipFilter { Linear, Srgb, Normal };
std::vector<Rgba8Image> makeMipChain(const Rgba8Image& level0, MipFilter filter, uint32_t minSize);
std::vector<R8Image> makeMipChain(const R8Image& level0, uint32_t minSize);

} // namespace mwContent
