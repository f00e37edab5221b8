#include "app/Upload.h"

#include "foundation/CVars.h"
#include "foundation/Log.h"

#include "testing/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Loopback HTTPS result service. It reads its behaviour for each request from the file "mode"
// and leaves the request it got in "meta" (method, path, content type, length, Expect header), "body" and
// "decoded" (the report decoded from "data="), and one line per request in "requests".
const char* const kServerScript = R"PY(
import http.server, os, ssl, sys, threading, time, urllib.parse

root = sys.argv[1]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(root, "server.pem"), os.path.join(root, "server.key"))

OK = b'{"submission_id": 12345, "reference_url": "https://127.0.0.1/result/12345"}'
ANSWERS = {
    "ok": (200, OK),
    "created": (201, OK),
    "empty": (200, b""),
    "notjson": (200, b"<html>busy</html>"),
    "idstring": (200, b'{"submission_id": "12345", "reference_url": "u"}'),
    "nourl": (200, b'{"submission_id": 7}'),
    "error500": (500, OK),
    "split": (200, OK),
    "stall": (200, OK),
}


def write_file(name, data):
    tmp = os.path.join(root, name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, os.path.join(root, name))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 20

    def log_message(self, *args):
        pass

    def do_PUT(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()

    def handle_request(self):
        with open(os.path.join(root, "mode")) as f:
            mode = f.read().strip()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        decoded = urllib.parse.unquote_to_bytes(body[5:]) if body.startswith(b"data=") else b""
        meta = "\n".join([self.command, self.path, self.headers.get("Content-type", ""),
                          self.headers.get("Content-Length", ""),
                          "expect=" + self.headers.get("Expect", "")])
        write_file("body", body)
        write_file("decoded", decoded)
        write_file("meta", meta.encode())
        with open(os.path.join(root, "requests"), "a") as f:
            f.write(self.command + " " + self.path + "\n")
        if mode == "close":
            self.close_connection = True
            return
        status, answer = ANSWERS[mode]
        if mode == "stall":
            time.sleep(8)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        if mode == "split":
            half = len(answer) // 2
            self.wfile.write(answer[:half])
            self.wfile.flush()
            time.sleep(0.3)
            self.wfile.write(answer[half:])
        else:
            self.wfile.write(answer)
        self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def finish_request(self, request, client_address):
        request.settimeout(20)
        conn = ctx.wrap_socket(request, server_side=True)
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            conn.close()

    def handle_error(self, request, client_address):
        pass


def watchdog(parent):
    # Never outlive the test process, nor run longer than any test could need.
    deadline = time.monotonic() + 300
    while os.getppid() == parent and time.monotonic() < deadline:
        time.sleep(0.2)
    os._exit(0)


threading.Thread(target=watchdog, args=(os.getppid(),), daemon=True).start()
server = Server(("127.0.0.1", 0), Handler)
write_file("port", str(server.server_address[1]).encode())
server.serve_forever()
)PY";

