#pragma once

// What the routines of the simple pipeline and the scene passes write into the descriptor sets of
// the effects they draw, and the check of an effect in a scene against it.
//
// The check reflects the effect's SPIR-V modules and compares three things: the shaders' bindings,
// the binding blocks the scene file declares for the effect, and the bindings its routine writes
// (set 0 technique data, set 1 per-primitive memory, the material's set 2 textures). It also checks
// the vertex inputs against the effect's vertex layout.

#include "src/loader/qar/QarScene.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mwContent {

// The kind of resource a binding holds, as both the shader and the routine see it.
enum class ResourceClass : uint32_t {
    UniformBlock,
    StorageBlock,
    Texture2D,   // combined image + sampler, 2D
    TextureCube, // combined image + sampler, cube
    Texture3D,   // combined image + sampler, 3D
    Texture2DArray, // combined image + sampler, 2D array
    StorageImage,   // storage image, 2D
    Other,       // anything else (storage images, separate images or samplers, arrays of them)
};

const char* resourceClassName(ResourceClass c);

// One binding a routine writes.
struct ContractBinding {
    uint32_t set = 0;
    uint32_t binding = 0;
    ResourceClass resource = ResourceClass::UniformBlock;
    uint32_t size = 0;     // block size in bytes (blocks only)
    uint32_t kind = 0;     // the scene file's binding kind
    uint32_t semantic = 0; // ShaderResourceSemantic of the binding block
    const char* what = "";
};

struct EffectContract {
    const char* effect = "";
    const char* routine = "";           // who draws it, for messages
    std::vector<ContractBinding> fixed; // sets 0 and 1, and a fixed set 2 where the routine writes it
    bool materialTextures = false;      // set 2 holds the materials' own textures (kinds 1 and 3)
    uint32_t vertexInputs = 0;          // attribute count of the effect's vertex layout
};

// The contract of an effect by name; null when no routine of the simple pipeline, the scene passes or
// the post-processing routines draws an effect of that name.
const EffectContract* findEffectContract(std::string_view effectName);

// Every contract, in a fixed order.
const std::vector<EffectContract>& effectContracts();

// A binding as the shaders of one effect declare it, merged over the stages.
struct ReflectedBinding {
    uint32_t set = 0;
    uint32_t binding = 0;
    ResourceClass resource = ResourceClass::Other;
    uint32_t size = 0;      // declared block size (blocks only)
    uint32_t arraySize = 1; // descriptor count
    uint32_t stageMask = 0; // scene-file stage bits: 0 vertex, 1 fragment, 2 compute
};

// The bindings of the given SPIR-V modules (with their scene-file stage values 1, 2, 4), sorted by
// set and binding. Failures (a module that does not reflect, a binding two stages declare
// differently, push constants) are appended to errors, prefixed with the effect's name.
std::vector<ReflectedBinding> reflectEffectBindings(std::string_view effectName,
                                                    const std::vector<const mw::QarShader*>& modules,
                                                    std::vector<std::string>& errors);

// The scene-file binding kind of a reflected binding under the contract (the contract's kind for
// the bindings it names, 1 for 2D and 3 for cube textures of set 2); 0 when there is none.
uint32_t contractKind(const EffectContract& contract, const ReflectedBinding& binding);

// Checks the effect at descriptorIndex of the scene; appends one message per mismatch, each naming
// the effect and the binding. True when nothing was appended.
bool checkEffect(const mw::QarSceneCommon& scene, const std::vector<mw::QarShader>& shaders,
                 size_t descriptorIndex, std::vector<std::string>& errors);

// checkEffect for every effect of the scene.
bool checkSceneEffects(const mw::QarScene& scene, std::vector<std::string>& errors);

} // namespace mwContent
