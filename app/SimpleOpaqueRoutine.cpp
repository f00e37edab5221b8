/*
 * Draws the opaque render sets of one view in a render node of its own, lit by one directional
 * light. initialize builds the node, the light buffer and the draw state, and postInitialize then
 * creates the technique set for the chosen effect. Each frame, update refreshes the render sets
 * and writes the light record before execute draws with them. The selector ties these steps
 * together: it holds pointers to the technique sets, the recorder cache and the node, and is
 * handed to the calls that add, remove, update and draw render sets.
 */
#include "app/SimpleOpaqueRoutine.h"

#include "foundation/Log.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueLookup.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"

#include <cstring>

using mwCommon::Logger;
using namespace mwRenderer;

namespace {

constexpr std::uint64_t kLogLimit = 2048;

} // namespace

char const* const SimpleOpaqueRoutine::s_routineID = "SimpleOpaqueRoutine";

// The draw reservation starts at 1024 and can still be raised or lowered through
// setMinimumDrawReservation before initialize. The format and the depth mode are fixed from here
// on, because initialize builds the node and the depth state from them.
SimpleOpaqueRoutine::SimpleOpaqueRoutine(bool explicitSRGB, mwGfx::MwFormat colorFormat, bool writesDepth)
    : colorFormat_(colorFormat), explicitSRGB_(explicitSRGB), writesDepth_(writesDepth) {
    renderSets_.drawCallEstimate = kDefaultMinimumDrawReservation;
    renderSets_.useStaticBundles = false;
}

SimpleOpaqueRoutine::~SimpleOpaqueRoutine() = default;

char const* SimpleOpaqueRoutine::getEffectName() const {
    return explicitSRGB_ ? "opaqueLitExplicitSRGB" : "opaqueLitDefault";
}

