#pragma once

// SPIR-V to Metal Shading Language translation. Shaders address their resources by descriptor set and
// binding; Metal addresses them by one flat index per resource kind (buffer, texture, sampler) and stage.
// The translation renumbers the module's resources onto flat Metal indices and records, per resource,
// which set and binding it came from.

#include <cstdint>
#include <string>
#include <vector>

namespace spirv_cross {
class CompilerMSL;
}

namespace mwGfx {

struct MetalShaderBindingDefinition {
    uint64_t set = 0;        // descriptor set of the resource
    uint64_t binding = 0;    // binding number in that set
    uint64_t metalIndex = 0; // Metal buffer, texture or sampler index in the stage
    uint64_t ordinal = 0;    // resources of the same kind and set before this one in the list
    bool operator==(MetalShaderBindingDefinition const&) const = default;
};

struct MetalShader {
    std::string msl;         // generated source; its entry function is "main0"
    uint64_t maxBinding = 0; // highest binding among buffers, textures and samplers (0 without any)
    uint64_t maxSet = 0;     // highest descriptor set among them (0 without any)
    std::vector<MetalShaderBindingDefinition> buffers;
    std::vector<MetalShaderBindingDefinition> textures;
    std::vector<MetalShaderBindingDefinition> samplers;
    // The module the text was translated from, unchanged (its decorations still name sets and bindings).
    std::vector<uint32_t> spirv;
};

// Descriptor sets and binding numbers a stage may use: both stay below this.
inline constexpr uint64_t kMetalShaderMaxSets = 16;
inline constexpr uint64_t kMetalShaderMaxBindings = 16;

// Translates the module into shader (tables, msl and spirv). bufferBase is the first Metal buffer index
// given to the module's buffers. The work-group size is applied only when workGroupX is not 0.
// Returns false, with a log line and shader emptied, when the module is malformed, cannot be translated
// or uses a descriptor set or binding of 16 or more.
bool spirvToMsl(std::vector<uint32_t> const& words, MetalShader& shader, uint64_t bufferBase,
                uint32_t workGroupX, uint32_t workGroupY, uint32_t workGroupZ);

// Fills the shader's tables and rewrites the compiler's DescriptorSet and Binding decorations so that the
// generated source places each resource at its table index. Returns false, with a log line, when a
// resource uses a descriptor set or binding of 16 or more; the decorations are then left untouched.
bool collapseBindingsForMetal(spirv_cross::CompilerMSL* compiler, MetalShader& shader, uint64_t bufferBase);

} // namespace mwGfx
