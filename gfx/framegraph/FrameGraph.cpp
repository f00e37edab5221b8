/*
 * Builds the pieces of a frame graph: nodes with numbered resource slots, the edges that join
 * slots of two nodes, the container that holds a finished graph, and plain factory functions for
 * definitions, edges and clear values. A node takes its slot definitions at construction, and
 * every per-slot array gets the same length, so one slot number indexes them all. Nodes keep bare
 * pointers to edges and subresource records owned elsewhere, so those objects must stay at their
 * addresses while a node uses them. A slot needs its subresource set before its absolute resource
 * index can be asked for.
 */
#include "gfx/framegraph/FrameGraph.h"

#include <cassert>
#include <utility>

namespace mwGfx {

FrameGraphNode::FrameGraphNode(std::string nodeName, std::vector<FrameGraphResourceDefinition> defs)
    : definitions(std::move(defs)), name(std::move(nodeName)) {
    // Sized from the member, since defs has already been moved from. Each slot starts with no
    // subresource and empty edge lists.
    subresources.assign(definitions.size(), nullptr);
    inputEdges.resize(definitions.size());
    outputEdges.resize(definitions.size());
}

// A slot number past the end is stopped only by the assert, which NDEBUG builds drop, so keeping
// slot in range is the caller's duty here and in the other slot accessors.
FrameGraphResourceDefinition& FrameGraphNode::getResourceDefinition(uint64_t slot) {
    assert(slot < definitions.size());
    return definitions[slot];
}

FrameGraphResourceDefinition const& FrameGraphNode::getResourceDefinition(uint64_t slot) const {
    assert(slot < definitions.size());
    return definitions[slot];
}

uint32_t FrameGraphNode::getResourceType(uint64_t slot) const {
    return getResourceDefinition(slot).resourceType;
}

// Requires an earlier set call for this slot. The slot's type picks the record type to read
// through; whatever is not a buffer slot is read as an image.
uint64_t FrameGraphNode::getAbsoluteResourceIndex(uint64_t slot) const {
    assert(slot < subresources.size() && subresources[slot] != nullptr);
    // Both subresource records start with the resource index.
    if (definitions[slot].resourceType == kFrameGraphBufferSlot) {
        return static_cast<BufferSubresource const*>(subresources[slot])->resource;
    }
    return static_cast<ImageSubresource const*>(subresources[slot])->resource;
}

// Registers the edge on this node only; the node at the other end needs its own addOutputEdge
// call. The address is stored, so the edge must not move afterwards, as it would in a vector that
// reallocates. Adding the same edge twice leaves two entries.
void FrameGraphNode::addInputEdge(uint64_t slot, FrameGraphEdge& edge) {
    assert(slot < inputEdges.size());
    inputEdges[slot].push_back(&edge);
}

uint64_t FrameGraphNode::getInputEdgeCount(uint64_t slot) const {
    assert(slot < inputEdges.size());
    return inputEdges[slot].size();
}

FrameGraphEdge* FrameGraphNode::getInputEdge(uint64_t slot, uint64_t i) const {
    assert(slot < inputEdges.size() && i < inputEdges[slot].size());
    return inputEdges[slot][i];
}

// Follows the edge back to its source, while getOutputNode follows it forward to its destination.
// Neither checks that this node is the edge's other end.
FrameGraphNode* FrameGraphNode::getInputNode(uint64_t slot, uint64_t i) const {
    return getInputEdge(slot, i)->from.node;
}

void FrameGraphNode::addOutputEdge(uint64_t slot, FrameGraphEdge& edge) {
    assert(slot < outputEdges.size());
    outputEdges[slot].push_back(&edge);
}

uint64_t FrameGraphNode::getOutputEdgeCount(uint64_t slot) const {
    assert(slot < outputEdges.size());
    return outputEdges[slot].size();
}

FrameGraphEdge* FrameGraphNode::getOutputEdge(uint64_t slot, uint64_t i) const {
    assert(slot < outputEdges.size() && i < outputEdges[slot].size());
    return outputEdges[slot][i];
}

FrameGraphNode* FrameGraphNode::getOutputNode(uint64_t slot, uint64_t i) const {
    return getOutputEdge(slot, i)->to.node;
}

// Null until setBufferSubresource has run for the slot. The cast is unchecked: asking for the
// buffer record of a slot that holds an image record would reinterpret the wrong type.
BufferSubresource* FrameGraphNode::getBufferSubresource(uint64_t slot) const {
    assert(slot < subresources.size());
    return static_cast<BufferSubresource*>(subresources[slot]);
}

void FrameGraphNode::setBufferSubresource(uint64_t slot, BufferSubresource const& subresource) {
    assert(slot < subresources.size());
    // Keeps the caller's object by address and drops its const, because the getter returns a
    // mutable pointer. The object must therefore outlive its use here, and must not itself be
    // defined const if anyone writes through that pointer.
    subresources[slot] = const_cast<BufferSubresource*>(&subresource);
}

ImageSubresource* FrameGraphNode::getImageSubresource(uint64_t slot) const {
    assert(slot < subresources.size());
    return static_cast<ImageSubresource*>(subresources[slot]);
}

void FrameGraphNode::setImageSubresource(uint64_t slot, ImageSubresource const& subresource) {
    assert(slot < subresources.size());
    subresources[slot] = const_cast<ImageSubresource*>(&subresource);
}

ProcessedFrameGraph::ProcessedFrameGraph(ProcessedFrameGraph&& other) noexcept
    : nodes(std::move(other.nodes)), sortedNodes(std::move(other.sortedNodes)), edges(std::move(other.edges)),
      buffers(std::move(other.buffers)), bufferSubresources(std::move(other.bufferSubresources)),
      images(std::move(other.images)), imageSubresources(std::move(other.imageSubresources)) {
    // The moved vectors hand over their storage, so pointers to their elements stay valid in the
    // new graph. Clearing the source leaves it empty and reusable.
    other.clear();
}

ProcessedFrameGraph& ProcessedFrameGraph::operator=(ProcessedFrameGraph&& other) noexcept {
    // Without this test, a self-move would clear the graph before moving from it.
    if (this != &other) {
        // Releases the old contents in clear()'s order; the assignments below would otherwise drop
        // the old nodes first.
        clear();
        nodes = std::move(other.nodes);
        sortedNodes = std::move(other.sortedNodes);
        edges = std::move(other.edges);
        buffers = std::move(other.buffers);
        bufferSubresources = std::move(other.bufferSubresources);
        images = std::move(other.images);
        imageSubresources = std::move(other.imageSubresources);
        other.clear();
    }
    return *this;
}

ProcessedFrameGraph::~ProcessedFrameGraph() {
    clear();
}

// Also run by the destructor, so that this order applies there instead of reverse declaration
// order.
void ProcessedFrameGraph::clear() {
    // The vectors first, then the nodes that point into them.
    sortedNodes.clear();
    edges.clear();
    buffers.clear();
    bufferSubresources.clear();
    images.clear();
    imageSubresources.clear();
    nodes.clear();
}

FrameGraphResourceDefinition createBufferDefinition(std::string name, uint32_t stages, uint32_t access,
                                                    uint32_t bufferUsage, uint64_t size) {
    FrameGraphResourceDefinition def;
    def.name = std::move(name);
    def.resourceType = kFrameGraphBufferSlot;
    def.stages = stages;
    def.access = access;
    def.bufferUsage = bufferUsage;
    def.size = size;
    return def;
}

FrameGraphResourceDefinition createImageDefinition(std::string name, uint32_t stages, uint32_t access,
                                                   uint32_t imageUsage, uint32_t imageType, uint32_t format,
                                                   uint32_t layers, uint32_t mips, uint32_t width,
                                                   uint32_t height, uint32_t depth) {
    FrameGraphResourceDefinition def;
    def.name = std::move(name);
    // The buffer fields, bufferUsage and size, keep what default construction gave them.
    def.resourceType = kFrameGraphImageSlot;
    def.stages = stages;
    def.access = access;
    def.imageUsage = imageUsage;
    def.imageType = imageType;
    def.format = format;
    def.layers = layers;
    def.mips = mips;
    def.width = width;
    def.height = height;
    def.depth = depth;
    return def;
}

FrameGraphResourceDefinition createBufferDownloadDefinition(std::string name) {
    return createBufferDefinition(std::move(name), MW_SHADER_STAGE_TRANSFER, MW_ACCESS_READ,
                                  MW_BUFFER_USAGE_READBACK, 0);
}

// Carries no type, format or extent of its own: the first two are marker constants, and layers,
// mips, width, height and depth are all 0.
FrameGraphResourceDefinition createImageDownloadDefinition(std::string name) {
    return createImageDefinition(std::move(name), MW_SHADER_STAGE_TRANSFER, MW_ACCESS_READ,
                                 MW_IMAGE_USAGE_READBACK, MW_IMAGE_TYPE_NOT_GIVEN, MW_FORMAT_FROM_CONNECTED,
                                 0, 0, 0, 0, 0);
}

EdgeContents createBufferEdgeContent(FrameGraphNode& node, uint64_t slot, uint64_t offset) {
    return EdgeContents{&node, slot, 0, 0, offset};
}

EdgeContents createImageEdgeContent(FrameGraphNode& node, uint64_t slot, uint32_t baseLayer,
                                    uint32_t baseMip) {
    // The record takes the mip before the layer, the reverse of the parameters: baseLayer 3 and
    // baseMip 1 are stored as 1, 3. The trailing 0 is the buffer offset, unused for images.
    return EdgeContents{&node, slot, baseMip, baseLayer, 0};
}

FrameGraphEdge createBufferEdge(EdgeContents const& from, EdgeContents const& to, uint64_t size) {
    return FrameGraphEdge{from, to, 0, 0, 0, 0, 0, size};
}

FrameGraphEdge createImageEdge(EdgeContents const& from, EdgeContents const& to, uint32_t layerCount,
                               uint32_t mipCount) {
    // Mip count goes in ahead of layer count, again the reverse of the parameters. Both are plain
    // integers, so a swap would compile unnoticed.
    return FrameGraphEdge{from, to, 0, 0, mipCount, layerCount, 0, 0};
}

// Judges by the source slot alone, so from.node must be set; the destination slot's type is not
// compared.
bool isReferencingBuffer(FrameGraphEdge const& edge) {
    return edge.from.node->getResourceType(edge.from.slot) == kFrameGraphBufferSlot;
}

bool isReferencingImage(FrameGraphEdge const& edge) {
    return edge.from.node->getResourceType(edge.from.slot) == kFrameGraphImageSlot;
}

} // namespace mwGfx

