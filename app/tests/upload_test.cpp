/*
 * Checks how CurlResultUploader sends a result and what it makes of the answer, against a real
 * HTTPS service on the loopback interface. One LoopbackService is started for the whole suite,
 * while each test gets its own uploader, pointed at that service by SetUp. A test picks an answer
 * mode, uploads a report and then compares the returned id and URL, the service's request count,
 * the captured log or the files in the service's folder. The mode must be set before the upload
 * whose answer it decides.
 */
#include "app/Upload.h"

#include "foundation/CVars.h"
#include "foundation/Log.h"

#include "testing/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/LoopbackService.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& path) {
    return readFileBytes(path);
}

class UploadTest : public ::testing::Test {
protected:
    // A failed start is only stored here; SetUp turns it into a failure of each test, with the
    // reason as its message.
    static void SetUpTestSuite() {
        service_ = new LoopbackService();
        failure_ = service_->start();
        dir_ = service_->dir();
        address_ = service_->address();
    }

    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    // A fatal assertion here makes GoogleTest skip the test body, so no upload is tried without a
    // running service.
    void SetUp() override {
        ASSERT_FALSE(dir_.empty()) << "no temporary folder";
        ASSERT_TRUE(failure_.empty()) << failure_;
        uploader_.setService(address_, caFile());
    }

    static std::string caFile() { return service_->caFile(); }
    static void setMode(const std::string& mode) { service_->setMode(mode); }
    static size_t requestCount() { return service_->requestCount(); }
    // Method, path, content type, content length and "expect=<Expect header>" of the last request.
    static std::vector<std::string> lastRequest() { return service_->lastRequest(); }

    static inline LoopbackService* service_ = nullptr;
    static inline fs::path dir_;
    static inline std::string failure_;
    static inline std::string address_;

    // GoogleTest builds a new fixture object per test, so uploader state cannot leak between
    // tests, unlike the static service's.
    CurlResultUploader uploader_;
};

const char* const kReport = "{\"score\": 5999}";
// Compared as plain text from the answer. It has no port, so it is not built from address_.
const char* const kOkUrl = "https://127.0.0.1/result/12345";

} // namespace

TEST(UploadFailedJson, IsTheCompactErrorObject) {
    const std::string text = misc::getUploadFailedJson();
    // The exact comparison pins the spacing too; parsing the text afterwards proves that it is
    // valid JSON.
    EXPECT_EQ(text, "{\"error\": {\"code\": 1, \"description\": \"Upload of result failed\"}}");
    const nlohmann::json parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["error"]["code"], 1);
}

// One uploader through a series of answers: each upload reports only its own answer.
TEST_F(UploadTest, ServerAnswersGiveIdAndUrl) {
    // An id of -1 with an empty url means no usable answer. A partly usable one keeps its good
    // half: "idstring" gives id 0 but still "u", "nourl" gives 7 and no url.
    struct Case {
        const char* mode;
        int32_t id;
        const char* url;
    };
    const Case cases[] = {
        // clang-format off
        {"ok", 12345, kOkUrl},
        {"empty", -1, ""},         // no answer after a success: not the earlier id
        {"idstring", 0, "u"},
        {"nourl", 7, ""},
        {"notjson", -1, ""},
        {"split", 12345, kOkUrl},  // the answer arrives in two pieces
        {"error500", -1, ""},      // a parsable answer with an error status
        {"created", 12345, kOkUrl},
        {"close", -1, ""},         // connection closed without an answer
        // clang-format on
        {"ok", 12345, kOkUrl},
    };
    for (const Case& c : cases) {
        setMode(c.mode);
        const size_t before = requestCount();
        const UploadResponse response = uploader_.sendResult(kReport);
        EXPECT_EQ(response.id, c.id) << c.mode;
        EXPECT_EQ(response.url, c.url) << c.mode;
        // Exactly one request per upload, even for "error500" and "close": a retry would make this
        // before + 2.
        EXPECT_EQ(requestCount(), before + 1) << c.mode;
    }
}

TEST_F(UploadTest, RequestIsFormEncodedPutToSubmitPath) {
    // About 100 kB with every byte that needs encoding: the body spans several reads.
    std::string report = "{\"a&b\": \"x=y\", \"text\": \"caf\xc3\xa9 \xe2\x82\xac +%20 \\\"q\\\"\"}\n\t";
    // Cycles through all 256 byte values, NUL included, about 390 times, until the report is
    // exactly 100,000 bytes long.
    for (int i = 0; report.size() < 100000; ++i) {
        report += static_cast<char>(i % 256);
    }
    // The address may end in a slash.
    uploader_.setService(address_ + "/", caFile());
    setMode("ok");
    const UploadResponse response = uploader_.sendResult(report);
    EXPECT_EQ(response.id, 12345);

    const std::vector<std::string> request = lastRequest();
    // Fatal, because the lines below index up to request[4].
    ASSERT_EQ(request.size(), 5u);
    EXPECT_EQ(request[0], "PUT");
    // With the slash added to the address, a plain concatenation would show up here as
    // "//submit/".
    EXPECT_EQ(request[1], "/submit/");
    EXPECT_EQ(request[2], "application/x-www-form-urlencoded");
    EXPECT_EQ(request[4], "expect=") << "a large body must not wait for 100 Continue";

    const std::string body = readFile(dir_ / "body");
    EXPECT_EQ(request[3], std::to_string(body.size()));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(body.rfind("data=", 0), 0u);
    // The search starts at 5, just past "data=". A raw "&", "=" or "+" in the report would be
    // found; "%" is allowed because it begins each escape.
    EXPECT_EQ(
        body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%", 5),
        std::string::npos)
        << "only \"data=\" may stay unencoded";
    EXPECT_TRUE(readFile(dir_ / "decoded") == report) << "the service decodes a different report";

    // A second, short report replaces the body completely.
    uploader_.sendResult("short");
    EXPECT_EQ(readFile(dir_ / "body"), "data=short");
}

