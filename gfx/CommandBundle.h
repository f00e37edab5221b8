#pragma once

// Command bundles: what routines record into a node during a frame and the node replays when it is
// encoded. Render bundles hold batches of indexed draws; each batch resolves, at record time, every
// descriptor-set binding, dynamic offset and per-frame buffer copy of its draws into flat per-stage
// arrays of Metal objects, so that replay needs only bulk binding calls and the draws.
//
// A bundle and its batches are used by the one worker that records and encodes its node.

#include "platform/metal/Metal.h"

#include <cstdint>
#include <vector>

namespace mwGfx {

class _MetalBaseNode;
class MwRenderCommandRecorder;
struct _MwBuffer;
struct _MwDescriptorSet;

struct MwViewport {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    float minDepth = 0.0f;
    float maxDepth = 0.0f;
};
static_assert(sizeof(MwViewport) == 24);

struct MwRect2D {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
static_assert(sizeof(MwRect2D) == 16);

// Per-draw dynamic state. Which fields are read depends on the technique's dynamic-state bits: viewports
// with 1, scissors with 2, the depth bias with 8, the blend constants with 0x10, the stencil references
// with 0x100.
struct MwDynamicStateData {
    MwViewport* viewports = nullptr;
    std::uint64_t viewportCount = 0;
    MwRect2D* scissors = nullptr;
    std::uint64_t scissorCount = 0;
    std::uint32_t unused = 0;
    float depthBiasConstant = 0.0f;
    float depthBiasClamp = 0.0f;
    float depthBiasSlope = 0.0f;
    float blendConstants[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::uint32_t unused1[3] = {0, 0, 0};
    std::uint32_t frontStencilReference = 0;
    std::uint32_t unused2[2] = {0, 0};
    std::uint32_t backStencilReference = 0;
    std::uint32_t unused3 = 0;
};

// Base of render and compute bundles. The hooks have no effect.
class MwCommandBundle {
public:
    MwCommandBundle() = default;
    MwCommandBundle(MwCommandBundle const&) = delete;
    MwCommandBundle& operator=(MwCommandBundle const&) = delete;
    virtual void initialize(_MetalBaseNode*) {}
    virtual void finalize(_MetalBaseNode*) {}
    virtual void submit(_MetalBaseNode*) {}
    virtual ~MwCommandBundle() = default;

    std::uint8_t finalized = 0;
    std::uint8_t temporary = 0;
};

class MwRenderCommandBatch {
public:
    // One stage's bindings of one draw, indexed by Metal index.
    struct PerStage {
        std::vector<mtl::Ref<mtl::Buffer>> buffers;
        std::vector<std::uint64_t> offsets;
        std::vector<mtl::Ref<mtl::Texture>> textures;
        std::vector<mtl::Ref<mtl::SamplerState>> samplers;
    };
    // A draw's dynamic state with its own copies of the viewports and scissors.
    struct InternalDynamicStateData {
        MwDynamicStateData state;
        std::vector<MwViewport> viewports;
        std::vector<MwRect2D> scissors;
    };

    // Fills the batch with drawCount draws, then flattens their bindings. dynamicStates is read only when
    // the recorder accepts dynamic state; such a recorder's batch without it records no draws. A draw
    // without an index buffer, or lacking a descriptor set or dynamic offset its shaders read, is refused:
    // it keeps no index buffer and no bindings, and replay skips it. descriptorSetCount and
    // dynamicOffsetCount are the entries of the two arrays; when they are not what the draws read, every
    // draw of the batch is refused. Refusals are logged once per recorder.
    void recordBatch(MwRenderCommandRecorder* recorder, std::uint64_t drawCount,
                     std::uint32_t const* indexCounts, _MwBuffer* const* vertexBuffers,
                     std::uint32_t const* vertexOffsets, _MwBuffer* const* indexBuffers,
                     _MwDescriptorSet* const* descriptorSets, std::uint32_t const* dynamicOffsets,
                     std::uint32_t const* firstIndices, std::uint32_t const* baseVertices,
                     MwDynamicStateData const* dynamicStates, std::uint64_t descriptorSetCount,
                     std::uint64_t dynamicOffsetCount);
    // Resolves every draw's bindings into vertexStage and fragmentStage. A null descriptorSets array gives
    // no set. The arrays must hold S sets and T offsets per draw (S and T as the first draw's sets give
    // them), and every draw's set s must take as many dynamic offsets as the first draw's.
    void flattenUniforms(std::uint64_t drawCount, _MwDescriptorSet* const* descriptorSets,
                         _MwBuffer* const* vertexBuffers, std::uint32_t const* vertexOffsets,
                         std::uint32_t const* dynamicOffsets, std::uint64_t descriptorSetCount,
                         std::uint64_t dynamicOffsetCount);
    // Replays the batch into the node's render encoder of the current frame slot. A recorder without a
    // pipeline state draws nothing.
    void submitBatch();

    MwRenderCommandRecorder* recorder = nullptr;
    std::vector<PerStage> vertexStage;
    std::vector<PerStage> fragmentStage;
    std::uint64_t drawCount = 0;
    std::vector<std::uint32_t> indexCounts;
    std::vector<std::uint32_t> indexByteOffsets;
    std::vector<std::uint32_t> baseVertices;
    std::vector<mtl::Ref<mtl::Buffer>> indexBuffers;
    std::vector<InternalDynamicStateData> dynamicStates;
};

class MwRenderCommandBundle : public MwCommandBundle {
public:
    void recordBatch(MwRenderCommandRecorder* recorder, std::uint64_t drawCount,
                     std::uint32_t const* indexCounts, _MwBuffer* const* vertexBuffers,
                     std::uint32_t const* vertexOffsets, _MwBuffer* const* indexBuffers,
                     _MwDescriptorSet* const* descriptorSets, std::uint32_t const* dynamicOffsets,
                     std::uint32_t const* firstIndices, std::uint32_t const* baseVertices,
                     MwDynamicStateData const* dynamicStates, std::uint64_t descriptorSetCount,
                     std::uint64_t dynamicOffsetCount);
    // Submits the batches in order, then destroys them.
    void submitBatches();

    std::vector<MwRenderCommandBatch> batches;
};

} // namespace mwGfx
