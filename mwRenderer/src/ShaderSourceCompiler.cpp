/*
 * Turns the GLSL of one stage into SPIR-V through glslang, and supplies a stock includer that
 * reads files. parseToSpirv maps the stage, rewrites definitions and extensions as directive
 * lines, then runs preprocessAndGenerate between one glslang initialise and finalise pair.
 * Preprocessing gets its includes either from the caller's ShaderIncluder, adapted by
 * ShaderIncluderWrapper, or from a folder-list handler built from the include paths. The
 * preprocessed shader object then goes to generateSpirv together with the output word list.
 */
#include "mwRenderer/src/ShaderSourceCompiler.h"

#include <cstdio>
#include <memory>
#include <string_view>
#include <string>

#include <glslang/Public/ShaderLang.h>

#include "gfx/shadertools/GlslTools.h"

namespace mwRenderer {

namespace {

// Buffers come from new[] in readFile and go back through delete[] in release, so the two must
// change together. Directory names are copied at construction; the caller's array need not live
// on.
class DefaultIncluder final : public ShaderIncluder {
public:
    DefaultIncluder(char const** paths, uint64_t count) {
        includeDirectories.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
            includeDirectories.emplace_back(paths[i]);
        }
    }

    // With the directory "shaders/" the name "common.glsl" is tried as "shaders/common.glsl"; the
    // directory "shaders" would give "shaderscommon.glsl". The open here is only a probe, as
    // readFile opens the file again.
    char* readSystem(char const* name, uint64_t& size) override {
        for (std::string const& directory : includeDirectories) {
            std::string const path = directory + name;
            if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
                std::fclose(probe);
                // The first directory that has the file decides, even when reading it fails.
                return readFile(path, size);
            }
        }
        size = 0;
        return nullptr;
    }

    char* readLocal(char const* name, uint64_t& size) override { return readFile(localFolder + name, size); }

    void release(char* data) override { delete[] data; }

    // Measures the file by seeking to its end, then reads it in one piece. Any failed step gives
    // null and size 0. An empty file gives a non-null buffer with size 0, so test the pointer, not
    // the size, to detect failure.
    char* readFile(std::string const& path, uint64_t& size) {
        size = 0;
        // Binary mode keeps the length from ftell equal to the bytes fread delivers; line-end
        // translation in text mode on Windows would make the read look short.
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            return nullptr;
        }
        char* data = nullptr;
        if (std::fseek(file, 0, SEEK_END) == 0) {
            long const length = std::ftell(file);
            // ftell reports failure as -1, which must not reach the size_t cast below, where it
            // would become a huge allocation.
            if (length >= 0 && std::fseek(file, 0, SEEK_SET) == 0) {
                data = new char[static_cast<size_t>(length)];
                if (std::fread(data, 1, static_cast<size_t>(length), file) == static_cast<size_t>(length)) {
                    size = static_cast<uint64_t>(length);
                } else {
                    delete[] data;
                    data = nullptr;
                }
            }
        }
        std::fclose(file);
        return data;
    }

private:
    std::string localFolder;
    std::vector<std::string> includeDirectories;
};

// Presents a ShaderIncluder to glslang for the length of one compilation.
class ShaderIncluderWrapper final : public glslang::TShader::Includer {
public:
    // The includer is borrowed and must outlive every result handed to glslang, because
    // releaseInclude calls back into it.
    explicit ShaderIncluderWrapper(ShaderIncluder* includer) : includer(includer) {}

    // The including file's name and the nesting depth are ignored, so a nested include is looked
    // up just like a top-level one.
    IncludeResult* includeSystem(char const* headerName, char const*, size_t) override {
        uint64_t size = 0;
        char* data = includer->readSystem(headerName, size);
        return wrap(headerName, data, size);
    }

    IncludeResult* includeLocal(char const* headerName, char const*, size_t) override {
        uint64_t size = 0;
        char* data = includer->readLocal(headerName, size);
        return wrap(headerName, data, size);
    }

