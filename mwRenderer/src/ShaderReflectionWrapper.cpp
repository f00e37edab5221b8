/*
 * Turns the reflection data of shader stages into vertex input semantics, formats and descriptor
 * set layouts. A ShaderReflection gets its data from SPIR-V words or from a file through
 * deserialize, and its getters copy single entries into plain structures.
 * deduceDescriptorSetLayoutsFromEffectShaders merges the bindings of the given stages through
 * these getters and appends the result to the caller's vectors.
 */
#include "mwRenderer/src/ShaderReflectionWrapper.h"

#include <algorithm>
#include <cctype>

#include <xxhash.h>

#include "foundation/Log.h"

namespace mwRenderer {

namespace {

// The numbers become the low 16 bits of a semantic. Keys are lower case because names are lowered
// before the lookup.
std::unordered_map<std::string, uint16_t> const c_nameToSemanticType = {
    {"position", 0}, {"normal", 1},   {"tangent", 2},   {"bitangent", 3},
    {"color", 4},    {"texcoord", 5}, {"boneindex", 6}, {"boneweight", 7},
};

// The graphics layer's binding tables cover sets 0 to 15.
constexpr uint32_t c_maxDescriptorSets = 16;

// Set and binding together identify one descriptor across stages; this pair is the key for merging
// them.
struct DescriptorSetLayoutBinding {
    uint64_t set = 0;
    uint64_t binding = 0;
    bool operator==(DescriptorSetLayoutBinding const&) const = default;
};

// Hashes the 16 bytes of both numbers, the same fields that equality compares, so equal keys get
// equal hashes.
struct DescriptorSetLayoutBindingHash {
    size_t operator()(DescriptorSetLayoutBinding const& key) const {
        uint64_t const bytes[2] = {key.set, key.binding};
        return static_cast<size_t>(XXH64(bytes, sizeof(bytes), 0));
    }
};

// An empty semanticName marks a name that does not fit the pattern; the semantic table has no such
// key, so the lookup then fails.
struct AttributeNameStructure {
    std::string semanticName; // lower case
    uint32_t index = 0;       // low 8 bits of the decimal suffix
};

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The whole name must be a run of letters, optional underscores and an optional run of digits.
AttributeNameStructure deduceAttributeNameStructure(std::string const& name) {
    AttributeNameStructure result;
    size_t letters = 0;
    while (letters < name.size() && isAsciiLetter(name[letters])) {
        ++letters;
    }
    // "TEXCOORD_12" gives "texcoord" and 12, "Color" gives "color" and 0, and "uv0a" is refused
    // because of the letter after the digits.
    size_t digitsStart = letters;
    while (digitsStart < name.size() && name[digitsStart] == '_') {
        ++digitsStart;
    }
    size_t end = digitsStart;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
        ++end;
    }
    if (letters == 0 || end != name.size()) {
        return result;
    }
    for (size_t i = 0; i < letters; ++i) {
        result.semanticName += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    // Digit by digit modulo 256: the low 8 bits of the value, however long the run.
    uint32_t index = 0;
    for (size_t i = digitsStart; i < end; ++i) {
        // Masking at each step keeps the number from overflowing and gives the same low bits:
        // "300" runs through 3 and 30 to 300 & 255 = 44.
        index = (index * 10 + static_cast<uint32_t>(name[i] - '0')) & 0xFFu;
    }
    result.index = index;
    return result;
}

} // namespace

// Packs the index into the upper 16 bits and the type into the lower 16: "texcoord1" gives 1 *
// 65536 + 5 = 65541.
uint32_t semanticForInputName(std::string const& name) {
    AttributeNameStructure const structure = deduceAttributeNameStructure(name);
    auto const it = c_nameToSemanticType.find(structure.semanticName);
    if (it == c_nameToSemanticType.end()) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, 2048,
                                            "Vertex shader input '%s' is not valid!", name.c_str());
        return c_invalidAttributeSemantic;
    }
    return structure.index * 65536u + it->second;
}

ShaderReflection::ShaderReflection(uint32_t const* words, uint64_t wordCount)
    : reflection(words, wordCount) {}

mwGfx::MwShaderStageFlags ShaderReflection::getShaderStage() const {
    return static_cast<mwGfx::MwShaderStageFlags>(reflection.stage);
}

uint64_t ShaderReflection::getVertexShaderInputCount() const {
    return reflection.data.stageInputs.size();
}

// The index must be below getVertexShaderInputCount, as it is not checked. The semantic is worked
// out on each call, so an unknown name is logged each time.
VertexShaderInputReflection ShaderReflection::getVertexShaderInput(uint64_t index) const {
    mwGfx::mwShaderTools::StageIOReflection const& input = reflection.data.stageInputs[index];
    VertexShaderInputReflection result;
    result.name = input.name;
    result.semantic = semanticForInputName(input.name);
    result.location = input.location;
    result.baseType = input.baseType;
    result.vectorSize = input.vectorSize;
    // The width is in bits: 32 becomes 4 bytes.
    result.componentBytes = input.componentWidth / 8;
    // No concrete format is chosen here; convertToMwFormat is a separate step that takes the base
    // type and vector size.
    result.format = mwGfx::MW_FORMAT_FROM_CONNECTED;
    result.size = input.size;
    result.offset = input.offset;
    return result;
}

uint64_t ShaderReflection::getBindingReflectionCount() const {
    return reflection.allBindings.size();
}

// The index must be below getBindingReflectionCount, as it is not checked.
BindingReflection ShaderReflection::getBindingReflection(uint64_t index) const {
    mwGfx::mwShaderTools::BasicReflection const& basic = reflection.allBindings[index];
    BindingReflection result;
    result.name = basic.name;
    result.set = basic.set;
    result.binding = basic.binding;
    result.arraySize = basic.arraySize;
    result.access = basic.access;
    result.kind = basic.kind;
    return result;
}

