/*
 * Compiles a frame graph of render, compute and auxiliary nodes and runs it as Metal command
 * buffers. compile() sorts the graph, creates its buffers, images and views, prepares the nodes,
 * links them with fences and packs the command groups into submit groups, which get one command
 * buffer per frame slot. In a frame, frameStart() creates and enqueues those command buffers,
 * execute() lets worker threads encode them and adds one for each auxiliary node, and
 * waitUntilCompleted() waits for the workers and then the GPU. The order of enqueueing decides the
 * order on the GPU, so grouping and dependency checks are built around it.
 */
#include "gfx/ExecutionPipeline.h"

#include "foundation/Log.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/GfxLog.h"
#include "gfx/Resources.h"
#include "gfx/framegraph/FrameGraphCompiler.h"
#include "platform/metal/Foundation.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <unordered_map>

namespace mwGfx {

namespace {

// Marks a node that is in no submit group or is not registered as auxiliary; as the largest 64-bit
// value it cannot clash with a real index.
constexpr std::uint64_t kNone = ~0ull;

unsigned long long ull(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

const char* nameOf(FrameGraphNode const* node) {
    return node != nullptr ? node->name.c_str() : "";
}

// A timestamp in an encoder of its own: it waits for all work recorded before it.
void writeTimestamp(mtl::CommandBuffer* commandBuffer, mtl::CounterSampleBuffer* timestamps,
                    std::uint32_t index) {
    mtl::BlitCommandEncoder* encoder = commandBuffer->blitCommandEncoder();
    if (encoder != nullptr) {
        // The last argument is Metal's barrier flag; without it the sample could be taken while
        // earlier work is still running.
        encoder->sampleCountersInBuffer(timestamps, index, true);
        encoder->endEncoding();
    }
}

// index is the node's position in the sorted graph, so this order is usable only once
// compileGraph() has run.
bool byExecutionPosition(_MetalBaseNode const* a, _MetalBaseNode const* b) {
    return a->frameGraphNode->index < b->frameGraphNode->index;
}

// Commits the command buffer when the encode task leaves, however it leaves: an enqueued command buffer
// that is never committed would hold back every later one on the queue.
struct CommitOnExit {
    mtl::CommandBuffer* commandBuffer;
    ~CommitOnExit() {
        if (commandBuffer != nullptr) {
            commandBuffer->commit();
        }
    }
};

} // namespace

_MwExecutionPipeline::_MwExecutionPipeline(GPUResourceManager* manager, MwPipelineFlags, std::uint64_t frames,
                                           MwScheduler*)
    : resourceManager(manager), framesInFlight(frames),
      threadPool(ThreadPool::defaultWorkerCount()), auxiliaryCommandBuffers(frames) {
    // The manager may be null: compileGraph(), assignFences() and buildSubmitGroups() do not touch
    // it. compile() as a whole does need it.
    if (resourceManager != nullptr) {
        commandQueue_ = mtl::Ref<mtl::CommandQueue>(resourceManager->getCommandQueue());
    }
}

_MwExecutionPipeline::~_MwExecutionPipeline() {
    if (framesInFlight > 0) {
        // Starts with the current slot, whose tasks may still be encoding, and wraps around: with
        // 3 slots and currentFrame 2 the order is 2, 0, 1. Nothing below may be freed before these
        // waits, because workers and GPU may still be using it.
        std::uint64_t const start = currentFrame < framesInFlight ? currentFrame : 0;
        for (std::uint64_t i = 0; i < framesInFlight; ++i) {
            waitUntilCompleted((start + i) % framesInFlight);
        }
    }
    for (MwCommandGroup* group : commandGroups) {
        delete group;
    }
    commandGroups.clear();
    nodeTable.clear();
    // Views are destroyed before the images they were created from.
    for (_MwImageView* view : imageViews) {
        mwDestroyImageView(resourceManager, view);
    }
    imageViews.clear();
    // The block clears the references its buffer and image records hold, so it goes before them.
    if (allocBlock != nullptr) {
        resourceManager->destroyAllocBlock(allocBlock);
        allocBlock = nullptr;
    }
    for (_MwBuffer* buffer : buffers) {
        mwDestroyBuffer(resourceManager, buffer);
    }
    buffers.clear();
    for (_MwImage* image : images) {
        mwDestroyImage(resourceManager, image);
    }
    images.clear();
    auxiliaryCommandBuffers.clear();
    // The tasks refer to submit groups by index, so the workers are stopped before the groups are
    // cleared.
    threadPool.interruptAll();
    submitGroups.clear();
}

// The pipeline owns the group and deletes it in its destructor. The order of creation matters too,
// as buildSubmitGroups() visits the groups in this order.
MwCommandGroup* _MwExecutionPipeline::createCommandGroup() {
    auto* group = new MwCommandGroup(this);
    commandGroups.push_back(group);
    return group;
}

FrameGraphNode* _MwExecutionPipeline::addGraphNode(std::string name,
                                                   std::vector<FrameGraphResourceDefinition> definitions) {
    graph.nodes.emplace_back(std::move(name), std::move(definitions));
    // Nodes hold on to this pointer as frameGraphNode, so the container must not move its elements
    // when another node is added.
    return &graph.nodes.back();
}

// The place in auxiliaryNodes is also the node's place on the queue after the submit groups, and
// mergeBackwardDependencies() checks dependencies between auxiliary nodes against it.
void _MwExecutionPipeline::registerAuxiliaryNode(AuxiliaryNodeMetal* node) {
    FrameGraphNode* graphNode = addGraphNode("AuxiliaryNode", node->getRequiredResources());
    node->setupParents(graphNode, this);
    auxiliaryNodes.push_back(node);
}

// from is the producer and to the consumer. Edges have to be added before compile(), which moves
// the graph away.
void _MwExecutionPipeline::createNodeEdge(_MwNodeConnectionMetal from, _MwNodeConnectionMetal to) {
    graph::createEdgeBetweenNodes(graph, from.range, *from.node->frameGraphNode, from.slot, to.range,
                                  *to.node->frameGraphNode, to.slot);
}

// A clear given for an auxiliary node is ignored without a message.
void _MwExecutionPipeline::addClear(_MetalBaseNode* node, std::uint64_t slot, MwClearValue const& clear) {
    std::uint32_t const type = node->getType();
    if (type == kRenderNodeType || type == kComputeNodeType) {
        node->setClear(slot, clear);
    }
}

FrameGraphResourceDefinition _MwExecutionPipeline::getResourceDefinition(std::uint64_t index) const {
    return index < resourceDefinitions.size() ? resourceDefinitions[index] : FrameGraphResourceDefinition{};
}

// Compilation ------------------------------------------------------------------------------------------

bool _MwExecutionPipeline::compile() {
    // Has to run first: the later steps read processedGraph and nodeTable and fill the per-slot
    // fence lists reserved here. If any step fails, compiled_ is not set, and frameStart() and
    // execute() then do no work.
    if (!compileGraph()) {
        return false;
    }
    if (!createGraphResources()) {
        return false;
    }
    prepareNodes();
    MwAuxiliaryCompiledParams const params{mtl::Ref<mtl::Device>(resourceManager->getMetalDevice()),
                                           framesInFlight, commandQueue_};
    for (AuxiliaryNodeMetal* node : auxiliaryNodes) {
        node->pipelineCompiled(params);
    }
    mtl::Device* device = resourceManager->getMetalDevice();
    assignFences(resourceManager->getFences(), [device] { return device->newFence(); });
    return buildSubmitGroups();
}

bool _MwExecutionPipeline::compileGraph() {
    if (compileStarted_) {
        logError("Execution pipeline: compile called a second time; a pipeline is compiled once.");
        return false;
    }
    // Set before the sort, which consumes the graph by move, so a failed compile cannot be
    // repeated either.
    compileStarted_ = true;
    if (!graph::sortAndCreateResourceDefinitions(std::move(graph), processedGraph)) {
        logError("Execution pipeline: the frame graph could not be compiled.");
        return false;
    }
    // Indexed by execution position. A graph node that belongs to no command group and no
    // auxiliary node leaves a null entry, which is why readers of the table test for null.
    nodeTable.assign(processedGraph.sortedNodes.size(), nullptr);
    for (MwCommandGroup* group : commandGroups) {
        for (_MetalBaseNode* node : group->getNodes()) {
            nodeTable[node->frameGraphNode->index] = node;
            node->reserveFences(framesInFlight);
        }
    }
    for (AuxiliaryNodeMetal* node : auxiliaryNodes) {
        nodeTable[node->frameGraphNode->index] = node;
        node->reserveFences(framesInFlight);
    }
    return true;
}

bool _MwExecutionPipeline::createGraphResources() {
    buffers.assign(processedGraph.buffers.size(), nullptr);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        BufferResource const& r = processedGraph.buffers[i];
        buffers[i] = resourceManager->createBuffer(r.usage, r.size);
    }
    images.assign(processedGraph.images.size(), nullptr);
    for (std::size_t i = 0; i < images.size(); ++i) {
        ImageResource const& r = processedGraph.images[i];
        images[i] = resourceManager->createImage(r.imageType, r.usage, r.format, r.width, r.height, r.depth,
                                                 r.layers, r.mips);
    }
    allocBlock =
        resourceManager->createAllocBlock(buffers.size(), buffers.data(), images.size(), images.data());
    // The views are created only after this has succeeded. On failure the buffers and images made
    // so far stay in their vectors, and the destructor destroys them.
    if (allocBlock == nullptr) {
        logError("Execution pipeline: the frame graph's %llu buffers and %llu images could not be allocated.",
                 ull(buffers.size()), ull(images.size()));
        return false;
    }
    imageViews.assign(processedGraph.imageSubresources.size(), nullptr);
    for (ImageSubresource const& sub : processedGraph.imageSubresources) {
        // The view is stored by the subresource's own index, not by loop position. The range ends
        // are one past the last element: baseLayer 2 with layerCount 3 is passed as 2 and 5.
        imageViews[sub.index] = resourceManager->createImageView(images[sub.resource], sub.baseLayer,
                                                                 sub.baseLayer + sub.layerCount, sub.baseMip,
                                                                 sub.baseMip + sub.mipCount);
    }
    return true;
}

void _MwExecutionPipeline::prepareNodes() {
    for (MwCommandGroup* group : commandGroups) {
        for (_MetalBaseNode* node : group->getNodes()) {
            std::uint32_t const type = node->getType();
            if (type == kRenderNodeType || type == kComputeNodeType) {
                node->prepare(buffers, imageViews);
            }
        }
    }
}

void _MwExecutionPipeline::assignFences(std::vector<mtl::Ref<mtl::Fence>> const& transferFences,
                                        FenceFactory const& newFence) {
    // With fewer transfer fences than frame slots, the remaining slots get none instead of being
    // read past the end: 3 frames and 2 fences leave slot 2 without one.
    std::uint64_t const transferSlots = std::min<std::uint64_t>(framesInFlight, transferFences.size());
    for (MwCommandGroup* group : commandGroups) {
        for (_MetalBaseNode* node : group->getNodes()) {
            FrameGraphNode const* graphNode = node->frameGraphNode;
            std::uint64_t inputs = 0;
            for (std::uint64_t s = 0; s < graphNode->getResourceCount(); ++s) {
                inputs += graphNode->getInputEdgeCount(s);
            }
            // Only a node without input edges waits for the slot's transfer fence directly; a node
            // with inputs waits for its producers through the edge fences below.
            if (inputs != 0) {
                continue;
            }
            for (std::uint64_t k = 0; k < transferSlots; ++k) {
                node->waitFences[k].push_back({transferFences[k], kTransferFenceKind});
            }
        }
    }
    for (FrameGraphEdge const& edge : processedGraph.edges) {
        _MetalBaseNode* producer = nodeTable[edge.from.node->index];
        _MetalBaseNode* consumer = nodeTable[edge.to.node->index];
        if (producer == nullptr || consumer == nullptr) {
            continue;
        }
        // Each edge gets a fence of its own for each slot, shared by the producer's update list
        // and the consumer's wait list, so frames in flight do not signal each other's fences.
        // Four edges and 3 slots make 12 fences.
        for (std::uint64_t k = 0; k < framesInFlight; ++k) {
            mtl::Ref<mtl::Fence> fence = newFence();
            producer->updateFences[k].push_back({fence, kEdgeFenceKind});
            consumer->waitFences[k].push_back({fence, kEdgeFenceKind});
        }
    }
}

bool _MwExecutionPipeline::buildSubmitGroups() {
    submitGroups.clear();
    for (MwCommandGroup* group : commandGroups) {
        SubmitGroup candidate;
        candidate.nodes = group->getNodes();
        for (_MetalBaseNode const* node : candidate.nodes) {
            candidate.minIndex = std::min(candidate.minIndex, node->frameGraphNode->index);
            candidate.maxIndex = std::max(candidate.maxIndex, node->frameGraphNode->index);
        }
        candidate.commandGroups.push_back(group);
        // A command group lying strictly inside the range of an earlier submit group joins it: one
        // spanning positions 2 to 3 joins one spanning 0 to 5, since a separate command buffer
        // could run only before or after all of the other. The host's range already covers the
        // newcomer and needs no update. Ranges that merely overlap stay separate here and are
        // merged later only if a dependency demands it.
        auto host = std::find_if(submitGroups.begin(), submitGroups.end(), [&](SubmitGroup const& s) {
            return s.minIndex < candidate.minIndex && s.maxIndex > candidate.maxIndex;
        });
        if (host != submitGroups.end()) {
            host->nodes.insert(host->nodes.end(), candidate.nodes.begin(), candidate.nodes.end());
            host->commandGroups.push_back(group);
        } else {
            submitGroups.push_back(std::move(candidate));
        }
    }
    // frameStart() enqueues the groups by index, so this sort sets their order on the GPU. The
    // nodes inside each group are then put in execution order, because a joined group was simply
    // appended.
    std::stable_sort(submitGroups.begin(), submitGroups.end(),
                     [](SubmitGroup const& a, SubmitGroup const& b) { return a.minIndex < b.minIndex; });
    for (SubmitGroup& s : submitGroups) {
        std::sort(s.nodes.begin(), s.nodes.end(), byExecutionPosition);
    }

    bool ok = mergeBackwardDependencies();
    if (ok && submitGroups.empty()) {
        logError("Execution pipeline: nothing to run: the pipeline has no command group.");
        ok = false;
    }
    // Clearing the groups on failure leaves nothing for the loops below to set up.
    if (!ok) {
        submitGroups.clear();
    }
    for (SubmitGroup& s : submitGroups) {
        s.commandBuffers.assign(framesInFlight, {});
    }
    threadPool.reserve(submitGroups.size());
    for (auto& slot : auxiliaryCommandBuffers) {
        slot.assign(auxiliaryNodes.size(), {});
    }
    compiled_ = ok;
    return ok;
}

bool _MwExecutionPipeline::mergeBackwardDependencies() {
    // The GPU runs the submit groups' command buffers in submit-group order, and the auxiliary nodes'
    // command buffers after all of them in registration order. A node must not wait for a fence that is
    // updated by work queued after its own: such a consumer would read its input before it is written.
    // Submit groups in that relation are merged (their nodes are then encoded in execution order).
    std::vector<std::uint64_t> groupOf(nodeTable.size());
    // Starts over after each merge, because erasing a group shifts the indexes after it and makes
    // groupOf stale. A merge always removes one group, so the loop ends.
    for (;;) {
        std::fill(groupOf.begin(), groupOf.end(), kNone);
        for (std::uint64_t g = 0; g < submitGroups.size(); ++g) {
            for (_MetalBaseNode const* node : submitGroups[g].nodes) {
                groupOf[node->frameGraphNode->index] = g;
            }
        }
        bool merged = false;
        for (FrameGraphEdge const& edge : processedGraph.edges) {
            std::uint64_t const producer = groupOf[edge.from.node->index];
            std::uint64_t const consumer = groupOf[edge.to.node->index];
            // Auxiliary nodes have no submit group and are handled further down. An equal index
            // means one command buffer, already encoded in execution order. A producer in group 2
            // with its consumer in group 0 does need a merge, and group 2 moves into group 0.
            if (producer == kNone || consumer == kNone || producer <= consumer) {
                continue;
            }
            logDebug(
                "Execution pipeline: node \"%s\" (position %llu) consumes the work of node \"%s\" (position "
                "%llu), which is in a later submit group; the two submit groups are merged.",
                nameOf(edge.to.node), ull(edge.to.node->index), nameOf(edge.from.node),
                ull(edge.from.node->index));
            SubmitGroup& into = submitGroups[consumer];
            SubmitGroup& from = submitGroups[producer];
            into.nodes.insert(into.nodes.end(), from.nodes.begin(), from.nodes.end());
            std::sort(into.nodes.begin(), into.nodes.end(), byExecutionPosition);
            into.commandGroups.insert(into.commandGroups.end(), from.commandGroups.begin(),
                                      from.commandGroups.end());
            into.minIndex = std::min(into.minIndex, from.minIndex);
            into.maxIndex = std::max(into.maxIndex, from.maxIndex);
            // The producer's index is the higher one, so the consumer's group keeps its place. The
            // reference from must not be used after this.
            submitGroups.erase(submitGroups.begin() + static_cast<std::ptrdiff_t>(producer));
            merged = true;
            break;
        }
        if (!merged) {
            break;
        }
    }

    auto registrationOf = [this](_MetalBaseNode const* node) -> std::uint64_t {
        for (std::uint64_t i = 0; i < auxiliaryNodes.size(); ++i) {
            if (auxiliaryNodes[i] == node) {
                return i;
            }
        }
        return kNone;
    };
    bool ok = true;
    for (FrameGraphEdge const& edge : processedGraph.edges) {
        _MetalBaseNode const* producer = nodeTable[edge.from.node->index];
        _MetalBaseNode const* consumer = nodeTable[edge.to.node->index];
        // Only edges that start at an auxiliary node remain to be checked; other producers run in
        // submit groups, ahead of all auxiliary work.
        if (producer == nullptr || consumer == nullptr || producer->getType() != kAuxiliaryNodeType) {
            continue;
        }
        bool const consumerIsAuxiliary = consumer->getType() == kAuxiliaryNodeType;
        // Merging cannot help here, so compilation fails. Auxiliary node 0 may feed auxiliary node
        // 1, but not the other way round, and no auxiliary node may feed a render or compute node.
        // The loop goes on after an error so that each offending edge is logged.
        if (!consumerIsAuxiliary || registrationOf(consumer) < registrationOf(producer)) {
            logError("Execution pipeline: node \"%s\" (position %llu) consumes the work of auxiliary node "
                     "\"%s\" (position %llu), whose command buffer runs after its own.",
                     nameOf(edge.to.node), ull(edge.to.node->index), nameOf(edge.from.node),
                     ull(edge.from.node->index));
            ok = false;
        }
    }
    return ok;
}

// Frame execution ---------------------------------------------------------------------------------------

void _MwExecutionPipeline::watch(mtl::CommandBuffer* commandBuffer) {
    // Metal requires handlers to be added before the command buffer is committed. The handler
    // captures this, so the pipeline must stay alive until its command buffers are done; the
    // destructor waits for them.
    commandBuffer->addCompletedHandler([this](mtl::CommandBuffer* done) {
        reportCommandBufferCompletion(done->status(), done->label(), done->error());
    });
}

void _MwExecutionPipeline::reportCommandBufferCompletion(mtl::CommandBufferStatus status,
                                                         std::string const& label, std::string const& error) {
    if (status == mtl::CommandBufferStatus::Completed) {
        return;
    }
    logError("Execution pipeline: command buffer '%s' failed on the GPU (status %u): %s", label.c_str(),
             static_cast<unsigned>(status), error.c_str());
    {
        // Handlers run on threads chosen by Metal, so text and count change under one lock. Only
        // the first failure sets the text, and the count rises after it, so a non-zero count means
        // the text is in place.
        std::lock_guard<std::mutex> lock(errorMutex_);
        if (commandBufferErrors_.load() == 0) {
            firstCommandBufferError_ = label + ": " + error;
        }
        commandBufferErrors_.fetch_add(1);
    }
}

std::string _MwExecutionPipeline::getFirstCommandBufferError() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return firstCommandBufferError_;
}

