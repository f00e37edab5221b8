// The shadow atlas: frustum numbering, projector mappings and ranges over a table of light counts and
// distributions, the projectors it keeps across a new layout, the frustum limit of the receiver data,
// and the placement of a frustum's projection in its texture rectangle.

#include "mwRenderer/src/LightManager.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/ShadowAtlas.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cstring>
#include <memory>
#include <vector>

using namespace mwRenderer;

namespace {

// What a layout must give: frustum f's texture, its projector mapping, and each projector's range.
struct Layout {
    // Only the table test reads this, as the trace that names the failing layout.
    char const* name;
    std::uint64_t points, spots;
    // One entry per directional light, holding its cascade count. An entry of 0 still stands for a
    // light and so for a projector.
    std::vector<std::uint64_t> cascadesPerDirectional;
    // Six frusta per point light, one per spot light and one per cascade: two points with cascades
    // {1, 3} give 12 + 0 + 4 = 16.
    std::uint64_t expectedFrusta;
    // Listed in projector order: points, then spots, then directionals. Tests that compare no
    // ranges leave it empty.
    std::vector<ShadowProjectorFrustumRange> expectedRanges;
};

// Builds the distributions of a layout: point light i puts its six faces on texture i in a 3 x 2 grid
// of 512 x 512 rectangles, spot k on texture 100 + k at (0, 0), cascade c of directional l on
// texture 200 + 10 l + c with a rectangle of 256 (c + 1) pixels.
struct Distributions {
    // Works in two phases: first the rectangle vectors are sized and filled, then the light
    // records take pointers into them. The phases must not be mixed, because a vector that grows
    // after its data() was taken may move its elements and leave those pointers dangling.
    explicit Distributions(Layout const& layout) {
        faces.resize(layout.points * 6);
        for (std::uint64_t i = 0; i < layout.points; ++i) {
            for (std::int32_t f = 0; f < 6; ++f) {
                // The members are x, y, width, height and texture index. Face 4 of light 1 gets
                // column 4 % 3 = 1 and row 4 / 3 = 1, which is (512, 512) on texture 1.
                faces[i * 6 + f] = {512 * (f % 3), 512 * (f / 3), 512, 512, i};
            }
        }
        spotRects.resize(layout.spots);
        for (std::uint64_t k = 0; k < layout.spots; ++k) {
            spotRects[k] = {0, 0, 1024, 1024, 100 + k};
        }
        cascadeRects.resize(layout.cascadesPerDirectional.size());
        for (std::uint64_t l = 0; l < layout.cascadesPerDirectional.size(); ++l) {
            for (std::uint64_t c = 0; c < layout.cascadesPerDirectional[l]; ++c) {
                // The size differs per cascade so that a mix-up of cascades shows in the
                // resolution: cascade 0 has 256 pixels, cascade 2 has 768.
                std::uint32_t const size = 256 * static_cast<std::uint32_t>(c + 1);
                // The texture index encodes light and cascade: cascade 2 of light 1 lies on
                // texture 212. The scheme stays unique only while a light has at most ten
                // cascades.
                cascadeRects[l].push_back({0, 0, size, size, 200 + 10 * l + c});
            }
        }
        // From here on the rectangle vectors must keep their size. A point light record holds just
        // the address of its first face, and the other five follow it in memory.
        for (std::uint64_t i = 0; i < layout.points; ++i) {
            points.push_back({faces.data() + i * 6});
        }
        for (auto& rect : spotRects) {
            spots.push_back({&rect});
        }
        // A light without cascades still gets a record, with a count of 0, so the number of
        // records equals the number of lights.
        for (auto& rects : cascadeRects) {
            directionals.push_back({rects.data(), rects.size()});
        }
    }
    // Hands all three light types to the atlas in one call and returns its verdict, which the
    // tests check for acceptance as well as refusal.
    bool apply(ShadowAtlas& atlas) const {
        return atlas.setup(points.size(), points.data(), spots.size(), spots.data(), directionals.size(),
                           directionals.data());
    }

