#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/loader/tests/support/CorruptScenes.h"
#include "support/LoopbackService.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

// The built benchmark run as a user runs it: "Custom" runs of the pipelines at 160x90 on their shipped
// scene files, from a working folder with a temporary storage path, the simple and the high-end one
// uploading to a local HTTPS result service.
namespace {

const std::string kExecutable = std::string(MW_TEST_BINARY_DIR) + "/norvane-gpu";
const std::string kAssets = std::string(MW_TEST_BINARY_DIR) + "/../assets";

// The benchmark's arguments of a Custom run of a pipeline (the simple one unless named) at 160x90.
std::vector<std::string> customRunArgs(const std::string& assets, const std::string& storage,
                                       const std::string& pipeline = "simple") {
    return {kExecutable, "-TestType",       "Custom", "-AssetPath",        assets,   "-TextureCompression",
            "bc7",       "-RenderPipeline", pipeline, "-WindowResolution", "160x90", "-RenderResolution",
            "0x0",       "-StoragePath",    storage,  "-ProgressBar",      "true",   "-LoopCount",
            "1"};
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Missing pieces fail the test: a run that cannot be checked must not pass as checked.
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display: run the tests under xvfb-run";
        ASSERT_TRUE(fs::exists(kExecutable)) << "the benchmark executable is not built: " << kExecutable;
        ASSERT_TRUE(fs::exists(kAssets + "/simple_bc7.qar")) << "the scene file is not built: " << kAssets;
        ASSERT_FALSE(folder_.path().empty());
        // A whole timeline under the validation layers takes minutes on the software rasteriser; the
        // screenshot test renders its frames with them. The runs here go without.
        setenv("MW_VULKAN_VALIDATION", "0", 1);
    }

