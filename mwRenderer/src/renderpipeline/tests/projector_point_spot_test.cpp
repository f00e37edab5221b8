// Point- and spot-light shadow frusta: the cube faces' look directions, up vectors and depth range (the
// platform's [0, 1], as for the cascades), the spot cone's projection, lights whose radius leaves no
// usable frustum, and the culling of shadow casters by every projector kind over a small render set
// (visible bit, strict sphere test, the point light's range pre-pass, strided outputs).

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/renderpipeline/CascadedProjector.h"
#include "mwRenderer/src/renderpipeline/PointLightProjector.h"
#include "mwRenderer/src/renderpipeline/SpotLightProjector.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace mwRenderer;

namespace {

LightData pointLight(glm::vec3 position, float radius) {
    LightData data;
    data.addEntry(0, 1);
    data.positionAndRadius[0] = glm::vec4(position, radius);
    return data;
}

LightData spotLight(glm::vec3 position, float radius, glm::vec3 direction, float outerCosine) {
    LightData data;
    data.addEntry(0, 1);
    data.positionAndRadius[0] = glm::vec4(position, radius);
    data.directionIntensityFalloff[0].direction = direction;
    data.directionIntensityFalloff[0].falloff = glm::vec2(outerCosine + 0.05f, outerCosine);
    return data;
}

glm::vec3 ndc(glm::mat4 const& m, glm::vec3 const& p) {
    glm::vec4 const c = m * glm::vec4(p, 1.0f);
    return glm::vec3(c) / c.w;
}

bool insideClip(glm::mat4 const& m, glm::vec3 const& p) {
    glm::vec4 const c = m * glm::vec4(p, 1.0f);
    return c.w > 0 && std::fabs(c.x) <= c.w && std::fabs(c.y) <= c.w && c.z >= 0 && c.z <= c.w;
}

TEST(ProjectorPointSpotTest, PointLightFacesLookAlongTheirAxes) {
    ShadowMapPointLightProjector p;
    LightData light = pointLight({0, 0, 0}, 10.0f);
    p.setLight(&light, 0);
    p.calculateShadowFrustums();

    struct Face {
        glm::vec3 direction;
        glm::vec3 up;
    };
    Face const faces[6] = {
        {{1, 0, 0}, {0, 1, 0}},  {{-1, 0, 0}, {0, 1, 0}}, {{0, 1, 0}, {1, 0, 0}},
        {{0, -1, 0}, {1, 0, 0}}, {{0, 0, 1}, {0, 1, 0}},  {{0, 0, -1}, {0, 1, 0}},
    };
    for (std::uint32_t j = 0; j < 6; ++j) {
        SCOPED_TRACE(testing::Message() << "face " << j);
        EXPECT_EQ(ShadowMapPointLightProjector::getFaceDirection(j), faces[j].direction);
        glm::mat4 const& view = p.getFrustumViewMatrix(j);
        // Rows of the view: side, up, -forward.
        glm::vec3 const up(view[0][1], view[1][1], view[2][1]);
        glm::vec3 const back(view[0][2], view[1][2], view[2][2]);
        EXPECT_EQ(up, faces[j].up);
        EXPECT_EQ(back, -faces[j].direction);

        glm::mat4 const& caster = p.getCasterMatrixForFrustum(j);
        EXPECT_EQ(caster, p.getFrustumProjectionMatrix(j) * view);
        // A point 5 along the face's axis lies at the centre of its clip space; a point on the near
        // plane at depth 0; the light's range at depth 1.
        glm::vec3 const centre = ndc(caster, 5.0f * faces[j].direction);
        EXPECT_NEAR(centre.x, 0.0f, 1e-6f);
        EXPECT_NEAR(centre.y, 0.0f, 1e-6f);
        EXPECT_NEAR(ndc(caster, 0.001f * faces[j].direction).z, 0.0f, 1e-4f);
        EXPECT_NEAR(ndc(caster, 10.0f * faces[j].direction).z, 1.0f, 1e-5f);
        // The point in front of this face is behind or outside every other face.
        for (std::uint32_t k = 0; k < 6; ++k) {
            EXPECT_EQ(insideClip(p.getCasterMatrixForFrustum(k), 5.0f * faces[j].direction), k == j)
                << "tested in face " << k;
        }
    }
    glm::vec4 const behind = p.getCasterMatrixForFrustum(1) * glm::vec4(5, 0, 0, 1);
    EXPECT_LT(behind.w, 0.0f);
    EXPECT_EQ(p.getReceiverMatrixForFrustum(2), p.getCasterMatrixForFrustum(2));
    EXPECT_EQ(p.getWorldTexelSize(3), glm::vec2(1, 1));
    EXPECT_EQ(p.getShadowDepthBiasParams(), glm::vec3(0.00001f, 0.001f, 0.00002f));
}

TEST(ProjectorPointSpotTest, SpotLightConeProjection) {
    struct Case {
        float outerCosine;
        float expectedScale;
        glm::vec3 direction;
        glm::vec3 expectedUp;
    };
    Case const cases[] = {
        {std::cos(glm::radians(45.0f)), 1.0f, {0, 0, -1}, {0, 1, 0}},
        {std::cos(glm::radians(30.0f)), std::sqrt(3.0f), {0, -2, 0}, {1, 0, 0}},
        {std::cos(glm::radians(60.0f)), 1.0f / std::sqrt(3.0f), {1, 0, 1}, {0, 1, 0}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "outer cosine " << c.outerCosine);
        ShadowMapSpotLightProjector p;
        glm::vec3 const position(2, 3, 4);
        LightData light = spotLight(position, 20.0f, c.direction, c.outerCosine);
        p.setLight(&light, 0);
        p.calculateShadowFrustum(glm::vec3(100), glm::mat4(2.0f), glm::mat4(3.0f));
        glm::mat4 const& proj = p.getFrustumProjectionMatrix(7);
        EXPECT_TRUE(p.hasUsableFrustum());
        EXPECT_NEAR(proj[0][0], c.expectedScale, 1e-5f);
        EXPECT_NEAR(proj[1][1], c.expectedScale, 1e-5f);
        glm::mat4 const& view = p.getFrustumViewMatrix();
        EXPECT_EQ(glm::vec3(view[0][1], view[1][1], view[2][1]), c.expectedUp);
        EXPECT_EQ(p.getCasterMatrixForFrustum(), proj * view);

        glm::vec3 const axis = glm::normalize(c.direction);
        glm::vec3 const onAxis = ndc(p.getCasterMatrixForFrustum(), position + 5.0f * axis);
        EXPECT_NEAR(onAxis.x, 0.0f, 1e-5f);
        EXPECT_NEAR(onAxis.y, 0.0f, 1e-5f);
        EXPECT_NEAR(ndc(p.getCasterMatrixForFrustum(), position + 0.01f * axis).z, 0.0f, 1e-3f);
        EXPECT_NEAR(ndc(p.getCasterMatrixForFrustum(), position + 20.0f * axis).z, 1.0f, 1e-4f);
    }
}

// A render set of spheres in one or two material groups; primitive i has sphere i.
struct CasterSet {
    explicit CasterSet(std::vector<glm::vec4> s, std::vector<bool> visible = {}) : spheres(std::move(s)) {
        masks.assign(spheres.size(), RenderSet::kVisibleBit);
        for (std::size_t i = 0; i < visible.size(); ++i) {
            if (!visible[i]) {
                masks[i] = 0;
            }
        }
        RenderSet::RenderSetData data;
        data.worldBoundingSpheres = spheres.data();
        data.visibilityMasks = masks.data();
        std::vector<RenderSet::RenderElement> elements;
        for (std::size_t i = 0; i < spheres.size(); ++i) {
            // Primitive indices run backwards, so that handle order and primitive order differ.
            elements.emplace_back(nullptr, nullptr, static_cast<std::uint32_t>(spheres.size() - 1 - i));
        }
        set = std::make_unique<RenderSet>(data, elements.size(), elements.data());
        // Two groups: handles in reverse order, split after the first two.
        for (std::size_t i = 0; i < spheres.size(); ++i) {
            handles.push_back(spheres.size() - 1 - i);
        }
        std::uint64_t const first = std::min<std::uint64_t>(2, handles.size());
        groups.push_back({nullptr, handles.data(), first});
        groups.push_back({nullptr, handles.data() + first, handles.size() - first});
    }

