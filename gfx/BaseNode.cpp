/*
 * Implements what pipeline nodes share: slot tables, connection handles and fence lists. The
 * frame-graph node defines the slots; prepare resolves each one to a buffer range or an image
 * view, and the two slot definition getters read the result. Handles need only the definitions or
 * the caller's numbers, so they can be made before prepare has run. The getters log a slot they
 * cannot serve and return an empty record.
 */
#include "gfx/BaseNode.h"

#include "foundation/Log.h"

#include <cassert>

namespace mwGfx {

namespace {

// getDebugName gives null without a frame-graph node, and a null pointer must not reach the %s of
// the log messages.
const char* nameOf(_MetalBaseNode const* node) {
    return node->getDebugName() != nullptr ? node->getDebugName() : "";
}

} // namespace

// The conditions run from left to right: the pointer is checked before it is followed, and the
// slot number before its type is read. One message covers all three failures.
bool _MetalBaseNode::hasSlotOfKind(std::uint64_t slot, std::uint32_t kind) const {
    if (frameGraphNode != nullptr && slot < frameGraphNode->getResourceCount() &&
        frameGraphNode->getResourceType(slot) == kind) {
        return true;
    }
    mwCommon::Logger::getInstance().Log(
        mwCommon::Logger::Error, 2048, "Node '%s': slot %llu is no %s slot of the node.", nameOf(this),
        static_cast<unsigned long long>(slot), kind == kFrameGraphBufferSlot ? "buffer" : "image");
    return false;
}

// Callers have passed hasSlotOfKind by then, so the slot exists with the right kind and only its
// resource is missing.
void _MetalBaseNode::reportUncompiledSlot(std::uint64_t slot) const {
    mwCommon::Logger::getInstance().Log(
        mwCommon::Logger::Error, 2048,
        "Node '%s': slot %llu has no resource before the pipeline is compiled.", nameOf(this),
        static_cast<unsigned long long>(slot));
}

_MetalBaseNode::~_MetalBaseNode() {
    // The fence lists hold the only strong references to the pipeline's edge fences.
    updateFences.clear();
    waitFences.clear();
    slotIndex.clear();
    imageSlots.clear();
    bufferSlots.clear();
}

// Needs frameGraphNode to be set and must run only once: it appends to the tables, so after a
// second run the getters would still find the entries of the first.
void _MetalBaseNode::prepare(std::vector<_MwBuffer*> const& buffers,
                             std::vector<_MwImageView*> const& views) {
    std::uint64_t const slots = frameGraphNode->getResourceCount();
    // Each slot goes into just one of the two tables, so the slot count is an upper bound for
    // both.
    bufferSlots.reserve(slots);
    imageSlots.reserve(slots);
    slotIndex.reserve(slots);
    for (std::uint64_t s = 0; s < slots; ++s) {
        FrameGraphResourceDefinition const& definition = frameGraphNode->getResourceDefinition(s);
        if (definition.resourceType == kFrameGraphBufferSlot) {
            BufferSubresource const* sub = frameGraphNode->getBufferSubresource(s);
            assert(sub != nullptr && sub->resource < buffers.size());
            // The size before the push is the new entry's position. Slots of kinds buffer, image,
            // buffer give slotIndex 0, 0, 1: slots 0 and 2 are in bufferSlots, slot 1 is in
            // imageSlots.
            slotIndex.push_back(bufferSlots.size());
            bufferSlots.push_back({buffers[sub->resource], sub->offset, sub->size});
        } else {
            // Every kind other than buffer is handled as an image.
            ImageSubresource const* sub = frameGraphNode->getImageSubresource(s);
            assert(sub != nullptr && sub->index < views.size());
            slotIndex.push_back(imageSlots.size());
            imageSlots.push_back({views[sub->index], definition.width, definition.height});
        }
    }
}

void _MetalBaseNode::realSubmit(mtl::CommandBuffer*) {}

void _MetalBaseNode::setClear(std::uint64_t, MwClearValue const&) {}

void _MetalBaseNode::setDebugName(const char* name) {
    // The name is kept only in the frame-graph node, so without one the call does nothing. Null is
    // stored as an empty name.
    if (frameGraphNode != nullptr) {
        frameGraphNode->name = name != nullptr ? name : "";
    }
}

const char* _MetalBaseNode::getDebugName() const {
    // Points into the stored name, so a later setDebugName can invalidate it.
    return frameGraphNode != nullptr ? frameGraphNode->name.c_str() : nullptr;
}

// Names the whole slot. The range is copied from the definition, so a later change to the
// definition does not reach a handle already made.
_MwNodeConnectionMetal _MetalBaseNode::getNodeResourceSlot(std::uint64_t slot) {
    _MwNodeConnectionMetal connection;
    connection.node = this;
    connection.slot = slot;
    // A slot the node does not have gives an empty range; an edge made with it fails compilation.
    if (frameGraphNode == nullptr || slot >= frameGraphNode->getResourceCount()) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048, "Node '%s': it has no slot %llu.",
                                            nameOf(this), static_cast<unsigned long long>(slot));
        // Node and slot are already filled in; only the range keeps its defaults.
        return connection;
    }
    FrameGraphResourceDefinition const& definition = frameGraphNode->getResourceDefinition(slot);
    if (definition.resourceType == kFrameGraphBufferSlot) {
        connection.range.isImage = 0;
        connection.range.offset = 0;
        connection.range.size = definition.size;
    } else {
        // Covers all layers and mips: a definition with 6 layers and 4 mips gives layers 0 to 5
        // and mips 0 to 3.
        connection.range.isImage = 1;
        connection.range.baseLayer = 0;
        connection.range.layerCount = definition.layers;
        connection.range.baseMip = 0;
        connection.range.mipCount = definition.mips;
    }
    return connection;
}

