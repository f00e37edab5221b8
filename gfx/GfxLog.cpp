/*
 * Forwards printf-style messages to the shared logger at error or debug level, and keeps one
 * process-wide atomic tally of refused work, so threads can add to it and read it without a lock.
 */
#include "gfx/GfxLog.h"

#include "foundation/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

namespace mwGfx {

namespace {

constexpr std::uint64_t kLogLimit = 2048;

std::atomic<std::uint64_t> g_refusedWork{0};

} // namespace

void logError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    mwCommon::Logger::getInstance().LogV(mwCommon::Logger::Error, kLogLimit, format, args);
    va_end(args);
}

void logDebug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    mwCommon::Logger::getInstance().LogV(mwCommon::Logger::Debug, kLogLimit, format, args);
    va_end(args);
}

void countRefusedWork() {
    g_refusedWork.fetch_add(1);
}

std::uint64_t refusedWorkCount() {
    return g_refusedWork.load();
}

} // namespace mwGfx