// Debian's interpreter, not whatever a user's PATH puts first.
const char* const kPython = "/usr/bin/python3";
const char* const kOpenssl = "/usr/bin/openssl";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs a program with stdout and stderr sent to logPath; returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const fs::path& logPath) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool run(const std::vector<std::string>& args, const fs::path& logPath) {
    const pid_t pid = spawn(args, logPath);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A self-signed certificate for 127.0.0.1 with its key.
bool makeCertificate(const fs::path& dir, const std::string& name) {
    return run({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string()},
               dir / "openssl.log");
}

// A loopback port with nothing listening on it.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

class UploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "mw_upload_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        dir_ = pattern;
        if (!fs::exists(kPython) || !fs::exists(kOpenssl)) {
            failure_ = "the loopback service needs /usr/bin/python3 and /usr/bin/openssl";
            return;
        }
        if (!makeCertificate(dir_, "server") || !makeCertificate(dir_, "other")) {
            failure_ = "openssl could not make the test certificates: " + readFile(dir_ / "openssl.log");
            return;
        }
        writeFile(dir_ / "server.py", kServerScript);
        writeFile(dir_ / "mode", "ok");
        server_ = spawn({kPython, (dir_ / "server.py").string(), dir_.string()}, dir_ / "server.log");
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (server_ > 0 && !fs::exists(dir_ / "port") && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(server_, &status, WNOHANG) == server_) {
                server_ = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (!fs::exists(dir_ / "port")) {
            failure_ = "the loopback service did not start: " + readFile(dir_ / "server.log");
            return;
        }
        address_ = "https://127.0.0.1:" + readFile(dir_ / "port");
    }

    static void TearDownTestSuite() {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
            server_ = -1;
        }
        std::error_code ignored;
        if (!dir_.empty()) {
            fs::remove_all(dir_, ignored);
        }
    }

    void SetUp() override {
        ASSERT_FALSE(dir_.empty()) << "no temporary folder";
        ASSERT_TRUE(failure_.empty()) << failure_;
        uploader_.setService(address_, caFile());
    }

    static std::string caFile() { return (dir_ / "server.pem").string(); }
    static void setMode(const std::string& mode) { writeFile(dir_ / "mode", mode); }
    static size_t requestCount() {
        std::ifstream in(dir_ / "requests");
        size_t count = 0;
        for (std::string line; std::getline(in, line);) {
            ++count;
        }
        return count;
    }
    // Method, path, content type, content length and "expect=<Expect header>" of the last request.
    static std::vector<std::string> lastRequest() {
        std::vector<std::string> fields;
        std::istringstream in(readFile(dir_ / "meta"));
        for (std::string line; std::getline(in, line);) {
            fields.push_back(line);
        }
        return fields;
    }

    static inline fs::path dir_;
    static inline std::string failure_;
    static inline pid_t server_ = -1;
    static inline std::string address_;

    CurlResultUploader uploader_;
};

const char* const kReport = "{\"score\": 5999}";
const char* const kOkUrl = "https://127.0.0.1/result/12345";

} // namespace

TEST(UploadFailedJson, IsTheCompactErrorObject) {
    const std::string text = misc::getUploadFailedJson();
    EXPECT_EQ(text, "{\"error\": {\"code\": 1, \"description\": \"Upload of result failed\"}}");
    const nlohmann::json parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["error"]["code"], 1);
}

// One uploader through a series of answers: each upload reports only its own answer.
TEST_F(UploadTest, ServerAnswersGiveIdAndUrl) {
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
        EXPECT_EQ(requestCount(), before + 1) << c.mode;
    }
}

TEST_F(UploadTest, RequestIsFormEncodedPutToSubmitPath) {
    // About 100 kB with every byte that needs encoding: the body spans several reads.
    std::string report = "{\"a&b\": \"x=y\", \"text\": \"caf\xc3\xa9 \xe2\x82\xac +%20 \\\"q\\\"\"}\n\t";
    for (int i = 0; report.size() < 100000; ++i) {
        report += static_cast<char>(i % 256);
    }
    // The address may end in a slash.
    uploader_.setService(address_ + "/", caFile());
    setMode("ok");
    const UploadResponse response = uploader_.sendResult(report);
    EXPECT_EQ(response.id, 12345);

    const std::vector<std::string> request = lastRequest();
    ASSERT_EQ(request.size(), 5u);
    EXPECT_EQ(request[0], "PUT");
    EXPECT_EQ(request[1], "/submit/");
    EXPECT_EQ(request[2], "application/x-www-form-urlencoded");
    EXPECT_EQ(request[4], "expect=") << "a large body must not wait for 100 Continue";

    const std::string body = readFile(dir_ / "body");
    EXPECT_EQ(request[3], std::to_string(body.size()));
    ASSERT_EQ(body.rfind("data=", 0), 0u);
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
        CurlResultUploader uploader;
        uploader.setService(c.address, c.caFile);
        const size_t before = requestCount();
        const UploadResponse response = uploader.sendResult(kReport);
        EXPECT_EQ(response.id, c.reachesService ? 12345 : -1) << c.what;
        EXPECT_EQ(requestCount(), before + (c.reachesService ? 1 : 0)) << c.what;
        EXPECT_EQ(log.contains("curl failed"), !c.reachesService) << c.what;
    }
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
    EXPECT_LT(elapsed, 7s);
}
