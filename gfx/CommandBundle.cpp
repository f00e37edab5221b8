/*
 * Turns indexed draws into flat lists of Metal bindings while a node is being recorded, then
 * replays those lists into the node's render encoder. A bundle appends one batch per recordBatch
 * call; the batch copies the draw arguments, and flattenUniforms looks up the buffers, textures
 * and samplers that the recorder's two shaders read. A null entry in indexBuffers is the shared
 * mark of a refused draw: recording and flattening set it, and submitBatch skips on it. Recording
 * must come before submission within the same frame slot, because the offsets stored already point
 * at the copy for currentFrame. The recorder is kept by pointer and read again at submission, so
 * it must still exist then.
 */
#include "gfx/CommandBundle.h"

#include "foundation/Log.h"
#include "gfx/DescriptorSets.h"
#include "gfx/GfxLog.h"
#include "gfx/RenderNode.h"
#include "gfx/Resources.h"
#include "gfx/ShaderPipeline.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace mwGfx {

namespace {

// Looks up the per-stage table without inserting one. A stage with no table, or a binding past the
// table's end, gives a value-initialized T: a null pointer for resources, a zero offset for
// ranges. Callers therefore need no separate presence test.
template <class T, class Map> T lookup(Map const& tables, std::uint32_t stage, std::uint64_t binding) {
    auto it = tables.find(static_cast<MwShaderStageFlags>(stage));
    if (it == tables.end() || binding >= it->second.size()) {
        return T{};
    }
    return it->second[binding];
}

// Scans the layout for the definition with this binding number, since the position in the list
// need not equal the number. The result points into the layout and is null when nothing matches.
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
        // Values not listed above, including unknown ones, draw as points.
        return mtl::PrimitiveType::Point;
    }
}

// Converts in order into a new array. With a count of 0 the source pointer is not read, so it may
// be null.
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
    // The test for zero frames also protects the division below.
    if (buffer == nullptr || (buffer->usage & MW_BUFFER_USAGE_MAPPABLE) == 0 || frames == 0) {
        return 0;
    }
    // The division comes first, giving the size of one copy, which is then scaled by the slot.
    // With 3072 bytes allocated, 3 frames in flight and currentFrame 2, the copy starts at 1024 *
    // 2 = 2048.
    return buffer->allocatedSize / frames * recorder->node->currentFrame;
}

// Logs the first refused draw of a recorder; a fault repeated every frame prints one line.
void reportRefusedDraw(MwRenderCommandRecorder* recorder, const char* what, const char* why, ...)
    __attribute__((format(printf, 3, 4)));
void reportRefusedDraw(MwRenderCommandRecorder* recorder, const char* what, const char* why, ...) {
    // Counted before the early return, so refusals that are no longer logged still add to the
    // total.
    mwGfx::countRefusedWork();
    if (recorder->reportedRefusal) {
        return;
    }
    recorder->reportedRefusal = true;
    // A longer reason is cut to 255 characters plus the terminator by vsnprintf.
    char reason[256];
    va_list values;
    va_start(values, why);
    std::vsnprintf(reason, sizeof reason, why, values);
    va_end(values);
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048, "Render node '%s': %s was refused: %s",
                                        recorder->node->getDebugName(), what, reason);
}

} // namespace

