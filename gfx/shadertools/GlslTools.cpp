/*
 * Turns GLSL source into SPIR-V words in two steps that share one glslang shader object made by
 * the caller. The first step builds a preamble, expands includes and macros through an include
 * handler, moves the version line back to the front and parses the resulting text. The second
 * links that parsed shader and appends its words, so it depends on the parse having run on the
 * same object. Header texts loaded by the include handler stay on the heap until glslang hands
 * them back for release.
 */
#include "gfx/shadertools/GlslTools.h"

#include <glslang/SPIRV/GlslangToSpv.h>
#include <glslang/SPIRV/Logger.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace mwGfx::mwShaderTools {

namespace {

constexpr char kIncludeExtensionLine[] = "#extension GL_GOOGLE_include_directive : require";
// Applies to sources without a "#version" line. The calls below do not force it, so a version
// written in the shader wins.
constexpr int kDefaultVersion = 450;
// Or-ing the flags gives an integer, hence the cast. Preprocessing, parsing and linking all take
// this one value, so they apply the same Vulkan and SPIR-V rules.
constexpr EShMessages kMessages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);

void reportGlslangFailure(char const* what, glslang::TShader& shader) {
    std::cerr << what << "\n" << shader.getInfoLog() << "\n" << shader.getInfoDebugLog() << "\n";
}

// The preprocessed text starts with the preamble's extension lines, which glslang writes out ahead of the
// shader's "#version" line; parsed again, that text fails with "#version must occur first". Moves the
// version line to the front; the lines after it keep their numbers.
void hoistVersionLine(std::string& text) {
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = text.size();
        }
        std::string_view const line(text.data() + lineStart, lineEnd - lineStart);
        if (line.rfind("#version", 0) == 0) {
            if (lineStart != 0) {
                // The view points into text, which the erase below changes, so the line is copied
                // first. The extra 1 in the erase removes the newline, which a version line at the
                // very end of the text does not have.
                std::string const versionLine(line);
                text.erase(lineStart, lineEnd - lineStart + (lineEnd < text.size() ? 1 : 0));
                text.insert(0, versionLine + "\n");
            }
            return;
        }
        // Only the preamble's directives come before the version line.
        if (!line.empty() && line.rfind("#extension", 0) != 0) {
            // Other text came first, so there is no version line to move and the text stays as it
            // is.
            return;
        }
        // After a last line without a newline this is one past the size, which ends the loop.
        lineStart = lineEnd + 1;
    }
}

// Must run before preprocess and parse, since both read the environment from the shader. The stage
// is the one the caller created the shader with.
void setEnvironment(glslang::TShader& shader) {
    shader.setEnvInput(glslang::EShSourceGlsl, shader.getStage(), glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
}

} // namespace

// ---- include handler ----

void DirStackFileIncluder::pushExternalLocalDirectory(std::string const& directory) {
    directories_.push_back(directory);
}

glslang::TShader::Includer::IncludeResult* DirStackFileIncluder::tryOpen(std::string const& directory,
                                                                         char const* headerName) {
    // An empty directory leaves the header name as it is, so it is opened relative to the working
    // directory. Otherwise "shaders/lib" and "a.glsl" give "shaders/lib/a.glsl".
    std::string path = directory.empty() ? std::string(headerName) : directory + "/" + headerName;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return nullptr;
    }
    // IncludeResult keeps only a pointer and a length, so the text needs an owner that outlives
    // this call. The string is passed along as the user data, and releaseInclude deletes it.
    auto* contents = new std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // The resolved path becomes the includer name of nested includes.
    return new IncludeResult(path, contents->data(), contents->size(), contents);
}

glslang::TShader::Includer::IncludeResult*
DirStackFileIncluder::includeLocal(char const* headerName, char const* includerName, size_t) {
    // The includer name is empty for source text that was given to glslang without a name; such an
    // include goes straight to the folder list. For a nested include from "shaders/lib/a.glsl" the
    // folder tried first is "shaders/lib".
    if (includerName != nullptr && includerName[0] != '\0') {
        std::string const includer(includerName);
        size_t const slash = includer.find_last_of("/\\");
        std::string const folder = slash == std::string::npos ? std::string() : includer.substr(0, slash);
        if (IncludeResult* result = tryOpen(folder, headerName)) {
            return result;
        }
    }
    return includeSystem(headerName, includerName, 0);
}

