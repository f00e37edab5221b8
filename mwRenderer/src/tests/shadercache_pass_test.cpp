// Shader cache passes over a copy of data/shadercache: what is compiled, what is written, and what the next
// pass rebuilds after a change.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "mwRenderer/src/EffectsParser.h"
#include "mwRenderer/src/ShaderCache.h"
#include "testing/LogCapture.h"

using mwRenderer::EffectsParser;
using mwRenderer::ShaderCache;

namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so byte comparisons hold on every platform. A file that cannot be opened
// gives an empty string and no error, so a test that needs the file checks for content or
// existence itself.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent folders first, so a test can name a folder that does not exist yet, such as
// "my shaders" or "extra". An existing file is replaced. The temporary stream closes at the end of
// the statement, so the next pass reads the complete text.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces the first match only. ASSERT_NE needs a function returning void and leaves just this
// helper, not the test that called it; the failure is still recorded, and the file then stays as
// it was.
void replaceIn(const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = readText(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << path;
    text.replace(at, from.size(), to);
    writeText(path, text);
}

// What one pass did, as seen from outside: its return value and its log.
struct PassResult {
    bool ok = false;
    // A set, so the order of compilation does not matter and a stage logged twice counts once.
    std::set<std::string> compiled; // "file for effect"
    std::vector<std::string> messages;
};

// A copy of the fixture folder and an empty cache folder per test.
class ShaderCachePassTest : public ::testing::Test {
protected:
    // Process id and test name together keep tests apart when several run at once in different
    // processes. A slash, as in the names of parameterized tests, would split the folder name into
    // two levels, so it becomes an underscore.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        root = fs::temp_directory_path() / ("mw_shadercache_" + std::to_string(getpid()) + "_" + name);
        // Clears what a run that ended before TearDown may have left under the same name.
        fs::remove_all(root);
        fs::create_directories(root / "cache");
        // The tests edit and delete sources, so they work on a copy and the fixture folder stays
        // unchanged.
        fs::copy(fs::path(MW_TEST_SOURCE_DIR) / "data" / "shadercache", root / "src",
                 fs::copy_options::recursive);
        src = root / "src";
        // Kept as a string with a trailing slash, the form in which ShaderCache gets it.
        cacheDir = (root / "cache").string() + "/";
    }
    void TearDown() override { fs::remove_all(root); }

    // Runs one pass with a new parser and a new cache object, so only the files in src and
    // cacheDir carry anything from one call to the next. That is what makes two calls in a row
    // behave like two runs of a program.
    PassResult runPass(const std::vector<std::string>& extraIncludeDirs = {}) {
        PassResult result;
        EffectsParser parser;
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(parser.parse((src / "effects.json").string()));
        ShaderCache cache(cacheDir, extraIncludeDirs);
        LogCapture log;
        result.ok = cache.compileUncachedShaders(parser);
        result.messages = log.messages();
        // The compiled set comes from the log: "Compiling shaders/lit.frag for effect Lit" gives
        // "shaders/lit.frag for effect Lit". The marker has to match the logged wording, otherwise
        // the set is empty and the checks for an empty set say nothing. "Failed to compile" does
        // not match it.
        const std::string marker = "Compiling ";
        for (const std::string& message : result.messages) {
            const size_t at = message.find(marker);
            if (at != std::string::npos) {
                result.compiled.insert(message.substr(at + marker.size()));
            }
        }
        return result;
    }

    // Cache files are named effect, "&", then the shader path with "%" for each slash:
    // shaders/lit.frag of effect Lit is "Lit&shaders%lit.frag", and its reflection adds
    // ".reflection".
    fs::path cacheFile(const std::string& name) const { return fs::path(cacheDir) / name; }

    fs::path root;
    fs::path src;
    std::string cacheDir;
};

// Every stage in the fixture's effects.json, to be kept in step with it. mesh.vert appears twice
// because each effect that uses it gets its own compiled copy.
const std::set<std::string> c_allStages = {
    "shaders/mesh.vert for effect Lit",   "shaders/lit.frag for effect Lit",
    "shaders/mesh.vert for effect Unlit", "shaders/unlit.frag for effect Unlit",
    "shaders/blur.comp for effect Blur",
};

