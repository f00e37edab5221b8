/*
 * Draws the sky through the renderer's fullscreen-pass utility. initialize creates the render node
 * and requests the matrix buffer, and must come before setInput and getOutput, which address that
 * node's slots. postInitialize then binds effect, buffer and texture and decides ready_, the flag
 * that lets execute draw and refreshSkyTexture rewrite the bindings. Each frame, update writes the
 * matrix that the draw in execute reads.
 */
#include "mwRenderer/src/renderpipeline/SkyRoutine.h"

#include "foundation/Log.h"
#include "gfx/GPUResourceManager.h"
#include "gfx/RenderNode.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/ImageView.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/Texture.h"
#include "mwRenderer/src/renderpipeline/RenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueLookup.h"

#include <glm/gtc/matrix_inverse.hpp>
#include <glm/matrix.hpp>

#include <cstring>

namespace mwRenderer {

namespace {

constexpr std::uint64_t kLogLimit = 2048;
constexpr char kEffectName[] = "environmentDefault";

} // namespace

char const* const SkyRoutine::s_routineID = "SkyRoutine";

SkyRoutine::SkyRoutine(mwGfx::MwFormat colorFormat) : colorFormat_(colorFormat) {}

SkyRoutine::~SkyRoutine() = default;

// May give null; update and buildTechniqueWrites test for that before they use it.
RenderResourceManager* SkyRoutine::resourceManager() const {
    return getRendererResourceManager(renderer_);
}

glm::mat4 SkyRoutine::computeSkyMatrix(glm::mat4 const& projection, glm::mat4 const& view) {
    // Column 3 holds the view's translation. With it cleared, a camera at (100, 0, 0) gets the
    // same matrix as one at the origin with the same rotation, so the sky never shifts or comes
    // closer as the camera moves.
    glm::mat4 rotationOnly = view;
    rotationOnly[3][0] = 0.0f;
    rotationOnly[3][1] = 0.0f;
    rotationOnly[3][2] = 0.0f;
    return glm::inverse(projection * rotationOnly);
}

void SkyRoutine::initialize(RenderRoutineInitContext const& context) {
    renderer_ = context.renderer;
    commandGroup_ = context.commandGroup;
    executionPipeline_ = context.executionPipeline;

    // The array order defines the slot numbers: depth first for kDepthSlot, colour second for
    // kColorSlot. Swapping the entries without the constants would connect the scene's images to
    // the wrong attachments.
    mwGfx::FrameGraphResourceDefinition const slots[2] = {
        mwCreateImageDefinition("SkyRoutine depth target", mwGfx::MW_SHADER_STAGE_FRAGMENT,
                                mwGfx::MW_ACCESS_WRITE, mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT,
                                mwGfx::MW_IMAGE_TYPE_2D, mwGfx::MW_FORMAT_D32_FLOAT, context.renderWidth,
                                context.renderHeight, 1, 1, 1),
        mwCreateImageDefinition("SkyRoutine color target", mwGfx::MW_SHADER_STAGE_FRAGMENT,
                                mwGfx::MW_ACCESS_WRITE, mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT,
                                mwGfx::MW_IMAGE_TYPE_2D, colorFormat_, context.renderWidth,
                                context.renderHeight, 1, 1, 1),
    };
    pass_.renderNode = mwCreateRenderNode(commandGroup_, "Sky routine", slots, 2);

    mwGfx::MwColorBlendAttachmentState attachment;
    // Without blending the sky replaces the colour wherever the depth test passes.
    attachment.blendEnable = false;
    attachment.colorWriteMask = 15;
    RenderUtility::fillDefaultRenderTechniqueDescription(pass_.description, float(context.renderWidth),
                                                         float(context.renderHeight), &attachment, 1);
    // The sky lies at the far plane: it shows only where the scene left the cleared depth.
    pass_.description.depthStencil.depthWriteEnable = false;

    RenderUtility::requestMappableBuffer(context.resourcePool, kSkyMatrixSize, skyMatrixBuffer_,
                                         mwGfx::MW_BUFFER_USAGE_UNIFORM);
    // May stay null; postInitialize then reports the failure and deinitialize skips the release of
    // the pass.
    utility_ = renderer_ != nullptr ? renderer_->getPostProcessUtility() : nullptr;
}

// Called with utility_ known to be non-null, since the sampler is taken from it unchecked:
// postInitialize tests it first, and refreshSkyTexture gets here only when ready_ is set. On
// failure both output parameters are left untouched.
bool SkyRoutine::buildTechniqueWrites(RenderUtility::DescriptorSetBufferUpdate& buffer,
                                      RenderUtility::DescriptorSetImageUpdate& image) const {
    RenderResourceManager* manager = resourceManager();
    SharedPtr<Texture> sky =
        manager != nullptr ? manager->getTextureWithSemantic(TEXTURE_SEMANTIC_SKY) : SharedPtr<Texture>();
    ImageView* view = sky ? sky->getImageView() : nullptr;
    // One test covers three cases: no resource manager, no texture with the sky semantic, and a
    // texture without an image view.
    if (view == nullptr) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                            "SkyRoutine: no sky texture (texture semantic 0); the sky cannot "
                                            "be set up.");
        return false;
    }
    buffer.binding = 0;
    buffer.buffer = skyMatrixBuffer_.buffer;
    buffer.range = skyMatrixBuffer_.size;
    buffer.offset = 0;
    buffer.descriptorType = mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER;
    image.binding = 1;
    image.entries.assign(1, {view->getMwImageView(), utility_->getSamplerLinearClamp()->getMwSampler()});
    return true;
}

