/*
 * Gathers the data of one benchmark loop and renders it as JSON text. The setters only store
 * values; getResultString then has getResult assemble the sections afresh, so an id, URL or path
 * set after one text appears in the next. The statistics come from the stored frame times, while
 * the configuration is read through the settings pointer at that moment, so the settings must
 * outlive the last call.
 */
#include "app/Result.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "app/ResultText.h"
#include "app/Statistics.h"

using mwCommon::Json;
using mwCommon::JsonObject;

namespace {

// Counts are reported as 32-bit integers; larger values are clamped rather than wrapped.
int reportInt(uint64_t value) {
    // Compared as 64-bit values before narrowing: 3000000000 becomes 2147483647 instead of a
    // negative number.
    return value > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

// ctime_r needs at least 26 bytes and ends its text with a newline, which stays in the returned
// string.
std::string currentCTime() {
    const std::time_t now = std::time(nullptr);
    char buffer[64] = {};
    if (ctime_r(&now, buffer) == nullptr) {
        return std::string();
    }
    return buffer;
}

} // namespace

// The date is taken once here, so texts built before and after an upload carry the same one.
Result::Result() : testDate_(currentCTime()) {}
Result::~Result() = default;

// The recorded count follows from the vector, while framesInFullScene is passed separately and
// need not match it.
void Result::setFrames(unsigned long framesInFullScene, const std::vector<uint64_t>& frameTimes) {
    framesInFullScene_ = framesInFullScene;
    frameTimes_ = frameTimes;
    frameCount_ = frameTimes.size();
}

JsonObject Result::getSoftwareInfo() const {
    JsonObject software;
    software["api"] = api_;
    software["name"] = name_;
    software["patch"] = patch_;
    software["sub"] = sub_;
    software["version"] = version_;
    return software;
}

JsonObject Result::getFrames() const {
    Json::array_t times;
    times.reserve(frameTimes_.size());
    for (uint64_t time : frameTimes_) {
        // A double holds whole nanoseconds exactly up to 2^53, about 104 days.
        times.emplace_back(static_cast<double>(time));
    }
    JsonObject frames;
    frames["count"] = reportInt(frameCount_);
    frames["frameTimes"] = std::move(times);
    frames["framesInFullScene"] = reportInt(framesInFullScene_);
    return frames;
}

JsonObject Result::getPerformanceResult() const {
    JsonObject result;
    // Without frames there is no first or last element to read, so the section stays empty, even
    // without id, date and URL.
    if (frameTimes_.empty()) {
        return result;
    }
    // Sorting a copy keeps the recorded order for getFrames; the minimum and maximum are then
    // simply the two ends.
    std::vector<uint64_t> sorted = frameTimes_;
    std::sort(sorted.begin(), sorted.end());
    const double minimum = static_cast<double>(sorted.front());
    const double maximum = static_cast<double>(sorted.back());
    const double average = calculateArithmeticAverage(sorted);

    result["95Percentile"] = static_cast<double>(getPercentile(sorted, 0.95));
    result["98Percentile"] = static_cast<double>(getPercentile(sorted, 0.98));
    result["arithmeticAverage"] = average;
    // The rate of the average time, not the average of the rates: frames of 10 ms and 30 ms give
    // the rate of a 20 ms frame.
    result["averageFPS"] = calculateFPSFromNano(average);
    result["frametimeMedian"] = getMedian(sorted);
    result["geometricAverage"] = calculateGeometricAverage(sorted);
    result["id"] = id_;
    // Time and rate run opposite ways, so the shortest frame gives the highest rate and the
    // longest one the lowest.
    result["maxFPS"] = calculateFPSFromNano(minimum);
    result["maxFrametime"] = maximum;
    result["minFPS"] = calculateFPSFromNano(maximum);
    result["minFrametime"] = minimum;
    result["score"] = calculateScore(average);
    result["testDate"] = testDate_;
    result["url"] = url_;
    return result;
}

JsonObject Result::getConfiguration() const {
    // Stands in when no settings were given, so the lookups below need no null check on the
    // pointer itself.
    static const mw::CVars kNoSettings;
    const mw::CVars& settings = settings_ != nullptr ? *settings_ : kNoSettings;
    // These three helpers replace a setting that is not found by an empty text, "false" or "0x0",
    // so its key is still written.
    auto text = [&](const char* name) {
        const auto* var = settings.get<mw::CVarString>(name);
        return var != nullptr ? toString(*var) : std::string();
    };
    auto flag = [&](const char* name) {
        const auto* var = settings.get<mw::CVarBool>(name);
        return var != nullptr ? toString(*var) : std::string("false");
    };
    auto size = [&](const char* name) {
        const auto* var = settings.get<mw::CVarIVec2>(name);
        return var != nullptr ? toString(*var) : std::string("0x0");
    };

    JsonObject configuration;
    // The two separators differ: sizes 8, 8 and 1 give "8, 8 , 1".
    configuration["computeWorkGroupSize"] = std::to_string(workGroupSize_.x) + ", " +
                                            std::to_string(workGroupSize_.y) + " , " +
                                            std::to_string(workGroupSize_.z);
    configuration["contentQuality"] = text("RenderPipeline");
    configuration["filePath"] = scenario_;
    // Switches are written as the strings "true" and "false", not as JSON booleans.
    configuration["fullscreen"] = flag("Fullscreen");
    configuration["initialFrame"] = reportInt(initialFrame_);
    configuration["renderResolution"] = size("RenderResolution");
    configuration["reportPath"] = reportPath_;
    configuration["testType"] = text("TestType");
    configuration["textureCompression"] = text("TextureCompression");
    configuration["verticalSync"] = flag("VerticalSync");
    configuration["windowResolution"] = size("WindowResolution");
    return configuration;
}

JsonObject Result::getResult() const {
    JsonObject report;
    report["configuration"] = getConfiguration();
    report["frames"] = getFrames();
    // Copied in as the caller supplied it; the other sections are built here from stored values.
    report["hardware"] = hardware;
    report["result"] = getPerformanceResult();
    report["software"] = getSoftwareInfo();
    report["usedDeviceName"] = usedDeviceName_;
    return report;
}

std::string Result::getResultString() const {
    return misc::toString(Json(getResult()));
}

uint64_t countFramesInFullScene(uint64_t timelineFrameCount) {
    // The check keeps the unsigned subtraction from wrapping: 100 gives 97 and 3 gives 0, but 2
    // would otherwise become a huge number that reportInt clamps to INT_MAX.
    return timelineFrameCount < 3 ? 0 : timelineFrameCount - 3;
}

std::string toString(const mw::CVarIVec2& var) {
    // Width and height of 1920 and 1080 give "1920x1080", the same form as the "0x0" used for a
    // missing size.
    return std::to_string(var.value.x) + "x" + std::to_string(var.value.y);
}

std::string toString(const mw::CVarString& var) {
    return var.value;
}

std::string toString(const mw::CVarBool& var) {
    return var.value ? "true" : "false";
}
