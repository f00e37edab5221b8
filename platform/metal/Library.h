#pragma once
// Shader libraries. A library holds one stage's Metal Shading Language text (kept, never compiled),
// the SPIR-V words it was translated from (what actually runs) and the binding table that tells the
// layer which Metal slot feeds each descriptor the SPIR-V declares.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/metal/Ref.h"

namespace mtl {

enum class ShaderStage : uint32_t { Vertex = 0, Fragment = 1, Compute = 2 };

enum class DescriptorKind : uint32_t {
    UniformBuffer = 0,
    StorageBuffer = 1,
    CombinedImageSampler = 2, // metalIndex = texture index, metalSamplerIndex = sampler index
    SampledImage = 3,         // metalIndex = texture index
    StorageImage = 4,         // metalIndex = texture index
    Sampler = 5,              // metalIndex = sampler index
};

// One descriptor of the SPIR-V, (set, binding) as the SPIR-V declares it, and the Metal slot it was
// collapsed to: buffer index for buffers, texture index for images, sampler index for samplers.
// Vertex-stage buffer indices share the index space with the vertex buffers, as in Metal.
struct ShaderBinding {
    uint32_t set = 0;
    uint32_t binding = 0;
    DescriptorKind kind = DescriptorKind::UniformBuffer;
    uint32_t metalIndex = 0;
    uint32_t metalSamplerIndex = 0; // combined image-samplers only
    uint32_t count = 1;             // elements of an array binding; 1 for a single resource
    uint64_t size = 0;              // buffers: bytes the shader reads from the bound offset (0: none known)
};

struct LibrarySource {
    ShaderStage stage = ShaderStage::Vertex;
    std::string msl;             // kept with the library for inspection
    std::vector<uint32_t> spirv; // executed as given
    std::string spirvEntryPoint = "main";
    std::vector<ShaderBinding> bindings;
    // Specialization ids of the work-group size (compute only); the dispatch's
    // threads-per-threadgroup is written into them.
    uint32_t workGroupSizeSpecIds[3] = {0, 1, 2};
};

class Library;

// A function of a library: the SPIR-V entry point behind Metal's function name.
class Function : public Object {
public:
    const std::string& name() const;
    ShaderStage stage() const;
    Library* library() const;

protected:
    Function() = default;
};

class Library : public Object {
public:
    // "main0" (the translated name) or the SPIR-V entry point name; null for any other name.
    Ref<Function> newFunction(const std::string& name);
    const std::string& source() const; // the MSL text
    const LibrarySource& description() const;
    void setLabel(const std::string& label);

protected:
    Library() = default;
};

} // namespace mtl
