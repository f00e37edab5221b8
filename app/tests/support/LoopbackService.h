#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// Test helper: a loopback HTTPS result service (a small Python server with a self-signed
// certificate for 127.0.0.1 that the tests trust through a CA file). It reads its behaviour for
// each request from the file "mode" in its folder and keeps what it received there.
class LoopbackService {
public:
    LoopbackService() = default;
    ~LoopbackService() { stop(); }
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    // Makes the folder and the certificates and starts the server. Returns an empty string on
    // success, else what went wrong.
    std::string start();
    // Stops the server and removes its folder.
    void stop();

    const std::filesystem::path& dir() const { return dir_; }
    // "https://127.0.0.1:<port>".
    const std::string& address() const { return address_; }
    std::string port() const;
    // The CA file that makes the server trusted, and one of another, unrelated authority.
    std::string caFile() const { return (dir_ / "server.pem").string(); }
    std::string otherCaFile() const { return (dir_ / "other.pem").string(); }

    // Answer of the following requests: "ok", "created", "empty", "notjson", "idstring", "nourl",
    // "error500", "split", "stall" (answers after 8 s, past the uploader's time-out), "slow" (answers
    // after 2 s) or "close" (no answer).
    void setMode(const std::string& mode) const;
    // Requests received so far.
    size_t requestCount() const;
    // Method, path, content type, content length and "expect=<Expect header>" of the last request.
    std::vector<std::string> lastRequest() const;
    // The last request's body and the report decoded from its "data=" field.
    std::string lastBody() const;
    std::string lastDecodedReport() const;

private:
    std::filesystem::path dir_;
    pid_t server_ = -1;
    std::string address_;
};

// The bytes of a file; empty when it cannot be read.
std::string readFileBytes(const std::filesystem::path& path);
// A loopback port with nothing listening on it.
int closedPort();
// Runs a program in workingFolder (the current one when empty) with its standard output and error
// appended to outputPath and waits for it. Returns its exit status, or -1 when it could not be run
// or did not exit normally.
int runProgram(const std::vector<std::string>& args, const std::filesystem::path& outputPath,
               const std::filesystem::path& workingFolder = {});
