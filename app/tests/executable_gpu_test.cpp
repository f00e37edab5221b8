#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/LoopbackService.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

// The built benchmark executable, run as a user would: a working folder with a "config" file and
// settings on the command line.
#ifndef MW_APP_EXECUTABLE
TEST(Executable, Runs) {
    GTEST_SKIP() << "the benchmark executable is not part of this build";
}
#else
TEST(Executable, QueryModeWritesTheSupportFileAndExitsZero) {
    TempFolder folder;
    folder.write("config", "StoragePath " + folder.path("store") + "\n");
    const std::string output = folder.path("output.txt");
    EXPECT_EQ(runProgram({MW_APP_EXECUTABLE, "-QueryTextureCompressions", "true"}, output, folder.path()), 0)
        << readFileBytes(output);
    const nlohmann::json file =
        nlohmann::json::parse(readFileBytes(folder.path("store/compressions_metal.json")), nullptr, false);
    ASSERT_FALSE(file.is_discarded()) << readFileBytes(output);
    ASSERT_FALSE(file["devices"].empty());
    EXPECT_EQ(file["devices"][0]["index"], 0);
    EXPECT_EQ(file["devices"][0]["compressions"], nlohmann::json::array({"bc7"}));
    EXPECT_EQ(readFileBytes(output).find("MainEntry end"), std::string::npos) << "no run after the query";
}

TEST(Executable, UnknownSceneFileEndsStartUpWithFailure) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    TempFolder folder;
    folder.write("high_bc7.qar", std::string(264, 'q'));
    folder.write("simple_bc7.qar", std::string(100, 'q'));
    const Case cases[] = {
        {"default scene file", {}},
        {"composed scene file",
         {"-TestType", "Custom", "-AssetPath", folder.path(), "-TextureCompression", "bc7", "-RenderPipeline",
          "simple", "-StoragePath", folder.path("store")}},
        {"missing scene file",
         {"-TestType", "Custom", "-AssetPath", folder.path("none"), "-TextureCompression", "bc7",
          "-StoragePath", folder.path("store")}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), MW_APP_EXECUTABLE);
        const std::string output = folder.path("output" + std::to_string(n++) + ".txt");
        EXPECT_EQ(runProgram(args, output, folder.path()), 255) << c.what << "\n" << readFileBytes(output);
        const std::string text = readFileBytes(output);
        EXPECT_NE(text.find("[FATAL ERROR] File checksum failed."), std::string::npos) << c.what << "\n"
                                                                                       << text;
        EXPECT_NE(text.find("No Support for a window application on this platform yet."), std::string::npos)
            << c.what;
    }
}

// A scene in a compression the device (lavapipe: BC only) cannot sample ends start-up with the
// compression and the device named, before the scene file is checked or any window exists.
TEST(Executable, ACompressionTheDeviceLacksEndsStartUp) {
    TempFolder folder;
    for (const char* word : {"astc", "etc2"}) {
        const std::string output = folder.path(std::string("output_") + word + ".txt");
        const std::vector<std::string> args = {MW_APP_EXECUTABLE, "-TestType", "Custom", "-AssetPath",
                                               folder.path(), "-TextureCompression", word, "-RenderPipeline",
                                               "simple", "-StoragePath", folder.path("store")};
        EXPECT_EQ(runProgram(args, output, folder.path()), 255) << word << "\n" << readFileBytes(output);
        const std::string text = readFileBytes(output);
        EXPECT_NE(text.find(std::string("[FATAL ERROR] Texture compression \"") + word +
                            "\" is not supported by the graphics device \""),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("File checksum failed."), std::string::npos) << text;
        EXPECT_EQ(text.find("MainEntry end"), std::string::npos) << text;
    }
}
#endif
