/*
 * Ties a command group to its execution pipeline: the group takes its frame count from the
 * pipeline and puts its graph nodes into the pipeline's graph. The flat functions below forward to
 * a group or a pipeline and check neither for null, so both must be valid.
 */
#include "gfx/CommandGroup.h"

#include "gfx/ExecutionPipeline.h"

namespace mwGfx {

MwCommandGroup::MwCommandGroup(_MwExecutionPipeline* owner)
    : framesInFlight(owner->getFramesInFlight()), pipeline(owner) {}

MwCommandGroup::~MwCommandGroup() {
    for (_MetalBaseNode* node : nodes) {
        delete node;
    }
    nodes.clear();
}

FrameGraphNode* MwCommandGroup::appendGraphNode(const char* name,
                                                FrameGraphResourceDefinition const* definitions,
                                                std::uint64_t count) {
    // The copy is moved into the graph, so the caller's array need only last for this call.
    std::vector<FrameGraphResourceDefinition> copy(definitions, definitions + count);
    return pipeline->addGraphNode(name != nullptr ? name : "", std::move(copy));
}

} // namespace mwGfx

mwGfx::MwCommandGroup* mwCreateCommandGroup(mwGfx::_MwExecutionPipeline* pipeline, const char* name) {
    mwGfx::MwCommandGroup* group = pipeline->createCommandGroup();
    // A std::string cannot be assigned from a null pointer, so null becomes the empty name.
    group->name = name != nullptr ? name : "";
    return group;
}

void mwSetCommandGroupCallback(mwGfx::MwCommandGroup* group, void (*callback)(void*), void* userData) {
    group->setCallback(callback, userData);
}

void mwSetNodeResourceClear(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::_MwNodeConnectionMetal connection,
                            mwGfx::MwClearValue clear) {
    pipeline->addClear(connection.node, connection.slot, clear);
}

void mwCreateEdge(mwGfx::_MwExecutionPipeline* pipeline, mwGfx::_MwNodeConnectionMetal from,
                  mwGfx::_MwNodeConnectionMetal to) {
    pipeline->createNodeEdge(from, to);
}