    // Runs the benchmark to its end without an error line; its one report in the results folder,
    // named after the pipeline and the time.
    void runToTheReport(const std::vector<std::string>& args, const std::string& storage,
                        const std::string& pipeline, fs::path& reportFile, nlohmann::json& report) {
        const std::string output = folder_.path("output.txt");
        ASSERT_EQ(runProgram(args, output, folder_.path()), 0) << readFileBytes(output);
        const std::string log = readFileBytes(output);
        EXPECT_NE(log.find("MainEntry end"), std::string::npos);
        EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
        EXPECT_EQ(log.find("[FATAL ERROR]"), std::string::npos) << log;

        const std::vector<fs::path> reports = filesIn(storage + "/results");
        ASSERT_EQ(reports.size(), 1u) << log;
        reportFile = reports[0];
        EXPECT_EQ(reportFile.filename().string().rfind(pipeline + "_", 0), 0u) << reportFile;
        EXPECT_EQ(reportFile.extension(), ".json");
        report = nlohmann::json::parse(readFileBytes(reportFile), nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << readFileBytes(reportFile);
    }

    // A Custom run of the pipeline over its scene file at 160x90 through the whole timeline, uploading
    // to a local HTTPS result service: the written report, every key of it, the timed frames, and the
    // service's copy of it.
    void customRunWritesAndUploadsTheReport(const std::string& pipeline, const std::string& sceneFile) {
        ASSERT_TRUE(fs::exists(kAssets + "/" + sceneFile)) << "the build writes the scene file " << sceneFile;
        LoopbackService service;
        const std::string failure = service.start();
        ASSERT_TRUE(failure.empty()) << failure;
        service.setMode("ok");

        const std::string storage = folder_.path("store");
        std::vector<std::string> args = customRunArgs(kAssets, storage, pipeline);
        args.insert(args.end(),
                    {"-ResultServiceUrl", service.address(), "-ResultServiceCaFile", service.caFile()});
        fs::path reportFile;
        nlohmann::json report;
        ASSERT_NO_FATAL_FAILURE(runToTheReport(args, storage, pipeline, reportFile, report));

        // Every key of the report.
        const std::vector<std::pair<std::string, std::vector<std::string>>> sections = {
            {"configuration",
             {"computeWorkGroupSize", "contentQuality", "filePath", "fullscreen", "initialFrame",
              "renderResolution", "reportPath", "testType", "textureCompression", "verticalSync",
              "windowResolution"}},
            {"frames", {"count", "frameTimes", "framesInFullScene"}},
            {"hardware", {"cpu", "gpu", "memory", "misc", "os"}},
            {"result",
             {"95Percentile", "98Percentile", "arithmeticAverage", "averageFPS", "frametimeMedian",
              "geometricAverage", "id", "maxFPS", "maxFrametime", "minFPS", "minFrametime", "score",
              "testDate", "url"}},
            {"software", {"api", "name", "patch", "sub", "version"}},
        };
        for (const auto& [section, keys] : sections) {
            ASSERT_TRUE(report.contains(section)) << section;
            for (const std::string& key : keys) {
                EXPECT_TRUE(report[section].contains(key)) << section << "." << key;
            }
        }
        EXPECT_TRUE(report.contains("usedDeviceName"));
        EXPECT_NE(report["usedDeviceName"].get<std::string>().find("llvmpipe"), std::string::npos)
            << report["usedDeviceName"];

        EXPECT_EQ(report["configuration"]["contentQuality"], pipeline);
        EXPECT_EQ(report["configuration"]["testType"], "Custom");
        EXPECT_EQ(report["configuration"]["renderResolution"], "160x90");
        EXPECT_EQ(report["configuration"]["reportPath"], reportFile.string());
        EXPECT_EQ(report["software"]["name"], "Norvane GPU");
        expectTheWholeTimelineTimed(report);

        // The service got the same report, with the id it had before the upload, and its answer is in
        // the written report.
        EXPECT_EQ(service.requestCount(), 1u);
        const std::vector<std::string> request = service.lastRequest();
        ASSERT_GE(request.size(), 2u);
        EXPECT_EQ(request[0], "PUT");
        EXPECT_EQ(request[1], "/submit/");
        nlohmann::json sent = nlohmann::json::parse(service.lastDecodedReport(), nullptr, false);
        ASSERT_FALSE(sent.is_discarded()) << service.lastBody();
        EXPECT_EQ(sent["result"]["id"], 0);
        EXPECT_EQ(report["result"]["id"], 12345);
        EXPECT_EQ(report["result"]["url"], "https://127.0.0.1/result/12345");
        sent["result"]["id"] = report["result"]["id"];
        sent["result"]["url"] = report["result"]["url"];
        EXPECT_EQ(sent, report);
    }

    // The whole timeline was timed: one interval per shown timeline frame from the fourth on. The
    // animator's single-precision clock may show a frame twice, so the count may exceed the
    // timeline's timed frames by a frame or two, never fall short of them. And a score.
    static void expectTheWholeTimelineTimed(const nlohmann::json& report) {
        const int timedFrames = report["frames"]["framesInFullScene"].get<int>();
        EXPECT_GT(timedFrames + 3, 2100) << "the scene's timeline covers the pre-run's frame";
        const int count = report["frames"]["count"].get<int>();
        EXPECT_GE(count, timedFrames);
        EXPECT_LE(count, timedFrames + 2);
        EXPECT_EQ(report["frames"]["frameTimes"].size(), static_cast<size_t>(count));
        EXPECT_GT(report["result"]["score"].get<double>(), 0.0);
        EXPECT_GT(report["result"]["averageFPS"].get<double>(), 0.0);
    }

    TempFolder folder_;
};

} // namespace

TEST_F(EndToEnd, CustomSimpleRunWritesAndUploadsTheReport) {
    customRunWritesAndUploadsTheReport("simple", "simple_bc7.qar");
}

// The high-end pipeline over its own scene file: shadow cascades, the light culler, ambient
// occlusion, the translucent chain, depth of field and the whole post chain on every frame.
TEST_F(EndToEnd, CustomHighendRunWritesAndUploadsTheReport) {
    customRunWritesAndUploadsTheReport("highend", "high_bc7.qar");
}

