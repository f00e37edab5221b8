#pragma once

// One compiled frame: the frame graph a render pipeline builds node by node and edge by edge, turned by
// compile() into GPU resources (all in one allocation block), per-frame-slot fences and submit groups,
// each of which records one command buffer per frame on the pipeline's worker pool.
//
// Building, compilation and the frame operations run on the main thread; the encode tasks run on the
// pool's workers and the command-buffer completion handlers on the device's completion thread.

#include "gfx/AuxiliaryNode.h"
#include "gfx/BaseNode.h"
#include "gfx/CommandGroup.h"
#include "gfx/Scheduler.h"
#include "gfx/ThreadPool.h"
#include "gfx/framegraph/FrameGraph.h"
#include "platform/metal/Metal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mwGfx {

class GPUResourceManager;
class MwScheduler;
struct _MwBuffer;
struct _MwImage;
struct _MwImageView;
struct _MwAllocBlock;

// Flags given to an execution pipeline at creation; not used by this graphics layer.
using MwPipelineFlags = std::uint32_t;

// The GPU time of one command group's nodes in one frame.
struct MwCommandGroupGpuTime {
    MwCommandGroup const* group = nullptr;
    double milliseconds = 0.0;
};

class _MwExecutionPipeline : public MwFramePipeline {
public:
    // One command buffer per frame slot, recorded by one worker task.
    struct SubmitGroup {
        std::vector<_MetalBaseNode*> nodes; // sorted by execution position
        std::uint64_t minIndex = ~0ull;     // range of the group's first command group
        std::uint64_t maxIndex = 0;
        std::vector<MwCommandGroup*> commandGroups; // the first one, then the ones merged into it
        std::vector<mtl::Ref<mtl::CommandBuffer>> commandBuffers; // per frame slot
        std::uint64_t frameIndex = 0;                             // the frame slot the group records next
        // Per frame slot, with GPU timing on: two timestamps per node, before and after its work.
        std::vector<mtl::Ref<mtl::CounterSampleBuffer>> timestamps;
    };

    using FenceFactory = std::function<mtl::Ref<mtl::Fence>()>;

    // The command queue is the resource manager's (the device has one queue). The flags and the
    // scheduler are not used.
    _MwExecutionPipeline(GPUResourceManager* resourceManager, MwPipelineFlags flags,
                         std::uint64_t framesInFlight, MwScheduler* scheduler);
    // Waits for every frame slot, then releases the groups (and their nodes), the graph resources and the
    // worker pool. Auxiliary nodes belong to the application and are left alone.
    ~_MwExecutionPipeline() override;
    _MwExecutionPipeline(_MwExecutionPipeline const&) = delete;
    _MwExecutionPipeline& operator=(_MwExecutionPipeline const&) = delete;

    // Building (before compile).
    MwCommandGroup* createCommandGroup();
    void registerAuxiliaryNode(AuxiliaryNodeMetal* node);
    void createNodeEdge(_MwNodeConnectionMetal from, _MwNodeConnectionMetal to);
    // Render nodes store the clear, compute nodes ignore it, auxiliary nodes are left alone.
    void addClear(_MetalBaseNode* node, std::uint64_t slot, MwClearValue const& clear);
    // Appends a node to the graph under construction (used by command groups).
    FrameGraphNode* addGraphNode(std::string name, std::vector<FrameGraphResourceDefinition> definitions);

    // Compiles the graph once. False, with a logged error, when the frame graph does not compile, the
    // graph resources cannot be allocated, a node would wait for work queued after its own, there is no
    // command group, or the pipeline was compiled before.
    bool compile();

    // The steps of compile() that need no device, in the order compile() runs them (with the graph
    // resources made and the nodes prepared between the first and the second). Exposed so that the
    // submit-group and fence wiring can be checked without a device.
    // 1. Compiles the frame graph (consuming it), fills the node table and sizes every node's fence lists.
    bool compileGraph();
    // 2. Makes nodes without any input edge (auxiliary nodes excepted) wait for the transfer fence of
    //    each frame slot, and gives every edge one new fence per frame slot, updated by the producer and
    //    waited for by the consumer.
    void assignFences(std::vector<mtl::Ref<mtl::Fence>> const& transferFences, FenceFactory const& newFence);
    // 3. Merges command groups into submit groups and orders them. A group joins the first earlier
    //    submit group whose range strictly contains its own. Submit groups are then merged where a node
    //    consumes the work of a node in a later submit group, so that every fence is updated earlier in
    //    the queue than it is waited for. False when an auxiliary node's work feeds a node that runs
    //    before it in the queue, or when there is no submit group.
    bool buildSubmitGroups();

    // Frame operations (main thread), called by the scheduler for its frame slot k: frameStart(k),
    // execute(), then waitUntilCompleted((k + 1) mod framesInFlight).
    void frameStart(std::uint64_t frameSlot) override;
    void execute() override;
    void waitUntilCompleted(std::uint64_t frameSlot) override;