void SkyRoutine::postInitialize(SharedDataSink&) {
    ready_ = false;
    // Failure is assumed up front so that the early returns below leave it set; only a successful
    // pass set-up at the end clears it.
    setupFailed_ = true;
    if (utility_ == nullptr) {
        mwCommon::Logger::getInstance().Log(
            mwCommon::Logger::Error, kLogLimit,
            "SkyRoutine: the renderer has no fullscreen-pass utility; the sky cannot be set up.");
        return;
    }
    RenderUtility::DescriptorSetBufferUpdate buffer;
    RenderUtility::DescriptorSetImageUpdate image;
    // Both are looked for, so that one run names everything the scene lacks.
    SharedPtr<Effect> effect = findEffectForRoutine(resourceManager(), s_routineID, kEffectName);
    bool const haveTexture = buildTechniqueWrites(buffer, image);
    if (!effect || !haveTexture) {
        return;
    }
    pass_.effect = effect.get();
    ready_ = utility_->fullscreenPassPostInitialize(pass_, &buffer, 1, &image, 1);
    if (!ready_) {
        mwCommon::Logger::getInstance().Log(mwCommon::Logger::Error, kLogLimit,
                                            "SkyRoutine: the sky cannot be drawn with the effect \"%s\".",
                                            kEffectName);
    }
    setupFailed_ = !ready_;
}

// Has an effect only after a successful postInitialize. If the texture is gone or the rewrite
// fails, ready_ drops and execute stops drawing; later calls then return at once, so only another
// postInitialize can bring the sky back. setupFailed_ is not changed here.
void SkyRoutine::refreshSkyTexture() {
    if (!ready_) {
        return;
    }
    RenderUtility::DescriptorSetBufferUpdate buffer;
    RenderUtility::DescriptorSetImageUpdate image;
    if (!buildTechniqueWrites(buffer, image)) {
        ready_ = false;
        return;
    }
    ready_ = utility_->fullscreenPassUpdateTechniqueDescriptor(pass_, &buffer, 1, &image, 1);
}

void SkyRoutine::deinitialize() {
    if (utility_ != nullptr) {
        // Runs before the node pointer is cleared below, so the utility still receives the pass
        // complete with its node.
        utility_->deinitializeFullscreenPass(pass_, commandGroup_);
    }
    pass_.renderNode = nullptr;
    ready_ = false;
    setupFailed_ = false;
}

// The semantic alone picks the slot. Anything other than depth or colour is logged and connects
// nothing.
void SkyRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                          RenderRoutineInput const& input) {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        createEdgeOrSetImageClear(executionPipeline_, input, pass_.renderNode, kDepthSlot);
        return;
    case RenderRoutineDependencySemantic::Color:
        createEdgeOrSetImageClear(executionPipeline_, input, pass_.renderNode, kColorSlot);
        return;
    default:
        logCaseNotHandled(*this, "setInput", definition);
        return;
    }
}

// Returns the same two slots that setInput fills, so a routine that takes these outputs is linked
// to the images after the sky has been drawn into them. An unhandled semantic is logged and yields
// an empty output.
RenderRoutineOutput SkyRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        return {NodeSubresource(Node(pass_.renderNode), kDepthSlot, ImageSubresource{0, 0})};
    case RenderRoutineDependencySemantic::Color:
        return {NodeSubresource(Node(pass_.renderNode), kColorSlot, ImageSubresource{0, 0})};
    default:
        logCaseNotHandled(*this, "getOutput", definition);
        return {};
    }
}

// Does not look at ready_, so the matrix is written even while the pass is not drawn. Only the
// first view counts; further views are ignored.
void SkyRoutine::update(RenderRoutineUpdateContext const& context) {
    if (skyMatrixBuffer_.buffer == nullptr || context.viewCount == 0 || context.views[0] == nullptr) {
        return;
    }
    RenderResourceManager* manager = resourceManager();
    if (manager == nullptr) {
        return;
    }
    ViewSetup const& view = *context.views[0];
    glm::mat4 const matrix = computeSkyMatrix(view.projection, view.view);
    void* target = gfx().mwMapBufferForThisFrame(manager->getGPUResourceManager(), skyMatrixBuffer_.buffer);
    if (target != nullptr) {
        // glm stores the four columns contiguously, so 16 floats of 4 bytes make up the 64 bytes
        // copied. If mapping gave null, this frame's write is skipped.
        std::memcpy(target, &matrix[0][0], kSkyMatrixSize);
    }
}

void SkyRoutine::execute() {
    // ready_ also stands in for a null test of utility_, because postInitialize sets it only after
    // finding the utility present.
    if (ready_) {
        utility_->fullscreenPassExecute(pass_, false, nullptr);
    }
}

} // namespace mwRenderer
