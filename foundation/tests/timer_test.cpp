/*
 * Checks the timer against real sleeps and the date against the C library's local time. Measured
 * intervals vary from run to run, so they are compared with lower bounds or with each other, not
 * with exact values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "foundation/Timer.h"

TEST(HighPrecisionTimer, ResetMeasuresFromThePreviousReset) {
    NorvaneEngine::HighPrecisionTimer timer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t first = timer.reset();
    const uint64_t second = timer.reset();
    EXPECT_GE(first, 20'000'000u);
    EXPECT_LT(second, first); // not the time since construction
    // Two resets came before, yet the reading is at least the first interval, so it does not
    // restart at a reset.
    EXPECT_GE(timer.getCurrentTimeInNanoSeconds(), first);

    const timespec earlier = NorvaneEngine::HighPrecisionTimer::getTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(NorvaneEngine::HighPrecisionTimer::getTimeFrom(earlier), 2'000'000u);
}

TEST(DayTimeType, CurrentDateIsTheLocalCalendarTime) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const auto date = NorvaneEngine::DayTimeType::currentDate();
    // tm_year counts from 1900 and tm_mon from 0, so December is 11 there and 12 in date.month.
    EXPECT_EQ(date.year, local.tm_year + 1900);
    EXPECT_GE(date.month, 1);
    EXPECT_LE(date.month, 12);
    EXPECT_EQ(date.month, local.tm_mon + 1);
    EXPECT_EQ(date.day, local.tm_mday);
}
