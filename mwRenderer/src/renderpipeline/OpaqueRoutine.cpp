/*
 * Sets up and records the forward pass for opaque geometry. initialize creates the render node and
 * the pipeline description and fills the selector, which ties the three technique-set stores, the
 * recorder cache and the lighting slots together. postInitialize then resolves the shared data,
 * and setInput and getOutput map dependency semantics to the node's slots. Each frame, update
 * prepares the camera-view sets and execute draws them with the visibility mask of the routine's
 * view, unless shared data was missing.
 */
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"

#include "foundation/Log.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/SceneRoutineSupport.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

#include <vector>

namespace mwRenderer {

namespace {

constexpr std::uint64_t kLogLimit = 2048;

} // namespace

char const* const OpaqueRoutine::s_routineID = "OpaqueRoutine";

OpaqueRoutine::OpaqueRoutine(mwGfx::MwFormat colorFormat, OutputConfiguration configuration,
                             bool depthPrepass)
    : colorFormat_(colorFormat), depthPrepass_(depthPrepass) {
    if (configuration > DepthColorNormalsIndirectAlbedo) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::FatalError, kLogLimit,
            "OpaqueRoutine: output configuration %u is not supported; depth and "
            "colour only.",
            static_cast<unsigned>(configuration));
        configuration = DepthColor;
    }
    // The configurations are ordered and each includes the one before: 1 switches on normals and
    // indirect lighting together, 2 adds albedo-metalness. The comparisons depend on that order.
    outputNormals_ = configuration >= DepthColorNormalsIndirect;
    outputIndirectLighting_ = configuration >= DepthColorNormalsIndirect;
    outputAlbedoMetalness_ = configuration == DepthColorNormalsIndirectAlbedo;
    renderSets_.drawCallEstimate = kDrawCallEstimate;
    renderSets_.useStaticBundles = false;
}

OpaqueRoutine::~OpaqueRoutine() = default;

std::uint64_t OpaqueRoutine::getImageAttachmentCount() const {
    // Ranges from 2 for DepthColor to 5 for DepthColorNormalsIndirectAlbedo; lighting inputs are
    // not counted.
    return 2 + (outputNormals_ ? 1 : 0) + (outputIndirectLighting_ ? 1 : 0) +
           (outputAlbedoMetalness_ ? 1 : 0);
}

