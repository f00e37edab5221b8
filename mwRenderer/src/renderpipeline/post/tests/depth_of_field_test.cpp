// The depth-of-field routine without a device: the bokeh grid and ring offsets for round and pentagon
// bokeh, the circle-of-confusion record with its guarded ranges, the pass sizes down to tiny renders and
// the range of the corner count.

#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/RoutineTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using mwRenderer::DepthOfFieldRoutine;

constexpr float kPi = 3.14159265358979f;

// Each vec4 packs two offsets, the even one in xy and the odd one in zw, so 32 vectors hold the 64
// grid points and 8 hold the 16 ring points. Index 5, for example, is the zw half of element 2.
glm::vec2 offsetOf(std::vector<glm::vec4> const& list, std::size_t i) {
    glm::vec4 const v = list[i / 2];
    return i % 2 == 0 ? glm::vec2(v.x, v.y) : glm::vec2(v.z, v.w);
}

// Angle difference folded into (-pi, pi].
float angleBetween(float a, float b) {
    // fmod keeps the sign of its first argument and stays within one full turn, so a single
    // correction by 2 pi is enough to fold the result.
    float d = std::fmod(a - b, 2.0f * kPi);
    if (d > kPi) {
        d -= 2.0f * kPi;
    } else if (d <= -kPi) {
        d += 2.0f * kPi;
    }
    return d;
}

TEST(BokehSamplePoints, RoundGridMapsSquareRingsToCirclesAndRingHasTheListedRadii) {
    std::uint32_t const w = 640;
    std::uint32_t const h = 360;
    std::vector<glm::vec4> grid;
    std::vector<glm::vec4> ring;
    mwRenderer::generateBokehSamplePoints(0, w, h, grid, ring);
    // The counts are asserted because offsetOf indexes the lists without a bounds check.
    ASSERT_EQ(grid.size(), 32u);
    ASSERT_EQ(ring.size(), 8u);
    for (int outer = 0; outer < 8; ++outer) {
        for (int inner = 0; inner < 8; ++inner) {
            // The square's grid point: -1 + i * 2/7.
            float const a = -1.0f + float(outer) * 2.0f / 7.0f;
            // With eight steps the coordinates run from -1 to 1 and skip 0: index 3 gives -1/7 and
            // index 4 gives 1/7. No grid point therefore sits in the centre, and the smallest
            // radius is 1/7.
            float const b = -1.0f + float(inner) * 2.0f / 7.0f;
            glm::vec2 const pixels = offsetOf(grid, std::size_t(8 * outer + inner)) * glm::vec2(w, h);
            // A point on the square ring of half-width max(|a|, |b|) lands on the circle of that radius,
            // in the same quadrant.
            EXPECT_NEAR(glm::length(pixels), std::max(std::fabs(a), std::fabs(b)), 1e-4f)
                << outer << " " << inner;
            // A product that is not negative means both have the same sign; the small tolerance
            // lets through a coordinate that rounding has pushed just past zero.
            EXPECT_GE(pixels.x * a, -1e-4f) << outer << " " << inner;
            EXPECT_GE(pixels.y * b, -1e-4f) << outer << " " << inner;
        }
    }
    // Ring: multiples of pi/12 with radius 2 or 2/3.
    int const twelfths[16] = {15, 13, 11, 9, 17, 15, 9, 7, 19, -3, 3, 5, 21, -1, 1, 3};
    // Entries 5, 6, 9 and 10 form the inner ring, a quarter turn apart. The other twelve lie on
    // the outer ring at the odd multiples of pi/12, which spaces them evenly by pi/6.
    bool const small[16] = {false, false, false, false, false, true,  true,  false,
                            false, true,  true,  false, false, false, false, false};
    for (std::size_t k = 0; k < 16; ++k) {
        glm::vec2 const pixels = offsetOf(ring, k) * glm::vec2(w, h);
        EXPECT_NEAR(glm::length(pixels), small[k] ? 2.0f / 3.0f : 2.0f, 1e-4f) << k;
        // atan2 returns at most pi while the table goes up to 21/12 pi, so the angles are compared
        // modulo a full turn. For entry 0 the table says 15/12 pi and atan2 gives about -9/12 pi;
        // the difference of -2 pi folds to 0.
        EXPECT_NEAR(angleBetween(std::atan2(pixels.y, pixels.x), float(twelfths[k]) * kPi / 12.0f), 0.0f,
                    1e-4f)
            << k;
    }
}

