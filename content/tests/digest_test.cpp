// The application's scene-file check accepts the scene file the build wrote, and only it.

#include "app/Digest.h"
#include "app/DigestTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(SceneDigest, TheBuiltTableListsExactlyTheShippedFiles) {
    const DigestTable& table = md5HashesForFiles();
    const char* const shipped[] = {"simple_bc7.qar", "simple_astc.qar", "simple_etc2.qar", "medium_bc7.qar",
                                   "high_bc7.qar"};
    ASSERT_EQ(table.size(), std::size(shipped));
    std::set<std::string> digests;
    for (const char* name : shipped) {
        ASSERT_EQ(table.count(name), 1u) << name;
        digests.insert(table.at(name));
        EXPECT_TRUE(AssetFileValidator::isFileChecksumCorrect(std::string(MW_CONTENT_ASSET_DIR) + name)) << name;
    }
    EXPECT_EQ(digests.size(), std::size(shipped)); // one distinct digest per file
    EXPECT_TRUE(AssetFileValidator::isFileChecksumCorrect(MW_CONTENT_SIMPLE_SCENE));
    EXPECT_TRUE(AssetFileValidator::isFileChecksumCorrect(MW_CONTENT_MEDIUM_SCENE));
    EXPECT_TRUE(AssetFileValidator::isFileChecksumCorrect(MW_CONTENT_HIGH_SCENE));
}

// The simple file is the one the simple pipeline was measured with: the medium and high-end content must
// leave it as it is. The digest is the header's as that file shipped.
TEST(SceneDigest, TheSimpleFileIsUnchanged) {
    EXPECT_EQ(md5HashesForFiles().at("simple_bc7.qar"), "afde283c725bff2f2d4b80246fa0f20d");
}

TEST(SceneDigest, AChangedHeaderFailsTheCheck) {
    const std::filesystem::path dir = std::filesystem::path(MW_TEST_BINARY_DIR) / "digest";
    std::filesystem::create_directories(dir);
    std::ifstream in(MW_CONTENT_SIMPLE_SCENE, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 264u);
    const auto write = [&](const std::filesystem::path& path) {
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    write(dir / "simple_bc7.qar");
    EXPECT_TRUE(AssetFileValidator::isFileChecksumCorrect((dir / "simple_bc7.qar").string()));
    write(dir / "medium_bc7.qar"); // same bytes, a name the build does not ship
    EXPECT_FALSE(AssetFileValidator::isFileChecksumCorrect((dir / "medium_bc7.qar").string()));
    bytes[100] ^= 1;
    write(dir / "simple_bc7.qar");
    EXPECT_FALSE(AssetFileValidator::isFileChecksumCorrect((dir / "simple_bc7.qar").string()));
}

} // namespace
