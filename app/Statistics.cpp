/*
 * Reduces a run's frame times to averages, order statistics, a score and a frame rate. The
 * functions keep no state. getMedian and getPercentile index straight into the list, so the caller
 * must have sorted it in ascending order; they do not check.
 */
#include "app/Statistics.h"

#include <cmath>
#include <cstddef>
#include <limits>

double calculateArithmeticAverage(const std::vector<uint64_t>& frameTimes) {
    if (frameTimes.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (uint64_t time : frameTimes) {
        sum += static_cast<double>(time);
    }
    return sum / static_cast<double>(frameTimes.size());
}

double calculateGeometricAverage(const std::vector<uint64_t>& frameTimes) {
    // frexp mantissas lie in [0.5, 1), so the product of 1022 of them is at least 2^-1022, the
    // smallest normal double, and loses no precision to underflow.
    constexpr size_t kBlock = 1022;
    const size_t n = frameTimes.size();
    if (n == 0) {
        return 0.0;
    }
    const double p = 1.0 / static_cast<double>(n);
    const size_t blocks = n / kBlock;
    long long exponentSum = 0;

    // Multiplies the mantissas of one block and adds their exponents to exponentSum. For {2, 8}
    // the mantissas are 0.5 and 0.5 and the exponents 2 and 4; with p = 0.5 the result is 2^3 *
    // sqrt(0.25) = 4.
    auto mantissaProduct = [&](size_t begin, size_t end) {
        double product = 1.0;
        for (size_t i = begin; i < end; ++i) {
            int exponent = 0;
            product *= std::frexp(static_cast<double>(frameTimes[i]), &exponent);
            exponentSum += exponent;
        }
        return product;
    };

    double accumulator = 1.0;
    for (size_t b = 0; b < blocks; ++b) {
        // The root is taken block by block, so the accumulator does not shrink towards zero as the
        // raw products would.
        accumulator *= std::pow(mantissaProduct(b * kBlock, (b + 1) * kBlock), p);
    }
    const double rest = mantissaProduct(blocks * kBlock, n);
    return std::exp2(static_cast<double>(exponentSum) * p) * (std::pow(rest, p) * accumulator);
}

double getMedian(const std::vector<uint64_t>& sorted) {
    const size_t n = sorted.size();
    if (n == 0) {
        return 0.0;
    }
    if (n % 2 == 1) {
        return static_cast<double>(sorted[n / 2]);
    }
    return static_cast<double>(sorted[n / 2] + sorted[n / 2 - 1]) * 0.5;
}

uint64_t getPercentile(const std::vector<uint64_t>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    // Five values and 0.5 give 2.5, truncated to index 2; 1.0 gives 5, past the end, and is pulled
    // back to 4. The fraction must not be negative.
    size_t index = static_cast<size_t>(static_cast<double>(sorted.size()) * fraction);
    if (index >= sorted.size()) {
        index = sorted.size() - 1;
    }
    return sorted[index];
}

int32_t calculateScore(double average) {
    // Written as a negated comparison so that NaN also gives 0.
    if (!(1e-9 * average > 0.0)) {
        return 0;
    }
    const double score = 1e11 / average;
    // Converting a double beyond the int32_t range is undefined, so the clamp comes before the
    // cast. An average of 20000000 ns scores 5000; averages below about 46.6 ns reach the clamp.
    if (score >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(score);
}

double calculateFPSFromNano(unsigned long long nanoseconds) {
    // The cast selects the double overload; without it the function would call itself forever.
    return calculateFPSFromNano(static_cast<double>(nanoseconds));
}

double calculateFPSFromNano(double nanoseconds) {
    return 999999999.9999999 / nanoseconds;
}
