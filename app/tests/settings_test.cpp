/*
 * Checks how the application's settings are registered, locked, parsed and then resolved into a
 * render resolution, a report path and a scene file. Most tests build a fresh registry, run it
 * through startUp, which repeats the application's order of calls, and read the outcome back
 * through the settings accessors or valueText. Tests that need a state the parsers would not give
 * skip startUp and store values straight into the registry. Table rows hold the input beside the
 * expected result. Temporary folders take the config file and the results folder, and log captures
 * check the messages that go with failures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Settings.h"
#include "app/SettingsAccess.h"
#include "app/TestTypes.h"
#include "foundation/CommandParser.h"
#include "testing/LogCapture.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Casts by the type tag without a check, so the tag must match the concrete class and var must not
// be null. Strings come back in quotes, so an empty one prints as a visible pair of quotes and a
// string holding 0 differs from the number 0. Vectors print as 1280x720, the form the expectation
// tables use.
std::string valueText(const mw::ICVar* var) {
    switch (var->type) {
    case mw::CVarType::Int:
        return std::to_string(static_cast<const mw::CVarInt*>(var)->value);
    case mw::CVarType::UInt:
        return std::to_string(static_cast<const mw::CVarUInt*>(var)->value);
    case mw::CVarType::Bool:
        return static_cast<const mw::CVarBool*>(var)->value ? "true" : "false";
    case mw::CVarType::String:
        return "\"" + static_cast<const mw::CVarString*>(var)->value + "\"";
    case mw::CVarType::IVec2: {
        const glm::ivec2 v = static_cast<const mw::CVarIVec2*>(var)->value;
        return std::to_string(v.x) + "x" + std::to_string(v.y);
    }
    default:
        return "?";
    }
}

// The start-up order of the application: register, lock, parse the config file and the
// command line, then resolve the test type, render resolution and scene-file path.
void startUp(mw::CVars& registry, const TempFolder& folder, const std::vector<std::string>& args,
             const std::string& configText = "") {
    registerBenchmarkSettings(registry);
    // Locked here, before the parsers run, so that a -DebugLevel argument leaves the registered 0
    // in place.
    registry.getVar("DebugLevel")->locked = true;
    // The registered default is false, so a true read back later can only stem from this store and
    // not from registration.
    settings::store<mw::CVarBool>(registry, "ResultUpload", true);
    // Has to come before both parsers: the lock is what makes them pass over values such as
    // ReportPath.
    lockCVARs(registry);

    // The config file goes first so that the command line wins: with LoopCount 5 here and 3 in the
    // arguments, the result is 3. The temporary path string lives until the end of this statement,
    // which keeps the pointer valid during the parse.
    mw::configParser(folder.write("config", configText).c_str(), registry);
    // The first entry stands where main would receive the program name. The entries added below
    // only borrow the characters of args, which outlives the parse.
    std::vector<const char*> argv = {"norvane"};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    mw::configParser(argv.size(), argv.data(), registry);

    // Runs after parsing so that a -StoragePath argument is honoured; without one the default "."
    // is used, which already exists.
    createFolder(settings::getString(registry, "StoragePath").c_str());
    resolveTestTypeParameters(false, registry);
    // Follows the test type because a preset may fix the size. OfficialHigh ends at 3840x2160 even
    // with a 2560x1440 window, while a size still at 0x0 takes the window's.
    resolveRenderResolution(registry);
    // Comes last because the file name depends on the pipeline that the test type may have
    // changed: OfficialMedium turns the default highend into medium, which gives medium_bc7.qar.
    resolveFilePath(registry);
}

// The name must be registered, since valueText reads through the pointer unchecked.
std::string ivec2(const mw::CVars& registry, const char* name) {
    return valueText(registry.getVar(name));
}

} // namespace

TEST(BenchmarkSettings, RegisteredWithTypesAndDefaultsUnlocked) {
    // Values are written the way valueText prints them, with the quotes of strings included.
    const struct {
        const char* name;
        mw::CVarType type;
        const char* value;
    } expected[] = {
        {"FilePath", mw::CVarType::String, "\"high_bc7.qar\""},
        {"AssetPath", mw::CVarType::String, "\"\""},
        {"MountDefResource", mw::CVarType::String, "\"\""},
        {"PkgManifestFile", mw::CVarType::String, "\"pkg.manifest\""},
        {"ReportPath", mw::CVarType::String, "\"\""},
        {"DebugLevel", mw::CVarType::UInt, "0"},
        {"InitialFrame", mw::CVarType::UInt, "0"},
        {"FrameRange", mw::CVarType::UInt, "0"},
        {"VerticalSync", mw::CVarType::Bool, "false"},
        {"BenchmarkMode", mw::CVarType::Bool, "true"},
        {"Fullscreen", mw::CVarType::Bool, "false"},
        {"Paused", mw::CVarType::Bool, "false"},
        {"WindowResolution", mw::CVarType::IVec2, "1280x720"},
        {"RenderResolution", mw::CVarType::IVec2, "0x0"},
        {"TextureCompression", mw::CVarType::String, "\"\""},
        {"QueryTextureCompressions", mw::CVarType::Bool, "false"},
        {"DirectX12RenderPasses", mw::CVarType::Bool, "false"},
        {"RenderPipeline", mw::CVarType::String, "\"highend\""},
        {"CommandBufferMode", mw::CVarType::String, "\"\""},
        {"LoopCount", mw::CVarType::Int, "1"},
        {"ProgressBar", mw::CVarType::Bool, "false"},
        {"TestType", mw::CVarType::String, "\"\""},
        {"ResultUpload", mw::CVarType::Bool, "false"},
        {"Type", mw::CVarType::String, "\"qar\""},
        {"StoragePath", mw::CVarType::String, "\".\""},
        {"WorkGroupSize", mw::CVarType::Int, "-1"},
        {"GpuIndex", mw::CVarType::UInt, "0"},
        {"ForcedResults", mw::CVarType::Bool, "false"},
        {"SkipZPrepass", mw::CVarType::Bool, "false"},
        {kResultServiceUrlSetting, mw::CVarType::String, "\"\""},
        {kResultServiceCaFileSetting, mw::CVarType::String, "\"\""},
    };
    mw::CVars registry;
    registerBenchmarkSettings(registry);
    // Together with the lookup of each row below, the equal count makes the table complete: a
    // newly registered setting fails here until it gets a row.
    EXPECT_EQ(registry.size(), std::size(expected));
    for (const auto& e : expected) {
        const mw::ICVar* var = registry.getVar(e.name);
        // Has to be an ASSERT, because the checks after it dereference var.
        ASSERT_NE(var, nullptr) << e.name;
        EXPECT_EQ(var->type, e.type) << e.name;
        EXPECT_EQ(valueText(var), e.value) << e.name;
        // Registration itself locks nothing; locks are added later, as startUp does.
        EXPECT_FALSE(var->locked) << e.name;
    }
}

// Each value offered to a locked setting differs from the one it holds, so a parser that got past
// the lock would show up in the checks. No test type is given, because a preset would replace
// BenchmarkMode with an unlocked variable and spoil the count of locks at the end.
TEST(BenchmarkSettings, LockedSettingsIgnoreConfigFileAndCommandLine) {
    TempFolder folder;
    mw::CVars registry;
    const std::string config = "ReportPath /from/config\n"
                               "BenchmarkMode false  # not for us\n"
                               "LoopCount 5\n"
                               "Fullscreen true // comment\n";
    startUp(registry, folder, {"-ReportPath",   "/from/args",  "--FilePath",        "other.qar",
                               "-DebugLevel",   "3",           "-LoopCount",        "3",
                               "-resultupload", "false",       "-WorkGroupSize",    "64",
                               "-SkipZPrepass", "true",        "-ForcedResults",    "true",
                               "-StoragePath",  folder.path(), "-ResultServiceUrl", "https://127.0.0.1:8443"},
            config);

    EXPECT_EQ(settings::getString(registry, "ReportPath"), "");
    EXPECT_EQ(settings::getString(registry, "FilePath"), "high_bc7.qar");
    EXPECT_TRUE(settings::getBool(registry, "BenchmarkMode"));
    EXPECT_EQ(settings::getUInt(registry, "DebugLevel"), 0u);
    EXPECT_TRUE(settings::getBool(registry, "ResultUpload"));
    EXPECT_EQ(settings::getInt(registry, "WorkGroupSize"), -1);
    EXPECT_FALSE(settings::getBool(registry, "SkipZPrepass"));
    EXPECT_FALSE(settings::getBool(registry, "ForcedResults"));
    // Unlocked settings: the command line comes after the config file.
    EXPECT_EQ(settings::getInt(registry, "LoopCount"), 3);
    // Only the config file names Fullscreen, so this also shows that the command line leaves
    // settings it does not mention as they were.
    EXPECT_TRUE(settings::getBool(registry, "Fullscreen"));
    EXPECT_EQ(settings::getString(registry, kResultServiceUrlSetting), "https://127.0.0.1:8443");

    // Thirteen names are listed and the sum must be 13, so a single unlocked one fails the test. A
    // name added to the list needs the expected number raised with it.
    int locked = 0;
    for (const char* name : {"ReportPath", "FilePath", "BenchmarkMode", "InitialFrame", "VerticalSync",
                             "Paused", "ResultUpload", "CommandBufferMode", "WorkGroupSize", "FrameRange",
                             "ForcedResults", "SkipZPrepass", "DebugLevel"}) {
        locked += registry.getVar(name)->locked ? 1 : 0;
    }
    EXPECT_EQ(locked, 13);
    EXPECT_FALSE(registry.getVar("LoopCount")->locked);
}

// Each row gets the same arguments, and the window size, loop count and pipeline among them differ
// from the registered defaults. That shows who decided a value: with OfficialHigh the 3 loops
// become 1 and simple becomes highend, while Custom keeps both. A non-empty name that is not
// recognised is handled as an experience test.
TEST(TestTypes, PresetsPerTestType) {
    // Timestamped rows expect a composed report path and a results folder; Empty rows expect
    // ReportPath to stay blank.
    enum Report { Empty, Timestamped };
    const struct {
        const char* testType;
        const char* renderResolution;
        const char* pipeline;
        bool skipZPrepass;
        bool benchmarkMode;
        int loopCount;
        bool fullscreen;
        bool progressBar;
        bool verticalSync;
        const char* commandBufferMode;
        Report report;
    } cases[] = {
        // No test type and Custom keep what was parsed (pipeline "simple", 3 loops, window size).
        {"", "2560x1440", "simple", false, true, 3, false, false, false, "", Empty},
        {"Custom", "2560x1440", "simple", false, true, 3, false, false, false, "", Timestamped},
        {"OfficialHigh", "3840x2160", "highend", false, true, 1, true, true, false, "", Timestamped},
        {"OfficialMedium", "1920x1080", "medium", true, true, 1, true, true, false, "", Timestamped},
        {"OfficialSimple", "1280x720", "simple", true, true, 1, true, true, false, "", Timestamped},
        {"OfficialNative", "2560x1440", "medium", true, true, 1, true, true, false, "", Timestamped},
        {"OfficialNativeSimple", "2560x1440", "simple", true, true, 1, true, true, false, "", Timestamped},
        {"ExperienceHigh", "2560x1440", "highend", false, false, 1, false, false, true, "Primary", Empty},
        {"ExperienceMedium", "2560x1440", "medium", true, false, 1, false, false, true, "Primary", Empty},
        {"ExperienceSimple", "2560x1440", "simple", true, false, 1, false, false, true, "Primary", Empty},
        // Names are compared exactly: these are experience tests with the medium presets.
        {"experiencehigh", "2560x1440", "medium", true, false, 1, false, false, true, "Primary", Empty},
        {"officialhigh", "2560x1440", "medium", true, false, 1, false, false, true, "Primary", Empty},
        {"Anything", "2560x1440", "medium", true, false, 1, false, false, true, "Primary", Empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.testType);
        // A new folder per row, so that a results folder left by an earlier row cannot satisfy the
        // directory check.
        TempFolder folder;
        mw::CVars registry;
        startUp(registry, folder,
                {"-TestType", c.testType, "-WindowResolution", "2560x1440", "-LoopCount", "3",
                 "-RenderPipeline", "simple", "-StoragePath", folder.path()});

        // No render resolution is passed, so 2560x1440 here is the window size filling in for 0x0,
        // and other sizes come from the preset.
        EXPECT_EQ(ivec2(registry, "RenderResolution"), c.renderResolution);
        EXPECT_EQ(ivec2(registry, "WindowResolution"), "2560x1440");
        EXPECT_EQ(settings::getString(registry, "RenderPipeline"), c.pipeline);
        EXPECT_EQ(settings::getBool(registry, "SkipZPrepass"), c.skipZPrepass);
        EXPECT_EQ(settings::getBool(registry, "BenchmarkMode"), c.benchmarkMode);
        EXPECT_EQ(settings::getInt(registry, "LoopCount"), c.loopCount);
        EXPECT_EQ(settings::getBool(registry, "Fullscreen"), c.fullscreen);
        EXPECT_EQ(settings::getBool(registry, "ProgressBar"), c.progressBar);
        EXPECT_EQ(settings::getBool(registry, "VerticalSync"), c.verticalSync);
        EXPECT_EQ(settings::getString(registry, "CommandBufferMode"), c.commandBufferMode);
        // AssetPath is empty in these rows, so even with a test type no scene path is composed.
        EXPECT_EQ(settings::getString(registry, "FilePath"), "high_bc7.qar");

        const std::string report = settings::getString(registry, "ReportPath");
        if (c.report == Timestamped) {
            // The name uses the pipeline after the preset was applied: OfficialMedium gives
            // results/medium_${TIMESTAMP}.json although simple was passed. The placeholder must
            // still be there literally at this stage.
            EXPECT_EQ(report, folder.path() + "/results/" + c.pipeline + "_${TIMESTAMP}.json");
            EXPECT_TRUE(fs::is_directory(folder.path("results")));
        } else {
            EXPECT_EQ(report, "");
        }
        // A preset replaces the locked variable with an unlocked one.
        EXPECT_EQ(registry.getVar("BenchmarkMode")->locked, std::string(c.testType).empty());
    }
}

// A report path is composed only when none was given. These cases store their values directly
// instead of using startUp, which would lock ReportPath before the parsers could set it.
TEST(TestTypes, GivenReportPathStaysAndCustomCanKeepBenchmarkMode) {
    for (const char* testType : {"Custom", "OfficialHigh"}) {
        SCOPED_TRACE(testType);
        TempFolder folder;
        mw::CVars registry;
        registerBenchmarkSettings(registry);
        settings::store<mw::CVarString>(registry, "TestType", testType);
        settings::store<mw::CVarString>(registry, "ReportPath", "/given/r_${LOOP_COUNT}.json");
        // Points at the temporary folder so that the check for a missing results folder looks
        // where one would have been made.
        settings::store<mw::CVarString>(registry, "StoragePath", folder.path());
        resolveTestTypeParameters(false, registry);
        EXPECT_EQ(settings::getString(registry, "ReportPath"), "/given/r_${LOOP_COUNT}.json");
        EXPECT_FALSE(fs::exists(folder.path("results")));
    }

    TempFolder folder;
    for (bool keep : {false, true}) {
        mw::CVars registry;
        registerBenchmarkSettings(registry);
        settings::store<mw::CVarString>(registry, "TestType", "Custom");
        settings::store<mw::CVarString>(registry, "StoragePath", folder.path());
        // The default is true, so starting from false is what makes the two cases differ: without
        // keep the resolver sets it back to true, with keep the false survives.
        settings::store<mw::CVarBool>(registry, "BenchmarkMode", false);
        resolveTestTypeParameters(keep, registry);
        EXPECT_EQ(settings::getBool(registry, "BenchmarkMode"), !keep);
    }
}

TEST(TestTypes, OfficialNames) {
    for (const char* name :
         {"OfficialMedium", "OfficialHigh", "OfficialNative", "OfficialSimple", "OfficialNativeSimple"}) {
        EXPECT_TRUE(isOfficialTest(name)) << name;
    }
    // Near misses: the match is exact, so other case, a trailing space or the bare prefix do not
    // count.
    for (const char* name : {"", "Custom", "officialhigh", "OfficialHigh ", "Official", "ExperienceHigh"}) {
        EXPECT_FALSE(isOfficialTest(name)) << name;
    }
}

// The size is replaced as a pair. 1920x0 becomes 2560x1440 and not 1920x1440, so a half-given size
// never mixes with the window's.
TEST(RenderResolution, ZeroComponentTakesTheWindowSize) {
    const struct {
        const char* given;
        const char* expected;
    } cases[] = {
        {"1920x0", "2560x1440"}, {"0x1080", "2560x1440"}, {"0x0", "2560x1440"}, {"1920x1080", "1920x1080"}};
    for (const auto& c : cases) {
        TempFolder folder;
        mw::CVars registry;
        // StoragePath may stay at its default here, because without a test type no results folder
        // is created.
        startUp(registry, folder, {"-RenderResolution", c.given, "-WindowResolution", "2560x1440"});
        EXPECT_EQ(ivec2(registry, "RenderResolution"), c.expected) << c.given;
    }

    // A locked render resolution is left alone.
    mw::CVars registry;
    registerBenchmarkSettings(registry);
    // Unlocked, 0x0 would turn into the default window size 1280x720, so an unchanged 0x0 proves
    // that the lock was respected.
    registry.getVar("RenderResolution")->locked = true;
    resolveRenderResolution(registry);
    EXPECT_EQ(ivec2(registry, "RenderResolution"), "0x0");
}

// Only the three exact names take the fullscreen size for rendering. ExperienceOther runs with
// experience presets too, yet keeps the 2560x1440 that startUp resolved.
TEST(RenderResolution, FullscreenSizeForTheThreeExperienceTests) {
    const struct {
        const char* testType;
        const char* render;
    } cases[] = {
        {"ExperienceHigh", "3000x2000"},   {"ExperienceMedium", "3000x2000"},
        {"ExperienceSimple", "3000x2000"}, {"experiencehigh", "2560x1440"},
        {"ExperienceOther", "2560x1440"},  {"OfficialNative", "2560x1440"},
        {"OfficialHigh", "3840x2160"},     {"", "2560x1440"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        mw::CVars registry;
        startUp(registry, folder,
                {"-TestType", c.testType, "-WindowResolution", "2560x1440", "-StoragePath", folder.path()});
        // Called after startUp has settled the resolution, with a size that neither the window
        // argument nor a preset uses, so its effect cannot be mistaken for theirs.
        changeRenderResolutionIfExperienceMode(3000, 2000, registry);
        EXPECT_EQ(ivec2(registry, "RenderResolution"), c.render) << c.testType;
        // The window size changes in each row, even without a test type; only the render size
        // depends on the name.
        EXPECT_EQ(ivec2(registry, "WindowResolution"), "3000x2000") << c.testType;
    }
}

// The path is AssetPath, a quality word, the compression and Type, as in /a/high_bc7.qar. The word
// is high for highend and medium for medium, and simple otherwise, so HighEnd in the wrong case
// yields simple. The manifest is cleared when a test type is set and Type is exactly pkg, even if
// no asset folder was given; PKG leaves it alone.
TEST(SceneFilePath, ComposedFromAssetPathWithATestType) {
    const struct {
        std::vector<std::string> args;
        const char* filePath;
        const char* manifest;
        bool logsMissingCompression;
    } cases[] = {
        {{"-TestType", "Custom", "-AssetPath", "/a", "-TextureCompression", "bc7"},
         "/a/high_bc7.qar",
         "pkg.manifest",
         false},
        {{"-TestType", "Custom", "-AssetPath", "/a", "-TextureCompression", "bc7", "-RenderPipeline",
          "HighEnd"},
         "/a/simple_bc7.qar",
         "pkg.manifest",
         false},
        {{"-TestType", "Custom", "-AssetPath", "/a", "-TextureCompression", "astc", "-RenderPipeline",
          "medium"},
         "/a/medium_astc.qar",
         "pkg.manifest",
         false},
        {{"-TestType", "Custom", "-AssetPath", "/a", "-TextureCompression", "etc2", "-RenderPipeline",
          "simple", "-Type", "pkg"},
         "/a/simple_etc2.pkg",
         "",
         false},
        {{"-TestType", "Custom", "-AssetPath", "/a", "-TextureCompression", "bc7", "-Type", "PKG"},
         "/a/high_bc7.PKG",
         "pkg.manifest",
         false},
        // The preset's pipeline chooses the quality word.
        {{"-TestType", "OfficialMedium", "-AssetPath", "/a", "-TextureCompression", "bc7"},
         "/a/medium_bc7.qar",
         "pkg.manifest",
         false},
        {{"-TestType", "ExperienceSimple", "-AssetPath", "/a", "-TextureCompression", "bc7"},
         "/a/simple_bc7.qar",
         "pkg.manifest",
         false},
        // Missing compression: logged, and the path is still used.
        {{"-TestType", "Custom", "-AssetPath", "/a"}, "/a/high_.qar", "pkg.manifest", true},
        // Without a test type, or without an asset folder, FilePath stays.
        {{"-AssetPath", "/a", "-TextureCompression", "bc7", "-Type", "pkg"},
         "high_bc7.qar",
         "pkg.manifest",
         false},
        {{"-TestType", "Custom", "-TextureCompression", "bc7", "-Type", "pkg"}, "high_bc7.qar", "", false},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        std::vector<std::string> args = c.args;
        // Added to a copy because Custom and the official types create a results folder, which
        // would otherwise land in the working directory. The trace below prints c.args and so
        // stays free of the temporary path.
        args.insert(args.end(), {"-StoragePath", folder.path()});
        std::string trace;
        for (const std::string& arg : c.args) {
            trace += arg + " ";
        }
        SCOPED_TRACE(trace);

        // Has to exist before startUp, since the message is logged while the path is being
        // resolved.
        LogCapture log;
        mw::CVars registry;
        startUp(registry, folder, args);
        EXPECT_EQ(settings::getString(registry, "FilePath"), c.filePath);
        EXPECT_EQ(settings::getString(registry, "PkgManifestFile"), c.manifest);
        const std::vector<std::string> messages = log.messages();
        // Looks for one exact message and tolerates others, so unrelated logging during start-up
        // does not break the rows.
        const bool logged =
            std::find(messages.begin(), messages.end(),
                      "[FATAL ERROR] Texture compression not set while trying to load from asset path") !=
            messages.end();
        EXPECT_EQ(logged, c.logsMissingCompression);
    }
}

// The rows share one folder and run in order: the second a/b/c row relies on the first having
// created it, and the file rows on plain-file written here.
TEST(Folders, CreateFolderMakesParentsAndReportsFailures) {
    TempFolder folder;
    const std::string file = folder.write("plain-file", "x");
    // The causes are the system's own error texts as Linux words them. The 300-character name
    // fails because common file systems there allow 255 bytes per name.
    const struct {
        std::string path;
        bool ok;
        const char* cause; // of a failure
    } cases[] = {
        {folder.path(), true, ""},                                        // exists already
        {folder.path("one"), true, ""},                                   // one new level
        {folder.path("a/b/c"), true, ""},                                 // nested
        {folder.path("a/b/c"), true, ""},                                 // again
        {folder.path("trailing/slash/"), true, ""},                       //
        {folder.path("double//slash"), true, ""},                         //
        {file, false, "Not a directory"},                                 // exists, but is no folder
        {file + "/below", false, "Not a directory"},                      // parent is a file
        {folder.path(std::string(300, 'n')), false, "File name too long"}, //
        {"", false, "No such file or directory"},                         //
    };
    for (const auto& c : cases) {
        LogCapture log;
        const std::string result = createFolder(c.path.c_str());
        // Success returns the path exactly as given, trailing or double slashes included, and
        // failure returns an empty string. For the empty path both look the same, so the directory
        // and log checks decide that row.
        EXPECT_EQ(result, c.ok ? c.path : "") << c.path;
        // The overload with an error code is needed because the other one throws for a name that
        // is too long.
        std::error_code ignored;
        EXPECT_EQ(fs::is_directory(c.path, ignored), c.ok) << c.path;
        // The cause, naming the folder, comes before the general message.
        const std::vector<std::string> expectedLog =
            c.ok ? std::vector<std::string>{}
                 : std::vector<std::string>{"[ERROR] Could not create the folder \"" + c.path + "\": " + c.cause,
                                            "[ERROR] Results folder creation failed and it does not exist!"};
        // Compares the whole list, so a success must log nothing and a failure exactly these two
        // messages in this order.
        EXPECT_EQ(log.messages(), expectedLog) << c.path;
    }
    {
        LogCapture log;
        // A null path counts as a failure like the others: an empty result and two messages, of
        // which only the number is checked.
        EXPECT_EQ(createFolder(nullptr), "");
        EXPECT_EQ(log.messages().size(), 2u);
    }

    // The results folder of a nested storage path.
    mw::CVars registry;
    registerBenchmarkSettings(registry);
    settings::store<mw::CVarString>(registry, "StoragePath", folder.path("x/y"));
    settings::store<mw::CVarString>(registry, "RenderPipeline", "medium");
    // Neither x nor y exists yet, so this call has to create the storage path along with the
    // results folder below it.
    EXPECT_EQ(createTimestampedReportPath(registry), folder.path("x/y/results/medium_${TIMESTAMP}.json"));
    EXPECT_TRUE(fs::is_directory(folder.path("x/y/results")));
}

TEST(Folders, DefaultReportPathTemplate) {
    // With the defaults the template lies under the working directory.
    TempFolder folder;
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end; otherwise later tests would run inside this folder.
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    mw::CVars registry;
    registerBenchmarkSettings(registry);
    // The default "." is kept as the prefix, so the returned path is relative and only valid while
    // the working directory stays the same.
    EXPECT_EQ(createTimestampedReportPath(registry), "./results/highend_${TIMESTAMP}.json");
    EXPECT_TRUE(fs::is_directory(folder.path("results")));
    // Reached even when a check above fails, because EXPECT macros record the failure and carry
    // on.
    fs::current_path(previous);
}
