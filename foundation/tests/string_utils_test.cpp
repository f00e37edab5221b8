/*
 * Checks number parsing, path splitting, the file existence test and bounded printing, mostly with
 * tables of inputs and expected results. The conversions give an empty optional when there is no
 * number to read or when an overflow is refused. The helpers are called through both the mwCommon
 * and the NorvaneEngine namespace.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/StringUtils.h"

TEST(StringUtils, IntegerConversionsReadTheLongestNumericPrefix) {
    struct Case {
        const char* text;
        std::optional<int> asInt;
        std::optional<uint32_t> asUInt;
    };
    // Out of range the two conversions differ. The signed one gives nothing, while the unsigned
    // one keeps the low 32 bits: 5000000000 - 4294967296 = 705032704, and -1 becomes 4294967295.
    // The twenty-digit number does not fit in 64 bits either, so both give nothing.
    const Case cases[] = {
        {"42", 42, 42u},
        {"  42x", 42, 42u},
        {"1080x5", 1080, 1080u},
        {"12abc", 12, 12u},
        {"+7", 7, 7u},
        {"-1", -1, 4294967295u},
        {"3000000000", std::nullopt, 3000000000u},
        {"5000000000", std::nullopt, 705032704u}, // low 32 bits
        {"99999999999999999999", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"x12", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mwCommon::stringToInt(c.text), c.asInt) << c.text;
        EXPECT_EQ(NorvaneEngine::stringToUInt(c.text), c.asUInt) << c.text;
    }
    size_t used = 0;
    EXPECT_EQ(NorvaneEngine::stringToInt("  42x", &used), 42);
    // The count includes the skipped blanks: two spaces and two digits make 4, and the x is left
    // unread.
    EXPECT_EQ(used, 4u);
}

TEST(StringUtils, FloatingConversions) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"2.5", 2.5}, {" -1e3tail", -1000.0}, {".5", 0.5}, {"abc", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NorvaneEngine::stringToDouble(c.text), c.value) << c.text;
        const auto f = NorvaneEngine::stringToFloat(c.text);
        // This must stop the test on a mismatch, because *c.value is read below whenever f has a
        // value.
        ASSERT_EQ(f.has_value(), c.value.has_value()) << c.text;
        if (f) {
            EXPECT_FLOAT_EQ(*f, static_cast<float>(*c.value));
        }
    }
    // Overflow does not fit; underflow still gives a usable value.
    EXPECT_FALSE(NorvaneEngine::stringToFloat("1e40").has_value());
    // The largest float is about 3.4e38 and the largest double about 1.8e308, so 1e40 and 1e400
    // are both too big for their type.
    EXPECT_FALSE(NorvaneEngine::stringToDouble("1e400").has_value());
    EXPECT_TRUE(NorvaneEngine::stringToFloat("1e-60").has_value());
}

TEST(StringUtils, PathHelpers) {
    struct Case {
        const char* path;
        const char* fileName;
        const char* stem;
        const char* folder;
    };
    // Only '/' separates the file name, but the folder may also end at a backslash. The stem stops
    // at the first dot of the file name, so "scene.high.json" gives "scene" and ".hidden" gives an
    // empty stem. A path without a separator is returned whole as its folder.
    const Case cases[] = {
        {"effects/water/shader.json", "shader.json", "shader", "effects/water/"},
        {"shader.json", "shader.json", "shader", "shader.json"},
        {"scene.high.json", "scene.high.json", "scene", "scene.high.json"},
        {"dir\\file.txt", "dir\\file.txt", "dir\\file", "dir\\"},
        {"a/.hidden", ".hidden", "", "a/"},
        {"noext", "noext", "noext", "noext"},
        {"trailing/", "", "", "trailing/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mwCommon::getFileName(c.path), c.fileName) << c.path;
        EXPECT_EQ(mwCommon::getStem(c.path), c.stem) << c.path;
        EXPECT_EQ(mwCommon::getFolder(c.path), c.folder) << c.path;
    }
    EXPECT_EQ(NorvaneEngine::assetFilesPath("scene.qar"), "assets/scene.qar");
    EXPECT_EQ(NorvaneEngine::externalStoragePath("config"), "config");
    EXPECT_EQ(mwCommon::internalStoragePath("results"), "output/results");
}

TEST(StringUtils, FileExists) {
    const std::string path = std::string(MW_TEST_BINARY_DIR) + "/string_utils_exists.tmp";
    // Removes what an interrupted run may have left, so that the first check starts without the
    // file.
    std::remove(path.c_str());
    EXPECT_FALSE(mwCommon::fileExists(path));
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(mwCommon::fileExists(path));
    EXPECT_TRUE(mwCommon::fileExists(MW_TEST_BINARY_DIR)); // a folder has status too
    std::remove(path.c_str());
}

TEST(StringUtils, StringPrintCutsAndTerminates) {
    char buffer[8];
    // Filled with a visible character, so that zeros found later must come from stringPrint.
    std::fill(std::begin(buffer), std::end(buffer), 'z');
    // The full text "abcdef-12" has 9 characters; 8 bytes hold 7 of them and the terminator.
    NorvaneEngine::stringPrint(buffer, sizeof(buffer), "%s-%d", "abcdef", 12);
    EXPECT_STREQ(buffer, "abcdef-");
    mwCommon::stringPrint(buffer, sizeof(buffer), "%d", 5);
    EXPECT_STREQ(buffer, "5");
    // Index 0 holds '5' and index 1 the terminator; from index 2 on, the earlier "cdef-" must be
    // gone.
    for (size_t i = 2; i < sizeof(buffer); ++i) {
        EXPECT_EQ(buffer[i], '\0'); // the whole buffer is cleared first
    }
}