    // Storage behind the pointers in the three light vectors below. A copied Distributions would
    // still point into the vectors of its source, so the tests build each one in place.
    std::vector<ShadowMapFrustumDistribution> faces;
    std::vector<ShadowMapFrustumDistribution> spotRects;
    std::vector<std::vector<ShadowMapFrustumDistribution>> cascadeRects;
    std::vector<PointLightDistribution> points;
    std::vector<SpotLightDistribution> spots;
    std::vector<DirectionalLightDistribution> directionals;
};

// Recomputes type, index within the type and texture of every frustum from the projector number
// alone and compares them with the atlas's tables. The expected ranges are the hand-written part,
// so an error in the numbering cannot hide behind the same error in the test.
TEST(ShadowAtlasTest, LayoutsNumberFrustaPointSpotDirectional) {
    // Columns: name, point lights, spot lights, cascades per directional light, total frusta,
    // expected ranges as {first frustum, count}. The last row gives its directional projector the
    // empty range {1, 0}: it owns a projector number but no frustum.
    Layout const layouts[] = {
        {"empty", 0, 0, {}, 0, {}},
        {"one of each, two cascades", 1, 1, {2}, 9, {{0, 6}, {6, 1}, {7, 2}}},
        {"high-end", 0, 0, {3}, 3, {{0, 3}}},
        {"low-end", 0, 0, {1}, 1, {{0, 1}}},
        {"two points, two directionals", 2, 0, {1, 3}, 16, {{0, 6}, {6, 6}, {12, 1}, {13, 3}}},
        {"spots only", 0, 3, {}, 3, {{0, 1}, {1, 1}, {2, 1}}},
        {"a directional light without cascades", 0, 1, {0}, 1, {{0, 1}, {1, 0}}},
    };
    for (Layout const& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Distributions const d(layout);
        ShadowAtlas atlas;
        // The checks up to the projector count are assertions because the loops below index the
        // atlas's arrays by these counts; going on after a mismatch could read past their ends.
        ASSERT_TRUE(d.apply(atlas));
        ASSERT_EQ(atlas.getFrustumCount(), layout.expectedFrusta);
        ASSERT_EQ(atlas.getProjectorCount(), layout.expectedRanges.size());
        EXPECT_EQ(atlas.pointProjectors.size(), layout.points);
        EXPECT_EQ(atlas.spotProjectors.size(), layout.spots);
        EXPECT_EQ(atlas.cascadedProjectors.size(), layout.cascadesPerDirectional.size());

        // The first projector number of a directional light: with one point and one spot it is 2.
        std::uint64_t const directionalBase = layout.points + layout.spots;
        for (std::uint64_t p = 0; p < atlas.getProjectorCount(); ++p) {
            SCOPED_TRACE(testing::Message() << "projector " << p);
            EXPECT_EQ(atlas.ranges[p].firstFrustum, layout.expectedRanges[p].firstFrustum);
            EXPECT_EQ(atlas.ranges[p].frustumCount, layout.expectedRanges[p].frustumCount);
            // A fresh layout leaves its projectors inactive until something marks them otherwise.
            EXPECT_FALSE(atlas.isProjectorActive(p));
            // The type follows from the projector number, since the numbers run through all
            // points, then all spots, then all directionals.
            std::uint32_t const type = p < layout.points     ? PointProjector
                                       : p < directionalBase ? SpotProjector
                                                             : DirectionalProjector;
            // Subtracts the projectors of the types before it: with two points and no spots,
            // projector 3 is directional light 3 - 2 = 1.
            std::uint64_t const indexInType = type == PointProjector  ? p
                                              : type == SpotProjector ? p - layout.points
                                                                      : p - directionalBase;
            // Does not run for a projector with an empty range, such as a directional light
            // without cascades.
            for (std::uint32_t j = 0; j < atlas.ranges[p].frustumCount; ++j) {
                std::uint64_t const f = atlas.ranges[p].firstFrustum + j;
                ShadowProjectorMapping const& m = atlas.mappings[f];
                EXPECT_EQ(m.type, type) << "frustum " << f;
                EXPECT_EQ(m.indexInType, indexInType) << "frustum " << f;
                EXPECT_EQ(m.projectorIndex, p) << "frustum " << f;
                // The texture index shows which rectangle reached the frustum. In the layout with
                // two points and cascades {1, 3}, frustum 15 is projector 3 with j = 2, so it must
                // carry texture 200 + 10 + 2 = 212.
                std::uint64_t const texture = type == PointProjector  ? indexInType
                                              : type == SpotProjector ? 100 + indexInType
                                                                      : 200 + 10 * indexInType + j;
                EXPECT_EQ(atlas.distributions[f].textureIndex, texture) << "frustum " << f;
                if (type == PointProjector) {
                    // Repeats the 3 x 2 grid of the distributions, which proves that the faces
                    // kept their order. The cast keeps the comparison signed, as x and y are
                    // compared as signed pixels.
                    EXPECT_EQ(atlas.distributions[f].x, 512 * static_cast<std::int32_t>(j % 3));
                    EXPECT_EQ(atlas.distributions[f].y, 512 * static_cast<std::int32_t>(j / 3));
                }
            }
            if (type == DirectionalProjector) {
                ShadowMapCascadedProjector const& cascaded = atlas.cascadedProjectors[indexInType];
                // Asserted before the loop, which asks the projector for the resolution of each
                // cascade.
                ASSERT_EQ(cascaded.getCascadeCount(), atlas.ranges[p].frustumCount);
                for (std::uint32_t c = 0; c < cascaded.getCascadeCount(); ++c) {
                    // The single value fills both components, so cascade 1 is expected to be 512 x
                    // 512, the size of its square rectangle.
                    EXPECT_EQ(cascaded.getResolution(c), glm::uvec2(256 * (c + 1)));
                }
            }
        }
    }
}

// Applies two layouts to one atlas. The second adds a point light, drops a directional light and
// cuts the remaining one from three cascades to one, so growing and shrinking are covered by a
// single change.
TEST(ShadowAtlasTest, ANewLayoutKeepsExistingProjectorsAndDropsSurplusOnes) {
    // The frusta add up to 6 + 3 + 2 = 11 before and 12 + 1 = 13 after.
    Layout const before{"before", 1, 0, {3, 2}, 11, {}};
    Layout const after{"after", 2, 0, {1}, 13, {}};
    Distributions const d1(before);
    Distributions const d2(after);
    ShadowAtlas atlas;
    ASSERT_TRUE(d1.apply(atlas));
    LightData light;
    light.addEntry(0, 1);
    // The radius of 40 serves as a marker: reading it back after the second layout shows that
    // projector 0 still has its light.
    light.positionAndRadius[0] = glm::vec4(1, 2, 3, 40);
    atlas.pointProjectors[0].setLight(&light, 0);
    // Marks projector 0 as active by hand. Without this the later check for an inactive frustum
    // would pass even if the new layout left the old flags alone.
    atlas.inactive[0] = 0;

    ASSERT_TRUE(d2.apply(atlas));
    EXPECT_EQ(atlas.getFrustumCount(), 13u);
    ASSERT_EQ(atlas.cascadedProjectors.size(), 1u);
    EXPECT_EQ(atlas.cascadedProjectors[0].getCascadeCount(), 1u);
    ASSERT_EQ(atlas.pointProjectors.size(), 2u);
    // A projector built anew by the second layout would have lost the light set above.
    EXPECT_EQ(atlas.pointProjectors[0].getLightRadius(), 40.0f);
    // Frustum 0 belongs to projector 0, the one activated before the change. The light survives a
    // new layout, the active state does not.
    EXPECT_FALSE(atlas.isFrustumActive(0)) << "a new layout starts with every projector inactive";
    // Projectors 0 and 1 are the points with frusta 0 to 11, so projector 2, the directional
    // light, starts at 12.
    EXPECT_EQ(atlas.ranges[2].firstFrustum, 12u);
}

// Tests both sides of the limit: 10 points and 4 spots give 60 + 4 = 64 frusta, which is accepted,
// and two more cascades give 66, which is refused.
TEST(ShadowAtlasTest, MoreFrustaThanTheReceiverDataHoldsAreRefused) {
    ShadowAtlas atlas;
    Distributions const fits(Layout{"64", 10, 4, {}, 64, {}});
    ASSERT_TRUE(fits.apply(atlas));
    EXPECT_EQ(atlas.getFrustumCount(), 64u);

    LogCapture log;
    Distributions const tooMany(Layout{"66", 10, 4, {2}, 66, {}});
    EXPECT_FALSE(tooMany.apply(atlas));
    EXPECT_TRUE(log.contains("Shadow atlas with 66 frusta refused", "[ERROR] "));
    // A refusal has to come before any table or projector is changed. The atlas still holds the 64
    // frusta of the accepted layout and has gained no cascaded projector from the refused one.
    EXPECT_EQ(atlas.getFrustumCount(), 64u) << "the refused layout changed the atlas";
    EXPECT_TRUE(atlas.cascadedProjectors.empty());
}

// Checks the texture bounds and the crop matrix against the same hand-computed rectangle, so the
// two functions must also agree with each other.
TEST(ShadowAtlasTest, CropPlacesTheProjectionInItsRectangle) {
    // The negative y accounts for the flip between the two spaces: NDC y points up, while v grows
    // downwards from the top of the texture.
    EXPECT_EQ(calculateTextureSpaceSpan(), glm::vec2(1, -1));
    struct Case {
        char const* name;
        glm::vec2 textureSize;
        ShadowMapFrustumDistribution d;
        glm::vec4 bounds; // left u, top v, right u, bottom v
    };
    Case const cases[] = {
        {"right half", {2048, 1024}, {1024, 0, 1024, 1024, 0}, {0.5f, 0, 1, 1}},
        {"whole texture", {2048, 2048}, {0, 0, 2048, 2048, 2}, {0, 0, 1, 1}},
        {"grid cell (1, 1) of 3 x 2", {1536, 1024}, {512, 512, 512, 512, 0}, {1.0f / 3, 0.5f, 2.0f / 3, 1}},
        {"top-left quarter", {1024, 1024}, {0, 0, 512, 512, 0}, {0, 0, 0.5f, 0.5f}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Pixels divided by the texture size: the grid cell spans 512 / 1536 = 1/3 to 1024 / 1536
        // = 2/3 in u and 512 / 1024 = 0.5 to 1 in v.
        glm::vec4 const bounds = calculateShadowFrustumTextureBounds(c.d, c.textureSize);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(bounds[i], c.bounds[i], 1e-6f) << "bound " << i;
        }
        // The crop changes the matrix it is given, so starting from the identity leaves the crop
        // itself in m.
        glm::mat4 m(1.0f);
        applyCropMatrixForShadowFrustum(c.d, c.textureSize, calculateTextureSpaceSpan(), m);
        // NDC top-left goes to the rectangle's top-left, bottom-right to its bottom-right; z and w pass.
        glm::vec4 const topLeft = m * glm::vec4(-1, 1, 0.25f, 1);
        glm::vec4 const bottomRight = m * glm::vec4(1, -1, 0.75f, 1);
        EXPECT_NEAR(topLeft.x, c.bounds.x, 1e-6f);
        EXPECT_NEAR(topLeft.y, c.bounds.y, 1e-6f);
        EXPECT_NEAR(bottomRight.x, c.bounds.z, 1e-6f);
        EXPECT_NEAR(bottomRight.y, c.bounds.w, 1e-6f);
        // Exact comparisons: the crop may move and scale only x and y, and a change to z would
        // alter the depths stored in the shadow map.
        EXPECT_EQ(topLeft.z, 0.25f);
        EXPECT_EQ(bottomRight.z, 0.75f);
        EXPECT_EQ(bottomRight.w, 1.0f);

        // The crop is applied after the given matrix: a scaled projection keeps its scale.
        glm::mat4 scaled(2.0f);
        // The constructor also put 2 in the w element. Left there, the homogeneous divide would
        // cancel the scale of x, y and z.
        scaled[3][3] = 1.0f;
        applyCropMatrixForShadowFrustum(c.d, c.textureSize, calculateTextureSpaceSpan(), scaled);
        // The scale takes (-0.5, 0.5) to the NDC corner (-1, 1), which the crop then puts on the
        // rectangle's top-left. With the crop applied first, the result would be doubled and miss
        // it.
        glm::vec4 const half = scaled * glm::vec4(-0.5f, 0.5f, 0, 1);
        EXPECT_NEAR(half.x, c.bounds.x, 1e-6f);
        EXPECT_NEAR(half.y, c.bounds.y, 1e-6f);
    }
}

// Frusta 0 to 5 belong to the point light, 6 to the spot light, 7 and 8 to the two cascades. The
// atlas must find the projector of a frustum and pass on the index within that projector's range.
TEST(ShadowAtlasTest, FrustumMatricesComeFromTheFrustumsProjector) {
    Distributions const d(Layout{"one of each", 1, 1, {2}, 9, {}});
    ShadowAtlas atlas;
    ASSERT_TRUE(d.apply(atlas));
    // Three separate light tables with one entry each, so index 0 is right for every projector
    // while the lights still differ.
    LightData point;
    point.addEntry(0, 1);
    point.positionAndRadius[0] = glm::vec4(1, 2, 3, 25);
    LightData spot;
    spot.addEntry(0, 1);
    spot.positionAndRadius[0] = glm::vec4(-4, 0, 0, 30);
    spot.directionIntensityFalloff[0].direction = glm::vec3(0, -1, 0);
    spot.directionIntensityFalloff[0].falloff = glm::vec2(0.9f, 0.8f);
    LightData sun;
    sun.addEntry(0, 1);
    // The sun gets a direction and no position or radius; its cascades are fitted to the camera
    // passed to calculateCascades.
    sun.directionIntensityFalloff[0].direction = glm::normalize(glm::vec3(1, -1, 0));
    atlas.pointProjectors[0].setLight(&point, 0);
    // Every projector gets its light first and then calculates, since the matrices compared below
    // come out of that calculation.
    atlas.pointProjectors[0].calculateShadowFrustums();
    atlas.spotProjectors[0].setLight(&spot, 0);
    atlas.spotProjectors[0].calculateShadowFrustum(glm::vec3(0), glm::mat4(1.0f), glm::mat4(1.0f));
    atlas.cascadedProjectors[0].setLight(&sun, 0);
    atlas.cascadedProjectors[0].calculateCascades(glm::vec3(0), glm::mat4(1.0f),
                                                  glm::perspective(1.0f, 1.5f, 0.5f, 100.0f));

    ShadowMapPointLightProjector const& p = atlas.pointProjectors[0];
    ShadowMapCascadedProjector const& c = atlas.cascadedProjectors[0];
    struct Case {
        std::uint64_t frustum;
        ShadowFrustumMatrices expected;
    };
    // The expected values come straight from the projectors, with the index already reduced by the
    // first frustum of the range: frustum 8 is cascade 8 - 7 = 1.
    Case const cases[] = {
        {0, {p.getCasterMatrixForFrustum(0), p.getFrustumViewMatrix(0), p.getFrustumProjectionMatrix(0)}},
        {4, {p.getCasterMatrixForFrustum(4), p.getFrustumViewMatrix(4), p.getFrustumProjectionMatrix(4)}},
        {6,
         {atlas.spotProjectors[0].getCasterMatrixForFrustum(), atlas.spotProjectors[0].getFrustumViewMatrix(),
          atlas.spotProjectors[0].getFrustumProjectionMatrix()}},
        {8, {c.getCasterMatrixForFrustum(1), c.getFrustumViewMatrix(1), c.getFrustumProjectionMatrix(1)}},
    };
    for (Case const& k : cases) {
        ShadowFrustumMatrices const m = atlas.getFrustumMatrices(k.frustum);
        // Exact equality holds because both sides read the same projectors in the same state.
        EXPECT_EQ(m.caster, k.expected.caster) << "frustum " << k.frustum;
        EXPECT_EQ(m.view, k.expected.view) << "frustum " << k.frustum;
        EXPECT_EQ(m.projection, k.expected.projection) << "frustum " << k.frustum;
    }
    // Guards the case of frustum 8: if both cascades had the same projection, mixing them up would
    // go unnoticed there.
    EXPECT_NE(atlas.getFrustumMatrices(7).projection, atlas.getFrustumMatrices(8).projection);
}

// Covers the two writes made for a frustum: the caster matrix of every sorted position, and the
// technique data with its matrices replaced.
TEST(ShadowAtlasTest, PerFrustumUpdateWritesCasterMatricesAndTechniqueData) {
    // Three primitives with their model matrices; the sorted order is primitives 2, 0, 1.
    std::vector<glm::mat4> transforms = {glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, 0)),
                                         glm::scale(glm::mat4(1.0f), glm::vec3(2, 2, 2)),
                                         glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5))};
    // Primitive 1 is not visible, yet its matrix is expected below. The caster data is written by
    // position, whatever the visibility.
    std::vector<std::uint32_t> masks = {RenderSet::kVisibleBit, 0, RenderSet::kVisibleBit};
    RenderSet::RenderSetData data;
    data.transforms = transforms.data();
    data.visibilityMasks = masks.data();
    // The third member is the primitive index. It equals the element's place in the array, so
    // handles, primitives and transforms share one numbering.
    RenderSet::RenderElement const elements[3] = {
        {nullptr, nullptr, 0}, {nullptr, nullptr, 1}, {nullptr, nullptr, 2}};
    RenderSet set(data, 3, elements);
    std::uint64_t const handles[3] = {2, 0, 1};
    // The first group holds one handle and the second two, so sorted positions run across a group
    // border: position 0 is in group 0, positions 1 and 2 are in group 1.
    RenderElementByMaterialSorter::PerMaterialEntry const groups[2] = {{nullptr, handles, 1},
                                                                       {nullptr, handles + 1, 2}};
    LightProjector::SortedElements const sorted{&set, groups, 2};

    glm::mat4 const caster = glm::ortho(-4.0f, 4.0f, -4.0f, 4.0f, 1.0f, 9.0f);
    std::uint32_t const stride = 256;
    // The filler byte makes untouched memory recognisable, both behind the 64 bytes of a matrix
    // within a stride and at positions outside a range.
    std::vector<char> memory(3 * stride, 'x');
    updateShadowCasterData(sorted, caster, memory.data(), stride);
    std::uint32_t const order[3] = {2, 0, 1};
    for (std::uint32_t k = 0; k < 3; ++k) {
        glm::mat4 written;
        // Copied out because a char buffer promises no alignment for a matrix.
        std::memcpy(&written, memory.data() + k * stride, 64);
        // The model matrix acts first and the caster matrix second. Position 0 holds the matrix of
        // primitive 2, so the data is laid out by sorted order and not by primitive.
        EXPECT_EQ(written, caster * transforms[order[k]]) << "position " << k;
        EXPECT_EQ(memory[k * stride + 64], 'x') << "wrote past the matrix at position " << k;
    }

    // A range of the sorted order: only its positions are written, at their own places.
    struct RangeCase {
        std::uint64_t first, count;
        std::uint32_t written[3]; // 1 where the position must hold its matrix
    };
    // Ranges reaching past the end are cut: {2, 5} writes only position 2, and {3, 1}, which
    // starts behind the last element, writes nothing. {1, 1} skips the whole first group and stops
    // inside the second; {0, 0} is empty.
    RangeCase const ranges[] = {{0, 3, {1, 1, 1}}, {0, 1, {1, 0, 0}}, {1, 1, {0, 1, 0}}, {1, 2, {0, 1, 1}},
                                {2, 5, {0, 0, 1}}, {3, 1, {0, 0, 0}}, {0, 0, {0, 0, 0}}, {1, 9, {0, 1, 1}}};
    for (RangeCase const& c : ranges) {
        std::vector<char> part(3 * stride, 'x');
        updateShadowCasterData(sorted, caster, part.data(), stride, c.first, c.count);
        for (std::uint32_t k = 0; k < 3; ++k) {
            glm::mat4 written;
            std::memcpy(&written, part.data() + k * stride, 64);
            // A written position must hold the same matrix as in the full update, at k * stride
            // from the start of the buffer and not from the start of the range.
            if (c.written[k]) {
                EXPECT_EQ(written, caster * transforms[order[k]]) << c.first << "+" << c.count << " at " << k;
            } else {
                EXPECT_EQ(part[k * stride], 'x') << c.first << "+" << c.count << " wrote position " << k;
            }
        }
    }

    CommonTechniqueData common;
    // A nonzero pattern in every byte, against an output buffer of zeros, so a field that is not
    // copied shows up in the comparison below.
    std::memset(&common, 0x5A, sizeof(common));
    common.cameraPosition[0] = 12.5f;
    common.totalTime = 3.25f;
    glm::mat4 const view = glm::translate(glm::mat4(1.0f), glm::vec3(0, 1, 2));
    glm::mat4 const projection = glm::mat4(3.0f);
    // 3 * 64 bytes of matrices plus 100 bytes of other fields make 292. The copy into result below
    // needs the structure to be no larger than this.
    std::vector<char> out(292, 0);
    updateCommonTechniqueDataForShadowCasters(&common, view, projection, caster, out.data());
    CommonTechniqueData result;
    std::memcpy(&result, out.data(), sizeof(result));
    EXPECT_EQ(std::memcmp(result.viewMatrix, &view, 64), 0);
    EXPECT_EQ(std::memcmp(result.projectionMatrix, &projection, 64), 0);
    // The caster matrix takes the place of the view-projection matrix as it stands; it is not the
    // product of the view and projection passed beside it.
    EXPECT_EQ(std::memcmp(result.viewProjectionMatrix, &caster, 64), 0);
    // Everything behind the three matrices must arrive byte for byte from the common data.
    EXPECT_EQ(std::memcmp(out.data() + 192, reinterpret_cast<char const*>(&common) + 192, 100), 0);
    EXPECT_EQ(result.cameraPosition[0], 12.5f);
    EXPECT_EQ(result.totalTime, 3.25f);
}

} // namespace
