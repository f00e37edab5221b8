// GLSL source compilation: stages, definitions, extensions, include sources and failures.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "mwRenderer/src/ShaderReflectionWrapper.h"
#include "mwRenderer/src/ShaderSourceCompiler.h"

using mwRenderer::ShaderIncluder;
using mwRenderer::ShaderUtility::parseToSpirv;

namespace {

namespace fs = std::filesystem;

// The first word of a SPIR-V module, as read in the byte order it was written in.
constexpr uint32_t c_spirvMagic = 0x07230203u;

// What one call of compile() gave. The words start out empty, so a failed compilation can be
// checked for having produced none.
struct Compiled {
    bool ok = false;
    std::vector<uint32_t> words;
    std::string log; // standard error of the compilation
};

// Runs parseToSpirv with the lists turned into pointer arrays and catches what it prints. The
// stage is passed as a raw number, so tests can loop over flag values. Without an includer, the
// include paths are searched by the default handler.
Compiled compile(uint32_t stage, const std::string& source, const std::vector<std::string>& defines = {},
                 const std::vector<std::string>& extensions = {},
                 const std::vector<std::string>& includePaths = {}, ShaderIncluder* includer = nullptr) {
    // These only borrow the characters of the callers' strings, which outlive the call.
    std::vector<const char*> d, e, p;
    for (const auto& text : defines) {
        d.push_back(text.c_str());
    }
    for (const auto& text : extensions) {
        e.push_back(text.c_str());
    }
    for (const auto& text : includePaths) {
        p.push_back(text.c_str());
    }
    Compiled result;
    // Googletest allows one capture of standard error at a time, so each one has to be ended by
    // the matching get below before the next compile.
    testing::internal::CaptureStderr();
    result.ok = parseToSpirv(static_cast<mwGfx::MwShaderStageFlags>(stage), source.c_str(), d.data(),
                             d.size(), e.data(), e.size(), p.data(), p.size(), result.words, includer);
    result.log = testing::internal::GetCapturedStderr();
    return result;
}

// Has no #version line, because that line must come before the other directives and the callers
// put their own text in between.
const char* const c_fragmentBody =
    "layout(location = 0) out vec4 color;\nvoid main() { color = vec4(1.0); }\n";

// Turns a preprocessor condition into a compile result: when it holds, #error stops the
// compilation. With COUNT defined as 4, "COUNT != 4" is false and the shader compiles.
std::string fragmentChecking(const std::string& condition) {
    return "#version 450\n#if " + condition + "\n#error condition failed\n#endif\n" + c_fragmentBody;
}

// A folder of its own for the running test, removed with everything in it when the object goes out
// of scope. It must be created inside a test, since its name is taken from the current one.
class ScratchFolder {
public:
    ScratchFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root =
            fs::temp_directory_path() / ("mw_shadersource_" + std::to_string(getpid()) + "_" + info->name());
        // Process ids are reused, so a folder left by an earlier run could have the same name; its
        // files must not be found by this test.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~ScratchFolder() { fs::remove_all(root); }
    // The name may contain folders, which are created as needed. Returns the full path of the
    // file.
    std::string write(const std::string& name, const std::string& text) const {
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the caller goes on. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    // Ends in a slash because the default includer joins folder and file name without adding one.
    std::string folder(const std::string& name = "") const { return (root / name).string() + "/"; }
    fs::path root;
};

TEST(ShaderSourceCompile, EachStageFlagCompilesToAModuleOfThatStage) {
    // The keys are the stage flags, each with a small shader that uses features of its stage, such
    // as patch output for 2 and emitted vertices for 8.
    const std::map<uint32_t, std::string> sources = {
        {1, "#version 450\nlayout(location = 0) in vec3 position;\n"
            "void main() { gl_Position = vec4(position, 1.0); }\n"},
        {2, "#version 450\nlayout(vertices = 3) out;\nvoid main() {\n"
            "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
            "  gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;\n"
            "  gl_TessLevelInner[0] = 1.0;\n}\n"},
        {4, "#version 450\nlayout(triangles) in;\nvoid main() { gl_Position = gl_in[0].gl_Position; }\n"},
        {8, "#version 450\nlayout(points) in;\nlayout(points, max_vertices = 1) out;\n"
            "void main() { gl_Position = gl_in[0].gl_Position; EmitVertex(); }\n"},
        {16, std::string("#version 450\n") + c_fragmentBody},
        {32, "#version 450\nlayout(local_size_x = 8) in;\nvoid main() {}\n"},
    };
    for (const auto& [stage, source] : sources) {
        SCOPED_TRACE(stage);
        const Compiled result = compile(stage, source);
        ASSERT_TRUE(result.ok) << result.log;
        // The SPIR-V header alone takes five words, so a module with any instruction is longer.
        ASSERT_GT(result.words.size(), 5u);
        EXPECT_EQ(result.words[0], c_spirvMagic);
        const mwRenderer::ShaderReflection reflection(result.words.data(), result.words.size());
        // The stage is read back from the module, so a flag that was mapped to the wrong compiler
        // stage shows up even when the source compiles.
        EXPECT_EQ(reflection.getShaderStage(), stage);
    }
}

TEST(ShaderSourceCompile, StageValueThatIsNoSingleStageFailsWithoutTouchingTheWords) {
    // 3 and 17 join two valid flags (1 | 2 and 1 | 16), 0 has none, and 64 and 128 lie above the
    // six flags compiled in the test before.
    for (uint32_t stage : {0u, 3u, 17u, 64u, 128u}) {
        SCOPED_TRACE(stage);
        // Filled beforehand to show that a refused stage leaves the caller's vector alone.
        // compile() starts from an empty one and could not show this, hence the direct call.
        std::vector<uint32_t> words = {7, 8};
        const char* source = "#version 450\nvoid main() {}\n";
        EXPECT_FALSE(parseToSpirv(static_cast<mwGfx::MwShaderStageFlags>(stage), source, nullptr, 0, nullptr,
                                  0, nullptr, 0, words, nullptr));
        EXPECT_EQ(words, (std::vector<uint32_t>{7, 8}));
    }
}

TEST(ShaderSourceCompile, DefinitionsBecomeDefineLines) {
    struct Case {
        const char* name;
        std::vector<std::string> defines;
        std::string condition; // the shader fails when this holds
        bool compiles;
    };
    // The first '=' parts name and value, so "COUNT=4" acts as "#define COUNT 4". Rows with the
    // condition "0" can never reach the #error, so their failure comes from the definition itself:
    // values with '+', '.', '-' or parentheses are refused, while words, digits and blanks pass.
    const std::vector<Case> cases = {
        {"name only", {"SHADOWS"}, "!defined(SHADOWS)", true},
        {"name and value", {"COUNT=4"}, "COUNT != 4", true},
        {"two definitions in order", {"SHADOWS", "COUNT=4"}, "!defined(SHADOWS) || COUNT != 4", true},
        {"blank instead of '='", {"NAME 7"}, "NAME != 7", true},
        {"'=' and no value", {"EMPTY="}, "!defined(EMPTY)", true},
        {"value with a '+'", {"SUM=1 + 2"}, "0", false},
        {"value of words and blanks", {"PAIR=2 2"}, "!defined(PAIR)", true},
        {"value with a '.'", {"SCALE=1.5"}, "0", false},
        {"value with a '-'", {"OFFSET=-1"}, "0", false},
        {"value in parentheses", {"F=(2)"}, "0", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Compiled result = compile(16, fragmentChecking(test.condition), test.defines);
        EXPECT_EQ(result.ok, test.compiles) << result.log;
        if (!test.compiles) {
            EXPECT_TRUE(result.words.empty());
            // A refused definition is reported as a preprocessing failure, not as a parse error.
            EXPECT_NE(result.log.find("Failed to preprocess shader code!"), std::string::npos) << result.log;
        }
    }
}

TEST(ShaderSourceCompile, ExtensionTextsBecomeExtensionLines) {
    const std::string source =
        "#version 450\nlayout(location = 0) out vec4 color;\n"
        "void main() { [[unroll]] for (int i = 0; i < 2; ++i) { color = vec4(i); } }\n";
    // Shows first that the attribute needs the extension; otherwise the success below would prove
    // nothing.
    EXPECT_FALSE(compile(16, source).ok);
    // The text carries the behaviour after the colon too, so it is all that follows #extension. A
    // definition is passed along to check that both kinds of line work together.
    const Compiled enabled = compile(16, source, {"COUNT=2"}, {"GL_EXT_control_flow_attributes : enable"});
    EXPECT_TRUE(enabled.ok) << enabled.log;
}

TEST(ShaderSourceCompile, CompileErrorReportsTheCompilerLogAndFails) {
    // The source is fine for the preprocessor and fails only in the parse step, which has its own
    // message. The identifier must show up as well, so the compiler's own log is passed on.
    const Compiled result = compile(16, "#version 450\nvoid main() { undeclaredThing = 1; }\n");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.words.empty());
    EXPECT_NE(result.log.find("Failed to parse glsl code!"), std::string::npos) << result.log;
    EXPECT_NE(result.log.find("undeclaredThing"), std::string::npos) << result.log;
}

TEST(ShaderSourceCompile, DefaultHandlerSearchesTheFoldersOfTheIncludePaths) {
    ScratchFolder scratch;
    // Each folder holds one of the two included files, so the compile succeeds only if both
    // folders are searched. The empty file has to count as found.
    scratch.write("a/common.glsl", "const float c_value = 1.0;\n");
    scratch.write("b/empty.glsl", "");
    const std::string source =
        "#version 450\n#include \"common.glsl\"\n#include \"empty.glsl\"\n"
        "layout(location = 0) out vec4 color;\nvoid main() { color = vec4(c_value); }\n";
    const Compiled found = compile(16, source, {}, {}, {scratch.folder("a"), scratch.folder("b")});
    EXPECT_TRUE(found.ok) << found.log;

    // Without the second folder the empty include is missing. That fails the compile even though
    // the file would have added no text.
    const Compiled missing = compile(16, source, {}, {}, {scratch.folder("a")});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.log.find("Failed to preprocess shader code!"), std::string::npos) << missing.log;
}

// An include source from a table of names; counts what it hands out and gets back.
class TableIncluder : public ShaderIncluder {
public:
    // Separate tables, so that a quoted include answered from the wrong one would be noticed.
    std::map<std::string, std::string> local, system;
    int handedOut = 0;
    int released = 0;

