/*
 * Turns the one setting TestType into values for a whole group of settings, replacing what was
 * registered for them. resolveTestTypeParameters is the entry point: it sorts the name into empty,
 * Custom, official or anything else and calls at most one loader. The official names live in one
 * table that feeds the name test, the loader and the list in the warning, so a new row becomes
 * known to all three.
 */
#include "app/TestTypes.h"

#include <array>

#include "app/Settings.h"
#include "app/SettingsAccess.h"
#include "foundation/Log.h"

namespace {

struct OfficialPreset {
    const char* name;
    glm::ivec2 renderResolution; // (0, 0): the current WindowResolution
    const char* pipeline;
    bool skipZPrepass;
};

// The array size must match the number of rows. A surplus entry would have a null name, and
// comparing a std::string with a null pointer is undefined. Names must be unique, since the loader
// stops at the first match.
constexpr std::array<OfficialPreset, 5> kOfficialPresets = {{
    {"OfficialHigh", {3840, 2160}, "highend", false},
    {"OfficialMedium", {1920, 1080}, "medium", true},
    {"OfficialSimple", {1280, 720}, "simple", true},
    {"OfficialNative", {0, 0}, "medium", true},
    {"OfficialNativeSimple", {0, 0}, "simple", true},
}};

} // namespace

bool isOfficialTest(const std::string& testType) {
    for (const OfficialPreset& preset : kOfficialPresets) {
        if (testType == preset.name) {
            return true;
        }
    }
    return false;
}

bool isExactExperienceTest(const std::string& testType) {
    return testType == "ExperienceHigh" || testType == "ExperienceMedium" || testType == "ExperienceSimple";
}

void loadOfficialConfigVariables(const std::string& testType, mw::CVars& registry) {
    using namespace mw;
    for (const OfficialPreset& preset : kOfficialPresets) {
        if (testType != preset.name) {
            continue;
        }
        // Only x is tested for the (0, 0) marker. WindowResolution is read at this moment, so it
        // must already hold its final value: with a 2560x1440 window, OfficialNative renders at
        // 2560x1440.
        const glm::ivec2 resolution = preset.renderResolution.x == 0
                                          ? settings::getIVec2(registry, "WindowResolution")
                                          : preset.renderResolution;
        settings::store<CVarIVec2>(registry, "RenderResolution", resolution);
        settings::store<CVarString>(registry, "RenderPipeline", preset.pipeline);
        settings::store<CVarBool>(registry, "SkipZPrepass", preset.skipZPrepass);
        break;
    }
    // The settings from here on are common to the official tests. They are also stored for a name
    // the table does not hold, which then keeps its resolution, pipeline and pre-pass settings;
    // resolveTestTypeParameters does not pass such a name.
    settings::store<CVarBool>(registry, "BenchmarkMode", true);
    settings::store<CVarInt>(registry, "LoopCount", 1);
    settings::store<CVarString>(registry, "CommandBufferMode", "");
    settings::store<CVarInt>(registry, "WorkGroupSize", -1);
    settings::store<CVarBool>(registry, "VerticalSync", false);
    settings::store<CVarBool>(registry, "Fullscreen", true);
    settings::store<CVarBool>(registry, "ForcedResults", false);
    settings::store<CVarUInt>(registry, "InitialFrame", 0);
    settings::store<CVarUInt>(registry, "FrameRange", 0);
    settings::store<CVarBool>(registry, "ProgressBar", true);
    // A path that was already given is kept.
    if (settings::getString(registry, "ReportPath").empty()) {
        settings::store<CVarString>(registry, "ReportPath", createTimestampedReportPath(registry));
    }
}

void loadExperienceModeConfigVariables(const std::string& testType, mw::CVars& registry) {
    using namespace mw;
    // The starting values are those of ExperienceMedium, so that name needs no branch of its own
    // and unknown names end up with the same settings.
    bool skipZPrepass = true;
    std::string pipeline = "medium";
    if (testType == "ExperienceHigh") {
        pipeline = "highend";
        skipZPrepass = false;
    } else if (testType == "ExperienceSimple") {
        pipeline = "simple";
    }
    settings::store<CVarBool>(registry, "SkipZPrepass", skipZPrepass);
    settings::store<CVarString>(registry, "RenderPipeline", pipeline);
    settings::store<CVarBool>(registry, "VerticalSync", true);
    settings::store<CVarInt>(registry, "LoopCount", 1);
    settings::store<CVarBool>(registry, "BenchmarkMode", false);
    // This overwrites a path the user gave, unlike the official presets, which keep it.
    settings::store<CVarString>(registry, "ReportPath", "");
    settings::store<CVarString>(registry, "CommandBufferMode", "Primary");
}

void resolveTestTypeParameters(bool keepBenchmarkMode, mw::CVars& registry) {
    const std::string testType = settings::getString(registry, "TestType");
    if (testType.empty()) {
        return;
    }
    // Custom leaves resolution, pipeline and loop settings as they are. With keepBenchmarkMode the
    // registered BenchmarkMode stands, whether on or off.
    if (testType == "Custom") {
        if (!keepBenchmarkMode) {
            settings::store<mw::CVarBool>(registry, "BenchmarkMode", true);
        }
        if (settings::getString(registry, "ReportPath").empty()) {
            settings::store<mw::CVarString>(registry, "ReportPath", createTimestampedReportPath(registry));
        }
    } else if (isOfficialTest(testType)) {
        loadOfficialConfigVariables(testType, registry);
    } else {
        if (!isExactExperienceTest(testType)) {
            // It still runs, as the medium experience; a mistyped name would otherwise only show as a
            // scene file that does not match.
            std::string known = "Custom";
            for (const OfficialPreset& preset : kOfficialPresets) {
                known += std::string(", ") + preset.name;
            }
            // The official names above come from the table, but these three are written out by
            // hand and must be kept in step with isExactExperienceTest.
            known += ", ExperienceHigh, ExperienceMedium, ExperienceSimple";
            mwCommon::Logger::getInstance().Log(mwCommon::Logger::Warning, 2048,
                                                "Unknown test type \"%s\" runs as ExperienceMedium; the known test "
                                                "types are %s",
                                                testType.c_str(), known.c_str());
        }
        loadExperienceModeConfigVariables(testType, registry);
    }
}

bool isCommandBufferPreRunRequired(bool benchmarkMode) {
    (void)benchmarkMode;
    return false;
}