mwGfx::FrameGraphResourceDefinition mwCreateBufferDefinition(const char* name, uint32_t stages,
                                                             uint32_t access, uint32_t bufferUsage,
                                                             uint64_t size) {
    // Constructing a std::string from a null pointer is undefined, so a null name becomes an empty
    // one.
    return mwGfx::createBufferDefinition(name ? name : "", stages, access, bufferUsage, size);
}

mwGfx::FrameGraphResourceDefinition mwCreateImageDefinition(const char* name, uint32_t stages,
                                                            uint32_t access, uint32_t imageUsage,
                                                            uint32_t imageType, uint32_t format,
                                                            uint32_t width, uint32_t height, uint32_t depth,
                                                            uint32_t layers, uint32_t mips) {
    // This entry point takes the extent before layers and mips, while the inner function wants
    // layers and mips first, so the arguments are reordered here.
    return mwGfx::createImageDefinition(name ? name : "", stages, access, imageUsage, imageType, format,
                                        layers, mips, width, height, depth);
}

mwGfx::MwClearValue mwCreateColorClearFloat(float r, float g, float b, float a) {
    mwGfx::MwClearValue clear{};
    clear.kind = 0;
    // componentType tells which array was filled: 0 for float32, 1 for int32, 2 for uint32. The
    // kind is 0 for colour and 1 for depth-stencil.
    clear.color.componentType = 0;
    clear.color.float32[0] = r;
    clear.color.float32[1] = g;
    clear.color.float32[2] = b;
    clear.color.float32[3] = a;
    return clear;
}

mwGfx::MwClearValue mwCreateColorClearInt(int32_t r, int32_t g, int32_t b, int32_t a) {
    mwGfx::MwClearValue clear{};
    clear.kind = 0;
    clear.color.componentType = 1;
    clear.color.int32[0] = r;
    clear.color.int32[1] = g;
    clear.color.int32[2] = b;
    clear.color.int32[3] = a;
    return clear;
}

mwGfx::MwClearValue mwCreateColorClearUint(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    mwGfx::MwClearValue clear{};
    clear.kind = 0;
    clear.color.componentType = 2;
    clear.color.uint32[0] = r;
    clear.color.uint32[1] = g;
    clear.color.uint32[2] = b;
    clear.color.uint32[3] = a;
    return clear;
}

// Depth and stencil are stored as given, with no clamping or range check.
mwGfx::MwClearValue mwCreateDepthStencilClear(float depth, uint32_t stencil) {
    mwGfx::MwClearValue clear{};
    clear.kind = 1;
    clear.depthStencil.depth = depth;
    clear.depthStencil.stencil = stencil;
    return clear;
}
