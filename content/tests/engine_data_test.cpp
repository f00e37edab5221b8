// The engine's data files the content tool writes: the neutral colour gradient and the environment BRDF
// table, checked against their layout, an independent integration, and the renderer's upload.

#include "mwRenderer/src/tests/fake/FakeGfx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <glm/gtc/packing.hpp>

#include "content/lib/EngineData.h"
#include "mwRenderer/src/EngineTextures.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "testing/LogCapture.h"

namespace {

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Scale and bias of the table texel at (column, row).
glm::vec2 lutAt(const std::vector<uint8_t>& lut, uint32_t column, uint32_t row) {
    const size_t at = (size_t(row) * mwContent::c_brdfLutExtent + column) * 4;
    const auto half = [&](size_t i) { return glm::unpackHalf1x16(uint16_t(lut[i] | (lut[i + 1] << 8))); };
    return {half(at), half(at + 2)};
}

// Built once: the table takes a fraction of a second.
const std::vector<uint8_t>& brdfTable() {
    static const std::vector<uint8_t> table = mwContent::buildBrdfLutData();
    return table;
}

float smithSchlick(float nDotX, float k) {
    return nDotX / (nDotX * (1.0f - k) + k);
}

// The same integrals by brute force over the hemisphere of light directions (midpoint rule in cos(theta)
// and phi), with no importance sampling: a wrong sampling density shows up as a difference.
glm::vec2 hemisphereReference(float nDotV, float roughness) {
    const double pi = 3.14159265358979323846;
    const double alpha2 = std::pow(double(roughness), 4.0);
    const float k = roughness * roughness / 2.0f;
    const double vx = std::sqrt(1.0 - double(nDotV) * nDotV), vz = nDotV;
    const int steps = 1024;
    double scale = 0.0, bias = 0.0;
    for (int i = 0; i < steps; ++i) {
        const double cosL = (i + 0.5) / steps;
        const double sinL = std::sqrt(1.0 - cosL * cosL);
        for (int j = 0; j < steps; ++j) {
            const double phi = 2.0 * pi * (j + 0.5) / steps;
            double hx = sinL * std::cos(phi) + vx, hy = sinL * std::sin(phi), hz = cosL + vz;
            const double length = std::sqrt(hx * hx + hy * hy + hz * hz);
            hx /= length, hy /= length, hz /= length;
            const double vDotH = vx * hx + vz * hz;
            const double d = alpha2 / (pi * std::pow(hz * hz * (alpha2 - 1.0) + 1.0, 2.0));
            const double g = smithSchlick(nDotV, k) * smithSchlick(float(cosL), k);
            // specular BRDF without Fresnel, times cos(theta_l), times the solid angle of the cell
            const double f = d * g / (4.0 * cosL * nDotV) * cosL * (1.0 / steps) * (2.0 * pi / steps);
            const double fresnel = std::pow(1.0 - vDotH, 5.0);
            scale += (1.0 - fresnel) * f;
            bias += fresnel * f;
        }
    }
    return {float(scale), float(bias)};
}

TEST(EngineData, BuiltFilesHaveExactSizesAndMatchTheGenerator) {
    const std::vector<uint8_t> gradient = readAll(std::string(MW_CONTENT_ASSET_DIR) + "colorGradient.data");
    const std::vector<uint8_t> lut = readAll(std::string(MW_CONTENT_ASSET_DIR) + "brdfLut.data");
    EXPECT_EQ(gradient.size(), 16384u);
    EXPECT_EQ(lut.size(), 65536u);
    EXPECT_TRUE(gradient == mwContent::buildColorGradientData());
    EXPECT_TRUE(lut == brdfTable()) << "the build's table differs from a fresh run";
}

TEST(EngineData, ColorGradientIsTheIdentityGrading) {
    const std::vector<uint8_t> gradient = mwContent::buildColorGradientData();
    ASSERT_EQ(gradient.size(), 16384u);
    for (uint32_t b = 0; b < 16; ++b) {
        for (uint32_t g = 0; g < 16; ++g) {
            for (uint32_t r = 0; r < 16; ++r) {
                const size_t at = ((b * 16 + g) * 16 + r) * 4;
                const std::vector<uint8_t> texel(gradient.begin() + at, gradient.begin() + at + 4);
                ASSERT_EQ(texel,
                          (std::vector<uint8_t>{uint8_t(r * 17), uint8_t(g * 17), uint8_t(b * 17), 255}))
                    << r << "," << g << "," << b;
            }
        }
    }
}

TEST(EngineData, BrdfTableStaysInRangeWithTheKnownLimits) {
    const std::vector<uint8_t>& lut = brdfTable();
    ASSERT_EQ(lut.size(), 65536u);
    for (uint32_t row = 0; row < 128; ++row) {
        for (uint32_t column = 0; column < 128; ++column) {
            const glm::vec2 sb = lutAt(lut, column, row);
            ASSERT_TRUE(sb.x >= 0.0f && sb.y >= 0.0f && sb.x + sb.y <= 1.001f)
                << column << "," << row << ": " << sb.x << " " << sb.y;
        }
    }
    // Smooth surface seen head-on: nothing is lost and Fresnel adds nothing on top of F0.
    const glm::vec2 mirror = lutAt(lut, 127, 0);
    EXPECT_NEAR(mirror.x + mirror.y, 1.0f, 0.01f);
    EXPECT_LT(mirror.y, 0.01f);
    // Smooth surface at grazing view: Fresnel dominates.
    const glm::vec2 grazingMirror = lutAt(lut, 0, 0);
    EXPECT_GT(grazingMirror.y, grazingMirror.x);
    // At a low angle (N.V about 0.2) the total falls as the surface roughens.
    float previous = 2.0f;
    for (uint32_t row : {0u, 16u, 32u, 64u, 96u, 127u}) {
        const glm::vec2 sb = lutAt(lut, 25, row);
        EXPECT_LT(sb.x + sb.y, previous) << "row " << row;
        previous = sb.x + sb.y;
    }
    EXPECT_LT(previous, 0.6f);
}

TEST(EngineData, ImportanceSamplingMatchesHemisphereIntegration) {
    struct Case {
        float nDotV, roughness;
    };
    const Case cases[] = {{0.9f, 0.5f}, {0.5f, 0.5f}, {0.2f, 0.7f}, {0.7f, 1.0f}, {0.1f, 0.35f}};
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "N.V " << test.nDotV << " roughness " << test.roughness);
        const glm::vec2 sampled =
            mwContent::integrateEnvironmentBrdf(test.nDotV, test.roughness, mwContent::c_brdfLutSampleCount);
        const glm::vec2 reference = hemisphereReference(test.nDotV, test.roughness);
        // 1024 samples leave an error of about 0.01 at low angles
        EXPECT_NEAR(sampled.x, reference.x, 0.015f);
        EXPECT_NEAR(sampled.y, reference.y, 0.015f);
    }
}

TEST(EngineData, RendererAcceptsTheBuiltFiles) {
    fakegfx::Scope fake;
    mwRenderer::RenderResourceManager manager{fakegfx::state().manager()};
    std::vector<mwRenderer::SharedPtr<mwRenderer::Texture>> textures;
    mwRenderer::ResourcePool* pool = manager.createResourcePool(true);
    mwRenderer::createEngineTextures(pool, textures);
    pool->allocate();

    LogCapture log;
    EXPECT_TRUE(mwRenderer::uploadEngineTexturesData(manager, textures, MW_CONTENT_ASSET_DIR)) << log.text();
    EXPECT_FALSE(log.contains("", "[ERROR] ")) << log.text();
}

} // namespace
