// The ambient-occlusion routine without a device: what each quality preset makes, the two constant
// records word by word at their byte offsets, the guarded divisions, the part sizes, and the wiring of
// the four dependency semantics with and without the indirect-lighting flag.

#include "testing/LogCapture.h"
#include "mwRenderer/src/renderpipeline/post/AdaptiveScreenSpaceAmbientOcclusionRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/RoutineTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

using mwRenderer::AdaptiveScreenSpaceAmbientOcclusionRoutine;
using mwRenderer::ASSAOQualityPreset;

// Checks the routine from its pure functions up to its built passes: the preset table first, then
// the constant records made from known cameras and parameters, and last the nodes, buffers and
// outputs of an initialized routine. The record tests read raw words by byte offset through one
// helper, so a moved field fails even if its value is right. The fixture tests initialize a
// routine before asking for its passes and deinitialize it before it goes out of scope; the
// sample-pattern test needs neither.
float wordAt(void const* record, std::size_t offset) {
    float value;
    std::memcpy(&value, static_cast<char const*>(record) + offset, sizeof(value));
    return value;
}

// Preset 7 lies outside the named range and pins the fallback: the low-quality calculation with a
// single regular blur, but with the edge-aware blur and apply effects, unlike preset 0.
TEST(ASSAOPresets, EachPresetMakesItsPartsBlursAndEffects) {
    struct Row {
        int preset;
        std::uint32_t parts;
        bool mips;
        char const* calculate;
        // The two counts add up to a part's blur passes: 4 + 2 = 6 for preset 2, 0 + 1 = 1 for
        // preset -1.
        std::uint32_t wide, regular;
        char const* blur;
        bool linear;
        char const* apply;
        float nearLimit, radiusScale;
    };
    Row const rows[] = {
        {-1, 2, false, "ASSAOCalculateAOQualityLow", 0, 1, "ASSAOBlurEdgeIgnorant", true, "ASSAOApplyEdgeIgnorantHalf",
         1.8000001f, 0.8f},
        {0, 4, false, "ASSAOCalculateAOQualityLow", 0, 1, "ASSAOBlurEdgeIgnorant", true, "ASSAOApplyEdgeIgnorant",
         1.8000001f, 1.0f},
        {1, 4, false, "ASSAOCalculateAOQualityMedium", 1, 2, "ASSAOBlurEdgeAware", false, "ASSAOApplyEdgeAware", 1.2f,
         1.0f},
        {2, 4, true, "ASSAOCalculateAOQualityHigh", 4, 2, "ASSAOBlurEdgeAware", false, "ASSAOApplyEdgeAware", 1.2f, 1.0f},
        {7, 4, false, "ASSAOCalculateAOQualityLow", 0, 1, "ASSAOBlurEdgeAware", false, "ASSAOApplyEdgeAware", 1.2f, 1.0f},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE("preset " + std::to_string(r.preset));
        mwRenderer::ASSAOPresetSettings const s = mwRenderer::assaoPresetSettings(ASSAOQualityPreset(r.preset));
        EXPECT_EQ(s.partCount, r.parts);
        EXPECT_EQ(s.depthMips, r.mips);
        EXPECT_STREQ(s.calculateEffect, r.calculate);
        EXPECT_EQ(s.wideBlurCount, r.wide);
        EXPECT_EQ(s.regularBlurCount, r.regular);
        EXPECT_STREQ(s.blurEffect, r.blur);
        EXPECT_EQ(s.blurLinearClamp, r.linear);
        EXPECT_STREQ(s.applyEffect, r.apply);
        // Exact float comparison works because the settings are expected to be plain table values,
        // not results of arithmetic.
        EXPECT_EQ(s.nearLimitFactor, r.nearLimit);
        EXPECT_EQ(s.radiusScale, r.radiusScale);
    }
}

