// The cascaded directional-light projector: split generation, configuration defaults, and the cascades'
// fitting, depth extension, texel sizes, distance ranges and texel snapping against hand-computed boxes.

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/renderpipeline/CascadedProjector.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cmath>
#include <vector>

using namespace mwRenderer;

namespace {

// Walks the 16 floats in glm's column-major order, so a failing element i sits in column i / 4,
// row i % 4; element 14, for example, is the z translation. The tolerance is absolute, and passing
// 0 demands equal values.
void expectMatNear(glm::mat4 const& actual, glm::mat4 const& expected, float tolerance) {
    float const* a = glm::value_ptr(actual);
    float const* e = glm::value_ptr(expected);
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(a[i], e[i], tolerance) << "element " << i;
    }
}

// Held in light space, where the light looks along -z. A larger z is therefore nearer the light,
// and max.z is the side that the depth extension moves.
struct Box {
    glm::vec3 min, max;
};

// The light-space box behind a cascade's projection (platform NDC x orthographic crop).
Box boxOfProjection(glm::mat4 const& projection) {
    // Removing the platform's NDC conversion leaves a plain orthographic matrix: a scale on the
    // diagonal and an offset in column 3. The inversion below relies on this, so it does not work
    // for perspective or rotated matrices.
    glm::mat4 const K = glm::inverse(getFromEngineToPlatformNDC()) * projection;
    Box b;
    for (int a = 0; a < 2; ++a) {
        // Solves scale * x + offset = -1 for the lower edge, and = 1 for the upper one. A box from
        // -6 to 6 has scale 1/6 and offset 0, which gives back -6 and 6.
        b.min[a] = (-1.0f - K[3][a]) / K[a][a];
        b.max[a] = (1.0f - K[3][a]) / K[a][a];
    }
    // z = max.z maps to -1 and z = min.z to +1.
    b.max.z = (-1.0f - K[3][2]) / K[2][2];
    // The z scale is negative. For z from -11 to 99 it is -2/110 with offset 0.8, so (1 - 0.8) /
    // (-2/110) returns -11.
    b.min.z = (1.0f - K[3][2]) / K[2][2];
    return b;
}

LightData directionalLight(glm::vec3 direction) {
    LightData data;
    // The entry has to exist before index 0 is written below.
    data.addEntry(0, 1);
    // Stored at the length given; ConfigurationDefaults passes a vector of length 3 to show that
    // the projector normalises it.
    data.directionIntensityFalloff[0].direction = direction;
    return data;
}

std::vector<ShadowMapFrustumDistribution> cascades(std::uint32_t count, std::uint32_t w, std::uint32_t h) {
    std::vector<ShadowMapFrustumDistribution> d(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each cascade gets the same w x h area at offset (0, 0), told apart by the index i.
        d[i] = {0, 0, w, h, i};
    }
    return d;
}

// A camera at the origin looking along -z, 90 degrees, aspect 1, near 1, far 11: 10 units deep, near
// corners (+-1, +-1, -1), far corners (+-11, +-11, -11).
glm::mat4 const kWideCamera = glm::perspective(glm::radians(90.0f), 1.0f, 1.0f, 11.0f);

