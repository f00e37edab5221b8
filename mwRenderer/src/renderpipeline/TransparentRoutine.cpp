#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"

#include "foundation/Log.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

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
    slots.push_back(
        mwCreateImageDefinition("TransparentRoutine depth target", mwGfx::MW_SHADER_STAGE_FRAGMENT,
                                mwGfx::MW_ACCESS_WRITE, mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT,
                                mwGfx::MW_IMAGE_TYPE_2D, mwGfx::MW_FORMAT_D32_FLOAT, w, h, 1, 1, 1));
    slots.push_back(mwCreateImageDefinition(
        "TransparentRoutine color target", mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_WRITE,
        mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D, colorFormat_, w, h, 1, 1, 1));
    if ((lightingFlags_ & LIGHTING_INPUT_TILED_LIGHT_LISTS) != 0) {
        slots.push_back(mwCreateBufferDefinition("TransparentRoutine light input",
                                                 mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_READ,
                                                 mwGfx::MW_BUFFER_USAGE_STORAGE, 0));
    }
    if ((lightingFlags_ & LIGHTING_INPUT_SHADOWS) != 0) {
        slots.push_back(mwCreateImageDefinition("TransparentRoutine shadow map input",
                                                mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_READ,
                                                mwGfx::MW_IMAGE_USAGE_SAMPLED, mwGfx::MW_IMAGE_TYPE_2D_ARRAY,
                                                mwGfx::MW_FORMAT_FROM_CONNECTED, 0, 0, 0, 0, 0));
    }
    renderNode_ = mwCreateRenderNode(commandGroup_, "Transparent routine", slots.data(), slots.size());
    recorderCache_.setRenderNode(renderNode_);

    // colour = source * source alpha + destination * (1 - source alpha); alpha = source alpha.
    mwGfx::MwColorBlendAttachmentState blend;
    blend.blendEnable = 1;
    blend.srcColorBlendFactor = 6;
    blend.dstColorBlendFactor = 7;
    blend.colorBlendOp = 0;
    blend.srcAlphaBlendFactor = 1;
    blend.dstAlphaBlendFactor = 0;
    blend.alphaBlendOp = 0;
    blend.colorWriteMask = 15;
    RenderUtility::fillDefaultRenderTechniqueDescription(description_, float(w), float(h), &blend, 1);
    description_.depthStencil.depthWriteEnable = 0;

    selector_.litSets = &litSets_;
    selector_.litShadowedSets = &litShadowedSets_;
    selector_.unlitSets = &unlitSets_;
    selector_.litTechniqueData = description_.getTechniqueData();
    selector_.litShadowedTechniqueData = description_.getTechniqueData();
    selector_.unlitTechniqueData = description_.getTechniqueData();
    selector_.lightingFlags = lightingFlags_;
    selector_.recorderCache = &recorderCache_;
    selector_.renderNode = renderNode_;

    shadowMapSlot_ = 2 + ((lightingFlags_ & LIGHTING_INPUT_TILED_LIGHT_LISTS) != 0 ? 1 : 0);
    lightDataSlot_ = shadowMapSlot_ - 1;
}

void TransparentRoutine::postInitialize(SharedDataSink& sink) {
    sharedDataMissing_ = !selector_.postInitialize(sink, shadowMapSlot_, lightDataSlot_);
    if (sharedDataMissing_) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "TransparentRoutine: shared data of the pipeline is missing; the pass "
            "draws nothing.");
    }
}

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
        if ((lightingFlags_ & LIGHTING_INPUT_TILED_LIGHT_LISTS) != 0) {
            createEdgeOrSetBufferClear(executionPipeline_, input, renderNode_, lightDataSlot_);
        }
        return;
    case RenderRoutineDependencySemantic::ShadowMap:
        // Without the shadow lighting input there is no slot to take it.
        if ((lightingFlags_ & LIGHTING_INPUT_SHADOWS) != 0) {
            createEdgesOrSetImageClearTextureArray(executionPipeline_, input, renderNode_, shadowMapSlot_);
        }
        return;
    default:
        logCaseNotHandledAt(__FILE__, __LINE__);
        return;
    }
}

RenderRoutineOutput TransparentRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        return {NodeSubresource(Node(renderNode_), kDepthSlot, ImageSubresource{0, 0})};
    case RenderRoutineDependencySemantic::Color:
        return {NodeSubresource(Node(renderNode_), kColorSlot, ImageSubresource{0, 0})};
    default:
        logCaseNotHandledAt(__FILE__, __LINE__);
        return {};
    }
}

void TransparentRoutine::update(RenderRoutineUpdateContext const& context) {
    if (context.viewCount > 0 && context.views[0] != nullptr) {
        ViewSetup const& view = *context.views[0];
        cameraPosition_ = glm::vec3(view.cameraPosition);
        viewDirection_ = getViewForwardDirection(view.view);
    }
    sortedSet_.prepare(manager_, selector_);
}

void TransparentRoutine::execute() {
    if (sharedDataMissing_) {
        return;
    }
    RenderTechniqueRecordingFunctions const& fn = renderTechniqueRecording();
    mwGfx::MwCommandBundle* bundle = fn.getTemporaryBundle(renderNode_);
    if (bundle == nullptr) {
        return;
    }
    sortedSet_.update(viewDirection_, cameraPosition_);
    sortedSet_.drawSet(bundle, selector_);
    fn.finalizeBundle(renderNode_, bundle);
    fn.submitBundle(renderNode_, bundle);
}

void TransparentRoutine::removeRenderSets(std::uint64_t count, RenderSet** sets) {
    sortedSet_.removeRenderSets(count, sets, selector_);
}

void TransparentRoutine::addRenderSet(std::uint64_t count, RenderSet** sets) {
    sortedSet_.addRenderSet(manager_, count, sets, selector_);
}

} // namespace mwRenderer
