#include "app/ReportFile.h"
#include "app/PreRuns.h"
#include "app/TimedRun.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Controller.h"
#include "app/SettingsAccess.h"
#include "app/Upload.h"
#include "foundation/Log.h"
#include "foundation/RegularFile.h"

using mwCommon::Logger;

namespace {

constexpr uint64_t kLogLimit = 2048;
// Longest message the logger keeps in one line (the limit includes the terminating NUL).
constexpr size_t kLogPiece = kLogLimit - 1;
// Numbered names tried before giving up on a report path.
constexpr int kMaxNumberedNames = 10000;

std::atomic<bool> g_reportWriteFailed{false};
std::atomic<uint64_t> g_loopCounter{0};

void replaceFirst(std::string& text, const std::string& marker, const std::string& value) {
    const size_t at = text.find(marker);
    if (at != std::string::npos) {
        text.replace(at, marker.size(), value);
    }
}

// "<stem>.json" -> stem; any other path is its own stem.
std::string stemOf(const std::string& path) {
    static const std::string kJson = ".json";
    if (path.size() >= kJson.size() && path.compare(path.size() - kJson.size(), kJson.size(), kJson) == 0) {
        return path.substr(0, path.size() - kJson.size());
    }
    return path;
}

// The n-th candidate name for path: the path itself, then "_<n>" before a trailing ".json"
// (or at the end of a path without one).
std::string numberedName(const std::string& path, int n) {
    if (n == 0) {
        return path;
    }
    const std::string stem = stemOf(path);
    return stem + "_" + std::to_string(n) + path.substr(stem.size());
}

// Creates the first candidate name of path that does not exist yet. The creation is exclusive,
// so a file that appears meanwhile is not replaced either. Null (with errno) on failure.
FILE* createNewFile(const std::string& path, std::string& createdPath) {
    for (int n = 0; n < kMaxNumberedNames; ++n) {
        const std::string candidate = numberedName(path, n);
        FILE* file = std::fopen(candidate.c_str(), "wx");
        if (file != nullptr) {
            createdPath = candidate;
            return file;
        }
        if (errno != EEXIST) {
            createdPath = candidate;
            return nullptr;
        }
    }
    createdPath = path;
    errno = EEXIST;
    return nullptr;
}

void reportFailure(const std::string& path, int error) {
    g_reportWriteFailed = true;
    Logger::getInstance().Log(Logger::Error, kLogLimit, "Could not write the benchmark report to %s: %s",
                              path.c_str(), std::strerror(error));
}

// Writes text into the newly created file and closes it. A file that could not be written in
// full is removed, and the failure is logged.
bool writeAndClose(FILE* file, const std::string& path, const std::string& text) {
    errno = 0;
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    written = std::fflush(file) == 0 && written;
    // On the disk before it is said to be written, so that a crash cannot leave an empty report.
    written = written && ::fsync(::fileno(file)) == 0;
    int error = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        std::remove(path.c_str());
        reportFailure(path, error != 0 ? error : EIO);
        return false;
    }
    // The file's entry in its folder too.
    if (!mwCommon::syncFolderOf(path)) {
        reportFailure(path, errno);
        return false;
    }
    return true;
}

} // namespace

Result buildResult(const std::string& reportPath, const BenchmarkController& controller,
                   const ReportInput& input, mw::CVars& settings) {
    Result result;
    result.hardware = input.hardware;
    result.setScenario(controller.getLoadedQAR());
    result.setVersion("1.2");
    result.setPatch(0);
    result.setName("Norvane GPU");
    result.setSub("");
    result.setFrames(countFramesInFullScene(input.timelineFrameCount), input.frameTimes);
    result.set(&settings);
    result.setPipelineFlags(controller.getPipelineFlags());
    result.setWorkgroupSize(controller.getWorkgroupSize());
    result.setInitialFrame(settings::getUInt(settings, "InitialFrame"));
    result.setReportPath(reportPath);
    result.setUsedDeviceName(input.usedDeviceName);
    return result;
}

namespace {

// The first candidate name of path that does not exist yet; the path itself when none is free.
std::string firstFreeName(const std::string& path) {
    for (int n = 0; n < kMaxNumberedNames; ++n) {
        const std::string candidate = numberedName(path, n);
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) != 0 && errno == ENOENT) {
            return candidate;
        }
    }
    return path;
}

constexpr std::array<int, 3> kHeldSignals = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t g_caught = 0;
// Holds alive in this process; only the outermost one installs and restores the handlers. Main thread only.
int g_holdDepth = 0;

void rememberSignal(int signal) {
    g_caught = signal;
}

} // namespace