TEST(ASSAOConstants, EveryWordSitsAtItsOffset) {
    float const fov = glm::radians(70.0f);
    float const aspect = 16.0f / 9.0f;
    // The engine projection is converted to platform NDC first, so depth runs from 0 to 1 as the
    // depth constants below assume.
    glm::mat4 const projection =
        mwRenderer::getFromEngineToPlatformNDC() * glm::perspective(fov, aspect, 0.25f, 400.0f);
    glm::mat4 const view = glm::lookAt(glm::vec3(1, 2, 3), glm::vec3(0, 0, -5), glm::vec3(0, 1, 0));
    mwRenderer::ASSAOParameters p;
    p.effectRad = 2.0f;
    p.shadowMultiplier = 3.0f; // x 4.3 = 12.9, clamped to 10
    p.shadowPower = 0.75f;
    p.shadowClamp = 1.5f; // clamped to 1
    p.fadeOutTo = 120.0f;
    p.fadeOutFrom = 20.0f;
    p.horizonAngleThreshold = -0.5f; // clamped to 0
    p.sharpness = 0.9f;
    p.detailAOShadowStrength = 7.0f;
    // The lowest preset is used because its radius scale is 0.8 and not 1, so a forgotten scale
    // shows up: the radius 2 becomes 1.6. The sizes are odd, which makes the full and the half
    // size differ by more than a factor of two.
    mwRenderer::ASSAOConstantsBuffer const c =
        mwRenderer::makeASSAOConstants(p, mwRenderer::ASSAO_QUALITY_LOWEST, 1921, 1081, 961, 541, projection, view);
    // Tangents of the half angles, about 0.70 and 1.24. They turn a texture coordinate into a view
    // ray: x is u * 2 tx - tx, from -tx at u = 0 to tx at u = 1, while y falls from ty to -ty
    // because v grows downwards.
    float const ty = std::tan(fov * 0.5f);
    float const tx = ty * aspect;
    // The view distance of depth z is near * far / (far - z (far - near)) in platform NDC.
    float const n = 0.25f, f = 400.0f;
    struct Word {
        std::size_t offset;
        float value;
    };
    // Offsets 16 and 20 give the near distance at z = 0 and the far one at z = 1. Offsets 80 and
    // 84 form a linear fade, 1.2 - distance / 100, which is 1 at 20 and 0 at 120. Offsets 64 and
    // 100 use the scaled radius 1.6, but offset 92 uses the unscaled 2.
    Word const words[] = {
        {0, 1.0f / 1921}, {4, 1.0f / 1081}, {8, 1.0f / 961}, {12, 1.0f / 541},
        {16, n * f / (f - n)}, {20, f / (f - n)},
        {24, tx}, {28, ty}, {32, 2 * tx}, {36, -2 * ty}, {40, -tx}, {44, ty},
        {48, 2.0f / 1921}, {52, 2.0f / 1081}, {56, 0.5f / 1921}, {60, 0.5f / 1081},
        {64, 2.0f * 0.8f}, {68, 10.0f}, {72, 0.75f}, {76, 1.0f}, {80, -1.0f / 100.0f}, {84, 20.0f / 100.0f + 1.0f},
        {88, 0.0f}, {92, ty / (2.0f * 1.8f)}, {96, 0.9992f}, {100, -1.0f / 1.6f}, {104, 2.0f}, {108, -1.0f},
        {112, 0.1f}, {116, 7.0f}, {120, 0.0f}, {124, 0.0f},
    };
    for (Word const& w : words) {
        // The tolerance is relative to the value, with a small absolute part so that words
        // expected to be 0 still have some room.
        EXPECT_NEAR(wordAt(&c, w.offset), w.value, std::fabs(w.value) * 2e-5f + 1e-7f) << "offset " << w.offset;
    }
    // The view matrix with its z row negated, column-major from offset 128.
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            // View space looks down negative z, so the negated row gives positive depths in front
            // of the camera. Column 3, row 2 sits at 128 + 48 + 8 = 184.
            float const expected = (row == 2 ? -1.0f : 1.0f) * view[col][row];
            EXPECT_NEAR(wordAt(&c, 128 + std::size_t(16 * col + 4 * row)), expected, 1e-6f) << col << " " << row;
        }
    }
}

// Equal fade distances make the fade range 0 and a zero radius makes the inverse radius terms
// divide by 0; both have to be guarded.
TEST(ASSAOConstants, EqualFadeDistancesAndZeroRadiusStayFinite) {
    mwRenderer::ASSAOParameters p;
    p.effectRad = 0.0f;
    p.fadeOutTo = 50.0f;
    p.fadeOutFrom = 50.0f;
    glm::mat4 const projection =
        mwRenderer::getFromEngineToPlatformNDC() * glm::perspective(1.0f, 1.0f, 0.1f, 100.0f);
    mwRenderer::ASSAOConstantsBuffer const c =
        mwRenderer::makeASSAOConstants(p, mwRenderer::ASSAO_QUALITY_HIGH, 64, 64, 32, 32, projection, glm::mat4(1.0f));
    // Walks the whole record in 4-byte steps and reads each word as a float, so an infinity or NaN
    // in any field is caught.
    for (std::size_t offset = 0; offset < sizeof(c); offset += 4) {
        EXPECT_TRUE(std::isfinite(wordAt(&c, offset))) << "offset " << offset;
    }
}

