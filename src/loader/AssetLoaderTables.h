#pragma once

// Fixed tables that turn scene-file values into renderer values, shared by the asset loader's steps.

#include "gfx/DescriptorSets.h"
#include "gfx/GfxTypes.h"
#include "gfx/Resources.h"
#include "mwRenderer/src/Effect.h"
#include "mwRenderer/src/Mesh.h"
#include "src/loader/qar/QarScene.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace mw {

// Attribute semantic of vertex attribute position i: position, uv0, normal, tangent, colour0, uv2, uv3.
inline constexpr mwRenderer::AttributeSemantic kQarAttributeSemantics[kQarMaxVertexAttributes] = {
    0, 5, 1, 2, 4, 0x20005, 0x30005,
};

// Vertex inputs of the effects: location i reads the semantic of attribute position i.
inline constexpr mwRenderer::Effect::VertexShaderInput kQarEffectInputs[kQarMaxVertexAttributes] = {
    {0, 0}, {5, 1}, {1, 2}, {2, 3}, {4, 4}, {0x20005, 5}, {0x30005, 6},
};
// The UI effect reads position, uv0 and colour0.
inline constexpr const char* kQarUiEffectName = "imguiUIShader";
inline constexpr mwRenderer::Effect::VertexShaderInput kQarUiEffectInputs[3] = {{0, 0}, {5, 1}, {4, 2}};

// Image type of a TextureBlockHeader::type: 0, 1 1D; 2, 3 2D; 4, 5 3D; 6 cube. Larger values are
// refused before the textures are made.
inline mwGfx::MwImageType qarImageType(uint32_t type) {
    switch (type) {
    case 2:
    case 3:
        return mwGfx::MW_IMAGE_TYPE_2D;
    case 4:
    case 5:
        return mwGfx::MW_IMAGE_TYPE_3D;
    case TextureBlockHeader::kTypeCube:
        return mwGfx::MW_IMAGE_TYPE_CUBE;
    default:
        return mwGfx::MW_IMAGE_TYPE_1D;
    }
}

// The sampler parameters of a sampler record (the word at byte 48 is not read).
mwGfx::MwSamplerParams samplerParamsOf(const SamplerBlock& block);

inline uint32_t qarEffectInputTableLength(const std::string& effectName) {
    return effectName == kQarUiEffectName ? 3u : kQarMaxVertexAttributes;
}

// The attribute count of the descriptor's vertex layout; 0 when the index names no layout.
inline uint32_t qarEffectInputCount(const QarSceneCommon& scene, const QarMaterialDescriptor& descriptor) {
    const uint32_t layout = descriptor.head.vertexLayoutIndex;
    return layout < scene.vertexLayouts.size() ? scene.vertexLayouts[layout].head.attributeCount : 0;
}

// The vertex inputs of the descriptor's effect: the UI effect's own table or the general one.
inline const mwRenderer::Effect::VertexShaderInput* qarEffectInputs(const QarSceneCommon& scene,
                                                                    const QarMaterialDescriptor& descriptor) {
    return descriptor.head.nameIndex != kQarNoIndex && scene.name(descriptor.head.nameIndex) == kQarUiEffectName
               ? kQarUiEffectInputs
               : kQarEffectInputs;
}

// The location of the first vertex input of the descriptor's effect whose semantic the mesh's layout does
// not give, or kQarNoIndex when it gives them all.
inline uint32_t qarFirstUnfedEffectInput(const QarSceneCommon& scene, const QarMaterialDescriptor& descriptor,
                                         const QarMeshRecord& mesh) {
    const uint32_t given = scene.vertexLayouts[mesh.header.vertexLayoutIndex].head.attributeCount;
    const mwRenderer::Effect::VertexShaderInput* inputs = qarEffectInputs(scene, descriptor);
    const uint32_t count = qarEffectInputCount(scene, descriptor);
    for (uint32_t i = 0; i < count; ++i) {
        const auto* end = kQarAttributeSemantics + given;
        if (std::find(kQarAttributeSemantics, end, inputs[i].semantic) == end) {
            return inputs[i].location;
        }
    }
    return kQarNoIndex;
}

// ShaderPipelineDefinition slot of a shader stage value; -1 for an invalid value.
inline int qarStageSlot(uint32_t stage) {
    switch (stage) {
    case ShaderBlockHeader::Vertex:
        return 0;
    case ShaderBlockHeader::TessControl:
        return 1;
    case ShaderBlockHeader::TessEvaluation:
        return 2;
    case ShaderBlockHeader::Geometry:
        return 3;
    case ShaderBlockHeader::Fragment:
        return 4;
    case ShaderBlockHeader::Compute:
        return 5;
    default:
        return -1;
    }
}

// stageMask bits (vertex, fragment, compute, tess control, tess evaluation, geometry) to stage flags.
inline uint32_t qarStageFlags(uint32_t stageMask) {
    constexpr uint32_t kFlags[6] = {
        mwGfx::MW_SHADER_STAGE_VERTEX,
        mwGfx::MW_SHADER_STAGE_FRAGMENT,
        mwGfx::MW_SHADER_STAGE_COMPUTE,
        mwGfx::MW_SHADER_STAGE_TESSELLATION_CONTROL,
        mwGfx::MW_SHADER_STAGE_TESSELLATION_EVALUATION,
        mwGfx::MW_SHADER_STAGE_GEOMETRY,
    };
    uint32_t flags = 0;
    for (uint32_t bit = 0; bit < 6; ++bit) {
        if (stageMask & (1u << bit)) {
            flags |= kFlags[bit];
        }
    }
    return flags;
}

// Kinds 4 (dynamic) and 5 (plain): the uniform buffers.
inline bool qarIsUniformBufferKind(uint32_t kind) {
    return kind == 4 || kind == 5;
}

// The uniform buffer kind that the render handle writes at a binding of set 1 (the per-object and per-view
// blocks of every drawn effect); 0 where it writes none. Set 0 is filled by the routine that draws the
// effect and set 2 holds only the material's images.
inline uint32_t qarWrittenUniformBufferKind(uint32_t set, uint32_t binding) {
    constexpr uint32_t kDynamicUniformBuffer = 4;
    return set == 1 && binding <= 1 ? kDynamicUniformBuffer : 0;
}

// Binding kind of the file to descriptor binding type: 1 to 3 (images with samplers) and unknown kinds
// give a combined image sampler.
inline uint32_t qarBindingType(uint32_t kind) {
    switch (kind) {
    case 4:
        return mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
    case 5:
        return mwGfx::MW_DESCRIPTOR_UNIFORM_BUFFER;
    case 6:
        return mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER;
    case 7:
        return mwGfx::MW_DESCRIPTOR_STORAGE_IMAGE;
    default:
        return mwGfx::MW_DESCRIPTOR_COMBINED_IMAGE_SAMPLER;
    }
}

inline uint32_t qarAccessFlags(uint32_t access) {
    switch (access) {
    case 0:
        return mwGfx::MW_ACCESS_READ;
    case 1:
        return mwGfx::MW_ACCESS_WRITE;
    case 2:
        return mwGfx::MW_ACCESS_READ_WRITE;
    default:
        return 0;
    }
}

} // namespace mw