// Looks for a part of a message, so tests do not depend on the rest of its wording.
bool containsMessage(const std::vector<std::string>& messages, const std::string& text) {
    for (const std::string& message : messages) {
        if (message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(ShaderCachePassTest, FirstPassCompilesEveryStageIntoNamedFilesThatLoadBack) {
    const PassResult pass = runPass();
    EXPECT_TRUE(pass.ok);
    EXPECT_EQ(pass.compiled, c_allStages);

    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(cacheDir)) {
        files.insert(entry.path().filename().string());
    }
    // Five stages with two files each, plus the hash file, make eleven names. The sets must be
    // equal, so a stray file left in the folder fails the test as well.
    const std::set<std::string> expected = {
        "hashfile",
        "Lit&shaders%mesh.vert",
        "Lit&shaders%mesh.vert.reflection",
        "Lit&shaders%lit.frag",
        "Lit&shaders%lit.frag.reflection",
        "Unlit&shaders%mesh.vert",
        "Unlit&shaders%mesh.vert.reflection",
        "Unlit&shaders%unlit.frag",
        "Unlit&shaders%unlit.frag.reflection",
        "Blur&shaders%blur.comp",
        "Blur&shaders%blur.comp.reflection",
    };
    EXPECT_EQ(files, expected);

    EffectsParser parser;
    ASSERT_TRUE(parser.parse((src / "effects.json").string()));
    // This object has compiled nothing and has not been told to read the hash file, so the loads
    // below have to work from the files alone.
    ShaderCache cache(cacheDir);
    // The parser files its effects under the bare file name, not the full path given to parse. A
    // wrong key makes at() throw, which fails the test.
    for (const EffectsParser::Effect& effect : parser.getEffects().at("effects.json")) {
        for (const EffectsParser::Shader& shader : effect.shaders) {
            std::vector<uint8_t> code;
            ASSERT_TRUE(cache.getShaderCode(effect, shader, code)) << effect.name << " " << shader.file;
            // A SPIR-V module starts with a header of five 32-bit words, 20 bytes. The ASSERT also
            // guards the indexing below.
            ASSERT_GE(code.size(), 20u);
            EXPECT_EQ(code.size() % 4, 0u);
            // The SPIR-V magic number is 0x07230203; stored with the low byte first, the module
            // begins with 0x03 and its fourth byte is 0x07.
            EXPECT_EQ(code[0], 0x03);
            EXPECT_EQ(code[3], 0x07);
            mwRenderer::ShaderReflection reflection;
            ASSERT_TRUE(cache.getShaderReflection(effect, shader, reflection));
            EXPECT_EQ(reflection.getShaderStage(), shader.stage);
        }
    }
}

TEST_F(ShaderCachePassTest, HashFileRecordsEffectsAndEverySourceAndIncludeAsKeyHashPairs) {
    ASSERT_TRUE(runPass().ok);
    const std::string text = readText(cacheFile("hashfile"));
    // All pairs stand on one line, each followed by a space, the last one included.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), ' ');

    std::istringstream in(text);
    std::set<std::string> keys;
    std::string key;
    uint64_t hash = 0;
    // Reads as key, hash, key, hash. If a key or a number were missing, the pairs would shift or
    // the loop would end early, and the key set below would differ.
    while (in >> key >> hash) {
        keys.insert(key);
    }
    // Effects are recorded under their bare names, files under their path beginning with the
    // source folder.
    const std::string s = src.string() + "/";
    // common.glsl is found through the include folders (it lies next to effects.json, not the shaders).
    const std::set<std::string> expected = {"Lit",
                                            "Unlit",
                                            "Blur",
                                            s + "shaders/mesh.vert",
                                            s + "shaders/lit.frag",
                                            s + "shaders/unlit.frag",
                                            s + "shaders/blur.comp",
                                            s + "shaders/lighting.glsl",
                                            s + "common.glsl"};
    EXPECT_EQ(keys, expected);
}

TEST_F(ShaderCachePassTest, UnchangedSecondPassCompilesNothingAndWritesTheSameHashFile) {
    ASSERT_TRUE(runPass().ok);
    const std::string first = readText(cacheFile("hashfile"));
    const PassResult second = runPass();
    EXPECT_TRUE(second.ok);
    EXPECT_TRUE(second.compiled.empty());
    // Equal bytes mean that both the hashes and the order of the pairs are the same from pass to
    // pass.
    EXPECT_EQ(readText(cacheFile("hashfile")), first);
}

// One edit made to a complete cache or its sources, and the exact set of stages the next pass has
// to compile, no more and no fewer.
struct ChangeCase {
    const char* name;
    std::function<void(const fs::path& src, const fs::path& cache)> change;
    std::set<std::string> recompiled;
};

TEST_F(ShaderCachePassTest, NextPassRebuildsExactlyWhatChanged) {
    // A trailing comment changes the bytes of a file but not what it compiles to, so a rebuild
    // here shows that content is compared, not meaning. The lambdas hold this string by reference
    // and run while it is in scope.
    const std::string appended = "\n// edited\n";
    const std::vector<ChangeCase> cases = {
        {"nothing; a source rewritten with the same bytes",
         [](const fs::path& s, const fs::path&) {
             // The file is written again but its bytes stay the same, so a cache that went by
             // modification time would fail here.
             writeText(s / "common.glsl", readText(s / "common.glsl"));
         },
         {}},
        {"header found through the include folders, included directly and indirectly",
         [&](const fs::path& s, const fs::path&) {
             // lit.frag and both uses of mesh.vert depend on this header; unlit.frag and blur.comp
             // do not and must stay cached.
             writeText(s / "common.glsl", readText(s / "common.glsl") + appended);
         },
         {"shaders/mesh.vert for effect Lit", "shaders/lit.frag for effect Lit",
          "shaders/mesh.vert for effect Unlit"}},
        {"header next to its includer",
         [&](const fs::path& s, const fs::path&) {
             writeText(s / "shaders/lighting.glsl", readText(s / "shaders/lighting.glsl") + appended);
         },
         {"shaders/lit.frag for effect Lit"}},
        {"source shared by two effects",
         [&](const fs::path& s, const fs::path&) {
             writeText(s / "shaders/mesh.vert", readText(s / "shaders/mesh.vert") + appended);
         },
         {"shaders/mesh.vert for effect Lit", "shaders/mesh.vert for effect Unlit"}},
        {"a define changed: every stage of that effect",
         [](const fs::path& s, const fs::path&) {
             // Defines belong to the effect, so mesh.vert is rebuilt for Lit but not for Unlit,
             // though both use the same source.
             replaceIn(s / "effects.json", "LIGHT_COUNT=4", "LIGHT_COUNT=3");
         },
         {"shaders/mesh.vert for effect Lit", "shaders/lit.frag for effect Lit"}},
        {"a define added to a one-stage effect",
         [](const fs::path& s, const fs::path&) {
             replaceIn(s / "effects.json", "\"RADIUS=2\"", "\"RADIUS=2\", \"EXTRA\"");
         },
         {"shaders/blur.comp for effect Blur"}},
        {"SPIR-V file deleted",
         [](const fs::path&, const fs::path& c) { fs::remove(c / "Unlit&shaders%unlit.frag"); },
         {"shaders/unlit.frag for effect Unlit"}},
        {"reflection file deleted",
         [](const fs::path&, const fs::path& c) { fs::remove(c / "Blur&shaders%blur.comp.reflection"); },
         {"shaders/blur.comp for effect Blur"}},
        {"reflection file truncated",
         [](const fs::path&, const fs::path& c) {
             // The file still exists and no source has changed, so looking only at hashes and file
             // names would miss this.
             fs::path const file = c / "Lit&shaders%lit.frag.reflection";
             fs::resize_file(file, fs::file_size(file) / 2);
         },
         {"shaders/lit.frag for effect Lit"}},
        {"SPIR-V file cut by one byte",
         [](const fs::path&, const fs::path& c) {
             // One byte less leaves a size that is not a multiple of four, while the header at the
             // front is intact.
             fs::path const file = c / "Lit&shaders%mesh.vert";
             fs::resize_file(file, fs::file_size(file) - 1);
         },
         {"shaders/mesh.vert for effect Lit"}},
        {"SPIR-V file cut inside its header",
         [](const fs::path&, const fs::path& c) { fs::resize_file(c / "Blur&shaders%blur.comp", 8); },
         {"shaders/blur.comp for effect Blur"}},
        {"SPIR-V file overwritten with text",
         [](const fs::path&, const fs::path& c) {
             // These 19 bytes have neither the magic number nor the length of a full header.
             writeText(c / "Unlit&shaders%mesh.vert", "not a shader module");
         },
         {"shaders/mesh.vert for effect Unlit"}},
        {"hash file deleted", [](const fs::path&, const fs::path& c) { fs::remove(c / "hashfile"); },
         c_allStages},
        {"hash file garbage",
         [](const fs::path&, const fs::path& c) { writeText(c / "hashfile", "\x01\x02 garbage 12x Lit"); },
         c_allStages},
    };
    for (const ChangeCase& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case starts from fresh sources and an empty cache, so no edit carries over to the
        // next case. The cache folder has to be made again before the pass, which does not create
        // it.
        fs::remove_all(cacheDir);
        fs::remove_all(src);
        fs::create_directories(cacheDir);
        fs::copy(fs::path(MW_TEST_SOURCE_DIR) / "data" / "shadercache", src, fs::copy_options::recursive);
        // Fills the cache, so that whatever the next pass compiles is due to the change alone.
        ASSERT_TRUE(runPass().ok);

        test.change(src, fs::path(cacheDir));
        const PassResult pass = runPass();
        EXPECT_TRUE(pass.ok);
        EXPECT_EQ(pass.compiled, test.recompiled);
        // And the rebuilt cache is complete: a further pass finds nothing to do.
        EXPECT_TRUE(runPass().compiled.empty());
    }
}

TEST_F(ShaderCachePassTest, FailedCompileIsReportedLeavesNoFilesAndIsRetriedUntilFixed) {
    ASSERT_TRUE(runPass().ok);
    const std::string good = readText(src / "shaders/lighting.glsl");
    // Of the fixture's stages only lit.frag includes this header, so exactly one stage breaks.
    writeText(src / "shaders/lighting.glsl", good + "\nthis is not glsl;\n");

    // The compiler's own text goes to stderr, not to the log, so it is captured separately and
    // checked below.
    testing::internal::CaptureStderr();
    PassResult failed = runPass();
    const std::string compilerLog = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(failed.ok);
    // A stage counts as compiled when it is attempted, even if the attempt fails.
    EXPECT_EQ(failed.compiled, std::set<std::string>{"shaders/lit.frag for effect Lit"});
    EXPECT_TRUE(containsMessage(failed.messages, "Failed to compile shaders/lit.frag for effect Lit"));
    EXPECT_NE(compilerLog.find("Failed to"), std::string::npos);
    EXPECT_NE(compilerLog.find("ERROR"), std::string::npos) << compilerLog;
    // The first pass had written both files, so the failed compile must also remove the earlier,
    // good versions. Otherwise a stale module could still be loaded.
    EXPECT_FALSE(fs::exists(cacheFile("Lit&shaders%lit.frag")));
    EXPECT_FALSE(fs::exists(cacheFile("Lit&shaders%lit.frag.reflection")));
    // The other stages stay cached.
    EXPECT_TRUE(fs::exists(cacheFile("Unlit&shaders%unlit.frag")));

    // Still broken: compiled (and failing) again, not taken from the cache.
    testing::internal::CaptureStderr();
    // Nothing was edited since the last pass; only the earlier failure can cause this compile.
    failed = runPass();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.compiled, std::set<std::string>{"shaders/lit.frag for effect Lit"});

    // The sources are now byte for byte those of the first, successful pass. The stage must be
    // built all the same, since its files are gone.
    writeText(src / "shaders/lighting.glsl", good);
    const PassResult fixed = runPass();
    EXPECT_TRUE(fixed.ok);
    EXPECT_EQ(fixed.compiled, std::set<std::string>{"shaders/lit.frag for effect Lit"});
    EXPECT_TRUE(fs::exists(cacheFile("Lit&shaders%lit.frag.reflection")));
    EXPECT_TRUE(runPass().compiled.empty());
}

// a.glsl and b.glsl include each other. The guards end this for the compiler: cycle.frag, a.glsl,
// b.glsl, then a.glsl again with nothing left in it. The search for includes must come to an end
// too, and still reach every file in the ring.
TEST_F(ShaderCachePassTest, IncludeCycleEndsAndAChangeAnywhereInItIsFound) {
    writeText(src / "shaders/a.glsl",
              "#ifndef A_GLSL\n#define A_GLSL\n#include \"b.glsl\"\nfloat a() { return 1.0; }\n#endif\n");
    writeText(src / "shaders/b.glsl",
              "#ifndef B_GLSL\n#define B_GLSL\n#include \"a.glsl\"\nfloat b() { return 2.0; }\n#endif\n");
    writeText(src / "shaders/cycle.frag",
              "#version 450\n#include \"a.glsl\"\nlayout(location = 0) out vec4 color;\n"
              "void main() { color = vec4(a()); }\n");
    writeText(src / "shaders/other.frag",
              "#version 450\n#include \"b.glsl\"\nlayout(location = 0) out vec4 color;\n"
              "void main() { color = vec4(b()); }\n");
    // Replaces the fixture's description, so these two effects are the only ones in the pass.
    writeText(src / "effects.json", R"({"Cycle": {"fragmentShader": {"file": "shaders/cycle.frag"}},
                                       "Other": {"fragmentShader": {"file": "shaders/other.frag"}}})");
    ASSERT_TRUE(runPass().ok);
    EXPECT_TRUE(runPass().compiled.empty());

    writeText(src / "shaders/a.glsl", readText(src / "shaders/a.glsl") + "// edited\n");
    const PassResult pass = runPass();
    EXPECT_TRUE(pass.ok);
    // other.frag reaches a.glsl only through b.glsl.
    EXPECT_EQ(pass.compiled, (std::set<std::string>{"shaders/cycle.frag for effect Cycle",
                                                    "shaders/other.frag for effect Other"}));
}

