// Runs the built mw-effectc on effect description files and checks its exit status, its messages and the
// shader cache it writes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "mwRenderer/src/ShaderReflectionWrapper.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int status = -1; // exit status; -1 when the tool did not exit normally
    std::string out; // standard output and standard error together
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // tool run reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives each test a folder of its own and runs the tool as a child process, so that its real exit
// status and output can be checked.
class EffectcToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name together keep test processes that run at the same time out of
        // each other's folders. What an earlier run left under the same name is removed first.
        root = fs::temp_directory_path() / ("mw_effectc_" + std::to_string(getpid()) + "_" + info->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // Runs the tool to its end with the given arguments. The log is truncated on each call, so the
    // output returned belongs to this run alone.
    ToolRun run(const std::vector<std::string>& arguments) {
        const fs::path log = root / "tool.log";
        std::vector<char*> argv;
        std::string tool = MW_EFFECTC_PATH;
        argv.push_back(tool.data());
        // execv takes pointers to writable characters, so the arguments are copied. The pointers
        // in argv lead into tool and copies, which must neither change nor go away before the
        // call.
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies) {
            argv.push_back(argument.data());
        }
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);

        ToolRun result;
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            // Both streams share one open file and thus one write position, so they append after
            // each other instead of overwriting.
            dup2(fd, STDERR_FILENO);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit ends the child without running the test
            // program's exit handlers or flushing its copied buffers, and the parent sees status
            // 127.
            _exit(127);
        }
        int status = 0;
        // Waiting comes before the log is read, so the output is complete. A failed fork or a
        // child killed by a signal leaves the status at -1, which matches no expected value.
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        }
        result.out = readText(log);
        return result;
    }

    fs::path root;
};

const std::string c_fixture = MW_SHADERCACHE_FIXTURE_DIR;

TEST_F(EffectcToolTest, CompilesTheFixtureIntoSpirvAndReflectionFilesThatLoadBack) {
    // Neither out nor out/cache exists yet, so the tool has to create the missing parent folder
    // too.
    const std::string out = (root / "out/cache").string();
    const ToolRun first = run({"-o", out, c_fixture + "/effects.json"});
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find("Compiling shaders/lit.frag for effect Lit"), std::string::npos) << first.out;

    struct Stage {
        const char* file;
        uint32_t stage;
    };
    // A cache file name is the effect name, '&' and the shader path with '%' in place of '/'. The
    // shader mesh.vert is listed twice because each effect that uses it gets its own file.
    const Stage stages[] = {
        {"Lit&shaders%mesh.vert", mwGfx::MW_SHADER_STAGE_VERTEX},
        {"Lit&shaders%lit.frag", mwGfx::MW_SHADER_STAGE_FRAGMENT},
        {"Unlit&shaders%mesh.vert", mwGfx::MW_SHADER_STAGE_VERTEX},
        {"Unlit&shaders%unlit.frag", mwGfx::MW_SHADER_STAGE_FRAGMENT},
        {"Blur&shaders%blur.comp", mwGfx::MW_SHADER_STAGE_COMPUTE},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.file);
        const std::string spirv = readText(fs::path(out) / stage.file);
        // A SPIR-V module opens with a header of five 32-bit words, hence at least 20 bytes, and
        // consists of whole words, hence a multiple of 4.
        ASSERT_GE(spirv.size(), 20u);
        EXPECT_EQ(spirv.size() % 4, 0u);
        mwRenderer::ShaderReflection reflection;
        ASSERT_TRUE(reflection.deserialize((fs::path(out) / stage.file).string() + ".reflection"));
        EXPECT_EQ(reflection.getShaderStage(), stage.stage);
    }
    EXPECT_TRUE(fs::exists(fs::path(out) / "hashfile"));

    // Same inputs and same output folder: the run must succeed without compiling a single stage
    // again.
    const ToolRun second = run({"-o", out, c_fixture + "/effects.json"});
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out.find("Compiling"), std::string::npos) << second.out;
}

