// The progress bar's counting, its band size for a render size, and the byte order of its texels.

#include "app/ProgressBar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Must stay the first test of this file: the switch to the per-loop total happens once per process.
TEST(ProgressBar, FirstLoopRunsToTheFirstTotalThenEveryLoopToThePerLoopTotal) {
    ProgressBar bar;
    EXPECT_FLOAT_EQ(bar.getHeightFraction(), 0.0416f);
    EXPECT_EQ(bar.getColor()[0], 0);
    EXPECT_EQ(bar.getColor()[1], 255);
    EXPECT_EQ(bar.getColor()[2], 0);
    EXPECT_EQ(bar.getColor()[3], 255);
    EXPECT_EQ(bar.getCount(), 0u);
    EXPECT_EQ(bar.getFraction(), 0.0f);

    bar.initialize(10, 12);
    EXPECT_EQ(bar.getPerLoopTotal(), 10u);
    EXPECT_EQ(bar.getCurrentTotal(), 12u);
    for (unsigned step = 1; step < 12; ++step) {
        bar.update();
        EXPECT_EQ(bar.getCount(), step);
        EXPECT_FLOAT_EQ(bar.getFraction(), static_cast<float>(step) / 12.0f);
    }
    bar.update(); // step 12 shows the full bar and wraps
    EXPECT_FLOAT_EQ(bar.getFraction(), 1.0f);
    EXPECT_EQ(bar.getCount(), 0u);
    EXPECT_EQ(bar.getCurrentTotal(), 10u);
    for (unsigned step = 1; step < 10; ++step) {
        bar.update();
        EXPECT_FLOAT_EQ(bar.getFraction(), static_cast<float>(step) / 10.0f);
    }
    bar.update();
    EXPECT_FLOAT_EQ(bar.getFraction(), 1.0f);
    EXPECT_EQ(bar.getCount(), 0u);
    EXPECT_EQ(bar.getCurrentTotal(), 10u);

    // The switch happens once per process: a later bar keeps its first total for every loop.
    ProgressBar second;
    second.initialize(3, 5);
    for (int i = 0; i < 5; ++i) {
        second.update();
    }
    EXPECT_EQ(second.getCount(), 0u);
    EXPECT_FLOAT_EQ(second.getFraction(), 1.0f);
    EXPECT_EQ(second.getCurrentTotal(), 5u);
}

// A bar never initialised, or set up for a timeline shorter than one presented image, has a total of 0.
TEST(ProgressBar, ZeroTotalGivesAFullBarNotADivisionByZero) {
    ProgressBar bar;
    bar.initialize(0, 0);
    for (int i = 0; i < 3; ++i) {
        bar.update();
        EXPECT_TRUE(std::isfinite(bar.getFraction()));
        EXPECT_FLOAT_EQ(bar.getFraction(), 1.0f);
        EXPECT_EQ(bar.getCount(), 0u);
    }
}

TEST(ProgressBar, BandRowsAndColumnsAreTruncatedAndNeverZero) {
    struct Rows {
        float height;
        uint32_t rows;
    };
    for (const Rows& c : std::vector<Rows>{
             {1080, 44}, {720, 29}, {2160, 89}, {90, 3}, {25, 1}, {24, 1}, {1, 1}, {0, 1}, {-5, 1}}) {
        SCOPED_TRACE(c.height);
        EXPECT_EQ(progressBarRows(c.height), c.rows);
    }
    struct Columns {
        float fraction;
        float width;
        uint32_t columns;
    };
    for (const Columns& c : std::vector<Columns>{{0.0f, 1280, 1},
                                                 {1.0f / 1280.0f, 1280, 1},
                                                 {0.5f, 1280, 640},
                                                 {1.0f / 3.0f, 1280, 426},
                                                 {1.0f, 1280, 1280},
                                                 {1.5f, 1280, 1280},
                                                 {-0.5f, 1280, 1},
                                                 {NAN, 1280, 1},
                                                 {1.0f, 0, 1},
                                                 {1.0f, 0.5f, 1}}) {
        SCOPED_TRACE(testing::Message() << c.fraction << " of " << c.width);
        EXPECT_EQ(progressBarColumns(c.fraction, c.width), c.columns);
    }
}

TEST(ProgressBar, TexelByteOrderFollowsThePixelFormat) {
    struct Case {
        mtl::PixelFormat format;
        std::vector<uint8_t> texel;
    };
    const uint8_t rgba[4] = {10, 20, 30, 40};
    for (const Case& c : std::vector<Case>{{mtl::PixelFormat::BGRA8Unorm_sRGB, {30, 20, 10, 40}},
                                           {mtl::PixelFormat::BGRA8Unorm, {30, 20, 10, 40}},
                                           {mtl::PixelFormat::RGBA8Unorm, {10, 20, 30, 40}},
                                           {mtl::PixelFormat::RGBA8Unorm_sRGB, {10, 20, 30, 40}}}) {
        SCOPED_TRACE(static_cast<uint32_t>(c.format));
        std::vector<uint8_t> bytes(3 * 4, 0xEE);
        fillProgressBarTexels(bytes.data(), 3, rgba, c.format);
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4 * p, bytes.begin() + 4 * p + 4), c.texel);
        }
    }
    // The bar's own green reads the same in either order.
    std::vector<uint8_t> green(4);
    fillProgressBarTexels(green.data(), 1, ProgressBar().getColor(), mtl::PixelFormat::BGRA8Unorm_sRGB);
    EXPECT_EQ(green, (std::vector<uint8_t>{0, 255, 0, 255}));
}

} // namespace
