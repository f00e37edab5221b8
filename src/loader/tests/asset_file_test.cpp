/*
 * Tests asset_istream and the platform file beneath it against real files on disk: seeking, short
 * reads, word extraction, available byte counts, missing files, a FIFO, and the rules for opening
 * and closing. The fixture makes a directory before a test and deletes it afterwards; a test
 * writes its files there first and then opens them by path. Most tests go through the stream
 * interface, where a refused operation shows up as a failed stream state, while the last one
 * drives the platform file directly and checks return values.
 */
#include "src/loader/AssetFile.h"

#include "foundation/Log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using NorvaneEngine::IAssetFile;

class AssetFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = fs::path(MW_TEST_BINARY_DIR) / ("asset_file_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string makeFile(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        // The name may contain a subdirectory, as "assets/in_assets.txt" does, and ofstream does
        // not create directories.
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the caller opens the path.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    fs::path dir_;
};

TEST_F(AssetFileTest, SeeksStayInsideTheFile) {
    // The brace list builds a string of ten chars, the leading zero byte included; a string
    // literal would be cut at that zero.
    const std::string bytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, static_cast<char>(0xFF)};
    asset_istream in(makeFile("ten.bin", bytes).c_str(), IAssetFile::Binary);
    ASSERT_TRUE(in.good());
    ASSERT_TRUE(in.getAssetFile()->isOpen());

    in.seekg(0, std::ios::end);
    EXPECT_EQ(in.tellg(), 10);
    in.seekg(3);
    EXPECT_EQ(in.tellg(), 3);
    in.seekg(11);
    EXPECT_TRUE(in.fail()); // past the end: refused, position kept
    // tellg() returns -1 while failbit is set, so the state has to be cleared before the kept
    // position can be read.
    in.clear();
    EXPECT_EQ(in.tellg(), 3);
    in.seekg(-1, std::ios::cur);
    EXPECT_EQ(in.tellg(), 2);
    in.seekg(-3, std::ios::end);
    EXPECT_EQ(in.tellg(), 7);
    // From 7 this would land at -1, before the start, which is refused just like a target past the
    // end.
    in.seekg(-8, std::ios::cur);
    EXPECT_TRUE(in.fail());
    in.clear();
    EXPECT_EQ(in.tellg(), 7);

    // Reads: whole, then short at the end.
    std::vector<char> buffer(10);
    in.seekg(0);
    in.read(buffer.data(), 10);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), bytes);
    in.seekg(8);
    // Two bytes remain, at 8 and 9, so a request for four delivers two and sets failbit together
    // with eofbit. Without the clear() below, the next seek would do nothing.
    in.read(buffer.data(), 4);
    EXPECT_EQ(in.gcount(), 2);
    EXPECT_TRUE(in.eof());
    in.clear();

    // Byte 0xFF is 255, not the end of the data; peek does not advance, get does.
    in.seekg(9);
    EXPECT_EQ(in.peek(), 255);
    EXPECT_EQ(in.tellg(), 9);
    EXPECT_EQ(in.get(), 255);
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
}

TEST_F(AssetFileTest, WordExtractionTakesTheLastWordWhole) {
    asset_istream in(makeFile("words.txt", "alpha beta\ngamma").c_str(), IAssetFile::Binary);
    std::vector<std::string> words;
    // "gamma" ends at the end of the file with no whitespace after it: that extraction sets eofbit
    // but not failbit, so the body still runs for it, and the next extraction ends the loop.
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    EXPECT_EQ(words, (std::vector<std::string>{"alpha", "beta", "gamma"}));
}

TEST_F(AssetFileTest, AvailableBytesAreCappedAt4096) {
    asset_istream in(makeFile("big.bin", std::string(5000, 'x')).c_str(), IAssetFile::Binary);
    EXPECT_EQ(in.rdbuf()->in_avail(), 4096);
    // 5000 - 4990 leaves 10 bytes, below the cap, so the true remainder is reported.
    in.seekg(4990);
    EXPECT_EQ(in.rdbuf()->in_avail(), 10);
    in.seekg(0, std::ios::end);
    EXPECT_EQ(in.rdbuf()->in_avail(), 0);
}

TEST_F(AssetFileTest, MissingFileGivesABadStreamAndALogLine) {
    std::vector<std::string> lines;
    mwCommon::Logger::getInstance().setSink([&](const std::string& line) { lines.push_back(line); }, false);
    const std::string path = (dir_ / "missing.qar").string();
    asset_istream in(path.c_str(), IAssetFile::Binary);
    // The sink captures the local vector by reference, so it is replaced before the test can
    // return.
    mwCommon::Logger::getInstance().setSink({});

    EXPECT_FALSE(in.good());
    EXPECT_FALSE(in.getAssetFile()->isOpen());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("[DEBUG] Could not open file " + path + " due to error 'No such file or directory'"),
        std::string::npos)
        << lines[0];

    // Nothing reads or seeks on the unopened file.
    char c = 0;
    // Clearing the state lets the read get as far as the file, so that the refusal comes from
    // there and not from a failbit left by the constructor.
    in.clear();
    in.read(&c, 1);
    EXPECT_EQ(in.gcount(), 0);
    in.clear();
    in.seekg(0);
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(in.rdbuf()->in_avail(), 0);
}

TEST_F(AssetFileTest, AFifoIsNotOpened) {
    // Opening a FIFO waits for a writer; the scene file must be a regular file.
    const std::string fifo = (dir_ / "scene.qar").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The open runs on another thread so that a blocking open can be noticed after five seconds
    // instead of hanging the test.
    auto opened = std::async(std::launch::async, [&] {
        asset_istream in(fifo.c_str(), IAssetFile::Binary);
        return in.good();
    });
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Opening the write end releases a reader stuck in open(); without it the wait below would
        // not end. O_NONBLOCK makes this call return at once even when no reader is there.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ADD_FAILURE() << "opening the FIFO blocked";
        opened.wait();
        ::close(writer);
        return;
    }
    EXPECT_FALSE(opened.get());
}

TEST_F(AssetFileTest, PlatformFileOpenRules) {
    const std::string path = makeFile("abc.bin", "abc");
    NorvaneEngine::Platform::AssetFileLinux file;
    ASSERT_TRUE(file.open(path.c_str(), IAssetFile::Binary));
    EXPECT_EQ(file.fileSize(), 3u);
    char first = 0;
    EXPECT_EQ(file.read(&first, 1), 1u); // the size query rewinds
    EXPECT_EQ(first, 'a');
    EXPECT_FALSE(file.open(path.c_str(), IAssetFile::Binary)); // already in use
    EXPECT_TRUE(file.isOpen());
    file.close();
    EXPECT_FALSE(file.isOpen());
    // A closed file reports size 0 and refuses even position 0, which is a valid position in an
    // open one.
    EXPECT_EQ(file.fileSize(), 0u);
    EXPECT_FALSE(file.setPosition(0));

    // Any other file type looks under "assets/" of the working directory.
    makeFile("assets/in_assets.txt", "x");
    // The working directory belongs to the whole process, so it is put back at the end. The checks
    // in between are EXPECTs, which do not return early and so cannot skip that.
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    EXPECT_TRUE(file.open("in_assets.txt", IAssetFile::InAssetsFolder));
    file.close();
    // With Binary the name is taken without the "assets/" prefix, and the directory itself holds
    // no such file.
    EXPECT_FALSE(file.open("in_assets.txt", IAssetFile::Binary));
    fs::current_path(previous);
}

} // namespace