// Copies the per-draw arrays into the batch, so the caller's arrays are not needed after this
// returns. Draws refused here keep their place in every array, so index i means the same draw in
// all of them through to replay.
void MwRenderCommandBatch::recordBatch(MwRenderCommandRecorder* batchRecorder, std::uint64_t count,
                                       std::uint32_t const* counts, _MwBuffer* const* vertexBuffers,
                                       std::uint32_t const* vertexOffsets, _MwBuffer* const* indexBufferList,
                                       _MwDescriptorSet* const* descriptorSets,
                                       std::uint32_t const* dynamicOffsets, std::uint32_t const* firstIndices,
                                       std::uint32_t const* baseVertexList, MwDynamicStateData const* states,
                                       std::uint64_t descriptorSetCount, std::uint64_t dynamicOffsetCount) {
    // Set first because the refusal reports, the frame offsets and flattenUniforms all read it.
    recorder = batchRecorder;
    // An empty batch has no draw that could need state, so it passes without a report. Otherwise
    // the count drops to 0 before the arrays are sized, and states is never dereferenced.
    if (recorder->acceptsDynamicState && states == nullptr && count != 0) {
        reportRefusedDraw(recorder, "a batch", "its technique takes per-draw dynamic state and none was set");
        count = 0;
    }
    drawCount = count;
    indexCounts.resize(count);
    indexByteOffsets.resize(count);
    baseVertices.resize(count);
    indexBuffers.resize(count);
    // An empty array doubles as the flag for "no dynamic state": the loop below and submitBatch
    // both test it instead of asking the recorder again.
    dynamicStates.resize(recorder->acceptsDynamicState ? count : 0);
    for (std::uint64_t i = 0; i < count; ++i) {
        indexCounts[i] = counts[i];
        baseVertices[i] = baseVertexList[i];
        if (indexBufferList[i] == nullptr) {
            // Left without an index buffer, the draw is skipped at replay.
            reportRefusedDraw(recorder, "a draw", "it has no index buffer (draw %llu of the batch)",
                              static_cast<unsigned long long>(i));
            indexBuffers[i] = nullptr;
            indexByteOffsets[i] = 0;
            continue;
        }
        indexBuffers[i] = indexBufferList[i]->buffer;
        // Indices are 32 bits wide, hence the factor of 4. A first index of 6 in a buffer whose
        // current copy starts at 2048 gives 24 + 2048 = 2072 bytes.
        indexByteOffsets[i] = static_cast<std::uint32_t>(firstIndices[i] * 4 +
                                                         thisFrameCopyOffset(indexBufferList[i], recorder));
        if (!dynamicStates.empty()) {
            InternalDynamicStateData& copy = dynamicStates[i];
            copy.state = states[i];
            // With a null pointer the count is ignored and the copy's array stays empty.
            if (states[i].scissors != nullptr) {
                copy.scissors.assign(states[i].scissors, states[i].scissors + states[i].scissorCount);
            }
            if (states[i].viewports != nullptr) {
                copy.viewports.assign(states[i].viewports, states[i].viewports + states[i].viewportCount);
            }
            // The struct copy above also took the caller's pointers. They are cleared so that
            // replay can only use the arrays owned by the copy.
            copy.state.scissors = nullptr;
            copy.state.viewports = nullptr;
        }
    }
    // Runs last because it skips draws whose index buffer is already null and clears the index
    // buffers of those it refuses itself.
    flattenUniforms(count, descriptorSets, vertexBuffers, vertexOffsets, dynamicOffsets, descriptorSetCount,
                    dynamicOffsetCount);
}

