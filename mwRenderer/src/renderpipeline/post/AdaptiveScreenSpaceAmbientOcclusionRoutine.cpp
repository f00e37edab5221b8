/*
 * Computes ambient occlusion at half resolution and multiplies it onto a full-resolution target.
 * Depth is split into interleaved parts, each with its own calculate pass and blur chain, and the
 * apply pass reads the results as layers of one array image. createPasses fixes the part count and
 * slot layout from the preset, and the dependencies, bindings and constant buffers all rely on
 * them. With indirect lighting the occlusion darkens that light, which a composite pass then adds
 * to the colour; otherwise it darkens the colour directly. update rewrites the constants from the
 * first view.
 */
#include "mwRenderer/src/renderpipeline/post/AdaptiveScreenSpaceAmbientOcclusionRoutine.h"

#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/RenderResourceGfx.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/renderpipeline/post/PostPassSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mwRenderer {

namespace {

constexpr char kDeinterleaveName[] = "ASSAO deinterleave";
constexpr char kMipName[] = "ASSAO generate mip pass";
constexpr char kCalculateName[] = "ASSAO calculate AO";
constexpr char kBlurName[] = "ASSAO deinterleave blur";
constexpr char kApplyName[] = "ASSAO Apply";
constexpr char kApplyInputName[] = "ASSAO Apply input";
constexpr char kCompositeName[] = "ASSAO composite indirect light accumulation";

// Slots are numbered with the targets first, so in a pass with one target the first input is slot
// 1.
constexpr std::uint64_t kTarget = 0;
constexpr std::uint64_t kInput = 1;
// Calculate passes: one target, then depth and normals.
constexpr std::uint64_t kCalculateDepthSlot = 1;
constexpr std::uint64_t kCalculateNormalsSlot = 2;

// Fifths of one part's step in shuffled order. Added to the part number they give part 1 the
// values 1.0, 1.2, 1.8, 1.6 and 1.4, so no two parts share a rotation.
constexpr float kSubPassOffsets[5] = {0.0f, 0.2f, 0.8f, 0.6f, 0.4f};

} // namespace

char const* const AdaptiveScreenSpaceAmbientOcclusionRoutine::s_routineID = "AdaptiveScreenSpaceAmbientOcclusionRoutine";

// The cases set just what differs from the struct's defaults, and an unlisted preset gets those
// defaults unchanged. Pass creation and the constants both read this table, so an edit here
// reaches both.
ASSAOPresetSettings assaoPresetSettings(ASSAOQualityPreset preset) {
    ASSAOPresetSettings s;
    switch (preset) {
    case ASSAO_QUALITY_LOWEST:
        s.partCount = 2;
        s.blurEffect = "ASSAOBlurEdgeIgnorant";
        s.blurLinearClamp = true;
        s.applyEffect = "ASSAOApplyEdgeIgnorantHalf";
        // The product 1.8 is the multiple of the effect radius whose reciprocal goes into
        // effectSamplingRadiusNearLimitRec.
        s.nearLimitFactor = 1.2f * 1.5f;
        s.radiusScale = 0.8f;
        break;
    case ASSAO_QUALITY_LOW:
        s.blurEffect = "ASSAOBlurEdgeIgnorant";
        s.blurLinearClamp = true;
        s.applyEffect = "ASSAOApplyEdgeIgnorant";
        s.nearLimitFactor = 1.2f * 1.5f;
        break;
    case ASSAO_QUALITY_MEDIUM:
        s.calculateEffect = "ASSAOCalculateAOQualityMedium";
        // The two counts add up: 1 wide and 2 regular blurs make a chain of 3 passes for each
        // part.
        s.wideBlurCount = 1;
        s.regularBlurCount = 2;
        break;
    case ASSAO_QUALITY_HIGH:
        // Turns on the mip passes, which fill the levels above 0 of the calculate passes' depth
        // input.
        s.depthMips = true;
        s.calculateEffect = "ASSAOCalculateAOQualityHigh";
        s.wideBlurCount = 4;
        s.regularBlurCount = 2;
        break;
    default:
        break;
    }
    return s;
}

