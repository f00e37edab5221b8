/*
 * Checks the way from a run's values to files on disk: parseAndCreateResultFile builds a report,
 * gives it to the uploader and writes what came of it. The fixture holds the inputs, and its tests
 * share one loopback service, so request counts are compared with a value taken just before. A
 * failed upload puts a notice at the report path and the full report beside it. A failed write
 * instead raises a flag for the whole process, which finalExitStatus turns into a failure status.
 * The tests at the end cover logging a long report and filling in a path's placeholders.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Controller.h"
#include "app/ReportFile.h"
#include "app/Settings.h"
#include "app/Upload.h"
#include "foundation/CVars.h"
#include "testing/LogCapture.h"
#include "support/ChildProcess.h"
#include "support/LoopbackService.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Compared with the file byte by byte, so the spacing is part of what is checked.
const char* const kFailedNotice = "{\"error\": {\"code\": 1, \"description\": \"Upload of result failed\"}}";

// With exceptions turned off, text that is not JSON gives a discarded value instead of a throw.
// The tests look at is_discarded first, so that a bad file is reported as such and not as an
// exception from a later lookup.
nlohmann::json readJson(const std::string& path) {
    return nlohmann::json::parse(readFileBytes(path), nullptr, false);
}

// A report of a 10-frame timeline: seven recorded intervals of 16.6 ms.
class ReportFileTest : public ::testing::Test {
protected:
    // The service is started once for the suite. A failure to start is kept as text and not
    // reported here, so the tests that need no service can still run.
    static void SetUpTestSuite() {
        service_ = new LoopbackService();
        failure_ = service_->start();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        // Must come before the lines below, which write through the pointers of registered
        // settings.
        registerBenchmarkSettings(settings_);
        settings_.get<mw::CVarBool>("ResultUpload")->value = true;
        settings_.get<mw::CVarString>("TestType")->value = "Custom";
        controller_.setWorkgroupSize(32, 1, 1);
        clearReportWriteFailure();
    }
    // Also runs after a failed ASSERT, so the process-wide flag does not reach the next test even
    // when a test stops halfway.
    void TearDown() override { clearReportWriteFailure(); }

    // Points the uploader at the loopback service with the given answer.
    void useService(const std::string& mode) {
        ASSERT_TRUE(failure_.empty()) << failure_;
        service_->setMode(mode);
        uploader_.setService(service_->address(), service_->caFile());
    }

    bool write(const std::string& path) { return write(path, uploader_); }
    // Takes the uploader as an argument so that a test can use a new one for each case; the short
    // form uses the fixture's own.
    bool write(const std::string& path, CurlResultUploader& uploader) {
        return parseAndCreateResultFile(path, controller_, uploader,
                                        ReportInput{hardware_, 10, frameTimes_, "llvmpipe"}, settings_);
    }

    // Static because the suite shares them; inline lets them be defined inside the class.
    static inline LoopbackService* service_ = nullptr;
    static inline std::string failure_;

    TempFolder folder_;
    mw::CVars settings_;
    BenchmarkController controller_;
    CurlResultUploader uploader_;
    mwCommon::JsonObject hardware_{{"os", "Test OS"}};
    // In nanoseconds. 16666667 ns is just under 60 frames a second, and a hundred times that rate,
    // cut to a whole number, is the 5999 the tests expect as the score.
    std::vector<uint64_t> frameTimes_ = std::vector<uint64_t>(7, 16666667);
};

} // namespace

TEST_F(ReportFileTest, ReportHoldsTheRunsValues) {
    const std::string path = folder_.path("report.json");
    ASSERT_TRUE(write(path)); // no service configured: nothing is sent
    const nlohmann::json report = readJson(path);
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(report["software"]["name"], "Norvane GPU");
    EXPECT_EQ(report["software"]["version"], "1.2");
    // The count is the number of recorded intervals, 7, and not the 10 frames of the timeline.
    EXPECT_EQ(report["frames"]["count"], 7);
    EXPECT_EQ(report["frames"]["framesInFullScene"], 7);
    EXPECT_EQ(report["configuration"]["reportPath"], path);
    // The uneven spacing is part of the expected text.
    EXPECT_EQ(report["configuration"]["computeWorkGroupSize"], "32, 1 , 1");
    EXPECT_EQ(report["configuration"]["testType"], "Custom");
    EXPECT_EQ(report["hardware"]["os"], "Test OS");
    EXPECT_EQ(report["usedDeviceName"], "llvmpipe");
    // Three ids tell the outcomes apart: 0 for a report that was not sent, the service's number
    // after a successful upload, and -1 after a failed one.
    EXPECT_EQ(report["result"]["id"], 0);
    EXPECT_EQ(report["result"]["score"], 5999);
    EXPECT_FALSE(fs::exists(folder_.path("report.unsent.json")));
}

TEST_F(ReportFileTest, SettingsWithInvalidBytesStillGiveUtf8Text) {
    // A setting holds whatever the command line gave; the report is read by UTF-8 readers.
    settings_.get<mw::CVarString>("TextureCompression")->value = "bc\xff\xfe" "7\xc3\xa9\xe2\x82";
    const std::string path = folder_.path("report.json");
    ASSERT_TRUE(write(path));
    const nlohmann::json report = readJson(path);
    ASSERT_FALSE(report.is_discarded()) << readFileBytes(path);
    // The bytes ff and fe each become the three-byte replacement character EF BF BD, the valid
    // pair c3 a9 is kept, and the cut-off sequence e2 82 becomes one replacement character. The
    // literals are split before the 7 because a hex escape would otherwise take that digit in.
    EXPECT_EQ(report["configuration"]["textureCompression"], "bc\xEF\xBF\xBD\xEF\xBF\xBD" "7\xC3\xA9\xEF\xBF\xBD");
}

TEST_F(ReportFileTest, SuccessfulUploadLandsInTheReport) {
    useService("ok");
    // The service counts over the whole suite, so only the difference means anything.
    const size_t before = service_->requestCount();
    const std::string path = folder_.path("report.json");
    ASSERT_TRUE(write(path));
    EXPECT_EQ(service_->requestCount(), before + 1);
    const nlohmann::json report = readJson(path);
    EXPECT_EQ(report["result"]["id"], 12345);
    EXPECT_EQ(report["result"]["url"], "https://127.0.0.1/result/12345");
    // The service got the same report, still without an id.
    nlohmann::json sent = readJson(service_->dir() / "decoded");
    EXPECT_EQ(sent["result"]["id"], 0);
    // The id and the address are filled into the sent copy, so that comparing the whole documents
    // proves the upload changed nothing else in the report.
    sent["result"]["id"] = 12345;
    sent["result"]["url"] = "https://127.0.0.1/result/12345";
    // The written report is built again after the upload, so its date may be a second later.
    ASSERT_TRUE(sent["result"]["testDate"].is_string());
    sent["result"]["testDate"] = report["result"]["testDate"];
    EXPECT_EQ(sent, report);
    EXPECT_FALSE(fs::exists(folder_.path("report.unsent.json")));
}

TEST_F(ReportFileTest, ResultUploadOffSendsNothing) {
    useService("ok");
    // The service stays configured and would answer, so the setting alone must stop the upload.
    settings_.get<mw::CVarBool>("ResultUpload")->value = false;
    const size_t before = service_->requestCount();
    ASSERT_TRUE(write(folder_.path("report.json")));
    EXPECT_EQ(service_->requestCount(), before);
    EXPECT_EQ(readJson(folder_.path("report.json"))["result"]["id"], 0);
}

// Whatever made the upload fail, the report path holds the notice and the full report is kept.
TEST_F(ReportFileTest, FailedUploadKeepsTheFullReportBesideTheNotice) {
    // The table below reads the service's address and certificate, so the service must be running
    // first.
    ASSERT_TRUE(failure_.empty()) << failure_;
    struct Case {
        const char* what;
        std::string address;
        std::string caFile;
        const char* mode;
        const char* cause; // logged as a warning with the report's path
    };
    // The rows fail at different stages: an error status, an unreadable answer, a closed
    // connection, a certificate with no authority to vouch for it, and a port on which nothing
    // listens. The last two get no HTTP answer at all.
    const Case cases[] = {
        {"status 500", service_->address(), service_->caFile(), "error500",
         "the result service answered with status 500"},
        {"answer not JSON", service_->address(), service_->caFile(), "notjson",
         "the result service's answer is not JSON"},
        {"no answer", service_->address(), service_->caFile(), "close", "Server returned nothing"},
        {"certificate not trusted", service_->address(), "", "ok", "SSL peer certificate or SSH remote key"},
        {"server down", "https://127.0.0.1:" + std::to_string(closedPort()), service_->caFile(), "ok",
         "Couldn't connect to server"},
    };
    int n = 0;
    for (const Case& c : cases) {
        service_->setMode(c.mode);
        // A new uploader for each case, so an address or certificate file from the previous row
        // cannot remain in use.
        CurlResultUploader uploader;
        uploader.setService(c.address, c.caFile);
        // Each row needs its own name. Reports are not overwritten, so a repeated name would be
        // numbered and the checks below would read the earlier row's file.
        const std::string stem = folder_.path("run" + std::to_string(n++));
        LogCapture log;
        // True although the upload failed: the return value tells whether the files were written,
        // not whether the service took the report.
        ASSERT_TRUE(write(stem + ".json", uploader)) << c.what;
        EXPECT_EQ(readFileBytes(stem + ".json"), kFailedNotice) << c.what;
        const nlohmann::json full = readJson(stem + ".unsent.json");
        ASSERT_FALSE(full.is_discarded()) << c.what;
        EXPECT_EQ(full["result"]["id"], -1) << c.what;
        EXPECT_EQ(full["result"]["score"], 5999) << c.what;
        EXPECT_EQ(full["frames"]["frameTimes"].size(), 7u) << c.what;
        EXPECT_TRUE(log.contains(stem + ".json") && log.contains(stem + ".unsent.json")) << c.what << "\n"
                                                                                         << log.text();
        EXPECT_TRUE(log.contains("Upload of the benchmark report " + stem + ".json failed: " + c.cause, "[WARNING] "))
            << c.what << "\n"
            << log.text();
    }
    // A failed upload alone must not turn the process's exit status into a failure.
    EXPECT_FALSE(reportWriteFailed());
}

TEST_F(ReportFileTest, AnInterruptDuringTheUploadKeepsTheReportAndThenEndsTheProcess) {
    // The report is made in a child process that uploads to a service which answers late; once the
    // service has the request, the child is sent the signal. Held, it stops the upload, the report is kept
    // as after a failed upload, and the child then ends by the same signal. A signal the caller set to be
    // ignored (nohup, a background job) changes nothing: the upload completes and the child exits 0.
    struct Case {
        int signal;
        bool ignored;
    };
    const Case cases[] = {
        {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGHUP, true}, {SIGINT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignored ? ", ignored" : ""));
        // Ignored signals need a service that does answer in the end, since the upload has to
        // complete. The other rows need the upload still waiting when the signal arrives.
        useService(c.ignored ? "slow" : "stall");
        const size_t before = service_->requestCount();
        // SIGHUP and SIGINT each appear twice in the table, so the name carries both the signal
        // and whether it is ignored.
        const std::string name = "interrupted" + std::to_string(c.signal) + (c.ignored ? "_ignored" : "");
        const std::string folder = folder_.path(name);
        fs::create_directories(folder);
        const std::string logPath = folder_.path(name + ".log");
        // The second argument is the signal the child is to ignore, or 0 for none.
        const pid_t child = forkLoggedChild(logPath, c.ignored ? c.signal : 0);
        ASSERT_GE(child, 0);
        if (child == 0) {
            // _exit ends the child without exit handlers or static destructors, so it neither goes
            // on with the test program nor tears down what it shares with the parent. Status 4
            // marks a report that was not written.
            _exit(write(folder + "/report.json") ? 0 : 4);
        }
        // Waits up to 10 seconds (200 times 50 ms) for the request; a signal sent earlier could
        // hit the child before its upload begins.
        for (int wait = 0; wait < 200 && service_->requestCount() == before; ++wait) {
            usleep(50 * 1000);
        }
        EXPECT_GT(service_->requestCount(), before) << "the upload did not start";
        // A little more time, so that the child has settled into waiting for the answer.
        usleep(200 * 1000);
        kill(child, c.signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::string log = readFileBytes(logPath);
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
            EXPECT_FALSE(fs::exists(folder + "/report.unsent.json")) << log;
            const nlohmann::json report = readJson(folder + "/report.json");
            ASSERT_TRUE(report.contains("result")) << readFileBytes(folder + "/report.json");
            EXPECT_EQ(report["result"]["id"], 12345) << log;
            continue;
        }
        // The child must die by the signal and not exit with a code, so that a shell or a parent
        // process sees the interrupt.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        // Stopped by the interrupt, not by the time-out.
        const std::string cause = "report " + folder + "/report.json failed: the upload was interrupted";
        // The log is read from the child's file because LogCapture in this process would not see
        // what the child writes.
        EXPECT_NE(log.find(cause), std::string::npos) << log;
        EXPECT_EQ(readFileBytes(folder + "/report.json"), kFailedNotice);
        const nlohmann::json full = readJson(folder + "/report.unsent.json");
        ASSERT_FALSE(full.is_discarded()) << readFileBytes(folder + "/report.unsent.json");
        EXPECT_EQ(full["result"]["id"], -1);
        EXPECT_EQ(full["result"]["score"], 5999);
        EXPECT_EQ(full["frames"]["frameTimes"].size(), 7u);
    }
}

TEST_F(ReportFileTest, ExistingReportsAreNeverReplaced) {
    struct Case {
        const char* what;
        const char* mode; // nullptr: no service
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"reports", nullptr, {"a.json", "a_1.json", "a_2.json"}},
        {"failed uploads",
         "error500",
         {"b.json", "b.unsent.json", "b_1.json", "b_1.unsent.json", "b_2.json", "b_2.unsent.json"}},
    };
    for (const Case& c : cases) {
        if (c.mode != nullptr) {
            useService(c.mode);
        } else {
            uploader_.setService("", "");
        }
        // The path comes from the first letter of the expected names, "a.json" or "b.json", and
        // the same path is passed for all three reports.
        const std::string path = folder_.path(std::string(1, c.written[0][0]) + ".json");
        // Three reports within the same second, the way a short timeline's loops come.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(write(path)) << c.what;
        }
        // The number goes after the stem and is shared by the pair: the second failed upload gives
        // b_1.json and b_1.unsent.json.
        for (const std::string& name : c.written) {
            EXPECT_TRUE(fs::exists(folder_.path(name))) << c.what << ": " << name;
        }
    }
    // Each report states the file it went to.
    EXPECT_EQ(readJson(folder_.path("a_2.json"))["configuration"]["reportPath"], folder_.path("a_2.json"));
    // A path without ".json" is numbered at its end.
    uploader_.setService("", "");
    ASSERT_TRUE(write(folder_.path("plain")));
    ASSERT_TRUE(write(folder_.path("plain")));
    EXPECT_TRUE(fs::exists(folder_.path("plain_1")));
}

TEST_F(ReportFileTest, UnwritableReportIsAnErrorAndAFailureStatus) {
    struct Case {
        const char* what;
        const char* mode;
    };
    const Case cases[] = {{"report", nullptr}, {"failed upload", "error500"}};
    for (const Case& c : cases) {
        clearReportWriteFailure();
        if (c.mode != nullptr) {
            useService(c.mode);
        }
        // The folders do not exist, and the write is expected to fail rather than create them.
        const std::string path = folder_.path("missing/folder/report.json");
        LogCapture log;
        EXPECT_FALSE(write(path)) << c.what;
        EXPECT_TRUE(log.contains("Could not write the benchmark report to " + path, "[ERROR] "))
            << log.text();
        EXPECT_TRUE(reportWriteFailed()) << c.what;
        EXPECT_EQ(finalExitStatus(0), 1) << c.what;
        // The failure replaces only a status of success; a status that already reports an error is
        // passed through.
        EXPECT_EQ(finalExitStatus(-1), -1) << c.what;
    }
    clearReportWriteFailure();
    EXPECT_EQ(finalExitStatus(0), 0);
}

TEST(ReportLog, LongReportIsLoggedInPiecesThatFitTheLogger) {
    // The sizes lie around the limit of 2047 characters a message: 2047 fits in one, 2048 needs
    // two and 5000 needs three. An empty text still gives one message.
    for (size_t size : {size_t(0), size_t(10), size_t(2047), size_t(2048), size_t(5000)}) {
        std::string text;
        for (size_t i = 0; i < size; ++i) {
            // A repeating alphabet makes lost, doubled or swapped pieces visible: 2047 is not a
            // multiple of 26, so neighbouring pieces start with different letters.
            text += static_cast<char>('a' + i % 26);
        }
        LogCapture log;
        logReport(text);
        std::string joined;
        const std::vector<std::string> messages = log.messages();
        for (const std::string& message : messages) {
            // rfind with position 0 looks only at the start of the message, and the prefix it
            // finds is the 8 characters cut off below.
            ASSERT_EQ(message.rfind("[DEBUG] ", 0), 0u);
            const std::string piece = message.substr(8);
            EXPECT_LE(piece.size(), 2047u);
            joined += piece;
        }
        EXPECT_EQ(joined, text) << size;
        // Adding 2046 before dividing by 2047 rounds up: 2048 gives 4094 / 2047 = 2.
        EXPECT_EQ(messages.size(), size == 0 ? 1 : (size + 2046) / 2047) << size;
    }
}

TEST(ReportPath, PlaceholdersAreExpandedOncePerReport) {
    setenv("TZ", "UTC", 1);
    const std::regex timestamp(R"(\d{4}-\d{2}-\d{2}-\d{2}_\d{2}_\d{2})");
    EXPECT_TRUE(std::regex_match(createTimestamp(), timestamp)) << createTimestamp();

    std::string first = "r/${LOOP_COUNT}_${TIMESTAMP}_${LOOP_COUNT}.json";
    std::string second = first;
    parseReportPath(first);
    parseReportPath(second);
    // Only the first ${LOOP_COUNT} of a path is replaced; the pattern requires the second one to
    // be left as it was written.
    const std::regex numbered(R"(r/(\d+)_(\d{4}-\d{2}-\d{2}-\d{2}_\d{2}_\d{2})_\$\{LOOP_COUNT\}\.json)");
    std::smatch a;
    std::smatch b;
    ASSERT_TRUE(std::regex_match(first, a, numbered)) << first;
    ASSERT_TRUE(std::regex_match(second, b, numbered)) << second;
    // The counter lives as long as the process and may have moved already, so the test compares
    // neighbouring numbers and not fixed ones.
    EXPECT_EQ(std::stoul(b[1].str()), std::stoul(a[1].str()) + 1);

    std::string plain = "r/report.json"; // no placeholder: the counter does not move
    parseReportPath(plain);
    EXPECT_EQ(plain, "r/report.json");
    std::string third = "${LOOP_COUNT}";
    parseReportPath(third);
    // Just one above the second path: the plain path handled in between took no number.
    EXPECT_EQ(std::stoul(third), std::stoul(b[1].str()) + 1);
}
