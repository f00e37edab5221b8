#pragma once

// Connection records between routines: what a routine offers (node subresources) and what it is given
// (node subresources or a clear value), and the functions with which routines turn a given input into
// frame-graph edges or slot clears. Connections are made while a pipeline builds its stages, before the
// execution pipeline is compiled; nothing here runs per frame.

#include "gfx/BaseNode.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/RenderPipeline.h"

#include <cstdint>
#include <vector>

namespace mwGfx {
class AuxiliaryNodeMetal;
class MwComputeNode;
class MwRenderNode;
class _MwExecutionPipeline;
} // namespace mwGfx

namespace mwRenderer {

// What a connection carries.
enum class RenderRoutineDependencySemantic : std::uint64_t {
    Depth = 0,
    Color = 1, // index 1 names a second colour input
    IndirectLighting = 2,
    Normals = 3,
    AlbedoMetalness = 4,
    LightData = 5, // light tile buffer of the clustered light culler
    ShadowMap = 6, // one subresource per shadow texture
};

// "Depth", "Color", ...; "Unknown" for a value outside the enumeration.
char const* getDependencySemanticName(RenderRoutineDependencySemantic semantic);

struct RenderRoutineDependencyDefinition {
    RenderRoutineDependencySemantic semantic = RenderRoutineDependencySemantic::Depth;
    std::uint32_t index = 0; // which of several inputs or outputs of one semantic
};

// A tagged, non-owning reference to one frame-graph node. Render and compute nodes convert to the node
// base, so `Node(renderNode)` works wherever the node's class is known; the kind comes from the node.
class Node {
public:
    static constexpr std::uint32_t Auxiliary = mwGfx::kAuxiliaryNodeType;
    static constexpr std::uint32_t Compute = mwGfx::kComputeNodeType;
    static constexpr std::uint32_t Render = mwGfx::kRenderNodeType;

    Node() = default;
    explicit Node(mwGfx::_MetalBaseNode* node)
        : type_(node != nullptr ? node->getType() : Auxiliary), node_(node) {}

    std::uint32_t getType() const { return type_; }
    mwGfx::_MetalBaseNode* getBase() const { return node_; }
    // The three getters return the same pointer without looking at the kind. They are templates so that
    // this header needs only the node base; the node class must be complete where they are called.
    template <class N = mwGfx::AuxiliaryNodeMetal> N* getAuxiliary() const { return static_cast<N*>(node_); }
    template <class N = mwGfx::MwComputeNode> N* getCompute() const { return static_cast<N*>(node_); }
    template <class N = mwGfx::MwRenderNode> N* getRender() const { return static_cast<N*>(node_); }

private:
    std::uint32_t type_ = Auxiliary;
    mwGfx::_MetalBaseNode* node_ = nullptr;
};

// Byte range of a buffer slot.
struct BufferRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// One layer and one level of an image slot.
struct ImageSubresource {
    std::uint32_t arrayLayer = 0;
    std::uint32_t mipLevel = 0;
};

// One resource range of one node slot that another node can consume.
class NodeSubresource {
public:
    static constexpr std::uint32_t BufferResource = 0;
    static constexpr std::uint32_t ImageResource = 1;

    NodeSubresource(Node node, std::uint64_t slot, BufferRange range)
        : node_(node), slot_(slot), resourceType_(BufferResource), bufferRange_(range) {}
    NodeSubresource(Node node, std::uint64_t slot, ImageSubresource subresource)
        : node_(node), slot_(slot), resourceType_(ImageResource), imageSubresource_(subresource) {}

    Node getNode() const { return node_; }
    std::uint64_t getSlot() const { return slot_; }
    std::uint32_t getResourceType() const { return resourceType_; }
    BufferRange getBufferRange() const { return bufferRange_; }
    ImageSubresource getImageSubresource() const { return imageSubresource_; }

private:
    Node node_;
    std::uint64_t slot_ = 0;
    std::uint32_t resourceType_ = BufferResource;
    BufferRange bufferRange_;           // buffer subresources
    ImageSubresource imageSubresource_; // image subresources
};

// What a routine offers under one semantic.
using RenderRoutineOutput = std::vector<NodeSubresource>;

// What a routine is given under one semantic: a clear value for the slot, or the subresources to read.
class RenderRoutineInput {
public:
    static constexpr std::uint32_t ClearValue = 0;
    static constexpr std::uint32_t SubresourceList = 1;

