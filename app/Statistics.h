#pragma once

#include <cstdint>
#include <vector>

// Frame-time statistics. Frame times are nanoseconds; every value is converted to double
// before any arithmetic.

// Sum / n; 0 for no values.
double calculateArithmeticAverage(const std::vector<uint64_t>& frameTimes);
// n-th root of the product, computed from frexp mantissas and exponents in blocks of 1022
// values so that the product cannot overflow; 0 for no values.
double calculateGeometricAverage(const std::vector<uint64_t>& frameTimes);
// Median of ascending sorted values (the mean of the two middle values for even n, their
// sum taken in 64-bit integers); 0 for no values.
double getMedian(const std::vector<uint64_t>& sortedFrameTimes);
// sorted[(size_t)(n * fraction)] of ascending sorted values; 0 for no values.
uint64_t getPercentile(const std::vector<uint64_t>& sortedFrameTimes, double fraction);
// 1e11 / average, truncated toward zero and clamped to [0, INT32_MAX]; 0 when the average
// is not positive.
int32_t calculateScore(double average);
// 999999999.9999999 / nanoseconds (the largest double below 1e9); infinite for 0.
double calculateFPSFromNano(unsigned long long nanoseconds);
double calculateFPSFromNano(double nanoseconds);
