/*
 * Turns SPIR-V modules into Metal libraries and functions for graphics and compute pipelines.
 * buildShaderStage handles one stage: it has the words translated to MSL, calls
 * makeLibraryBindings to describe each resource slot, adds the entry point and work group data,
 * and lets the device compile the result. The translation supplies the Metal indices, while
 * reflection of the SPIR-V supplies kinds, array counts and block sizes; the two are joined by set
 * and binding. A pipeline is returned only if every requested stage succeeds. Otherwise it is
 * deleted and the caller gets null.
 */
#include "gfx/ShaderPipeline.h"

#include "foundation/Log.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/GfxLog.h"
#include "gfx/Resources.h"

#include <spirv_cross/spirv_cross.hpp>

#include <exception>
#include <map>
#include <utility>

namespace mwGfx {

namespace {

using BindingKey = std::pair<std::uint64_t, std::uint64_t>;

} // namespace

// Joins the translator's binding tables with what SPIRV-Cross reflects from the same module. Both
// failure returns come before the first entry is added, so bindings is empty whenever the result
// is false.
bool makeLibraryBindings(MetalShader const& shader, std::vector<mtl::ShaderBinding>& bindings,
                         const char* stageName) {
    bindings.clear();
    // What the module declares at each (set, binding): the kind, the array elements and, for buffers,
    // the bytes of the block.
    struct Declared {
        mtl::DescriptorKind kind;
        std::uint32_t count;
        std::uint64_t size;
    };
    std::map<BindingKey, Declared> kinds;
    // SPIRV-Cross reports malformed input by throwing. The exception is caught here and becomes a
    // log line and a false result.
    try {
        spirv_cross::Compiler compiler(shader.spirv);
        spirv_cross::ShaderResources const resources = compiler.get_shader_resources();
        if (!resources.push_constant_buffers.empty()) {
            logError("Shader stage %s declares a push constant block ('%s'); push constants are not "
                     "supported.",
                     stageName, compiler.get_name(resources.push_constant_buffers[0].id).c_str());
            return false;
        }
        auto note = [&](spirv_cross::SmallVector<spirv_cross::Resource> const& list,
                        mtl::DescriptorKind kind) {
            for (spirv_cross::Resource const& r : list) {
                spirv_cross::SPIRType const& type = compiler.get_type(r.type_id);
                // Elements of every array dimension, in 64 bits so no product wraps; an unsized or
                // specialised dimension counts 0, which the device refuses.
                std::uint64_t count = 1;
                for (std::size_t k = 0; k < type.array.size(); ++k) {
                    // For a dimension sized by a specialisation constant, type.array holds the
                    // constant's id and not a length, so it must not be multiplied in.
                    std::uint64_t const n = type.array_size_literal[k] ? type.array[k] : 0;
                    // A [4][3] array gives 12. Once the count is 0 it stays 0, whatever follows.
                    // The division tests for overflow before multiplying: for 65536 by 65536 the
                    // limit is 65535, so the count becomes 0 and the later cast to 32 bits loses
                    // nothing.
                    count = n == 0 || count > 0xFFFFFFFFull / n ? 0 : count * n;
                }
                std::uint64_t size = 0;
                if (kind == mtl::DescriptorKind::UniformBuffer || kind == mtl::DescriptorKind::StorageBuffer) {
                    // base_type_id names the struct without its array dimensions, so the size is
                    // that of one element, and count carries the rest.
                    size = compiler.get_declared_struct_size(compiler.get_type(r.base_type_id));
                }
                // Assignment overwrites, so if two resources share a set and binding, the one
                // noted last decides the kind, count and size.
                kinds[{compiler.get_decoration(r.id, spv::DecorationDescriptorSet),
                       compiler.get_decoration(r.id, spv::DecorationBinding)}] = {
                    kind, static_cast<std::uint32_t>(count), size};
            }
        };
        // SPIRV-Cross uses sampled_images for combined image-samplers and separate_images for
        // textures without a sampler, which is why the names and kinds below seem crossed.
        note(resources.uniform_buffers, mtl::DescriptorKind::UniformBuffer);
        note(resources.storage_buffers, mtl::DescriptorKind::StorageBuffer);
        note(resources.storage_images, mtl::DescriptorKind::StorageImage);
        note(resources.sampled_images, mtl::DescriptorKind::CombinedImageSampler);
        note(resources.separate_images, mtl::DescriptorKind::SampledImage);
        note(resources.separate_samplers, mtl::DescriptorKind::Sampler);
    } catch (std::exception const& e) {
        logError("Shader stage %s could not be reflected: %s", stageName, e.what());
        return false;
    }

    // A table entry that reflection did not note is treated as a single uniform buffer of size 0,
    // so the lookup always gives a usable value.
    auto declared = [&](MetalShaderBindingDefinition const& e) {
        auto it = kinds.find({e.set, e.binding});
        return it != kinds.end() ? it->second : Declared{mtl::DescriptorKind::UniformBuffer, 1, 0};
    };
    auto kindOf = [&](MetalShaderBindingDefinition const& e) { return declared(e).kind; };
    auto entry = [&](MetalShaderBindingDefinition const& e, mtl::DescriptorKind kind) {
        mtl::ShaderBinding b;
        b.set = static_cast<std::uint32_t>(e.set);
        b.binding = static_cast<std::uint32_t>(e.binding);
        b.kind = kind;
        b.metalIndex = static_cast<std::uint32_t>(e.metalIndex);
        b.count = declared(e).count;
        b.size = declared(e).size;
        return b;
    };
    for (MetalShaderBindingDefinition const& e : shader.buffers) {
        bindings.push_back(entry(e, kindOf(e)));
    }
    for (MetalShaderBindingDefinition const& e : shader.textures) {
        mtl::ShaderBinding b = entry(e, kindOf(e));
        if (b.kind == mtl::DescriptorKind::CombinedImageSampler) {
            // The sampler half sits at the combined image-sampler's entry in the sampler table.
            for (MetalShaderBindingDefinition const& s : shader.samplers) {
                // The translator lists a combined image-sampler in both the texture and the
                // sampler table under the same set and binding. For set 0, binding 2 with texture
                // index 1 and sampler index 0, one entry carries both indices.
                if (s.set == e.set && s.binding == e.binding) {
                    b.metalSamplerIndex = static_cast<std::uint32_t>(s.metalIndex);
                }
            }
        }
        bindings.push_back(b);
    }
    for (MetalShaderBindingDefinition const& e : shader.samplers) {
        // Samplers that belong to a combined image-sampler were already written with their
        // texture. Adding them again would list the same set and binding twice.
        if (kindOf(e) == mtl::DescriptorKind::Sampler) {
            bindings.push_back(entry(e, mtl::DescriptorKind::Sampler));
        }
    }
    return true;
}

// Runs the steps for one stage in order and stops at the first failure, with a log line. The
// outputs may be partly filled by then, for instance a library without its function, so callers
// discard the whole pipeline on false.
bool buildShaderStage(GPUResourceManager* manager, std::vector<std::uint32_t> const& words,
                      mtl::ShaderStage stage, const char* stageName, MetalShader& shader,
                      mtl::Ref<mtl::Library>& library, mtl::Ref<mtl::Function>& function) {
    if (!spirvToMsl(words, shader, 0, 0, 0, 0)) {
        logError("Shader stage %s could not be translated%s.", stageName, "");
        return false;
    }
    mtl::LibrarySource source;
    source.stage = stage;
    source.msl = shader.msl;
    source.spirv = shader.spirv;
    // The bindings are taken from shader.spirv, the same words that go to the device in source, so
    // the two cannot disagree.
    if (!makeLibraryBindings(shader, source.bindings, stageName)) {
        return false;
    }
    try {
        spirv_cross::Compiler compiler(shader.spirv);
        auto const entryPoints = compiler.get_entry_points_and_stages();
        // Only the first entry point is used. A module that lists none leaves the default name in
        // source.
        if (!entryPoints.empty()) {
            source.spirvEntryPoint = entryPoints[0].name;
        }
        if (stage == mtl::ShaderStage::Compute) {
            spirv_cross::SpecializationConstant x, y, z;
            compiler.get_work_group_size_specialization_constants(x, y, z);
            spirv_cross::SpecializationConstant const* constants[3] = {&x, &y, &z};
            for (int i = 0; i < 3; ++i) {
                // SPIRV-Cross gives id 0 for a dimension that is not specialised, and that element
                // of workGroupSizeSpecIds keeps its default. If only x is tied to specialisation
                // constant 7, only element 0 is set, to 7.
                if (constants[i]->id != spirv_cross::ConstantID(0)) {
                    source.workGroupSizeSpecIds[i] = constants[i]->constant_id;
                }
            }
        }
    } catch (std::exception const& e) {
        logError("Shader stage %s could not be reflected: %s", stageName, e.what());
        return false;
    }
    std::string error;
    library = manager->getMetalDevice()->newLibrary(source, &error);
    if (!library) {
        logError("Shader stage %s failed to compile: %s", stageName, error.c_str());
        return false;
    }
    // SPIRV-Cross renames an entry point called main to main0, because main is not allowed as a
    // function name in MSL.
    function = library->newFunction("main0");
    if (!function) {
        logError("Shader stage %s has no function main0%s.", stageName, "");
        return false;
    }
    return true;
}

_MwGraphicsShaderPipeline*
GPUResourceManager::createGraphicsShaderPipeline(MwGraphicsShaderPipelineDefinition const* definition) {
    // Metal has no geometry stage. The test comes before the allocation, so there is nothing to
    // release on this path.
    if ((definition->stages & MW_SHADER_STAGE_GEOMETRY) != 0) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "Geometry shaders are not supported; no shader pipeline made.");
        return nullptr;
    }
    auto* pipeline = new _MwGraphicsShaderPipeline;
    // One row per stage ties the request flag to the module to read, the pipeline member to fill
    // and the device stage to compile for, so a single loop serves them all.
    struct StageJob {
        std::uint32_t flag;
        _MwShaderModule* module;
        _MwShaderPipelineStage* stage;
        mtl::ShaderStage kind;
        const char* name;
    };
    // Tessellation stages run on no stage of the device; they are translated and kept, and no recorder
    // builds a pipeline state from them.
    StageJob const jobs[] = {
        {MW_SHADER_STAGE_VERTEX, definition->vertex, &pipeline->vertex, mtl::ShaderStage::Vertex, "vertex"},
        {MW_SHADER_STAGE_FRAGMENT, definition->fragment, &pipeline->fragment, mtl::ShaderStage::Fragment,
         "fragment"},
        {MW_SHADER_STAGE_TESSELLATION_CONTROL, definition->tessellationControl,
         &pipeline->tessellationControl, mtl::ShaderStage::Vertex, "tessellation control"},
        {MW_SHADER_STAGE_TESSELLATION_EVALUATION, definition->tessellationEvaluation,
         &pipeline->tessellationEvaluation, mtl::ShaderStage::Vertex, "tessellation evaluation"},
    };
    for (StageJob const& job : jobs) {
        // A stage whose flag is not set is skipped even if a module was passed, and its pipeline
        // member stays as constructed. Its module pointer may therefore be null.
        if ((definition->stages & job.flag) == 0) {
            continue;
        }
        // The null test must come first, since the call after it reads module->code.
        if (job.module == nullptr ||
            !buildShaderStage(this, job.module->code, job.kind, job.name, job.stage->shader,
                              job.stage->library, job.stage->function)) {
            if (job.module == nullptr) {
                logError("Shader stage %s has no module%s.", job.name, "");
            }
            // Stages built in earlier rounds live inside the pipeline and go with it, so no
            // half-built pipeline gets out.
            delete pipeline;
            return nullptr;
        }
    }
    return pipeline;
}

