#pragma once

// Reflection of one SPIR-V shader module: uniform and storage blocks with their members, images and
// samplers, push-constant blocks, stage inputs and outputs with a packed vertex layout, the descriptor
// sets and bindings used, and the binding definitions from which descriptor-set layouts are built.
// A reflection can be written to and read from a shader reflection cache file.

#include "gfx/DescriptorSets.h"
#include "gfx/GfxTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace spirv_cross {
class Compiler;
struct SPIRType;
} // namespace spirv_cross

namespace mwGfx::mwShaderTools {

enum VariableType : uint32_t {
    VARIABLE_TYPE_BOOL = 0,
    VARIABLE_TYPE_BVEC2 = 1,
    VARIABLE_TYPE_BVEC3 = 2,
    VARIABLE_TYPE_BVEC4 = 3,
    VARIABLE_TYPE_INT = 4,
    VARIABLE_TYPE_IVEC2 = 5,
    VARIABLE_TYPE_IVEC3 = 6,
    VARIABLE_TYPE_IVEC4 = 7,
    VARIABLE_TYPE_FLOAT = 8,
    VARIABLE_TYPE_VEC2 = 9,
    VARIABLE_TYPE_VEC3 = 10,
    VARIABLE_TYPE_VEC4 = 11,
    VARIABLE_TYPE_MAT2 = 12,
    VARIABLE_TYPE_MAT3 = 13,
    VARIABLE_TYPE_MAT4 = 14,
    VARIABLE_TYPE_STRUCT = 17,
    VARIABLE_TYPE_UNKNOWN = 18,
};

// An image, a sampler, or the binding part of a block.
struct BasicReflection {
    uint32_t set = 0;       // DescriptorSet decoration
    uint32_t binding = 0;   // Binding decoration
    uint32_t arraySize = 0; // first array dimension, 1 when not an array
    uint32_t kind = 0;      // MwDescriptorBindingType
    uint32_t access = 0;    // MwAccessFlags
    std::string name;
    bool operator==(BasicReflection const&) const = default;
};

struct StructMemberReflection {
    uint32_t offset = 0;       // byte offset in the block
    uint32_t arrayStride = 0;  // 0 when not an array
    uint32_t arraySize = 0;    // 1 when not an array
    uint32_t matrixStride = 0; // 0 when not a matrix
    std::string name;
    uint32_t type = 0; // VariableType
    bool operator==(StructMemberReflection const&) const = default;
};

// A uniform or storage block.
struct BufferReflection {
    uint64_t declaredSize = 0; // declared struct size in bytes
    BasicReflection basic;
    std::string fallbackName;
    std::string blockFallbackName;
    std::vector<StructMemberReflection> members;
    bool operator==(BufferReflection const&) const = default;
};

// One active range of a push-constant block.
struct BufferRangeReflection {
    uint32_t index = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool operator==(BufferRangeReflection const&) const = default;
};

struct PushConstantReflection {
    uint32_t reserved = 0; // left at 0 by reflection
    std::string name;
    std::vector<BufferRangeReflection> ranges;
    bool operator==(PushConstantReflection const&) const = default;
};

// One stage input or output variable.
struct StageIOReflection {
    uint32_t location = 0;
    uint32_t componentWidth = 0; // bits
    uint32_t vectorSize = 0;
    uint32_t columnCount = 0;
    uint32_t reserved = 0; // left at 0 by reflection
    std::string name;
    uint32_t baseType = 0; // boolean 2, signed integer 7, unsigned integer 8, float 13, structure 15
    uint64_t size = 0;     // bytes
    uint64_t offset = 0;   // bytes in the packed layout
    bool operator==(StageIOReflection const&) const = default;
};

struct DescriptorSetBindings {
    uint32_t set = 0;
    std::vector<uint32_t> bindings; // in reflection order, repeats kept
    bool operator==(DescriptorSetBindings const&) const = default;
};

struct ShaderReflectionData {
    std::vector<BufferReflection> uniformBlocks;
    std::vector<BufferReflection> storageBlocks;
    std::vector<BasicReflection> combinedImageSamplers;
    std::vector<BasicReflection> storageImages;
    std::vector<BasicReflection> sampledImages;
    std::vector<BasicReflection> samplers;
    std::vector<PushConstantReflection> pushConstants;
    std::vector<StageIOReflection> stageInputs;
    std::vector<StageIOReflection> stageOutputs;
    bool operator==(ShaderReflectionData const&) const = default;
};

struct MwShaderReflection {
    ShaderReflectionData data;
    uint32_t stage = 0; // MwShaderStageFlags
    std::vector<DescriptorSetBindings> descriptorSets;
    std::vector<MwBindingDefinition> bindingDefinitions;
    std::vector<BasicReflection> allBindings; // every image, sampler and block in reflection order

    // An empty reflection, to be filled by deserialize.
    MwShaderReflection() = default;
    // Reflects the module. A module that cannot be parsed is logged and leaves the reflection empty
    // (stage 0).
    MwShaderReflection(uint32_t const* words, uint64_t wordCount);

    // Position in allBindings of the first entry with exactly this name; allBindings.size() when none.
    uint64_t getBasicReflectionIndex(std::string const& name) const;

    // Writes the reflection cache file. False when the file cannot be opened or a write fails.
    bool serialize(char const* path) const;
    // Reads a reflection cache file. False, with the reflection unchanged, when the file cannot be opened,
    // ends early or holds a count larger than the bytes that follow it.
    bool deserialize(char const* path);

    // Appends {set, [binding]} to descriptorSets (or the binding to the set's entry) and record to
    // allBindings.
    void saveDescriptorSetBinding(BasicReflection const& record);
    // Rebuilds bindingDefinitions from the records of data.
    void generateBindingDefinitions();
};

// What an image of a module is declared as: its dimension and whether it is an array.
enum class ImageDimension : uint32_t { Dim1D, Dim2D, Dim3D, Cube, Other };
struct ImageDeclaration {
    uint32_t set = 0;
    uint32_t binding = 0;
    ImageDimension dimension = ImageDimension::Other;
    bool arrayed = false;
};
// The combined, separate and storage images of the module. False, with nothing found, when the module
// cannot be parsed. The module is parsed only, not compiled.
bool reflectImageDeclarations(uint32_t const* words, uint64_t wordCount,
                              std::vector<ImageDeclaration>& images);
// Every input location of the module's entry point (a matrix or array input takes one location per
// column and element; built-in inputs take none). False, with nothing found, when the module cannot be
// parsed. The module is parsed only, not compiled.
bool reflectInputLocations(uint32_t const* words, uint64_t wordCount, std::vector<uint32_t>& locations);

// Execution model 0..5 to stage flags 1, 2, 4, 8, 16, 32; any other model gives 1.
uint32_t getCorrespondingShaderStageFromExecutionModel(uint32_t executionModel);
// From the variable's decorations: NonWritable gives 1, NonReadable 2, neither 3, both 2.
uint32_t deduceAccessFlags(spirv_cross::Compiler const& compiler, uint32_t id);
VariableType getVariableType(spirv_cross::SPIRType const& type);
uint32_t getVariableTypeSize(uint32_t type, uint32_t count);
uint32_t getFinalType(uint32_t type, uint32_t count);
// Packs the variables by location: a location's offset is the sum of the sizes of all lower locations
// (the size of a location is that of the last variable in the list with it).
void calculateAttributeOffsets(std::vector<StageIOReflection>& variables);

} // namespace mwGfx::mwShaderTools