TEST(BokehSamplePoints, PentagonShrinksAndTurnsEveryOffset) {
    std::uint32_t const w = 100;
    std::uint32_t const h = 50;
    std::vector<glm::vec4> roundGrid, roundRing, grid, ring;
    mwRenderer::generateBokehSamplePoints(0, w, h, roundGrid, roundRing);
    mwRenderer::generateBokehSamplePoints(5, w, h, grid, ring);
    // The ratio of a pentagon's inner circle to its outer circle, about 0.809. It is the most an
    // offset may shrink, reached in the middle of an edge; the grid bound raises it to the power
    // 1.2, which gives about 0.775.
    float const inner = std::cos(kPi / 5.0f);
    for (std::size_t i = 0; i < 64; ++i) {
        glm::vec2 const p = offsetOf(grid, i) * glm::vec2(w, h);
        glm::vec2 const q = offsetOf(roundGrid, i) * glm::vec2(w, h);
        // Dividing is fine because no round offset has zero length: the grid skips the centre and
        // the ring radii are 2/3 and 2.
        float const ratio = glm::length(p) / glm::length(q);
        EXPECT_GE(ratio, std::pow(inner, 1.2f) - 1e-5f) << i;
        EXPECT_LE(ratio, 1.0f + 1e-5f) << i;
        // Every grid point turns by the same 1.2 radians, whatever its radius. The ring below
        // turns by 1.0, so the two sample patterns are rotated against each other.
        EXPECT_NEAR(angleBetween(std::atan2(p.y, p.x), std::atan2(q.y, q.x)), 1.2f, 1e-4f) << i;
    }
    for (std::size_t k = 0; k < 16; ++k) {
        glm::vec2 const p = offsetOf(ring, k) * glm::vec2(w, h);
        glm::vec2 const q = offsetOf(roundRing, k) * glm::vec2(w, h);
        float const ratio = glm::length(p) / glm::length(q);
        EXPECT_GE(ratio, inner - 1e-5f) << k;
        EXPECT_LE(ratio, 1.0f + 1e-5f) << k;
        EXPECT_NEAR(angleBetween(std::atan2(p.y, p.x), std::atan2(q.y, q.x)), 1.0f, 1e-4f) << k;
    }
    // A corner of the pentagon (angle 0 lies on one) keeps the full radius: the pentagon's outer circle.
    float maxRatio = 0.0f;
    // The bounds above would also accept a uniform shrink by 0.8, so this looks for a point that
    // keeps nearly its full radius. The limit is 0.95 and not 1 because the grid need not have a
    // point exactly on a corner.
    for (std::size_t i = 0; i < 64; ++i) {
        float const r = glm::length(offsetOf(roundGrid, i) * glm::vec2(w, h));
        maxRatio = std::max(maxRatio, glm::length(offsetOf(grid, i) * glm::vec2(w, h)) / r);
    }
    EXPECT_GT(maxRatio, 0.95f);
}