TEST_F(ShaderCachePassTest, ExtraIncludeFolderIsSearchedAndWatched) {
    writeText(root / "extra/extra.glsl", "const float c_extra = 0.5;\n");
    writeText(src / "shaders/extra.frag",
              "#version 450\n#include \"extra.glsl\"\nlayout(location = 0) out vec4 color;\n"
              "void main() { color = vec4(c_extra); }\n");
    writeText(src / "effects.json", R"({"Extra": {"fragmentShader": {"file": "shaders/extra.frag"}}})");
    // Same form as cacheDir, with a trailing slash.
    const std::vector<std::string> extra = {(root / "extra").string() + "/"};

    testing::internal::CaptureStderr();
    // Shows first that the header is not found without the extra folder, so the success below is
    // due to that folder.
    const PassResult without = runPass();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(without.ok);

    ASSERT_TRUE(runPass(extra).ok);
    EXPECT_TRUE(runPass(extra).compiled.empty());
    // This header lies outside src, and a change to it must be noticed like any other.
    writeText(root / "extra/extra.glsl", "const float c_extra = 0.25;\n");
    EXPECT_EQ(runPass(extra).compiled, std::set<std::string>{"shaders/extra.frag for effect Extra"});
}

// Each case pairs one unusable effect with a good one. The pass as a whole fails, yet the good
// effect must still be compiled and written.
TEST_F(ShaderCachePassTest, UnusableDescriptionsFailThePassWithoutTouchingOtherEffects) {
    struct Case {
        const char* name;
        std::string json;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"effect name leaving the cache folder",
         R"({"../escape": {"fragmentShader": {"file": "shaders/unlit.frag"}},
             "Good": {"fragmentShader": {"file": "shaders/unlit.frag"}}})",
         "must not contain"},
        {"unknown stage key",
         R"({"Typo": {"fragmentShadr": {"file": "shaders/unlit.frag"}},
             "Good": {"fragmentShader": {"file": "shaders/unlit.frag"}}})",
         "has no known shader stage"},
        {"missing source file",
         R"({"Missing": {"fragmentShader": {"file": "shaders/missing.frag"}},
             "Good": {"fragmentShader": {"file": "shaders/unlit.frag"}}})",
         "Could not read shader source"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Empties the cache, so the files of Good checked below come from this case and not from
        // the one before.
        fs::remove_all(cacheDir);
        fs::create_directories(cacheDir);
        writeText(src / "effects.json", test.json);
        const PassResult pass = runPass();
        EXPECT_FALSE(pass.ok);
        EXPECT_TRUE(containsMessage(pass.messages, test.message));
        EXPECT_TRUE(fs::exists(cacheFile("Good&shaders%unlit.frag.reflection")));
        // Joined to the cache folder, "../escape" would lead from root/cache/ up to root/, so this
        // is where the file would land if the name were accepted.
        EXPECT_FALSE(fs::exists(root / "escape&shaders%unlit.frag"));
        // Not remembered as done.
        EXPECT_FALSE(runPass().ok);
    }
}