void SimpleOpaqueRoutine::initialize(RenderRoutineInitContext const& context) {
    renderer_ = context.renderer;
    manager_ = getRendererResourceManager(context.renderer);
    commandGroup_ = context.commandGroup;
    executionPipeline_ = context.executionPipeline;
    viewIndex_ = context.viewIndex;
    renderSets_.viewIndex = context.viewIndex;

    std::uint32_t const w = context.renderWidth;
    std::uint32_t const h = context.renderHeight;
    // The position in this array is the slot number, so the order must match kColorSlot (0) and
    // kDepthSlot (1), which setInput and getOutput use to address the images.
    mwGfx::FrameGraphResourceDefinition const slots[2] = {
        mwCreateImageDefinition("SimpleOpaqueRoutine color", mwGfx::MW_SHADER_STAGE_FRAGMENT,
                                mwGfx::MW_ACCESS_WRITE, mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT,
                                mwGfx::MW_IMAGE_TYPE_2D, colorFormat_, w, h, 1, 1, 1),
        mwCreateImageDefinition("SimpleOpaqueRoutine depth", mwGfx::MW_SHADER_STAGE_FRAGMENT,
                                writesDepth_ ? mwGfx::MW_ACCESS_WRITE : mwGfx::MW_ACCESS_READ,
                                mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D,
                                mwGfx::MW_FORMAT_D32_FLOAT, w, h, 1, 1, 1),
    };
    renderNode_ = mwCreateRenderNode(commandGroup_, "SimpleOpaqueRoutine", slots, 2);
    // The recorders belong to this node, so the node has to exist first.
    recorderCache_.setRenderNode(renderNode_);

    // Source over destination for colour, sum for alpha.
    mwGfx::MwColorBlendAttachmentState blend;
    blend.blendEnable = 1;
    blend.srcColorBlendFactor = 6;
    blend.dstColorBlendFactor = 7;
    blend.colorBlendOp = 0;
    blend.srcAlphaBlendFactor = 1;
    blend.dstAlphaBlendFactor = 1;
    blend.alphaBlendOp = 0;
    blend.colorWriteMask = 15;
    techniqueSets_.setResourceManager(manager_);
    // Fills the whole description with defaults, so the routine's own depth state has to be set
    // after it.
    RenderUtility::fillDefaultRenderTechniqueDescription(description_, float(w), float(h), &blend, 1);

    SinkSharedCommonTechniqueData const* common =
        context.sharedDataSink != nullptr
            ? context.sharedDataSink->getSharedDataEntry<SinkSharedCommonTechniqueData>()
            : nullptr;
    // Without a pool the light buffer stays null, which the check below treats like missing common
    // data.
    if (context.resourcePool != nullptr) {
        RenderUtility::requestMappableBuffer(context.resourcePool, kLightBufferSize, lightBuffer_,
                                             mwGfx::MW_BUFFER_USAGE_UNIFORM);
    }
    // Both bindings of the technique set are needed. If either buffer is missing, no set contents
    // are stored, postInitialize reports a failed set-up and execute returns at once.
    techniqueDataMissing_ = common == nullptr || common->buffer == nullptr || lightBuffer_.buffer == nullptr;
    if (techniqueDataMissing_) {
        Logger::getInstance().Log(
            Logger::Error, kLogLimit,
            "SimpleOpaqueRoutine: the pipeline has no common technique data or no resource "
            "pool; the pass draws nothing.");
    } else {
        // Only the description of the writes is stored here; the set itself is made in
        // postInitialize, once the effect is known. The first number of each entry is the binding:
        // 0 for the common data, 1 for the light.
        RenderUtility::DescriptorSetBufferUpdate const bindings[2] = {
            {0, common->buffer->buffer, common->buffer->size, 0, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER},
            {1, lightBuffer_.buffer, kLightBufferSize, 0, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER},
        };
        techniqueSets_.setRenderTechniqueDataContents(2, bindings, 0, nullptr);
    }

    // After a z-prepass the depth image already holds the nearest surfaces, so testing for
    // equality shades just those and writing again would gain nothing. Without one, the routine
    // has to find the nearest surface itself.
    description_.depthStencil.depthWriteEnable = writesDepth_ ? 1 : 0;
    description_.depthStencil.depthCompareOp = writesDepth_ ? 3 : 2; // less or equal : equal

    // The selector keeps the addresses of members of this object, so the routine must stay where
    // it is in memory while the selector is in use. It is filled last, when the description and
    // the node are complete.
    selector_.techniqueSets = &techniqueSets_;
    selector_.recorderCache = &recorderCache_;
    selector_.techniqueData = description_.getTechniqueData();
    selector_.renderNode = renderNode_;
}

void SimpleOpaqueRoutine::postInitialize(SharedDataSink&) {
    // Assumed failed until the technique set exists, so missing technique data and an effect that
    // is not found both leave the flag set without further code.
    setupFailed_ = true;
    if (techniqueDataMissing_) {
        return;
    }
    SharedPtr<Effect> effect = findEffectForRoutine(manager_, "SimpleOpaqueRoutine", getEffectName());
    if (effect) {
        // Groups of an effect without its technique set are not drawn (the helper logs why).
        setupFailed_ = techniqueSets_.getOrCreateRenderTechniqueDescSet(effect.get()) == nullptr;
    }
}

// Clears setupFailed_ so that an earlier failure is not carried over. techniqueDataMissing_ keeps
// its value, as initialize works it out anew.
void SimpleOpaqueRoutine::deinitialize() {
    recorderCache_.shutdown();
    techniqueSets_.shutdown();
    renderNode_ = nullptr;
    setupFailed_ = false;
}

// Needs the node made by initialize. Each input is either connected to this node's slot as an edge
// or becomes a clear of that slot's image, as the helper decides from the input.
void SimpleOpaqueRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                                   RenderRoutineInput const& input) {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kDepthSlot);
        return;
    case RenderRoutineDependencySemantic::Color:
        createEdgeOrSetImageClear(executionPipeline_, input, renderNode_, kColorSlot);
        return;
    default:
        break;
    }
    Logger::getInstance().Log(Logger::FatalError, kLogLimit, "Case not handled in OpaqueRoutine");
}