    char* readSystem(const char* name, uint64_t& size) override { return read(system, name, size); }
    char* readLocal(const char* name, uint64_t& size) override { return read(local, name, size); }
    // Counts calls with null too, whereas handedOut counts only real blocks; the two agree only
    // when each block comes back once and failed reads are not released.
    void release(char* data) override {
        ++released;
        delete[] data;
    }

private:
    // Gives the caller a new block that has to come back through release(). No terminator is
    // added, so the size is the only end mark. Null means not found, while an empty text still
    // gives a non-null block of size 0.
    char* read(const std::map<std::string, std::string>& table, const char* name, uint64_t& size) {
        const auto it = table.find(name);
        if (it == table.end()) {
            size = 0;
            return nullptr;
        }
        size = it->second.size();
        char* data = new char[it->second.size()];
        it->second.copy(data, it->second.size());
        ++handedOut;
        return data;
    }
};

TEST(ShaderSourceCompile, GivenIncluderSuppliesIncludesAndTheIncludePathsAreNotUsed) {
    ScratchFolder scratch;
    scratch.write("only_on_disk.glsl", "const float c_disk = 1.0;\n");
    TableIncluder includer;
    includer.local["quoted.glsl"] = "const float c_quoted = 1.0;\n";
    includer.local["empty.glsl"] = "";
    includer.system["angled.glsl"] = "const float c_angled = 2.0;\n";

    const std::string source = "#version 450\n#include \"quoted.glsl\"\n#include <angled.glsl>\n"
                               "#include \"empty.glsl\"\nlayout(location = 0) out vec4 color;\n"
                               "void main() { color = vec4(c_quoted + c_angled); }\n";
    const Compiled ok = compile(16, source, {}, {}, {}, &includer);
    EXPECT_TRUE(ok.ok) << ok.log;
    // One block for each include line, the empty file among them.
    EXPECT_EQ(includer.handedOut, 3);
    EXPECT_EQ(includer.released, includer.handedOut);

    const std::string onDisk = "#version 450\n#include \"only_on_disk.glsl\"\n" + std::string(c_fragmentBody);
    // The same source and folder work with the default handler, so the failure on the next line is
    // due to the includer: it replaces the folder search and has no entry of that name.
    EXPECT_TRUE(compile(16, onDisk, {}, {}, {scratch.folder()}).ok);
    EXPECT_FALSE(compile(16, onDisk, {}, {}, {scratch.folder()}, &includer).ok);
}

TEST(ShaderSourceCompile, DefaultIncluderReadsFromTheFirstFolderThatHasTheFile) {
    ScratchFolder scratch;
    scratch.write("a/name.glsl", "from a");
    scratch.write("b/name.glsl", "from b");
    scratch.write("b/only_b.glsl", "only b");
    // Bait for the join without a separator: the folder ".../a" and "name.glsl" give
    // ".../aname.glsl", not the file inside a.
    scratch.write("aname.glsl", "joined without separator");
    scratch.write("b/empty.glsl", "");

    struct Case {
        std::vector<std::string> folders;
        const char* name;
        const char* expected; // null: no file
    };
    const std::string a = scratch.folder("a");
    const std::string b = scratch.folder("b");
    const std::string aWithoutSeparator = (scratch.root / "a").string();
    // Swapping the folders changes which name.glsl wins, so the order of the list decides. The
    // last rows cover an empty file, a name in no folder and an empty folder list.
    const std::vector<Case> cases = {
        {{a, b}, "name.glsl", "from a"},   {{b, a}, "name.glsl", "from b"},
        {{a, b}, "only_b.glsl", "only b"}, {{aWithoutSeparator}, "name.glsl", "joined without separator"},
        {{a, b}, "empty.glsl", ""},        {{a, b}, "nowhere.glsl", nullptr},
        {{}, "name.glsl", nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<const char*> paths;
        for (const auto& folder : test.folders) {
            paths.push_back(folder.c_str());
        }
        // The factory hands over a raw pointer that the test must delete.
        std::unique_ptr<ShaderIncluder> includer(
            ShaderIncluder::createDefaultIncluder(paths.data(), paths.size()));
        // A value no row expects, so that a failed read is seen to set the size to 0.
        uint64_t size = 99;
        char* data = includer->readSystem(test.name, size);
        if (test.expected == nullptr) {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(size, 0u);
        } else {
            ASSERT_NE(data, nullptr);
            // Built from pointer and size, because the data need not end in a zero.
            EXPECT_EQ(std::string(data, size), test.expected);
        }
        // Also runs with null after a failed read, which the default includer has to accept.
        includer->release(data);
    }

    // Local includes are read relative to the working directory.
    std::unique_ptr<ShaderIncluder> includer(ShaderIncluder::createDefaultIncluder(nullptr, 0));
    uint64_t size = 0;
    // An absolute path makes the local read independent of the folder the test was started in.
    const std::string absolute = (scratch.root / "b/only_b.glsl").string();
    char* data = includer->readLocal(absolute.c_str(), size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, size), "only b");
    includer->release(data);
    includer->release(nullptr);
}

} // namespace
