/*
 * Runs a small HTTPS server in a Python child process so that uploads can be tested against a real
 * connection on the loopback address. Test and server communicate only through files in one
 * temporary folder: the test writes the wanted behaviour, and the server leaves its port and a
 * record of what it received. start() must succeed before the address is used, and stop() ends the
 * child and deletes the folder. The file also has helpers to run other programs and to find a port
 * that nobody listens on.
 */
#include "support/LoopbackService.h"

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
#include <fstream>
#include <sstream>
#include <thread>
#include <system_error>

// Passed to posix_spawn so that the child inherits the environment of the test process.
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
    "slow": (200, OK),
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
        if mode == "slow":
            time.sleep(2)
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
    # Never outlive the test process, nor run longer than any test could need (a whole timeline of
    # the high-end pipeline takes over five minutes on the software rasteriser).
    deadline = time.monotonic() + 900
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

// A file that cannot be opened gives an empty string, so callers cannot tell a missing file from
// an empty one.
std::string readFileImpl(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    // The stream is a temporary, so the text is flushed and the file closed by the end of this
    // statement.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs a program with stdout and stderr sent to logPath; returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const fs::path& logPath,
            const fs::path& workingFolder = {}) {
    // The array points into the strings of args, which stay alive until posix_spawn has returned.
    // The null pointer added at the end is required to mark the end of the list.
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending keeps the output of earlier runs that share a log, as the two certificate runs do.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Has to follow the action that opens the log, since it copies whatever descriptor 1 refers to
    // at that point.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Added after the log is opened, so a relative log path still refers to the caller's folder
    // and not the new one.
    if (!workingFolder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    }
    pid_t pid = -1;
    // posix_spawn reports failure through its return value and does not search PATH, so the first
    // argument has to be a path to the program.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// True only when the program started, ended by itself and returned 0; an end by a signal counts as
// failure.
bool run(const std::vector<std::string>& args, const fs::path& logPath) {
    const pid_t pid = spawn(args, logPath);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A self-signed certificate for 127.0.0.1 with its key.
bool makeCertificate(const fs::path& dir, const std::string& name) {
    // The key is left without a passphrase so that the server can load it unattended. The address
    // is also given as a subject alternative name, which is where TLS clients look for an IP
    // address.
    return run({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string()},
               dir / "openssl.log");
}

} // namespace

// Binds to port 0, which lets the system choose a free port, reads the number back and closes the
// socket without ever listening. A connection to it is then refused unless another process takes
// the port in the meantime. Returns -1 if binding fails.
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

// Waits without a time limit and returns the exit status. A program that could not be started or
// was ended by a signal gives -1, which no normal exit status can equal.
int runProgram(const std::vector<std::string>& args, const fs::path& outputPath,
               const fs::path& workingFolder) {
    const pid_t pid = spawn(args, outputPath, workingFolder);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string readFileBytes(const fs::path& path) {
    return readFileImpl(path);
}

// Returns an empty string on success and otherwise a message to show. A failure after the folder
// was made leaves it, and possibly a running child, for stop() to clear up.
std::string LoopbackService::start() {
    std::string pattern = (fs::temp_directory_path() / "mw_upload_XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so pattern holds the real name
    // afterwards. The member is set only then, so a failure here leaves stop() nothing to delete.
    if (mkdtemp(pattern.data()) == nullptr) {
        return "no temporary folder";
    }
    dir_ = pattern;
    if (!fs::exists(kPython) || !fs::exists(kOpenssl)) {
        return "the loopback service needs /usr/bin/python3 and /usr/bin/openssl";
    }
    // The server loads only the first certificate. The second is equally well formed but belongs
    // to no server, so a client that trusts just that one must reject the connection.
    if (!makeCertificate(dir_, "server") || !makeCertificate(dir_, "other")) {
        return "openssl could not make the test certificates: " + readFileImpl(dir_ / "openssl.log");
    }
    writeFile(dir_ / "server.py", kServerScript);
    // Written before the server starts, because the handler opens this file on every request.
    writeFile(dir_ / "mode", "ok");
    server_ = spawn({kPython, (dir_ / "server.py").string(), dir_.string()}, dir_ / "server.log");
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // The server moves the port file into place complete, so its existence means that the number
    // can be read and that the socket is already bound.
    while (server_ > 0 && !fs::exists(dir_ / "port") && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(server_, &status, WNOHANG) == server_) {
            // The child has ended and been collected here. Forgetting its id keeps stop() from
            // signalling a process that might have been given the same number since.
            server_ = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // On a timeout the id is kept, so stop() still ends a server that was merely slow.
    if (!fs::exists(dir_ / "port")) {
        return "the loopback service did not start: " + readFileImpl(dir_ / "server.log");
    }
    address_ = "https://127.0.0.1:" + port();
    return std::string();
}

// The child is ended and waited for before the folder goes, since it writes files there. Both
// members are reset, so a second call does nothing.
void LoopbackService::stop() {
    if (server_ > 0) {
        kill(server_, SIGTERM);
        waitpid(server_, nullptr, 0);
        server_ = -1;
    }
    std::error_code ignored;
    if (!dir_.empty()) {
        // The overload with an error code does not throw, so clean-up cannot end a test with an
        // exception.
        fs::remove_all(dir_, ignored);
        dir_.clear();
    }
}

std::string LoopbackService::port() const {
    return readFileImpl(dir_ / "port");
}

// Takes effect with the next request. The name has to be "close" or a key of the server's ANSWERS
// table.
void LoopbackService::setMode(const std::string& mode) const {
    writeFile(dir_ / "mode", mode);
}

// The server adds its line after writing the other records, so once the count has gone up, the
// body, decoded report and fields of that request are in place. No file yet means 0.
size_t LoopbackService::requestCount() const {
    std::ifstream in(dir_ / "requests");
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        ++count;
    }
    return count;
}

// Gives method, path, content type, length and Expect header in that order. A missing header
// leaves an empty line, which is kept, so positions do not shift. The last line always starts with
// "expect=", without which getline would drop it when empty.
std::vector<std::string> LoopbackService::lastRequest() const {
    std::vector<std::string> fields;
    std::istringstream in(readFileImpl(dir_ / "meta"));
    for (std::string line; std::getline(in, line);) {
        fields.push_back(line);
    }
    return fields;
}

std::string LoopbackService::lastBody() const {
    return readFileImpl(dir_ / "body");
}

// Empty when the body did not begin with "data=". Percent escapes are decoded, but a plus sign
// stays a plus sign.
std::string LoopbackService::lastDecodedReport() const {
    return readFileImpl(dir_ / "decoded");
}
