#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "app/Result.h"
#include "foundation/Json.h"
#include "foundation/CVars.h"

class BenchmarkController;
class CurlResultUploader;

// What the timed run hands over for one report.
struct ReportInput {
    const mwCommon::JsonObject& hardware;    // the hardware record
    uint64_t timelineFrameCount;             // the animator's frame count
    const std::vector<uint64_t>& frameTimes; // recorded intervals of the loop, ns
    std::string usedDeviceName;              // name of the device the run opened
};

// The report of one loop: the hardware record, name and version of the benchmark, the frames,
// the settings and the controller's pipeline flags and work-group size.
Result buildResult(const std::string& reportPath, const BenchmarkController& controller,
                   const ReportInput& input, mw::CVars& settings = *mwGfx::MarrowGlobalObject::singleton);

// Holds back SIGINT, SIGTERM and SIGHUP while it lives, so that an interrupt neither loses a finished run
// nor leaves a partial report: it stops an upload (see caught()), and the signal acts when the outermost
// hold ends, once the files are complete. Signals the caller set to be ignored are left ignored. The
// signals' actions are replaced for the whole process, since any thread may be the one that receives
// them; holds nest, on the main thread only.
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

    // Whether one of the held signals came since the outermost hold began.
    static bool caught();

private:
    std::array<struct sigaction, 3> previous_{};
    std::array<bool, 3> installed_{};
};

// Builds one report, uploads it when ResultUpload is on and a result service is configured, and
// writes it to reportPath. An existing file is never replaced: the report goes to the first free
// name of "<stem>_1.json", "<stem>_2.json", ... instead. After a failed upload the report path
// receives the upload-failed notice and the full report is written beside it as
// "<stem>.unsent.json"; the log names both files. Returns false, with an error in the log and
// the process-wide failure flag set (reportWriteFailed), when a file cannot be written.
bool parseAndCreateResultFile(const std::string& reportPath, const BenchmarkController& controller,
                              CurlResultUploader& uploader, const ReportInput& input,
                              mw::CVars& settings = *mwGfx::MarrowGlobalObject::singleton);

// Logs the text at debug severity in consecutive lines of at most 2047 bytes each, so that
// nothing is cut off by the logger's line limit.
void logReport(const std::string& text);

// The local time as "%Y-%m-%d-%H_%M_%S".
std::string createTimestamp();

// Replaces the first "${LOOP_COUNT}" by a process-wide counter (0, 1, 2, ... one step per
// replacement) and then the first "${TIMESTAMP}" by createTimestamp(), both in the file name only
// (after the last '/'); the folder part stays as it is.
void parseReportPath(std::string& path);

// True once a report file could not be written in this process.
bool reportWriteFailed();
void clearReportWriteFailure();

// The process's exit status: the shell's status, or 1 after a successful run in which a report
// could not be written, a pre-run could not set the pipelines up, or the timed run ended on a
// failed GPU check.
int finalExitStatus(int shellStatus);
