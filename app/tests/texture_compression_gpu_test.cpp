/*
 * Runs the texture compression query against the machine's real graphics devices. The support file
 * is written once by a direct call and once by the whole program in a child process, and both
 * results go through the same comparison with the devices the graphics layer lists. The last test
 * calls the check of a run's compression directly and compares its message word for word. The
 * machine needs at least one device, and bc7 is expected as the only compression of each.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/MainEntry.h"
#include "app/TextureCompressionQuery.h"
#include "foundation/shell/Shell.h"
#include "platform/metal/Metal.h"
#include "support/LoopbackService.h"
#include "support/TempFolder.h"

namespace {

void expectDeviceList(const std::string& path) {
    const nlohmann::json file = nlohmann::json::parse(readFileBytes(path), nullptr, false);
    // With exceptions switched off, a missing or malformed file gives a discarded value. A fatal
    // assertion leaves only this helper, not the test that called it.
    ASSERT_FALSE(file.is_discarded()) << path;
    const std::vector<mtl::DeviceInfo> devices = mtl::Device::copyAllDevices();
    ASSERT_FALSE(devices.empty()) << "no device on this machine";
    // The sizes must agree before the loop, because indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(file["devices"].size(), devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(file["devices"][i]["name"], devices[i].name);
        EXPECT_EQ(file["devices"][i]["index"], static_cast<int>(i));
        EXPECT_EQ(file["devices"][i]["compressions"], nlohmann::json::array({"bc7"}));
    }
}

} // namespace

TEST(TextureCompressionQueryGpu, ListsTheMachinesDevices) {
    TempFolder folder;
    TCSupport::saveSupportedTextureCompressionsToFile(folder.path());
    expectDeviceList(folder.path("compressions_metal.json"));
}

// With QueryTextureCompressions the program writes the support file into the storage folder
// (created on the way) and exits with status 0 before any window exists.
TEST(TextureCompressionQueryGpu, QueryModeWritesTheFileAndExitsZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process runs this test again from the start: it takes the parent's folder.
    const char* const kFolderVariable = "MW_QUERY_TEST_FOLDER";
    std::unique_ptr<TempFolder> owned;
    std::string folder;
    if (const char* given = std::getenv(kFolderVariable)) {
        folder = given;
    } else {
        // Only the parent owns the folder. In the child this pointer stays null, so the child
        // cannot remove the folder the parent reads afterwards.
        owned = std::make_unique<TempFolder>();
        folder = owned->path();
        // Set before the child starts, which inherits the environment.
        setenv(kFolderVariable, folder.c_str(), 1);
    }
    const std::string storage = folder + "/store";
    std::vector<std::string> args = {"norvane-gpu", "-StoragePath", storage, "-QueryTextureCompressions",
                                     "true"};
    // The pointers refer to the strings inside args, so args must not change from here on.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // The closing null follows the convention of main and is not counted: argc is 5.
    argv.push_back(nullptr);
    EXPECT_EXIT(
        {
            if (chdir(folder.c_str()) == 0) {
                // Status 0 can only come from an exit inside this call. If it returns, or the
                // folder change fails, the child ends with 3 and the test fails.
                MainEntry(static_cast<int>(args.size()), argv.data());
            }
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    // Only the parent gets here. Left set, the variable would point a repeated run of this test at
    // a folder already removed.
    unsetenv(kFolderVariable);
    expectDeviceList(storage + "/compressions_metal.json");
}

// The run's device samples BC only: a scene in ASTC or ETC2 is refused with the compression and the
// device named.
TEST(TextureCompressionQueryGpu, RunCompressionIsCheckedAgainstTheDevice) {
    const std::vector<mtl::DeviceInfo> devices = mtl::Device::copyAllDevices();
    ASSERT_FALSE(devices.empty());
    std::string message;
    EXPECT_TRUE(TCSupport::checkRunCompression("bc7", 0, message)) << message;
    EXPECT_TRUE(TCSupport::checkRunCompression("", 0, message)) << message;
    // An index equal to the device count is one past the last device: even astc is accepted there,
    // and no message is left.
    EXPECT_TRUE(TCSupport::checkRunCompression("astc", static_cast<uint32_t>(devices.size()), message));
    EXPECT_TRUE(message.empty()) << message;
    for (const char* word : {"astc", "etc2"}) {
        message.clear();
        EXPECT_FALSE(TCSupport::checkRunCompression(word, 0, message)) << word;
        EXPECT_EQ(message, std::string("Texture compression \"") + word +
                               "\" is not supported by the graphics device \"" + devices[0].name +
                               "\" (GpuIndex 0).");
    }
}
