#include "gfx/GfxLog.h"

#include "foundation/Log.h"

#include <cstdarg>
#include <cstdint>

namespace mwGfx {

namespace {

constexpr std::uint64_t kLogLimit = 2048;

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

} // namespace mwGfx
