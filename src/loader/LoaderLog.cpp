/*
 * Formats printf-style messages into stack buffers and passes them to the shared logger;
 * loaderFail logs through loaderLog and also builds the error string for its caller.
 */
#include "src/loader/LoaderLog.h"

#include <cstdarg>
#include <cstdio>

namespace mw {

void loaderLog(mwCommon::Logger::Severity severity, const char* format, ...) {
    constexpr size_t kMaxLength = 2048;
    char text[kMaxLength];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The text is passed as an argument of "%s", so a percent sign inside it is not parsed as a
    // format again.
    mwCommon::Logger::getInstance().Log(severity, kMaxLength, "%s", text);
}

bool loaderFail(std::string* error, const char* who, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    loaderLog(mwCommon::Logger::Error, "%s: %s", who, text);
    if (error != nullptr) {
        *error = std::string(who) + ": " + text;
    }
    return false;
}

} // namespace mw