// The medium pipeline over its own scene file through the whole timeline: shadows, the light culler,
// light rays and the colour post chain on every frame, a report with a score, no upload configured.
TEST_F(EndToEnd, CustomMediumRunWritesAReportWithAScore) {
    ASSERT_TRUE(fs::exists(kAssets + "/medium_bc7.qar")) << "the build writes the medium scene file";
    const std::string storage = folder_.path("store");
    fs::path reportFile;
    nlohmann::json report;
    ASSERT_NO_FATAL_FAILURE(
        runToTheReport(customRunArgs(kAssets, storage, "medium"), storage, "medium", reportFile, report));
    EXPECT_EQ(report["configuration"]["contentQuality"], "medium");
    EXPECT_EQ(report["configuration"]["renderResolution"], "160x90");
    expectTheWholeTimelineTimed(report);
}

TEST_F(EndToEnd, SceneFileWithAnotherDigestEndsStartUp) {
    // The shipped scene with one byte of its header changed.
    const std::string assets = folder_.path("assets");
    fs::create_directories(assets);
    std::string bytes = readFileBytes(kAssets + "/simple_bc7.qar");
    ASSERT_GT(bytes.size(), 264u);
    bytes[200] = static_cast<char>(bytes[200] ^ 0x5a);
    std::ofstream(assets + "/simple_bc7.qar", std::ios::binary) << bytes;

    const std::string storage = folder_.path("store");
    const std::string output = folder_.path("output.txt");
    EXPECT_EQ(runProgram(customRunArgs(assets, storage), output, folder_.path()), 255)
        << readFileBytes(output);
    const std::string log = readFileBytes(output);
    EXPECT_NE(log.find("[FATAL ERROR] File checksum failed."), std::string::npos) << log;
    EXPECT_EQ(log.find("MainEntry end"), std::string::npos);
    EXPECT_TRUE(filesIn(storage + "/results").empty()) << "no run, no report";
}

TEST_F(EndToEnd, AWindowThatCannotPresentEndsStartUp) {
    // No swapchain can be made for a window this large: the run would draw and drop every frame.
    const std::string storage = folder_.path("store");
    const std::string output = folder_.path("output.txt");
    std::vector<std::string> args = customRunArgs(kAssets, storage);
    args.insert(args.end(), {"-WindowResolution", "99999x99999", "-RenderResolution", "160x90"});
    EXPECT_EQ(runProgram(args, output, folder_.path()), 255) << readFileBytes(output);
    const std::string log = readFileBytes(output);
    EXPECT_NE(log.find("[ERROR] Output node: the window cannot present the drawables"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[FATAL ERROR] The output node could not be set up."), std::string::npos) << log;
    EXPECT_TRUE(filesIn(storage + "/results").empty()) << "no run, no report";
}

TEST_F(EndToEnd, CorruptedSceneFilesAreRefusedAtLoad) {
    // Faults after the header, which its digest does not cover: each ends start-up with its reason.
    const std::string shipped = readFileBytes(kAssets + "/simple_bc7.qar");
    const std::vector<uint8_t> good(shipped.begin(), shipped.end());
    mw::QarRecords records;
    ASSERT_TRUE(mw::corrupt::readRecords(good, records));
    int n = 0;
    for (const mw::corrupt::Case& c : mw::corrupt::cases()) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = good;
        ASSERT_TRUE(c.apply(bytes, records));
        const std::string assets = folder_.path("assets" + std::to_string(n));
        const std::string storage = folder_.path("store" + std::to_string(n));
        const std::string output = folder_.path("output" + std::to_string(n++) + ".txt");
        fs::create_directories(assets);
        std::ofstream(assets + "/simple_bc7.qar", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(runProgram(customRunArgs(assets, storage), output, folder_.path()), 255)
            << readFileBytes(output);
        const std::string log = readFileBytes(output);
        EXPECT_NE(log.find("MainEntry end"), std::string::npos) << "the digest still matches\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_NE(log.find("[ERROR] Application initialization failure."), std::string::npos) << log;
        EXPECT_TRUE(filesIn(storage + "/results").empty()) << "no run, no report";
    }
}
