/*
 * Draws alpha-blended render sets over a colour image, with no depth image involved. initialize
 * builds the single-slot node, the pipeline state and a uniform buffer for a clip-space matrix,
 * and looks up the technique data shared by the pipeline. postInitialize then uploads the matrix
 * and binds both buffers into the descriptor store that selector_ points to. If either step fails,
 * techniqueDataMissing_ is set and execute draws nothing, while adding, removing and updating sets
 * carry on. renderSets_ holds the state those calls share.
 */
#include "mwRenderer/src/renderpipeline/UIRoutine.h"

#include "foundation/Log.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/SceneRoutineSupport.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

namespace mwRenderer {

namespace {

constexpr std::uint64_t kLogLimit = 2048;

} // namespace

char const* const UIRoutine::s_routineID = "UIRoutine";

UIRoutine::UIRoutine(mwGfx::MwFormat colorFormat) : colorFormat_(colorFormat) {
    renderSets_.drawCallEstimate = kDrawCallEstimate;
    renderSets_.useStaticBundles = false;
}

UIRoutine::~UIRoutine() = default;

void UIRoutine::initialize(RenderRoutineInitContext const& context) {
    renderer_ = context.renderer;
    manager_ = getRendererResourceManager(context.renderer);
    commandGroup_ = context.commandGroup;
    executionPipeline_ = context.executionPipeline;
    viewIndex_ = context.viewIndex;
    renderSets_.viewIndex = context.viewIndex;

    // The buffer cannot be mapped, so its contents have to arrive through the upload in
    // postInitialize, which is why it needs the upload usage as well as the uniform one.
    RenderUtility::requestNonMappableBuffer(context.resourcePool, kNdcTransformSize, ndcTransformBuffer_,
                                            mwGfx::MW_BUFFER_USAGE_UNIFORM | mwGfx::MW_BUFFER_USAGE_UPLOAD);
    techniqueSetStore_.setResourceManager(manager_);

    mwGfx::FrameGraphResourceDefinition const slot = mwCreateImageDefinition(
        "UIRoutine render target", mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_WRITE,
        mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D, colorFormat_, context.renderWidth,
        context.renderHeight, 1, 1, 1);
    renderNode_ = mwCreateRenderNode(commandGroup_, "UIRoutine", &slot, 1);
    recorderCache_.setRenderNode(renderNode_);

    // A missing sink is tolerated here and leaves a null pointer for postInitialize to report. The
    // record must already be published at this point, but its buffer is not looked at until
    // postInitialize, so it may be filled in between.
    commonTechniqueData_ = context.sharedDataSink != nullptr
                               ? context.sharedDataSink->getSharedDataEntry<SinkSharedCommonTechniqueData>()
                               : nullptr;

    mwGfx::MwColorBlendAttachmentState const blend = sourceAlphaBlendAttachment(true);
    RenderUtility::fillDefaultRenderTechniqueDescription(description_, float(context.renderWidth),
                                                         float(context.renderHeight), &blend, 1);
    // The node has no depth attachment, so nothing can be tested or written, and overlap is
    // decided by draw order alone. With culling off, quads show whichever way they are wound, for
    // example when mirrored by a negative scale.
    description_.depthStencil.depthTestEnable = 0;
    description_.depthStencil.depthWriteEnable = 0;
    description_.rasterization.cullMode = mwGfx::MW_CULL_MODE_NONE;
    description_.dynamicStates = 2; // scissors: the rectangles come from the draws' dynamic state

    selector_.techniqueSets = &techniqueSetStore_;
    selector_.recorderCache = &recorderCache_;
    selector_.techniqueData = description_.getTechniqueData();
    selector_.renderNode = renderNode_;
}

// The sink parameter is unused because the record was fetched in initialize. A record without a
// buffer counts as missing too, which also protects the dereferences in the bindings below.
void UIRoutine::postInitialize(SharedDataSink&) {
    techniqueDataMissing_ = commonTechniqueData_ == nullptr || commonTechniqueData_->buffer == nullptr;
    if (techniqueDataMissing_) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "UIRoutine: the pipeline publishes no SinkSharedCommonTechniqueData; "
            "the pass draws nothing.");
        return;
    }
    if (manager_ != nullptr && ndcTransformBuffer_.buffer != nullptr) {
        // glm stores the matrix as four contiguous columns of four floats, so the address of the
        // first element covers all 64 bytes. It is uploaded once per set-up, not per frame.
        glm::mat4 const& matrix = getFromEngineToPlatformNDC();
        if (!gfx().mwUploadBuffer(manager_->getGPUResourceManager(), ndcTransformBuffer_.buffer, 0, &matrix[0][0],
                                  kNdcTransformSize)) {
            mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                                "UIRoutine: the depth-range matrix could not be uploaded; the "
                                                "pass draws nothing.");
            // Reusing the flag makes execute skip drawing, and returning here leaves the
            // descriptor store unbound rather than pointing at a matrix that never arrived.
            techniqueDataMissing_ = true;
            return;
        }
    }
    // Binding 0 is the shared technique data and binding 1 the matrix; shaders drawn by this pass
    // have to declare them in that order.
    RenderUtility::DescriptorSetBufferUpdate const bindings[2] = {
        {0, commonTechniqueData_->buffer->buffer, commonTechniqueData_->buffer->size, 0,
         mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER},
        {1, ndcTransformBuffer_.buffer, ndcTransformBuffer_.size, 0,
         mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER},
    };
    techniqueSetStore_.setRenderTechniqueDataContents(2, bindings, 0, nullptr);
}

void UIRoutine::deinitialize() {
    techniqueSetStore_.shutdown();
    recorderCache_.shutdown();
    renderNode_ = nullptr;
}

// Colour is the one input this node has a slot for. Any other semantic is logged and gets no edge.
void UIRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                         RenderRoutineInput const& input) {
    if (definition.semantic != RenderRoutineDependencySemantic::Color) {
        logCaseNotHandledAt(__FILE__, __LINE__);
        return;
    }
    createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kColorSlot);
}

RenderRoutineOutput UIRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    if (definition.semantic != RenderRoutineDependencySemantic::Color) {
        logCaseNotHandledAt(__FILE__, __LINE__);
        // An empty output is returned after logging, so the caller receives no node to connect to.
        return {};
    }
    return {NodeSubresource(Node(renderNode_), kColorSlot, ImageSubresource{0, 0})};
}

void UIRoutine::update(RenderRoutineUpdateContext const&) {
    updateCameraViewSets(manager_, renderSets_, selector_);
}

void UIRoutine::execute() {
    // Without valid technique data the descriptor store was never filled, so no draw may be
    // recorded.
    if (techniqueDataMissing_) {
        return;
    }
    drawCameraViewSets(renderSets_, selector_, visibleOnlyVisibilityMask(), renderNode_);
}

// Uses the same mask as execute, so the culling state stored in the handle agrees with what the
// draw selects. Change both together.
void UIRoutine::updateVisibility(RenderSet* set, CameraViewRenderHandle* handle) {
    handle->updateCullingState(set, visibleOnlyVisibilityMask());
}

void UIRoutine::removeRenderSets(std::uint64_t count, RenderSet** sets) {
    renderSets_.removeRenderSets(manager_, count, sets, selector_);
}

void UIRoutine::addRenderSet(std::uint64_t count, RenderSet** sets) {
    renderSets_.addRenderSet(manager_, count, sets, selector_);
}

} // namespace mwRenderer