    // The sorted position k holds primitive k (handle n-1-k has primitive k).
    LightProjector::SortedElements sorted() const { return {set.get(), groups.data(), groups.size()}; }

    std::vector<glm::vec4> spheres;
    std::vector<std::uint32_t> masks;
    std::unique_ptr<RenderSet> set;
    std::vector<std::uint64_t> handles;
    std::vector<RenderElementByMaterialSorter::PerMaterialEntry> groups;
};

TEST(ProjectorPointSpotTest, PointLightCullingUsesRangeAndFaces) {
    ShadowMapPointLightProjector p;
    LightData light = pointLight({0, 0, 0}, 10.0f);
    p.setLight(&light, 0);
    p.calculateShadowFrustums();

    CasterSet casters(
        {
            {5, 0, 0, 1},     // 0: in front of +X
            {0, -4, 0, 0.5f}, // 1: in front of -Y
            {9, 9, 0, 1},     // 2: inside the +X and +Y frusta by the planes, but beyond the light's reach
            {0, 0, 3, 1},     // 3: in front of +Z, but not visible
            {0, 0, -30, 1},   // 4: far away
            {0, 0, 0, 2},     // 5: around the light: touches every face
        },
        {true, true, true, false, true, true});

    std::uint32_t const expected[6][6] = {
        {1, 0, 0, 0, 0, 1}, // +X
        {0, 0, 0, 0, 0, 1}, // -X
        {0, 0, 0, 0, 0, 1}, // +Y
        {0, 1, 0, 0, 0, 1}, // -Y
        {0, 0, 0, 0, 0, 1}, // +Z
        {0, 0, 0, 0, 0, 1}, // -Z
    };
    // Stride 2 over pre-filled memory: every entry of every face is written, nothing in between.
    std::vector<std::uint32_t> memory(6 * 12, 0xAAAAAAAAu);
    LightProjector::CullOutput outputs[6];
    for (int f = 0; f < 6; ++f) {
        outputs[f] = {memory.data() + f * 12, 2};
    }
    p.cullElementsToFrustums(casters.sorted(), outputs, 6);
    for (int f = 0; f < 6; ++f) {
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(memory[f * 12 + 2 * k], expected[f][k]) << "face " << f << " element " << k;
            EXPECT_EQ(memory[f * 12 + 2 * k + 1], 0xAAAAAAAAu) << "face " << f << " gap " << k;
        }
    }
}