    void releaseInclude(IncludeResult* result) override {
        if (result == nullptr) {
            return;
        }
        // The buffer pointer is stored in the result, so it has to be read before the result is
        // deleted.
        includer->release(static_cast<char*>(result->userData));
        delete result;
    }

private:
    // The buffer is passed twice: as the header text, and as userData, from which releaseInclude
    // recovers a non-const pointer. The size is needed because the text has no terminating zero.
    // Null tells glslang that the include was not found.
    static IncludeResult* wrap(char const* headerName, char* data, uint64_t size) {
        if (data == nullptr) {
            return nullptr;
        }
        return new IncludeResult(headerName, data, static_cast<size_t>(size), data);
    }

    ShaderIncluder* includer;
};

// Compares the whole flag value, so vertex and fragment combined match no case and give false. The
// language is then left unset and must not be read.
bool toGlslangStage(mwGfx::MwShaderStageFlags stage, EShLanguage& language) {
    switch (stage) {
    case mwGfx::MW_SHADER_STAGE_VERTEX:
        language = EShLangVertex;
        return true;
    case mwGfx::MW_SHADER_STAGE_TESSELLATION_CONTROL:
        language = EShLangTessControl;
        return true;
    case mwGfx::MW_SHADER_STAGE_TESSELLATION_EVALUATION:
        language = EShLangTessEvaluation;
        return true;
    case mwGfx::MW_SHADER_STAGE_GEOMETRY:
        language = EShLangGeometry;
        return true;
    case mwGfx::MW_SHADER_STAGE_FRAGMENT:
        language = EShLangFragment;
        return true;
    case mwGfx::MW_SHADER_STAGE_COMPUTE:
        language = EShLangCompute;
        return true;
    default:
        return false;
    }
}

// Plain ASCII ranges make the result independent of the locale, and a negative char from a
// non-ASCII byte simply does not match.
bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A value: an optional double quote, one or more word or white-space characters, an optional double quote.
bool isDefineValue(std::string_view value) {
    // Each quote is optional by itself, so a value with only the opening quote passes. A lone
    // quote counts as the opening one and fails the length test below, as does an empty quoted
    // pair.
    size_t const open = !value.empty() && value.front() == '"' ? 1 : 0;
    size_t const close = value.size() > open && value.back() == '"' ? 1 : 0;
    if (value.size() <= open + close) {
        return false;
    }
    for (size_t i = open; i < value.size() - close; ++i) {
        if (!isWordCharacter(value[i]) && !isBlank(value[i])) {
            return false;
        }
    }
    return true;
}

// NAME, NAME=value or NAME="value", where the name is one or more word characters, then an optional '=', then
// an optional value; the whole definition must have this form. The longest name that lets the rest match
// is taken. "#define NAME value"; a definition without this form gives a define line without a name,
// which the preprocessor rejects.
std::string defineLine(std::string_view definition) {
    size_t wordRun = 0;
    while (wordRun < definition.size() && isWordCharacter(definition[wordRun])) {
        ++wordRun;
    }
    // FOO=1 matches with nameEnd 3 and gives "#define FOO 1". The name shrinks only if the rest
    // does not match: AB" fails at 2, where a lone quote is left, and matches at 1 with the value
    // B". A=1.5 matches nowhere, since a dot is not a value character.
    for (size_t nameEnd = wordRun; nameEnd > 0; --nameEnd) {
        for (bool const equals : {true, false}) {
            size_t valueStart = nameEnd;
            if (equals) {
                if (valueStart >= definition.size() || definition[valueStart] != '=') {
                    continue;
                }
                ++valueStart;
            }
            std::string_view const value = definition.substr(valueStart);
            // An empty value is accepted, so FOO and FOO= both define an empty macro.
            if (value.empty() || isDefineValue(value)) {
                std::string line = "#define ";
                line += definition.substr(0, nameEnd);
                line += ' ';
                line += value;
                return line;
            }
        }
    }
    return "#define  ";
}

} // namespace