void _MwExecutionPipeline::frameStart(std::uint64_t frameSlot) {
    [[maybe_unused]] mtl::AutoreleasePool pool;
    assert(frameSlot < framesInFlight);
    currentFrame = frameSlot;
    if (!compiled_) {
        return;
    }
    for (std::uint64_t i = 0; i < submitGroups.size(); ++i) {
        SubmitGroup& group = submitGroups[i];
        group.frameIndex = frameSlot;
        mtl::Ref<mtl::CommandBuffer> commandBuffer = commandQueue_->commandBuffer();
        commandBuffer->setLabel("SubmitGroup " + std::to_string(i));
        watch(commandBuffer.get());
        // Reserves the place on the queue now. Workers may later commit in any order, and the GPU
        // still runs the command buffers in submit-group order.
        commandBuffer->enqueue();
        // Replaces the slot's previous command buffer, which waitUntilCompleted() can then no
        // longer wait for, so a caller has to wait for the slot before starting it again.
        group.commandBuffers[frameSlot] = std::move(commandBuffer);
    }
    for (_MetalBaseNode* node : nodeTable) {
        if (node != nullptr) {
            node->frameStart(MwFrameStartParams{frameSlot});
        }
    }
}

void _MwExecutionPipeline::execute() {
    submittedTasks = 0;
    if (!compiled_) {
        return;
    }
    for (std::uint64_t i = 0; i < submitGroups.size(); ++i) {
        threadPool.getTasksQueue().push(
            {i, [this](std::uint64_t, std::uint64_t id) { encodeSubmitGroup(id); }});
        // Counted after each push, so that waitUntilCompleted() expects just the tasks that were
        // really queued, even if a push throws.
        submittedTasks = i + 1;
    }
    [[maybe_unused]] mtl::AutoreleasePool pool;
    for (std::uint64_t i = 0; i < auxiliaryNodes.size(); ++i) {
        AuxiliaryNodeMetal* node = auxiliaryNodes[i];
        // These are enqueued after frameStart() has enqueued all submit groups, so they run behind
        // them even while workers are still encoding.
        mtl::Ref<mtl::CommandBuffer> commandBuffer = commandQueue_->commandBuffer();
        commandBuffer->setLabel("AuxiliaryNode " + std::to_string(i));
        auxiliaryCommandBuffers[currentFrame][i] = commandBuffer;
        std::vector<InternalMetalFence> const& waits = node->waitFences[currentFrame];
        std::vector<InternalMetalFence> const& updates = node->updateFences[currentFrame];
        MwAuxiliaryFrameEndParams const params{commandBuffer, waits.size(), waits.data(), updates.size(),
                                               updates.data()};
        watch(commandBuffer.get());
        commandBuffer->enqueue();
        // On false the commit is done here. A node that returns true takes over the commit and
        // must carry it out, because an enqueued command buffer left uncommitted blocks the queue.
        if (!node->frameEnd(params)) {
            commandBuffer->commit();
        }
    }
}

