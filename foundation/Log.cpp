/*
 * Builds one line at a time in a buffer that the process-wide instance reuses, then hands it to
 * standard output, to an installed sink, or to both. Log packs its variable arguments for LogV,
 * which does the work under the mutex: time stamp, severity tag, message, output. LogWithSeverity
 * and LogImpl bypass that path and share just the fatal error count with it, which is why the
 * count is atomic.
 */
#include "foundation/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace mwCommon {

const char* severityToStr(Logger::Severity severity) {
    switch (severity) {
    case Logger::Debug:
        return "[DEBUG] ";
    case Logger::Warning:
        return "[WARNING] ";
    case Logger::Error:
        return "[ERROR] ";
    case Logger::FatalError:
        return "[FATAL ERROR] ";
    }
    return "";
}

Logger& Logger::getInstance() {
    static Logger instance;
    return instance;
}

void Logger::Log(Severity severity, uint64_t maximumLength, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(severity, maximumLength, format, args);
    va_end(args);
}

void Logger::LogV(Severity severity, uint64_t maximumLength, const char* format, va_list args) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (severity == FatalError) {
        fatalErrors_.fetch_add(1);
    }

    // ctime_r: the static buffer of ctime is shared with every other caller of the time functions.
    char timeText[64] = {};
    const time_t now = time(nullptr);
    if (ctime_r(&now, timeText) == nullptr) {
        timeText[0] = '\0';
    }
    line_.assign(timeText);
    // ctime_r ends its text with a newline, which is dropped here. After a failed conversion the
    // line is empty, and pop_back on an empty string is undefined.
    if (!line_.empty()) {
        line_.pop_back();
    }
    line_ += ": ";
    line_ += severityToStr(severity);

    if (format != nullptr && maximumLength > 0) {
        // Formatting consumes a va_list, so the measuring pass works on a copy and leaves args
        // intact for the second pass.
        va_list measure;
        va_copy(measure, args);
        const int needed = vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        if (needed > 0) {
            const uint64_t full = static_cast<uint64_t>(needed) + 1;
            // With needed 10 and maximumLength 5, full is 11 and capacity 5: four characters and a
            // NUL are written, and the last resize drops the NUL.
            const size_t capacity = static_cast<size_t>(full < maximumLength ? full : maximumLength);
            const size_t base = line_.size();
            line_.resize(base + capacity);
            vsnprintf(line_.data() + base, capacity, format, args);
            line_.resize(base + capacity - 1);
        }
    }

    // The line ends at its first NUL (a "%c" of 0 in the message).
    const size_t length = strnlen(line_.data(), line_.size());
    if (echoToStdout_) {
        fwrite(line_.data(), 1, length, stdout);
        fputc('\n', stdout);
        // Piped output is block-buffered; a crash must not swallow the last lines.
        fflush(stdout);
    }
    if (sink_) {
        sink_(std::string(line_.data(), length));
    }
}

void Logger::LogWithSeverity(Severity severity, const char* text, int) {
    if (severity == FatalError) {
        fatalErrors_.fetch_add(1);
    }
    fputs(text != nullptr ? text : "", stdout);
    fputc('\n', stdout);
}

void Logger::LogImpl(Severity severity, const char* text, int) {
    if (severity == FatalError) {
        fatalErrors_.fetch_add(1);
    }
    fputs(text != nullptr ? text : "", stdout);
    fputc('\n', stdout);
}

void Logger::setSink(Sink sink, bool echoToStdout) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
    // Removing the sink turns the echo back on, otherwise lines would go nowhere.
    echoToStdout_ = sink_ ? echoToStdout : true;
}

} // namespace mwCommon
