/*
 * Keeps a copy of the log lines by installing itself as the logger's sink, from construction to
 * destruction. The mutex guards the stored lines, and the queries work on the copy that lines()
 * returns. They must not hold the mutex when they call it, because it is not recursive.
 */
#include "testing/LogCapture.h"

#include "foundation/Log.h"

LogCapture::LogCapture(bool echoToStdout) {
    mwCommon::Logger::getInstance().setSink(
        [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        },
        echoToStdout);
}

LogCapture::~LogCapture() {
    // The sink captures this, so it is removed before the members it writes to are destroyed.
    mwCommon::Logger::getInstance().setSink(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> result;
    for (const std::string& line : lines()) {
        // The first ": " is the cut: "12:00:01: a: b" gives "a: b". A line without one is kept
        // whole.
        const size_t colon = line.find(": ");
        result.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return result;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::string LogCapture::text() const {
    std::string all;
    for (const std::string& line : lines()) {
        all += line;
        all += '\n';
    }
    return all;
}

bool LogCapture::contains(std::string_view text, std::string_view tag) const {
    for (const std::string& line : lines()) {
        if (line.find(text) != std::string::npos && (tag.empty() || line.find(tag) != std::string::npos)) {
            return true;
        }
    }
    return false;
}

std::size_t LogCapture::count(std::string_view text) const {
    std::size_t n = 0;
    for (const std::string& line : lines()) {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}