// The hash file separates its fields by white space. A path with "my shaders" in it would be read
// as a key ending in "my" with "shaders/plain.frag" as its hash, and reading would stop there.
// Such a path is left out, at the price of compiling the stage in every pass.
TEST_F(ShaderCachePassTest, PathWithWhiteSpaceIsCompiledEveryPassAndKeptOutOfTheHashFile) {
    writeText(src / "my shaders/plain.frag", readText(src / "shaders/unlit.frag"));
    writeText(src / "effects.json", R"({"Spaced": {"fragmentShader": {"file": "my shaders/plain.frag"}}})");
    const PassResult first = runPass();
    EXPECT_TRUE(first.ok);
    EXPECT_TRUE(containsMessage(first.messages, "white space"));
    EXPECT_EQ(readText(cacheFile("hashfile")).find("my shaders"), std::string::npos);
    EXPECT_TRUE(fs::exists(cacheFile("Spaced&my shaders%plain.frag")));

    EXPECT_EQ(runPass().compiled, std::set<std::string>{"my shaders/plain.frag for effect Spaced"});
    // The hash file still reads back in step.
    ShaderCache cache(cacheDir);
    // Goes through the steps by hand: the hash file is read before the shaders are compared with
    // it. One uncached shader is left, the one with the space in its path.
    ASSERT_TRUE(cache.readHashFile());
    EffectsParser parser;
    ASSERT_TRUE(parser.parse((src / "effects.json").string()));
    cache.collectUncachedShaders(parser.getEffects());
    EXPECT_EQ(cache.getUncachedShaders().size(), 1u);
}

