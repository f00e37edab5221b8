/*
 * Drives the active pipeline through a ring of frame slots. Each execute runs one slot, steps to
 * the next and blocks until that slot's earlier work is done, so the following call can reuse it.
 * The scheduler does not delete the pipeline it points to.
 */
#include "gfx/Scheduler.h"

#include "gfx/ExecutionPipeline.h"

#include <algorithm>
#include <utility>

namespace mwGfx {

// At least one slot is kept, because slot numbers are taken modulo framesInFlight_.
MwScheduler::MwScheduler(GPUResourceManager* resourceManager, std::uint64_t framesInFlight,
                         mtl::Ref<mtl::CommandQueue> commandQueue)
    : resourceManager_(resourceManager), framesInFlight_(std::max<std::uint64_t>(1, framesInFlight)),
      commandQueue_(std::move(commandQueue)) {}

void MwScheduler::execute() {
    if (activePipeline_ != nullptr) {
        activePipeline_->frameStart(currentFrame_);
        activePipeline_->execute();
    }
    // Three slots run 0, 1, 2, 0. With one slot, the wait below is for the frame just committed.
    currentFrame_ = currentFrame_ + 1 == framesInFlight_ ? 0 : currentFrame_ + 1;
    if (activePipeline_ != nullptr) {
        activePipeline_->waitUntilCompleted(currentFrame_);
    }
}

void MwScheduler::waitForUntilFrameCompleted(std::uint64_t slot) {
    if (activePipeline_ != nullptr) {
        activePipeline_->waitUntilCompleted(slot);
    }
}

void MwScheduler::waitForPipelineCompletion() {
    if (activePipeline_ == nullptr) {
        return;
    }
    // With 3 slots and currentFrame_ 1, the order is 1, 2, 0.
    for (std::uint64_t i = 0; i < framesInFlight_; ++i) {
        activePipeline_->waitUntilCompleted((currentFrame_ + i) % framesInFlight_);
    }
}

} // namespace mwGfx

void mwWaitForPipelineCompletion(mwGfx::MwScheduler* scheduler) {
    scheduler->waitForPipelineCompletion();
}

void mwExecute(mwGfx::MwScheduler* scheduler) {
    scheduler->execute();
}

mwGfx::_MwExecutionPipeline* mwGfx::MwScheduler::createExecutionPipeline(std::uint32_t flags) {
    return new _MwExecutionPipeline(resourceManager_, flags, framesInFlight_, this);
}

void mwSetActivePipeline(mwGfx::MwScheduler* scheduler, mwGfx::_MwExecutionPipeline* pipeline) {
    scheduler->setActivePipeline(pipeline);
}

mwGfx::_MwExecutionPipeline* mwCreateExecutionPipeline(mwGfx::MwScheduler* scheduler, mwGfx::MwPipelineFlags flags) {
    return scheduler->createExecutionPipeline(flags);
}

void mwDestroyExecutionPipeline(mwGfx::MwScheduler* scheduler, mwGfx::_MwExecutionPipeline* pipeline) {
    // Cleared first so that the scheduler keeps no pointer to the deleted pipeline.
    mwSetActivePipeline(scheduler, nullptr);
    delete pipeline;
}
