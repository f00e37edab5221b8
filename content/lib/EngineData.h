#pragma once

// The engine's two data files, read by the renderer into its built-in textures:
//
//   "colorGradient.data"  16 x 16 x 16 RGBA8 texels, red along x, green along y, blue along z, rows and
//                         slices in order: the neutral grading (each texel holds its own coordinate).
//                         A sampler that maps a colour c to c * 15/16 + 0.5/16 reproduces c exactly.
//   "brdfLut.data"        128 x 128 RG16-float texels: the split-sum environment BRDF. Column i is
//                         N.V = (i + 0.5) / 128, row j the roughness (j + 0.5) / 128; red is the scale and
//                         green the bias applied to F0 (specular = F0 * scale + bias).

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

namespace mwContent {

inline constexpr uint32_t c_colorGradientExtent = 16;
inline constexpr uint32_t c_brdfLutExtent = 128;
inline constexpr uint32_t c_brdfLutSampleCount = 1024;
inline constexpr char c_colorGradientFileName[] = "colorGradient.data";
inline constexpr char c_brdfLutFileName[] = "brdfLut.data";

// The neutral colour gradient: 16384 bytes.
std::vector<uint8_t> buildColorGradientData();

// Scale (x) and bias (y) of the environment BRDF for one view angle and perceptual roughness, from
// sampleCount importance-sampled GGX directions (Hammersley points, Smith-Schlick visibility with
// k = roughness^2 / 2).
glm::vec2 integrateEnvironmentBrdf(float nDotV, float roughness, uint32_t sampleCount);

// The BRDF table: 65536 bytes of little-endian half floats.
std::vector<uint8_t> buildBrdfLutData();

// Writes both files into directory (created when missing), each through a temporary file and a rename.
bool writeEngineDataFiles(const std::string& directory, std::string& error);

} // namespace mwContent
