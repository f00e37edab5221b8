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

std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the tool without a shell; its exit status.
int runTool(const std::string& out) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string shaders = MW_CONTENT_SHADER_DIR;
        execl(MW_CONTENT_TOOL, MW_CONTENT_TOOL, "--shaders", shaders.c_str(), "--out", out.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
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
    ASSERT_GT(a.size(), 264u);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == readAll(MW_CONTENT_SIMPLE_SCENE)) << "the build's file differs from a fresh run";
    EXPECT_FALSE(std::filesystem::exists(first + ".tmp"));
}

TEST(ContentTool, RefusesBadArgumentsAndMissingShaders) {
    const std::filesystem::path dir = std::filesystem::path(MW_TEST_BINARY_DIR) / "determinism";
    const pid_t pid = fork();
    if (pid == 0) {
        execl(MW_CONTENT_TOOL, MW_CONTENT_TOOL, "--shaders", "/nonexistent-shader-folder", "--out",
              (dir / "missing" / "x.qar").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing" / "x.qar"));
}

} // namespace