// Runs on a worker thread, possibly at the same time as other submit groups, so user callbacks of
// different groups must not rely on running one after another.
void _MwExecutionPipeline::encodeSubmitGroup(std::uint64_t index) {
    [[maybe_unused]] mtl::AutoreleasePool pool;
    SubmitGroup& group = submitGroups[index];
    mtl::CommandBuffer* commandBuffer = group.commandBuffers[group.frameIndex].get();
    // Declared after the autorelease pool, so it is destroyed first and the commit happens while
    // the pool still exists. It also covers an exception from a callback or node.
    CommitOnExit commit{commandBuffer};
    // All callbacks run before any node is encoded, because the nodes of joined groups interleave:
    // with one group at positions 0 and 3 and another at 1, the second group's node is encoded
    // between those of the first.
    for (MwCommandGroup* commandGroup : group.commandGroups) {
        commandGroup->userCallback();
    }
    mtl::CounterSampleBuffer* timestamps =
        group.timestamps.empty() ? nullptr : group.timestamps[group.frameIndex].get();
    std::uint32_t sample = 0;
    for (_MetalBaseNode* node : group.nodes) {
        if (timestamps != nullptr) {
            // The node at place k in the group writes the samples 2k and 2k + 1, the layout that
            // getCommandGroupGpuTimes() reads back.
            writeTimestamp(commandBuffer, timestamps, sample++);
        }
        node->realSubmit(commandBuffer);
        if (timestamps != nullptr) {
            writeTimestamp(commandBuffer, timestamps, sample++);
        }
    }
}

