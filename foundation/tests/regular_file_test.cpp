#include "foundation/RegularFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Opens path on another thread; a FIFO opened the blocking way would never return, so after a few
// seconds a writer is opened to release it and the case fails.
std::FILE* openWithin(const std::string& path, int& error) {
    auto opened = std::async(std::launch::async, [&] {
        std::FILE* file = mwCommon::openRegularFileForReading(path.c_str(), "rb");
        error = errno;
        return file;
    });
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        ADD_FAILURE() << "opening " << path << " blocked";
        std::FILE* file = opened.get();
        if (writer >= 0) {
            ::close(writer);
        }
        return file;
    }
    return opened.get();
}

TEST(RegularFile, OnlyRegularFilesOpen) {
    const fs::path dir = fs::path(MW_TEST_BINARY_DIR) / ("regular_file_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string regular = (dir / "scene.qar").string();
    std::ofstream(regular, std::ios::binary) << "abc";
    const std::string fifo = (dir / "fifo.qar").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string path;
        int error; // 0: opens
    };
    const Case cases[] = {
        {regular, 0},
        {fifo, EINVAL},
        {dir.string(), EISDIR},
        {"/dev/null", EINVAL},
        {(dir / "missing.qar").string(), ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int error = 0;
        std::FILE* file = openWithin(c.path, error);
        if (c.error == 0) {
            ASSERT_NE(file, nullptr);
            char bytes[4] = {};
            // The descriptor reads as a blocking one again.
            EXPECT_EQ(std::fread(bytes, 1, sizeof(bytes), file), 3u);
            EXPECT_STREQ(bytes, "abc");
            EXPECT_EQ(::fcntl(::fileno(file), F_GETFL) & O_NONBLOCK, 0);
            std::fclose(file);
        } else {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(error, c.error);
            if (file != nullptr) {
                std::fclose(file);
            }
        }
    }
    fs::remove_all(dir);
}

// Replacing a file: the whole new text or the old file, never a part, and no temporary left behind.
TEST(WriteFileReplacing, WritesTheWholeTextOrLeavesTheOldFile) {
    const fs::path dir = fs::path(MW_TEST_BINARY_DIR) / ("write_replacing_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "a_folder");
    std::ofstream(dir / "older") << "an older text that is longer than the new one";
    struct Case {
        const char* what;
        fs::path path;
        bool written;
    };
    const Case cases[] = {
        {"a new file", dir / "new", true},
        {"an older, longer file", dir / "older", true},
        {"a folder that does not exist", dir / "missing" / "file", false},
        {"a folder in the file's place", dir / "a_folder", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(mwCommon::writeFileReplacing(c.path.string(), "{\"new\": 1}"), c.written);
        const int error = errno;
        EXPECT_FALSE(fs::exists(c.path.string() + ".tmp"));
        if (c.written) {
            std::ifstream in(c.path, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text, "{\"new\": 1}");
        } else {
            EXPECT_NE(error, 0);
        }
    }
    EXPECT_TRUE(fs::is_directory(dir / "a_folder"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    fs::remove_all(dir);
}

} // namespace
