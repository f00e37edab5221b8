/*
 * Registers the benchmark's settings with their defaults, locks some of them and derives the
 * render size, the scene file and the report path from the others. The settings live in the
 * registry that is passed in, and a derived value reflects them as they are at the time of the
 * call, so the derivations belong after parsing. The folder helpers work on plain paths and hand
 * the cause of a failure on through errno. prepareReportFolder joins them to create a report's
 * folder and try it for writing.
 */
#include "app/Settings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "app/SettingsAccess.h"
#include "app/TestTypes.h"
#include "foundation/Log.h"

using mwCommon::Logger;

// The variable type chosen here is part of each setting's contract: the typed reads return their
// fallback when the type differs. LoopCount, for example, is a CVarInt, so settings::getUInt would
// give 0 for it instead of 1.
void registerBenchmarkSettings(mw::CVars& registry) {
    using namespace mw;
    registry.set("FilePath", new CVarString("high_bc7.qar"));
    registry.set("AssetPath", new CVarString(""));
    registry.set("MountDefResource", new CVarString(""));
    registry.set("PkgManifestFile", new CVarString("pkg.manifest"));
    registry.set("ReportPath", new CVarString(""));
    registry.set("DebugLevel", new CVarUInt(0));
    registry.set("InitialFrame", new CVarUInt(0));
    registry.set("FrameRange", new CVarUInt(0));
    registry.set("VerticalSync", new CVarBool(false));
    registry.set("BenchmarkMode", new CVarBool(true));
    registry.set("Fullscreen", new CVarBool(false));
    registry.set("Paused", new CVarBool(false));
    registry.set("WindowResolution", new CVarIVec2(glm::ivec2(1280, 720)));
    // A zero component means "not chosen": resolveRenderResolution then takes WindowResolution, so
    // the defaults render at 1280x720.
    registry.set("RenderResolution", new CVarIVec2(glm::ivec2(0, 0)));
    registry.set("TextureCompression", new CVarString(""));
    registry.set("QueryTextureCompressions", new CVarBool(false));
    registry.set("DirectX12RenderPasses", new CVarBool(false));
    registry.set("RenderPipeline", new CVarString("highend"));
    registry.set("CommandBufferMode", new CVarString(""));
    registry.set("LoopCount", new CVarInt(1));
    registry.set("ProgressBar", new CVarBool(false));
    registry.set("TestType", new CVarString(""));
    registry.set("ResultUpload", new CVarBool(false));
    registry.set("Type", new CVarString("qar"));
    registry.set("StoragePath", new CVarString("."));
    registry.set("WorkGroupSize", new CVarInt(-1));
    registry.set("GpuIndex", new CVarUInt(0));
    registry.set("ForcedResults", new CVarBool(false));
    registry.set("SkipZPrepass", new CVarBool(false));
    registry.set(kResultServiceUrlSetting, new CVarString(""));
    registry.set(kResultServiceCaFileSetting, new CVarString(""));
}

// Only sets the flag on the variables registered at this moment. settings::store puts a new,
// unlocked variable under the name, so a setting stored after this call is no longer locked.
void lockCVARs(mw::CVars& registry) {
    static const char* const kLocked[] = {"ReportPath",    "FilePath",   "BenchmarkMode", "InitialFrame",
                                          "VerticalSync",  "Paused",     "ResultUpload",  "CommandBufferMode",
                                          "WorkGroupSize", "FrameRange", "ForcedResults", "SkipZPrepass"};
    for (const char* name : kLocked) {
        if (mw::ICVar* var = registry.getVar(name)) {
            var->locked = true;
        }
    }
}

void resolveRenderResolution(mw::CVars& registry) {
    auto* render = registry.get<mw::CVarIVec2>("RenderResolution");
    // One zero component is enough to replace the pair as a whole: 1920x0 with a 1280x720 window
    // becomes 1280x720, not 1920x720.
    if (render == nullptr || (render->value.x != 0 && render->value.y != 0) || render->locked) {
        return;
    }
    render->value = settings::getIVec2(registry, "WindowResolution");
}

// Both sizes go in through settings::store, which does not look at the lock, unlike
// resolveRenderResolution. For other test types RenderResolution keeps its value, so render and
// window size may differ.
void changeRenderResolutionIfExperienceMode(unsigned long width, unsigned long height, mw::CVars& registry) {
    const glm::ivec2 size(static_cast<int>(width), static_cast<int>(height));
    if (isExactExperienceTest(settings::getString(registry, "TestType"))) {
        settings::store<mw::CVarIVec2>(registry, "RenderResolution", size);
    }
    settings::store<mw::CVarIVec2>(registry, "WindowResolution", size);
}