bool _MwExecutionPipeline::setGpuTiming(bool enabled) {
    // Old buffers are dropped even when timing is being enabled, so a failure leaves it off.
    // Encoding tasks read these vectors, so this must not be called while they run.
    for (SubmitGroup& group : submitGroups) {
        group.timestamps.clear();
    }
    gpuTiming_ = false;
    if (!enabled) {
        return true;
    }
    if (!compiled_ || commandQueue_ == nullptr) {
        logError("Execution pipeline: GPU timing needs a compiled pipeline.");
        return false;
    }
    mtl::Device* device = commandQueue_->device();
    for (SubmitGroup& group : submitGroups) {
        mtl::CounterSampleBufferDescriptor desc;
        // Two samples for each node, so 3 nodes need 6; the minimum of 1 avoids asking for an
        // empty buffer.
        desc.sampleCount = static_cast<std::uint32_t>(std::max<std::size_t>(1, 2 * group.nodes.size()));
        desc.label = "Submit group timestamps";
        for (std::uint64_t slot = 0; slot < framesInFlight; ++slot) {
            std::string error;
            mtl::Ref<mtl::CounterSampleBuffer> buffer = device->newCounterSampleBuffer(desc, &error);
            if (!buffer) {
                logError("Execution pipeline: no GPU timing: %s", error.c_str());
                // All groups are cleared, not just this one: encodeSubmitGroup() indexes a
                // non-empty vector by frame slot and would read past the end of a partly filled
                // one.
                for (SubmitGroup& g : submitGroups) {
                    g.timestamps.clear();
                }
                return false;
            }
            group.timestamps.push_back(std::move(buffer));
        }
    }
    gpuTiming_ = true;
    return true;
}