TEST_F(UploadTest, ServerCertificateIsVerified) {
    setMode("ok");
    const std::string port = readFile(dir_ / "port");
    struct Case {
        const char* what;
        std::string address;
        std::string caFile;
        // False means that the connection must fail before any request is counted.
        bool reachesService;
    };
    const Case cases[] = {
        {"trusted through the CA file", address_, caFile(), true},
        {"system trust store", address_, "", false},
        {"another CA file", address_, (dir_ / "other.pem").string(), false},
        {"name not in the certificate", "https://localhost:" + port, caFile(), false},
    };
    for (const Case& c : cases) {
        LogCapture log(true);
        // A new uploader per case, so that no connection or CA setting from the first, successful
        // case can help a later one.
        CurlResultUploader uploader;
        uploader.setService(c.address, c.caFile);
        const size_t before = requestCount();
        const UploadResponse response = uploader.sendResult(kReport);
        EXPECT_EQ(response.id, c.reachesService ? 12345 : -1) << c.what;
        EXPECT_EQ(requestCount(), before + (c.reachesService ? 1 : 0)) << c.what;
        EXPECT_EQ(log.contains("curl failed"), !c.reachesService) << c.what;
    }

    // An uploader set up again without the CA file no longer trusts it.
    CurlResultUploader reused;
    reused.setService(address_, caFile());
    EXPECT_EQ(reused.sendResult(kReport).id, 12345);
    // Same address as the upload that just succeeded: a connection kept open or a leftover CA file
    // would give 12345 again.
    reused.setService(address_, "");
    EXPECT_EQ(reused.sendResult(kReport).id, -1);
}

TEST_F(UploadTest, OnlyHttpsAddressesAreUsed) {
    setMode("ok");
    const std::string hostAndPort = "127.0.0.1:" + readFile(dir_ / "port");
    struct Case {
        std::string address;
        const char* logged;
    };
    const Case cases[] = {
        {"http://" + hostAndPort, "not https"},
        {"ftp://" + hostAndPort, "not https"},
        {hostAndPort, "not https"},
        {"https://", "not https"},
        {"", "No result service configured"},
    };
    for (const Case& c : cases) {
        LogCapture log(true);
        uploader_.setService(c.address, caFile());
        EXPECT_EQ(uploader_.hasService(), !c.address.empty()) << c.address;
        const size_t before = requestCount();
        const UploadResponse response = uploader_.sendResult(kReport);
        EXPECT_EQ(response.id, -1) << c.address;
        EXPECT_EQ(requestCount(), before) << c.address;
        EXPECT_TRUE(log.contains(c.logged)) << c.address;
    }
    // The scheme is not case-sensitive.
    uploader_.setService("HTTPS://" + hostAndPort, caFile());
    EXPECT_EQ(uploader_.sendResult(kReport).id, 12345);
}

TEST_F(UploadTest, ServiceComesFromSettings) {
    mw::CVars registry;
    // SetUp has already set an address, so this also shows that a registry without the setting
    // clears it.
    uploader_.setServiceFromSettings(registry);
    EXPECT_FALSE(uploader_.hasService());

    registry.set("ResultServiceUrl", new mw::CVarString(address_));
    registry.set("ResultServiceCaFile", new mw::CVarString(caFile()));
    uploader_.setServiceFromSettings(registry);
    ASSERT_TRUE(uploader_.hasService());
    setMode("ok");
    EXPECT_EQ(uploader_.sendResult(kReport).id, 12345);
}

TEST_F(UploadTest, NoServerFailsAfterSuccess) {
    setMode("ok");
    // The success comes first so that a stale id or url would be noticed in the failed upload
    // below.
    ASSERT_EQ(uploader_.sendResult(kReport).id, 12345);
    LogCapture log(true);
    uploader_.setService("https://127.0.0.1:" + std::to_string(closedPort()), caFile());
    const UploadResponse response = uploader_.sendResult(kReport);
    EXPECT_EQ(response.id, -1);
    EXPECT_EQ(response.url, "");
    EXPECT_TRUE(log.contains("curl failed"));
}

// Costs the 5-second time-out.
TEST_F(UploadTest, StalledServerTimesOut) {
    setMode("stall"); // answers with a valid id after 8 s
    LogCapture log(true);
    const auto start = std::chrono::steady_clock::now();
    const UploadResponse response = uploader_.sendResult(kReport);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.id, -1);
    EXPECT_TRUE(log.contains("curl failed Timeout")) << "transfer not cut by the time-out";
    // 7 s lies between the 5 s time-out and the answer at 8 s, which leaves 2 s of slack on a slow
    // machine.
    EXPECT_LT(elapsed, 7s);
}
