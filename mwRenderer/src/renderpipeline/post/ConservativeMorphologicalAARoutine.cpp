/*
 * Smooths jagged edges in four half-size passes that write full-size storage images, with an
 * optional fifth pass that blends the result onto the colour. Edge pass 0 reads the colour and
 * leaves edge data, a depth image and a colour copy; edge pass 1 and the combine pass refine the
 * edges; the process pass turns them into smoothed pixels. One depth image travels through all
 * four passes and limits where the later ones run. createPasses fixes slots and formats that the
 * postInitialize methods rely on, and update refreshes the constant buffer they share.
 */
#include "mwRenderer/src/renderpipeline/post/ConservativeMorphologicalAARoutine.h"

#include "gfx/RenderNode.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/renderpipeline/post/PostPassSupport.h"

#include <cstring>
#include <string>

namespace mwRenderer {

namespace {

// These values go straight into depthCompareOp and match Vulkan's numbering of the compare
// operations.
constexpr std::uint32_t kCompareLessEqual = 3;
constexpr std::uint32_t kCompareAlways = 7;

// Slots of the four hand-built passes.
constexpr std::uint64_t kDepthSlot = 0;
// Each slot number is the position of a definition in the list given to createHandBuiltPass, so
// reordering a list means changing these too. Edge pass 0 has an extra colour target at 1, which
// moves its storage image and input one place along from those of the other passes.
constexpr std::uint64_t kEdges0ColorTargetSlot = 1;
constexpr std::uint64_t kEdges0StorageSlot = 2;
constexpr std::uint64_t kEdges0InputSlot = 3;
constexpr std::uint64_t kStorageSlot = 1;
constexpr std::uint64_t kInputSlot = 2;
constexpr std::uint64_t kProcessEdgesSlot = 3;
constexpr std::uint64_t kProcessColorSlot = 4;

mwGfx::FrameGraphResourceDefinition imageSlot(std::string const& name, std::uint32_t access, std::uint32_t usage,
                                              std::uint32_t format, std::uint32_t width, std::uint32_t height) {
    return mwCreateImageDefinition(name.c_str(), mwGfx::MW_SHADER_STAGE_FRAGMENT, access, usage,
                                   mwGfx::MW_IMAGE_TYPE_2D, format, width, height, 1, 1, 1);
}

// An input names no format or size of its own; both come from the image connected to the slot.
mwGfx::FrameGraphResourceDefinition inputSlot(std::string const& name) {
    return mwCreateImageDefinition(name.c_str(), mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_READ,
                                   mwGfx::MW_IMAGE_USAGE_SAMPLED, mwGfx::MW_IMAGE_TYPE_2D,
                                   mwGfx::MW_FORMAT_FROM_CONNECTED, 0, 0, 0, 0, 0);
}

} // namespace

char const* const ConservativeMorphologicalAARoutine::s_routineID = "ConservativeMorphologicalAARoutine";

// The process pass writes an RGBA8_UNORM storage image, so only a colour image of that format can
// be its direct target. For other formats the result goes to a separate image and the blend pass
// draws it onto the colour.
ConservativeMorphologicalAARoutine::ConservativeMorphologicalAARoutine(mwGfx::MwFormat format, bool r8Edges)
    : PostProcessRoutine(format), r8Edges_(r8Edges), blendPass_(format != mwGfx::MW_FORMAT_RGBA8_UNORM) {}

// New values reach the shaders at the next update. createPasses resets the constants to their
// defaults, so call this after the passes have been created.
void ConservativeMorphologicalAARoutine::setParams(glm::vec3 const& lumaWeights, float colorThreshold,
                                                   float nonDominantEdgeRemoval) {
    constants_.lumaWeights = glm::vec4(lumaWeights, 0.0f);
    constants_.colorThreshold = colorThreshold;
    constants_.nonDominantEdgeRemoval = nonDominantEdgeRemoval;
}

void ConservativeMorphologicalAARoutine::getParams(glm::vec3& lumaWeights, float& colorThreshold,
                                                   float& nonDominantEdgeRemoval) const {
    lumaWeights = glm::vec3(constants_.lumaWeights);
    colorThreshold = constants_.colorThreshold;
    nonDominantEdgeRemoval = constants_.nonDominantEdgeRemoval;
}

// Runs at creation and again on each update, so the constants follow the render size. The clamp to
// one keeps the divisions finite when a dimension is zero.
void ConservativeMorphologicalAARoutine::updateCMAAConstants() {
    std::uint32_t const width = atLeastOne(renderWidth_);
    std::uint32_t const height = atLeastOne(renderHeight_);
    constants_.oneOverScreenSize[0] = 1.0f / float(width);
    constants_.oneOverScreenSize[1] = 1.0f / float(height);
    constants_.screenSize[0] = width;
    constants_.screenSize[1] = height;
}

// Needs halfWidth_ and halfHeight_ to be set already. Without a colour target the technique has no
// colour attachments and the pass delivers its result through its storage image alone.
void ConservativeMorphologicalAARoutine::createHandBuiltPass(FullscreenPass& pass, char const* name,
                                                             std::vector<mwGfx::FrameGraphResourceDefinition> const& slots,
                                                             bool colorTarget, std::uint32_t depthCompare,
                                                             bool depthWrite) {
    pass.renderNode = mwCreateRenderNode(commandGroup_, name, slots.data(), slots.size());
    mwGfx::MwColorBlendAttachmentState const off = postpass::blendState(false, 1, 0, 1, 0);
    RenderUtility::fillDefaultRenderTechniqueDescription(pass.description, float(halfWidth_), float(halfHeight_), &off,
                                                         colorTarget ? 1 : 0);
    // The test stays enabled even for passes that only want to write depth, because Vulkan writes
    // no depth while the test is off. Such passes use the always-true comparison instead.
    pass.description.depthStencil.depthTestEnable = 1;
    pass.description.depthStencil.depthWriteEnable = depthWrite ? 1 : 0;
    pass.description.depthStencil.depthCompareOp = depthCompare;
    addHandBuiltPass(pass, false);
}

void ConservativeMorphologicalAARoutine::createPasses() {
    std::uint32_t const width = atLeastOne(renderWidth_);
    std::uint32_t const height = atLeastOne(renderHeight_);
    // Rounding up lets the last half-size pixel cover an odd final column or row: a width of 1921
    // gives 961, where plain halving would give 960 and miss a column.
    halfWidth_ = (width + 1) >> 1;
    halfHeight_ = (height + 1) >> 1;
    constants_ = CMAAConstants{};
    updateCMAAConstants();

    // The same flag picks the R8 effects in the postInitialize methods for edge pass 1 and the
    // combine pass, so image format and effect have to change together.
    std::uint32_t const edgeFormat = r8Edges_ ? mwGfx::MW_FORMAT_R8_UNORM : mwGfx::MW_FORMAT_RGBA8_UNORM;
    std::uint32_t const w = mwGfx::MW_ACCESS_WRITE;
    std::uint32_t const depthUsage = mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT;
    std::uint32_t const storage = mwGfx::MW_IMAGE_USAGE_STORAGE;
    std::uint32_t const depth = mwGfx::MW_FORMAT_D32_FLOAT;

    std::string const e0 = "CMAA edge pass 0";
    // Overwrites depth everywhere it draws, whatever the image held before. Edge pass 1 then tests
    // against that depth without changing it.
    createHandBuiltPass(edges0_, e0.c_str(),
                        {imageSlot(e0 + " depth target", w, depthUsage, depth, halfWidth_, halfHeight_),
                         imageSlot(e0 + " color target", w, mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT,
                                   mwGfx::MW_FORMAT_RGBA8_UINT, halfWidth_, halfHeight_),
                         imageSlot(e0 + " output", w, storage, mwGfx::MW_FORMAT_RGBA8_UNORM, width, height),
                         inputSlot(e0 + " input")},
                        true, kCompareAlways, true);
    std::string const e1 = "CMAA edge pass 1";
    createHandBuiltPass(edges1_, e1.c_str(),
                        {imageSlot(e1 + " depth target", w, depthUsage, depth, halfWidth_, halfHeight_),
                         imageSlot(e1 + " output", w, storage, edgeFormat, width, height), inputSlot(e1 + " input")},
                        false, kCompareLessEqual, false);
    std::string const c = "CMAA edge combine pass";
    // Writes the depth afresh with an always-true test, replacing the mask edge pass 1 used with
    // the one the process pass tests against.
    createHandBuiltPass(combine_, c.c_str(),
                        {imageSlot(c + " depth target", w, depthUsage, depth, halfWidth_, halfHeight_),
                         imageSlot(c + " output", w, storage, edgeFormat, width, height), inputSlot(c + " input")},
                        false, kCompareAlways, true);
    // A fifth slot beyond the edge images: the colour copy edge pass 0 makes, which the blend reads
    // (the output may be a zero-cleared image, or the colour itself bound for writing).
    std::string const p = "CMAA process and apply pass";
    // The three inputs share one name and are told apart only by position: 2 is the combined
    // edges, 3 the output of edge pass 1, 4 the colour copy.
    createHandBuiltPass(process_, p.c_str(),
                        {imageSlot(p + " depth target", w, depthUsage, depth, halfWidth_, halfHeight_),
                         imageSlot(p + " output", w, storage, mwGfx::MW_FORMAT_RGBA8_UNORM, width, height),
                         inputSlot(p + " input"), inputSlot(p + " input"), inputSlot(p + " input")},
                        false, kCompareLessEqual, false);

    mwGfx::_MwExecutionPipeline* pipe = executionPipeline_;
    postpass::connect(pipe, edges0_.renderNode, kDepthSlot, edges1_.renderNode, kDepthSlot, 0, 0);
    postpass::connect(pipe, edges0_.renderNode, kEdges0ColorTargetSlot, edges1_.renderNode, kInputSlot, 0, 0);
    postpass::connect(pipe, edges1_.renderNode, kDepthSlot, combine_.renderNode, kDepthSlot, 0, 0);
    postpass::connect(pipe, edges1_.renderNode, kStorageSlot, combine_.renderNode, kInputSlot, 0, 0);
    postpass::connect(pipe, combine_.renderNode, kDepthSlot, process_.renderNode, kDepthSlot, 0, 0);
    postpass::connect(pipe, combine_.renderNode, kStorageSlot, process_.renderNode, kInputSlot, 0, 0);
    // The source is the combine pass's input, not its output, so the image from edge pass 1 is
    // handed on and the process pass sees it beside the combined edges.
    postpass::connect(pipe, combine_.renderNode, kInputSlot, process_.renderNode, kProcessEdgesSlot, 0, 0);
    postpass::connect(pipe, edges0_.renderNode, kEdges0StorageSlot, process_.renderNode, kProcessColorSlot, 0, 0);
    mwGfx::MwClearValue const zero = mwCreateColorClearUint(0, 0, 0, 0);
    // Edge pass 1 draws only where the depth test passes, so the pixels it skips must already read
    // as zero, meaning no edge, when the combine pass samples them.
    setNodeImageResourceClear(pipe, edges1_.renderNode, kStorageSlot, zero);

    if (blendPass_) {
        // Pixels the process pass leaves alone keep alpha 0, and the blend then returns the colour
        // unchanged: 0 of the source plus 1 of the target. An alpha of 0.25 would mix a quarter of
        // the new pixel with three quarters of the old.
        setNodeImageResourceClear(pipe, process_.renderNode, kStorageSlot, zero);
        // The blended pixels over the colour by their alpha; the colour's alpha stays.
        PassShape blend;
        blend.name = "CMAA blend apply";
        blend.width = width;
        blend.height = height;
        blend.blends = {postpass::blendState(true, postpass::kBlendSourceAlpha, postpass::kBlendOneMinusSourceAlpha,
                                             postpass::kBlendZero, postpass::kBlendOne)};
        createPass(blend_, blend);
        connectPasses(process_, kStorageSlot, blend_, kFirstInputSlot);
    }

    // The buffer has to exist before bindPasses, where all four hand-built passes bind it at 0.
    RenderUtility::requestMappableBuffer(resourcePool_, sizeof(CMAAConstants), constantBuffer_,
                                         mwGfx::MW_BUFFER_USAGE_UNIFORM);

    addInputSlot(RenderRoutineDependencySemantic::Color, 0, edges0_, kEdges0InputSlot);
    // The incoming colour feeds both edge pass 0 and the final target, and the same slot is the
    // output, so the image is changed in place. This is why the process pass reads the copy rather
    // than the colour it may be writing.
    FullscreenPass const& target = blendPass_ ? blend_ : process_;
    std::uint64_t const targetSlot = blendPass_ ? kRenderTargetSlot : kStorageSlot;
    addInputSlot(RenderRoutineDependencySemantic::Color, 0, target, targetSlot);
    addOutputSlot(RenderRoutineDependencySemantic::Color, 0, target, targetSlot);
}

RenderUtility::DescriptorSetImageUpdate ConservativeMorphologicalAARoutine::storageImage(FullscreenPass const& pass,
                                                                                     std::uint64_t slot,
                                                                                     std::uint32_t binding) const {
    // Storage images are bound without a sampler.
    RenderUtility::DescriptorSetImageUpdate update = slotImage(pass, slot, binding);
    // Works on a local copy of the update, so the sampler that slotImage filled in is dropped for
    // this binding only.
    for (RenderUtility::DescriptorSetImageUpdate::ImageEntry& entry : update.entries) {
        entry.sampler = nullptr;
    }
    return update;
}

void ConservativeMorphologicalAARoutine::postInitializeEdgePass0() {
    RenderUtility::DescriptorSetBufferUpdate const constants = postpass::uniformBinding(0, constantBuffer_);
    bindPassExplicit(edges0_, "CMAAEdges0", {constants},
                     {slotImage(edges0_, kEdges0InputSlot, 1, utility_->getSamplerPointClamp()),
                      storageImage(edges0_, kEdges0StorageSlot, 2)});
}

void ConservativeMorphologicalAARoutine::postInitializeEdgePass1() {
    RenderUtility::DescriptorSetBufferUpdate const constants = postpass::uniformBinding(0, constantBuffer_);
    bindPassExplicit(edges1_, r8Edges_ ? "CMAAEdges1R8" : "CMAAEdges1", {constants},
                     {slotImage(edges1_, kInputSlot, 1, utility_->getSamplerPointClamp()),
                      storageImage(edges1_, kStorageSlot, 2)});
}

void ConservativeMorphologicalAARoutine::postInitializeEdgeCombinePass() {
    RenderUtility::DescriptorSetBufferUpdate const constants = postpass::uniformBinding(0, constantBuffer_);
    bindPassExplicit(combine_, r8Edges_ ? "CMAACombineEdgesR8" : "CMAACombineEdges", {constants},
                     {slotImage(combine_, kInputSlot, 1, utility_->getSamplerPointClamp()),
                      storageImage(combine_, kStorageSlot, 2)});
}

// Binding numbers do not follow slot numbers here: the storage image is slot 1 but binding 3. The
// output of edge pass 1 is the one image sampled linearly, so fetches between texels mix
// neighbouring edge values; the others use point sampling.
void ConservativeMorphologicalAARoutine::postInitializeProcessAndApplyPass() {
    RenderUtility::DescriptorSetBufferUpdate const constants = postpass::uniformBinding(0, constantBuffer_);
    bindPassExplicit(process_, "CMAAProcessAndApply", {constants},
                     {slotImage(process_, kInputSlot, 1, utility_->getSamplerPointClamp()),
                      slotImage(process_, kProcessEdgesSlot, 2, utility_->getSamplerLinearClamp()),
                      storageImage(process_, kStorageSlot, 3),
                      slotImage(process_, kProcessColorSlot, 4, utility_->getSamplerPointClamp())});
}

void ConservativeMorphologicalAARoutine::bindPasses() {
    postInitializeEdgePass0();
    postInitializeEdgePass1();
    postInitializeEdgeCombinePass();
    postInitializeProcessAndApplyPass();
    if (blendPass_) {
        bindPassExplicit(blend_, "textureToTexture", {},
                         {slotImage(blend_, kFirstInputSlot, 0, utility_->getSamplerPointClamp())});
    }
}

// The size fields are recomputed before the upload, so this frame's buffer carries the current
// render size together with the latest setParams values.
void ConservativeMorphologicalAARoutine::update(RenderRoutineUpdateContext const&) {
    updateCMAAConstants();
    postpass::writeThisFrame(manager_, constantBuffer_, &constants_, sizeof(constants_));
}

} // namespace mwRenderer
