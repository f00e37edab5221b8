/*
 * Draws blended render sets, sorted by view, into one render node. initialize creates that node
 * and gives selector_ pointers to this object's stores and recorder cache; sortedSet_ then works
 * through selector_ whenever sets are added, removed, prepared or drawn. Edges and lighting set-up
 * rely on the node and slot numbers made there, so initialize has to come before setInput and
 * postInitialize. In a frame, update stores the camera pose and prepares the sets, and execute
 * draws with that pose.
 */
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"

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

char const* const TransparentRoutine::s_routineID = "TransparentRoutine";

TransparentRoutine::TransparentRoutine(mwGfx::MwFormat colorFormat) : colorFormat_(colorFormat) {
    sortedSet_.drawCallEstimate = 0;
}

TransparentRoutine::~TransparentRoutine() = default;

void TransparentRoutine::initialize(RenderRoutineInitContext const& context) {
    renderer_ = context.renderer;
    manager_ = getRendererResourceManager(context.renderer);
    lightingFlags_ = context.lightingFlags;
    commandGroup_ = context.commandGroup;
    executionPipeline_ = context.executionPipeline;
    viewIndex_ = context.viewIndex;
    sortedSet_.viewIndex = context.viewIndex;
    litSets_.setResourceManager(manager_);
    litShadowedSets_.setResourceManager(manager_);
    unlitSets_.setResourceManager(manager_);

    std::uint32_t const w = context.renderWidth;
    std::uint32_t const h = context.renderHeight;
    std::vector<mwGfx::FrameGraphResourceDefinition> slots;
    appendDepthAndColorTargets(slots, "TransparentRoutine depth target", "TransparentRoutine color target",
                               colorFormat_, w, h);
    appendLightingInputSlots(slots, lightingFlags_, "TransparentRoutine light input",
                             "TransparentRoutine shadow map input");
    renderNode_ = mwCreateRenderNode(commandGroup_, "Transparent routine", slots.data(), slots.size());
    recorderCache_.setRenderNode(renderNode_);

    // The description is completed, including the depth-write change, before getTechniqueData is
    // called below, so the selector cannot receive a state that still writes depth. Depth writes
    // are off so that one blended surface does not hide another drawn later.
    mwGfx::MwColorBlendAttachmentState const blend = sourceAlphaBlendAttachment(true);
    RenderUtility::fillDefaultRenderTechniqueDescription(description_, float(w), float(h), &blend, 1);
    description_.depthStencil.depthWriteEnable = 0;

    // The selector keeps addresses of members, so this object must stay where it is while
    // selector_ is in use. The three variants share one pipeline state and differ in their
    // descriptor sets.
    selector_.litSets = &litSets_;
    selector_.litShadowedSets = &litShadowedSets_;
    selector_.unlitSets = &unlitSets_;
    selector_.litTechniqueData = description_.getTechniqueData();
    selector_.litShadowedTechniqueData = description_.getTechniqueData();
    selector_.unlitTechniqueData = description_.getTechniqueData();
    selector_.lightingFlags = lightingFlags_;
    selector_.recorderCache = &recorderCache_;
    selector_.renderNode = renderNode_;

    // Must match the order in which the slots were appended above. Depth and colour take 0 and 1;
    // with tiled light lists, light data is 2 and the shadow map 3. Without them the shadow map
    // moves to 2 and lightDataSlot_ becomes 1, the colour slot, so it means something only when
    // the flag is set.
    shadowMapSlot_ = 2 + ((lightingFlags_ & LIGHTING_INPUT_TILED_LIGHT_LISTS) != 0 ? 1 : 0);
    lightDataSlot_ = shadowMapSlot_ - 1;
}

void TransparentRoutine::postInitialize(SharedDataSink& sink) {
    sharedDataMissing_ = !selector_.postInitialize(sink, shadowMapSlot_, lightDataSlot_);
    if (sharedDataMissing_) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "TransparentRoutine: shared data of the pipeline is missing; the pass "
            "cannot be set up.");
    }
}

// The node is not destroyed here, only forgotten. Drawing needs another initialize first.
void TransparentRoutine::deinitialize() {
    litSets_.shutdown();
    litShadowedSets_.shutdown();
    unlitSets_.shutdown();
    recorderCache_.shutdown();
    renderNode_ = nullptr;
}

void TransparentRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                                  RenderRoutineInput const& input) {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kDepthSlot);
        return;
    case RenderRoutineDependencySemantic::Color:
        createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kColorSlot);
        return;
    case RenderRoutineDependencySemantic::LightData:
    case RenderRoutineDependencySemantic::ShadowMap:
        // Without the lighting input there is no slot to take it.
        connectLightingInput(executionPipeline_, definition.semantic, input, renderNode_, lightingFlags_,
                             lightDataSlot_, shadowMapSlot_);
        return;
    default:
        logCaseNotHandledAt(__FILE__, __LINE__);
        return;
    }
}

// Outputs use the same slots as the inputs, so a later pass continues from the images this node
// has drawn on.
RenderRoutineOutput TransparentRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    return getDepthOrColorOutput(renderNode_, definition.semantic, kDepthSlot, kColorSlot, __FILE__,
                                 __LINE__);
}

void TransparentRoutine::update(RenderRoutineUpdateContext const& context) {
    readFirstViewPose(context, cameraPosition_, viewDirection_);
    sortedSet_.prepare(manager_, selector_);
}

void TransparentRoutine::execute() {
    // The pose and the sorted sets are still maintained in this state; only the drawing is
    // skipped.
    if (sharedDataMissing_) {
        return;
    }
    drawSortedSetIntoBundle(renderNode_, sortedSet_, selector_, viewDirection_, cameraPosition_);
}

void TransparentRoutine::removeRenderSets(std::uint64_t count, RenderSet** sets) {
    sortedSet_.removeRenderSets(count, sets, selector_);
}

// manager_ is null until initialize has run, so sets belong after it.
void TransparentRoutine::addRenderSet(std::uint64_t count, RenderSet** sets) {
    sortedSet_.addRenderSet(manager_, count, sets, selector_);
}

} // namespace mwRenderer
