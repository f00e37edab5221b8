/*
 * Computes two lookup textures and writes them as bare texels, so a reader has to know their
 * extents and formats beforehand. The colour gradient is filled directly from its coordinates; the
 * BRDF table runs a numerical integration for each texel and stores the results as half floats.
 * writeEngineDataFiles creates the directory, then builds and writes one file after the other.
 */
#include "content/lib/EngineData.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <glm/geometric.hpp>
#include <glm/gtc/packing.hpp>
#include <glm/vec3.hpp>

namespace mwContent {

namespace {

constexpr float c_pi = 3.14159265358979f;

// Van der Corput radical inverse in base 2.
float radicalInverse(uint32_t bits) {
    // Swapping halves, then single bits, pairs, nibbles and bytes reverses all 32 bits.
    bits = (bits << 16u) | (bits >> 16u);
    bits = ((bits & 0x55555555u) << 1u) | ((bits & 0xAAAAAAAAu) >> 1u);
    bits = ((bits & 0x33333333u) << 2u) | ((bits & 0xCCCCCCCCu) >> 2u);
    bits = ((bits & 0x0F0F0F0Fu) << 4u) | ((bits & 0xF0F0F0F0u) >> 4u);
    bits = ((bits & 0x00FF00FFu) << 8u) | ((bits & 0xFF00FF00u) >> 8u);
    // The factor is 2^-32, which turns the reversed bits into a fraction: 1 becomes 0.5, 2 becomes
    // 0.25 and 3 becomes 0.75.
    return float(bits) * 2.3283064365386963e-10f;
}

float smithSchlick(float nDotX, float k) {
    return nDotX / (nDotX * (1.0f - k) + k);
}

// The low byte goes first whatever the host's byte order: 1.0 is 0x3C00 and is stored as 00 3C.
void appendHalf(std::vector<uint8_t>& out, float value) {
    const uint16_t half = glm::packHalf1x16(value);
    out.push_back(uint8_t(half & 0xffu));
    out.push_back(uint8_t(half >> 8u));
}

bool writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string& error) {
    // The temporary file lies beside the target, so the rename stays within one directory.
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // A failed open ends up here too, because writing to an unopened stream sets its error
        // state.
        if (!out) {
            error = "cannot write " + temporary.string();
            std::error_code ec;
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    std::error_code ec;
    // The stream went out of scope above and is closed before the file is renamed.
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        // The message is built before the removal, which overwrites ec.
        error = "cannot rename " + temporary.string() + ": " + ec.message();
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

} // namespace

std::vector<uint8_t> buildColorGradientData() {
    const uint32_t n = c_colorGradientExtent;
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(n) * n * n * 4);
    for (uint32_t b = 0; b < n; ++b) {
        for (uint32_t g = 0; g < n; ++g) {
            for (uint32_t r = 0; r < n; ++r) {
                // With 16 steps this is exactly 17 per step, from 0 to 255, without rounding. Red
                // varies fastest because its loop is innermost.
                bytes.push_back(uint8_t(r * 255 / (n - 1)));
                bytes.push_back(uint8_t(g * 255 / (n - 1)));
                bytes.push_back(uint8_t(b * 255 / (n - 1)));
                bytes.push_back(255);
            }
        }
    }
    return bytes;
}

// Both nDotV and sampleCount must be above zero, since the result is divided by them. Schlick's
// Fresnel term F0 + (1 - F0) * f equals F0 * (1 - f) + f, so two sums that do not depend on F0 are
// enough.
glm::vec2 integrateEnvironmentBrdf(float nDotV, float roughness, uint32_t sampleCount) {
    // The normal is +z; the view lies in the xz plane.
    const glm::vec3 v(std::sqrt(std::max(0.0f, 1.0f - nDotV * nDotV)), 0.0f, nDotV);
    const float alpha = roughness * roughness;
    const float alpha2 = alpha * alpha;
    const float k = alpha / 2.0f;
    double scale = 0.0, bias = 0.0;
    for (uint32_t i = 0; i < sampleCount; ++i) {
        const float u = (float(i) + 0.5f) / float(sampleCount);
        const float w = radicalInverse(i);
        // GGX half vector, sampled with pdf D(h) * (n.h).
        const float phi = 2.0f * c_pi * w;
        // Inverts the GGX distribution. At roughness 1 it reduces to sqrt(1 - u), so u = 0.75
        // gives a cosine of 0.5; lower roughness draws the half vectors towards the normal.
        const float cosTheta = std::sqrt((1.0f - u) / (1.0f + (alpha2 - 1.0f) * u));
        const float sinTheta = std::sqrt(std::max(0.0f, 1.0f - cosTheta * cosTheta));
        const glm::vec3 h(sinTheta * std::cos(phi), sinTheta * std::sin(phi), cosTheta);
        // Reflects the view direction about the half vector to get the light direction.
        const glm::vec3 l = 2.0f * glm::dot(v, h) * h - v;
        const float nDotL = l.z;
        const float nDotH = h.z;
        const float vDotH = std::max(glm::dot(v, h), 0.0f);
        // Directions below the surface add nothing but still count in the final division by
        // sampleCount. The test also keeps nDotH from being a zero divisor.
        if (nDotL <= 0.0f || nDotH <= 0.0f) {
            continue;
        }
        // Specular term over the sample's pdf, with the Fresnel factor split off.
        const float g = smithSchlick(nDotV, k) * smithSchlick(nDotL, k);
        // D, the factor 4 and nDotL cancel between the BRDF, the cosine and the pdf D * nDotH / (4
        // * vDotH), leaving this quotient.
        const float weight = g * vDotH / (nDotH * nDotV);
        const float fresnel = std::pow(1.0f - vDotH, 5.0f);
        scale += double((1.0f - fresnel) * weight);
        bias += double(fresnel * weight);
    }
    return glm::vec2(float(scale / sampleCount), float(bias / sampleCount));
}

std::vector<uint8_t> buildBrdfLutData() {
    const uint32_t n = c_brdfLutExtent;
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(n) * n * 4);
    for (uint32_t row = 0; row < n; ++row) {
        // Sampling at texel centres keeps both inputs off zero: the smallest is 0.5 / 128, about
        // 0.0039.
        const float roughness = (float(row) + 0.5f) / float(n);
        for (uint32_t column = 0; column < n; ++column) {
            const float nDotV = (float(column) + 0.5f) / float(n);
            const glm::vec2 sb = integrateEnvironmentBrdf(nDotV, roughness, c_brdfLutSampleCount);
            appendHalf(bytes, std::clamp(sb.x, 0.0f, 1.0f));
            appendHalf(bytes, std::clamp(sb.y, 0.0f, 1.0f));
        }
    }
    return bytes;
}

bool writeEngineDataFiles(const std::string& directory, std::string& error) {
    const std::filesystem::path dir(directory);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + directory + ": " + ec.message();
        return false;
    }
    // && stops at the first failure: the BRDF table is not computed if the gradient could not be
    // written, and a gradient already written stays if the table fails.
    return writeFile(dir / c_colorGradientFileName, buildColorGradientData(), error) &&
           writeFile(dir / c_brdfLutFileName, buildBrdfLutData(), error);
}

} // namespace mwContent