glslang::TShader::Includer::IncludeResult* DirStackFileIncluder::includeSystem(char const* headerName,
                                                                               char const*, size_t) {
    for (std::string const& directory : directories_) {
        if (IncludeResult* result = tryOpen(directory, headerName)) {
            return result;
        }
    }
    // Null tells glslang that the header was not found, which makes the preprocessing fail.
    return nullptr;
}

void DirStackFileIncluder::releaseInclude(IncludeResult* result) {
    // A failed lookup yields null from this class, so null has to be accepted here as well.
    if (result == nullptr) {
        return;
    }
    // The user data is an untyped pointer, so the cast must name the very type that tryOpen
    // allocated.
    delete static_cast<std::string*>(result->userData);
    delete result;
}

// ---- helpers ----

namespace {

// The flag separates a file that cannot be opened from one that is empty, as both leave contents
// empty. Binary mode and the stream-buffer iterators keep every byte, including white space and
// line ends.
bool readShaderFile(std::string const& path, std::string& contents) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << "No such shader file!\n";
        contents.clear();
        return false;
    }
    contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

std::string readFileContents(std::string const& path) {
    std::string contents;
    readShaderFile(path, contents);
    return contents;
}

std::string getFilePath(std::string const& path) {
    size_t const slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::unique_ptr<DirStackFileIncluder> getDefaultIncluder(std::vector<std::string> const& paths) {
    auto includer = std::make_unique<DirStackFileIncluder>();
    for (std::string const& path : paths) {
        // A folder has to end in a slash to be kept whole: "assets/shaders/" gives
        // "assets/shaders", while "assets/shaders" gives "assets". The path of a shader file gives
        // the folder it lies in.
        includer->pushExternalLocalDirectory(getFilePath(path));
    }
    return includer;
}

TBuiltInResource getDefaultResource() {
    // Zero first: the record has more fields than are given values here; each is assigned by name.
    TBuiltInResource r;
    std::memset(&r, 0, sizeof(r));
    r.maxLights = 32;
    r.maxClipPlanes = 6;
    r.maxTextureUnits = 32;
    r.maxTextureCoords = 32;
    r.maxVertexAttribs = 64;
    r.maxVertexUniformComponents = 4096;
    r.maxVaryingFloats = 64;
    r.maxVertexTextureImageUnits = 32;
    r.maxCombinedTextureImageUnits = 80;
    r.maxTextureImageUnits = 32;
    r.maxFragmentUniformComponents = 4096;
    r.maxDrawBuffers = 32;
    r.maxVertexUniformVectors = 128;
    r.maxVaryingVectors = 8;
    r.maxFragmentUniformVectors = 16;
    r.maxVertexOutputVectors = 16;
    r.maxFragmentInputVectors = 15;
    // The two offset limits form a signed range, here -8 to 7, so the minimum is negative.
    r.minProgramTexelOffset = -8;
    r.maxProgramTexelOffset = 7;
    r.maxClipDistances = 8;
    r.maxComputeWorkGroupCountX = 65535;
    r.maxComputeWorkGroupCountY = 65535;
    r.maxComputeWorkGroupCountZ = 65535;
    r.maxComputeWorkGroupSizeX = 1024;
    r.maxComputeWorkGroupSizeY = 1024;
    r.maxComputeWorkGroupSizeZ = 64;
    r.maxComputeUniformComponents = 1024;
    r.maxComputeTextureImageUnits = 16;
    r.maxComputeImageUniforms = 8;
    r.maxComputeAtomicCounters = 8;
    r.maxComputeAtomicCounterBuffers = 1;
    r.maxVaryingComponents = 60;
    r.maxVertexOutputComponents = 64;
    r.maxGeometryInputComponents = 64;
    r.maxGeometryOutputComponents = 128;
    r.maxFragmentInputComponents = 128;
    r.maxImageUnits = 8;
    r.maxCombinedImageUnitsAndFragmentOutputs = 8;
    r.maxCombinedShaderOutputResources = 8;
    r.maxImageSamples = 0;
    r.maxVertexImageUniforms = 0;
    r.maxTessControlImageUniforms = 0;
    r.maxTessEvaluationImageUniforms = 0;
    r.maxGeometryImageUniforms = 0;
    r.maxFragmentImageUniforms = 8;
    r.maxCombinedImageUniforms = 8;
    r.maxGeometryTextureImageUnits = 16;
    r.maxGeometryOutputVertices = 256;
    r.maxGeometryTotalOutputComponents = 1024;
    r.maxGeometryUniformComponents = 1024;
    r.maxGeometryVaryingComponents = 64;
    r.maxTessControlInputComponents = 128;
    r.maxTessControlOutputComponents = 128;
    r.maxTessControlTextureImageUnits = 16;
    r.maxTessControlUniformComponents = 1024;
    r.maxTessControlTotalOutputComponents = 4096;
    r.maxTessEvaluationInputComponents = 128;
    r.maxTessEvaluationOutputComponents = 128;
    r.maxTessEvaluationTextureImageUnits = 16;
    r.maxTessEvaluationUniformComponents = 1024;
    r.maxTessPatchComponents = 120;
    r.maxPatchVertices = 32;
    r.maxTessGenLevel = 64;
    r.maxViewports = 16;
    // A limit of 0 leaves a stage without the feature. Among the graphics stages only the fragment
    // stage gets atomic counters, so the combined limits equal the fragment ones.
    r.maxVertexAtomicCounters = 0;
    r.maxTessControlAtomicCounters = 0;
    r.maxTessEvaluationAtomicCounters = 0;
    r.maxGeometryAtomicCounters = 0;
    r.maxFragmentAtomicCounters = 8;
    r.maxCombinedAtomicCounters = 8;
    r.maxAtomicCounterBindings = 1;
    r.maxVertexAtomicCounterBuffers = 0;
    r.maxTessControlAtomicCounterBuffers = 0;
    r.maxTessEvaluationAtomicCounterBuffers = 0;
    r.maxGeometryAtomicCounterBuffers = 0;
    r.maxFragmentAtomicCounterBuffers = 1;
    r.maxCombinedAtomicCounterBuffers = 1;
    r.maxAtomicCounterBufferSize = 16384;
    r.maxTransformFeedbackBuffers = 4;
    r.maxTransformFeedbackInterleavedComponents = 64;
    r.maxCullDistances = 8;
    r.maxCombinedClipAndCullDistances = 8;
    r.maxSamples = 4;
    // Mesh- and task-shader limits stay 0. Dual-source blending keeps glslang's own default of one
    // draw buffer: with 0 no shader could use it.
    r.maxDualSourceDrawBuffersEXT = 1;

    // In this group true allows the construct. The memset above left the flags false, so one that
    // is not set here would stay forbidden.
    r.limits.nonInductiveForLoops = true;
    r.limits.whileLoops = true;
    r.limits.doWhileLoops = true;
    r.limits.generalUniformIndexing = true;
    r.limits.generalAttributeMatrixVectorIndexing = true;
    r.limits.generalVaryingIndexing = true;
    r.limits.generalSamplerIndexing = true;
    r.limits.generalVariableIndexing = true;
    r.limits.generalConstantMatrixVectorIndexing = true;
    return r;
}

bool codeRequiresExtension(char const* code) {
    // This is a plain text search. An "#include" inside a comment counts too, and an extension
    // line with other spacing is not recognised, so the preamble then adds its own.
    std::string_view const text(code);
    return text.find("#include") != std::string_view::npos &&
           text.find(kIncludeExtensionLine) == std::string_view::npos;
}

std::string createPreamble(char const* code, char const* const* extensionLines, uint64_t extensionCount,
                           char const* const* defineLines, uint64_t defineCount, bool addIncludeExtension) {
    std::string preamble;
    if (addIncludeExtension && codeRequiresExtension(code)) {
        preamble += kIncludeExtensionLine;
        preamble += "\n";
    }
    // With a count of 0 the array is not read and may be null. Entries are complete directive
    // lines without a line end.
    for (uint64_t i = 0; i < extensionCount; ++i) {
        preamble += extensionLines[i];
        preamble += "\n";
    }
    for (uint64_t i = 0; i < defineCount; ++i) {
        preamble += defineLines[i];
        preamble += "\n";
    }
    return preamble;
}

// ---- compilation ----

namespace {

// glslang's process state (its built-in symbol tables) is set up once and kept until the process ends.
// Finalising it after each call would free the tables that a shader parsed in one call still points
// at when a later call links it.
void ensureGlslangProcess() {
    struct Process {
        Process() { glslang::InitializeProcess(); }
        ~Process() { glslang::FinalizeProcess(); }
    };
    // A local static is initialised once even when several threads arrive together, and its
    // destructor runs at process exit.
    static Process process;
}

} // namespace

bool preProcessShaderCode(char const* code, glslang::TShader::Includer& includer,
                          char const* const* extensionLines, uint64_t extensionCount,
                          char const* const* defineLines, uint64_t defineCount, glslang::TShader& shader,
                          bool addIncludeExtension) {
    ensureGlslangProcess();
    bool result = true;

    shader.setStrings(&code, 1);
    std::string const preamble =
        createPreamble(code, extensionLines, extensionCount, defineLines, defineCount, addIncludeExtension);
    // glslang stores the pointer and not the text, so the preamble string has to live until the
    // parse below is done.
    shader.setPreamble(preamble.c_str());
    setEnvironment(shader);
    TBuiltInResource const resources = getDefaultResource();

    std::string preprocessed;
    if (!shader.preprocess(&resources, kDefaultVersion, ENoProfile, false, false, kMessages, &preprocessed,
                           includer)) {
        reportGlslangFailure("Failed to preprocess shader code!", shader);
        // The parse still runs after this, so its messages are logged as well; the result stays
        // false whatever the parse gives.
        result = false;
    }

    hoistVersionLine(preprocessed);
    char const* preprocessedText = preprocessed.c_str();
    // Replaces the original source, so that the parse reads the text with includes and macros
    // already expanded.
    shader.setStrings(&preprocessedText, 1);
    // No include should be left after preprocessing, so the parse gets a handler that resolves
    // none.
    glslang::TShader::ForbidIncluder forbid;
    if (!shader.parse(&resources, kDefaultVersion, ENoProfile, false, false, kMessages, forbid)) {
        reportGlslangFailure("Failed to parse glsl code!", shader);
        result = false;
    }
    return result;
}

bool preProcessShaderCodeFromFile(char const* path, glslang::TShader::Includer& includer,
                                  char const* const* extensionLines, uint64_t extensionCount,
                                  char const* const* defineLines, uint64_t defineCount,
                                  glslang::TShader& shader, bool addIncludeExtension) {
    // A missing file is a failure, not an empty shader.
    std::string code;
    if (!readShaderFile(path, code)) {
        return false;
    }
    // The path is not passed on, so the includes written in this file are searched in the
    // includer's own folders. The file's folder has to be among them for headers beside it to be
    // found, which getDefaultIncluder arranges when given this path.
    return preProcessShaderCode(code.c_str(), includer, extensionLines, extensionCount, defineLines,
                                defineCount, shader, addIncludeExtension);
}

bool generateSpirv(glslang::TShader& shader, std::vector<uint32_t>& words) {
    ensureGlslangProcess();
    bool result = false;
    {
        // The program keeps a pointer to the shader and must be destroyed before it. The inner
        // scope ends the program here, while the caller still holds the shader.
        glslang::TProgram program;
        program.addShader(&shader);
        if (program.link(kMessages)) {
            glslang::SpvOptions options;
            spv::SpvBuildLogger logger;
            std::vector<unsigned int> spirv;
            glslang::GlslangToSpv(*program.getIntermediate(shader.getStage()), spirv, &logger, &options);
            // Appends, so words already in the vector stay in front. A failed link leaves the
            // vector unchanged.
            words.insert(words.end(), spirv.begin(), spirv.end());
            result = true;
        } else {
            // Link errors are in the program's log, not the shader's.
            std::cerr << "Failed to link glsl\n"
                      << shader.getInfoLog() << "\n"
                      << shader.getInfoDebugLog() << "\n"
                      << program.getInfoLog() << "\n";
        }
    }
    return result;
}

void releaseSpirvMemory(uint32_t*& words) {
    // Deleting null does nothing, so a second call with the same pointer has no effect.
    delete[] words;
    words = nullptr;
}

} // namespace mwGfx::mwShaderTools