bool _MwExecutionPipeline::getCommandGroupGpuTimes(std::uint64_t frameSlot,
                                                   std::vector<MwCommandGroupGpuTime>& out) {
    out.clear();
    // Here false comes with an empty list, while false at the end comes with sums that lack some
    // nodes. The slot's GPU work must have finished for its samples to be complete.
    if (!gpuTiming_ || frameSlot >= framesInFlight) {
        return false;
    }
    // Times are gathered node by node and credited to the owning command group, so groups sharing
    // a submit group still get separate figures.
    std::unordered_map<_MetalBaseNode const*, std::size_t> groupOfNode;
    for (std::size_t g = 0; g < commandGroups.size(); ++g) {
        out.push_back({commandGroups[g], 0.0});
        for (_MetalBaseNode const* node : commandGroups[g]->nodes) {
            groupOfNode[node] = g;
        }
    }
    bool complete = true;
    for (SubmitGroup& group : submitGroups) {
        std::vector<std::uint64_t> const t = group.timestamps[frameSlot]->resolveCounterRange(
            {0, static_cast<std::uint32_t>(2 * group.nodes.size())});
        for (std::size_t k = 0; k < group.nodes.size(); ++k) {
            std::uint64_t const before = k * 2 < t.size() ? t[k * 2] : mtl::kCounterErrorValue;
            std::uint64_t const after = k * 2 + 1 < t.size() ? t[k * 2 + 1] : mtl::kCounterErrorValue;
            // A missing or invalid sample leaves the node out of its group's sum. Rejecting after
            // < before also keeps the unsigned subtraction below from wrapping.
            if (before == mtl::kCounterErrorValue || after == mtl::kCounterErrorValue || after < before) {
                complete = false;
                continue;
            }
            auto const found = groupOfNode.find(group.nodes[k]);
            if (found != groupOfNode.end()) {
                // The factor turns nanoseconds into milliseconds: samples of 1,000,000 and
                // 3,500,000 add 2.5.
                out[found->second].milliseconds += static_cast<double>(after - before) * 1e-6;
            }
        }
    }
    return complete;
}

