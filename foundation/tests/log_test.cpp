/*
 * Checks the lines that the shared Logger instance produces: time stamp, severity tag, message
 * length, copy to stdout, use from several threads and the count of fatal errors. Each test holds
 * a LogCapture while it logs and then reads the lines back from it. Where the wording matters,
 * messageOf checks and strips the time stamp, so the rest can be compared exactly.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Log.h"
#include "testing/LogCapture.h"

using mwCommon::Logger;

namespace {

// The line must start with the ctime text without its newline ("Mon Dec 21 14:41:42 2026"),
// then ": "; returns what follows.
std::string messageOf(const std::string& line) {
    tm parsed{};
    const char* rest = strptime(line.c_str(), "%a %b %e %H:%M:%S %Y", &parsed);
    EXPECT_NE(rest, nullptr) << line;
    // The check above does not stop the function, and a gtest ASSERT cannot be used in one that
    // returns a value, so the null pointer is caught here before it is used.
    if (rest == nullptr) {
        return std::string();
    }
    const size_t stampLength = static_cast<size_t>(rest - line.c_str());
    // The ctime form has a fixed width: 3 + 1 + 3 + 1 + 2 + 1 + 8 + 1 + 4 = 24 characters.
    EXPECT_EQ(stampLength, 24u) << line;
    EXPECT_EQ(line.compare(stampLength, 2, ": "), 0) << line;
    return line.substr(stampLength + 2);
}

} // namespace

TEST(Logger, LineIsTimeStampSeverityTagAndMessage) {
    struct Case {
        int severity;
        const char* expected;
    };
    // Severities outside the range 0 to 3 get no tag and no space in its place, only the message.
    const Case cases[] = {
        {0, "[DEBUG] value 42"},       {1, "[WARNING] value 42"}, {2, "[ERROR] value 42"},
        {3, "[FATAL ERROR] value 42"}, {7, "value 42"},           {-1, "value 42"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so exactly one line is expected each time.
        LogCapture capture;
        Logger::getInstance().Log(static_cast<Logger::Severity>(c.severity), 2048, "value %d", 42);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << c.severity;
        EXPECT_EQ(messageOf(lines[0]), c.expected) << c.severity;
    }
    EXPECT_STREQ(mwCommon::severityToStr(static_cast<Logger::Severity>(4)), "");
}

TEST(Logger, MessageIsCutOneByteBelowTheLimit) {
    const std::string longText(3000, 'a');
    struct Case {
        uint64_t limit;
        size_t expectedLength;
    };
    // The limit includes the terminating NUL, so 5 leaves 4 characters and 3001 is the smallest
    // that keeps all 3000. Limits 1 and 0 both leave an empty message.
    const Case cases[] = {{2048, 2047}, {5, 4}, {1, 0}, {0, 0}, {3001, 3000}, {100000, 3000}};
    for (const Case& c : cases) {
        LogCapture capture;
        Logger::getInstance().Log(Logger::Debug, c.limit, "%s", longText.c_str());
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        // The tag is not part of the limit: with 5 the line still reads "[DEBUG] aaaa".
        EXPECT_EQ(messageOf(lines[0]), "[DEBUG] " + std::string(c.expectedLength, 'a')) << c.limit;
    }
}

TEST(Logger, NulInMessageEndsTheLine) {
    LogCapture capture;
    // The format is "ab", then %c, then "cd". The zero argument puts a NUL in the middle, and "cd"
    // behind it must not appear.
    Logger::getInstance().Log(Logger::Error, 2048, "ab%ccd", 0);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(messageOf(capture.lines()[0]), "[ERROR] ab");
}

TEST(Logger, StdoutGetsTheSameLineWithNewline) {
    LogCapture capture(true);
    testing::internal::CaptureStdout();
    Logger::getInstance().Log(Logger::Warning, 2048, "to stdout %s", "now");
    Logger::getInstance().Log(Logger::Debug, 2048, "ends with newline\n");
    const std::string out = testing::internal::GetCapturedStdout();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // A message that ends with a newline gives an empty line after it.
    EXPECT_EQ(out, lines[0] + "\n" + lines[1] + "\n");
    EXPECT_EQ(messageOf(lines[0]), "[WARNING] to stdout now");
    // The captured line keeps the message's own newline; the one that ends the line on stdout
    // comes on top of it.
    EXPECT_EQ(lines[1].back(), '\n');
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Copies t, because the loop goes on changing it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                Logger::getInstance().Log(Logger::Debug, 2048, "thread %d line %d payload %s", t, i,
                                          "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
            }
        });
    }
    for (auto& thread : threads) {
        // All writers must be finished before the lines are read.
        thread.join();
    }
    const auto lines = capture.lines();
    // 4 threads times 200 lines. The set below would hide a duplicate, but 800 lines together with
    // 800 different texts mean that each one arrived exactly once.
    ASSERT_EQ(lines.size(), 800u);
    std::set<std::string> expected;
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 200; ++i) {
            expected.insert("[DEBUG] thread " + std::to_string(t) + " line " + std::to_string(i) +
                            " payload xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
        }
    }
    std::set<std::string> seen;
    for (const auto& line : lines) {
        seen.insert(messageOf(line));
    }
    EXPECT_EQ(seen, expected);
}

// Only lines of fatal severity count, whichever of the three writers gives them.
TEST(Logger, FatalErrorsAreCounted) {
    Logger& log = Logger::getInstance();
    LogCapture capture;
    struct Case {
        Logger::Severity severity;
        uint64_t counted;
    };
    // Each case writes three lines, one per method, so a fatal severity adds 3 and the others add
    // nothing.
    const Case cases[] = {{Logger::Debug, 0}, {Logger::Warning, 0}, {Logger::Error, 0}, {Logger::FatalError, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(mwCommon::severityToStr(c.severity));
        // The counter lives in the shared instance and may already be above zero, so only the
        // difference is compared.
        const uint64_t before = log.fatalErrorCount();
        log.Log(c.severity, 2048, "line %d", 1);
        log.LogWithSeverity(c.severity, "line 2", 0);
        log.LogImpl(c.severity, "line 3", 0);
        EXPECT_EQ(log.fatalErrorCount() - before, c.counted);
    }
}