ASSAOConstantsBuffer makeASSAOConstants(ASSAOParameters const& p, ASSAOQualityPreset preset, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t halfWidth, std::uint32_t halfHeight,
                                        glm::mat4 const& projection, glm::mat4 const& view) {
    ASSAOPresetSettings const settings = assaoPresetSettings(preset);
    // Sizes of 0 count as 1, which keeps the pixel sizes below finite.
    float const W = float(std::max(width, 1u));
    float const H = float(std::max(height, 1u));
    float const w = float(std::max(halfWidth, 1u));
    float const h = float(std::max(halfHeight, 1u));
    ASSAOConstantsBuffer c{};
    c.viewportPixelSize[0] = 1.0f / W;
    c.viewportPixelSize[1] = 1.0f / H;
    c.halfViewportPixelSize[0] = 1.0f / w;
    c.halfViewportPixelSize[1] = 1.0f / h;
    c.depthUnpackConsts[0] = -projection[3][2];
    c.depthUnpackConsts[1] = projection[2][2];
    // Both depth constants must have the same sign, whatever the projection's handedness. With
    // projection[3][2] = -0.2 and projection[2][2] = -1.002 they start as 0.2 and -1.002; the
    // product is negative, so the second becomes 1.002.
    if (c.depthUnpackConsts[0] * c.depthUnpackConsts[1] < 0.0f) {
        c.depthUnpackConsts[1] = -c.depthUnpackConsts[1];
    }
    // In a symmetric perspective projection these diagonal entries are the reciprocals of the
    // half-angle tangents: a 90 degree vertical field of view has projection[1][1] = 1 and so ty =
    // 1.
    float const tx = 1.0f / PostProcessRoutine::guardedDivisor(projection[0][0]);
    float const ty = 1.0f / PostProcessRoutine::guardedDivisor(projection[1][1]);
    c.cameraTanHalfFOV[0] = tx;
    c.cameraTanHalfFOV[1] = ty;
    // The inverse of the platform-NDC-to-texture mapping: scale (2, -2), translation (-1, 1).
    c.ndcToViewMul[0] = tx * 2.0f;
    // Texture v runs down while view y runs up, hence the negative scale: together with
    // ndcToViewAdd, v = 0 gives ty, 0.5 gives 0 and 1 gives -ty.
    c.ndcToViewMul[1] = ty * -2.0f;
    c.ndcToViewAdd[0] = tx * -1.0f;
    c.ndcToViewAdd[1] = ty * 1.0f;
    c.viewport2xPixelSize[0] = 2.0f / W;
    c.viewport2xPixelSize[1] = 2.0f / H;
    c.viewport2xPixelSizeQuarter[0] = 0.5f / W;
    c.viewport2xPixelSizeQuarter[1] = 0.5f / H;

    float radius = std::clamp(p.effectRad, 0.0f, 100000.0f);
    // Scaled after the clamp: on the lowest preset a radius of 1.5 becomes 1.2.
    radius *= settings.radiusScale;
    c.effectRadius = radius;
    // A multiplier of 1 gives 4.3; from about 2.33 upwards the limit of 10 holds.
    c.effectShadowStrength = std::clamp(p.shadowMultiplier * 4.3f, 0.0f, 10.0f);
    c.effectShadowPow = std::clamp(p.shadowPower, 0.0f, 10.0f);
    c.effectShadowClamp = std::clamp(p.shadowClamp, 0.0f, 1.0f);
    // Equal fade distances or a zero radius would put inf or NaN into the constants.
    float const fadeRange = PostProcessRoutine::guardedDivisor(p.fadeOutTo - p.fadeOutFrom);
    // Factor and summand of a line that is 1 at fadeOutFrom and 0 at fadeOutTo. For 50 and 300
    // they are -0.004 and 1.2: distance 50 gives -0.2 + 1.2 = 1, distance 300 gives -1.2 + 1.2 =
    // 0.
    c.effectFadeOutMul = -1.0f / fadeRange;
    c.effectFadeOutAdd = p.fadeOutFrom / fadeRange + 1.0f;
    c.effectHorizonAngleThreshold = std::clamp(p.horizonAngleThreshold, 0.0f, 1.0f);
    // Takes the radius as set in the parameters, before the clamp and the preset's scale. With ty
    // = 0.5, a radius of 1 and a factor of 1.8 the result is about 0.278.
    c.effectSamplingRadiusNearLimitRec = ty / PostProcessRoutine::guardedDivisor(p.effectRad * settings.nearLimitFactor);
    c.depthPrecisionOffsetMod = 0.9992f;
    c.negRecEffectRadius = -1.0f / PostProcessRoutine::guardedDivisor(radius);
    // Maps stored normals from [0, 1] to [-1, 1]: 0 becomes -1, 0.5 becomes 0 and 1 becomes 1.
    c.normalsUnpackMul = 2.0f;
    c.normalsUnpackAdd = -1.0f;
    // Inverted, so full sharpness gives 0; a sharpness of 0.98 gives 0.02.
    c.invSharpness = std::clamp(1.0f - p.sharpness, 0.0f, 1.0f);
    c.detailAOStrength = p.detailAOShadowStrength;
    // The view matrix applies first, then z is negated: a direction with view-space z of -1, away
    // from a camera looking down -z, ends up with z = 1.
    c.normalsWorldToViewspaceMatrix = glm::mat4(glm::vec4(1, 0, 0, 0), glm::vec4(0, 1, 0, 0), glm::vec4(0, 0, -1, 0),
                                                glm::vec4(0, 0, 0, 1)) *
                                      view;
    return c;
}

