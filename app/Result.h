#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/Json.h"
#include "foundation/CVars.h"

// One benchmark report: the recorded frame times with their statistics and score, the
// hardware record, the run's settings and the values of the run. The setters only store.
// The test date is taken once, when the result is made, so every text built from one result
// (the uploaded one and the saved one) states the same date.
class Result {
public:
    Result();
    virtual ~Result();

    void setScenario(std::string scenario) { scenario_ = std::move(scenario); }
    void setVersion(std::string version) { version_ = std::move(version); }
    void setPatch(int patch) { patch_ = patch; }
    void setName(std::string name) { name_ = std::move(name); }
    void setSub(std::string sub) { sub_ = std::move(sub); }
    // Kept with the result; not reported.
    void setPipelineFlags(uint32_t flags) { pipelineFlags_ = flags; }
    void setWorkgroupSize(const glm::uvec3& size) { workGroupSize_ = size; }
    void setID(int id) { id_ = id; }
    void setURL(std::string url) { url_ = std::move(url); }
    void setInitialFrame(unsigned long frame) { initialFrame_ = frame; }
    // The settings the report reads (not owned; may be null, then defaults are reported).
    void set(mw::CVars* settings) { settings_ = settings; }
    void setReportPath(const std::string& path) { reportPath_ = path; }
    void setFrames(unsigned long framesInFullScene, const std::vector<uint64_t>& frameTimes);
    // Name of the graphics device the run opened.
    void setUsedDeviceName(std::string name) { usedDeviceName_ = std::move(name); }

    mwCommon::JsonObject getSoftwareInfo() const;
    mwCommon::JsonObject getFrames() const;
    // Empty when there are no frame times.
    mwCommon::JsonObject getPerformanceResult() const;
    mwCommon::JsonObject getConfiguration() const;
    mwCommon::JsonObject getResult() const;
    // misc::toString of getResult().
    std::string getResultString() const;

    // The hardware record's members; reported as they are.
    mwCommon::JsonObject hardware;

private:
    std::string scenario_;
    std::string version_;
    std::string name_;
    std::string sub_;
    std::string api_ = "Metal";
    mw::CVars* settings_ = nullptr;
    uint32_t pipelineFlags_ = 0;
    std::vector<uint64_t> frameTimes_;
    uint64_t frameCount_ = 0;
    uint64_t framesInFullScene_ = 0;
    glm::uvec3 workGroupSize_{0, 0, 0};
    int id_ = 0;
    std::string url_;
    int patch_ = 0;
    uint64_t initialFrame_ = 0;
    std::string reportPath_;
    std::string usedDeviceName_;
    std::string testDate_;
};

// Timed frames of a full timeline loop: the timeline's frame count minus the three untimed
// frames at its start, 0 for shorter timelines.
uint64_t countFramesInFullScene(uint64_t timelineFrameCount);

// Setting formatters of the report: "WxH", the string, "true"/"false".
std::string toString(const mw::CVarIVec2& var);
std::string toString(const mw::CVarString& var);
std::string toString(const mw::CVarBool& var);