// Copies the caller's byte range into the handle without consulting the frame graph.
_MwNodeConnectionMetal _MetalBaseNode::getNodeBufferSubResourceSlot(std::uint64_t slot, std::uint64_t offset,
                                                                    std::uint64_t size) {
    _MwNodeConnectionMetal connection;
    connection.node = this;
    connection.slot = slot;
    connection.range.isImage = 0;
    connection.range.offset = offset;
    connection.range.size = size;
    return connection;
}

// Ranges are a base and a count: baseLayer 2 with layerCount 3 names layers 2, 3 and 4.
_MwNodeConnectionMetal _MetalBaseNode::getNodeImageSubResourceSlot(std::uint64_t slot,
                                                                   std::uint32_t baseLayer,
                                                                   std::uint32_t layerCount,
                                                                   std::uint32_t baseMip,
                                                                   std::uint32_t mipCount) {
    _MwNodeConnectionMetal connection;
    connection.node = this;
    connection.slot = slot;
    connection.range.isImage = 1;
    connection.range.baseLayer = baseLayer;
    connection.range.layerCount = layerCount;
    connection.range.baseMip = baseMip;
    connection.range.mipCount = mipCount;
    return connection;
}

MwBufferSlotResource _MetalBaseNode::getBufferSlotDefinition(std::uint64_t slot) const {
    if (!hasSlotOfKind(slot, kFrameGraphBufferSlot)) {
        return {};
    }
    // Before prepare slotIndex is empty, so even slot 0 fails the first test, and the second,
    // which reads slotIndex[slot], is not evaluated.
    if (slot >= slotIndex.size() || slotIndex[slot] >= bufferSlots.size()) {
        reportUncompiledSlot(slot);
        return {};
    }
    return bufferSlots[slotIndex[slot]];
}

MwImageSlotResource _MetalBaseNode::getImageSlotDefinition(std::uint64_t slot) const {
    // The kind must be checked first, because positions repeat between the tables: with slots
    // buffer, image, buffer, slots 0 and 1 both have position 0, and asking for slot 0 as an image
    // would return the view of slot 1.
    if (!hasSlotOfKind(slot, kFrameGraphImageSlot)) {
        return {};
    }
    if (slot >= slotIndex.size() || slotIndex[slot] >= imageSlots.size()) {
        reportUncompiledSlot(slot);
        return {};
    }
    return imageSlots[slotIndex[slot]];
}

// Resizes rather than reserves, because the fence getters index these lists directly: with 3
// frames in flight, frame slots 0 to 2 are valid. A smaller count drops the lists at the end
// together with their fence references.
void _MetalBaseNode::reserveFences(std::uint64_t framesInFlight) {
    waitFences.resize(framesInFlight);
    updateFences.resize(framesInFlight);
}

} // namespace mwGfx
