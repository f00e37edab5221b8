#pragma once

// Records of the frame graph: slot definitions, clear values, connection ranges, nodes, edges, the graph
// under construction and the compiled graph, with the small builders that make them.

#include "gfx/GfxTypes.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace mwGfx {

constexpr uint32_t kFrameGraphImageSlot = 0;
constexpr uint32_t kFrameGraphBufferSlot = 1;

// Declaration of one node slot. One record serves both slot kinds; the other kind's fields stay zero.
struct FrameGraphResourceDefinition {
    std::string name;
    uint32_t resourceType = 0; // 0 image slot, 1 buffer slot
    uint32_t stages = 0;       // MwShaderStageFlags
    uint32_t access = 0;       // MwAccessFlags
    uint32_t imageUsage = 0;   // MwImageUsage
    uint32_t imageType = 0;    // MwImageType; all bits set: not given
    uint32_t format = 0;       // MwFormat; MW_FORMAT_FROM_CONNECTED: taken from the connected resource
    uint32_t layers = 0;       // 0: not given
    uint32_t mips = 0;         // 0: not given
    uint32_t width = 0;        // 0: not given
    uint32_t height = 0;       // 0: not given
    uint32_t depth = 0;        // 0: not given
    uint32_t bufferUsage = 0;  // MwBufferUsage
    uint64_t size = 0;         // bytes; 0: not given
};

// Value a slot is cleared with at the start of its node every frame.
struct MwClearValue {
    uint32_t kind; // 0 colour, 1 depth-stencil
    union {
        struct {
            uint32_t componentType; // 0 float, 1 signed integer, 2 unsigned integer
            union {
                float float32[4];
                int32_t int32[4];
                uint32_t uint32[4];
            };
        } color;
        struct {
            float depth;
            uint32_t stencil;
        } depthStencil;
    };
};

// Range part of a connection handle, relative to the slot. Counts and sizes of 0 are taken from the
// other end of the edge.
struct MwNodeResourceConnection {
    uint32_t isImage = 0; // 0 buffer range, 1 image range
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t baseLayer = 0;
    uint32_t layerCount = 0;
    uint32_t baseMip = 0;
    uint32_t mipCount = 0;
};

struct FrameGraphNode;

// One endpoint of an edge; bases and offset are relative to the endpoint's slot.
struct EdgeContents {
    FrameGraphNode* node = nullptr;
    uint64_t slot = 0;
    uint32_t baseMip = 0;
    uint32_t baseLayer = 0;
    uint64_t offset = 0;
};

struct FrameGraphEdge {
    EdgeContents from;
    EdgeContents to;
    uint32_t absoluteBaseMip = 0;
    uint32_t absoluteBaseLayer = 0;
    uint32_t mipCount = 0;
    uint32_t layerCount = 0;
    uint64_t absoluteOffset = 0;
    uint64_t size = 0;
};

struct BufferResource {
    uint32_t usage = 0;
    uint64_t size = 0;
};

struct ImageResource {
    uint32_t usage = 0;
    uint32_t imageType = 0;
    uint32_t format = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    uint32_t layers = 0;
    uint32_t mips = 0;
};

struct BufferSubresource {
    uint64_t resource = 0; // index into the compiled buffer list
    uint64_t index = 0;    // own position in the buffer-subresource list
    uint64_t offset = 0;
    uint64_t size = 0;
};

struct ImageSubresource {
    uint64_t resource = 0; // index into the compiled image list
    uint64_t index = 0;    // own position in the image-subresource list (the image view index)
    uint32_t baseLayer = 0;
    uint32_t layerCount = 0;
    uint32_t baseMip = 0;
    uint32_t mipCount = 0;
};

// One node of the graph. Slot and position arguments are trusted by contract; debug builds assert them.
struct FrameGraphNode {
    std::vector<FrameGraphResourceDefinition> definitions;
    std::vector<void*> subresources; // BufferSubresource* or ImageSubresource* per slot
    std::vector<std::vector<FrameGraphEdge*>> inputEdges;
    std::vector<std::vector<FrameGraphEdge*>> outputEdges;
    uint64_t index = 0;
    std::string name;

    FrameGraphNode(std::string name, std::vector<FrameGraphResourceDefinition> definitions);
    FrameGraphNode(FrameGraphNode const&) = delete;
    FrameGraphNode& operator=(FrameGraphNode const&) = delete;
    FrameGraphNode(FrameGraphNode&&) = default;
    FrameGraphNode& operator=(FrameGraphNode&&) = default;
    ~FrameGraphNode() = default;

    FrameGraphResourceDefinition& getResourceDefinition(uint64_t slot);
    FrameGraphResourceDefinition const& getResourceDefinition(uint64_t slot) const;
    uint64_t getResourceCount() const { return definitions.size(); }
    uint32_t getResourceType(uint64_t slot) const;
    uint64_t getAbsoluteResourceIndex(uint64_t slot) const;

