/*
 * Turns what a routine is given into frame-graph edges or slot clears. Each connecting function
 * first looks at the input's kind: a clear value goes to the whole slot, while a subresource list
 * becomes edges from the source node's handle to a handle on the target slot. The single-edge
 * functions use just the front of the list and log an error if it is empty; the array function
 * walks all of it. RenderPipelineDefaultOutput does the same for the pipeline's final images, but
 * needs initialize to have supplied the execution pipeline first.
 */
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"

#include "foundation/Log.h"
#include "gfx/AuxiliaryNode.h"
#include "gfx/CommandGroup.h"

namespace mwRenderer {

namespace {

constexpr std::uint64_t kLogLimit = 2048;

// Falls back to an empty string for a null node or a null name, since the result is passed to a %s
// argument.
const char* nodeName(mwGfx::_MetalBaseNode const* node) {
    const char* name = node != nullptr ? node->getDebugName() : nullptr;
    return name != nullptr ? name : "";
}

// The slot is checked against the resource count before the lookup: with 3 resources, slots 0 to 2
// give a name and slot 3 gives an empty string. This lets an error message be built even for a bad
// slot.
const char* slotName(mwGfx::_MetalBaseNode const* node, std::uint64_t slot) {
    if (node == nullptr || node->frameGraphNode == nullptr ||
        slot >= node->frameGraphNode->getResourceCount()) {
        return "";
    }
    return node->frameGraphNode->getResourceDefinition(slot).name.c_str();
}

// A list input that reached a single-edge function without a subresource: its source offered nothing
// under the requested semantic. Nothing is connected.
bool checkNotEmpty(const char* function, RenderRoutineInput const& input, mwGfx::_MetalBaseNode* node,
                   std::uint64_t slot) {
    // Callers take front() of the list right after this check, which would be undefined on an
    // empty vector.
    if (!input.getSubresources().empty()) {
        return true;
    }
    // The cast makes the slot match %llu on platforms where std::uint64_t is a different type,
    // such as unsigned long.
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                        "%s: no subresource to connect to slot %llu (\"%s\") of node \"%s\"; "
                                        "the slot stays unconnected.",
                                        function, static_cast<unsigned long long>(slot), slotName(node, slot),
                                        nodeName(node));
    return false;
}

} // namespace

char const* getDependencySemanticName(RenderRoutineDependencySemantic semantic) {
    // There is no default case, so compilers can warn when a new enumerator lacks a name here;
    // values outside the enumeration drop through to the last return.
    switch (semantic) {
    case RenderRoutineDependencySemantic::Depth:
        return "Depth";
    case RenderRoutineDependencySemantic::Color:
        return "Color";
    case RenderRoutineDependencySemantic::IndirectLighting:
        return "IndirectLighting";
    case RenderRoutineDependencySemantic::Normals:
        return "Normals";
    case RenderRoutineDependencySemantic::AlbedoMetalness:
        return "AlbedoMetalness";
    case RenderRoutineDependencySemantic::LightData:
        return "LightData";
    case RenderRoutineDependencySemantic::ShadowMap:
        return "ShadowMap";
    }
    return "Unknown";
}

// The resource type decides which overload runs, because a NodeSubresource has only its buffer
// range or its image subresource set by the constructor; the other stays at its defaults. The node
// must not be null, as the overloads dereference it.
mwGfx::_MwNodeConnectionMetal getNodeSubresourceHandle(NodeSubresource const& subresource) {
    mwGfx::_MetalBaseNode* node = subresource.getNode().getBase();
    if (subresource.getResourceType() == NodeSubresource::ImageResource) {
        return getNodeSubresourceHandle(node, subresource.getSlot(), subresource.getImageSubresource());
    }
    return getNodeSubresourceHandle(node, subresource.getSlot(), subresource.getBufferRange());
}

mwGfx::_MwNodeConnectionMetal getNodeSubresourceHandle(mwGfx::_MetalBaseNode* node, std::uint64_t slot,
                                                       BufferRange range) {
    return node->getNodeBufferSubResourceSlot(slot, range.offset, range.size);
}

mwGfx::_MwNodeConnectionMetal getNodeSubresourceHandle(mwGfx::_MetalBaseNode* node, std::uint64_t slot,
                                                       ImageSubresource subresource) {
    // The two ones are counts: a single layer and a single level. Layer 2, level 0 is thus passed
    // as 2, 1, 0, 1.
    return node->getNodeImageSubResourceSlot(slot, subresource.arrayLayer, 1, subresource.mipLevel, 1);
}

// The slot is addressed as a whole, without a range, and its resource kind is not checked here;
// the image version below works the same way.
void setNodeBufferResourceClear(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::_MetalBaseNode* node,
                                std::uint64_t slot, mwGfx::MwClearValue const& clear) {
    mwSetNodeResourceClear(pipeline, node->getNodeResourceSlot(slot), clear);
}

