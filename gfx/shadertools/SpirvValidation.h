#pragma once

// Checks SPIR-V words with the SPIR-V validator before anything parses them: reflection, translation
// and pipeline creation assume a well-formed module and may crash on one that is not.

#include <cstdint>
#include <string>

namespace mwGfx::mwShaderTools {

// True when the words form a valid module for the Vulkan 1.0 environment. Otherwise false, with the
// validator's first diagnostic in `message`.
bool validateSpirv(uint32_t const* words, uint64_t wordCount, std::string& message);

} // namespace mwGfx::mwShaderTools
