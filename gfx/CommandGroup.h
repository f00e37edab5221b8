#pragma once

// A command group: a unit of recording of an execution pipeline. It owns render and compute nodes and
// one callback that the pipeline calls once a frame on a worker thread, before those nodes are encoded.

#include "gfx/BaseNode.h"
#include "gfx/framegraph/FrameGraph.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mwGfx {

class _MwExecutionPipeline;
class MwRenderNode;
class MwComputeNode;

class MwCommandGroup {
public:
    using Callback = void (*)(void*);

    explicit MwCommandGroup(_MwExecutionPipeline* pipeline);
    // Deletes the group's nodes in list order.
    ~MwCommandGroup();
    MwCommandGroup(MwCommandGroup const&) = delete;
    MwCommandGroup& operator=(MwCommandGroup const&) = delete;

    // Appends a frame-graph node (name, a copy of the definitions) to the pipeline's graph and creates a
    // node of type Node on it, constructed as Node(this group, that frame-graph node).
    template <class Node>
    Node* createNode(const char* name, FrameGraphResourceDefinition const* definitions, std::uint64_t count) {
        FrameGraphNode* graphNode = appendGraphNode(name, definitions, count);
        auto* node = new Node(this, graphNode);
        nodes.push_back(node);
        return node;
    }
    // createNode of the two node kinds; defined with those kinds.
    MwRenderNode* createRenderNode(const char* name, FrameGraphResourceDefinition const* definitions,
                                   std::uint64_t count);
    MwComputeNode* createComputeNode(const char* name, FrameGraphResourceDefinition const* definitions,
                                     std::uint64_t count);

    void setCallback(Callback function, void* data) {
        callback = function;
        userData = data;
    }
    _MwExecutionPipeline* getPipeline() const { return pipeline; }
    std::vector<_MetalBaseNode*> const& getNodes() const { return nodes; }
    // Calls the callback when one is set.
    void userCallback() {
        if (callback != nullptr) {
            callback(userData);
        }
    }

    std::uint64_t framesInFlight = 0;
    _MwExecutionPipeline* pipeline = nullptr;
    Callback callback = nullptr;
    void* userData = nullptr;
    std::vector<_MetalBaseNode*> nodes; // owned; in creation order
    std::string name;                   // as given at creation (the render pipeline's stage name)

private:
    FrameGraphNode* appendGraphNode(const char* name, FrameGraphResourceDefinition const* definitions,
                                    std::uint64_t count);
};

} // namespace mwGfx

// Flat functions (main thread). The name is kept as the group's name.
mwGfx::MwCommandGroup* mwCreateCommandGroup(mwGfx::_MwExecutionPipeline* pipeline, const char* name);
void mwSetCommandGroupCallback(mwGfx::MwCommandGroup* group, void (*callback)(void*), void* userData);
// The pipeline's addClear: a render node stores the clear, a compute node ignores it, an auxiliary node is
// left alone.
void mwSetNodeResourceClear(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::_MwNodeConnectionMetal connection,
                            mwGfx::MwClearValue clear);
// An edge from one node slot range to another (the pipeline's createNodeEdge).
void mwCreateEdge(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::_MwNodeConnectionMetal from,
                  mwGfx::_MwNodeConnectionMetal to);
