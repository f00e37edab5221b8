#pragma once

// Render nodes and render command recorders. A render node is the frame-graph node that becomes one
// render pass per frame: its colour and depth attachment slots are cleared or loaded, its storage-image
// slots with a clear are cleared before the pass, and the bundles submitted to it during the frame are
// replayed into the pass. A recorder is the pipeline object of one technique on one node: it owns the
// render pipeline state and depth-stencil state built, once, from a graphics shader pipeline, the
// technique's fixed-function records and a vertex layout.

#include "gfx/BaseNode.h"
#include "gfx/CommandBundle.h"
#include "gfx/framegraph/FrameGraph.h"
#include "platform/metal/Metal.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace mwGfx {

class MwCommandGroup;
struct _MwDescriptorSetLayout;
struct _MwGraphicsShaderPipeline;
struct _MwImageView;

// Dynamic-state bits of a technique.
enum MwDynamicStateBits : std::uint32_t {
    MW_DYNAMIC_STATE_VIEWPORT = 1,
    MW_DYNAMIC_STATE_SCISSOR = 2,
    MW_DYNAMIC_STATE_DEPTH_BIAS = 8,
    MW_DYNAMIC_STATE_BLEND_CONSTANTS = 0x10,
    MW_DYNAMIC_STATE_STENCIL_REFERENCE = 0x100,
};

enum MwCullMode : std::uint32_t { MW_CULL_MODE_NONE = 0, MW_CULL_MODE_FRONT = 1, MW_CULL_MODE_BACK = 2 };

enum MwPrimitiveTopology : std::uint32_t {
    MW_PRIMITIVE_TOPOLOGY_POINTS = 0,
    MW_PRIMITIVE_TOPOLOGY_LINES = 1,
    MW_PRIMITIVE_TOPOLOGY_LINE_STRIP = 2,
    MW_PRIMITIVE_TOPOLOGY_TRIANGLES = 3,
    MW_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP = 4,
    MW_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN = 5, // drawn as a triangle strip
};

struct MwColorBlendAttachmentState {
    std::uint32_t blendEnable = 0; // lowest bit
    std::uint32_t srcColorBlendFactor = 1;
    std::uint32_t dstColorBlendFactor = 0;
    std::uint32_t colorBlendOp = 0;
    std::uint32_t srcAlphaBlendFactor = 1;
    std::uint32_t dstAlphaBlendFactor = 0;
    std::uint32_t alphaBlendOp = 0;
    std::uint32_t colorWriteMask = 15; // 1 red, 2 green, 4 blue, 8 alpha
};

} // namespace mwGfx

struct MwViewportState {
    std::uint32_t viewportCount = 0;
    mwGfx::MwViewport const* viewports = nullptr;
};

struct MwScissorState {
    std::uint32_t scissorCount = 0;
    mwGfx::MwRect2D const* scissors = nullptr;
};

struct MwRasterizationState {
    std::uint32_t polygonMode = 0;            // 0 fill, else lines
    std::uint32_t cullMode = 0;               // MwCullMode: 2 culls back faces, every other value nothing
    std::uint32_t frontFace = 0;              // 1 clockwise, else counter-clockwise
    float depthBiasConstantFactor = 0.0f;     // not read
    float depthBiasClamp = 0.0f;              // not read
    float depthBiasSlopeFactor = 0.0f;        // not read
    float lineWidth = 1.0f;                   // not read
    std::uint8_t depthClampEnable = 0;        // not read
    std::uint8_t rasterizerDiscardEnable = 0; // not read
    std::uint8_t depthBiasEnable = 0;         // not read
};

struct MwMultisampleState {
    std::uint32_t rasterizationSamples = 1;
    float minSampleShading = 0.0f;             // not read
    std::uint32_t const* sampleMask = nullptr; // not read
    std::uint8_t sampleShadingEnable = 0;      // not read
    std::uint8_t alphaToCoverageEnable = 0;
    std::uint8_t alphaToOneEnable = 0;
};

struct MwStencilOpState {
    std::uint32_t failOp = 0;
    std::uint32_t passOp = 0;
    std::uint32_t depthFailOp = 0;
    std::uint32_t compareOp = 7;
    std::uint32_t compareMask = 0xFFFFFFFFu;
    std::uint32_t writeMask = 0xFFFFFFFFu;
    std::uint32_t reference = 0; // not read: references are dynamic state
};