TEST(ProjectorCascadedTest, GeneratedSplits) {
    struct Case {
        std::uint32_t count;
        float lambda;
        std::vector<glm::vec2> expected;
    };
    // The expected values fit lambda * uniform + (1 - lambda) * logarithmic, with the logarithmic
    // part running from 1 to 100. For three cascades and lambda 0.2, the first split is 0.2 *
    // 0.3333 + 0.8 * (4.6416 - 1) / 99 = 0.0961.
    Case const cases[] = {
        {2, 1.0f, {{0, 0.5f}, {0.5f, 1}}},
        {2, 0.0f, {{0, 9.0f / 99.0f}, {9.0f / 99.0f, 1}}},
        {3, 0.2f, {{0, 0.0961f}, {0.0961f, 0.2993f}, {0.2993f, 1}}},
        {1, 0.5f, {{0, 1}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " lambda " << c.lambda);
        // One element more than requested, filled with a value no split can take, so that a write
        // past the end shows up.
        std::vector<glm::vec2> out(c.count + 1, glm::vec2(-7.0f));
        ShadowMapCascadedProjector::generateSplits(c.count, c.lambda, out.data());
        for (std::uint32_t i = 0; i < c.count; ++i) {
            EXPECT_NEAR(out[i].x, c.expected[i].x, 1e-4f) << "cascade " << i;
            EXPECT_NEAR(out[i].y, c.expected[i].y, 1e-4f) << "cascade " << i;
        }
        EXPECT_EQ(out[c.count], glm::vec2(-7.0f)) << "wrote past the count";
    }
}

TEST(ProjectorCascadedTest, ConfigurationDefaults) {
    ShadowMapCascadedProjector p;
    EXPECT_EQ(p.maxShadowDistance, 500.0f);
    EXPECT_EQ(p.cascadeOverlap, 0.001f);
    EXPECT_EQ(p.lightSpaceDepthExtension, 100.0f);
    EXPECT_TRUE(p.stabilisation);

    std::vector<ShadowMapFrustumDistribution> d = cascades(2, 1024, 512);
    p.setFrustumCountAndResolutions(2, d.data());
    ASSERT_EQ(p.getCascadeCount(), 2u);
    EXPECT_EQ(p.getResolution(1), glm::uvec2(1024, 512));
    // Setting the count also fills in default splits: half of the logarithmic 9/99 plus half of
    // the uniform 0.5, about 0.2955.
    EXPECT_NEAR(p.getSplitPoints(0).y, 0.5f * (9.0f / 99.0f) + 0.25f, 1e-6f); // lambda 0.5
    EXPECT_EQ(p.getShadowDepthBiasParams(1), glm::vec3(0.0002f, 0.5f, 0.0005f));

    p.setShadowDepthBiasParams(1, 1, 2, 3);
    EXPECT_EQ(p.getShadowDepthBiasParams(1), glm::vec3(1, 2, 3));
    LightData light = directionalLight({0, -3, 0});
    p.setLight(&light, 0);
    EXPECT_EQ(p.getLightDirection(), glm::vec3(0, -1, 0));
}

TEST(ProjectorCascadedTest, TightFitOfOneAndTwoCascades) {
    ShadowMapCascadedProjector p;
    // Without stabilisation the box hugs the corners of the slice, so its edges can be worked out
    // by hand.
    p.stabilisation = false;
    LightData light = directionalLight({0, 0, -1}); // light space = world space
    p.setLight(&light, 0);

    // 22 texels across a box 22 units wide make one texel exactly one world unit.
    std::vector<ShadowMapFrustumDistribution> one = cascades(1, 22, 22);
    p.setFrustumCountAndResolutions(1, one.data());
    glm::vec2 const whole(0, 1);
    // Takes a bare pointer without a length, so the cascade count must be set first. That call
    // also installs default splits, which would replace these if the order were reversed.
    p.setSplitPoints(&whole);
    p.calculateCascades(glm::vec3(0), glm::mat4(1.0f), kWideCamera);
    // glm::ortho takes its depth limits as distances along -z, so a box with z from -11 to 99
    // becomes near -99 and far 11.
    glm::mat4 const E = getFromEngineToPlatformNDC();
    // Box (-11, -11, -11) .. (11, 11, -1 + 100).
    expectMatNear(p.getFrustumProjectionMatrix(0),
                  E * glm::ortho(-11.0f, 11.0f, -11.0f, 11.0f, -99.0f, 11.0f), 1e-5f);
    expectMatNear(p.getCasterMatrixForFrustum(0), p.getFrustumProjectionMatrix(0), 1e-6f);
    expectMatNear(p.getReceiverMatrixForFrustum(0), p.getCasterMatrixForFrustum(0), 0.0f);
    expectMatNear(p.getFrustumViewMatrix(0), glm::mat4(1.0f), 0.0f);
    EXPECT_NEAR(p.getWorldTexelSize(0).x, 1.0f, 1e-5f);
    EXPECT_NEAR(p.getWorldTexelSize(0).y, 1.0f, 1e-5f);
    EXPECT_NEAR(p.getDistanceRange(0).x, 0.0f, 1e-6f);
    // Distances count from the near plane, not from the camera: the far plane at 11 gives 11 - 1 =
    // 10.
    EXPECT_NEAR(p.getDistanceRange(0).y, 10.0f, 1e-4f);

    std::vector<ShadowMapFrustumDistribution> two = cascades(2, 22, 22);
    p.setFrustumCountAndResolutions(2, two.data());
    glm::vec2 const halves[2] = {{0, 0.5f}, {0.5f, 1}};
    p.setSplitPoints(halves);
    p.calculateCascades(glm::vec3(0), glm::mat4(1.0f), kWideCamera);
    struct Expected {
        Box box;
        glm::vec2 range;
    };
    // Cascade 0 covers z -1 .. -6; cascade 1 starts the overlap 0.001 before that, at z = -5.999.
    Expected const expected[2] = {
        {{{-6, -6, -6}, {6, 6, 99}}, {0, 5}},
        {{{-11, -11, -11}, {11, 11, 94.001f}}, {5, 10}},
    };
    for (std::uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(testing::Message() << "cascade " << i);
        Box const b = boxOfProjection(p.getFrustumProjectionMatrix(i));
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(b.min[a], expected[i].box.min[a], 1e-3f) << "min " << a;
            EXPECT_NEAR(b.max[a], expected[i].box.max[a], 1e-3f) << "max " << a;
        }
        // Cascade 0 is 12 units wide over 22 texels, about 0.545 per texel; cascade 1 is 22 wide,
        // so 1.
        EXPECT_NEAR(p.getWorldTexelSize(i).x, (expected[i].box.max.x - expected[i].box.min.x) / 22.0f, 1e-4f);
        EXPECT_NEAR(p.getDistanceRange(i).x, expected[i].range.x, 1e-4f);
        // The overlap widens the box but not the reported range. Cascade 1 still starts at 5 here,
        // and the tolerance is tight enough to notice a shift of 0.001.
        EXPECT_NEAR(p.getDistanceRange(i).y, expected[i].range.y, 1e-4f);
    }
}

