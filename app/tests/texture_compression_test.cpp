/*
 * Checks the steps of the texture compression query on made-up devices: feature flags become a set
 * of words, bc7 moves to the front of the list, and the device list becomes a JSON file. The
 * written files are read back through a JSON parser, and one is compared byte for byte. No real
 * device is asked.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/TextureCompressionQuery.h"
#include "platform/metal/Metal.h"
#include "testing/LogCapture.h"
#include "support/LoopbackService.h"
#include "support/TempFolder.h"

TEST(TextureCompressionQuery, Bc7IsListedFirst) {
    struct Case {
        std::set<std::string> words;
        std::vector<std::string> listed;
    };
    // A set hands out its words in alphabetical order, so the second case starts as astc, bc7,
    // etc2. Only the case with bc7 in third place tells an exchange of two words from a move to
    // the front, which would give bc7, a, b.
    const Case cases[] = {
        {{"bc7"}, {"bc7"}},
        {{"astc", "bc7", "etc2"}, {"bc7", "astc", "etc2"}},
        {{"a", "b", "bc7"}, {"bc7", "b", "a"}}, // the former first word takes bc7's place
        {{"astc", "etc2"}, {"astc", "etc2"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TCSupport::swapBc7First(c.words), c.listed);
    }
}

TEST(TextureCompressionQuery, SupportFileListsEveryDevice) {
    // The second device has quotes in its name, which must survive the JSON escaping, and a word
    // that sorts before bc7.
    const std::vector<PhysicalDeviceInformation> two = {
        {"First GPU", 0, {"bc7"}},
        {"Second \"GPU\"", 1, {"astc", "bc7"}},
    };
    for (size_t count : {size_t(0), size_t(1), size_t(2)}) {
        TempFolder folder;
        // Takes the first count devices; with 0 the file must still be written and parse.
        const std::vector<PhysicalDeviceInformation> devices(two.begin(), two.begin() + count);
        TCSupport::writeJsonToFile(TCSupport::buildJson(devices), "metal", folder.path());
        const nlohmann::json file =
            nlohmann::json::parse(readFileBytes(folder.path("compressions_metal.json")), nullptr, false);
        ASSERT_FALSE(file.is_discarded()) << count;
        ASSERT_EQ(file["devices"].size(), count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(file["devices"][i]["index"], static_cast<int>(i));
            EXPECT_EQ(file["devices"][i]["name"], devices[i].name);
            // For the second device this holds only when bc7 has been moved ahead of astc.
            EXPECT_EQ(file["devices"][i]["compressions"][0], "bc7");
        }
    }

    // The exact text: keys sorted, pretty-printed.
    TempFolder folder;
    // Spaces, tabs and the absent line break at the end are all part of the expected text.
    TCSupport::writeJsonToFile(TCSupport::buildJson({two[0]}), "metal", folder.path());
    EXPECT_EQ(readFileBytes(folder.path("compressions_metal.json")),
              "{\n\t \"devices\": [\n\t \t {\n\t \t \t \"compressions\": [\n\t \t \t \t \"bc7\"\n\t\t\t],\n"
              "\t\t\t \"index\": 0,\n\t\t\t \"name\": \"First GPU\"\n\t\t}\n\t]\n}");
}

TEST(TextureCompressionQuery, UnwritableFolderWritesNothingSilently) {
    TempFolder folder;
    LogCapture log;
    // The subfolder is never made, so the file cannot be opened. The writer must neither create
    // the folder nor log a line.
    TCSupport::writeJsonToFile(TCSupport::buildJson({}), "metal", folder.path("missing"));
    EXPECT_FALSE(std::filesystem::exists(folder.path("missing/compressions_metal.json")));
    EXPECT_TRUE(log.lines().empty());
}

TEST(TextureCompressionQuery, DeviceFeaturesGiveTheCompressionWords) {
    struct Case {
        bool bc, etc2, astc;
        std::set<std::string> words;
    };
    const Case cases[] = {
        {false, false, false, {}},
        {true, false, false, {"bc7"}},
        {false, true, false, {"etc2"}},
        {false, false, true, {"astc"}},
        {true, true, true, {"astc", "bc7", "etc2"}},
    };
    for (const Case& c : cases) {
        // A new object for each case, so no flag carries over from the one before.
        mtl::DeviceInfo device;
        device.textureCompressionBc = c.bc;
        device.textureCompressionEtc2 = c.etc2;
        device.textureCompressionAstcLdr = c.astc;
        // On failure the flags print as three digits, such as 010 for ETC2 alone.
        EXPECT_EQ(TCSupport::supportedCompressions(device), c.words) << c.bc << c.etc2 << c.astc;
    }
}