TEST(ProjectorPointSpotTest, SpotAndCascadeCullingTestVisibilityAndSpheresStrictly) {
    // A spot light at the origin looking along -z with a 90 degree cone, reaching 20.
    ShadowMapSpotLightProjector spot;
    LightData light = spotLight({0, 0, 0}, 20.0f, {0, 0, -1}, std::cos(glm::radians(45.0f)));
    spot.setLight(&light, 0);
    spot.calculateShadowFrustum(glm::vec3(0), glm::mat4(1.0f), glm::mat4(1.0f));

    float const r = std::sqrt(2.0f);
    CasterSet casters(
        {
            {0, 0, -10, 1},   // 0: inside
            {0, 0, -10, 1},   // 1: inside, not visible
            {-13, 0, -10, r}, // 2: outside the cone side by more than its radius
            {-11, 0, -10, r}, // 3: its centre is outside, the sphere reaches in
            {0, 0, 5, 1},     // 4: behind the light
        },
        {true, false, true, true, true});
    std::vector<std::uint32_t> out(5, 7);
    LightProjector::CullOutput const output{out.data(), 1};
    spot.cullElementsToFrustums(casters.sorted(), &output, 1);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 0, 0, 1, 0}));

    // A sphere touching a cascade's side plane from outside by exactly its radius is culled: the box
    // x -8..8 of an orthographic cascade (powers of two keep the planes exact).
    ShadowMapCascadedProjector cascaded;
    cascaded.stabilisation = false;
    cascaded.lightSpaceDepthExtension = 0.0f;
    LightData sun;
    sun.addEntry(0, 1);
    sun.directionIntensityFalloff[0].direction = glm::vec3(0, 0, -1);
    cascaded.setLight(&sun, 0);
    ShadowMapFrustumDistribution const one{0, 0, 16, 16, 0};
    cascaded.setFrustumCountAndResolutions(1, &one);
    glm::vec2 const whole(0, 1);
    cascaded.setSplitPoints(&whole);
    cascaded.calculateCascades(glm::vec3(0), glm::mat4(1.0f),
                               glm::ortho(-8.0f, 8.0f, -8.0f, 8.0f, 0.0f, 16.0f));

    CasterSet edge(
        {
            {10, 0, -8, 2},   // n . c + w = -2 = -r: culled
            {9.5f, 0, -8, 2}, // reaches 0.5 in
            {0, 0, -8, 1},
        },
        {true, true, false});
    std::vector<std::uint32_t> cascadeOut(3, 7);
    LightProjector::CullOutput const cascadeOutput{cascadeOut.data(), 1};
    cascaded.cullElementsToFrustums(edge.sorted(), &cascadeOutput, 1);
    EXPECT_EQ(cascadeOut, (std::vector<std::uint32_t>{0, 1, 0}));
}