TEST(ProjectorCascadedTest, LightSpaceOfADownwardLightAndAMovedCamera) {
    ShadowMapCascadedProjector p;
    p.stabilisation = false;
    LightData light = directionalLight({0, -1, 0});
    p.setLight(&light, 0);
    // The resolution matches the 22 x 10 light-space box, so both texel sizes come out as 1
    // although the box is not square.
    std::vector<ShadowMapFrustumDistribution> one = cascades(1, 22, 10);
    p.setFrustumCountAndResolutions(1, one.data());
    glm::vec2 const whole(0, 1);
    p.setSplitPoints(&whole);
    // The camera stands at (0, 0, 5): the frustum's world z runs from 4 to -6.
    glm::mat4 const view = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5));
    p.calculateCascades(glm::vec3(0, 0, 5), view, kWideCamera);

    // Light space takes (x, y, z) to (x, -z, y): the frustum spans x -11..11, y -4..6, z -11..11.
    Box const b = boxOfProjection(p.getFrustumProjectionMatrix(0));
    glm::vec3 const min(-11, -4, -11);
    // The top of the frustum is at world y = 11, which becomes light-space z; the depth extension
    // of 100 raises it to 111.
    glm::vec3 const max(11, 6, 111);
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(b.min[a], min[a], 1e-3f) << "min " << a;
        EXPECT_NEAR(b.max[a], max[a], 1e-3f) << "max " << a;
    }
    EXPECT_NEAR(p.getWorldTexelSize(0).x, 1.0f, 1e-5f);
    EXPECT_NEAR(p.getWorldTexelSize(0).y, 1.0f, 1e-5f);
    // A world point below the camera's far end lands in the caster's clip space where the box says.
    glm::vec4 const clip = p.getCasterMatrixForFrustum(0) * glm::vec4(11, 0, -6, 1);
    EXPECT_NEAR(clip.x / clip.w, 1.0f, 1e-5f);
    // World z = -6 becomes light-space y = 6, the upper edge of the box, so this evaluates to 1.
    EXPECT_NEAR(clip.y / clip.w, 2.0f * (6.0f - (-4.0f)) / 10.0f - 1.0f, 1e-5f);
    // The box is 122 deep and centred on z = 50. Height 0 gives 100 / 122 = 0.82 in the -1 to 1
    // range, and the outer half-scale and offset move it to about 0.91 in the platform's 0 to 1
    // depth.
    EXPECT_NEAR(clip.z / clip.w, 0.5f * (-2.0f * (0.0f - 50.0f) / 122.0f) + 0.5f, 1e-5f);
}