struct MwDepthStencilState {
    std::uint32_t depthCompareOp = 0;
    MwStencilOpState front;
    MwStencilOpState back;
    float minDepthBounds = 0.0f; // not read
    float maxDepthBounds = 1.0f; // not read
    std::uint8_t depthTestEnable = 0;
    std::uint8_t depthWriteEnable = 0;
    std::uint8_t stencilTestEnable = 0;     // not read
    std::uint8_t depthBoundsTestEnable = 0; // not read
};

struct MwColorBlendState {
    std::uint32_t colorBlendAttachmentCount = 0; // not read: colour attachment k takes entry k
    mwGfx::MwColorBlendAttachmentState const* colorBlendAttachments = nullptr;
    float blendConstants[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::uint32_t logicOp = 0;      // not read
    std::uint8_t logicOpEnable = 0; // not read
};

// A technique's fixed-function state: pointers to caller-owned records that must outlive the recorder
// (they are read at creation and at every batch). dynamicStates is never null.
struct MwRenderTechniqueData {
    MwViewportState const* viewportState = nullptr;
    MwScissorState const* scissorState = nullptr;
    MwRasterizationState const* rasterizationState = nullptr;
    MwMultisampleState const* multisampleState = nullptr;
    MwDepthStencilState const* depthStencilState = nullptr;
    MwColorBlendState const* colorBlendState = nullptr;
    std::uint32_t const* dynamicStates = nullptr;
};

struct MwCommandRecorderDescriptorLayoutDefinition {
    mwGfx::_MwDescriptorSetLayout* layout = nullptr;
    std::uint32_t position = 0;
};

struct MwRecorderVertexBufferLayout {
    std::uint32_t const* formats = nullptr;   // MwFormat per attribute
    std::uint32_t const* locations = nullptr; // shader input location per attribute
    std::uint32_t const* offsets = nullptr;   // byte offset per attribute
    std::uint32_t attributeCount = 0;
    std::uint32_t inputRate = 0; // 0 per vertex, else per instance
    std::uint32_t stride = 0;
};

namespace mwGfx {

struct MwCommandRecorderVertexLayout {
    MwRecorderVertexBufferLayout const* buffers = nullptr; // read only at recorder creation
    std::uint32_t bufferCount = 0;
    std::uint32_t topology = MW_PRIMITIVE_TOPOLOGY_TRIANGLES; // read at every batch
};

// A storage-image slot cleared before the node's render pass every frame, over the view's whole range.
struct _MwMetalStorageClear {
    _MwImageView* imageView = nullptr;
    mtl::ClearColor color; // in the image's component type
};

class MwRenderNode;

class MwRenderCommandRecorder {
public:
    MwRenderCommandRecorder(MwRenderNode* node, MwRenderTechniqueData technique, std::uint32_t layoutCount,
                            MwCommandRecorderDescriptorLayoutDefinition const* layouts,
                            _MwGraphicsShaderPipeline* pipeline, MwCommandRecorderVertexLayout vertexLayout);
    MwRenderCommandRecorder(MwRenderCommandRecorder const&) = delete;
    MwRenderCommandRecorder& operator=(MwRenderCommandRecorder const&) = delete;

    void record(MwRenderTechniqueData technique, std::uint32_t layoutCount,
                MwCommandRecorderDescriptorLayoutDefinition const* layouts,
                _MwGraphicsShaderPipeline* pipeline, MwCommandRecorderVertexLayout vertexLayout);
    // Adds the node's storage-image clears.
    void initializeRenderPassDescriptor();
    void initializePipelineState();
    void initializeDepthStencilState();
    // Stores the per-draw array for the batches recorded next; no effect when the technique has no
    // dynamic state.
    void setDynamicStateData(MwDynamicStateData* array);
    void drawBatch(MwCommandBundle* bundle, std::uint64_t drawCount, std::uint32_t const* indexCounts,
                   _MwBuffer* const* vertexBuffers, std::uint32_t const* vertexOffsets,
                   _MwBuffer* const* indexBuffers, _MwDescriptorSet* const* descriptorSets,
                   std::uint32_t const* dynamicOffsets, std::uint32_t const* firstIndices,
                   std::uint32_t const* baseVertices, std::uint64_t descriptorSetCount,
                   std::uint64_t dynamicOffsetCount);

