#pragma once

// GLSL to SPIR-V for the content tool, over the engine's shader tools.

#include <cstdint>
#include <string>
#include <vector>

namespace mwContent {

// Compiles the GLSL file at path for stage (the scene file's stage value: 1 vertex, 2 fragment,
// 4 compute), with the given "#define" lines. Includes are looked up next to the file. False (with
// glslang's log on standard error) when the file does not compile.
bool compileGlslFile(const std::string& path, uint32_t stage, const std::vector<std::string>& defines,
                     std::vector<uint32_t>& words);

// The same for source text; includes are looked up in includeDirectory.
bool compileGlslSource(const std::string& source, uint32_t stage, const std::vector<std::string>& defines,
                       const std::string& includeDirectory, std::vector<uint32_t>& words);

} // namespace mwContent