// The same build as for one graphics stage, but without flags: the module is required, and a null
// one gives a null pipeline before anything is translated.
_MwComputeShaderPipeline*
GPUResourceManager::createComputeShaderPipeline(MwComputeShaderPipelineDefinition const* definition) {
    auto* pipeline = new _MwComputeShaderPipeline;
    if (definition->module == nullptr ||
        !buildShaderStage(this, definition->module->code, mtl::ShaderStage::Compute, "compute",
                          pipeline->shader, pipeline->library, pipeline->function)) {
        delete pipeline;
        return nullptr;
    }
    return pipeline;
}

// Null is accepted, as deleting a null pointer does nothing.
void GPUResourceManager::destroyGraphicsShaderPipeline(_MwGraphicsShaderPipeline* pipeline) {
    delete pipeline;
}

void GPUResourceManager::destroyComputeShaderPipeline(_MwComputeShaderPipeline* pipeline) {
    delete pipeline;
}

} // namespace mwGfx

using namespace mwGfx;

// definition is read without a null check and only during the call. A null result means that no
// pipeline was made, so callers have to test for it.
_MwGraphicsShaderPipeline* mwCreateGraphicsShaderPipeline(GPUResourceManager* manager,
                                                          MwGraphicsShaderPipelineDefinition const* definition) {
    return manager->createGraphicsShaderPipeline(definition);
}

_MwComputeShaderPipeline* mwCreateComputeShaderPipeline(GPUResourceManager* manager,
                                                        MwComputeShaderPipelineDefinition const* definition) {
    return manager->createComputeShaderPipeline(definition);
}

void mwDestroyGraphicsShaderPipeline(GPUResourceManager* manager, _MwGraphicsShaderPipeline* pipeline) {
    manager->destroyGraphicsShaderPipeline(pipeline);
}

void mwDestroyComputeShaderPipeline(GPUResourceManager* manager, _MwComputeShaderPipeline* pipeline) {
    manager->destroyComputeShaderPipeline(pipeline);
}