    bool acceptsDynamicState = false;
    MwDynamicStateData* dynamicStateArray = nullptr;
    MwRenderNode* node = nullptr;
    _MwGraphicsShaderPipeline* pipeline = nullptr;
    mtl::Ref<mtl::Device> device;
    MwRenderTechniqueData technique;
    MwCommandRecorderVertexLayout vertexLayout;
    std::vector<MwCommandRecorderDescriptorLayoutDefinition> descriptorLayouts;
    std::uint64_t vertexBufferCount = 0;
    std::vector<std::uint64_t> vertexStrides;
    mtl::Ref<mtl::RenderPipelineState> metalPipelineState;
    mtl::Ref<mtl::DepthStencilState> metalDepthStencilState;
    // Set once a draw of this recorder was refused and logged.
    bool reportedRefusal = false;
};

class MwRenderNode : public _MetalBaseNode {
public:
    MwRenderNode(MwCommandGroup* group, FrameGraphNode* node);
    ~MwRenderNode() override;

    std::uint32_t getType() const override { return kRenderNodeType; }
    void frameStart(MwFrameStartParams const& params) override;
    void prepare(std::vector<_MwBuffer*> const& buffers, std::vector<_MwImageView*> const& views) override;
    void realSubmit(mtl::CommandBuffer* commandBuffer) override;
    void setClear(std::uint64_t slot, MwClearValue const& value) override;

    // Null (logged) without a shader pipeline.
    MwRenderCommandRecorder* createCommandRecorder(MwRenderTechniqueData technique, std::uint32_t layoutCount,
                                                   MwCommandRecorderDescriptorLayoutDefinition const* layouts,
                                                   _MwGraphicsShaderPipeline* pipeline,
                                                   MwCommandRecorderVertexLayout vertexLayout);
    void destroyRecorder(MwRenderCommandRecorder* recorder);
    MwRenderCommandBundle* createTemporaryCommandBundle();
    void finalizeBundle(MwCommandBundle* bundle);
    void submitBundle(MwRenderCommandBundle* bundle);
    _MwImageView* getRenderTargetResource(std::uint64_t i) const { return renderTargets[i]; }

    std::uint64_t getFramesInFlight() const;
    mtl::Device* getDevice() const;
    // The render encoder of the frame being encoded (valid inside realSubmit).
    mtl::RenderCommandEncoder* currentEncoder() const { return renderEncoders[currentFrame]; }

    // Per slot: whether it is an attachment, and the format of the image behind it (set by prepare).
    bool isAttachmentSlot(std::uint64_t slot) const;
    std::uint32_t attachmentFormat(std::uint64_t slot) const;

