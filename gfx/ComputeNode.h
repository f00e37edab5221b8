#pragma once

// Compute nodes: frame-graph nodes whose work is compute dispatches. Routines create a compute command
// recorder per shader pipeline and work-group size, and every frame record one dispatch per temporary
// bundle and submit it; the node replays the submitted bundles, in order, in one compute encoder whose
// dispatches may overlap (no barriers between them).

#include "gfx/BaseNode.h"
#include "gfx/CommandBundle.h"
#include "gfx/framegraph/FrameGraph.h"
#include "platform/metal/Metal.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mwGfx {

class MwCommandGroup;
class MwComputeNode;
struct _MwComputeShaderPipeline;
struct _MwDescriptorSet;
struct _MwDescriptorSetLayout;
struct _MwBuffer;
struct _MwImageView;
struct _MwSampler;

class MwComputeCommandBundle;

class MwComputeCommandRecorder {
public:
    // The layouts are not used. A pipeline state that cannot be made is logged and left empty; the
    // recorder's dispatches are then skipped. The node makes no recorder without a shader pipeline.
    MwComputeCommandRecorder(MwComputeNode* node, _MwComputeShaderPipeline* pipeline,
                             _MwDescriptorSetLayout* const* layouts, std::uint64_t layoutCount,
                             std::uint32_t x, std::uint32_t y, std::uint32_t z);
    MwComputeCommandRecorder(MwComputeCommandRecorder const&) = delete;
    MwComputeCommandRecorder& operator=(MwComputeCommandRecorder const&) = delete;

    void recordDispatch(MwComputeCommandBundle* bundle, std::uint32_t x, std::uint32_t y, std::uint32_t z,
                        _MwDescriptorSet* const* sets, std::uint64_t setCount,
                        std::uint32_t const* dynamicOffsets, std::uint64_t dynamicOffsetCount);

    std::uint32_t localSizeX = 1;
    std::uint32_t localSizeY = 1;
    std::uint32_t localSizeZ = 1;
    mtl::Ref<mtl::ComputePipelineState> pipelineState;
    MwComputeNode* node = nullptr;
    mtl::Ref<mtl::Device> device;
    _MwComputeShaderPipeline* pipeline = nullptr;
    // Set once a dispatch of this recorder was refused and logged.
    bool reportedRefusal = false;
};

class MwComputeCommandBundle : public MwCommandBundle {
public:
    // A second dispatch replaces the first.
    void recordDispatch(MwComputeCommandRecorder* recorder, std::uint32_t x, std::uint32_t y, std::uint32_t z,
                        _MwDescriptorSet* const* sets, std::uint64_t setCount,
                        std::uint32_t const* dynamicOffsets, std::uint64_t dynamicOffsetCount);
    // Resolves the sets into the Metal arrays. Dynamic offsets are taken in binding-table order across
    // all sets. False (and logged once per recorder) when the shader reads a set or takes a dynamic offset
    // beyond the setCount sets and dynamicOffsetCount offsets given, or a set given as null, or when it
    // takes fewer dynamic offsets than it was given; recordDispatch
    // then keeps no recorder, so the refused dispatch encodes nothing.
    bool flattenUniforms(_MwDescriptorSet* const* sets, std::uint64_t setCount,
                         std::uint32_t const* dynamicOffsets, std::uint64_t dynamicOffsetCount);
    // Encodes the dispatch into the node's encoder of the current frame slot.
    void submitDispatch();

    MwComputeCommandRecorder* recorder = nullptr;
    std::vector<mtl::Ref<mtl::Buffer>> buffers;
    std::vector<std::uint64_t> offsets;
    std::vector<mtl::Ref<mtl::Texture>> textures;
    std::vector<mtl::Ref<mtl::SamplerState>> samplers;
    std::uint32_t groupCountX = 0;
    std::uint32_t groupCountY = 0;
    std::uint32_t groupCountZ = 0;
};

class MwComputeNode : public _MetalBaseNode {
public:
    MwComputeNode(MwCommandGroup* group, FrameGraphNode* node);
    ~MwComputeNode() override;

    std::uint32_t getType() const override { return kComputeNodeType; }
    void frameStart(MwFrameStartParams const& params) override;
    void realSubmit(mtl::CommandBuffer* commandBuffer) override;
    // Compute nodes keep no clears.
    void setClear(std::uint64_t slot, MwClearValue const& value) override;

    // Null (logged) without a shader pipeline.
    MwComputeCommandRecorder* newComputeCommandRecorder(_MwComputeShaderPipeline* pipeline,
                                                        _MwDescriptorSetLayout* const* layouts,
                                                        std::uint64_t layoutCount, std::uint32_t x,
                                                        std::uint32_t y, std::uint32_t z);
    void destroyRecorder(MwComputeCommandRecorder* recorder);
    MwComputeCommandBundle* createTemporaryCommandBundle();
    void finalizeBundle(MwCommandBundle* bundle);
    void submitBundle(MwComputeCommandBundle* bundle);