TEST(DepthOfFieldCoCRecord, UnpacksDistanceAndRampsOverTheRanges) {
    float const n = 0.5f;
    float const f = 200.0f;
    // The matrix includes the change to the platform's clip space, where depth is 0 at the near
    // plane and 1 at the far plane; the two distance checks below rely on that.
    glm::mat4 const projection =
        mwRenderer::getFromEngineToPlatformNDC() * glm::perspective(glm::radians(60.0f), 1.5f, n, f);
    mwRenderer::DepthOfFieldCoCRecord const r =
        mwRenderer::makeDepthOfFieldCoCRecord(projection, {3, 5}, {40, 60});
    // What the shader does: distance = x / (y - depth), then clamp((d + offset) * scale).
    auto distance = [&](float depth) { return r.depthUnpack[0] / (r.depthUnpack[1] - depth); };
    EXPECT_NEAR(distance(0.0f), n, 1e-4f);
    // The tolerance is wider than at the near plane because the divisor is tiny here: with these
    // planes y is about 1.0025, so at depth 1 only 0.0025 remains and rounding errors grow.
    EXPECT_NEAR(distance(1.0f), f, 0.05f);
    // Depth of a point at view distance d: the platform projection of (0, 0, -d).
    auto depthAt = [&](float d) {
        // The camera looks along negative z, so a point at distance d lies at z = -d.
        glm::vec4 const c = projection * glm::vec4(0.0f, 0.0f, -d, 1.0f);
        return c.z / c.w;
    };
    EXPECT_NEAR(distance(depthAt(10.0f)), 10.0f, 1e-3f);
    auto ramp = [](float d, float offset, float scale) {
        return std::clamp((d + offset) * scale, 0.0f, 1.0f);
    };
    struct Case {
        float d, nearCoC, farCoC;
    };
    // The near value falls from 1 at distance 3 to 0 at 5, and the far value rises from 0 at 40 to
    // 1 at 60. At 4 the near ramp gives (4 - 5) * -0.5 = 0.5, and at 50 the far ramp gives (50 -
    // 40) / 20 = 0.5. At 20 both are 0, which is the focus band.
    for (Case c : {Case{2.0f, 1.0f, 0.0f}, Case{4.0f, 0.5f, 0.0f}, Case{5.0f, 0.0f, 0.0f},
                   Case{20.0f, 0.0f, 0.0f}, Case{50.0f, 0.0f, 0.5f}, Case{100.0f, 0.0f, 1.0f}}) {
        EXPECT_NEAR(ramp(c.d, r.nearOffset, r.nearScale), c.nearCoC, 1e-5f) << c.d;
        EXPECT_NEAR(ramp(c.d, r.farOffset, r.farScale), c.farCoC, 1e-5f) << c.d;
    }
    // Each ramp is anchored at the end where its blur is zero: 5 for the near range and 40 for the
    // far one.
    EXPECT_NEAR(r.nearOffset, -5.0f, 1e-5f);
    EXPECT_FLOAT_EQ(r.farOffset, -40.0f);

    // Equal ends give a steep but finite step instead of inf or NaN.
    mwRenderer::DepthOfFieldCoCRecord const flat =
        mwRenderer::makeDepthOfFieldCoCRecord(projection, {4, 4}, {50, 50});
    // A scale of one over the width of the range would divide by zero here.
    for (float v : {flat.nearScale, flat.nearOffset, flat.farScale, flat.farOffset}) {
        EXPECT_TRUE(std::isfinite(v)) << v;
    }
    // Both probes lie one unit outside the collapsed range, where the step must already be at full
    // blur. The value exactly on the step is left unchecked.
    EXPECT_NEAR(ramp(3.0f, flat.nearOffset, flat.nearScale), 1.0f, 1e-5f);
    EXPECT_NEAR(ramp(51.0f, flat.farOffset, flat.farScale), 1.0f, 1e-5f);
}

class DepthOfFieldSetup : public routinetest::RoutineTest {};

TEST_F(DepthOfFieldSetup, PassSizesHalveAndStayAtLeastOnePixel) {
    // The chain lists the width and height of the five downsample targets in pass order; half is
    // the size the routine reports for its half-size image.
    struct Case {
        std::uint32_t width, height;
        std::uint32_t chain[5][2];
        std::uint32_t half[2];
    };
    // Halving rounds down and then stops at 1. From 20x9 the chain goes to 10x4, 5x2 and 2x1; the
    // next height would be 0 and is raised to 1, and from there it stays at 1x1.
    Case const cases[] = {
        {3840, 2160, {{1920, 1080}, {960, 540}, {480, 270}, {240, 135}, {120, 67}}, {1920, 1080}},
        {20, 9, {{10, 4}, {5, 2}, {2, 1}, {1, 1}, {1, 1}}, {10, 4}},
        {1, 1, {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}, {1, 1}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        DepthOfFieldRoutine routine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, 5);
        // The local variable hides the fixture's method of the same name, hence the this->. It is
        // a copy, so the size set for one case does not carry over to the next.
        mwRenderer::RenderRoutineInitContext context = this->context();
        context.renderWidth = c.width;
        context.renderHeight = c.height;
        routine.initialize(context);
        ASSERT_EQ(routine.getCoCDownsamplePasses().size(), 5u);
        for (std::size_t k = 0; k < 5; ++k) {
            mwGfx::FrameGraphResourceDefinition const& target =
                routinetest::slot(routine.getCoCDownsamplePasses()[k].renderNode, 0);
            EXPECT_EQ(target.width, c.chain[k][0]) << k;
            EXPECT_EQ(target.height, c.chain[k][1]) << k;
        }
        EXPECT_EQ(routine.getHalfWidth(), c.half[0]);
        EXPECT_EQ(routine.getHalfHeight(), c.half[1]);
        // Offsets are fractions of the image size, so at 1x1 a half size of 0 would make them
        // infinite.
        for (glm::vec4 const& v : routine.getGridOffsets()) {
            EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w));
        }
        routine.deinitialize();
    }
}