AdaptiveScreenSpaceAmbientOcclusionRoutine::AdaptiveScreenSpaceAmbientOcclusionRoutine(mwGfx::MwFormat format,
                                                                                       bool indirectLighting,
                                                                                       ASSAOQualityPreset preset)
    : PostProcessRoutine(format), preset_(preset), indirectLighting_(indirectLighting) {}

void AdaptiveScreenSpaceAmbientOcclusionRoutine::createPasses() {
    std::uint32_t const width = atLeastOne(renderWidth_);
    std::uint32_t const height = atLeastOne(renderHeight_);
    // Rounded up so that an odd last column or row still has a half-resolution pixel: 1081 gives
    // 541, 1080 gives 540.
    halfWidth_ = (width + 1) / 2;
    halfHeight_ = (height + 1) / 2;
    settings_ = assaoPresetSettings(preset_);
    partCount_ = settings_.partCount;
    depthMips_ = settings_.depthMips;
    wideBlurCount_ = settings_.wideBlurCount;
    regularBlurCount_ = settings_.regularBlurCount;

    std::uint32_t const depthFormat = mwGfx::MW_FORMAT_R16_FLOAT;
    std::uint32_t const aoFormat = mwGfx::MW_FORMAT_RG8_UNORM;

    PassShape deinterleave;
    deinterleave.name = kDeinterleaveName;
    deinterleave.width = halfWidth_;
    deinterleave.height = halfHeight_;
    // One pass writes the parts side by side, each to its own target, in slots 0 to partCount_ -
    // 1.
    deinterleave.outputCount = partCount_;
    deinterleave.formats = {depthFormat};
    deinterleave.withTexCoords = false;
    createPass(deinterleave_, deinterleave);

    if (depthMips_) {
        // k is the mip level and mips_[k - 1] the pass that writes it. Each level halves the one
        // before: a half width of 960 gives 480 at level 1 and 240 at level 2, with 1 as the
        // smallest size.
        for (std::uint32_t k = 1; k <= kMipPassCount; ++k) {
            PassShape mip;
            mip.name = kMipName;
            mip.width = postpass::shiftAtLeastOne(halfWidth_, k);
            mip.height = postpass::shiftAtLeastOne(halfHeight_, k);
            mip.inputCount = partCount_;
            mip.outputCount = partCount_;
            mip.formats = {depthFormat};
            mip.withTexCoords = false;
            createPass(mips_[k - 1], mip);
        }
    }

    for (std::uint32_t i = 0; i < partCount_; ++i) {
        PassShape calculate;
        calculate.name = kCalculateName;
        calculate.width = halfWidth_;
        calculate.height = halfHeight_;
        calculate.inputCount = 2;
        calculate.formats = {aoFormat};
        calculate.withTexCoords = false;
        createPass(calculate_[i], calculate);
        // Built at its final length before createPass fills the elements, so none of them is moved
        // by later growth.
        blurs_[i] = std::vector<FullscreenPass>(wideBlurCount_ + regularBlurCount_);
        for (FullscreenPass& blur : blurs_[i]) {
            PassShape shape;
            shape.name = kBlurName;
            shape.width = halfWidth_;
            shape.height = halfHeight_;
            shape.formats = {aoFormat};
            createPass(blur, shape);
        }
    }

    // The target is multiplied by the occlusion and keeps its alpha.
    PassShape apply;
    apply.name = kApplyName;
    apply.width = width;
    apply.height = height;
    // The input is an array image with one layer for each part, which lets setupPassDependencies
    // route each blur chain to its own layer.
    apply.inputDefinitions = {mwCreateImageDefinition(kApplyInputName, mwGfx::MW_SHADER_STAGE_FRAGMENT,
                                                      mwGfx::MW_ACCESS_READ, mwGfx::MW_IMAGE_USAGE_SAMPLED,
                                                      mwGfx::MW_IMAGE_TYPE_2D_ARRAY, aoFormat, halfWidth_, halfHeight_,
                                                      1, partCount_, 1)};
    // The source factor is zero and the destination factor the source colour: a target value of
    // 0.8 under an occlusion value of 0.5 becomes 0.4.
    apply.blends = {postpass::blendState(true, postpass::kBlendZero, postpass::kBlendSourceColor, postpass::kBlendZero,
                                         postpass::kBlendOne)};
    createPass(apply_, apply);

    if (indirectLighting_) {
        PassShape composite;
        composite.name = kCompositeName;
        composite.width = width;
        composite.height = height;
        // Adds the darkened indirect light to what the colour target already holds.
        composite.additiveBlend = true;
        createPass(composite_, composite);
    }

    // Needs partCount_, and the dependencies below need the render nodes of the passes created
    // above.
    createASSAOParamsBuffer(resourcePool_);
    setupPassDependencies();

    // Slot partCount_ is the first one after the targets, that is, the full-resolution depth
    // input. It serves as the output as well, so depth passes through to later routines.
    addInputSlot(RenderRoutineDependencySemantic::Depth, 0, deinterleave_, partCount_);
    addOutputSlot(RenderRoutineDependencySemantic::Depth, 0, deinterleave_, partCount_);
    // The colour chain runs through the last pass that writes colour: the composite when indirect
    // light is kept apart, otherwise the apply pass.
    FullscreenPass const& colorTarget = indirectLighting_ ? composite_ : apply_;
    addInputSlot(RenderRoutineDependencySemantic::Color, 0, colorTarget, kTarget);
    addOutputSlot(RenderRoutineDependencySemantic::Color, 0, colorTarget, kTarget);
    if (indirectLighting_) {
        addInputSlot(RenderRoutineDependencySemantic::IndirectLighting, 0, apply_, kTarget);
    }
    // Registered in both modes; without the indirect-lighting flag it names the same slot as the
    // Color output.
    addOutputSlot(RenderRoutineDependencySemantic::IndirectLighting, 0, apply_, kTarget);
    for (std::uint32_t i = 0; i < partCount_; ++i) {
        // The one normals input is registered for each part, because every calculate pass samples
        // the normals itself.
        addInputSlot(RenderRoutineDependencySemantic::Normals, 0, calculate_[i], kCalculateNormalsSlot);
    }
}