    std::uint64_t getFramesInFlight() const;
    mtl::Device* getDevice() const;
    mtl::ComputeCommandEncoder* currentEncoder() const { return computeEncoders[currentFrame]; }

    std::vector<MwComputeCommandBundle*> submittedBundles;
    MwCommandGroup* commandGroup = nullptr;
    std::vector<MwComputeCommandRecorder*> recorders;
    std::uint64_t currentFrame = 0;
    std::string encoderLabel;
    std::vector<std::vector<MwComputeCommandBundle*>> frameBundles;
    std::vector<mtl::ComputeCommandEncoder*> computeEncoders; // owned by their command buffers
};

} // namespace mwGfx

mwGfx::MwComputeNode* mwCreateComputeNode(mwGfx::MwCommandGroup* group, const char* name,
                                          mwGfx::FrameGraphResourceDefinition const* definitions,
                                          std::uint64_t count);
// No effect: compute nodes keep no clears.
void mwSetComputeNodeClear(mwGfx::MwComputeNode* node, std::uint64_t slot, mwGfx::MwClearValue clear);
mwGfx::_MwNodeConnectionMetal mwGetComputeNodeBufferResourceHandle(mwGfx::MwComputeNode* node,
                                                                   std::uint64_t slot);
mwGfx::_MwNodeConnectionMetal mwGetComputeNodeImageResourceHandle(mwGfx::MwComputeNode* node,
                                                                  std::uint64_t slot);
mwGfx::_MwNodeConnectionMetal mwGetComputeNodeBufferSubresourceHandle(mwGfx::MwComputeNode* node,
                                                                      std::uint64_t slot,
                                                                      std::uint64_t offset,
                                                                      std::uint64_t size);
mwGfx::_MwNodeConnectionMetal
mwGetComputeNodeImageSubresourceHandle(mwGfx::MwComputeNode* node, std::uint64_t slot,
                                       std::uint32_t baseLayer, std::uint32_t layerCount,
                                       std::uint32_t baseMip, std::uint32_t mipCount);
mwGfx::MwBufferSlotResource mwGetComputeNodeBufferSlotDefinition(mwGfx::MwComputeNode* node,
                                                                 std::uint64_t slot);
mwGfx::MwImageSlotResource mwGetComputeNodeImageSlotDefinition(mwGfx::MwComputeNode* node,
                                                               std::uint64_t slot);

mwGfx::MwComputeCommandRecorder* mwCreateComputeCommandRecorder(mwGfx::MwComputeNode* node,
                                                                mwGfx::_MwComputeShaderPipeline* pipeline,
                                                                mwGfx::_MwDescriptorSetLayout* const* layouts,
                                                                std::uint64_t count, std::uint32_t x,
                                                                std::uint32_t y, std::uint32_t z);
void mwDestroyComputeCommandRecorder(mwGfx::MwComputeNode* node, mwGfx::MwComputeCommandRecorder* recorder);
mwGfx::MwComputeCommandBundle* mwGetTemporaryComputeCommandBundle(mwGfx::MwComputeNode* node);
void mwFinalizeComputeCommandBundle(mwGfx::MwComputeNode* node, mwGfx::MwCommandBundle* bundle);
void mwSubmitComputeCommandBundle(mwGfx::MwComputeNode* node, mwGfx::MwCommandBundle* bundle);
// A null recorder (one that was refused when it was made) records nothing.
void mwDispatchCompute(mwGfx::MwComputeCommandRecorder* recorder, mwGfx::MwCommandBundle* bundle,
                       std::uint32_t x, std::uint32_t y, std::uint32_t z,
                       mwGfx::_MwDescriptorSet* const* sets, std::uint64_t setCount,
                       std::uint32_t const* dynamicOffsets, std::uint64_t dynamicOffsetCount);
// No effect in this build.
void mwUpdateBufferInPlace(mwGfx::MwComputeNode* node, mwGfx::MwCommandBundle* bundle,
                           mwGfx::_MwBuffer* buffer, std::uint64_t offset, std::uint64_t size,
                           const void* data);
void mwDispatchComputeWithArgs(mwGfx::MwComputeCommandRecorder* recorder, mwGfx::MwCommandBundle* bundle,
                               std::uint32_t x, std::uint32_t y, std::uint32_t z);
void mwSetComputeKernelBufferArg(mwGfx::MwComputeCommandRecorder* recorder, std::uint64_t index,
                                 mwGfx::_MwBuffer* buffer);
void mwSetComputeKernelImageArg(mwGfx::MwComputeCommandRecorder* recorder, std::uint64_t index,
                                mwGfx::_MwImageView* view);
void mwSetComputeKernelImageSamplerArg(mwGfx::MwComputeCommandRecorder* recorder, std::uint64_t index,
                                       mwGfx::_MwImageView* view, mwGfx::_MwSampler* sampler);