    std::vector<MwRenderCommandBundle*> submittedBundles;
    MwCommandGroup* commandGroup = nullptr;
    std::uint64_t currentFrame = 0;
    std::unordered_map<std::uint64_t, MwClearValue> clears;
    std::vector<MwRenderCommandRecorder*> recorders;
    std::vector<_MwImageView*> renderTargets;
    std::vector<_MwMetalStorageClear> storageClears;
    std::vector<std::vector<MwRenderCommandBundle*>> frameBundles;
    std::vector<mtl::RenderCommandEncoder*> renderEncoders; // owned by their command buffers
    mtl::RenderPassDescriptor renderPassDescriptor;
    mtl::ComputeCommandEncoder* storageClearEncoder = nullptr;
    std::vector<mtl::Ref<mtl::Fence>> storageClearFences;
    std::string encoderLabel;
    // The actual image format of each slot (0 for buffer slots), from the views given to prepare.
    std::vector<std::uint32_t> slotFormats;
};

// Render clear colour of a slot's clear value, in its own component kind (float, signed, unsigned).
mtl::ClearColor makeClearColor(MwClearValue const& value);

// Whether a format number has a vertex attribute format in the recorders' table (0 to 15, 20, 22 to 53);
// an attribute in any other format reaches the pipeline's vertex input undefined.
bool isVertexAttributeFormat(std::uint32_t format);

// Replaces every occurrence of from in text, left to right, resuming after each inserted copy of to (so a
// to that contains from is not replaced again). An empty from leaves the text as it is.
void replace(std::string& text, std::string const& from, std::string const& to);

} // namespace mwGfx

// Flat functions of render nodes (main thread, except where noted).
mwGfx::MwRenderNode* mwCreateRenderNode(mwGfx::MwCommandGroup* group, const char* name,
                                        mwGfx::FrameGraphResourceDefinition const* definitions,
                                        std::uint64_t count);
void mwSetRenderNodeClear(mwGfx::MwRenderNode* node, std::uint64_t slot, mwGfx::MwClearValue clear);
mwGfx::_MwNodeConnectionMetal mwGetRenderNodeBufferResourceHandle(mwGfx::MwRenderNode* node,
                                                                  std::uint64_t slot);
mwGfx::_MwNodeConnectionMetal mwGetRenderNodeImageResourceHandle(mwGfx::MwRenderNode* node,
                                                                 std::uint64_t slot);
mwGfx::_MwNodeConnectionMetal mwGetRenderNodeBufferSubresourceHandle(mwGfx::MwRenderNode* node,
                                                                     std::uint64_t slot, std::uint64_t offset,
                                                                     std::uint64_t size);
mwGfx::_MwNodeConnectionMetal
mwGetRenderNodeImageSubresourceHandle(mwGfx::MwRenderNode* node, std::uint64_t slot, std::uint32_t baseLayer,
                                      std::uint32_t layerCount, std::uint32_t baseMip,
                                      std::uint32_t mipCount);
mwGfx::MwBufferSlotResource mwGetRenderNodeBufferSlotDefinition(mwGfx::MwRenderNode* node,
                                                                std::uint64_t slot);
mwGfx::MwImageSlotResource mwGetRenderNodeImageSlotDefinition(mwGfx::MwRenderNode* node, std::uint64_t slot);

// Recording (the recorder functions may run on the worker of the node's command-group callback). A null
// recorder (one that was refused when it was made) records nothing.
mwGfx::MwRenderCommandRecorder*
mwCreateRenderCommandRecorder(mwGfx::MwRenderNode* node, MwRenderTechniqueData technique,
                              MwCommandRecorderDescriptorLayoutDefinition const* layouts,
                              std::uint64_t layoutCount, mwGfx::_MwGraphicsShaderPipeline* pipeline,
                              mwGfx::MwCommandRecorderVertexLayout vertexLayout);
void mwDestroyRenderCommandRecorder(mwGfx::MwRenderNode* node, mwGfx::MwRenderCommandRecorder* recorder);
mwGfx::MwRenderCommandBundle* mwGetTemporaryRenderCommandBundle(mwGfx::MwRenderNode* node);
// Static bundles do not exist: no bundle, and nothing to destroy.
mwGfx::MwRenderCommandBundle* mwGetStaticRenderCommandBundle(mwGfx::MwRenderNode* node);
void mwDestroyStaticRenderCommandBundle(mwGfx::MwRenderNode* node, mwGfx::MwCommandBundle* bundle);
void mwSubmitRenderCommandBundle(mwGfx::MwRenderNode* node, mwGfx::MwCommandBundle* bundle);
void mwFinalizeRenderCommandBundle(mwGfx::MwRenderNode* node, mwGfx::MwCommandBundle* bundle);
void mwDrawBatch(mwGfx::MwRenderCommandRecorder* recorder, mwGfx::MwCommandBundle* bundle,
                 std::uint32_t const* indexCounts, mwGfx::_MwBuffer* const* vertexBuffers,
                 std::uint32_t const* vertexOffsets, mwGfx::_MwBuffer* const* indexBuffers,
                 mwGfx::_MwDescriptorSet* const* descriptorSets, std::uint32_t const* dynamicOffsets,
                 std::uint32_t const* firstIndices, std::uint32_t const* baseVertices,
                 std::uint64_t drawCount, std::uint64_t descriptorSetCount, std::uint64_t dynamicOffsetCount);
void mwSetRenderDynamicState(mwGfx::MwRenderCommandRecorder* recorder, mwGfx::MwDynamicStateData* array);