void AdaptiveScreenSpaceAmbientOcclusionRoutine::createASSAOParamsBuffer(ResourcePool* pool) {
    RenderUtility::requestMappableBuffer(pool, sizeof(ASSAOConstantsBuffer), constants_, mwGfx::MW_BUFFER_USAGE_UNIFORM);
    // Each part has a buffer of its own because its rotations and pixel offset differ from the
    // other parts'.
    for (std::uint32_t i = 0; i < partCount_; ++i) {
        RenderUtility::requestMappableBuffer(pool, sizeof(ASSAOConstantsBufferPerPass), partConstants_[i],
                                             mwGfx::MW_BUFFER_USAGE_UNIFORM);
    }
}

void AdaptiveScreenSpaceAmbientOcclusionRoutine::setupPassDependencies() {
    mwGfx::_MwExecutionPipeline* p = executionPipeline_;
    for (std::uint32_t i = 0; i < partCount_; ++i) {
        mwGfx::MwRenderNode* calculate = calculate_[i].renderNode;
        // Fills level 0 of the calculate pass's depth input; the mip passes below fill level k of
        // the same slot.
        postpass::connect(p, deinterleave_.renderNode, i, calculate, kCalculateDepthSlot, 0, 0);
        if (depthMips_) {
            // Mip passes: the parts' targets first, then their inputs.
            postpass::connect(p, deinterleave_.renderNode, i, mips_[0].renderNode, partCount_ + i, 0, 0);
            for (std::uint32_t k = 1; k <= kMipPassCount; ++k) {
                postpass::connect(p, mips_[k - 1].renderNode, i, calculate, kCalculateDepthSlot, 0, k);
                // Each mip pass feeds the next one, and the last has no successor. Going past it
                // would index beyond mips_.
                if (k < kMipPassCount) {
                    postpass::connect(p, mips_[k - 1].renderNode, i, mips_[k].renderNode, partCount_ + i, 0, 0);
                }
            }
        }
        // The chain starts at the calculate pass, so with no blur passes the raw occlusion goes
        // straight to the apply pass.
        mwGfx::MwRenderNode* last = calculate;
        for (FullscreenPass const& blur : blurs_[i]) {
            postpass::connect(p, last, kTarget, blur.renderNode, kInput, 0, 0);
            last = blur.renderNode;
        }
        // Part i arrives in layer i of the apply pass's array input.
        postpass::connect(p, last, kTarget, apply_.renderNode, kInput, i, 0);
    }
    if (indirectLighting_) {
        connectPasses(apply_, kTarget, composite_, kInput);
    }
}

