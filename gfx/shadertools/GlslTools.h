#pragma once

// GLSL to SPIR-V for the Vulkan 1.0 / SPIR-V 1.0 environment, over glslang: reading shader files,
// building the preamble of extension and define lines, preprocessing and parsing with fixed resource
// limits, linking and emitting SPIR-V, and a folder-list include handler.
//
// Failures are written to standard error together with glslang's logs and give a false result.

#include <glslang/Include/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mwGfx::mwShaderTools {

// Include handler over a list of folders. A quoted include is looked up next to the file that includes it,
// then in the external local folders in the order they were added; an include in angle brackets is looked
// up in the external local folders only. The first file that can be opened is used.
class DirStackFileIncluder : public glslang::TShader::Includer {
public:
    void pushExternalLocalDirectory(std::string const& directory);
    std::vector<std::string> const& externalLocalDirectories() const { return directories_; }

    IncludeResult* includeLocal(char const* headerName, char const* includerName,
                                size_t inclusionDepth) override;
    IncludeResult* includeSystem(char const* headerName, char const* includerName,
                                 size_t inclusionDepth) override;
    void releaseInclude(IncludeResult* result) override;

private:
    IncludeResult* tryOpen(std::string const& directory, char const* headerName);

    std::vector<std::string> directories_;
};

// The whole file; an empty string (and "No such shader file!" on standard error) when it cannot be opened.
std::string readFileContents(std::string const& path);

// The part before the last '/' or '\'; the whole path when it has neither.
std::string getFilePath(std::string const& path);

// An include handler whose external local folders are getFilePath of each path, in order.
std::unique_ptr<DirStackFileIncluder> getDefaultIncluder(std::vector<std::string> const& paths);

// The resource limits used for preprocessing and parsing.
TBuiltInResource getDefaultResource();

// True when code contains "#include" but not "#extension GL_GOOGLE_include_directive : require".
bool codeRequiresExtension(char const* code);

// The include-directive extension line (when addIncludeExtension is set and the code needs it), then the
// extension lines, then the define lines, each followed by "\n".
std::string createPreamble(char const* code, char const* const* extensionLines, uint64_t extensionCount,
                           char const* const* defineLines, uint64_t defineCount, bool addIncludeExtension);

// Preprocesses code with includer, then parses the result into shader (created by the caller for its
// stage). True when both steps succeed.
bool preProcessShaderCode(char const* code, glslang::TShader::Includer& includer,
                          char const* const* extensionLines, uint64_t extensionCount,
                          char const* const* defineLines, uint64_t defineCount, glslang::TShader& shader,
                          bool addIncludeExtension);

// preProcessShaderCode of the contents of the file at path; false when the file cannot be opened.
bool preProcessShaderCodeFromFile(char const* path, glslang::TShader::Includer& includer,
                                  char const* const* extensionLines, uint64_t extensionCount,
                                  char const* const* defineLines, uint64_t defineCount,
                                  glslang::TShader& shader, bool addIncludeExtension);

// Links the parsed shader and appends its SPIR-V words. True when linking succeeds.
bool generateSpirv(glslang::TShader& shader, std::vector<uint32_t>& words);

// Frees an array of words allocated with new[] and sets the pointer to null.
void releaseSpirvMemory(uint32_t*& words);

} // namespace mwGfx::mwShaderTools
