/*
 * Runs the GLSL front end from source text to SPIR-V words and checks both the results and the
 * messages written to standard error. Most tests go through compile(), which calls
 * preProcessShaderCode and then, if that succeeded, generateSpirv on the same TShader. The shader
 * object carries the parsed state from the first call to the second, so it has to outlive both.
 * Sources come from fixture files by way of dataPath, or are written inline where a test depends
 * on one particular line. The helpers for preambles, paths, file reading, includes and memory
 * release are also called directly.
 */
#include "gfx/shadertools/GlslTools.h"

#include "shadertools_fixtures.h"

#include <gtest/gtest.h>

using namespace mwGfx::mwShaderTools;
using namespace shadertools_test;

namespace {

// Shared by the expected preamble text and by a source that already carries the directive, so both
// use exactly the same spelling.
constexpr char kIncludeLine[] = "#extension GL_GOOGLE_include_directive : require";

// The two flags tell which step failed. When preprocessed is false the second step was not run, so
// generated is false and words is empty.
struct Compiled {
    bool preprocessed = false;
    bool generated = false;
    std::vector<uint32_t> words;
    std::string errors; // standard error of both steps
};

// The includer and the line pointers are borrowed for the duration of the call. Empty vectors are
// passed with a count of 0. The final argument to preProcessShaderCode is fixed at true, so a test
// that needs the include directive left out must call that function itself.
Compiled compile(EShLanguage stage, std::string const& source, glslang::TShader::Includer& includer,
                 std::vector<char const*> const& extensions = {},
                 std::vector<char const*> const& defines = {}) {
    Compiled result;
    glslang::TShader shader(stage);
    // GoogleTest allows one stderr capture at a time, so a test must not hold its own capture open
    // while calling this helper. The capture spans both steps and is closed whether or not the
    // second one runs.
    testing::internal::CaptureStderr();
    result.preprocessed = preProcessShaderCode(source.c_str(), includer, extensions.data(), extensions.size(),
                                               defines.data(), defines.size(), shader, true);
    if (result.preprocessed) {
        result.generated = generateSpirv(shader, result.words);
    }
    result.errors = testing::internal::GetCapturedStderr();
    return result;
}

// The answer is true only when the code has an include and lacks the directive line. Code without
// an include, even an empty string, needs nothing.
TEST(GlslTools, CodeRequiresExtension) {
    struct {
        char const* code;
        bool expected;
    } const table[] = {
        {"#include \"a.glsl\"\nvoid main() {}\n", true},
        {"#extension GL_GOOGLE_include_directive : require\n#include \"a.glsl\"\n", false},
        {"void main() {}\n", false},
        {"", false},
    };
    for (auto const& row : table) {
        EXPECT_EQ(codeRequiresExtension(row.code), row.expected) << row.code;
    }
}

TEST(GlslTools, CreatePreamble) {
    char const* extensions[] = {"#extension GL_EXT_samplerless_texture_functions : enable"};
    // The trailing space after SHADOWS is deliberate: it has to reappear before the newline in the
    // expected text, which shows that lines are copied unchanged.
    char const* defines[] = {"#define SHADOWS ", "#define COUNT 4"};
    struct {
        char const* code;
        bool addIncludeExtension;
        uint64_t extensionCount;
        uint64_t defineCount;
        // The expected order is the include directive, then the extension lines, then the defines,
        // each ended by a newline.
        std::string expected;
    } const table[] = {
        {"#include \"a.glsl\"", true, 1, 2,
         std::string(kIncludeLine) + "\n" + extensions[0] + "\n#define SHADOWS \n#define COUNT 4\n"},
        {"#include \"a.glsl\"", false, 1, 2,
         std::string(extensions[0]) + "\n#define SHADOWS \n#define COUNT 4\n"},
        {"void main() {}", true, 0, 1, "#define SHADOWS \n"},
        {"void main() {}", true, 0, 0, ""},
    };
    // The counts, not the arrays, decide how much is read: the third row passes the same arrays
    // with counts 0 and 1 and gets just the SHADOWS line. That row also asks for the include
    // directive but does not get it, because its code includes nothing.
    for (auto const& row : table) {
        EXPECT_EQ(createPreamble(row.code, extensions, row.extensionCount, defines, row.defineCount,
                                 row.addIncludeExtension),
                  row.expected)
            << row.code;
    }
}

// The path is cut at its last separator, whether slash or backslash, so "mixed\dir/a.glsl" gives
// "mixed\dir". A path without a separator comes back whole, which means that "a.glsl" yields a
// file name rather than an empty folder.
TEST(GlslTools, GetFilePath) {
    struct {
        char const* path;
        char const* folder;
    } const table[] = {
        {"shaders/common/a.glsl", "shaders/common"},
        {"a.glsl", "a.glsl"},
        {"c:\\s\\a.glsl", "c:\\s"},
        {"shaders/", "shaders"},
        {"mixed\\dir/a.glsl", "mixed\\dir"},
        {"", ""},
    };
    for (auto const& row : table) {
        EXPECT_EQ(getFilePath(row.path), row.folder) << row.path;
    }
}

// The text is returned byte for byte, including the final newline.
TEST(GlslTools, ReadFileContents) {
    std::string const text = readFileContents(dataPath("include/sub/inner.glsl"));
    EXPECT_EQ(text, "float innerValue() {\n    return 0.5;\n}\n");

    testing::internal::CaptureStderr();
    // A missing file gives an empty string, the same value an empty file would give, so the
    // message is the only sign of the failure.
    EXPECT_EQ(readFileContents(dataPath("no_such_file.glsl")), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No such shader file!\n");
}

TEST(GlslTools, DefaultResourceLimits) {
    TBuiltInResource const r = getDefaultResource();
    // Spot checks across the whole record catch a value list that has slipped by a field.
    EXPECT_EQ(r.maxLights, 32);
    EXPECT_EQ(r.maxVertexAttribs, 64);
    EXPECT_EQ(r.minProgramTexelOffset, -8);
    EXPECT_EQ(r.maxProgramTexelOffset, 7);
    EXPECT_EQ(r.maxComputeWorkGroupCountX, 65535);
    EXPECT_EQ(r.maxComputeWorkGroupSizeX, 1024);
    EXPECT_EQ(r.maxComputeWorkGroupSizeZ, 64);
    EXPECT_EQ(r.maxFragmentImageUniforms, 8);
    EXPECT_EQ(r.maxGeometryOutputVertices, 256);
    EXPECT_EQ(r.maxTessPatchComponents, 120);
    EXPECT_EQ(r.maxPatchVertices, 32);
    EXPECT_EQ(r.maxAtomicCounterBufferSize, 16384);
    EXPECT_EQ(r.maxSamples, 4);
    EXPECT_EQ(r.maxMeshOutputVerticesNV, 0);
    EXPECT_EQ(r.maxTaskWorkGroupSizeZ_EXT, 0);
    EXPECT_EQ(r.maxDualSourceDrawBuffersEXT, 1);
    EXPECT_TRUE(r.limits.nonInductiveForLoops);
    EXPECT_TRUE(r.limits.generalConstantMatrixVectorIndexing);

    // The limits are the ones the compiler checks.
    auto includer = getDefaultIncluder({});
    // The two sources differ only in local_size_z. 64 equals the maxComputeWorkGroupSizeZ checked
    // above and 65 is one past it, so the pair shows that this very record reaches the parser.
    std::string const within =
        "#version 450\nlayout(local_size_x = 1, local_size_y = 1, local_size_z = 64) in;\n"
        "void main() {}\n";
    std::string const beyond =
        "#version 450\nlayout(local_size_x = 1, local_size_y = 1, local_size_z = 65) in;\n"
        "void main() {}\n";
    EXPECT_TRUE(compile(EShLangCompute, within, *includer).generated);
    Compiled const tooLarge = compile(EShLangCompute, beyond, *includer);
    // The limit is enforced while parsing, which belongs to the first call, so preprocessed is the
    // flag that turns false.
    EXPECT_FALSE(tooLarge.preprocessed);
    EXPECT_NE(tooLarge.errors.find("Failed to parse glsl code!"), std::string::npos) << tooLarge.errors;
}

TEST(GlslTools, CompilesToSpirv) {
    auto includer = getDefaultIncluder({});
    Compiled const c = compile(EShLangFragment, readFileContents(dataPath("no_resources.frag")), *includer);
    EXPECT_TRUE(c.preprocessed);
    EXPECT_TRUE(c.generated);
    EXPECT_TRUE(c.errors.empty()) << c.errors;
    // A SPIR-V header takes five words, so more than five means that at least one instruction
    // follows. This is an ASSERT because the next lines index into the vector.
    ASSERT_GT(c.words.size(), 5u);
    EXPECT_EQ(c.words[0], 0x07230203u); // SPIR-V magic
    EXPECT_EQ(c.words[1], 0x00010000u); // version 1.0

    // Words are appended.
    glslang::TShader shader(EShLangFragment);
    std::string const source = readFileContents(dataPath("no_resources.frag"));
    // The two steps are called by hand here because compile() starts with an empty vector and
    // could not show what happens to existing contents.
    ASSERT_TRUE(preProcessShaderCode(source.c_str(), *includer, nullptr, 0, nullptr, 0, shader, true));
    std::vector<uint32_t> words = {7, 8};
    ASSERT_TRUE(generateSpirv(shader, words));
    // The two words placed beforehand stay in front, which moves the magic number from index 0 to
    // index 2. A caller that reuses a vector must clear it first.
    EXPECT_EQ(words.size(), c.words.size() + 2);
    EXPECT_EQ(words[0], 7u);
    EXPECT_EQ(words[2], 0x07230203u);
}

// Every stage survives the split into a preprocess-and-parse call and a separate link call: the
// compiler's state must outlive the first call (a tessellation-control shader used to read freed memory).
TEST(GlslTools, EveryStageCompilesAcrossTheTwoCalls) {
    // The stage is taken from the fixture's name through stageOf, so adding a stage to this test
    // needs just a file with a fitting extension.
    for (char const* name : {"reflect_vertex.vert", "no_resources.frag", "workgroup.comp", "patch.tesc"}) {
        auto includer = getDefaultIncluder({});
        Compiled const c = compile(stageOf(name), readFileContents(dataPath(name)), *includer);
        EXPECT_TRUE(c.preprocessed) << name;
        EXPECT_TRUE(c.generated) << name << ": " << c.errors;
        ASSERT_GT(c.words.size(), 5u) << name;
        EXPECT_EQ(c.words[0], 0x07230203u) << name;
    }
}

TEST(GlslTools, IncludesAreResolvedThroughTheFolderList) {
    std::string const source = readFileContents(dataPath("include_main.frag"));

    // "common.glsl" is found in the include folder; its own include "sub/inner.glsl" next to it.
    auto includer = getDefaultIncluder({dataPath("include/")});
    // Checking generated is enough, since it can be true only after the first step has succeeded.
    Compiled const found = compile(EShLangFragment, source, *includer);
    EXPECT_TRUE(found.generated) << found.errors;

    // Folders are searched in order; a folder without the file is passed over.
    auto second = getDefaultIncluder({dataPath("missing_folder/x"), dataPath("include/x")});
    // The last component of each entry is dropped, so "include/x" and "include/" both name the
    // folder "include". An entry without the trailing slash would lose the folder itself.
    EXPECT_EQ(second->externalLocalDirectories(),
              (std::vector<std::string>{dataPath("missing_folder"), dataPath("include")}));
    EXPECT_TRUE(compile(EShLangFragment, source, *second).generated);

    // Without the folder the include is not found: preprocessing fails with glslang's message.
    auto none = getDefaultIncluder({dataPath("reflect_vertex.vert")});
    // The fixture path is reduced to the folder that holds it, and "common.glsl" is not found from
    // there.
    Compiled const notFound = compile(EShLangFragment, source, *none);
    EXPECT_FALSE(notFound.preprocessed);
    EXPECT_TRUE(notFound.words.empty());
    EXPECT_NE(notFound.errors.find("Failed to preprocess shader code!"), std::string::npos)
        << notFound.errors;
    EXPECT_NE(notFound.errors.find("common.glsl"), std::string::npos) << notFound.errors;

    // Here the include folder is on the list but the requested file is not in it, so the log must
    // name that file.
    Compiled const missing =
        compile(EShLangFragment, readFileContents(dataPath("include_missing.frag")), *includer);
    EXPECT_FALSE(missing.preprocessed);
    EXPECT_NE(missing.errors.find("does_not_exist.glsl"), std::string::npos) << missing.errors;
}

TEST(GlslTools, IncludeWithoutTheExtensionNeedsThePreambleLine) {
    std::string const source = readFileContents(dataPath("include_main.frag"));
    auto includer = getDefaultIncluder({dataPath("include/")});
    glslang::TShader shader(EShLangFragment);
    testing::internal::CaptureStderr();
    // The source and folder list are the ones that compile in the previous test. Only the last
    // argument differs, so the failure can be put down to the directive being left out.
    bool const ok = preProcessShaderCode(source.c_str(), *includer, nullptr, 0, nullptr, 0, shader, false);
    std::string const errors = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(errors.find("GL_GOOGLE_include_directive"), std::string::npos) << errors;
}

TEST(GlslTools, DefineAndExtensionLinesReachTheCompiler) {
    auto includer = getDefaultIncluder({});
    std::string const source = readFileContents(dataPath("requires_define.comp"));

    // The shader refuses to build without COUNT. The same source is then compiled again with the
    // define, so the added line alone accounts for the change.
    Compiled const without = compile(EShLangCompute, source, *includer);
    EXPECT_FALSE(without.preprocessed);
    EXPECT_NE(without.errors.find("COUNT must be defined"), std::string::npos) << without.errors;

    Compiled const with = compile(EShLangCompute, source, *includer, {}, {"#define COUNT 4"});
    EXPECT_TRUE(with.generated) << with.errors;

    // texelFetch on a texture2D without a sampler needs the extension.
    std::string const samplerless = "#version 450\nlayout(set = 0, binding = 0) uniform texture2D t;\n"
                                    "layout(location = 0) out vec4 c;\n"
                                    "void main() { c = texelFetch(t, ivec2(0), 0); }\n";
    // The failure comes first to prove that the extension is really required; otherwise the
    // success after it would say nothing about the extension line arriving.
    EXPECT_FALSE(compile(EShLangFragment, samplerless, *includer).preprocessed);
    Compiled const extended = compile(EShLangFragment, samplerless, *includer,
                                      {"#extension GL_EXT_samplerless_texture_functions : enable"});
    EXPECT_TRUE(extended.generated) << extended.errors;
}

TEST(GlslTools, PreambleLinesWorkWhereverTheVersionLineIs) {
    auto includer = getDefaultIncluder({dataPath("include/")});
    // The body uses COUNT, so a source compiles only if the define lines took effect before it,
    // wherever its version line stands.
    char const* const body = "layout(location = 0) out vec4 c;\nvoid main() { c = vec4(COUNT); }\n";
    // GLSL allows only comments and white space ahead of #version, so added lines cannot simply be
    // put in front of the text. The last source already has the include directive and must still
    // compile when the other lines are added.
    std::string const sources[] = {
        std::string("#version 450\n") + body,
        std::string("// leading comment\n\n#version 450 core\n") + body,
        std::string(body), // no version line: the default 450
        std::string("#version 450\n#include \"sub/inner.glsl\"\n") + body,
        std::string("#version 450\n") + kIncludeLine + "\n#include \"sub/inner.glsl\"\n" + body,
    };
    for (std::string const& source : sources) {
        Compiled const c =
            compile(EShLangFragment, source, *includer,
                    {"#extension GL_EXT_samplerless_texture_functions : enable"}, {"#define COUNT 2"});
        EXPECT_TRUE(c.generated) << source << "\n" << c.errors;
    }
}

TEST(GlslTools, ErrorsAreReportedWithTheirLog) {
    auto includer = getDefaultIncluder({});
    Compiled const syntax =
        compile(EShLangFragment, readFileContents(dataPath("syntax_error.frag")), *includer);
    EXPECT_FALSE(syntax.preprocessed);
    EXPECT_NE(syntax.errors.find("Failed to parse glsl code!"), std::string::npos) << syntax.errors;
    EXPECT_NE(syntax.errors.find("ERROR: 0:6"), std::string::npos) << syntax.errors;

    // A shader without main parses but does not link.
    glslang::TShader shader(EShLangFragment);
    char const* const noMain = "#version 450\nfloat f() { return 1.0; }\n";
    ASSERT_TRUE(preProcessShaderCode(noMain, *includer, nullptr, 0, nullptr, 0, shader, true));
    std::vector<uint32_t> words;
    // The capture begins after parsing, so the text checked below can come only from the link
    // step.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(generateSpirv(shader, words));
    std::string const linkErrors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(words.empty());
    // Searching backwards from position 0 can match only at the very start, so this demands that
    // the log begins with the headline, with glslang's own message after it.
    EXPECT_EQ(linkErrors.rfind("Failed to link glsl\n", 0), 0u) << linkErrors;
    EXPECT_NE(linkErrors.find("Missing entry point"), std::string::npos) << linkErrors;
}

TEST(GlslTools, PreprocessFromFile) {
    auto includer = getDefaultIncluder({dataPath("include/")});
    glslang::TShader shader(EShLangFragment);
    EXPECT_TRUE(preProcessShaderCodeFromFile(dataPath("include_main.frag").c_str(), *includer, nullptr, 0,
                                             nullptr, 0, shader, true));

    // A second shader object keeps the parsed state of the successful call out of the failing one.
    glslang::TShader missing(EShLangFragment);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(preProcessShaderCodeFromFile(dataPath("nothing_here.frag").c_str(), *includer, nullptr, 0,
                                              nullptr, 0, missing, true));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No such shader file!"), std::string::npos);
}

TEST(GlslTools, IncluderReleasesWhatItReturns) {
    DirStackFileIncluder includer;
    // The folder is pushed without a trailing slash. The header name checked below is that folder,
    // a slash and the requested name.
    includer.pushExternalLocalDirectory(dataPath("include"));
    auto* result = includer.includeSystem("sub/inner.glsl", "", 1);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->headerName, dataPath("include") + "/sub/inner.glsl");
    // The string is built from pointer and length because the header data need not end in a null
    // character.
    EXPECT_EQ(std::string(result->headerData, result->headerLength),
              readFileContents(dataPath("include/sub/inner.glsl")));
    // The result must be handed back to the includer, and its data must not be read afterwards.
    // Releasing null is accepted too.
    includer.releaseInclude(result);
    includer.releaseInclude(nullptr);
    // The file lies in "sub", not directly in the pushed folder, so the search fails and reports
    // that with null.
    EXPECT_EQ(includer.includeLocal("inner.glsl", "", 1), nullptr);
}

// The pointer is passed by reference and set to null after the array is freed, so a second call
// finds nothing to free.
TEST(GlslTools, ReleaseSpirvMemory) {
    uint32_t* words = new uint32_t[4]{1, 2, 3, 4};
    releaseSpirvMemory(words);
    EXPECT_EQ(words, nullptr);
    releaseSpirvMemory(words);
    EXPECT_EQ(words, nullptr);
}

} // namespace