InterruptsHeld::InterruptsHeld() {
    if (g_holdDepth++ > 0) {
        return;
    }
    g_caught = 0;
    struct sigaction hold {};
    hold.sa_handler = &rememberSignal;
    sigemptyset(&hold.sa_mask);
    for (size_t k = 0; k < kHeldSignals.size(); ++k) {
        // A signal the caller set to be ignored (nohup, a background job) stays ignored.
        const bool known = sigaction(kHeldSignals[k], nullptr, &previous_[k]) == 0;
        const bool ignored = (previous_[k].sa_flags & SA_SIGINFO) == 0 && previous_[k].sa_handler == SIG_IGN;
        installed_[k] = known && !ignored && sigaction(kHeldSignals[k], &hold, nullptr) == 0;
    }
}

InterruptsHeld::~InterruptsHeld() {
    if (--g_holdDepth > 0) {
        return;
    }
    for (size_t k = 0; k < kHeldSignals.size(); ++k) {
        if (installed_[k]) {
            sigaction(kHeldSignals[k], &previous_[k], nullptr);
        }
    }
    if (g_caught != 0) {
        raise(g_caught);
    }
}

bool InterruptsHeld::caught() {
    return g_caught != 0;
}

bool parseAndCreateResultFile(const std::string& reportPath, const BenchmarkController& controller,
                              CurlResultUploader& uploader, const ReportInput& input, mw::CVars& settings) {
    InterruptsHeld held;
    // The report states the file it is written to, so the name is chosen first; the file itself is
    // only created once the text is final (after the upload, which may take seconds).
    std::string path = firstFreeName(reportPath);
    Result result = buildResult(path, controller, input, settings);
    std::string text = result.getResultString();

    bool uploadFailed = false;
    if (settings::getBool(settings, "ResultUpload") && uploader.hasService()) {
        uploader.setInterruptCheck(&InterruptsHeld::caught);
        const UploadResponse response = uploader.sendResult(text);
        uploader.setInterruptCheck(nullptr);
        result.setID(response.id);
        result.setURL(response.url);
        text = result.getResultString();
        uploadFailed = (controller.getBenchmarkFeatures() & BenchmarkController::kFeatureResultUpload) != 0 &&
                       response.id == -1;
        if (response.id == -1) {
            const std::string& cause = uploader.failureCause();
            Logger::getInstance().Log(Logger::Warning, kLogLimit, "Upload of the benchmark report %s failed: %s",
                                      path.c_str(), cause.empty() ? "no answer" : cause.c_str());
        }
    }

    std::string createdPath;
    FILE* file = createNewFile(path, createdPath);
    if (file == nullptr) {
        reportFailure(createdPath, errno);
        return false;
    }
    if (createdPath != path) {
        // Another file took the name meanwhile: the report names the one it is in.
        path = createdPath;
        result.setReportPath(path);
        text = result.getResultString();
    }
    if (!uploadFailed) {
        if (!writeAndClose(file, path, text)) {
            return false;
        }
        Logger::getInstance().Log(Logger::Debug, kLogLimit, "Benchmark report written to %s", path.c_str());
        return true;
    }

    // The full report first: whatever happens to the notice, the measured result is kept.
    std::string unsentPath;
    FILE* unsent = createNewFile(stemOf(path) + ".unsent.json", unsentPath);
    bool ok = false;
    if (unsent == nullptr) {
        reportFailure(unsentPath, errno);
    } else {
        ok = writeAndClose(unsent, unsentPath, text);
    }
    ok = writeAndClose(file, path, misc::getUploadFailedJson()) && ok;
    if (ok) {
        Logger::getInstance().Log(Logger::Warning, kLogLimit,
                                  "Upload of result failed: the notice is in %s, the full report in %s",
                                  path.c_str(), unsentPath.c_str());
    }
    return ok;
}

void logReport(const std::string& text) {
    size_t offset = 0;
    do {
        const size_t length = std::min(kLogPiece, text.size() - offset);
        Logger::getInstance().Log(Logger::Debug, kLogLimit, "%.*s", static_cast<int>(length),
                                  text.data() + offset);
        offset += length;
    } while (offset < text.size());
}

std::string createTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char buffer[80] = {};
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(buffer, sizeof(buffer), "%Y-%m-%d-%H_%M_%S", &local);
    }
    return buffer;
}

void parseReportPath(std::string& path) {
    // Only the file name is expanded: the folder was made and checked at start-up as it stands.
    const size_t slash = path.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::string name = path.substr(nameStart);
    static const std::string kLoopCount = "${LOOP_COUNT}";
    if (name.find(kLoopCount) != std::string::npos) {
        replaceFirst(name, kLoopCount, std::to_string(g_loopCounter++));
    }
    replaceFirst(name, "${TIMESTAMP}", createTimestamp());
    path.replace(nameStart, std::string::npos, name);
}

bool reportWriteFailed() {
    return g_reportWriteFailed;
}

void clearReportWriteFailure() {
    g_reportWriteFailed = false;
}

int finalExitStatus(int shellStatus) {
    // A run whose report could not be written, whose pipelines could not be set up again, or whose
    // timed run ended on a failed GPU check did not succeed even when the shell shut down cleanly.
    if (shellStatus == 0 && (reportWriteFailed() || timedRunFailed() || preRunFailed())) {
        return 1;
    }
    return shellStatus;
}
