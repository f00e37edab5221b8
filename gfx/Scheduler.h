#pragma once

// The frame scheduler: runs the active execution pipeline once per frame and keeps the CPU at most
// framesInFlight frames ahead of the GPU. Main thread only.

#include "gfx/MarrowGraphics.h"
#include "platform/metal/Metal.h"

#include <cstdint>

namespace mwGfx {

// The three frame operations through which the scheduler drives an execution pipeline.
class MwFramePipeline {
public:
    // Prepares the pipeline's command buffers of frame slot `slot`.
    virtual void frameStart(std::uint64_t slot) = 0;
    // Records and commits the frame.
    virtual void execute() = 0;
    // Returns once the GPU has finished the work that `slot` received.
    virtual void waitUntilCompleted(std::uint64_t slot) = 0;

protected:
    virtual ~MwFramePipeline() = default;
};

class MwScheduler {
public:
    MwScheduler(GPUResourceManager* resourceManager, std::uint64_t framesInFlight,
                mtl::Ref<mtl::CommandQueue> commandQueue);

    // Null allowed: without an active pipeline a frame runs no pipeline work.
    void setActivePipeline(MwFramePipeline* pipeline) { activePipeline_ = pipeline; }
    // A new execution pipeline on this scheduler's resource manager; not made active.
    _MwExecutionPipeline* createExecutionPipeline(std::uint32_t flags);
    MwFramePipeline* getActivePipeline() const { return activePipeline_; }

    // Runs the active pipeline for frame slot currentFrame, moves to the next slot and waits until the GPU
    // has finished the work that slot received framesInFlight frames ago. The slot advances with or without
    // an active pipeline, so that it stays in step with the resource manager's.
    void execute();
    void waitForUntilFrameCompleted(std::uint64_t slot);
    // Waits for every frame slot, starting at currentFrame.
    void waitForPipelineCompletion();

    // The frame slot the next execute runs.
    std::uint64_t getCurrentFrame() const { return currentFrame_; }
    void setCurrentFrame(std::uint64_t slot) { currentFrame_ = slot % framesInFlight_; }
    std::uint64_t getFramesInFlight() const { return framesInFlight_; }
    GPUResourceManager* getResourceManager() const { return resourceManager_; }
    mtl::CommandQueue* getCommandQueue() const { return commandQueue_.get(); }

private:
    std::uint64_t currentFrame_ = 0;
    GPUResourceManager* resourceManager_ = nullptr;
    MwFramePipeline* activePipeline_ = nullptr;
    std::uint64_t framesInFlight_ = 3;
    mtl::Ref<mtl::CommandQueue> commandQueue_;
};

} // namespace mwGfx
