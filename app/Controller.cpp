/*
 * Runs the benchmark's stages in the order they were added, using one index that moves forward and
 * is never reset. It also keeps the render pipeline output matched to the current output node.
 */
#include "app/Controller.h"

#include "app/OutputNode.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"

BenchmarkController::BenchmarkController() = default;

BenchmarkController::~BenchmarkController() = default;

void BenchmarkController::setWorkgroupSize(unsigned long x, unsigned long y, unsigned long z) {
    workGroupSize_ = glm::uvec3(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z));
}

void BenchmarkController::setOutputNode(BenchmarkOutputNodeBase* node) {
    // Node and output change together; a null node leaves a null output.
    outputNode_ = node;
    pipelineOutput_ = makeRenderPipelineOutput(node);
}

void BenchmarkController::addStage(IBenchmarkStage* stage) {
    stages_.push_back(stage);
}

void BenchmarkController::frameInit() {
    if (current_ < stages_.size()) {
        stages_[current_]->frameInit(this);
    }
}

bool BenchmarkController::update() {
    while (current_ < stages_.size()) {
        if (stages_[current_]->update(this)) {
            return true;
        }
        // The loop goes on to the next stage at once, so several stages that finish immediately
        // can pass within one frame.
        ++current_;
    }
    return false;
}

std::shared_ptr<mwRenderer::RenderPipelineDefaultOutput>
makeRenderPipelineOutput(BenchmarkOutputNodeBase* node) {
    if (node == nullptr) {
        return nullptr;
    }
    return std::make_shared<mwRenderer::RenderPipelineDefaultOutput>(node->getAuxiliaryNode());
}
