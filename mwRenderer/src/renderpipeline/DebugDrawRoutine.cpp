/*
 * Draws the render sets handed to it into a depth and a colour target through one render node,
 * blended by source alpha. initialize must come first, since it fills the selector that ties
 * technique sets, recorder cache and render node together for the sorted set. In each frame update
 * stores the camera pose and prepares the sorted set, and execute then draws it with that pose.
 * Without the common technique data, execute draws nothing.
 */
#include "mwRenderer/src/renderpipeline/DebugDrawRoutine.h"

#include "foundation/Log.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "mwRenderer/src/renderpipeline/SceneRoutineSupport.h"

#include <vector>

namespace mwRenderer {

namespace {

constexpr std::uint64_t kLogLimit = 2048;

} // namespace

char const* const DebugDrawRoutine::s_routineID = "DebugDrawRoutine";

DebugDrawRoutine::DebugDrawRoutine(mwGfx::MwFormat colorFormat) : colorFormat_(colorFormat) {
    sortedSet_.drawCallEstimate = kDrawCallEstimate;
}

DebugDrawRoutine::~DebugDrawRoutine() = default;

void DebugDrawRoutine::initialize(RenderRoutineInitContext const& context) {
    renderer_ = context.renderer;
    manager_ = getRendererResourceManager(context.renderer);
    commandGroup_ = context.commandGroup;
    executionPipeline_ = context.executionPipeline;
    techniqueSets_.setResourceManager(manager_);
    sortedSet_.viewIndex = context.viewIndex;

    std::uint32_t const w = context.renderWidth;
    std::uint32_t const h = context.renderHeight;
    std::vector<mwGfx::FrameGraphResourceDefinition> slots;
    // The helper adds the slots that kDepthSlot and kColorSlot address in setInput and getOutput,
    // so their order here must match those constants.
    appendDepthAndColorTargets(slots, "DebugRoutine depth target", "DebugRoutine color target", colorFormat_,
                               w, h);
    renderNode_ = mwCreateRenderNode(commandGroup_, "DebugRoutine render node", slots.data(), slots.size());
    recorderCache_.setRenderNode(renderNode_);

    // The record may not be published yet at this point, or there may be no sink at all; a null
    // result is accepted here and postInitialize looks again.
    SinkSharedCommonTechniqueData* common =
        context.sharedDataSink != nullptr
            ? context.sharedDataSink->getSharedDataEntry<SinkSharedCommonTechniqueData>()
            : nullptr;
    commonTechniqueData_ = common != nullptr ? common->buffer : nullptr;

    // One blend state is passed for the one colour target; another target would need another
    // entry.
    mwGfx::MwColorBlendAttachmentState const blend = sourceAlphaBlendAttachment(true);
    RenderUtility::fillDefaultRenderTechniqueDescription(description_, float(w), float(h), &blend, 1);
    // Shapes and lines are seen from both sides; lines are two pixels wide.
    description_.rasterization.cullMode = 0;
    description_.rasterization.lineWidth = 2.0f;

    // Filled last because it needs the render node and the finished description. It keeps the
    // addresses of members, so it holds only while this object stays in place.
    selector_.techniqueSets = &techniqueSets_;
    selector_.recorderCache = &recorderCache_;
    selector_.techniqueData = description_.getTechniqueData();
    selector_.renderNode = renderNode_;
}

void DebugDrawRoutine::postInitialize(SharedDataSink& sink) {
    // The second lookup runs only if the first found nothing. If the buffer is still null,
    // sharedDataMissing_ makes execute return early for as long as it is set.
    if (commonTechniqueData_ == nullptr) {
        SinkSharedCommonTechniqueData* common = sink.getSharedDataEntry<SinkSharedCommonTechniqueData>();
        commonTechniqueData_ = common != nullptr ? common->buffer : nullptr;
    }
    sharedDataMissing_ = commonTechniqueData_ == nullptr;
    if (sharedDataMissing_) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                            "DebugDrawRoutine: the pipeline publishes no "
                                            "SinkSharedCommonTechniqueData; the pass draws nothing.");
        return;
    }
    // Binding 0 covers the whole buffer from offset 0; as a dynamic uniform buffer it takes a
    // further offset when it is bound.
    RenderUtility::DescriptorSetBufferUpdate common;
    common.binding = 0;
    common.buffer = commonTechniqueData_->buffer;
    common.range = commonTechniqueData_->size;
    common.offset = 0;
    common.descriptorType = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
    techniqueSets_.setRenderTechniqueDataContents(1, &common, 0, nullptr);
}

void DebugDrawRoutine::deinitialize() {
    techniqueSets_.shutdown();
    recorderCache_.shutdown();
    renderNode_ = nullptr;
}

// The render node must exist, so this belongs after initialize. A semantic other than Depth or
// Color is logged and otherwise ignored.
void DebugDrawRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                                RenderRoutineInput const& input) {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kDepthSlot);
        return;
    case RenderRoutineDependencySemantic::Color:
        createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kColorSlot);
        return;
    default:
        logCaseNotHandledAt(__FILE__, __LINE__);
        return;
    }
}

RenderRoutineOutput DebugDrawRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    return getDepthOrColorOutput(renderNode_, definition.semantic, kDepthSlot, kColorSlot, __FILE__,
                                 __LINE__);
}

// The pose is kept in members because execute receives no context of its own.
void DebugDrawRoutine::update(RenderRoutineUpdateContext const& context) {
    readFirstViewPose(context, cameraPosition_, viewDirection_);
    sortedSet_.prepare(manager_, selector_);
}

void DebugDrawRoutine::execute() {
    if (sharedDataMissing_) {
        return;
    }
    drawSortedSetIntoBundle(renderNode_, sortedSet_, selector_, viewDirection_, cameraPosition_);
}

// Removing and adding use the same selector as update and execute, so they all work on one store
// of technique sets and one recorder cache. Both calls therefore belong after initialize.
void DebugDrawRoutine::removeRenderSets(std::uint64_t count, RenderSet** sets) {
    sortedSet_.removeRenderSets(count, sets, selector_);
}

void DebugDrawRoutine::addRenderSet(std::uint64_t count, RenderSet** sets) {
    sortedSet_.addRenderSet(manager_, count, sets, selector_);
}

} // namespace mwRenderer