TEST_F(ShaderCachePassTest, MalformedIncludeNearTheEndCountsAsChanged) {
    // "#include" as the last bytes of a comment: nothing follows the directive.
    writeText(src / "shaders/tail.frag", readText(src / "shaders/unlit.frag") + "// #include");
    writeText(src / "effects.json", R"({"Tail": {"fragmentShader": {"file": "shaders/tail.frag"}}})");
    // The directive stands in a comment, so the compiler ignores it and the pass succeeds.
    ASSERT_TRUE(runPass().ok);
    // No source has changed, but an include whose name cannot be read leaves the dependencies
    // unknown, so the stage is compiled again rather than taken from the cache.
    EXPECT_EQ(runPass().compiled, std::set<std::string>{"shaders/tail.frag for effect Tail"});
}

TEST_F(ShaderCachePassTest, HashFileReaderTakesPairsUntilOneDoesNotRead) {
    ShaderCache cache(cacheDir);
    // SetUp makes only the empty folder, so there is no hash file to read yet.
    EXPECT_FALSE(cache.readHashFile());
    // Read in order: a is 1, b is the largest 64-bit value, a becomes 3, then "x" is not a number
    // and reading ends, so d is not reached. The read still counts as a success with the pairs
    // taken so far.
    writeText(cacheFile("hashfile"), "a 1 b 18446744073709551615 a 3 c x d 4 ");
    ASSERT_TRUE(cache.readHashFile());
    EXPECT_TRUE(cache.isCached("a", 3)); // the last value of a repeated key
    EXPECT_FALSE(cache.isCached("a", 1));
    EXPECT_TRUE(cache.isCached("b", UINT64_MAX));
    // In C++ a failed number read sets the value to 0, so a reader that stored the pair anyway
    // would report c as cached with hash 0.
    EXPECT_FALSE(cache.isCached("c", 0));
    EXPECT_FALSE(cache.isCached("d", 4)); // after the pair that failed
}