    void addInputEdge(uint64_t slot, FrameGraphEdge& edge);
    uint64_t getInputEdgeCount(uint64_t slot) const;
    FrameGraphEdge* getInputEdge(uint64_t slot, uint64_t i) const;
    FrameGraphNode* getInputNode(uint64_t slot, uint64_t i) const;
    void addOutputEdge(uint64_t slot, FrameGraphEdge& edge);
    uint64_t getOutputEdgeCount(uint64_t slot) const;
    FrameGraphEdge* getOutputEdge(uint64_t slot, uint64_t i) const;
    FrameGraphNode* getOutputNode(uint64_t slot, uint64_t i) const;

    BufferSubresource* getBufferSubresource(uint64_t slot) const;
    void setBufferSubresource(uint64_t slot, BufferSubresource const& subresource);
    ImageSubresource* getImageSubresource(uint64_t slot) const;
    void setImageSubresource(uint64_t slot, ImageSubresource const& subresource);
};

// The graph under construction. The node sequence never moves a node when another is appended, because
// connection handles and edges hold node pointers.
struct FrameGraph {
    std::deque<FrameGraphNode> nodes;
    std::vector<FrameGraphEdge> edges;
};

// The compiled graph. Nodes point into the subresource vectors and into `edges`, so it is only ever moved
// as a whole.
struct ProcessedFrameGraph {
    std::deque<FrameGraphNode> nodes;
    std::vector<FrameGraphNode*> sortedNodes; // entry i: the node whose index is i (execution order)
    std::vector<FrameGraphEdge> edges;
    std::vector<BufferResource> buffers;
    std::vector<BufferSubresource> bufferSubresources;
    std::vector<ImageResource> images;
    std::vector<ImageSubresource> imageSubresources;

    ProcessedFrameGraph() = default;
    ProcessedFrameGraph(ProcessedFrameGraph const&) = delete;
    ProcessedFrameGraph& operator=(ProcessedFrameGraph const&) = delete;
    ProcessedFrameGraph(ProcessedFrameGraph&& other) noexcept;
    ProcessedFrameGraph& operator=(ProcessedFrameGraph&& other) noexcept;
    ~ProcessedFrameGraph();

    void clear();
};

struct ResourceLiveness {
    uint64_t first = ~0ull; // smallest execution position using the resource
    uint64_t last = 0;      // largest
    uint64_t resource = 0;
    bool flag = false; // kept false
};

struct SubresourceLiveness {
    uint64_t firstNode = ~0ull;
    uint64_t firstSlot = 0;
    uint64_t lastNode = 0;
    uint64_t lastSlot = 0;
};

// Definition builders; fields not listed stay zero.
FrameGraphResourceDefinition createBufferDefinition(std::string name, uint32_t stages, uint32_t access,
                                                    uint32_t bufferUsage, uint64_t size);
FrameGraphResourceDefinition createImageDefinition(std::string name, uint32_t stages, uint32_t access,
                                                   uint32_t imageUsage, uint32_t imageType, uint32_t format,
                                                   uint32_t layers, uint32_t mips, uint32_t width,
                                                   uint32_t height, uint32_t depth);
FrameGraphResourceDefinition createBufferDownloadDefinition(std::string name);
FrameGraphResourceDefinition createImageDownloadDefinition(std::string name);

EdgeContents createBufferEdgeContent(FrameGraphNode& node, uint64_t slot, uint64_t offset);
EdgeContents createImageEdgeContent(FrameGraphNode& node, uint64_t slot, uint32_t baseLayer,
                                    uint32_t baseMip);
FrameGraphEdge createBufferEdge(EdgeContents const& from, EdgeContents const& to, uint64_t size);
FrameGraphEdge createImageEdge(EdgeContents const& from, EdgeContents const& to, uint32_t layerCount,
                               uint32_t mipCount);

// The edge's kind is decided by its `from` slot alone.
bool isReferencingBuffer(FrameGraphEdge const& edge);
bool isReferencingImage(FrameGraphEdge const& edge);

} // namespace mwGfx

// Flat builders of the graphics API.
mwGfx::FrameGraphResourceDefinition mwCreateBufferDefinition(const char* name, uint32_t stages,
                                                             uint32_t access, uint32_t bufferUsage,
                                                             uint64_t size);
// Note the extent order: width, height, depth, layers, mips.
mwGfx::FrameGraphResourceDefinition mwCreateImageDefinition(const char* name, uint32_t stages,
                                                            uint32_t access, uint32_t imageUsage,
                                                            uint32_t imageType, uint32_t format,
                                                            uint32_t width, uint32_t height, uint32_t depth,
                                                            uint32_t layers, uint32_t mips);
mwGfx::MwClearValue mwCreateColorClearFloat(float r, float g, float b, float a);
mwGfx::MwClearValue mwCreateColorClearInt(int32_t r, int32_t g, int32_t b, int32_t a);
mwGfx::MwClearValue mwCreateColorClearUint(uint32_t r, uint32_t g, uint32_t b, uint32_t a);
mwGfx::MwClearValue mwCreateDepthStencilClear(float depth, uint32_t stencil);