// Names a slot of this routine's own node, so a later pass that takes the output depends on this
// one. An unknown semantic is logged and gives a default-constructed output.
RenderRoutineOutput
SimpleOpaqueRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        return {NodeSubresource(Node(renderNode_), kDepthSlot, ImageSubresource{0, 0})};
    case RenderRoutineDependencySemantic::Color:
        return {NodeSubresource(Node(renderNode_), kColorSlot, ImageSubresource{0, 0})};
    default:
        break;
    }
    Logger::getInstance().Log(Logger::FatalError, kLogLimit,
                              "Case not handled in OpaqueRoutine::getOutputConnection");
    return {};
}

// Takes entry 0 only; further directional lights have no effect on this pass. With null or empty
// data the record is direction (0, -1, 0), intensity (0, 0, 0) and ambient 0.05, so the direction
// is never left unset and the ambient part remains.
SimpleOpaqueLightRecord SimpleOpaqueRoutine::makeLightRecord(LightData const* directionalLights) {
    glm::vec3 direction(0.0f, -1.0f, 0.0f);
    glm::vec3 intensity(0.0f);
    if (directionalLights != nullptr && !directionalLights->directionIntensityFalloff.empty()) {
        direction = directionalLights->directionIntensityFalloff[0].direction;
        intensity = directionalLights->directionIntensityFalloff[0].intensity;
    }
    return SimpleOpaqueLightRecord{
        {direction.x, direction.y, direction.z}, 0.0f, {intensity.x, intensity.y, intensity.z}, 0.05f};
}

void SimpleOpaqueRoutine::update(RenderRoutineUpdateContext const&) {
    updateCameraViewSets(manager_, renderSets_, selector_);

    LightManager const* lights = renderer_ != nullptr ? renderer_->getLightManager() : nullptr;
    // A missing renderer or light manager gives the record without a light, so the buffer still
    // receives defined contents.
    SimpleOpaqueLightRecord const record =
        makeLightRecord(lights != nullptr ? &lights->lightData[Light::Directional] : nullptr);
    if (manager_ == nullptr || lightBuffer_.buffer == nullptr) {
        return;
    }
    // The mapping is for the current frame, so the record is copied every time, even when the
    // light has not changed. If mapping fails, the copy is skipped. The record's 32 bytes match
    // kLightBufferSize.
    if (void* mapped =
            gfx().mwMapBufferForThisFrame(manager_->getGPUResourceManager(), lightBuffer_.buffer)) {
        std::memcpy(mapped, &record, sizeof(record));
    }
}

void SimpleOpaqueRoutine::execute() {
    // setupFailed_ is not tested here: without a technique set for the effect, its groups are
    // passed over while drawing.
    if (techniqueDataMissing_) {
        return;
    }
    drawCameraViewSets(renderSets_, selector_, viewCulledVisibilityMask(viewIndex_), renderNode_);
}

void SimpleOpaqueRoutine::updateCullingState(RenderSet* set, SimpleOpaquePassRenderHandle* handle) {
    // The qualified name calls the base handle's version with this routine's mask. execute passes
    // the same mask for the same view, so both must be changed together.
    handle->CameraViewRenderHandle::updateCullingState(set, viewCulledVisibilityMask(viewIndex_));
}

// Adding and removing both use manager_ and selector_, which initialize fills, so neither may be
// called before it.
void SimpleOpaqueRoutine::removeRenderSets(std::uint64_t count, RenderSet** sets) {
    renderSets_.removeRenderSets(manager_, count, sets, selector_);
}

void SimpleOpaqueRoutine::addRenderSet(std::uint64_t count, RenderSet** sets) {
    renderSets_.addRenderSet(manager_, count, sets, selector_);
}