// The steps build on each other: the slot list defines the node, the node goes to the recorder
// cache and the selector, and the description must be complete before technique data is taken from
// it.
void OpaqueRoutine::initialize(RenderRoutineInitContext const& context) {
    lightingFlags_ = context.lightingFlags;
    executionPipeline_ = context.executionPipeline;
    commandGroup_ = context.commandGroup;
    renderer_ = context.renderer;
    manager_ = getRendererResourceManager(context.renderer);
    viewIndex_ = context.viewIndex;
    renderSets_.viewIndex = context.viewIndex;
    litSets_.setResourceManager(manager_);
    litShadowedSets_.setResourceManager(manager_);
    unlitSets_.setResourceManager(manager_);

    std::uint32_t const w = context.renderWidth;
    std::uint32_t const h = context.renderHeight;
    auto attachment = [w, h](char const* name, std::uint32_t access, std::uint32_t usage,
                             std::uint32_t format) {
        return mwCreateImageDefinition(name, mwGfx::MW_SHADER_STAGE_FRAGMENT, access, usage,
                                       mwGfx::MW_IMAGE_TYPE_2D, format, w, h, 1, 1, 1);
    };
    // The push order has to match the fixed slot constants of the class. No gap can arise, since
    // normals and indirect lighting are enabled together and albedo-metalness only on top of both.
    std::vector<mwGfx::FrameGraphResourceDefinition> slots;
    // The declared access must agree with the depth write setting below: read after a prepass,
    // written otherwise.
    slots.push_back(attachment("Opaque depth", depthPrepass_ ? mwGfx::MW_ACCESS_READ : mwGfx::MW_ACCESS_WRITE,
                               mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT, mwGfx::MW_FORMAT_D32_FLOAT));
    slots.push_back(attachment("Opaque color", mwGfx::MW_ACCESS_WRITE, mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT,
                               colorFormat_));
    if (outputNormals_) {
        slots.push_back(attachment("Opaque normals", mwGfx::MW_ACCESS_WRITE,
                                   mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT, mwGfx::MW_FORMAT_RGBA8_UNORM));
    }
    if (outputIndirectLighting_) {
        slots.push_back(attachment("Opaque indirect lighting", mwGfx::MW_ACCESS_WRITE,
                                   mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT, colorFormat_));
    }
    if (outputAlbedoMetalness_) {
        slots.push_back(attachment("Opaque albedo metalness", mwGfx::MW_ACCESS_WRITE,
                                   mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT, mwGfx::MW_FORMAT_RGBA8_UNORM));
    }
    // Taken before the lighting inputs are appended, so n counts attachments only and is also the
    // index of the first lighting slot.
    std::uint64_t const n = slots.size();
    appendLightingInputSlots(slots, lightingFlags_, "Light data input", "Shadow map input");
    renderNode_ = mwCreateRenderNode(commandGroup_, "Opaque", slots.data(), slots.size());
    recorderCache_.setRenderNode(renderNode_);

    // One blend state per colour attachment; depth at slot 0 has none. DepthColorNormalsIndirect
    // has n = 4 and so 3 states. Blending is off and all four channels are written.
    std::vector<mwGfx::MwColorBlendAttachmentState> blend(n - 1);
    for (mwGfx::MwColorBlendAttachmentState& state : blend) {
        state.blendEnable = 0;
        state.colorWriteMask = 15;
    }
    RenderUtility::fillDefaultRenderTechniqueDescription(description_, float(w), float(h), blend.data(),
                                                         static_cast<std::uint32_t>(blend.size()));
    description_.depthStencil.depthWriteEnable = depthPrepass_ ? 0 : 1;
    description_.depthStencil.depthCompareOp = depthPrepass_ ? 2 : 3; // equal : less or equal

    selector_.litSets = &litSets_;
    selector_.litShadowedSets = &litShadowedSets_;
    selector_.unlitSets = &unlitSets_;
    // Read only now, after the depth state was changed, so that all three lighting variants carry
    // the same depth test.
    selector_.litTechniqueData = description_.getTechniqueData();
    selector_.litShadowedTechniqueData = description_.getTechniqueData();
    selector_.unlitTechniqueData = description_.getTechniqueData();
    selector_.lightingFlags = lightingFlags_;
    selector_.recorderCache = &recorderCache_;
    selector_.renderNode = renderNode_;

    lightDataSlot_ = n;
    // The shadow map follows the light data only if the tiled-light-list flag is set. With n = 4
    // the slots are then 4 and 5; without the flag both values are 4, and slot 4 belongs to the
    // shadow map if there is one.
    shadowMapSlot_ = n + ((lightingFlags_ & LIGHTING_INPUT_TILED_LIGHT_LISTS) != 0 ? 1 : 0);
}

void OpaqueRoutine::postInitialize(SharedDataSink& sink) {
    // Technique sets without the shared data their effects read must not be drawn with.
    sharedDataMissing_ = !selector_.postInitialize(sink, shadowMapSlot_, lightDataSlot_);
    if (sharedDataMissing_) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                            "OpaqueRoutine: shared data of the pipeline is missing; the pass "
                                            "cannot be set up.");
    }
}

void OpaqueRoutine::deinitialize() {
    // The stores and the recorder cache are shut down before the node pointer they worked with is
    // cleared. manager_ is kept, so render sets can still be removed afterwards.
    litSets_.shutdown();
    litShadowedSets_.shutdown();
    unlitSets_.shutdown();
    recorderCache_.shutdown();
    renderNode_ = nullptr;
}

void OpaqueRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                             RenderRoutineInput const& input) {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kDepthSlot);
        return;
    case RenderRoutineDependencySemantic::Color:
        createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kColorSlot);
        return;
    case RenderRoutineDependencySemantic::IndirectLighting:
        // An input for an attachment that is switched off is ignored, because its constant may
        // index something else. In DepthColor with both lighting inputs, slot 2 holds the light
        // data and slot 3 the shadow map, so an unguarded connection would land on the latter.
        if (outputIndirectLighting_) {
            createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kIndirectLightingSlot);
        }
        return;
    case RenderRoutineDependencySemantic::Normals:
        if (outputNormals_) {
            createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kNormalsSlot);
        }
        return;
    case RenderRoutineDependencySemantic::AlbedoMetalness:
        if (outputAlbedoMetalness_) {
            createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kAlbedoMetalnessSlot);
        }
        return;
    case RenderRoutineDependencySemantic::LightData:
    case RenderRoutineDependencySemantic::ShadowMap:
        // These slots vary with the configuration and flags, so the stored indices are passed on
        // instead of constants.
        connectLightingInput(executionPipeline_, definition.semantic, input, renderNode_, lightingFlags_,
                             lightDataSlot_, shadowMapSlot_);
        return;
    }
    // Reached only by semantics without a case, as every case above returns.
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, kLogLimit,
                                        "Case not handled in OpaqueRoutine");
}

RenderRoutineOutput OpaqueRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    auto image = [this](std::uint64_t slot) {
        return RenderRoutineOutput{NodeSubresource(Node(renderNode_), slot, ImageSubresource{0, 0})};
    };
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        return image(kDepthSlot);
    case RenderRoutineDependencySemantic::Color:
        return image(kColorSlot);
    case RenderRoutineDependencySemantic::IndirectLighting:
        // A disabled attachment yields an empty output without a log entry, so the caller has to
        // expect one.
        return outputIndirectLighting_ ? image(kIndirectLightingSlot) : RenderRoutineOutput{};
    case RenderRoutineDependencySemantic::Normals:
        return outputNormals_ ? image(kNormalsSlot) : RenderRoutineOutput{};
    case RenderRoutineDependencySemantic::AlbedoMetalness:
        return outputAlbedoMetalness_ ? image(kAlbedoMetalnessSlot) : RenderRoutineOutput{};
    // Light data and shadow maps end up here too: the pass only consumes them and has no output to
    // offer.
    default:
        break;
    }
    mwCommon::Logger::getInstance().Log(mwCommon::Logger::FatalError, kLogLimit,
                                        "Case not handled in OpaqueRoutine::getOutputConnection");
    return {};
}

void OpaqueRoutine::update(RenderRoutineUpdateContext const&) {
    // Runs even when shared data is missing; only the drawing is suppressed.
    updateCameraViewSets(manager_, renderSets_, selector_);
}

void OpaqueRoutine::execute() {
    if (sharedDataMissing_) {
        return;
    }
    // The mask has to be the one updateCullingState uses, so that the state prepared there fits
    // what is drawn here. Both derive it from viewIndex_.
    drawCameraViewSets(renderSets_, selector_, viewCulledVisibilityMask(viewIndex_), renderNode_);
}

void OpaqueRoutine::updateCullingState(RenderSet* set, CameraViewRenderHandle* handle) {
    handle->updateCullingState(set, viewCulledVisibilityMask(viewIndex_));
}

void OpaqueRoutine::removeRenderSets(std::uint64_t count, RenderSet** sets) {
    renderSets_.removeRenderSets(manager_, count, sets, selector_);
}

void OpaqueRoutine::addRenderSet(std::uint64_t count, RenderSet** sets) {
    // Relies on manager_ and the selector's stores, which are null until initialize has run, so
    // sets are added after it.
    renderSets_.addRenderSet(manager_, count, sets, selector_);
}

} // namespace mwRenderer
