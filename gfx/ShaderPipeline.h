#pragma once

// Shader pipelines: the compiled form of an effect's shaders. Per stage, the Metal Shading Language text
// translated from the stage's SPIR-V with its buffer, texture and sampler binding tables, the library the
// device made from it (SPIR-V, text and tables) and the stage's entry function "main0". Render and compute
// command recorders build their pipeline states from these and bind descriptor-set contents at the Metal
// indices the tables give.

#include "gfx/GfxTypes.h"
#include "gfx/shadertools/MetalShader.h"
#include "platform/metal/Metal.h"

#include <cstdint>
#include <vector>

namespace mwGfx {

class GPUResourceManager;
struct _MwShaderModule;

struct MwGraphicsShaderPipelineDefinition {
    std::uint32_t stages =
        0; // MwShaderStageFlags: 1 vertex, 2 tess control, 4 tess eval, 8 geometry, 16 fragment
    _MwShaderModule* vertex = nullptr;
    _MwShaderModule* tessellationControl = nullptr;
    _MwShaderModule* tessellationEvaluation = nullptr;
    _MwShaderModule* geometry = nullptr;
    _MwShaderModule* fragment = nullptr;
};

struct MwComputeShaderPipelineDefinition {
    _MwShaderModule* module = nullptr;
};

struct _MwShaderPipelineStage {
    mtl::Ref<mtl::Function> function; // null when the stage is absent
    mtl::Ref<mtl::Library> library;
    MetalShader shader;
};

struct _MwGraphicsShaderPipeline {
    _MwShaderPipelineStage vertex;
    _MwShaderPipelineStage tessellationControl;
    _MwShaderPipelineStage tessellationEvaluation;
    _MwShaderPipelineStage fragment;
};

struct _MwComputeShaderPipeline {
    MetalShader shader;
    mtl::Ref<mtl::Function> function;
    mtl::Ref<mtl::Library> library;
};

// The binding table handed to the device's library for a translated stage: one entry per descriptor the
// SPIR-V declares, at the Metal index of its entry in the shader's tables (a combined image-sampler takes
// its texture entry and its sampler entry). False, with a log line, when the module declares a push
// constant block (no table places it) or cannot be read.
bool makeLibraryBindings(MetalShader const& shader, std::vector<mtl::ShaderBinding>& bindings,
                         const char* stageName);

// Translates and compiles one stage; false, with a log line naming the stage, on any failure.
bool buildShaderStage(GPUResourceManager* manager, std::vector<std::uint32_t> const& words,
                      mtl::ShaderStage stage, const char* stageName, MetalShader& shader,
                      mtl::Ref<mtl::Library>& library, mtl::Ref<mtl::Function>& function);

} // namespace mwGfx

// Null, with a log line, when a stage fails to translate or compile or a geometry stage is asked for.
mwGfx::_MwGraphicsShaderPipeline*
mwCreateGraphicsShaderPipeline(mwGfx::GPUResourceManager* manager,
                               mwGfx::MwGraphicsShaderPipelineDefinition const* definition);
mwGfx::_MwComputeShaderPipeline*
mwCreateComputeShaderPipeline(mwGfx::GPUResourceManager* manager,
                              mwGfx::MwComputeShaderPipelineDefinition const* definition);
// Null: no effect.
void mwDestroyGraphicsShaderPipeline(mwGfx::GPUResourceManager* manager,
                                     mwGfx::_MwGraphicsShaderPipeline* pipeline);
void mwDestroyComputeShaderPipeline(mwGfx::GPUResourceManager* manager,
                                    mwGfx::_MwComputeShaderPipeline* pipeline);
