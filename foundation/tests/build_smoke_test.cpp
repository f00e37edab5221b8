// What every test executable of the build relies on: the folders its compile definitions name (test data
// is found through the source folder, outputs go to the binary folder) and the language level.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

TEST(Build, TestsSeeTheirSourceAndBinaryFolders) {
    EXPECT_TRUE(fs::is_regular_file(fs::path(MW_TEST_SOURCE_DIR) / "build_smoke_test.cpp")) << MW_TEST_SOURCE_DIR;
    EXPECT_EQ(fs::path(MW_TEST_SOURCE_DIR).filename(), "tests");
    EXPECT_EQ(fs::path(MW_TEST_SOURCE_DIR).parent_path().filename(), "foundation");
    EXPECT_TRUE(fs::is_directory(MW_TEST_BINARY_DIR)) << MW_TEST_BINARY_DIR;
    EXPECT_GE(__cplusplus, 202002L);
}
