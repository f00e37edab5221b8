#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Test helper: collects the logger's lines while it lives; by default they do not reach stdout.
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
    // Every line, each followed by a newline.
    std::string text() const;
    // Whether some line holds the text (and, when given, the severity tag such as "[ERROR] ").
    bool contains(std::string_view text, std::string_view tag = {}) const;
    // How many lines hold the text.
    std::size_t count(std::string_view text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
