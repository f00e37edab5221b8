/*
 * Checks the frame time statistics in two ways: through Result, which turns a list of frame times
 * into a JSON section, and by calling the underlying functions directly for edge cases. Times are
 * in nanoseconds. Expected rates come from one shared numerator, and the expected geometric
 * average is computed by a separate logarithm method, so a mistake in the tested code is not
 * repeated in the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "app/Result.h"
#include "app/Statistics.h"

using mwCommon::Json;

namespace {

// This is just below 1e9, so a frame of exactly one second gives slightly less than 1 frame per
// second; the FramesPerSecond test relies on that. Writing 1e9 here would make that test disagree
// with the other expectations.
constexpr double kFpsNumerator = 999999999.9999999;
constexpr int32_t kMaxScore = std::numeric_limits<int32_t>::max();

std::vector<uint64_t> range(uint64_t first, uint64_t count, uint64_t step) {
    std::vector<uint64_t> values;
    for (uint64_t i = 0; i < count; ++i) {
        values.push_back(first + i * step);
    }
    return values;
}

// exp(mean(log)): the geometric average computed another way, without a product.
double logGeometricAverage(const std::vector<uint64_t>& values) {
    // The list must not be empty, as the sum is divided by its size. Summing logarithms in long
    // double keeps the total small however many values there are.
    long double sum = 0;
    for (uint64_t v : values) {
        sum += std::log(static_cast<long double>(v));
    }
    return static_cast<double>(std::exp(sum / values.size()));
}

} // namespace

// Each row gives frame times and the section expected from them. The percentiles are elements of
// the sorted list, not interpolated: with 1000 to 100000 in steps of 1000, the 95th is 96000, the
// element at index 95.
TEST(Statistics, ReportedResultSection) {
    const struct {
        const char* what;
        std::vector<uint64_t> times;
        double min, max, average, median, p95, p98;
        int score;
    } cases[] = {
        {"unsorted even count", {40, 10, 30, 20}, 10, 40, 25, 25, 40, 40, kMaxScore},
        {"five 60 Hz frames", std::vector<uint64_t>(5, 16666667), 16666667, 16666667, 16666667, 16666667,
         16666667, 16666667, 5999},
        {"one frame", {16000000}, 16000000, 16000000, 16000000, 16000000, 16000000, 16000000, 6250},
        {"odd count",
         {5000000, 1000000, 3000000},
         1000000,
         5000000,
         3000000,
         3000000,
         5000000,
         5000000,
         33333},
        {"hundred frames", range(1000, 100, 1000), 1000, 100000, 50500, 50500, 96000, 99000, 1980198},
        {"even median summed as integers",
         {9007199254740993, 9007199254740993},
         9007199254740992.0,
         9007199254740992.0,
         9007199254740992.0,
         9007199254740993.0,
         9007199254740992.0,
         9007199254740992.0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result result;
        result.setFrames(c.times.size(), c.times);
        const Json r = result.getPerformanceResult();
        EXPECT_EQ(r.size(), 14u);
        EXPECT_DOUBLE_EQ(r["minFrametime"].get<double>(), c.min);
        EXPECT_DOUBLE_EQ(r["maxFrametime"].get<double>(), c.max);
        EXPECT_DOUBLE_EQ(r["arithmeticAverage"].get<double>(), c.average);
        EXPECT_EQ(r["frametimeMedian"].get<double>(), c.median);
        EXPECT_DOUBLE_EQ(r["95Percentile"].get<double>(), c.p95);
        EXPECT_DOUBLE_EQ(r["98Percentile"].get<double>(), c.p98);
        // The lowest rate comes from the longest frame and the highest from the shortest, so the
        // two divisors are swapped.
        EXPECT_DOUBLE_EQ(r["minFPS"].get<double>(), kFpsNumerator / c.max);
        EXPECT_DOUBLE_EQ(r["maxFPS"].get<double>(), kFpsNumerator / c.min);
        EXPECT_DOUBLE_EQ(r["averageFPS"].get<double>(), kFpsNumerator / c.average);
        // The tolerance is relative to the longest frame, because the two methods round
        // differently.
        EXPECT_NEAR(r["geometricAverage"].get<double>(), logGeometricAverage(c.times), c.max * 1e-12);
        ASSERT_TRUE(r["score"].is_number_integer());
        EXPECT_EQ(r["score"].get<int>(), c.score);
        EXPECT_TRUE(r["id"].is_number_integer());
    }
}

TEST(Statistics, GeometricAverageInBlocksDoesNotOverflow) {
    // 1021: no full block; 1022 and 2044: only full blocks; 2045: two blocks and one more.
    // A plain product of these values would overflow a double after about 44 of them.
    for (size_t n : {1u, 2u, 1021u, 1022u, 1023u, 2044u, 2045u, 5000u}) {
        std::vector<uint64_t> times;
        for (size_t i = 0; i < n; ++i) {
            // Spreads the values from 16000000 up to just under 20000000. For i = 506 the product
            // is 4007014, which wraps to 7014 and gives 16007014.
            times.push_back(16000000 + (i * 7919) % 4000000);
        }
        const double geometric = calculateGeometricAverage(times);
        EXPECT_NEAR(geometric, logGeometricAverage(times), geometric * 1e-12) << n;
        // A geometric average never exceeds the arithmetic one, which gives a second check
        // independent of the logarithm.
        EXPECT_LE(geometric, calculateArithmeticAverage(times)) << n;
    }
    EXPECT_DOUBLE_EQ(calculateGeometricAverage({16666667}), 16666667.0);
    EXPECT_DOUBLE_EQ(calculateGeometricAverage(std::vector<uint64_t>(2045, 3)), 3.0);
    EXPECT_DOUBLE_EQ(calculateGeometricAverage({0, 100}), 0.0);
    EXPECT_DOUBLE_EQ(calculateGeometricAverage({}), 0.0);
}

TEST(Statistics, EmptyInput) {
    EXPECT_DOUBLE_EQ(calculateArithmeticAverage({}), 0.0);
    EXPECT_DOUBLE_EQ(getMedian({}), 0.0);
    EXPECT_EQ(getPercentile({}, 0.95), 0u);
    Result result;
    result.setFrames(0, {});
    // Without frames the section is empty rather than filled with zeros.
    EXPECT_TRUE(result.getPerformanceResult().empty());
}

TEST(Statistics, ScoreIsTruncatedAndClamped) {
    const struct {
        double average;
        int32_t score;
    } cases[] = {
        {16666667, 5999},
        {16666666, 6000},
        {1e11, 1},
        {2e11, 0},
        {0, 0},
        {-5, 0},
        {std::nan(""), 0},
        {46.566, kMaxScore},
        {1, kMaxScore},
        {1e-300, kMaxScore},
        {46.57, 2147305132},
        {46.58, 2146844139},
    };
    for (const auto& c : cases) {
        // The expected scores fit 1e11 divided by the average, cut off and not rounded: 16666667
        // gives 5999.99 and so 5999. Zero, negative and NaN averages give 0, and quotients above
        // the largest int32_t stop there, as with 46.566.
        EXPECT_EQ(calculateScore(c.average), c.score) << c.average;
    }
}

TEST(Statistics, FramesPerSecond) {
    EXPECT_DOUBLE_EQ(calculateFPSFromNano(16666667ull), kFpsNumerator / 16666667.0);
    EXPECT_DOUBLE_EQ(calculateFPSFromNano(1e9), kFpsNumerator / 1e9);
    EXPECT_LT(calculateFPSFromNano(1000000000ull), 1.0);
    // A zero time gives infinity here, while calculateScore turns a zero average into 0.
    EXPECT_TRUE(std::isinf(calculateFPSFromNano(0ull)));
}