// Works in three steps: check that the set and offset arrays have the expected length, derive the
// layout of dynamic offsets from draw 0, then fill both stages draw by draw. A wrong length
// refuses the whole batch, because no draw's position in the array could be relied on; later
// failures refuse one draw only.
void MwRenderCommandBatch::flattenUniforms(std::uint64_t count, _MwDescriptorSet* const* descriptorSets,
                                           _MwBuffer* const* vertexBuffers,
                                           std::uint32_t const* vertexOffsets,
                                           std::uint32_t const* dynamicOffsets,
                                           std::uint64_t descriptorSetCount,
                                           std::uint64_t dynamicOffsetCount) {
    MetalShader const& vertexShader = recorder->pipeline->vertex.shader;
    MetalShader const& fragmentShader = recorder->pipeline->fragment.shader;
    // Sets are numbered from 0, so the highest number plus one is the stride in descriptorSets.
    // Both stages share the same sets: with maxSet 1 in one stage and 0 in the other, each draw
    // takes 2 entries.
    std::uint64_t const setsPerDraw = 1 + std::max(vertexShader.maxSet, fragmentShader.maxSet);
    // Gives every draw an empty entry up front, so an early return still leaves both arrays
    // indexable by draw.
    vertexStage.assign(count, PerStage{});
    fragmentStage.assign(count, PerStage{});
    // Every draw is refused when the arrays do not hold what the draws read: an offset or set read past
    // them, or another draw's, is no binding of this one.
    auto refuseAll = [&] {
        for (mtl::Ref<mtl::Buffer>& indexBuffer : indexBuffers) {
            indexBuffer = nullptr;
        }
    };
    std::uint64_t const handedSets = descriptorSets != nullptr ? descriptorSetCount : 0;
    // A null array skips this test. Its draws are then judged one at a time: those whose shaders
    // read a set are refused in flattenStage, and those that read none can still be drawn.
    if (descriptorSets != nullptr && handedSets != count * setsPerDraw) {
        reportRefusedDraw(recorder, "a batch",
                          "it was given %llu descriptor sets for %llu draws whose shaders read %llu each",
                          static_cast<unsigned long long>(handedSets), static_cast<unsigned long long>(count),
                          static_cast<unsigned long long>(setsPerDraw));
        refuseAll();
        return;
    }
    // Entries are grouped by draw. With 2 sets per draw, set 1 of draw 3 is entry 3 * 2 + 1 = 7.
    auto setOf = [&](std::uint64_t d, std::uint64_t s) -> _MwDescriptorSet const* {
        return descriptorSets != nullptr ? descriptorSets[d * setsPerDraw + s] : nullptr;
    };
    // A null set or a set without a layout counts as taking no dynamic offsets.
    auto dynamicCountOf = [&](std::uint64_t d, std::uint64_t s) -> std::uint64_t {
        _MwDescriptorSet const* set = setOf(d, s);
        return set != nullptr && set->layout != nullptr ? set->layout->dynamicCount : 0;
    };
    // Dynamic offsets per draw, and where each set's start, from the first draw's layouts; base[S] is the
    // number per draw.
    std::vector<std::uint64_t> base(setsPerDraw + 1, 0);
    std::uint64_t offsetsPerDraw = 0;
    for (std::uint64_t s = 0; s < setsPerDraw; ++s) {
        base[s] = offsetsPerDraw;
        // An empty batch has no draw 0 to ask, so its sums stay 0.
        offsetsPerDraw += count > 0 ? dynamicCountOf(0, s) : 0;
    }
    base[setsPerDraw] = offsetsPerDraw;
    std::uint64_t const handedOffsets = dynamicOffsets != nullptr ? dynamicOffsetCount : 0;
    // As with the sets, a null array passes here and is caught later, only for draws whose shaders
    // read a dynamic binding.
    if (dynamicOffsets != nullptr && handedOffsets != count * offsetsPerDraw) {
        reportRefusedDraw(
            recorder, "a batch",
            "it was given %llu dynamic offsets for %llu draws whose descriptor sets take %llu each",
            static_cast<unsigned long long>(handedOffsets), static_cast<unsigned long long>(count),
            static_cast<unsigned long long>(offsetsPerDraw));
        refuseAll();
        return;
    }
    std::uint64_t const vertexBufferCount = recorder->vertexBufferCount;

    struct StageJob {
        std::uint32_t flag;
        MetalShader const* shader;
        std::vector<PerStage>* perDraw;
        bool vertex;
    };
    // The flag picks the table inside a descriptor set, and the last member makes the vertex stage
    // alone receive the vertex buffers.
    StageJob const jobs[2] = {{MW_SHADER_STAGE_VERTEX, &vertexShader, &vertexStage, true},
                              {MW_SHADER_STAGE_FRAGMENT, &fragmentShader, &fragmentStage, false}};
    // Fills draw d's bindings of one stage; false (logged once) when the draw lacks a set or a dynamic
    // offset the stage reads.
    auto flattenStage = [&](StageJob const& job, std::uint64_t d) {
        PerStage& p = (*job.perDraw)[d];
        MetalShader const& shader = *job.shader;
        // Also refuses a metalIndex past the table, because the callers use it directly as a
        // subscript. The set pointer may be dereferenced only after this has returned false.
        auto missingSet = [&](MetalShaderBindingDefinition const& e, std::uint64_t tableSize) {
            if (setOf(d, e.set) == nullptr || e.metalIndex >= tableSize) {
                reportRefusedDraw(recorder, "a draw",
                                  "its shaders read descriptor set %llu, which it was not given",
                                  static_cast<unsigned long long>(e.set));
                return true;
            }
            return false;
        };
        std::uint64_t const bufferEntries = shader.buffers.size();
        // The vertex stage's table holds the shader's own buffers first and the vertex buffers
        // after them. With 3 shader buffers and 2 vertex buffers, the latter take slots 3 and 4.
        p.buffers.resize(bufferEntries + (job.vertex ? vertexBufferCount : 0));
        p.offsets.resize(p.buffers.size());
        for (MetalShaderBindingDefinition const& e : shader.buffers) {
            if (missingSet(e, p.buffers.size())) {
                return false;
            }
            _MwDescriptorSet const* set = setOf(d, e.set);
            // A set that is present but holds nothing at this binding does not refuse the draw:
            // the slot is filled with a null buffer.
            _MwBuffer* buffer = lookup<_MwBuffer*>(set->buffers, job.flag, e.binding);
            std::uint64_t offset = lookup<_MwBufferRange>(set->bufferRanges, job.flag, e.binding).offset;
            // Whether a binding is dynamic comes from the layout of the set actually bound, not
            // from the shader.
            MwBindingDefinition const* definition = findBinding(set->layout, e.binding);
            if (definition != nullptr && (definition->type == MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER ||
                                          definition->type == MW_DESCRIPTOR_DYNAMIC_STORAGE_BUFFER)) {
                // The draw's offsets for this set are the ones the first draw's layout of the set counts.
                std::uint64_t const index = e.binding < set->layout->dynamicOffsetIndex.size()
                                                ? base[e.set] + set->layout->dynamicOffsetIndex[e.binding]
                                                : base[e.set + 1];
                // The upper bound keeps the index inside this set's share, so it cannot reach an
                // offset meant for the next set or the next draw.
                if (dynamicOffsets == nullptr || index >= base[e.set + 1]) {
                    reportRefusedDraw(
                        recorder, "a draw",
                        "its shaders take a dynamic offset for descriptor set %llu, which it was "
                        "not given",
                        static_cast<unsigned long long>(e.set));
                    return false;
                }
                // With 3 offsets per draw, index 2 of draw 4 reads entry 4 * 3 + 2 = 14.
                offset += dynamicOffsets[d * offsetsPerDraw + index];
            }
            // The parts add up: a range offset of 256, a dynamic offset of 512 and a frame copy at
            // 2048 bind the buffer at 2816.
            offset += thisFrameCopyOffset(buffer, recorder);
            p.buffers[e.metalIndex] = buffer != nullptr ? buffer->buffer : nullptr;
            p.offsets[e.metalIndex] = offset;
        }
        if (job.vertex) {
            // Vertex buffers and their offsets are grouped by draw too: with 2 per draw, draw 1
            // reads entries 2 and 3. When the recorder uses none, neither array is read.
            for (std::uint64_t k = 0; k < vertexBufferCount; ++k) {
                _MwBuffer* buffer = vertexBuffers[d * vertexBufferCount + k];
                p.buffers[bufferEntries + k] = buffer != nullptr ? buffer->buffer : nullptr;
                p.offsets[bufferEntries + k] =
                    vertexOffsets[d * vertexBufferCount + k] + thisFrameCopyOffset(buffer, recorder);
            }
        }
        // Textures and samplers follow the pattern of the buffers but have no offsets. A missing
        // view or sampler leaves a null slot, while a missing set refuses the draw.
        p.textures.resize(shader.textures.size());
        for (MetalShaderBindingDefinition const& e : shader.textures) {
            if (missingSet(e, p.textures.size())) {
                return false;
            }
            _MwImageView* view = lookup<_MwImageView*>(setOf(d, e.set)->imageViews, job.flag, e.binding);
            p.textures[e.metalIndex] = view != nullptr ? view->texture : nullptr;
        }
        p.samplers.resize(shader.samplers.size());
        for (MetalShaderBindingDefinition const& e : shader.samplers) {
            if (missingSet(e, p.samplers.size())) {
                return false;
            }
            _MwSampler* sampler = lookup<_MwSampler*>(setOf(d, e.set)->samplers, job.flag, e.binding);
            p.samplers[e.metalIndex] = sampler != nullptr ? sampler->state : nullptr;
        }
        return true;
    };
    for (std::uint64_t d = 0; d < count; ++d) {
        // The size test matters when this method is called with more draws than indexBuffers
        // holds; recordBatch sizes the two alike.
        if (d < indexBuffers.size() && !indexBuffers[d]) {
            continue; // refused already
        }
        // The offsets of draw d are placed as the first draw's sets count them.
        bool sameOffsets = true;
        // Compares set by set, as equal totals are not enough. If draw 0's sets take 2 and 1
        // offsets and this draw's take 1 and 2, both total 3, yet base would place this draw's
        // second set one entry too late.
        for (std::uint64_t s = 0; s < setsPerDraw; ++s) {
            if (dynamicCountOf(d, s) != base[s + 1] - base[s]) {
                reportRefusedDraw(
                    recorder, "a draw",
                    "its descriptor set %llu takes %llu dynamic offsets, the batch's first draw's %llu",
                    static_cast<unsigned long long>(s), static_cast<unsigned long long>(dynamicCountOf(d, s)),
                    static_cast<unsigned long long>(base[s + 1] - base[s]));
                sameOffsets = false;
                break;
            }
        }
        // Evaluation stops at the first failure, so a draw is reported for one reason. The vertex
        // stage may already be filled when the fragment stage fails, which is why both are cleared
        // below.
        if (!sameOffsets || !flattenStage(jobs[0], d) || !flattenStage(jobs[1], d)) {
            // A refused draw keeps no bindings and no index buffer, so replay skips it.
            vertexStage[d] = PerStage{};
            fragmentStage[d] = PerStage{};
            if (d < indexBuffers.size()) {
                indexBuffers[d] = nullptr;
            }
        }
    }
}

