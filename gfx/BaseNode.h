#pragma once

// The node base of the execution pipeline: the frame-graph node that render, compute and auxiliary nodes
// derive from, with its slot tables (filled at compilation) and its per-frame-slot fence lists, the fence
// record and the connection handle through which callers name a range of a node's slot.

#include "gfx/framegraph/FrameGraph.h"
#include "platform/metal/Metal.h"

#include <cstdint>
#include <vector>

namespace mwGfx {

struct _MwBuffer;
struct _MwImageView;
class _MetalBaseNode;

// Node kinds, as getType() reports them.
constexpr std::uint32_t kAuxiliaryNodeType = 0;
constexpr std::uint32_t kComputeNodeType = 1;
constexpr std::uint32_t kRenderNodeType = 2;

// Fence kinds.
constexpr std::uint32_t kTransferFenceKind = 1; // the resource manager's fence of a frame slot
constexpr std::uint32_t kEdgeFenceKind = 16;    // the fence of one frame-graph edge in one frame slot

struct InternalMetalFence {
    mtl::Ref<mtl::Fence> fence;
    std::uint32_t kind = 0;
};

// Given to every node at the start of every frame.
struct MwFrameStartParams {
    std::uint64_t frameSlot = 0;
};

// A buffer slot's range of its graph buffer, in bytes.
struct MwBufferSlotResource {
    _MwBuffer* buffer = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// An image slot's view of its graph image, with the slot's extent.
struct MwImageSlotResource {
    _MwImageView* view = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A node, one of its slots and a range of that slot. Passed by value.
struct _MwNodeConnectionMetal {
    _MetalBaseNode* node = nullptr;
    std::uint64_t slot = 0;
    MwNodeResourceConnection range;
};

// Abstract frame-graph node. Slot tables and fence lists are set once during compilation and read-only
// while frames run; a node is touched by one worker in a frame and by the main thread between frames.
class _MetalBaseNode {
public:
    explicit _MetalBaseNode(FrameGraphNode* frameGraphNode = nullptr) : frameGraphNode(frameGraphNode) {}
    virtual ~_MetalBaseNode();
    _MetalBaseNode(_MetalBaseNode const&) = delete;
    _MetalBaseNode& operator=(_MetalBaseNode const&) = delete;

    virtual std::uint32_t getType() const = 0;
    // Main thread, at the start of every frame.
    virtual void frameStart(MwFrameStartParams const& params) = 0;
    // Called once by compilation for render and compute nodes with the pipeline's graph buffers and image
    // views (indexed by resource and by image subresource): fills the slot tables.
    virtual void prepare(std::vector<_MwBuffer*> const& buffers, std::vector<_MwImageView*> const& views);
    // Encodes the node's work of the frame into its submit group's command buffer, on the worker that
    // runs the submit group: the node's encoder waits for the slot's wait fences before its work and
    // updates the update fences after it. Render and compute nodes override it; the base does nothing.
    virtual void realSubmit(mtl::CommandBuffer* commandBuffer);
    // Stores the clear of one slot (render nodes); the base ignores it.
    virtual void setClear(std::uint64_t slot, MwClearValue const& clear);

    // Replaces the frame-graph node's name.
    void setDebugName(const char* name);
    // The frame-graph node's name; null without a frame-graph node.
    const char* getDebugName() const;

    // Connection handles. They read the slot's definition at the time of the call; a slot the node does not
    // have gives an empty range (logged).
    _MwNodeConnectionMetal getNodeResourceSlot(std::uint64_t slot);
    _MwNodeConnectionMetal getNodeBufferSubResourceSlot(std::uint64_t slot, std::uint64_t offset,
                                                        std::uint64_t size);
    _MwNodeConnectionMetal getNodeImageSubResourceSlot(std::uint64_t slot, std::uint32_t baseLayer,
                                                       std::uint32_t layerCount, std::uint32_t baseMip,
                                                       std::uint32_t mipCount);

    // Valid after compilation. A slot the node does not have, one of the other kind, or one asked for
    // before compilation gives an empty record (logged).
    MwBufferSlotResource getBufferSlotDefinition(std::uint64_t slot) const;
    MwImageSlotResource getImageSlotDefinition(std::uint64_t slot) const;

    // Sizes both fence lists to that many frame slots; new slots start empty.
    void reserveFences(std::uint64_t framesInFlight);

    std::vector<InternalMetalFence> const& getWaitFences(std::uint64_t frameSlot) const {
        return waitFences[frameSlot];
    }
    std::vector<InternalMetalFence> const& getUpdateFences(std::uint64_t frameSlot) const {
        return updateFences[frameSlot];
    }

    FrameGraphNode* frameGraphNode = nullptr; // the node's entry in the pipeline's frame graph; not owned
    std::vector<MwBufferSlotResource> bufferSlots;
    std::vector<MwImageSlotResource> imageSlots;
    // Per slot: its position in bufferSlots or imageSlots, by the slot's kind.
    std::vector<std::uint64_t> slotIndex;
    // Per frame slot: the fences the node's encoder waits for before its work, and updates after it.
    std::vector<std::vector<InternalMetalFence>> waitFences;
    std::vector<std::vector<InternalMetalFence>> updateFences;

protected:
    // Whether the node has the slot and it is of that kind (kFrameGraphBufferSlot or kFrameGraphImageSlot);
    // logged when not.
    bool hasSlotOfKind(std::uint64_t slot, std::uint32_t kind) const;
    void reportUncompiledSlot(std::uint64_t slot) const;
};

} // namespace mwGfx
