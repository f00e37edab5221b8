#include "foundation/RegularFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>
#include <sys/resource.h>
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

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Names in the folder whose name starts with the file's name but is not the file itself: what a
// replacing write may have left behind.
std::vector<std::string> leftBeside(const fs::path& path) {
    std::vector<std::string> names;
    if (!fs::is_directory(path.parent_path())) {
        return names;
    }
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name != path.filename().string() && name.rfind(path.filename().string(), 0) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Replacing a file: the whole new text or the old file, never a part, no temporary left behind, and
// nothing that already lies at a temporary-looking name beside it is followed or replaced.
TEST(WriteFileReplacing, WritesTheWholeTextOrLeavesTheOldFile) {
    const fs::path dir = fs::path(MW_TEST_BINARY_DIR) / ("write_replacing_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "a_folder");
    const std::string oldText = "an older text that is longer than the new one";
    for (const char* name : {"older", "linked", "beside", "too_long"}) {
        std::ofstream(dir / name) << oldText;
    }
    std::ofstream(dir / "a_file") << "x";
    // Someone else's file, reached by a link where the old temporary name was.
    std::ofstream(dir / "elsewhere") << "not ours";
    fs::create_symlink(dir / "elsewhere", dir / "linked.tmp");
    // A file of the user's own at that name.
    std::ofstream(dir / "beside.tmp") << "kept";
    const std::string longText(64, 'n');

    struct Case {
        const char* what;
        fs::path path;
        std::string text;
        const char* failedStep; // nullptr: written
        int error;
        std::vector<std::string> beside; // what lies beside the file afterwards
        rlim_t sizeLimit;                // 0: none
    };
    const Case cases[] = {
        {"a new file", dir / "new", "{\"new\": 1}", nullptr, 0, {}, 0},
        {"an older, longer file", dir / "older", "{\"new\": 1}", nullptr, 0, {}, 0},
        {"a link at the old temporary name", dir / "linked", "{\"new\": 1}", nullptr, 0, {"linked.tmp"}, 0},
        {"a file at the old temporary name", dir / "beside", "{\"new\": 1}", nullptr, 0, {"beside.tmp"}, 0},
        {"a folder that does not exist", dir / "missing" / "file", "{\"new\": 1}", "open", ENOENT, {}, 0},
        {"a file in the folder's place", dir / "a_file" / "file", "{\"new\": 1}", "open", ENOTDIR, {}, 0},
        {"a folder in the file's place", dir / "a_folder", "{\"new\": 1}", "rename", EISDIR, {}, 0},
        // As a full disk stops it: the file size limit is below the text's size.
        {"a write that stops half-way", dir / "too_long", longText, "write", EFBIG, {}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.sizeLimit != 0) {
            const rlimit small{c.sizeLimit, limit.rlim_max};
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        const std::string before = fs::is_regular_file(c.path) ? fileText(c.path) : "";
        errno = 0;
        const char* step = nullptr;
        const bool written = mwCommon::writeFileReplacing(c.path.string(), c.text, &step);
        const int error = errno;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, previousHandler);
        EXPECT_EQ(written, c.failedStep == nullptr);
        EXPECT_EQ(leftBeside(c.path), c.beside);
        if (c.failedStep == nullptr) {
            EXPECT_FALSE(fs::is_symlink(c.path));
            EXPECT_EQ(fileText(c.path), c.text);
        } else {
            ASSERT_NE(step, nullptr);
            EXPECT_STREQ(step, c.failedStep);
            EXPECT_EQ(error, c.error) << std::strerror(error);
            EXPECT_EQ(fs::is_regular_file(c.path) ? fileText(c.path) : "", before);
        }
    }
    EXPECT_EQ(fileText(dir / "elsewhere"), "not ours");
    EXPECT_EQ(fileText(dir / "beside.tmp"), "kept");
    EXPECT_EQ(fileText(dir / "too_long"), oldText);
    EXPECT_TRUE(fs::is_directory(dir / "a_folder"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    fs::remove_all(dir);
}

} // namespace
