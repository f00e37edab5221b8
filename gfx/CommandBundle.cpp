#include "gfx/CommandBundle.h"

#include "gfx/DescriptorSets.h"
#include "gfx/RenderNode.h"
#include "gfx/Resources.h"
#include "gfx/ShaderPipeline.h"

#include <algorithm>
#include <cassert>

namespace mwGfx {

namespace {

template <class T, class Map> T lookup(Map const& tables, std::uint32_t stage, std::uint64_t binding) {
    auto it = tables.find(static_cast<MwShaderStageFlags>(stage));
    if (it == tables.end() || binding >= it->second.size()) {
        return T{};
    }
    return it->second[binding];
}

MwBindingDefinition const* findBinding(_MwDescriptorSetLayout const* layout, std::uint64_t binding) {
    if (layout == nullptr) {
        return nullptr;
    }
    for (MwBindingDefinition const& definition : layout->bindings) {
        if (definition.binding == binding) {
            return &definition;
        }
    }
    return nullptr;
}

mtl::PrimitiveType primitiveType(std::uint32_t topology) {
    switch (topology) {
    case MW_PRIMITIVE_TOPOLOGY_LINES:
        return mtl::PrimitiveType::Line;
    case MW_PRIMITIVE_TOPOLOGY_LINE_STRIP:
        return mtl::PrimitiveType::LineStrip;
    case MW_PRIMITIVE_TOPOLOGY_TRIANGLES:
        return mtl::PrimitiveType::Triangle;
    case MW_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP:
    case MW_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN:
        return mtl::PrimitiveType::TriangleStrip;
    default:
        return mtl::PrimitiveType::Point;
    }
}

std::vector<mtl::Viewport> toViewports(MwViewport const* viewports, std::uint64_t count) {
    std::vector<mtl::Viewport> out(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        MwViewport const& v = viewports[i];
        out[i] = {v.x, v.y, v.width, v.height, v.minDepth, v.maxDepth};
    }
    return out;
}

std::vector<mtl::ScissorRect> toScissors(MwRect2D const* rects, std::uint64_t count) {
    std::vector<mtl::ScissorRect> out(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        out[i] = {rects[i].x, rects[i].y, rects[i].width, rects[i].height};
    }
    return out;
}

// Scratch arrays of raw pointers for the bulk binding calls, reused by each worker thread.
template <class T> T* const* rawPointers(std::vector<mtl::Ref<T>> const& refs) {
    thread_local std::vector<T*> scratch;
    scratch.resize(refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        scratch[i] = refs[i].get();
    }
    return scratch.data();
}

// Where the copy of the frame being recorded starts in a buffer with one copy per frame in flight; 0 for
// any other buffer.
std::uint64_t thisFrameCopyOffset(_MwBuffer const* buffer, MwRenderCommandRecorder const* recorder) {
    std::uint64_t const frames = recorder->node->getFramesInFlight();
    if (buffer == nullptr || (buffer->usage & MW_BUFFER_USAGE_MAPPABLE) == 0 || frames == 0) {
        return 0;
    }
    return buffer->allocatedSize / frames * recorder->node->currentFrame;
}

} // namespace

void MwRenderCommandBatch::recordBatch(MwRenderCommandRecorder* batchRecorder, std::uint64_t count,
                                       std::uint32_t const* counts, _MwBuffer* const* vertexBuffers,
                                       std::uint32_t const* vertexOffsets, _MwBuffer* const* indexBufferList,
                                       _MwDescriptorSet* const* descriptorSets,
                                       std::uint32_t const* dynamicOffsets, std::uint32_t const* firstIndices,
                                       std::uint32_t const* baseVertexList,
                                       MwDynamicStateData const* states) {
    recorder = batchRecorder;
    drawCount = count;
    indexCounts.resize(count);
    indexByteOffsets.resize(count);
    baseVertices.resize(count);
    indexBuffers.resize(count);
    dynamicStates.resize(recorder->acceptsDynamicState ? count : 0);
    for (std::uint64_t i = 0; i < count; ++i) {
        indexCounts[i] = counts[i];
        baseVertices[i] = baseVertexList[i];
        assert(indexBufferList[i] != nullptr);
        indexBuffers[i] = indexBufferList[i]->buffer;
        indexByteOffsets[i] = static_cast<std::uint32_t>(firstIndices[i] * 4 +
                                                         thisFrameCopyOffset(indexBufferList[i], recorder));
        if (!dynamicStates.empty()) {
            assert(states != nullptr);
            InternalDynamicStateData& copy = dynamicStates[i];
            copy.state = states[i];
            if (states[i].scissors != nullptr) {
                copy.scissors.assign(states[i].scissors, states[i].scissors + states[i].scissorCount);
            }
            if (states[i].viewports != nullptr) {
                copy.viewports.assign(states[i].viewports, states[i].viewports + states[i].viewportCount);
            }
            copy.state.scissors = nullptr;
            copy.state.viewports = nullptr;
        }
    }
    flattenUniforms(count, descriptorSets, vertexBuffers, vertexOffsets, dynamicOffsets);
}

void MwRenderCommandBatch::flattenUniforms(std::uint64_t count, _MwDescriptorSet* const* descriptorSets,
                                           _MwBuffer* const* vertexBuffers,
                                           std::uint32_t const* vertexOffsets,
                                           std::uint32_t const* dynamicOffsets) {
    MetalShader const& vertexShader = recorder->pipeline->vertex.shader;
    MetalShader const& fragmentShader = recorder->pipeline->fragment.shader;
    std::uint64_t const setsPerDraw = 1 + std::max(vertexShader.maxSet, fragmentShader.maxSet);
    // Dynamic offsets per draw, and where each set's start, from the first draw's layouts.
    std::vector<std::uint64_t> base(setsPerDraw, 0);
    std::uint64_t offsetsPerDraw = 0;
    for (std::uint64_t s = 0; s < setsPerDraw; ++s) {
        base[s] = offsetsPerDraw;
        _MwDescriptorSet const* set = count > 0 ? descriptorSets[s] : nullptr;
        if (set != nullptr && set->layout != nullptr) {
            offsetsPerDraw += set->layout->dynamicCount;
        }
    }
    std::uint64_t const vertexBufferCount = recorder->vertexBufferCount;

    vertexStage.assign(count, PerStage{});
    fragmentStage.assign(count, PerStage{});
    struct StageJob {
        std::uint32_t flag;
        MetalShader const* shader;
        std::vector<PerStage>* perDraw;
        bool vertex;
    };
    StageJob const jobs[2] = {{MW_SHADER_STAGE_VERTEX, &vertexShader, &vertexStage, true},
                              {MW_SHADER_STAGE_FRAGMENT, &fragmentShader, &fragmentStage, false}};
    for (std::uint64_t d = 0; d < count; ++d) {
        for (StageJob const& job : jobs) {
            PerStage& p = (*job.perDraw)[d];
            MetalShader const& shader = *job.shader;
            std::uint64_t const bufferEntries = shader.buffers.size();
            p.buffers.resize(bufferEntries + (job.vertex ? vertexBufferCount : 0));
            p.offsets.resize(p.buffers.size());
            for (MetalShaderBindingDefinition const& e : shader.buffers) {
                _MwDescriptorSet const* set = descriptorSets[d * setsPerDraw + e.set];
                assert(set != nullptr && e.metalIndex < p.buffers.size());
                _MwBuffer* buffer = lookup<_MwBuffer*>(set->buffers, job.flag, e.binding);
                std::uint64_t offset = lookup<_MwBufferRange>(set->bufferRanges, job.flag, e.binding).offset;
                MwBindingDefinition const* definition = findBinding(set->layout, e.binding);
                if (definition != nullptr && (definition->type == MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER ||
                                              definition->type == MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER)) {
                    offset += dynamicOffsets[d * offsetsPerDraw + base[e.set] +
                                             set->layout->dynamicOffsetIndex[e.binding]];
                }
                offset += thisFrameCopyOffset(buffer, recorder);
                p.buffers[e.metalIndex] = buffer != nullptr ? buffer->buffer : nullptr;
                p.offsets[e.metalIndex] = offset;
            }
            if (job.vertex) {
                for (std::uint64_t k = 0; k < vertexBufferCount; ++k) {
                    _MwBuffer* buffer = vertexBuffers[d * vertexBufferCount + k];
                    p.buffers[bufferEntries + k] = buffer != nullptr ? buffer->buffer : nullptr;
                    p.offsets[bufferEntries + k] =
                        vertexOffsets[d * vertexBufferCount + k] + thisFrameCopyOffset(buffer, recorder);
                }
            }
            p.textures.resize(shader.textures.size());
            for (MetalShaderBindingDefinition const& e : shader.textures) {
                _MwDescriptorSet const* set = descriptorSets[d * setsPerDraw + e.set];
                assert(set != nullptr && e.metalIndex < p.textures.size());
                _MwImageView* view = lookup<_MwImageView*>(set->imageViews, job.flag, e.binding);
                p.textures[e.metalIndex] = view != nullptr ? view->texture : nullptr;
            }
            p.samplers.resize(shader.samplers.size());
            for (MetalShaderBindingDefinition const& e : shader.samplers) {
                _MwDescriptorSet const* set = descriptorSets[d * setsPerDraw + e.set];
                assert(set != nullptr && e.metalIndex < p.samplers.size());
                _MwSampler* sampler = lookup<_MwSampler*>(set->samplers, job.flag, e.binding);
                p.samplers[e.metalIndex] = sampler != nullptr ? sampler->state : nullptr;
            }
        }
    }
}

void MwRenderCommandBatch::submitBatch() {
    // A recorder whose pipeline state could not be made (the failure was logged) draws nothing.
    if (!recorder->metalPipelineState) {
        return;
    }
    mtl::RenderCommandEncoder* encoder = recorder->node->currentEncoder();
    MwRenderTechniqueData const& technique = recorder->technique;
    encoder->setRenderPipelineState(recorder->metalPipelineState.get());

    MwRasterizationState const* raster = technique.rasterizationState;
    encoder->setTriangleFillMode(raster->polygonMode != 0 ? mtl::TriangleFillMode::Lines
                                                          : mtl::TriangleFillMode::Fill);
    encoder->setFrontFacingWinding(raster->frontFace == 1 ? mtl::Winding::Clockwise
                                                          : mtl::Winding::CounterClockwise);
    encoder->setCullMode(raster->cullMode == MW_CULL_MODE_BACK ? mtl::CullMode::Back : mtl::CullMode::None);
    if (technique.depthStencilState->depthTestEnable != 0 && recorder->metalDepthStencilState) {
        encoder->setDepthStencilState(recorder->metalDepthStencilState.get());
    }
    std::vector<mtl::Viewport> const viewports =
        toViewports(technique.viewportState->viewports, technique.viewportState->viewportCount);
    encoder->setViewports(viewports.data(), static_cast<std::uint32_t>(viewports.size()));
    std::vector<mtl::ScissorRect> const scissors =
        toScissors(technique.scissorState->scissors, technique.scissorState->scissorCount);
    encoder->setScissorRects(scissors.data(), static_cast<std::uint32_t>(scissors.size()));
    float const* blend = technique.colorBlendState->blendConstants;
    encoder->setBlendColor(blend[0], blend[1], blend[2], blend[3]);

    std::uint32_t const mask = *technique.dynamicStates;
    mtl::PrimitiveType const type = primitiveType(recorder->vertexLayout.topology);
    for (std::uint64_t i = 0; i < drawCount; ++i) {
        if (!dynamicStates.empty()) {
            InternalDynamicStateData const& dynamic = dynamicStates[i];
            if (mask & MW_DYNAMIC_STATE_VIEWPORT) {
                std::vector<mtl::Viewport> const v =
                    toViewports(dynamic.viewports.data(), dynamic.viewports.size());
                encoder->setViewports(v.data(), static_cast<std::uint32_t>(v.size()));
            }
            if (mask & MW_DYNAMIC_STATE_SCISSOR) {
                std::vector<mtl::ScissorRect> const s =
                    toScissors(dynamic.scissors.data(), dynamic.scissors.size());
                encoder->setScissorRects(s.data(), static_cast<std::uint32_t>(s.size()));
            }
            if (mask & MW_DYNAMIC_STATE_DEPTH_BIAS) {
                encoder->setDepthBias(dynamic.state.depthBiasConstant, dynamic.state.depthBiasSlope,
                                      dynamic.state.depthBiasClamp);
            }
            if (mask & MW_DYNAMIC_STATE_BLEND_CONSTANTS) {
                float const* c = dynamic.state.blendConstants;
                encoder->setBlendColor(c[0], c[1], c[2], c[3]);
            }
            if (mask & MW_DYNAMIC_STATE_STENCIL_REFERENCE) {
                encoder->setStencilReferenceValues(dynamic.state.frontStencilReference,
                                                   dynamic.state.backStencilReference);
            }
        }
        PerStage const& v = vertexStage[i];
        if (!v.buffers.empty()) {
            encoder->setVertexBuffers(rawPointers(v.buffers), v.offsets.data(),
                                      {0, static_cast<std::uint32_t>(v.buffers.size())});
        }
        if (!v.samplers.empty()) {
            encoder->setVertexSamplerStates(rawPointers(v.samplers),
                                            {0, static_cast<std::uint32_t>(v.samplers.size())});
        }
        if (!v.textures.empty()) {
            encoder->setVertexTextures(rawPointers(v.textures),
                                       {0, static_cast<std::uint32_t>(v.textures.size())});
        }
        PerStage const& f = fragmentStage[i];
        if (!f.buffers.empty()) {
            encoder->setFragmentBuffers(rawPointers(f.buffers), f.offsets.data(),
                                        {0, static_cast<std::uint32_t>(f.buffers.size())});
        }
        if (!f.samplers.empty()) {
            encoder->setFragmentSamplerStates(rawPointers(f.samplers),
                                              {0, static_cast<std::uint32_t>(f.samplers.size())});
        }
        if (!f.textures.empty()) {
            encoder->setFragmentTextures(rawPointers(f.textures),
                                         {0, static_cast<std::uint32_t>(f.textures.size())});
        }
        encoder->drawIndexedPrimitives(type, indexCounts[i], mtl::IndexType::UInt32, indexBuffers[i].get(),
                                       indexByteOffsets[i], 1, static_cast<std::int32_t>(baseVertices[i]), 0);
    }
}

void MwRenderCommandBundle::recordBatch(MwRenderCommandRecorder* recorder, std::uint64_t drawCount,
                                        std::uint32_t const* indexCounts, _MwBuffer* const* vertexBuffers,
                                        std::uint32_t const* vertexOffsets, _MwBuffer* const* indexBuffers,
                                        _MwDescriptorSet* const* descriptorSets,
                                        std::uint32_t const* dynamicOffsets,
                                        std::uint32_t const* firstIndices, std::uint32_t const* baseVertices,
                                        MwDynamicStateData const* dynamicStates) {
    batches.emplace_back();
    batches.back().recordBatch(recorder, drawCount, indexCounts, vertexBuffers, vertexOffsets, indexBuffers,
                               descriptorSets, dynamicOffsets, firstIndices, baseVertices, dynamicStates);
}

void MwRenderCommandBundle::submitBatches() {
    for (MwRenderCommandBatch& batch : batches) {
        batch.submitBatch();
    }
    while (!batches.empty()) {
        batches.pop_back();
    }
}

} // namespace mwGfx
