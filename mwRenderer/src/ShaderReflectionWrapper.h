#pragma once

// The renderer's view of one shader stage's reflection: the stage, the vertex inputs as attribute
// semantics, and the descriptor bindings; plus the merge of the bindings of an effect's stages into
// per-set descriptor-set layouts.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gfx/DescriptorSets.h"
#include "gfx/GfxTypes.h"
#include "gfx/shadertools/ShaderReflection.h"

namespace mwRenderer {

// Semantic given to a vertex input whose name has no entry in the semantic name table: it matches no mesh
// attribute.
inline constexpr uint32_t c_invalidAttributeSemantic = 0xFFFFFFFFu;

struct VertexShaderInputReflection {
    std::string name;
    uint32_t semantic = 0; // semantic index in the high 16 bits, semantic type in the low 16 bits
    uint32_t location = 0;
    uint32_t baseType = 0;
    uint32_t vectorSize = 0;
    uint32_t componentBytes = 0;
    uint32_t format = mwGfx::MW_FORMAT_FROM_CONNECTED; // not determined here
    uint64_t size = 0;
    uint64_t offset = 0;
};

struct BindingReflection {
    std::string name;
    uint32_t set = 0;
    uint32_t binding = 0;
    uint32_t arraySize = 0;
    uint32_t access = 0; // MwAccessFlags
    uint32_t kind = 0;   // MwDescriptorBindingType
};

class ShaderReflection {
public:
    // Empty, to be filled by deserialize.
    ShaderReflection() = default;
    ShaderReflection(uint32_t const* words, uint64_t wordCount);

    mwGfx::MwShaderStageFlags getShaderStage() const;
    uint64_t getVertexShaderInputCount() const;
    VertexShaderInputReflection getVertexShaderInput(uint64_t index) const;
    uint64_t getBindingReflectionCount() const;
    BindingReflection getBindingReflection(uint64_t index) const;
    // The position of the first binding with this name; getBindingReflectionCount() when none has it.
    uint64_t getBindingReflectionIndex(std::string const& name) const;

    // Shader reflection cache file. False when the file cannot be opened, a write fails, or the file read
    // is not a complete reflection (the reflection is then unchanged).
    bool serialize(std::string const& path) const;
    bool deserialize(std::string const& path);

    mwGfx::mwShaderTools::MwShaderReflection const& getReflection() const { return reflection; }

private:
    mwGfx::mwShaderTools::MwShaderReflection reflection;
};

// The reflections of one effect's stages; null for a stage the effect does not have.
struct ShaderReflections {
    ShaderReflection const* vertex = nullptr;
    ShaderReflection const* tessellationControl = nullptr;
    ShaderReflection const* tessellationEvaluation = nullptr;
    ShaderReflection const* geometry = nullptr;
    ShaderReflection const* fragment = nullptr;
    ShaderReflection const* compute = nullptr;
};

// Set number -> binding numbers that become dynamic-offset bindings.
using DynamicBindingMap = std::unordered_map<uint64_t, std::unordered_set<uint64_t>>;

// Splits a vertex input name into semantic name and index and looks the name up: "texcoord1" gives
// type 5 index 1, "Color_2" type 4 index 2. The index keeps the low 8 bits of its decimal value. A name
// without a table entry is logged at fatal-error severity and gives c_invalidAttributeSemantic.
uint32_t semanticForInputName(std::string const& name);

// An attribute format for a SPIR-V base type and component count; MW_FORMAT_FROM_CONNECTED (94) when there
// is none. The component width is not used.
mwGfx::MwFormat convertToMwFormat(uint32_t baseType, uint32_t width, uint32_t vectorSize);

// Merges the bindings of all present stages into one list per set, from set 0 to the highest set used.
// A binding used by several stages gets all their stage flags; its kind, count and access are those of
// the first stage (in the order vertex, tessellation control, tessellation evaluation, geometry, fragment,
// compute). Bindings listed in dynamicBindings become dynamic (a storage buffer type 6, anything else type
// 3). Appends per set the binding count and a pointer to the first definition (null for an empty set);
// the pointers point into setBindings.
void deduceDescriptorSetLayoutsFromEffectShaders(
    ShaderReflections const& reflections, DynamicBindingMap const& dynamicBindings,
    std::vector<uint64_t>& bindingCounts, std::vector<std::vector<mwGfx::MwBindingDefinition>>& setBindings,
    std::vector<mwGfx::MwBindingDefinition const*>& setPointers);

} // namespace mwRenderer