    explicit RenderRoutineInput(mwGfx::MwClearValue const& clear) : kind_(ClearValue), clear_(clear) {}
    explicit RenderRoutineInput(std::vector<NodeSubresource>&& subresources)
        : kind_(SubresourceList), clear_(), subresources_(std::move(subresources)) {}

    std::uint32_t getKind() const { return kind_; }
    mwGfx::MwClearValue const& getClearValue() const { return clear_; }
    // Empty for a clear input.
    std::vector<NodeSubresource> const& getSubresources() const { return subresources_; }

private:
    std::uint32_t kind_;
    mwGfx::MwClearValue clear_;
    std::vector<NodeSubresource> subresources_;
};

// Connection handles. Node pointers may be render, compute or auxiliary nodes.
mwGfx::_MwNodeConnectionMetal getNodeSubresourceHandle(NodeSubresource const& subresource);
// The byte range (offset, size) of a buffer slot.
mwGfx::_MwNodeConnectionMetal getNodeSubresourceHandle(mwGfx::_MetalBaseNode* node, std::uint64_t slot,
                                                       BufferRange range);
// One layer and one level of an image slot.
mwGfx::_MwNodeConnectionMetal getNodeSubresourceHandle(mwGfx::_MetalBaseNode* node, std::uint64_t slot,
                                                       ImageSubresource subresource);

// Clear of the whole buffer or image of a slot at the start of its node, every frame.
void setNodeBufferResourceClear(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::_MetalBaseNode* node,
                                std::uint64_t slot, mwGfx::MwClearValue const& clear);
void setNodeImageResourceClear(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::_MetalBaseNode* node,
                               std::uint64_t slot, mwGfx::MwClearValue const& clear);

// A list input: one edge from the first subresource into the slot (buffer: offset 0 and the first
// subresource's size; image: layer 0, level 0). A clear input: clear of the whole slot. A list without
// any subresource (its source offered nothing) is logged as an error and connects nothing.
void createEdgeOrSetBufferClear(mwGfx::_MwExecutionPipeline* pipeline, RenderRoutineInput const& input,
                                mwGfx::_MetalBaseNode* node, std::uint64_t slot);
void createEdgeOrSetImageClear(mwGfx::_MwExecutionPipeline* pipeline, RenderRoutineInput const& input,
                               mwGfx::_MetalBaseNode* node, std::uint64_t slot);
// A list input: one edge per subresource i into layer i, level 0, of the slot (none for an empty list).
// A clear input: clear of the whole slot.
void createEdgesOrSetImageClearTextureArray(mwGfx::_MwExecutionPipeline* pipeline,
                                            RenderRoutineInput const& input, mwGfx::_MetalBaseNode* node,
                                            std::uint64_t slot);
// Same as createEdgesOrSetImageClearTextureArray.
void createEdgesOrSetImageClearTextureMipLevels(mwGfx::_MwExecutionPipeline* pipeline,
                                                RenderRoutineInput const& input, mwGfx::_MetalBaseNode* node,
                                                std::uint64_t slot);

// The pipeline output over an auxiliary node that consumes the pipeline's images (the node is not owned).
class RenderPipelineDefaultOutput : public RenderPipelineOutput {
public:
    explicit RenderPipelineDefaultOutput(mwGfx::AuxiliaryNodeMetal* node) : node_(node) {}
    ~RenderPipelineDefaultOutput() override = default;

    // Keeps the execution pipeline and registers the node with it.
    void initialize(mwGfx::_MwExecutionPipeline* executionPipeline) override;
    // An edge from the image into the whole image of the node's slot index.
    void setRenderPipelineOutput(std::uint64_t index, NodeSubresource const& image) override;

    mwGfx::AuxiliaryNodeMetal* getNode() const { return node_; }
    mwGfx::_MwExecutionPipeline* getExecutionPipeline() const { return executionPipeline_; }

private:
    mwGfx::_MwExecutionPipeline* executionPipeline_ = nullptr;
    mwGfx::AuxiliaryNodeMetal* node_ = nullptr;
};

} // namespace mwRenderer
