/*
 * Measures elapsed time as differences between monotonic clock readings and, separately, splits
 * the current wall-clock time into local calendar fields. A timer keeps two starting points: reset
 * moves one, the other stays at construction, so lap and total times do not disturb each other.
 */
#include "foundation/Timer.h"

namespace NorvaneEngine {

namespace {

uint64_t nanosecondsBetween(const timespec& from, const timespec& to) {
    const int64_t seconds = static_cast<int64_t>(to.tv_sec) - static_cast<int64_t>(from.tv_sec);
    const int64_t nanoseconds = static_cast<int64_t>(to.tv_nsec) - static_cast<int64_t>(from.tv_nsec);
    // The nanosecond part may be negative: from 1 s 900000000 ns to 2 s 100000000 ns is 1000000000
    // - 800000000 = 200000000. If to precedes from, the result wraps to a huge value.
    return static_cast<uint64_t>(seconds * 1000000000LL + nanoseconds);
}

} // namespace

HighPrecisionTimer::HighPrecisionTimer() : start_(getTime()), lastReset_(start_) {}

uint64_t HighPrecisionTimer::reset() {
    const timespec now = getTime();
    const uint64_t elapsed = nanosecondsBetween(lastReset_, now);
    // The same reading ends this lap and starts the next, so no time is lost between them.
    lastReset_ = now;
    return elapsed;
}

uint64_t HighPrecisionTimer::getCurrentTimeInNanoSeconds() const {
    return nanosecondsBetween(start_, getTime());
}

uint64_t HighPrecisionTimer::getTimeFrom(timespec t) {
    return nanosecondsBetween(t, getTime());
}

timespec HighPrecisionTimer::getTime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

DayTimeType DayTimeType::currentDate() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    DayTimeType date;
    date.minute = static_cast<uint16_t>(local.tm_min);
    date.hour = static_cast<uint16_t>(local.tm_hour);
    date.day = static_cast<uint16_t>(local.tm_mday);
    date.month = static_cast<uint16_t>(local.tm_mon + 1);
    date.year = local.tm_year + 1900;
    return date;
}

} // namespace NorvaneEngine