    // Command-buffer failures. Any command buffer of the pipeline that ends in another state than
    // completed (a GPU error, a lost device) is logged and counted; the application asks here before it
    // trusts the frames' results.
    bool hasCommandBufferError() const { return commandBufferErrors_.load() != 0; }
    std::uint64_t getCommandBufferErrorCount() const { return commandBufferErrors_.load(); }
    std::string getFirstCommandBufferError() const;
    // Records the completion of one of the pipeline's command buffers (completion handlers call it).
    void reportCommandBufferCompletion(mtl::CommandBufferStatus status, std::string const& label,
                                       std::string const& error);

    // GPU time per command group, for benchmarks; off unless asked (no timestamps, no query pool). When
    // on, each node's work in a submit group's command buffer lies between two timestamps: the one before
    // it waits for all earlier work, the one after it for the node's own. Main thread, after compile and
    // with no frame in flight. False (logged) when the pipeline is not compiled or the device has no
    // timestamps; timing stays off then.
    bool setGpuTiming(bool enabled);
    bool isGpuTimingEnabled() const { return gpuTiming_; }
    // Once waitUntilCompleted(frameSlot) has returned: the GPU time of each command group's nodes in the
    // frame last run in that slot, in the order of getCommandGroups(). False when timing is off or a
    // timestamp of the slot is missing. Reading consumes the slot's timestamps.
    bool getCommandGroupGpuTimes(std::uint64_t frameSlot, std::vector<MwCommandGroupGpuTime>& out);

    // Null for an index the compiled pipeline has no view for.
    _MwImageView* getImageView(std::uint64_t index) const {
        return index < imageViews.size() ? imageViews[index] : nullptr;
    }
    mtl::CommandQueue* getCommandQueue() const { return commandQueue_.get(); }
    // Nothing fills the list: an empty definition for any index outside it.
    FrameGraphResourceDefinition getResourceDefinition(std::uint64_t index) const;

    std::uint64_t getFramesInFlight() const { return framesInFlight; }
    std::uint64_t getCurrentFrame() const { return currentFrame; }
    std::vector<SubmitGroup> const& getSubmitGroups() const { return submitGroups; }
    std::vector<_MetalBaseNode*> const& getNodeTable() const { return nodeTable; }
    std::vector<MwCommandGroup*> const& getCommandGroups() const { return commandGroups; }
    std::vector<AuxiliaryNodeMetal*> const& getAuxiliaryNodes() const { return auxiliaryNodes; }
    ProcessedFrameGraph const& getProcessedGraph() const { return processedGraph; }
    std::vector<_MwBuffer*> const& getBuffers() const { return buffers; }
    std::vector<_MwImage*> const& getImages() const { return images; }
    std::uint64_t getWorkerCount() const { return threadPool.size(); }
    bool isCompiled() const { return compiled_; }

private:
    bool createGraphResources();
    void prepareNodes();
    void encodeSubmitGroup(std::uint64_t index);
    void watch(mtl::CommandBuffer* commandBuffer);
    bool mergeBackwardDependencies();

    GPUResourceManager* resourceManager = nullptr;
    std::uint64_t currentFrame = 0;
    std::uint64_t framesInFlight = 0;
    FrameGraph graph;
    ProcessedFrameGraph processedGraph;
    std::vector<FrameGraphResourceDefinition> resourceDefinitions;
    std::vector<MwCommandGroup*> commandGroups;
    std::vector<AuxiliaryNodeMetal*> auxiliaryNodes;
    std::vector<_MetalBaseNode*> nodeTable;
    std::vector<_MwBuffer*> buffers;
    std::vector<_MwImage*> images;
    std::vector<_MwImageView*> imageViews;
    _MwAllocBlock* allocBlock = nullptr;
    std::uint64_t submittedTasks = 0;
    std::vector<SubmitGroup> submitGroups;
    ThreadPool threadPool;
    std::vector<std::vector<mtl::Ref<mtl::CommandBuffer>>> auxiliaryCommandBuffers;

    mtl::Ref<mtl::CommandQueue> commandQueue_;
    bool compileStarted_ = false;
    bool compiled_ = false; // frames run only on a pipeline that compiled
    bool gpuTiming_ = false;
    std::atomic<std::uint64_t> commandBufferErrors_{0};
    mutable std::mutex errorMutex_;
    std::string firstCommandBufferError_;
};

} // namespace mwGfx

// A new, inactive pipeline of the scheduler's device.
mwGfx::_MwExecutionPipeline* mwCreateExecutionPipeline(mwGfx::MwScheduler* scheduler,
                                                       mwGfx::MwPipelineFlags flags);
// Deactivates whichever pipeline is active, then deletes the given one (null allowed); the destructor
// waits for every frame slot.
void mwDestroyExecutionPipeline(mwGfx::MwScheduler* scheduler, mwGfx::_MwExecutionPipeline* pipeline);
bool mwCompileExecutionPipeline(mwGfx::_MwExecutionPipeline* pipeline);
// True once any command buffer of the pipeline has failed on the GPU (see the log for the error text).
bool mwGetPipelineError(mwGfx::_MwExecutionPipeline* pipeline);
