#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace mwCommon {

// Process-wide logger. Every line goes to standard output as
// "<ctime text without newline>: <tag><message>".
class Logger {
public:
    enum Severity : int { Debug = 0, Warning = 1, Error = 2, FatalError = 3 };

    // Receives every finished line (without its newline) while the logger's mutex is held.
    // The sink must not log itself.
    using Sink = std::function<void(const std::string& line)>;

    static Logger& getInstance();

    // Formats the message printf-style into at most maximumLength bytes including the
    // terminating NUL (a longer message is cut to maximumLength - 1 characters) and
    // writes one line.
    void Log(Severity severity, uint64_t maximumLength, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // The same with the arguments of a caller's own printf-style entry.
    void LogV(Severity severity, uint64_t maximumLength, const char* format, va_list args)
        __attribute__((format(printf, 4, 0)));

    // Write text and a newline to standard output: no time stamp, no tag, no lock.
    void LogWithSeverity(Severity severity, const char* text, int unused);
    void LogImpl(Severity severity, const char* text, int unused);

    // Installs (or with an empty function removes) a sink. With echoToStdout false the
    // lines only reach the sink.
    void setSink(Sink sink, bool echoToStdout = true);

    // Lines of FatalError severity written in this process so far: a fatal error must end the run,
    // whoever logged it.
    uint64_t fatalErrorCount() const { return fatalErrors_.load(); }

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger() = default;

    std::string line_;
    std::mutex mutex_;
    Sink sink_;
    bool echoToStdout_ = true;
    std::atomic<uint64_t> fatalErrors_{0};
};

// "[DEBUG] ", "[WARNING] ", "[ERROR] ", "[FATAL ERROR] ", or "" for any other value.
const char* severityToStr(Logger::Severity severity);

} // namespace mwCommon