TEST(ProjectorCascadedTest, HighEndCascadesAreClampedSnappedAndStable) {
    ShadowMapCascadedProjector p;
    // Far shorter than the camera's 1000 units of depth, so the splits become fractions of 80.
    // Stabilisation stays at its default, on.
    p.maxShadowDistance = 80.0f;
    LightData light = directionalLight(glm::normalize(glm::vec3(1, -2, -1)));
    p.setLight(&light, 0);
    std::vector<ShadowMapFrustumDistribution> d = cascades(3, 2048, 2048);
    p.setFrustumCountAndResolutions(3, d.data());
    glm::vec2 splits[3];
    ShadowMapCascadedProjector::generateSplits(3, 0.2f, splits);
    p.setSplitPoints(splits);

    // 1000 units deep.
    glm::mat4 const camera = glm::perspective(glm::radians(60.0f), 16.0f / 9.0f, 0.1f, 1000.1f);
    glm::mat4 const view = glm::lookAt(glm::vec3(13.3f, 4.1f, -7.7f), glm::vec3(0, 0, 0), glm::vec3(0, 1, 0));
    p.calculateCascades(glm::vec3(0), view, camera);

    // Split fractions times 80: 0.0961 * 80 = 7.69 and 0.2993 * 80 = 23.94.
    glm::vec2 const ranges[3] = {{0, 7.69f}, {7.69f, 23.94f}, {23.94f, 80}};
    std::vector<glm::vec2> texels;
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(testing::Message() << "cascade " << i);
        EXPECT_NEAR(p.getDistanceRange(i).x, ranges[i].x, 0.01f);
        EXPECT_NEAR(p.getDistanceRange(i).y, ranges[i].y, 0.01f);
        glm::vec2 const texel = p.getWorldTexelSize(i);
        texels.push_back(texel);
        Box const b = boxOfProjection(p.getFrustumProjectionMatrix(i));
        for (int a = 0; a < 2; ++a) {
            // Dividing an edge by the texel size gives its position in texels, which snapping
            // makes a whole number. The tolerance of 0.02 texels absorbs the rounding error of
            // recovering the box from the matrix.
            float const lo = b.min[a] / texel[a];
            float const hi = b.max[a] / texel[a];
            EXPECT_NEAR(lo, std::round(lo), 0.02f) << "min " << a << " not on the texel grid";
            EXPECT_NEAR(hi, std::round(hi), 0.02f) << "max " << a << " not on the texel grid";
        }
        // The unsnapped box is a cube around the slice's bounding sphere.
        EXPECT_NEAR(texel.x, texel.y, 1e-5f * texel.x);
    }
    EXPECT_LT(texels[0].x, texels[1].x);
    EXPECT_LT(texels[1].x, texels[2].x);

    // Turning the camera in place keeps every texel size.
    glm::mat4 const turned = glm::rotate(glm::mat4(1.0f), 1.1f, glm::vec3(0.3f, 1, 0.2f)) * view;
    p.calculateCascades(glm::vec3(0), turned, camera);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(p.getWorldTexelSize(i).x, texels[i].x, 1e-4f * texels[i].x) << "cascade " << i;
    }
}

TEST(ProjectorCascadedTest, NoCascadesComputesNothing) {
    ShadowMapCascadedProjector p;
    // A null pointer is accepted here because a count of 0 leaves no entries to read.
    p.setFrustumCountAndResolutions(0, nullptr);
    p.calculateCascades(glm::vec3(0), glm::mat4(1.0f), kWideCamera);
    EXPECT_EQ(p.getCascadeCount(), 0u);
}

} // namespace