uint64_t ShaderReflection::getBindingReflectionIndex(std::string const& name) const {
    return reflection.getBasicReflectionIndex(name);
}

bool ShaderReflection::serialize(std::string const& path) const {
    return reflection.serialize(path.c_str());
}

bool ShaderReflection::deserialize(std::string const& path) {
    return reflection.deserialize(path.c_str());
}

// The width is not needed because each accepted base type already implies it. Other base types,
// and vector sizes outside 1 to 4, give MW_FORMAT_FROM_CONNECTED.
mwGfx::MwFormat convertToMwFormat(uint32_t baseType, uint32_t /*width*/, uint32_t vectorSize) {
    if (vectorSize < 1 || vectorSize > 4) {
        return mwGfx::MW_FORMAT_FROM_CONNECTED;
    }
    uint32_t first = 0;
    switch (baseType) {
    case 4: // 8-bit unsigned integer
        first = mwGfx::MW_FORMAT_R8_UINT;
        break;
    case 6: // 16-bit unsigned integer
        first = mwGfx::MW_FORMAT_R16_UINT;
        break;
    case 8: // 32-bit unsigned integer
        first = mwGfx::MW_FORMAT_R32_UINT;
        break;
    case 12: // 16-bit float
        first = mwGfx::MW_FORMAT_R16_FLOAT;
        break;
    case 13: // 32-bit float
        first = mwGfx::MW_FORMAT_R32_FLOAT;
        break;
    default:
        return mwGfx::MW_FORMAT_FROM_CONNECTED;
    }
    // Relies on the one to four component formats of a type following each other in the enum: base
    // type 13 with vector size 3 gives MW_FORMAT_R32_FLOAT + 2.
    return static_cast<mwGfx::MwFormat>(first + vectorSize - 1);
}

// Works in three steps: merge the bindings of all stages by set and binding, sort them into one
// vector per set, then publish counts and pointers. Results are appended, so entries already in
// the vectors stay.
void deduceDescriptorSetLayoutsFromEffectShaders(
    ShaderReflections const& reflections, DynamicBindingMap const& dynamicBindings,
    std::vector<uint64_t>& bindingCounts, std::vector<std::vector<mwGfx::MwBindingDefinition>>& setBindings,
    std::vector<mwGfx::MwBindingDefinition const*>& setPointers) {
    std::unordered_map<DescriptorSetLayoutBinding, mwGfx::MwBindingDefinition, DescriptorSetLayoutBindingHash>
        definitions;
    definitions.max_load_factor(1.0f);

    ShaderReflection const* const stages[] = {reflections.vertex,
                                              reflections.tessellationControl,
                                              reflections.tessellationEvaluation,
                                              reflections.geometry,
                                              reflections.fragment,
                                              reflections.compute};
    for (ShaderReflection const* stage : stages) {
        if (stage == nullptr) {
            continue;
        }
        uint32_t const stageFlags = stage->getShaderStage();
        for (uint64_t i = 0; i < stage->getBindingReflectionCount(); ++i) {
            BindingReflection const binding = stage->getBindingReflection(i);
            // Also bounds the filling loop below, which creates an entry for each set number up to
            // the highest one used.
            if (binding.set >= c_maxDescriptorSets) {
                mwCommon::Logger::getInstance().Log(
                    mwCommon::Logger::Error, 2048, "Binding '%s' uses descriptor set %u; sets end at %u",
                    binding.name.c_str(), binding.set, c_maxDescriptorSets - 1);
                continue;
            }
            DescriptorSetLayoutBinding const key{binding.set, binding.binding};
            auto const it = definitions.find(key);
            if (it != definitions.end()) {
                // The first stage in the order above fixes type, count and access; later stages
                // only add their flag. A buffer used by vertex and fragment shaders becomes one
                // definition with both flags.
                it->second.stages |= stageFlags;
                continue;
            }
            mwGfx::MwBindingDefinition definition;
            definition.type = binding.kind;
            definition.stages = stageFlags;
            definition.descriptorCount = binding.arraySize;
            definition.binding = binding.binding;
            definition.access = binding.access;
            definitions.emplace(key, definition);
        }
    }

    size_t const firstSet = setBindings.size();
    setBindings.reserve(firstSet + 10);
    // The map has no defined order, so the bindings within a set come in no particular order; the
    // binding number in each definition identifies it.
    for (auto const& [key, definition] : definitions) {
        // Unused set numbers get an empty entry, so that the position still equals the set number:
        // sets 0 and 2 give three entries, the middle one empty.
        while (setBindings.size() <= firstSet + key.set) {
            setBindings.emplace_back();
        }
        mwGfx::MwBindingDefinition& added = setBindings[firstSet + key.set].emplace_back(definition);
        auto const dynamicSet = dynamicBindings.find(key.set);
        if (dynamicSet != dynamicBindings.end() && dynamicSet->second.count(key.binding) != 0) {
            // A type other than storage buffer becomes a dynamic uniform buffer, so
            // dynamicBindings should name buffer bindings only.
            added.type = added.type == mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER
                             ? mwGfx::MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER
                             : mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
        }
    }

    // Pointers are taken only now, since adding a binding can move a set's storage. They stay
    // valid as long as the caller does not grow or destroy the vectors in setBindings.
    for (size_t set = firstSet; set < setBindings.size(); ++set) {
        bindingCounts.push_back(setBindings[set].size());
        setPointers.push_back(setBindings[set].empty() ? nullptr : setBindings[set].data());
    }
}

} // namespace mwRenderer