// Both render dimensions are odd on purpose, so the rounding of the half size is visible.
class AmbientOcclusionSetup : public routinetest::RoutineTest {
protected:
    AmbientOcclusionSetup() : RoutineTest("SSAO Routine", 1921, 1081) {}
};

TEST_F(AmbientOcclusionSetup, PerPartRecordsTurnTheSamplePatternAndNameTheirOffset) {
    AdaptiveScreenSpaceAmbientOcclusionRoutine routine(mwGfx::MW_FORMAT_RGBA16_FLOAT, true, mwRenderer::ASSAO_QUALITY_HIGH);
    // Fractions of a quarter turn, in shuffled order. Together with the four parts they give
    // twenty angles, 18 degrees apart, over a full turn.
    float const subPass[5] = {0.0f, 0.2f, 0.8f, 0.6f, 0.4f};
    for (std::uint32_t part = 0; part < 4; ++part) {
        mwRenderer::ASSAOConstantsBufferPerPass record{};
        routine.fillSamplePatternRotations(part, 0.25f, 2.0f, record);
        for (int s = 0; s < 5; ++s) {
            // For part 1 and entry 2, t is 1.8, the angle 1.8 * 90 degrees plus 0.25 radians, and
            // the scale (0.126 + 0.867) * 2 = 1.986.
            double const t = double(part) + double(subPass[s]);
            double const angle = t * 3.14159265358979 / 2.0 + 0.25;
            double const scale = (t * 0.07 + 0.867) * 2.0;
            glm::vec4 const v = record.patternRotScaleMatrices[s];
            EXPECT_NEAR(v.x, scale * std::cos(angle), 1e-5) << part << " " << s;
            EXPECT_NEAR(v.y, -scale * std::sin(angle), 1e-5) << part << " " << s;
            // The last two components repeat the first two with at most a sign change, so they
            // must match exactly rather than within a tolerance.
            EXPECT_EQ(v.z, v.y);
            EXPECT_EQ(v.w, -v.x);
        }
    }
}

TEST_F(AmbientOcclusionSetup, HighPresetBuildsMipsSixBlursAndALayerPerPart) {
    AdaptiveScreenSpaceAmbientOcclusionRoutine routine(mwGfx::MW_FORMAT_RGBA16_FLOAT, true, mwRenderer::ASSAO_QUALITY_HIGH);
    routine.initialize(context());
    EXPECT_EQ(routine.getPartCount(), 4u);
    EXPECT_TRUE(routine.hasDepthMips());
    // An odd size rounds the half size up.
    EXPECT_EQ(routine.getHalfWidth(), 961u);
    EXPECT_EQ(routine.getHalfHeight(), 541u);
    // Unlike the half size, the mip sizes round down: 961 x 541 gives 480 x 270, and 135 rows give
    // 67.
    std::uint32_t const mipSizes[3][2] = {{480, 270}, {240, 135}, {120, 67}};
    for (std::uint32_t k = 0; k < 3; ++k) {
        mwGfx::FrameGraphResourceDefinition const& target = routinetest::slot(routine.getMipPass(k).renderNode, 0);
        EXPECT_EQ(target.width, mipSizes[k][0]);
        EXPECT_EQ(target.height, mipSizes[k][1]);
        EXPECT_EQ(target.format, mwGfx::MW_FORMAT_R16_FLOAT);
    }
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(routine.getBlurPasses(i).size(), 6u);
        EXPECT_EQ(routinetest::slot(routine.getCalculatePass(i).renderNode, 0).format, mwGfx::MW_FORMAT_RG8_UNORM);
        EXPECT_NE(routine.getPartBuffer(i).buffer, nullptr);
    }
    // Slot 0 of the apply pass is its render target and slot 1 the array it reads, with one layer
    // for each part.
    mwGfx::FrameGraphResourceDefinition const& input = routinetest::slot(routine.getApplyPass().renderNode, 1);
    EXPECT_EQ(input.name, "ASSAO Apply input");
    EXPECT_EQ(input.imageType, mwGfx::MW_IMAGE_TYPE_2D_ARRAY);
    EXPECT_EQ(input.layers, 4u);
    EXPECT_EQ(input.width, 961u);
    // 128 bytes of scalar words plus a 64-byte view matrix.
    EXPECT_EQ(routine.getConstantsBuffer().size, 192u);
    // Five rotations of 16 bytes take 80 of these, which leaves 16 for the rest of the record.
    EXPECT_EQ(routine.getPartBuffer(0).size, 96u);
    // Four depth targets plus the depth input.
    EXPECT_EQ(routinetest::slotNames(routine.getDeinterleavePass().renderNode).size(), 5u);
    routine.deinitialize();
}

