/*
 * Runs the SPIRV-Tools validator for Vulkan 1.0 over an array of words and reduces its diagnostics
 * to one text for the caller.
 */
#include "gfx/shadertools/SpirvValidation.h"

#include <spirv-tools/libspirv.hpp>

namespace mwGfx::mwShaderTools {

bool validateSpirv(uint32_t const* words, uint64_t wordCount, std::string& message) {
    message.clear();
    if (words == nullptr || wordCount == 0) {
        message = "the module is empty";
        return false;
    }
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_0);
    // The consumer runs inside Validate and writes to the caller's string; a later diagnostic
    // finds it non-empty and is dropped.
    tools.SetMessageConsumer([&message](spv_message_level_t, char const*, spv_position_t const& position,
                                        char const* text) {
        if (message.empty()) {
            message = "word " + std::to_string(position.index) + ": " + (text != nullptr ? text : "");
        }
    });
    if (tools.Validate(words, static_cast<size_t>(wordCount))) {
        return true;
    }
    if (message.empty()) {
        message = "the validator refused the module";
    }
    return false;
}

} // namespace mwGfx::mwShaderTools