bool allFinite(glm::mat4 const& m) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            if (!std::isfinite(m[c][r])) {
                return false;
            }
        }
    }
    return true;
}

// A radius at or below the near distance would divide by zero in the projection: such a light (and a
// projector that never got a light) has no usable frustum, finite matrices and draws nothing, even a
// caster right around it.
TEST(ProjectorPointSpotTest, RadiusNotBeyondNearGivesNoFrustum) {
    float const nan = std::nanf("");
    struct Case {
        float radius;
        bool usable;
    };
    Case const pointCases[] = {{0.001f, false}, {0.0005f, false}, {0.0f, false},
                               {-1.0f, false},  {nan, false},     {0.002f, true}};
    Case const spotCases[] = {{0.01f, false}, {0.005f, false}, {0.0f, false}, {nan, false}, {0.02f, true}};
    CasterSet casters({{0, 0, -0.001f, 0.5f}, {0.001f, 0, 0, 0.5f}});

    ShadowMapPointLightProjector fresh;
    EXPECT_FALSE(fresh.hasUsableFrustum());
    for (Case const& c : pointCases) {
        SCOPED_TRACE(testing::Message() << "point radius " << c.radius);
        ShadowMapPointLightProjector p;
        LightData light = pointLight({0, 0, 0}, c.radius);
        p.setLight(&light, 0);
        p.calculateShadowFrustums();
        EXPECT_EQ(p.hasUsableFrustum(), c.usable);
        std::vector<std::uint32_t> out(6 * 2, 7);
        LightProjector::CullOutput outputs[6];
        for (std::uint32_t j = 0; j < 6; ++j) {
            EXPECT_TRUE(allFinite(p.getCasterMatrixForFrustum(j))) << "face " << j;
            EXPECT_TRUE(allFinite(p.getFrustumProjectionMatrix(j))) << "face " << j;
            outputs[j] = {out.data() + 2 * j, 1};
        }
        p.cullElementsToFrustums(casters.sorted(), outputs, 6);
        std::uint64_t const drawn = static_cast<std::uint64_t>(std::count(out.begin(), out.end(), 1u));
        EXPECT_EQ(std::count(out.begin(), out.end(), 7u), 0);
        EXPECT_EQ(drawn > 0, c.usable);
    }

    ShadowMapSpotLightProjector freshSpot;
    EXPECT_FALSE(freshSpot.hasUsableFrustum());
    for (Case const& c : spotCases) {
        SCOPED_TRACE(testing::Message() << "spot radius " << c.radius);
        ShadowMapSpotLightProjector p;
        LightData light = spotLight({0, 0, 0}, c.radius, {0, 0, -1}, std::cos(glm::radians(45.0f)));
        p.setLight(&light, 0);
        p.calculateShadowFrustum(glm::vec3(0), glm::mat4(1.0f), glm::mat4(1.0f));
        EXPECT_EQ(p.hasUsableFrustum(), c.usable);
        EXPECT_TRUE(allFinite(p.getCasterMatrixForFrustum()));
        EXPECT_TRUE(allFinite(p.getFrustumProjectionMatrix()));
        std::vector<std::uint32_t> out(2, 7);
        LightProjector::CullOutput const output{out.data(), 1};
        p.cullElementsToFrustums(casters.sorted(), &output, 1);
        EXPECT_EQ(out[0] == 1u, c.usable);
        EXPECT_NE(out[1], 7u);
    }
}

} // namespace
