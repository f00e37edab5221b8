// The application's scene-file check accepts the scene file the build wrote, and only it.

#include "app/Digest.h"
#include "app/DigestTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

TEST(SceneDigest, TheBuiltTableListsExactlyTheShippedFiles) {
    const DigestTable& table = md5HashesForFiles();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.count("simple_bc7.qar"), 1u);
    EXPECT_EQ(table.count("medium_bc7.qar"), 1u);
    EXPECT_TRUE(AssetFileValidator::isFileChecksumCorrect(MW_CONTENT_SIMPLE_SCENE));
    EXPECT_TRUE(AssetFileValidator::isFileChecksumCorrect(MW_CONTENT_MEDIUM_SCENE));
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
