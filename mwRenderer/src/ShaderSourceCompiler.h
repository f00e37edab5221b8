#pragma once

// GLSL source of one shader stage to SPIR-V words, with preprocessor definitions and extensions given as
// text, and includes supplied either by the caller (ShaderIncluder) or by the folder-list handler of the
// graphics layer's GLSL tools.

#include <cstdint>
#include <vector>

#include "gfx/GfxTypes.h"

namespace mwRenderer {

// A source of include files. A returned buffer holds exactly `size` bytes of the file (no terminating
// zero) and stays owned by the includer until it is handed back with release().
class ShaderIncluder {
public:
    virtual ~ShaderIncluder() = default;
    // The include written with angle brackets; null (and size 0) when there is none.
    virtual char* readSystem(char const* name, uint64_t& size) = 0;
    // The include written with double quotes; null (and size 0) when there is none.
    virtual char* readLocal(char const* name, uint64_t& size) = 0;
    // Gives back a buffer returned by readSystem or readLocal of this object; null is allowed.
    virtual void release(char* data) = 0;

    // A file-reading includer. System includes are searched in the directories in the order given; each
    // directory is joined to the name as it is, so it must end with a separator. Local includes are read
    // relative to the working directory. The caller owns the result.
    static ShaderIncluder* createDefaultIncluder(char const** paths, uint64_t count);
};

namespace ShaderUtility {

// Compiles the zero-terminated GLSL source for one stage (exactly one of the stage flags 1, 2, 4, 8, 16
// and 32) and appends the SPIR-V words to `words`. Each definition is NAME or NAME=value and becomes a
// "#define" line; each extension text is the rest of an "#extension" directive ("name : behaviour").
// With an includer, the include paths are not used; without one, includes are searched in the folders
// of the include paths. False, with `words` untouched, when the stage is not a single shader stage or
// preprocessing, parsing or linking fails (glslang's log then goes to standard error).
bool parseToSpirv(mwGfx::MwShaderStageFlags stage, char const* source, char const* const* defines,
                  uint64_t defineCount, char const* const* extensions, uint64_t extensionCount,
                  char const* const* includePaths, uint64_t includePathCount, std::vector<uint32_t>& words,
                  ShaderIncluder* includer);

} // namespace ShaderUtility

} // namespace mwRenderer
