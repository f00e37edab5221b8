/*
 * Draws the depth of its render sets into the single depth slot of one render node. The selector
 * built in initialize points at the routine's technique store, recorder cache, description and
 * node, and adding, removing, updating and drawing sets all pass through it, so initialize has to
 * run first. postInitialize then supplies the shared constants, without which execute draws
 * nothing.
 */
#include "mwRenderer/src/renderpipeline/ZPrePassRoutine.h"

#include "foundation/Log.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

namespace mwRenderer {

char const* const ZPrePassRoutine::s_routineID = "ZPrePassRoutine";

ZPrePassRoutine::ZPrePassRoutine(mwGfx::MwFormat depthFormat) : depthFormat_(depthFormat) {
    // The estimate is a lower bound for the room reserved in the draw lists: a largest set of 300
    // still reserves 1024, one of 5000 reserves 5000.
    renderSets_.drawCallEstimate = kDrawCallEstimate;
    renderSets_.useStaticBundles = false;
}

ZPrePassRoutine::~ZPrePassRoutine() = default;

void ZPrePassRoutine::initialize(RenderRoutineInitContext const& context) {
    renderer_ = context.renderer;
    manager_ = getRendererResourceManager(context.renderer);
    commandGroup_ = context.commandGroup;
    executionPipeline_ = context.executionPipeline;
    viewIndex_ = context.viewIndex;
    renderSets_.viewIndex = context.viewIndex;
    techniqueSetStore_.setResourceManager(manager_);

    mwGfx::FrameGraphResourceDefinition const slot = mwCreateImageDefinition(
        "ZPrePass depth target", mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_WRITE,
        mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D, depthFormat_,
        context.renderWidth, context.renderHeight, 1, 1, 1);
    // The depth target is the node's sole slot, so its index is kDepthSlot, which setInput and
    // getOutput use.
    renderNode_ = mwCreateRenderNode(commandGroup_, "ZPrePass", &slot, 1);
    recorderCache_.setRenderNode(renderNode_);

    RenderUtility::fillDefaultRenderTechniqueDescription(description_, float(context.renderWidth),
                                                         float(context.renderHeight), nullptr, 0);
    // Set after the default fill, which could otherwise overwrite both switches.
    description_.depthStencil.depthTestEnable = 1;
    description_.depthStencil.depthWriteEnable = 1;

    // The selector keeps addresses of members, so they must stay in place while sets are held.
    selector_.techniqueSets = &techniqueSetStore_;
    selector_.recorderCache = &recorderCache_;
    selector_.techniqueData = description_.getTechniqueData();
    selector_.renderNode = renderNode_;
}

void ZPrePassRoutine::postInitialize(SharedDataSink& sink) {
    SinkSharedCommonTechniqueData const* common = sink.getSharedDataEntry<SinkSharedCommonTechniqueData>();
    // An entry that exists but has no buffer counts as missing too.
    techniqueDataMissing_ = common == nullptr || common->buffer == nullptr;
    if (techniqueDataMissing_) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, 2048,
                                            "ZPrePassRoutine: the pipeline publishes no "
                                            "SinkSharedCommonTechniqueData; the pass draws nothing.");
        return;
    }
    // The type is a dynamic uniform buffer, so the offset into it is given when the set is bound,
    // not here.
    RenderUtility::DescriptorSetBufferUpdate const binding{0, common->buffer->buffer, common->buffer->size, 0,
                                                           mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER};
    techniqueSetStore_.setRenderTechniqueDataContents(1, &binding, 0, nullptr);
}

void ZPrePassRoutine::deinitialize() {
    recorderCache_.shutdown();
    techniqueSetStore_.shutdown();
    renderNode_ = nullptr;
}

void ZPrePassRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                               RenderRoutineInput const& input) {
    // Other semantics are logged and leave the node unconnected.
    if (definition.semantic != RenderRoutineDependencySemantic::Depth) {
        logCaseNotHandled(*this, "setInput", definition);
        return;
    }
    createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kDepthSlot);
}

RenderRoutineOutput ZPrePassRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    if (definition.semantic != RenderRoutineDependencySemantic::Depth) {
        logCaseNotHandled(*this, "getOutput", definition);
        return {};
    }
    // The output is the same slot that setInput feeds, so later routines receive the incoming
    // depth with this pass's geometry added.
    return {NodeSubresource(Node(renderNode_), kDepthSlot, ImageSubresource{0, 0})};
}

// Runs whether or not the technique data is present; the check that holds back drawing sits in
// execute.
void ZPrePassRoutine::update(RenderRoutineUpdateContext const&) {
    updateCameraViewSets(manager_, renderSets_, selector_);
}

void ZPrePassRoutine::execute() {
    if (techniqueDataMissing_) {
        return;
    }
    // The mask must be the one updateCullingState uses, or the draw would test different
    // visibility bits from those the culling maintains for this view.
    drawCameraViewSets(renderSets_, selector_, viewCulledVisibilityMask(viewIndex_), renderNode_);
}

void ZPrePassRoutine::updateCullingState(RenderSet* set, CameraViewRenderHandle* handle) {
    handle->updateCullingState(set, viewCulledVisibilityMask(viewIndex_));
}

void ZPrePassRoutine::removeRenderSets(std::uint64_t count, RenderSet** sets) {
    renderSets_.removeRenderSets(manager_, count, sets, selector_);
}

void ZPrePassRoutine::addRenderSet(std::uint64_t count, RenderSet** sets) {
    renderSets_.addRenderSet(manager_, count, sets, selector_);
}

} // namespace mwRenderer
