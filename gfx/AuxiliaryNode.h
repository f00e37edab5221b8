#pragma once

// Auxiliary nodes: frame-graph nodes whose work the owner encodes in callbacks. Once per frame, on the
// main thread, the node receives a command buffer of its own (enqueued after every submit group's
// command buffer of the frame) together with its wait and update fences of the frame slot.

#include "gfx/BaseNode.h"
#include "gfx/framegraph/FrameGraph.h"
#include "platform/metal/Metal.h"

#include <cstdint>
#include <vector>

namespace mwGfx {

class _MwExecutionPipeline;
class MwCommandGroup;

struct MwAuxiliaryCompiledParams {
    mtl::Ref<mtl::Device> device;
    std::uint64_t framesInFlight = 0;
    mtl::Ref<mtl::CommandQueue> commandQueue;
};

struct MwAuxiliaryFrameEndParams {
    mtl::Ref<mtl::CommandBuffer> commandBuffer; // made for the node in this frame
    std::uint64_t waitFenceCount = 0;
    InternalMetalFence const* waitFences = nullptr;
    std::uint64_t updateFenceCount = 0;
    InternalMetalFence const* updateFences = nullptr;
};

// Owned by the application, which must keep it alive as long as the pipeline it is registered with.
// Every call into the node and its callbacks happens on the main thread.
class AuxiliaryNodeMetal : public _MetalBaseNode {
public:
    AuxiliaryNodeMetal() = default;
    ~AuxiliaryNodeMetal() override;

    std::uint32_t getType() const override { return kAuxiliaryNodeType; }
    void frameStart(MwFrameStartParams const& params) override;

    // The node's slots, for the owner to fill before registration.
    std::vector<FrameGraphResourceDefinition>& getRequiredResources() { return requiredResources; }
    // Called by the pipeline's registerAuxiliaryNode.
    void setupParents(FrameGraphNode* graphNode, _MwExecutionPipeline* owner);

    void pipelineCompiled(MwAuxiliaryCompiledParams const& params);
    // True when the callback has committed the command buffer itself; false (also without a callback)
    // asks the pipeline to commit it.
    bool frameEnd(MwAuxiliaryFrameEndParams const& params);
    void waitUntilCompleted(std::uint64_t frameSlot);

    // The pipeline's image view of the slot's image subresource, with the slot's extent; valid after
    // compilation. A slot the node does not have, a buffer slot, or one asked for before compilation gives
    // an empty record (logged).
    MwImageSlotResource getImageSlotDefinition(std::uint64_t slot) const;

    void (*pipelineCompiledCallback)(MwAuxiliaryCompiledParams, void*) = nullptr;
    void* pipelineCompiledUserData = nullptr;
    void (*frameStartCallback)(MwFrameStartParams, void*) = nullptr;
    void* frameStartUserData = nullptr;
    bool (*frameEndCallback)(MwAuxiliaryFrameEndParams, void*) = nullptr;
    void* frameEndUserData = nullptr;
    void (*waitUntilCompletedCallback)(std::uint64_t, void*) = nullptr;
    void* waitUntilCompletedUserData = nullptr;
    std::vector<FrameGraphResourceDefinition> requiredResources;
    _MwExecutionPipeline* pipeline = nullptr;
};

// Download nodes are not provided by this graphics layer: the functions below have no effect.
struct MwDownloadNode {
    void* node = nullptr;
};
struct MwDownloadState {
    std::uint64_t value = 0;
};
struct MwRect3D {
    std::int32_t x = 0, y = 0, z = 0;
    std::uint32_t width = 0, height = 0, depth = 0;
};

} // namespace mwGfx

void mwRegisterAuxiliaryNodeForPipeline(mwGfx::_MwExecutionPipeline* pipeline,
                                        mwGfx::AuxiliaryNodeMetal* node);
mwGfx::MwImageSlotResource mwGetAuxiliaryNodeImageSlotDefinition(mwGfx::AuxiliaryNodeMetal* node,
                                                                 std::uint64_t slot);
// Auxiliary nodes have no buffer slot table: always an empty record.
mwGfx::MwBufferSlotResource mwGetAuxiliaryNodeBufferSlotDefinition(mwGfx::AuxiliaryNodeMetal* node,
                                                                   std::uint64_t slot);
mwGfx::_MwNodeConnectionMetal mwGetAuxiliaryNodeBufferResourceHandle(mwGfx::AuxiliaryNodeMetal* node,
                                                                     std::uint64_t slot);
mwGfx::_MwNodeConnectionMetal mwGetAuxiliaryNodeImageResourceHandle(mwGfx::AuxiliaryNodeMetal* node,
                                                                    std::uint64_t slot);
mwGfx::_MwNodeConnectionMetal mwGetAuxiliaryNodeBufferSubresourceHandle(mwGfx::AuxiliaryNodeMetal* node,
                                                                        std::uint64_t slot,
                                                                        std::uint64_t offset,
                                                                        std::uint64_t size);
mwGfx::_MwNodeConnectionMetal
mwGetAuxiliaryNodeImageSubresourceHandle(mwGfx::AuxiliaryNodeMetal* node, std::uint64_t slot,
                                         std::uint32_t baseLayer, std::uint32_t layerCount,
                                         std::uint32_t baseMip, std::uint32_t mipCount);

// No effect: no node is created, nothing is downloaded, nothing is ever ready.
mwGfx::MwDownloadNode mwCreateDownloadNode(mwGfx::MwCommandGroup* group, const char* name, std::uint64_t,
                                           std::uint64_t);
void mwRequestDownloadBufferForThisFrame(mwGfx::MwDownloadNode node, std::uint64_t, std::uint64_t,
                                         std::uint64_t, void*, std::uint64_t);
void mwRequestDownloadImageForThisFrame(mwGfx::MwDownloadNode node, std::uint64_t, std::uint32_t,
                                        std::uint32_t, std::uint32_t, mwGfx::MwRect3D, std::uint64_t, void*,
                                        std::uint64_t);
bool mwIsDownloadReady(mwGfx::MwDownloadNode node, mwGfx::MwDownloadState state);
// All-zero handles.
mwGfx::_MwNodeConnectionMetal mwGetDownloadNodeBufferResourceHandle(mwGfx::MwDownloadNode node,
                                                                    std::uint64_t);
mwGfx::_MwNodeConnectionMetal mwGetDownloadNodeImageResourceHandle(mwGfx::MwDownloadNode node, std::uint64_t);
