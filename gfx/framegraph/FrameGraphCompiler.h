#pragma once

// Frame-graph compilation: connected slots become one resource each, missing values are completed from
// the connected slots, nodes are ordered and the edges are rebuilt between successive users of the data.

#include "gfx/framegraph/FrameGraph.h"

#include <cstdint>
#include <map>
#include <vector>

namespace mwGfx::graph {

// Appends one edge between two node slots. The edge's kind follows `fromRange.isImage`; counts and sizes
// come from the `to` range, or from the `from` range where the `to` range gives 0.
void createEdgeBetweenNodes(FrameGraph& graph, MwNodeResourceConnection fromRange, FrameGraphNode& fromNode,
                            uint64_t fromSlot, MwNodeResourceConnection toRange, FrameGraphNode& toNode,
                            uint64_t toSlot);

// Resource step: merges connected slots into resources, completes definitions and edges and points every
// slot at its subresource. Expects every node's index to be its position in `graph.nodes` and the output
// vectors to be empty. Returns false (with a logged error naming the nodes and slots) when an edge names
// a slot that does not exist, joins slots of different kinds, or when an image resource's format or
// type cannot be deduced from any of its slots.
bool patchAbsoluteEdgesAndDeductResourcesAndSubresources(FrameGraph& graph,
                                                         std::vector<BufferResource>& buffers,
                                                         std::vector<ImageResource>& images,
                                                         std::vector<BufferSubresource>& bufferSubresources,
                                                         std::vector<ImageSubresource>& imageSubresources);

// Ordering step: fixes every node's execution position, fills `sortedNodes`, rebuilds `graph.edges` and
// registers the rebuilt edges with their nodes. Returns false (with a logged error naming the nodes and
// slots on the cycle) when the ordering constraints contain a cycle; nothing is changed then.
bool sortAndPreprocess(FrameGraph& graph, std::vector<ImageResource> const& images,
                       std::vector<FrameGraphNode*>& sortedNodes);

// Compiles and consumes `graph` into `result`. On failure false is returned, `result` is left empty and
// the graph keeps its nodes (with no subresources), so that the nodes' owners stay valid.
bool sortAndCreateResourceDefinitions(FrameGraph&& graph, ProcessedFrameGraph& result);

// Queries over a compiled graph.
void resolveResourceLiveness(ProcessedFrameGraph const& graph, std::vector<ResourceLiveness>& bufferLiveness,
                             std::vector<ResourceLiveness>& imageLiveness);
void resolveImagesSubresourcesLiveness(ProcessedFrameGraph const& graph,
                                       std::vector<std::vector<SubresourceLiveness>>& out);
std::map<uint64_t, std::vector<FrameGraphEdge const*>> getImageUsageGraphs(ProcessedFrameGraph const& graph);
std::map<uint64_t, std::vector<FrameGraphEdge const*>> getBufferUsageGraphs(ProcessedFrameGraph const& graph);
bool isConnected(FrameGraphNode const& node, uint64_t slot);

} // namespace mwGfx::graph