namespace {

bool preprocessAndGenerate(EShLanguage language, char const* source,
                           std::vector<char const*> const& defineTexts,
                           std::vector<char const*> const& extensionTexts, char const* const* includePaths,
                           uint64_t includePathCount, std::vector<uint32_t>& words,
                           ShaderIncluder* includer) {
    // The shader is destroyed when this function returns, so it is gone before parseToSpirv
    // finalises glslang. Moving it into the caller's scope would break that order.
    glslang::TShader shader(language);
    bool preprocessed = false;
    if (includer != nullptr) {
        // The wrapper ends with this block, before generateSpirv runs, so preprocessing must have
        // resolved the includes by then.
        ShaderIncluderWrapper wrapper(includer);
        preprocessed = mwGfx::mwShaderTools::preProcessShaderCode(source, wrapper, extensionTexts.data(),
                                                                  extensionTexts.size(), defineTexts.data(),
                                                                  defineTexts.size(), shader, true);
    } else {
        std::vector<std::string> const paths(includePaths, includePaths + includePathCount);
        std::unique_ptr<mwGfx::mwShaderTools::DirStackFileIncluder> folders =
            mwGfx::mwShaderTools::getDefaultIncluder(paths);
        preprocessed = mwGfx::mwShaderTools::preProcessShaderCode(source, *folders, extensionTexts.data(),
                                                                  extensionTexts.size(), defineTexts.data(),
                                                                  defineTexts.size(), shader, true);
    }
    if (!preprocessed) {
        return false;
    }
    return mwGfx::mwShaderTools::generateSpirv(shader, words);
}

} // namespace

// The result can be deleted through the base pointer, as ShaderIncluder has a virtual destructor.
ShaderIncluder* ShaderIncluder::createDefaultIncluder(char const** paths, uint64_t count) {
    return new DefaultIncluder(paths, count);
}

bool ShaderUtility::parseToSpirv(mwGfx::MwShaderStageFlags stage, char const* source,
                                 char const* const* defines, uint64_t defineCount,
                                 char const* const* extensions, uint64_t extensionCount,
                                 char const* const* includePaths, uint64_t includePathCount,
                                 std::vector<uint32_t>& words, ShaderIncluder* includer) {
    EShLanguage language;
    // Rejecting here, before glslang is initialised, means this return needs no matching
    // FinalizeProcess.
    if (!toGlslangStage(stage, language) || source == nullptr) {
        return false;
    }

    std::vector<std::string> defineLines;
    defineLines.reserve(defineCount);
    for (uint64_t i = 0; i < defineCount; ++i) {
        defineLines.push_back(defineLine(defines[i]));
    }
    std::vector<std::string> extensionLines;
    extensionLines.reserve(extensionCount);
    for (uint64_t i = 0; i < extensionCount; ++i) {
        extensionLines.push_back(std::string("#extension ") + extensions[i]);
    }
    // Pointers are taken only once both line lists are complete. A list that grew later could move
    // its strings and leave these pointers dangling.
    std::vector<char const*> defineTexts;
    for (std::string const& line : defineLines) {
        defineTexts.push_back(line.c_str());
    }
    std::vector<char const*> extensionTexts;
    for (std::string const& line : extensionLines) {
        extensionTexts.push_back(line.c_str());
    }

    // The tools initialise and finalise glslang around each of their steps. The parsed shader refers to
    // glslang's built-in symbol tables, which the last finalisation frees: holding one initialisation over
    // the whole call keeps them alive from parsing to linking.
    glslang::InitializeProcess();
    bool const result = preprocessAndGenerate(language, source, defineTexts, extensionTexts, includePaths,
                                              includePathCount, words, includer);
    // Has to run after success and failure alike to balance InitializeProcess, so the result is
    // held until afterwards.
    glslang::FinalizeProcess();
    return result;
}

} // namespace mwRenderer