TEST_F(ShaderCachePassTest, LoadingAMissingStageFailsAndLeavesTheOutputAlone) {
    EffectsParser parser;
    ASSERT_TRUE(parser.parse((src / "effects.json").string()));
    // Refers to data held by the parser, which therefore has to outlive it.
    const EffectsParser::Effect& effect = parser.getEffects().at("effects.json").front();
    ShaderCache cache(cacheDir);
    // Filled beforehand, so the check can tell an untouched output from one that was cleared.
    std::vector<uint8_t> code = {1, 2, 3};
    EXPECT_FALSE(cache.getShaderCode(effect, effect.shaders.front(), code));
    EXPECT_EQ(code, (std::vector<uint8_t>{1, 2, 3}));
    mwRenderer::ShaderReflection reflection;
    EXPECT_FALSE(cache.getShaderReflection(effect, effect.shaders.front(), reflection));
}

TEST_F(ShaderCachePassTest, UnwritableCacheFolderFailsThePass) {
    fs::remove_all(cacheDir); // the cache folder must exist; nothing creates it
    testing::internal::CaptureStderr();
    // The sources are intact and parse as usual; it is the writing of the results that fails.
    const PassResult pass = runPass();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(pass.ok);
    EXPECT_TRUE(containsMessage(pass.messages, "Could not write"));
}

} // namespace