void setNodeImageResourceClear(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::_MetalBaseNode* node,
                               std::uint64_t slot, mwGfx::MwClearValue const& clear) {
    mwSetNodeResourceClear(pipeline, node->getNodeResourceSlot(slot), clear);
}

void createEdgeOrSetBufferClear(mwGfx::_MwExecutionPipeline* pipeline, RenderRoutineInput const& input,
                                mwGfx::_MetalBaseNode* node, std::uint64_t slot) {
    // Clear inputs leave here, so the empty-list check below applies to list inputs only.
    if (input.getKind() != RenderRoutineInput::SubresourceList) {
        setNodeBufferResourceClear(pipeline, node, slot, input.getClearValue());
        return;
    }
    if (!checkNotEmpty("createEdgeOrSetBufferClear", input, node, slot)) {
        return;
    }
    NodeSubresource const& first = input.getSubresources().front();
    // Only the size is taken over; the source offset stays in the source handle. A source range
    // with offset 256 and size 1024 is connected to bytes 0 to 1023 of the target slot.
    BufferRange const target{0, first.getBufferRange().size};
    mwCreateEdge(pipeline, getNodeSubresourceHandle(first), getNodeSubresourceHandle(node, slot, target));
}

void createEdgeOrSetImageClear(mwGfx::_MwExecutionPipeline* pipeline, RenderRoutineInput const& input,
                               mwGfx::_MetalBaseNode* node, std::uint64_t slot) {
    if (input.getKind() != RenderRoutineInput::SubresourceList) {
        setNodeImageResourceClear(pipeline, node, slot, input.getClearValue());
        return;
    }
    if (!checkNotEmpty("createEdgeOrSetImageClear", input, node, slot)) {
        return;
    }
    // Further subresources in the list are ignored. The source keeps its own layer and level,
    // while the target is the default ImageSubresource, layer 0 and level 0.
    NodeSubresource const& first = input.getSubresources().front();
    mwCreateEdge(pipeline, getNodeSubresourceHandle(first),
                 getNodeSubresourceHandle(node, slot, ImageSubresource{}));
}

void createEdgesOrSetImageClearTextureArray(mwGfx::_MwExecutionPipeline* pipeline,
                                            RenderRoutineInput const& input, mwGfx::_MetalBaseNode* node,
                                            std::uint64_t slot) {
    if (input.getKind() != RenderRoutineInput::SubresourceList) {
        setNodeImageResourceClear(pipeline, node, slot, input.getClearValue());
        return;
    }
    std::vector<NodeSubresource> const& list = input.getSubresources();
    // The position in the list picks the target layer, whatever layer the source uses: three
    // subresources go to layers 0, 1 and 2. An empty list makes no edge and, unlike in the
    // single-edge functions, logs nothing.
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The cast is needed because braces do not allow narrowing from std::size_t to the 32-bit
        // layer.
        ImageSubresource const layer{static_cast<std::uint32_t>(i), 0};
        mwCreateEdge(pipeline, getNodeSubresourceHandle(list[i]),
                     getNodeSubresourceHandle(node, slot, layer));
    }
}

void createEdgesOrSetImageClearTextureMipLevels(mwGfx::_MwExecutionPipeline* pipeline,
                                                RenderRoutineInput const& input, mwGfx::_MetalBaseNode* node,
                                                std::uint64_t slot) {
    createEdgesOrSetImageClearTextureArray(pipeline, input, node, slot);
}

void RenderPipelineDefaultOutput::initialize(mwGfx::_MwExecutionPipeline* executionPipeline) {
    // Kept because setRenderPipelineOutput needs the pipeline to create its edges.
    executionPipeline_ = executionPipeline;
    mwRegisterAuxiliaryNodeForPipeline(executionPipeline, node_);
}

void RenderPipelineDefaultOutput::setRenderPipelineOutput(std::uint64_t index, NodeSubresource const& image) {
    // The null pointer doubles as the mark for "not initialised yet", so an output set too early
    // is logged and dropped; it is not remembered for a later initialize.
    if (executionPipeline_ == nullptr) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "RenderPipelineDefaultOutput: output %llu connected before the output "
            "was initialised; nothing is connected.",
            static_cast<unsigned long long>(index));
        return;
    }
    // The image is the source and the auxiliary node the target. The index is used directly as the
    // node's slot and is not range-checked here.
    mwCreateEdge(executionPipeline_, getNodeSubresourceHandle(image),
                 mwGetAuxiliaryNodeImageResourceHandle(node_, index));
}

} // namespace mwRenderer
