/*
 * Passes the pipeline's events on to a node's owner through optional callbacks, and wraps the
 * node's methods in free functions. Registration comes first, since it links the node to its
 * frame-graph node and its pipeline, and image slot queries need both. Those queries take the view
 * from the pipeline when asked, not from the slot tables of the base class. The download functions
 * only return empty values.
 */
#include "gfx/AuxiliaryNode.h"

#include "gfx/ExecutionPipeline.h"

namespace mwGfx {

AuxiliaryNodeMetal::~AuxiliaryNodeMetal() {
    requiredResources.clear();
}

void AuxiliaryNodeMetal::frameStart(MwFrameStartParams const& params) {
    // A callback that was not set is skipped. One that is set receives its own copy of params,
    // along with the user pointer stored beside it.
    if (frameStartCallback != nullptr) {
        frameStartCallback(params, frameStartUserData);
    }
}

// Until this has run both pointers are null, and getImageSlotDefinition logs an error and returns
// an empty record. The node owns neither of them.
void AuxiliaryNodeMetal::setupParents(FrameGraphNode* graphNode, _MwExecutionPipeline* owner) {
    frameGraphNode = graphNode;
    pipeline = owner;
}

void AuxiliaryNodeMetal::pipelineCompiled(MwAuxiliaryCompiledParams const& params) {
    if (pipelineCompiledCallback != nullptr) {
        pipelineCompiledCallback(params, pipelineCompiledUserData);
    }
}

bool AuxiliaryNodeMetal::frameEnd(MwAuxiliaryFrameEndParams const& params) {
    return frameEndCallback != nullptr ? frameEndCallback(params, frameEndUserData) : false;
}

// Without a callback this returns at once and waits for nothing.
void AuxiliaryNodeMetal::waitUntilCompleted(std::uint64_t frameSlot) {
    if (waitUntilCompletedCallback != nullptr) {
        waitUntilCompletedCallback(frameSlot, waitUntilCompletedUserData);
    }
}

// The base method of this name is not virtual, so the static type of the pointer decides: a call
// through _MetalBaseNode reads imageSlots instead of asking the pipeline.
MwImageSlotResource AuxiliaryNodeMetal::getImageSlotDefinition(std::uint64_t slot) const {
    // Must come first: it also rules out a null frameGraphNode, which is followed right below.
    if (!hasSlotOfKind(slot, kFrameGraphImageSlot)) {
        return {};
    }
    ImageSubresource const* sub = frameGraphNode->getImageSubresource(slot);
    if (sub == nullptr || pipeline == nullptr) {
        reportUncompiledSlot(slot);
        return {};
    }
    FrameGraphResourceDefinition const& definition = frameGraphNode->getResourceDefinition(slot);
    // Only the view comes from the pipeline; the extent is the one in the slot's definition.
    return {pipeline->getImageView(sub->index), definition.width, definition.height};
}

} // namespace mwGfx

using namespace mwGfx;

void mwRegisterAuxiliaryNodeForPipeline(_MwExecutionPipeline* pipeline, AuxiliaryNodeMetal* node) {
    pipeline->registerAuxiliaryNode(node);
}

MwImageSlotResource mwGetAuxiliaryNodeImageSlotDefinition(AuxiliaryNodeMetal* node, std::uint64_t slot) {
    return node->getImageSlotDefinition(slot);
}

MwBufferSlotResource mwGetAuxiliaryNodeBufferSlotDefinition(AuxiliaryNodeMetal*, std::uint64_t) {
    return {};
}

// Same body as the image version below: the slot's definition, not the function called, decides
// whether the handle holds a byte range or a layer and mip range.
_MwNodeConnectionMetal mwGetAuxiliaryNodeBufferResourceHandle(AuxiliaryNodeMetal* node, std::uint64_t slot) {
    return node->getNodeResourceSlot(slot);
}

_MwNodeConnectionMetal mwGetAuxiliaryNodeImageResourceHandle(AuxiliaryNodeMetal* node, std::uint64_t slot) {
    return node->getNodeResourceSlot(slot);
}

_MwNodeConnectionMetal mwGetAuxiliaryNodeBufferSubresourceHandle(AuxiliaryNodeMetal* node, std::uint64_t slot,
                                                                 std::uint64_t offset, std::uint64_t size) {
    return node->getNodeBufferSubResourceSlot(slot, offset, size);
}

// Four neighbouring parameters share one type, so swapped arguments still compile: layers come
// first, then mips, each as base and count.
_MwNodeConnectionMetal mwGetAuxiliaryNodeImageSubresourceHandle(AuxiliaryNodeMetal* node, std::uint64_t slot,
                                                                std::uint32_t baseLayer,
                                                                std::uint32_t layerCount,
                                                                std::uint32_t baseMip,
                                                                std::uint32_t mipCount) {
    return node->getNodeImageSubResourceSlot(slot, baseLayer, layerCount, baseMip, mipCount);
}

MwDownloadNode mwCreateDownloadNode(MwCommandGroup*, const char*, std::uint64_t, std::uint64_t) {
    return {};
}

void mwRequestDownloadBufferForThisFrame(MwDownloadNode, std::uint64_t, std::uint64_t, std::uint64_t, void*,
                                         std::uint64_t) {}

void mwRequestDownloadImageForThisFrame(MwDownloadNode, std::uint64_t, std::uint32_t, std::uint32_t,
                                        std::uint32_t, MwRect3D, std::uint64_t, void*, std::uint64_t) {}

// A caller that loops until this turns true would never leave the loop.
bool mwIsDownloadReady(MwDownloadNode, MwDownloadState) {
    return false;
}

// The node pointer in the handle is null, so callers must not follow it.
_MwNodeConnectionMetal mwGetDownloadNodeBufferResourceHandle(MwDownloadNode, std::uint64_t) {
    return {};
}

_MwNodeConnectionMetal mwGetDownloadNodeImageResourceHandle(MwDownloadNode, std::uint64_t) {
    return {};
}
