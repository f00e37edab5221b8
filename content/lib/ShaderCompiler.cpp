/*
 * Compiles GLSL to SPIR-V words by way of glslang. The file variant reads the text and passes it
 * on with the file's own folder as include directory; the source variant maps the stage number,
 * preprocesses with the defines and includes, then generates the code. Failures come back as
 * false.
 */
#include "content/lib/ShaderCompiler.h"

#include "gfx/shadertools/GlslTools.h"

namespace mwContent {

namespace {

// Leaves language unset when it returns false, so the caller has to test the result before using
// it.
bool languageOf(uint32_t stage, EShLanguage& language) {
    switch (stage) {
    case 1:
        language = EShLangVertex;
        return true;
    case 2:
        language = EShLangFragment;
        return true;
    case 4:
        language = EShLangCompute;
        return true;
    default:
        return false;
    }
}

} // namespace

bool compileGlslSource(const std::string& source, uint32_t stage, const std::vector<std::string>& defines,
                       const std::string& includeDirectory, std::vector<uint32_t>& words) {
    using namespace mwGfx::mwShaderTools;
    EShLanguage language;
    if (!languageOf(stage, language)) {
        return false;
    }
    DirStackFileIncluder includer;
    includer.pushExternalLocalDirectory(includeDirectory);
    // Holds borrowed pointers into the strings of defines, which outlive this call.
    std::vector<const char*> defineLines;
    for (const std::string& d : defines) {
        defineLines.push_back(d.c_str());
    }
    glslang::TShader shader(language);
    if (!preProcessShaderCode(source.c_str(), includer, nullptr, 0, defineLines.data(), defineLines.size(),
                              shader, true)) {
        return false;
    }
    words.clear();
    // An empty result counts as a failure even when generation reports success.
    return generateSpirv(shader, words) && !words.empty();
}

bool compileGlslFile(const std::string& path, uint32_t stage, const std::vector<std::string>& defines,
                     std::vector<uint32_t>& words) {
    using namespace mwGfx::mwShaderTools;
    const std::string source = readFileContents(path);
    // An empty file is refused here, before any compiler work.
    if (source.empty()) {
        return false;
    }
    return compileGlslSource(source, stage, defines, getFilePath(path), words);
}

} // namespace mwContent
