/*
 * Drives the application's entry from config file and command line up to the finished window model
 * and stage list, then through the callbacks that run and destroy them. The fixture gives each
 * test its own working folder and an empty registry, and by default replaces the scene file
 * checksum with a fake that accepts every path. The entry leaves its results in globals such as
 * controller and the stage pointers, so a test that starts it repeatedly calls reset() between
 * starts. The plain tests at the end call single helpers with settings of their own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <filesystem>
#include <string>
#include <vector>

#include "app/Callbacks.h"
#include "app/Controller.h"
#include "app/Digest.h"
#include "app/ReportFile.h"
#include "app/Settings.h"
#include "app/PreRuns.h"
#include "app/TimedRun.h"
#include "app/MainEntry.h"
#include "app/SettingsAccess.h"
#include "app/Stages.h"
#include "foundation/CVars.h"
#include "foundation/shell/Shell.h"
#include "foundation/shell/Window.h"
#include "testing/LogCapture.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Lives outside the fixture so that a free function or a lambda without captures can write it. As
// SetUp() empties it, an empty value after a start means that the scene file check was never
// reached.
std::string g_checkedPath;
bool g_checkResult = true;

bool fakeCheck(const std::string& path) {
    g_checkedPath = path;
    return g_checkResult;
}

// Start-up stores its settings in this process-wide registry, so values survive from one start to
// the next until it is cleared.
mw::CVars& registry() {
    return *mwGfx::MarrowGlobalObject::singleton;
}

// Runs the application's entry in a fresh working folder that holds the given config file, on
// an empty process-wide registry. Tears the application's objects down afterwards.
class MainEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        previous_ = fs::current_path();
        // The entry looks for the config file by a relative name, so the working folder decides
        // which one it finds. The former folder has to be saved before this step.
        fs::current_path(folder_.path());
        registry().clear();
        g_checkedPath.clear();
        g_checkResult = true;
    }

    void TearDown() override {
        reset();
        // Leaves the temporary folder before the folder_ member is destroyed, which happens after
        // TearDown().
        fs::current_path(previous_);
    }

    // Deletes what the entry built and empties the registry.
    void reset() {
        // The window has to be fetched before finish(), which takes the controller away. After a
        // failed start there may be no controller; the pointer is then null and deleting it does
        // nothing.
        mw::Window* model = controller != nullptr ? controller->getWindow() : nullptr;
        finish();
        delete model;
        registry().clear();
    }

    mw::Window* start(const std::string& config, std::vector<std::string> args,
                      SceneFileCheck check = fakeCheck) {
        // An empty config writes no file, but it also does not remove one written by an earlier
        // start in the same test.
        if (!config.empty()) {
            folder_.write("config", config);
        }
        // The program name goes in before any pointer is taken, because inserting later would move
        // the strings and leave the pointers dangling.
        args.insert(args.begin(), "norvane-gpu");
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        // As for main(), the array ends with a null pointer that the argument count leaves out.
        argv.push_back(nullptr);
        // Moving the vector hands over its storage without moving the strings, so the pointers in
        // argv stay valid. The member then keeps the arguments alive after start() returns.
        args_ = std::move(args);
        return mainEntryWithCheck(static_cast<int>(args_.size()), argv.data(), check);
    }

    std::string text(const char* name) { return settings::getString(registry(), name); }

    TempFolder folder_;
    fs::path previous_;
    std::vector<std::string> args_;
};

} // namespace

TEST_F(MainEntryTest, ConfigFileAndCommandLineRespectTheLocks) {
    LogCapture log;
    // Neither level of this folder exists yet, so the entry has to create the whole chain, down to
    // "results".
    const std::string storage = folder_.path("store/nested");
    mw::Window* window = start("TestType Custom\n"
                               "RenderPipeline simple\n"
                               "ReportPath /elsewhere/report.json  // locked\n"
                               "DebugLevel 2\n"
                               "LoopCount 3\n"
                               "StoragePath " +
                                   storage + "\n",
                               {"-BenchmarkMode", "false", "-FrameRange", "30", "-ResultUpload", "false",
                                "-WindowResolution", "640x360", "-LoopCount", "2"});
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(log.contains("MainEntry end", "[DEBUG] "));

    // Locked settings keep their values; the others take the command line over the config file.
    EXPECT_EQ(settings::getUInt(registry(), "DebugLevel"), 0u);
    // The command line asks for 30 and the locked setting stays at 0. LoopCount, which is not
    // locked, goes from 3 in the config file to 2 from the command line.
    EXPECT_EQ(settings::getUInt(registry(), "FrameRange"), 0u);
    EXPECT_TRUE(settings::getBool(registry(), "ResultUpload"));
    EXPECT_TRUE(settings::getBool(registry(), "BenchmarkMode"));
    EXPECT_EQ(settings::getInt(registry(), "LoopCount"), 2);
    // Given as WindowResolution, the size arrives in RenderResolution, and the window model below
    // takes the same 640 by 360.
    EXPECT_EQ(settings::getIVec2(registry(), "RenderResolution"), glm::ivec2(640, 360));
    // "Custom" gives the timestamped report path in the (nested) storage folder.
    EXPECT_EQ(text("ReportPath"), storage + "/results/simple_${TIMESTAMP}.json");
    EXPECT_TRUE(fs::is_directory(storage + "/results"));
    // With neither AssetPath nor TextureCompression given, the checked name is this relative one,
    // even though the pipeline is "simple".
    EXPECT_EQ(g_checkedPath, "high_bc7.qar");

    // The window model and its callbacks.
    EXPECT_EQ(window->getWidth(), 640u);
    EXPECT_EQ(window->getHeight(), 360u);
    EXPECT_FALSE(window->isResizable());
    EXPECT_FALSE(window->isFullscreen());
    EXPECT_TRUE(window->createCallback && window->updateCallback && window->destroyCallback &&
                window->preFrameCallback);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->getWindow(), window);
    // The simple pipeline has no work-group-size pre-run: the preset stage, then the timed run.
    ASSERT_EQ(controller->getStageCount(), 2u);
    EXPECT_EQ(controller->getStage(0), midendConfig);
    EXPECT_EQ(controller->getStage(1), benchmarkRun);
    EXPECT_NE(initializer, nullptr);
    EXPECT_EQ(workGroupPreRun, nullptr);
    EXPECT_EQ(highendConfig, nullptr);
}

TEST_F(MainEntryTest, PipelineChoosesThePresetStage) {
    struct Case {
        const char* pipeline;
        bool highend;
    };
    // The preset is chosen without regard to case, so "HighEnd" counts as high end. The
    // work-group-size rule compares exactly, so "Simple" still gets its pre-run, followed by the
    // mid-end preset.
    const Case cases[] = {{"highend", true}, {"HighEnd", true}, {"medium", false}, {"Simple", false}};
    for (const Case& c : cases) {
        ASSERT_NE(start("", {"-RenderPipeline", c.pipeline}), nullptr) << c.pipeline;
        // None of these is exactly "simple": the work-group-size pre-run, the preset, the timed run.
        ASSERT_EQ(controller->getStageCount(), 3u);
        ASSERT_NE(workGroupPreRun, nullptr);
        // The cast to the base class lets both sides be compared as pointers to the same type.
        EXPECT_EQ(controller->getStage(0), static_cast<IBenchmarkStage*>(workGroupPreRun));
        // The null check keeps a missing stage from matching a preset pointer that is null as
        // well.
        EXPECT_EQ(controller->getStage(1) == highendConfig && highendConfig != nullptr, c.highend)
            << c.pipeline;
        EXPECT_EQ(controller->getStage(1) == midendConfig && midendConfig != nullptr, !c.highend)
            << c.pipeline;
        EXPECT_EQ(controller->getStage(2), static_cast<IBenchmarkStage*>(benchmarkRun));
        reset();
    }
}

TEST_F(MainEntryTest, TestTypeComposesTheSceneFilePath) {
    // The path is built from AssetPath, the quality name of the test type and the compression:
    // "/assets", "simple" and "bc7" give "/assets/simple_bc7.qar". The test type also sets the
    // pipeline, full screen and the 1280 by 720 resolution.
    ASSERT_NE(start("TestType OfficialSimple\nAssetPath /assets\nTextureCompression bc7\n", {}), nullptr);
    EXPECT_EQ(g_checkedPath, "/assets/simple_bc7.qar");
    EXPECT_EQ(text("RenderPipeline"), "simple");
    EXPECT_TRUE(settings::getBool(registry(), "Fullscreen"));
    EXPECT_EQ(settings::getIVec2(registry(), "RenderResolution"), glm::ivec2(1280, 720));
}

TEST_F(MainEntryTest, FailedChecksumFailsStartUp) {
    LogCapture log;
    EXPECT_EQ(start("", {"-TestType", "Custom", "-AssetPath", folder_.path(), "-TextureCompression", "bc7"},
                    [](const std::string& path) {
                        g_checkedPath = path;
                        return false;
                    }),
              nullptr);
    EXPECT_TRUE(log.contains("File checksum failed.", "[FATAL ERROR] "));
    // The closing message is absent because start-up stops at the failed check.
    EXPECT_FALSE(log.contains("MainEntry end"));
    EXPECT_EQ(g_checkedPath, folder_.path() + "/high_bc7.qar");
}

TEST_F(MainEntryTest, RealChecksumRejectsAnUnknownSceneFile) {
    LogCapture log;
    // The file has the default scene name and lies in the working folder, so it is found and is a
    // regular file; it fails on its contents.
    folder_.write("high_bc7.qar", std::string(300, 'x'));
    // Calls the public entry, which takes no check argument, so the real checksum runs. The
    // temporary argument array lives until the end of this statement, long enough for the call.
    EXPECT_EQ(MainEntry(1, std::vector<char*>{const_cast<char*>("norvane-gpu"), nullptr}.data()), nullptr);
    EXPECT_TRUE(log.contains("File checksum failed.", "[FATAL ERROR] "));
}

TEST_F(MainEntryTest, AReportFolderThatCannotBeMadeFailsStartUpBeforeTheRun) {
    const std::string file = folder_.write("plain-file", "x");
    std::string deep = folder_.path();
    // Each added name has 200 characters, below the usual limit of 255 for one name, so the total
    // length beyond Linux's 4096 is what makes the path fail.
    while (deep.size() < 5000) {
        deep += "/" + std::string(200, 'd');
    }
    struct Case {
        const char* what;
        std::string storage;
        std::string cause;
    };
    const Case cases[] = {
        {"under a regular file", file, "Not a directory"},
        {"a 5000-character path", deep, "File name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(start("", {"-TestType", "Custom", "-StoragePath", c.storage}), nullptr);
        // A path too long for one log line is shown by its ends and its length.
        const std::string folder = c.storage + "/results";
        // A folder path of up to 1000 characters is shown whole. A longer one keeps 480 characters
        // from each end around "...", which makes 963 before the length is added.
        const std::string shown = folder.size() <= 1000 ? folder
                                                        : folder.substr(0, 480) + "..." +
                                                              folder.substr(folder.size() - 480) + " (" +
                                                              std::to_string(folder.size()) + " characters)";
        EXPECT_TRUE(log.contains("Could not create the folder \"" + shown + "\": " + c.cause, "[ERROR] "))
            << log.text();
        EXPECT_TRUE(log.contains("The benchmark report cannot be written: the folder \"" + shown + "\"",
                                 "[FATAL ERROR] "))
            << log.text();
        // Nothing of the run started: not even the scene file check.
        EXPECT_TRUE(g_checkedPath.empty());
        EXPECT_FALSE(log.contains("MainEntry end"));
        reset();
    }
}

TEST_F(MainEntryTest, AReadOnlyReportFolderFailsStartUp) {
    // Permission bits do not hold back the super-user, so the check runs as "nobody" then.
    const std::string readOnly = folder_.path("read-only");
    fs::create_directories(readOnly + "/results");
    // The child may run as another user, who has to be able to pass through the temporary folder
    // to reach the report folder.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(readOnly + "/results", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec);
    const std::string output = folder_.path("child.log");
    // User and group are changed in a child process, since the test process could not take back
    // the rights it gave up.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order of the conditions matters. The log file is opened while the child may still
        // write to the folder, and the group is changed before the user, because setgid() would
        // fail once the super-user's rights are gone. Exit code 3 marks a failed preparation,
        // apart from the 0 and 1 of the check itself.
        if (std::freopen(output.c_str(), "w", stdout) == nullptr ||
            (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))) {
            _exit(3);
        }
        // Refusal is the expected outcome, so it exits with 0. _exit() keeps the child from
        // running the test program's exit handlers and flushes no stdio buffers, so the log text
        // arrives only if the logger writes it out itself.
        _exit(prepareReportFolder(readOnly + "/results/simple_${TIMESTAMP}.json") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    std::ifstream in(output);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    EXPECT_NE(log.find("[FATAL ERROR] The benchmark report cannot be written: no file can be created in the "
                       "folder \"" + readOnly + "/results\": Permission denied"),
              std::string::npos)
        << log;
    // The attempt to create a file must leave nothing behind in the folder.
    EXPECT_TRUE(filesIn(readOnly + "/results").empty());
}

TEST_F(MainEntryTest, TheTimestampMarkerIsExpandedInTheFileNameOnly) {
    // The marker is part of the folder name on purpose: the folder must be created and kept under
    // that literal name.
    const std::string storage = folder_.path("run_${TIMESTAMP}");
    ASSERT_NE(start("", {"-TestType", "Custom", "-RenderPipeline", "simple", "-StoragePath", storage}), nullptr);
    const std::string folder = storage + "/results";
    EXPECT_EQ(text("ReportPath"), folder + "/simple_${TIMESTAMP}.json");
    EXPECT_TRUE(fs::is_directory(folder));
    std::string path = text("ReportPath");
    parseReportPath(path);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(path.rfind(folder + "/simple_", 0), 0u) << path;
    // The search starts behind the folder, whose own name still holds the marker.
    EXPECT_EQ(path.find("${TIMESTAMP}", folder.size()), std::string::npos) << path;
    // "YYYY-MM-DD-HH_MM_SS.json"
    EXPECT_EQ(path.size(), folder.size() + std::string("/simple_").size() + 19 + 5) << path;
}

TEST_F(MainEntryTest, AFolderSettingWithoutAValueIsAnErrorAndKeepsTheDefault) {
    LogCapture log;
    // The option is the last argument, so no value follows it. The default "." stays, and the
    // report folder is made in the working folder.
    ASSERT_NE(start("", {"-TestType", "Custom", "-RenderPipeline", "simple", "-StoragePath"}), nullptr);
    EXPECT_TRUE(log.contains("ConfigVariable StoragePath has no value; it keeps its value", "[ERROR] "))
        << log.text();
    EXPECT_EQ(text("StoragePath"), ".");
    EXPECT_EQ(text("ReportPath"), "./results/simple_${TIMESTAMP}.json");
    EXPECT_TRUE(fs::is_directory(folder_.path("results")));
}

TEST_F(MainEntryTest, StartUpFailuresSayWhatIsWrongBeforeTheChecksumMessage) {
    struct Case {
        const char* what;
        std::string config;
        std::vector<std::string> args;
        std::vector<std::string> before; // lines logged before "File checksum failed.", in order
    };
    const std::string assets = folder_.path("assets");
    fs::create_directories(assets);
    const std::string fifoAssets = folder_.path("fifo");
    fs::create_directories(fifoAssets);
    // Opening a FIFO for reading normally waits for a writer, and there is none here. The scene
    // file check therefore has to look at the file type before it opens the file, or this test
    // would hang.
    ASSERT_EQ(mkfifo((fifoAssets + "/simple_bc7.qar").c_str(), 0600), 0);
    // Only the last row writes a config file. A row placed after it with an empty config would
    // still find that file in the working folder.
    const Case cases[] = {
        {"a FIFO as the scene file",
         "",
         {"-TestType", "Custom", "-AssetPath", fifoAssets, "-TextureCompression", "bc7", "-RenderPipeline", "simple"},
         {"[ERROR] The scene file \"" + fifoAssets + "/simple_bc7.qar\" is not a regular file"}},
        {"a missing scene file",
         "",
         {"-TestType", "Custom", "-AssetPath", assets, "-TextureCompression", "bc7", "-RenderPipeline", "simple"},
         {"[ERROR] The scene file \"" + assets + "/simple_bc7.qar\" cannot be found: No such file or directory"}},
        {"an unknown test type",
         "",
         {"-TestType", "OfficalSimple", "-AssetPath", assets, "-TextureCompression", "bc7"},
         {"[WARNING] Unknown test type \"OfficalSimple\" runs as ExperienceMedium; the known test types are "
          "Custom, OfficialHigh, OfficialMedium, OfficialSimple, OfficialNative, OfficialNativeSimple, "
          "ExperienceHigh, ExperienceMedium, ExperienceSimple",
          "[ERROR] The scene file \"" + assets + "/medium_bc7.qar\" cannot be found"}},
        {"a config file cut by a NUL byte",
         std::string("RenderPipeline simple\nTestType Cus\0tom\nAssetPath ", 46) + assets + "\n",
         {},
         {"[ERROR] The config file config holds a NUL byte in line 2, which ends it there: \"TestType Cus\" is "
          "the last text read",
          "[WARNING] Unknown test type \"Cus\"",
          "[ERROR] The scene file \"high_bc7.qar\" cannot be found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Passes the real validator through the test entry, so its own error lines appear in the
        // log ahead of the general checksum message.
        EXPECT_EQ(start(c.config, c.args, [](const std::string& path) {
                      return AssetFileValidator::isFileChecksumCorrect(path);
                  }),
                  nullptr);
        const std::vector<std::string> lines = log.messages();
        // The position only moves forward and stays on a matched line, so each further text must
        // be found on that line or a later one. This checks the order as well as the presence of
        // the messages.
        size_t at = 0;
        for (const std::string& expected : c.before) {
            while (at < lines.size() && lines[at].find(expected) == std::string::npos) {
                ++at;
            }
            EXPECT_LT(at, lines.size()) << "missing or out of order: " << expected << "\n" << log.text();
        }
        while (at < lines.size() && lines[at] != "[FATAL ERROR] File checksum failed.") {
            ++at;
        }
        EXPECT_LT(at, lines.size()) << log.text();
        // A failed start still leaves its settings in the registry; clearing them keeps one row's
        // arguments out of the next.
        reset();
    }
}

TEST_F(MainEntryTest, CallbacksDriveTheController) {
    mw::Window* window = start("", {"-RenderPipeline", "simple"});
    ASSERT_NE(window, nullptr);
    {
        LogCapture log;
        // Without a device the callback reports failure by its return value and leaves the
        // controller in place for the frames below.
        EXPECT_FALSE(window->createCallback(nullptr));
        EXPECT_TRUE(log.contains("No graphics device", "[FATAL ERROR] ")) << log.text();
    }
    // The preset stage finishes in the first frame; the timed run has no scene and ends too;
    // with no stage left the window quits.
    EXPECT_TRUE(window->isRunning());
    // One pass of the two frame callbacks is enough to use up both stages.
    window->preFrameCallback();
    window->updateCallback();
    EXPECT_FALSE(window->isRunning());

    window->destroyCallback();
    EXPECT_EQ(controller, nullptr);
    EXPECT_EQ(midendConfig, nullptr);
    EXPECT_EQ(benchmarkRun, nullptr);
    EXPECT_EQ(initializer, nullptr);
    // The destroy callback frees the controller and stages but not the window model. As controller
    // is null now, TearDown() cannot find the window, so it is deleted here, and only once.
    delete window;
}

TEST(PreRuns, WorkGroupSizePreRunIsRequiredUnlessSimpleExperienceOrGiven) {
    struct Case {
        const char* pipeline;
        const char* testType;
        int workGroupSize;
        bool required;
    };
    const Case cases[] = {
        {"simple", "", -1, false},
        {"Simple", "", -1, true}, // compared as stored
        {"highend", "ExperienceHigh", -1, false},
        {"medium", "MyExperience", -1, true}, // "Experience" not at the start
        {"highend", "OfficialHigh", 64, false},
        {"medium", "Custom", -1, true},
    };
    for (const Case& c : cases) {
        // A registry of its own for each row keeps the process-wide one out of the decision.
        mw::CVars settings;
        settings.set("RenderPipeline", new mw::CVarString(c.pipeline));
        settings.set("WorkGroupSize", new mw::CVarInt(c.workGroupSize));
        EXPECT_EQ(isWorkGroupSizePreRunRequired(c.testType, settings), c.required)
            << c.pipeline << " " << c.testType << " " << c.workGroupSize;
    }
}

TEST(PreRuns, GivenWorkGroupSizeIsRecordedOnTheController) {
    // -1 stands for a size that was not given, and the controller then keeps its 64 by 1 by 1. A
    // given 128 is recorded as 128 by 1 by 1.
    for (int size : {128, -1}) {
        mw::CVars settings;
        settings.set("RenderPipeline", new mw::CVarString("simple"));
        settings.set("WorkGroupSize", new mw::CVarInt(size));
        // The helper works on the global controller, so one has to exist before the call; finish()
        // removes it before the next size.
        controller = new BenchmarkController();
        initPreRuns("Custom", settings);
        EXPECT_EQ(controller->getWorkgroupSize(), size == -1 ? glm::uvec3(64, 1, 1) : glm::uvec3(128, 1, 1));
        EXPECT_EQ(controller->getStageCount(), 0u);
        finish();
    }
}

TEST(FrameViewports, OneFullViewOrALargeViewAndNineThumbnails) {
    const std::vector<FrameViewport> single = buildFrameViewports(false);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0], (FrameViewport{0, 0, 1, 1, 0, 0}));

    const std::vector<FrameViewport> tiles = buildFrameViewports(true);
    ASSERT_EQ(tiles.size(), 10u);
    // The large view takes 15/16 of the height and the strip of thumbnails the remaining 1/16, so
    // together they fill the frame.
    EXPECT_EQ(tiles[0], (FrameViewport{0, 0, 1, 0.9375f, 0, 0}));
    for (int k = 1; k < 10; ++k) {
        // Nine thumbnails of width 1/9 stand side by side: number 4 starts at 3/9, and number 9
        // starts at 8/9 and ends at the right edge.
        EXPECT_FLOAT_EQ(tiles[k][0], static_cast<float>(k - 1) / 9.0f) << k;
        EXPECT_FLOAT_EQ(tiles[k][1], 0.9375f) << k;
        EXPECT_FLOAT_EQ(tiles[k][2], 1.0f / 9.0f) << k;
        EXPECT_FLOAT_EQ(tiles[k][3], 0.0625f) << k;
        EXPECT_EQ(tiles[k][4], 0.0f);
        EXPECT_EQ(tiles[k][5], 0.0f);
    }
}

TEST(ProgressBar, CountsArePresentedFrames) {
    struct Case {
        uint64_t timelineFrames;
        bool benchmarkMode;
        uint64_t preRunFrames;
        unsigned perLoop;
        unsigned firstTotal;
    };
    // In benchmark mode one frame in ten is presented: 6000 give 600, and 210 pre-run frames add
    // 21 for 621. Halves round up, so 5 frames still count as 1 and the bar never has a length of
    // 0 here. Outside benchmark mode every frame counts.
    const Case cases[] = {
        {6000, true, 210, 600, 621}, // the pre-run's 210 frames add 21 to the first lap
        {6000, true, 0, 600, 600},    {6005, true, 210, 601, 622}, // 600.5 rounds up
        {6000, false, 0, 6000, 6000}, {5, true, 0, 1, 1},
    };
    for (const Case& c : cases) {
        const ProgressBarCounts counts = progressBarCounts(c.timelineFrames, c.benchmarkMode, c.preRunFrames);
        EXPECT_EQ(counts.perLoop, c.perLoop) << c.timelineFrames;
        EXPECT_EQ(counts.firstTotal, c.firstTotal) << c.timelineFrames;
    }
}