void _MwExecutionPipeline::waitUntilCompleted(std::uint64_t frameSlot) {
    assert(frameSlot < framesInFlight);
    // The workers come first, because they commit the command buffers, and Metal can only wait for
    // one that has been committed. The count is then reset so that a second call, such as the
    // destructor's for the next slot, does not expect the same tasks again.
    threadPool.getCompletedTasks().waitAndDrain(submittedTasks);
    submittedTasks = 0;
    for (SubmitGroup& group : submitGroups) {
        if (frameSlot < group.commandBuffers.size() && group.commandBuffers[frameSlot]) {
            group.commandBuffers[frameSlot]->waitUntilCompleted();
        }
    }
    for (AuxiliaryNodeMetal* node : auxiliaryNodes) {
        node->waitUntilCompleted(frameSlot);
    }
    if (frameSlot < auxiliaryCommandBuffers.size()) {
        for (mtl::Ref<mtl::CommandBuffer>& commandBuffer : auxiliaryCommandBuffers[frameSlot]) {
            if (commandBuffer) {
                commandBuffer->waitUntilCompleted();
            }
        }
    }
}

} // namespace mwGfx

// After false the pipeline cannot be compiled again, and its frames do no work.
bool mwCompileExecutionPipeline(mwGfx::_MwExecutionPipeline* pipeline) {
    return pipeline->compile();
}

// Failures are recorded by completion handlers, so a frame's failure shows only once its command
// buffers have finished.
bool mwGetPipelineError(mwGfx::_MwExecutionPipeline* pipeline) {
    return pipeline->hasCommandBufferError();
}