TEST_F(AmbientOcclusionSetup, LowestPresetMakesTwoPartsAndTinyRendersKeepOnePixel) {
    {
        AdaptiveScreenSpaceAmbientOcclusionRoutine routine(mwGfx::MW_FORMAT_RGBA16_FLOAT, false,
                                                           mwRenderer::ASSAO_QUALITY_LOWEST);
        routine.initialize(context());
        EXPECT_EQ(routine.getPartCount(), 2u);
        EXPECT_FALSE(routine.hasDepthMips());
        EXPECT_EQ(routine.getBlurPasses(0).size(), 1u);
        EXPECT_EQ(routinetest::slot(routine.getApplyPass().renderNode, 1).layers, 2u);
        routine.deinitialize();
    }
    AdaptiveScreenSpaceAmbientOcclusionRoutine routine(mwGfx::MW_FORMAT_RGBA16_FLOAT, true, mwRenderer::ASSAO_QUALITY_HIGH);
    mwRenderer::RenderRoutineInitContext c = context();
    // The half size is 2 x 1, so plain halving would give a first mip of 1 x 0. The checks below
    // require a lower limit of 1 in both directions.
    c.renderWidth = 3;
    c.renderHeight = 1;
    routine.initialize(c);
    for (std::uint32_t k = 0; k < 3; ++k) {
        EXPECT_GE(routinetest::slot(routine.getMipPass(k).renderNode, 0).width, 1u);
        EXPECT_GE(routinetest::slot(routine.getMipPass(k).renderNode, 0).height, 1u);
    }
    routine.deinitialize();
}

TEST_F(AmbientOcclusionSetup, IndirectLightingIsIgnoredWithoutTheFlagAndColourMovesToTheComposite) {
    using Sem = mwRenderer::RenderRoutineDependencySemantic;
    {
        AdaptiveScreenSpaceAmbientOcclusionRoutine routine(mwGfx::MW_FORMAT_RGBA16_FLOAT, false,
                                                           mwRenderer::ASSAO_QUALITY_HIGH);
        routine.initialize(context());
        // Capture starts after initialize, so only messages from the setInput calls count.
        LogCapture log;
        routine.setInput({Sem::IndirectLighting, 0}, mwRenderer::RenderRoutineInput(mwCreateColorClearFloat(0, 0, 0, 1)));
        EXPECT_FALSE(log.contains("Case not handled")) << log.text();
        // A semantic the routine doesn't take logs a fatal error yet returns, and the routine
        // stays usable for the checks that follow.
        routine.setInput({Sem::AlbedoMetalness, 0}, mwRenderer::RenderRoutineInput(mwCreateColorClearFloat(0, 0, 0, 1)));
        EXPECT_TRUE(log.contains("[FATAL ERROR] Case not handled")) << log.text();
        mwRenderer::RenderRoutineOutput const color = routine.getOutput({Sem::Color, 0});
        ASSERT_EQ(color.size(), 1u);
        // With indirect lighting off there is no separate composite step for the colour, so the
        // apply pass provides it.
        EXPECT_EQ(color[0].getNode().getBase(), routine.getApplyPass().renderNode);
        routine.deinitialize();
    }
    AdaptiveScreenSpaceAmbientOcclusionRoutine routine(mwGfx::MW_FORMAT_RGBA16_FLOAT, true, mwRenderer::ASSAO_QUALITY_HIGH);
    routine.initialize(context());
    mwRenderer::RenderRoutineOutput const color = routine.getOutput({Sem::Color, 0});
    mwRenderer::RenderRoutineOutput const indirect = routine.getOutput({Sem::IndirectLighting, 0});
    mwRenderer::RenderRoutineOutput const depth = routine.getOutput({Sem::Depth, 0});
    // The sizes are asserted first because the checks below index element 0, which an empty output
    // doesn't have.
    ASSERT_EQ(color.size(), 1u);
    ASSERT_EQ(indirect.size(), 1u);
    ASSERT_EQ(depth.size(), 1u);
    EXPECT_EQ(color[0].getNode().getBase(), routine.getCompositePass().renderNode);
    EXPECT_EQ(indirect[0].getNode().getBase(), routine.getApplyPass().renderNode);
    // The depth passes through from the deinterleave pass's input, after its four targets.
    EXPECT_EQ(depth[0].getNode().getBase(), routine.getDeinterleavePass().renderNode);
    EXPECT_EQ(depth[0].getSlot(), 4u);
    // Asking for an unsupported output gives an empty list.
    EXPECT_TRUE(routine.getOutput({Sem::ShadowMap, 0}).empty());
    EXPECT_STREQ(routine.getID(), "AdaptiveScreenSpaceAmbientOcclusionRoutine");
    routine.deinitialize();
}

} // namespace