void AdaptiveScreenSpaceAmbientOcclusionRoutine::bindPasses() {
    Sampler* const pointClamp = utility_->getSamplerPointClamp();
    Sampler* const pointMirror = utility_->getSamplerPointMirror();
    Sampler* const linearClamp = utility_->getSamplerLinearClamp();
    RenderUtility::DescriptorSetBufferUpdate const constants = postpass::uniformBinding(0, constants_);

    bindPassExplicit(deinterleave_, partCount_ == 2 ? "ASSAODeinterleaveTwo" : "ASSAODeinterleaveFour", {constants},
                     {slotImage(deinterleave_, partCount_, 1, pointClamp)});
    if (depthMips_) {
        for (FullscreenPass& mip : mips_) {
            std::vector<RenderUtility::DescriptorSetImageUpdate> images;
            for (std::uint32_t i = 0; i < partCount_; ++i) {
                // Inputs follow the targets in the slots, while bindings start at 1 behind the
                // constants: with 4 parts, slots 4 to 7 go to bindings 1 to 4.
                images.push_back(slotImage(mip, partCount_ + i, 1 + i, pointClamp));
            }
            bindPassExplicit(mip, "ASSAOGenerateMip", {constants}, images);
        }
    }
    Sampler* const blurSampler = settings_.blurLinearClamp ? linearClamp : pointMirror;
    for (std::uint32_t i = 0; i < partCount_; ++i) {
        // Binding 1 and the depth image are what set the parts' passes apart; effect, shared
        // constants and normals are the same.
        bindPassExplicit(calculate_[i], settings_.calculateEffect, {constants, postpass::uniformBinding(1, partConstants_[i])},
                         {slotImage(calculate_[i], kCalculateDepthSlot, 2, pointMirror),
                          slotImage(calculate_[i], kCalculateNormalsSlot, 3, pointMirror)});
        for (std::size_t b = 0; b < blurs_[i].size(); ++b) {
            // Wide blurs come first in the chain: with 4 wide and 2 regular ones, passes 0 to 3
            // are wide, and 4 and 5 use the preset's effect.
            char const* effect = b < wideBlurCount_ ? "ASSAOBlurEdgeAwareWide" : settings_.blurEffect;
            bindPassExplicit(blurs_[i][b], effect, {constants}, {slotImage(blurs_[i][b], kInput, 1, blurSampler)});
        }
    }
    // Linear filtering interpolates the half-resolution occlusion between the full-resolution
    // pixels.
    bindPassExplicit(apply_, settings_.applyEffect, {constants}, {slotImage(apply_, kInput, 1, linearClamp)});
    if (indirectLighting_) {
        bindPass(composite_, "textureToTexture");
    }
}

