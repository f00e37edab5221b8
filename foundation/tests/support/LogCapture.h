#pragma once

#include <mutex>
#include <string>
#include <vector>

// Collects the logger's lines while it lives; by default they do not reach stdout.
class LogCapture {
public:
    explicit LogCapture(bool echoToStdout = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // The message part of each line: the text after the time stamp's ": ".
    std::vector<std::string> messages() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