// Sets the state shared by the whole batch once, then walks the draws and changes only what
// differs between them. The technique's state structures are read through pointers here, not at
// record time, so they must still be valid at submission.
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
    // Encoder state carries over from draw to draw, so each draw sets every dynamic state named in
    // the mask again instead of inheriting its predecessor's.
    for (std::uint64_t i = 0; i < drawCount; ++i) {
        if (!indexBuffers[i]) { // refused when it was recorded
            continue;
        }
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
                // The arguments are constant, slope, clamp, whereas the struct stores the clamp
                // before the slope.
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
            // The range starts at 0, so a position in the array is the Metal index itself. Buffers
            // and offsets were resized together and have equal length, as the call reads one
            // offset per buffer.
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
        // Fragment bindings are separate argument tables in Metal, so they are set in full even
        // where both stages use the same resource.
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
        // Draws one instance, starting at instance 0. The base vertex is stored unsigned but
        // passed as signed, so 0xFFFFFFFF acts as -1.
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
                                        MwDynamicStateData const* dynamicStates,
                                        std::uint64_t descriptorSetCount, std::uint64_t dynamicOffsetCount) {
    // The batch is created in place and then filled, which avoids copying its arrays. It stays in
    // the list even if all its draws are refused, and then replays none.
    batches.emplace_back();
    batches.back().recordBatch(recorder, drawCount, indexCounts, vertexBuffers, vertexOffsets, indexBuffers,
                               descriptorSets, dynamicOffsets, firstIndices, baseVertices, dynamicStates,
                               descriptorSetCount, dynamicOffsetCount);
}

void MwRenderCommandBundle::submitBatches() {
    for (MwRenderCommandBatch& batch : batches) {
        batch.submitBatch();
    }
    // Destruction starts only after the last batch has been submitted, and runs from the back. The
    // vector keeps its storage for later recording, and a second call without new batches does
    // nothing.
    while (!batches.empty()) {
        batches.pop_back();
    }
}

} // namespace mwGfx
