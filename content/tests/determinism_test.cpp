// Two runs of the content tool give byte-identical files, equal to the one the build wrote.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads in binary mode so no byte is translated. A file that cannot be opened gives an empty
// vector, not an error, so callers check the size before comparing.
std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the tool without a shell, with --compression when a word is given; its exit status.
int runTool(const std::string& out, const char* compression = nullptr) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string shaders = MW_CONTENT_SHADER_DIR;
        if (compression != nullptr) {
            // execl takes a variable argument list, so the end marker needs the cast to be passed
            // as a pointer.
            execl(MW_CONTENT_TOOL, MW_CONTENT_TOOL, "--shaders", shaders.c_str(), "--out", out.c_str(),
                  "--compression", compression, static_cast<char*>(nullptr));
        } else {
            execl(MW_CONTENT_TOOL, MW_CONTENT_TOOL, "--shaders", shaders.c_str(), "--out", out.c_str(),
                  static_cast<char*>(nullptr));
        }
        // Reached only when execl fails. _exit ends the child at once, without returning into the
        // test runner or flushing the output buffers it copied from the parent.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool killed by a signal has no exit status and gives -1, which matches none of the
    // expected codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ContentTool, TwoRunsWriteTheSameBytes) {
    const std::filesystem::path dir = std::filesystem::path(MW_TEST_BINARY_DIR) / "determinism";
    std::filesystem::create_directories(dir);
    const std::string first = (dir / "first" / "simple_bc7.qar").string();
    const std::string second = (dir / "second" / "simple_bc7.qar").string();
    ASSERT_EQ(runTool(first), 0);
    ASSERT_EQ(runTool(second), 0);
    const std::vector<char> a = readAll(first), b = readAll(second);
    // Without this, two absent files would both read as empty and compare equal.
    ASSERT_GT(a.size(), 264u);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == readAll(MW_CONTENT_SIMPLE_SCENE)) << "the build's file differs from a fresh run";
    // The temporary name must be gone once the run has succeeded.
    EXPECT_FALSE(std::filesystem::exists(first + ".tmp"));
}

// The ASTC and ETC2 files likewise; those runs write the scene file alone.
TEST(ContentTool, TwoRunsWriteTheSameBytesInEveryCompression) {
    const std::filesystem::path dir = std::filesystem::path(MW_TEST_BINARY_DIR) / "determinism";
    for (const char* word : {"astc", "etc2"}) {
        const std::string name = std::string("simple_") + word + ".qar";
        const std::filesystem::path first = dir / (std::string("first_") + word);
        const std::filesystem::path second = dir / (std::string("second_") + word);
        // Leftovers from an earlier run would be counted in the file check below. The second
        // folder is not counted, so it is not cleared.
        std::filesystem::remove_all(first);
        ASSERT_EQ(runTool((first / name).string(), word), 0) << word;
        ASSERT_EQ(runTool((second / name).string(), word), 0) << word;
        const std::vector<char> a = readAll((first / name).string());
        ASSERT_GT(a.size(), 264u) << word;
        EXPECT_TRUE(a == readAll((second / name).string())) << word;
        EXPECT_TRUE(a == readAll(std::string(MW_CONTENT_ASSET_DIR) + name)) << "the build's " << name << " differs";
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(first)) {
            ++files;
        }
        EXPECT_EQ(files, 1u) << word << ": only the scene file";
    }
    // An unknown compression word must give status 2, different from the 1 expected for a missing
    // shader folder, and must be refused before an output folder is created.
    EXPECT_EQ(runTool((dir / "unknown" / "simple_pvrtc.qar").string(), "pvrtc"), 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "unknown"));
}

TEST(ContentTool, RefusesBadArgumentsAndMissingShaders) {
    const std::filesystem::path dir = std::filesystem::path(MW_TEST_BINARY_DIR) / "determinism";
    // Forks here because runTool passes the real shader folder in every call.
    const pid_t pid = fork();
    if (pid == 0) {
        execl(MW_CONTENT_TOOL, MW_CONTENT_TOOL, "--shaders", "/nonexistent-shader-folder", "--out",
              (dir / "missing" / "x.qar").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Separates a reported error from a crash; a failed execl would show as 127 in the next check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing" / "x.qar"));
}

} // namespace
