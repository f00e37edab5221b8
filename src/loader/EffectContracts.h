#pragma once

// What the routines of the pipelines write into the descriptor sets of the effects they draw, by effect
// name: the loader holds a scene file's bindings to it, and the content tool's check of its shaders too.

#include <cstdint>
#include <string_view>
#include <vector>

namespace mw {

// Binding kinds of the scene file that the routines write.
inline constexpr uint32_t kKindTexture = 1;
inline constexpr uint32_t kKindCubemap = 3;
inline constexpr uint32_t kKindDynamicUbo = 4;
inline constexpr uint32_t kKindUbo = 5;
inline constexpr uint32_t kKindSsbo = 6;
inline constexpr uint32_t kKindStorageImage = 7;

// The kind of resource a binding holds, as both the shader and the routine see it.
enum class ResourceClass : uint32_t {
    UniformBlock,
    StorageBlock,
    Texture2D,      // combined image + sampler, 2D
    TextureCube,    // combined image + sampler, cube
    Texture3D,      // combined image + sampler, 3D
    Texture2DArray, // combined image + sampler, 2D array
    StorageImage,   // storage image, 2D
    Other,          // anything else (separate images or samplers, arrays of any of them)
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

} // namespace mw
