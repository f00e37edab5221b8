/*
 * Starts the built benchmark as a separate process and judges it from outside: by its exit status,
 * the text it printed and the files it left in a temporary folder. A case prepares that folder,
 * passes a program and its arguments to runProgram together with an output file and a working
 * folder, then reads the output file back. The query must exit with 0, while the runs that are
 * meant to fail must exit with 255 and print their reason. The scene for the routine test is a
 * shipped file altered in memory by renameInNameTable and saved under the temporary folder, so the
 * shipped one stays as built.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/loader/tests/support/CorruptScenes.h"
#include "support/LoopbackService.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

// The built benchmark executable, run as a user would: a working folder with a "config" file and
// settings on the command line.
#ifndef MW_APP_EXECUTABLE
TEST(Executable, Runs) {
    // Failing, not skipping, keeps a build without the executable from passing as tested.
    FAIL() << "the benchmark executable is not part of this build";
}
#else
TEST(Executable, QueryModeWritesTheSupportFileAndExitsZero) {
    TempFolder folder;
    // The command line below names no storage path, so finding the result under "store" also shows
    // that the config file in the working folder was read.
    folder.write("config", "StoragePath " + folder.path("store") + "\n");
    const std::string output = folder.path("output.txt");
    EXPECT_EQ(runProgram({MW_APP_EXECUTABLE, "-QueryTextureCompressions", "true"}, output, folder.path()), 0)
        << readFileBytes(output);
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // assertion turns into a failure that prints the program's output.
    const nlohmann::json file =
        nlohmann::json::parse(readFileBytes(folder.path("store/compressions_metal.json")), nullptr, false);
    ASSERT_FALSE(file.is_discarded()) << readFileBytes(output);
    // Fatal, because the lines below read element 0.
    ASSERT_FALSE(file["devices"].empty());
    EXPECT_EQ(file["devices"][0]["index"], 0);
    // Compares the whole array: a further compression in the list fails as much as a missing
    // "bc7".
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
    // The cases hold settings only. The first has none and relies on the defaults and the working
    // folder; the last points at a folder that is never created, so a file that is absent must end
    // in the same checksum message as one with wrong contents.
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
        // Numbered output0.txt to output2.txt, so one case's text is not mistaken for another's.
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
        // The expected text stops at the quote that opens the device's name, so the test does not
        // depend on what the driver calls itself.
        EXPECT_NE(text.find(std::string("[FATAL ERROR] Texture compression \"") + word +
                            "\" is not supported by the graphics device \""),
                  std::string::npos)
            << text;
        // The folder holds no scene file, so a checksum test made first would have printed this
        // message, as for the missing file in the test above.
        EXPECT_EQ(text.find("File checksum failed."), std::string::npos) << text;
        EXPECT_EQ(text.find("MainEntry end"), std::string::npos) << text;
    }
}
// The scene file with one entry of its name table changed in its last letter: the length, every offset
// and the header's digest stay. False when the table has no such name.
bool renameInNameTable(std::vector<uint8_t>& bytes, const mw::QarRecords& records, const std::string& name) {
    // The records must have been read from these same bytes, since the table's offset and size are
    // taken from them. The name must not be empty or already end in 'X'.
    const mw::SceneSectionEntry& names = records.header[mw::QarSection::Names];
    uint64_t at = names.offset;
    while (at + sizeof(uint32_t) <= names.offset + names.size) {
        // An entry is a 32-bit length followed directly by that many letters. It can start at any
        // byte, hence the memcpy.
        uint32_t length = 0;
        std::memcpy(&length, bytes.data() + at, sizeof(length));
        at += sizeof(length);
        if (length == name.size() && std::memcmp(bytes.data() + at, name.data(), length) == 0) {
            // For "opaqueLitDefault" (16 letters) with its length at offset a, the letters start
            // at a + 4 and the byte changed is a + 19, giving "opaqueLitDefaulX"; the next entry
            // still starts at a + 20.
            bytes[at + length - 1] = 'X';
            return true;
        }
        at += length;
    }
    return false;
}

// A routine of the pipeline that cannot be set up (the scene has no effect of the name it looks up) ends
// the run at set-up: the routine's error, a failure status, no report. A run that times its timeline
// instead is cut off by the time limit.
TEST(Executable, ARoutineThatCannotBeSetUpEndsTheRunWithoutAReport) {
    struct Case {
        const char* pipeline;
        const char* sceneFile;
        const char* effect;
        const char* error;
    };
    // The expected error is spelled out per case because the routines word it differently: the one
    // for "highend" does not name the effect.
    const Case cases[] = {
        {"medium", "medium_bc7.qar", "ClusteredLightCullingComputeUboBounds",
         "[ERROR] ClusteredLightCullerRoutine: effect \"ClusteredLightCullingComputeUboBounds\" not found."},
        {"highend", "high_bc7.qar", "gaussianBlurVertical15x15",
         "[ERROR] TranslucentRoutine: a pass of the scene chain has no effect"},
        {"simple", "simple_bc7.qar", "opaqueLitDefault",
         "[ERROR] SimpleOpaqueRoutine: effect \"opaqueLitDefault\" not found."},
    };
    const std::string timeout = "/usr/bin/timeout";
    ASSERT_TRUE(fs::exists(timeout));
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effect);
        const std::string shipped = readFileBytes(std::string(MW_TEST_BINARY_DIR) + "/../assets/" + c.sceneFile);
        std::vector<uint8_t> bytes(shipped.begin(), shipped.end());
        mw::QarRecords records;
        ASSERT_TRUE(mw::corrupt::readRecords(bytes, records)) << "the build writes " << c.sceneFile;
        // Without this check an unchanged scene would go on to run its timeline.
        ASSERT_TRUE(renameInNameTable(bytes, records, c.effect));
        // Separate folders per pipeline keep a report left by one case from showing up in the
        // results of the next.
        const std::string assets = folder.path(std::string("assets_") + c.pipeline);
        const std::string storage = folder.path(std::string("store_") + c.pipeline);
        const std::string output = folder.path(std::string("output_") + c.pipeline + ".txt");
        fs::create_directories(assets);
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the benchmark opens it.
        std::ofstream(assets + "/" + c.sceneFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

        // The timeout program passes on the benchmark's own status, but returns 124 when the 60
        // seconds run out, so a run that was cut off cannot be taken for the expected 255.
        const std::vector<std::string> args = {timeout, "60", MW_APP_EXECUTABLE, "-TestType", "Custom",
                                               "-AssetPath", assets, "-TextureCompression", "bc7",
                                               "-RenderPipeline", c.pipeline, "-WindowResolution", "160x90",
                                               "-RenderResolution", "0x0", "-StoragePath", storage,
                                               "-LoopCount", "1"};
        EXPECT_EQ(runProgram(args, output, folder.path()), 255) << readFileBytes(output);
        const std::string log = readFileBytes(output);
        // Unlike a refusal at start-up, this failure comes after the scene file was accepted, so
        // the closing line is printed even though the status is 255.
        EXPECT_NE(log.find("MainEntry end"), std::string::npos) << "the digest still matches\n" << log;
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
        EXPECT_NE(log.find("[ERROR] Renderer: a render pipeline could not be set up"), std::string::npos) << log;
        EXPECT_TRUE(filesIn(storage + "/results").empty()) << "no run, no report";
    }
}
#endif