TEST_F(DepthOfFieldSetup, SetBokehCornersRegeneratesTheOffsets) {
    DepthOfFieldRoutine routine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, 0);
    routine.initialize(context());
    // Held by value, so it still has the round offsets after the setter has replaced the routine's
    // own list.
    std::vector<glm::vec4> const round = routine.getGridOffsets();
    routine.setBokehCorners(6);
    EXPECT_EQ(routine.getBokehCorners(), 6u);
    std::vector<glm::vec4> expectedGrid, expectedRing;
    // 128 by 72 is the half-size image for the fixture's context. The offsets scale with that
    // size, so a different one here would not match the routine's lists.
    mwRenderer::generateBokehSamplePoints(6, 128, 72, expectedGrid, expectedRing);
    EXPECT_NE(routine.getGridOffsets(), round);
    EXPECT_EQ(routine.getGridOffsets(), expectedGrid);
    EXPECT_EQ(routine.getRingOffsets(), expectedRing);
    EXPECT_EQ(routine.getNearRange(), glm::vec2(3.0f, 5.0f));
    EXPECT_EQ(routine.getFarRange(), glm::vec2(40.0f, 60.0f));
    EXPECT_FLOAT_EQ(routine.getMaxNearCoC(), 6.0f);
    EXPECT_FLOAT_EQ(routine.getMaxFarCoC(), 9.0f);
    EXPECT_STREQ(routine.getID(), "DepthOfFieldRoutine");
    routine.deinitialize();
}

// Whichever road a corner count comes by, the constructor or the setter, the routine keeps it in 3 to 64
// (0 for round bokeh): one corner would give NaN offsets and two would put every sample at the centre.
TEST_F(DepthOfFieldSetup, BokehCornersStayInTheirRangeOnEveryRoad) {
    struct Case {
        unsigned int given;
        unsigned int kept;
    };
    // The values sit on both sides of each limit. 0 is left alone as the round case and not raised
    // to 3, and the largest unsigned value checks that the upper limit holds without wrapping.
    Case const cases[] = {{0, 0}, {1, 3}, {2, 3}, {3, 3}, {64, 64}, {65, 64}, {0xFFFFFFFFu, 64}};
    for (Case const& c : cases) {
        for (bool bySetter : {false, true}) {
            SCOPED_TRACE(std::to_string(c.given) + (bySetter ? " by the setter" : " by the constructor"));
            // The setter cases start from 5, which is not among the kept values, so a setter that
            // did nothing would fail.
            DepthOfFieldRoutine routine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, bySetter ? 5u : c.given);
            routine.initialize(context());
            if (bySetter) {
                routine.setBokehCorners(c.given);
            }
            EXPECT_EQ(routine.getBokehCorners(), c.kept);
            // The widest offset in pixels of the half-size image: about one for every polygon.
            glm::vec2 const half(float(routine.getHalfWidth()), float(routine.getHalfHeight()));
            float widest = 0.0f;
            // Goes through pointers so that neither list is copied; the inner loop runs to twice
            // the size because each element holds two offsets.
            for (auto const* list : {&routine.getGridOffsets(), &routine.getRingOffsets()}) {
                for (std::size_t i = 0; i < 2 * list->size(); ++i) {
                    glm::vec2 const offset = offsetOf(*list, i);
                    ASSERT_TRUE(std::isfinite(offset.x) && std::isfinite(offset.y)) << "offset " << i;
                    widest = std::max(widest, glm::length(offset * half));
                }
            }
            EXPECT_GT(widest, 0.5f) << "the samples are spread, not collapsed";
            routine.deinitialize();
        }
    }
}

} // namespace