void AdaptiveScreenSpaceAmbientOcclusionRoutine::deinitialize() {
    // The base class runs first, while the blur passes still exist; the lists are emptied
    // afterwards and createPasses builds them again.
    PostProcessRoutine::deinitialize();
    for (std::vector<FullscreenPass>& list : blurs_) {
        list.clear();
    }
}

void AdaptiveScreenSpaceAmbientOcclusionRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                                                          RenderRoutineInput const& input) {
    // Without the indirect-lighting flag there is no indirect light to darken: nothing to connect.
    if (definition.semantic == RenderRoutineDependencySemantic::IndirectLighting && !indirectLighting_) {
        return;
    }
    PostProcessRoutine::setInput(definition, input);
}

void AdaptiveScreenSpaceAmbientOcclusionRoutine::fillSamplePatternRotations(std::uint32_t part, float angleOffset,
                                                                            float radiusScale,
                                                                            ASSAOConstantsBufferPerPass& record) const {
    for (int s = 0; s < 5; ++s) {
        float const t = float(part) + kSubPassOffsets[s];
        // One part is a quarter turn. Part 1 with offset 0.2 has t = 1.2, so with no angle offset
        // it turns by about 1.885 radians (108 degrees) and, with a radius scale of 1, scales by
        // 0.951.
        float const angle = t * 1.5707964f + angleOffset;
        float const scale = (t * 0.07f + 0.867f) * radiusScale;
        float const c = scale * std::cos(angle);
        float const n = -scale * std::sin(angle);
        // Read as a 2x2 matrix this has the determinant -scale * scale, so the pattern is mirrored
        // as well as turned and scaled. Being symmetric, it reads the same by rows and by columns.
        // Part 0 starts with (0.867, 0, 0, -0.867).
        record.patternRotScaleMatrices[s] = glm::vec4(c, n, n, -c);
    }
}

void AdaptiveScreenSpaceAmbientOcclusionRoutine::updateASSAOParamsBuffer(ViewSetup const& view) {
    // Uses the half sizes stored by createPasses, so the pixel sizes in the constants match the
    // targets.
    ASSAOConstantsBuffer const constants = makeASSAOConstants(parameters, preset_, atLeastOne(renderWidth_),
                                                              atLeastOne(renderHeight_), halfWidth_, halfHeight_,
                                                              view.projection, view.view);
    postpass::writeThisFrame(manager_, constants_, &constants, sizeof(constants));
    for (std::uint32_t i = 0; i < partCount_; ++i) {
        ASSAOConstantsBufferPerPass record{};
        fillSamplePatternRotations(i, 0.0f, 1.0f, record);
        // The part's pixel within a 2x2 block: parts 0 to 3 give (0, 0), (1, 0), (0, 1) and (1,
        // 1).
        record.perPassFullResCoordOffset[0] = std::int32_t(i % 2);
        record.perPassFullResCoordOffset[1] = std::int32_t(i / 2);
        postpass::writeThisFrame(manager_, partConstants_[i], &record, sizeof(record));
    }
}

void AdaptiveScreenSpaceAmbientOcclusionRoutine::update(RenderRoutineUpdateContext const& context) {
    // Without a first view there are no matrices to build from, so nothing is written this frame.
    // Further views are ignored.
    if (context.viewCount == 0 || context.views == nullptr || context.views[0] == nullptr) {
        return;
    }
    updateASSAOParamsBuffer(*context.views[0]);
}

} // namespace mwRenderer