std::string getAssetFilePath(const mw::CVars& registry) {
    const std::string assetPath = settings::getString(registry, "AssetPath");
    if (assetPath.empty()) {
        return settings::getString(registry, "FilePath");
    }
    // With AssetPath "data", RenderPipeline "medium", TextureCompression "bc7" and Type "qar" the
    // result is "data/medium_bc7.qar". An unknown pipeline name is not reported; it selects
    // "simple".
    const std::string pipeline = settings::getString(registry, "RenderPipeline");
    const char* quality = pipeline == "highend" ? "high" : pipeline == "medium" ? "medium" : "simple";
    const std::string compression = settings::getString(registry, "TextureCompression");
    if (compression.empty()) {
        Logger::getInstance().Log(Logger::FatalError, 2048,
                                  "Texture compression not set while trying to load from asset path");
    }
    return assetPath + "/" + quality + "_" + compression + "." + settings::getString(registry, "Type");
}

// RenderPipeline, TextureCompression, Type and AssetPath must have their final values before this
// call, since the path is composed once and stored. With an empty AssetPath, FilePath is stored
// back with its own value. Without a test type the settings stay as the user gave them.
void resolveFilePath(mw::CVars& registry) {
    if (settings::getString(registry, "TestType").empty()) {
        return;
    }
    settings::store<mw::CVarString>(registry, "FilePath", getAssetFilePath(registry));
    if (settings::getString(registry, "Type") == "pkg") {
        settings::store<mw::CVarString>(registry, "PkgManifestFile", "");
    }
}

// The ${TIMESTAMP} mark stays in the returned text as it is; the defaults give
// "./results/highend_${TIMESTAMP}.json". The path is returned even when the folder could not be
// made, which createFolder logs.
std::string createTimestampedReportPath(mw::CVars& registry) {
    const std::string folder = settings::getString(registry, "StoragePath") + "/results";
    createFolder(folder.c_str());
    return folder + "/" + settings::getString(registry, "RenderPipeline") + "_${TIMESTAMP}.json";
}

namespace {

bool isFolder(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir that counts an existing folder as success.
bool makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0775) == 0) {
        return true;
    }
    // errno still holds mkdir's cause here, and createFolder reads it for its message.
    if (errno != EEXIST) {
        return false;
    }
    if (!isFolder(path)) {
        errno = ENOTDIR; // something else has the name
        return false;
    }
    return true;
}

} // namespace

// A path of 1001 characters becomes 480 + 3 + 480 characters followed by " (1001 characters)",
// which fits the 2048 passed to the logger along with the rest of the message.
std::string shownPath(const std::string& path) {
    if (path.size() <= 1000) {
        return path;
    }
    return path.substr(0, 480) + "..." + path.substr(path.size() - 480) + " (" + std::to_string(path.size()) +
           " characters)";
}

std::string createFolder(const char* path) {
    const std::string target = path != nullptr ? path : "";
    bool created = false;
    if (!target.empty()) {
        // Parents first; a parent that cannot be made shows up as a failure of the last step.
        for (size_t slash = target.find('/', 1); slash != std::string::npos;
             slash = target.find('/', slash + 1)) {
            if (target[slash - 1] != '/') {
                makeFolder(target.substr(0, slash));
            }
        }
        created = makeFolder(target);
    }
    if (!created) {
        // Read before logging, since later calls may change errno. An empty path made no system
        // call, so errno says nothing about it and ENOENT stands in.
        const int error = target.empty() ? ENOENT : errno;
        Logger::getInstance().Log(Logger::Error, 2048, "Could not create the folder \"%s\": %s",
                                  shownPath(target).c_str(), std::strerror(error));
        Logger::getInstance().Log(Logger::Error, 2048,
                                  "Results folder creation failed and it does not exist!");
        return std::string();
    }
    return target;
}

std::string reportFolderOf(const std::string& reportPath) {
    const size_t slash = reportPath.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // For "/r.json" the part before the slash is empty, which createFolder would refuse, so the
    // root is named explicitly.
    return slash == 0 ? std::string("/") : reportPath.substr(0, slash);
}

namespace {

// Whether a file can be created in the folder. An unnamed temporary file is tried, which never
// appears in the folder; where the file system has none, the permission bits decide.
int folderWriteError(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    // These two errors mean that unnamed temporary files are not supported here, not that the
    // folder refuses writing. Other errors, such as EACCES or EROFS, are the answer itself.
    if (errno != EOPNOTSUPP && errno != EISDIR) {
        return errno;
    }
    // Creating an entry in a folder takes both write and search permission.
    return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

} // namespace

bool prepareReportFolder(const std::string& reportPath) {
    const std::string folder = reportFolderOf(reportPath);
    // The folder has to exist before the write test, which opens the folder itself. Only the
    // folder part is used, so a ${TIMESTAMP} mark in the file name does not matter here.
    if (createFolder(folder.c_str()).empty()) {
        Logger::getInstance().Log(Logger::FatalError, 2048,
                                  "The benchmark report cannot be written: the folder \"%s\" does not exist and "
                                  "cannot be created",
                                  shownPath(folder).c_str());
        return false;
    }
    const int error = folderWriteError(folder);
    if (error != 0) {
        Logger::getInstance().Log(Logger::FatalError, 2048,
                                  "The benchmark report cannot be written: no file can be created in the folder "
                                  "\"%s\": %s",
                                  shownPath(folder).c_str(), std::strerror(error));
        return false;
    }
    return true;
}
