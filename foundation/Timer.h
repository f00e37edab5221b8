#pragma once

#include <cstdint>
#include <ctime>

namespace NorvaneEngine {

// Monotonic nanosecond timer (CLOCK_MONOTONIC).
class HighPrecisionTimer {
public:
    HighPrecisionTimer();
    ~HighPrecisionTimer() = default;

    // Nanoseconds since the previous reset (or construction); restarts the measurement.
    uint64_t reset();
    // Nanoseconds since construction; does not change the timer.
    uint64_t getCurrentTimeInNanoSeconds() const;
    // Nanoseconds from t to now.
    static uint64_t getTimeFrom(timespec t);
    static timespec getTime();

private:
    timespec start_;
    timespec lastReset_;
};

// A local calendar time.
struct DayTimeType {
    uint16_t minute = 0;
    uint16_t hour = 0;
    uint16_t day = 0;   // day of the month
    uint16_t month = 0; // 1-12
    int year = 0;       // for example 2026

    static DayTimeType currentDate();
};

} // namespace NorvaneEngine