TEST_F(EffectcToolTest, CompileErrorFailsWithTheCompilerLog) {
    // The undeclared name makes the compiler fail, and finding it in the output shows that the
    // compiler's own log is passed on.
    writeText(root / "src/bad.frag", "#version 450\nvoid main() { notDeclared = 1; }\n");
    writeText(root / "src/effects.json", R"({"Bad": {"fragmentShader": {"file": "bad.frag"}}})");
    const ToolRun result = run({"-o", (root / "out").string(), (root / "src/effects.json").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("notDeclared"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Failed to compile bad.frag for effect Bad"), std::string::npos) << result.out;
    EXPECT_FALSE(fs::exists(root / "out/Bad&bad.frag"));
}

TEST_F(EffectcToolTest, IncludeFoldersFromTheCommandLineAreSearched) {
    writeText(root / "headers/shared.glsl", "const float c_shared = 1.0;\n");
    writeText(root / "src/uses.frag",
              "#version 450\n#include \"shared.glsl\"\nlayout(location = 0) out vec4 c;\n"
              "void main() { c = vec4(c_shared); }\n");
    writeText(root / "src/effects.json", R"({"Uses": {"fragmentShader": {"file": "uses.frag"}}})");
    const std::string effects = (root / "src/effects.json").string();
    const std::string out = (root / "out").string();
    // Without the include folder the run must fail, which proves that the next run succeeds
    // because of -I. It also shows that a failed stage is tried again in the same output folder.
    EXPECT_EQ(run({"-o", out, effects}).status, 1);
    const ToolRun found = run({"-I", (root / "headers").string(), "-o", out, effects});
    EXPECT_EQ(found.status, 0) << found.out;
    EXPECT_TRUE(fs::exists(root / "out/Uses&uses.frag.reflection"));
    // The folder may also be joined to -I in one argument.
    EXPECT_EQ(run({"-I" + (root / "headers").string(), "-o", out, effects}).status, 0);
}

TEST_F(EffectcToolTest, UnreadableInputsFail) {
    writeText(root / "broken.json", "{ not json");
    // This file is itself valid and only the file it lists is missing, so the case checks that an
    // error in an included file still fails the run.
    writeText(root / "includes.json", R"({"list": ["missing.json"]})");
    const std::string out = (root / "out").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* message;
    };
    // The last case names an existing regular file as the output folder. The tool prepares that
    // folder before it reads any effect file, so this message comes first.
    const std::vector<Case> cases = {
        {"missing file", {"-o", out, (root / "nothing.json").string()}, "cannot read"},
        {"invalid JSON", {"-o", out, (root / "broken.json").string()}, "Could not parse effects json"},
        {"missing include", {"-o", out, (root / "includes.json").string()}, "missing.json"},
        {"output folder is a file",
         {"-o", (root / "broken.json").string(), (root / "includes.json").string()},
         "cannot create the output folder"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const ToolRun result = run(test.arguments);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_NE(result.out.find(test.message), std::string::npos) << result.out;
    }
}

TEST_F(EffectcToolTest, CommandLineErrorsExitWithUsage) {
    const std::string effects = c_fixture + "/effects.json";
    // In order: no arguments, no output folder, -o without a value, no effect file, two output
    // folders, an unknown option, and a trailing -I without a value.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {effects},
        {"-o"},
        {"-o", (root / "out").string()},
        {"-o", (root / "a").string(), "-o", (root / "b").string(), effects},
        {"--unknown", "-o", (root / "out").string(), effects},
        {"-o", (root / "out").string(), effects, "-I"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.status, 2) << result.out;
        EXPECT_NE(result.out.find("usage: mw-effectc"), std::string::npos) << result.out;
    }
    // Arguments are checked in full before the output folder is created, so a usage error leaves
    // nothing behind.
    EXPECT_FALSE(fs::exists(root / "out"));
    const ToolRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: mw-effectc"), std::string::npos);
}

} // namespace
