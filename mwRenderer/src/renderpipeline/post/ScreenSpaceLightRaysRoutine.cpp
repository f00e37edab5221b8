/*
 * Projects the light into the first view once per frame and turns it into a screen position, a
 * depth and an exposure, which drive a chain of fullscreen passes from mask through downsamples
 * and rays to an additive apply. createPasses fixes the drawing order, the edges and the slot
 * table, and bindPasses then attaches the effects. screen_ is the shared state: update fills it
 * before writeParameters copies it into the mask and ray blocks, and execute reads it to decide
 * whether to draw.
 */
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"

#include "foundation/MathConstants.h"
#include "mwRenderer/src/Sampler.h"
#include "mwRenderer/src/renderpipeline/post/PostPassSupport.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace mwRenderer {

namespace {

constexpr char kMaskName[] = "Light Rays generate color mask";
constexpr char kDownsampleName[] = "Light Rays downsample";
constexpr char kRayName[] = "Light Rays generate";
constexpr char kApplyName[] = "Light Rays apply";
constexpr char kMaskEffect[] = "generateLightRayColorMask";
constexpr char kCopyEffect[] = "textureToTexture";
constexpr char kRayEffect[] = "generateLightRays";
// Fullscreen passes: slot 0 the output, then the inputs.
constexpr std::uint64_t kOutputSlot = 0;
constexpr std::uint64_t kMaskDepthSlot = 1;
constexpr std::uint64_t kMaskColorSlot = 2;
// bindPass samples input slot 1, so the image of a single-input pass has to be connected here.
constexpr std::uint64_t kInputSlot = 1;

// 1 / sqrt(x) refined by one Newton step, as the position is computed elsewhere in the engine.
float refinedReciprocalSqrt(float x) {
    float const r = 1.0f / std::sqrt(x);
    return 0.5f * r * (3.0f - x * r * r);
}

// x must not be zero; the callers test their divisor first. For x = 4, r is 0.25 and the step
// returns 0.25 * (2 - 1) = 0.25.
float refinedReciprocal(float x) {
    float const r = 1.0f / x;
    return r * (2.0f - x * r);
}

struct RayRecord {
    float screenPosition[2];
    std::uint32_t sampleCount;
    float density;
    float weight;
    float decay;
    float exposure;
};
// Seven members of four bytes give 28, the block size createPasses requests for the ray pass and
// the number of bytes writeBlock copies.
static_assert(sizeof(RayRecord) == ScreenSpaceLightRaysRoutine::kRayParameterSize);

} // namespace

char const* const ScreenSpaceLightRaysRoutine::s_routineID = "ScreenSpaceLightRaysRoutine";

LightRayScreenState computeLightRayScreenState(ViewSetup const& view, glm::vec3 const& lightVector,
                                               bool isDirection, float exposure) {
    LightRayScreenState state;
    // With w = 0 the view's translation drops out, so a direction is only rotated; with w = 1 the
    // translation applies.
    glm::vec4 const v = view.view * glm::vec4(-lightVector, isDirection ? 0.0f : 1.0f);
    float const lengthSquared = glm::dot(glm::vec3(v), glm::vec3(v));
    // A zero vector points nowhere: no rays.
    if (!(lengthSquared > 0.0f) || !std::isfinite(lengthSquared)) {
        // The default exposure is positive, so it must be zeroed here for execute to skip the
        // passes. NaN and infinite lengths take this path too.
        state.effectiveExposure = 0.0f;
        return state;
    }
    glm::vec3 const n = glm::vec3(v) * refinedReciprocalSqrt(lengthSquared);

    glm::vec4 q = v;
    if (isDirection) {
        float const d = glm::dot(mwMath::forward, n);
        // Stretches n until its forward component reaches the far plane, giving the direction a
        // point that can be projected. When n is sideways or points away from forward, the scale
        // of -1 avoids dividing by a tiny or negative d and uses the mirrored point -n.
        float const scale =
            d > FLT_MIN ? glm::dot(mwMath::forward, mwMath::forward) * view.zFar * refinedReciprocal(d)
                        : -1.0f;
        q = glm::vec4(n * scale, 1.0f);
    }
    glm::vec4 c = view.projection * q;
    // A point with w = 0 has no perspective divide and keeps its undivided coordinates.
    if (c.w != 0.0f) {
        c *= refinedReciprocal(c.w);
    }
    // Fades the rays as the light leaves the view axis: n.z = -0.6 with exposure 0.3 gives 0.18,
    // and n.z of zero or more gives 0.
    state.effectiveExposure = exposure * std::clamp(-n.z, 0.0f, 1.0f);
    state.lightDepth = c.z > 1.0f ? 1.0f : c.z;
    // Maps -1..1 to 0..1 and flips y, since texture coordinates grow downwards. After the divide w
    // is about 1, so x = 0.5, y = 0.5 becomes (0.75, 0.25).
    state.screenPosition = glm::vec2(0.5f * c.x + 0.5f * c.w, -0.5f * c.y + 0.5f * c.w);
    return state;
}

// A count of 0 becomes 1, because createPasses connects the ray pass to the last downsample pass
// and needs one to exist.
ScreenSpaceLightRaysRoutine::ScreenSpaceLightRaysRoutine(mwGfx::MwFormat format,
                                                         unsigned long downsampleCount)
    : PostProcessRoutine(format, "Case not handled!"),
      downsampleCount_(downsampleCount < 1 ? 1 : downsampleCount) {}

void ScreenSpaceLightRaysRoutine::createPasses() {
    std::uint32_t const width = atLeastOne(renderWidth_);
    std::uint32_t const height = atLeastOne(renderHeight_);
    PassShape mask;
    mask.name = kMaskName;
    mask.width = width;
    mask.height = height;
    mask.inputCount = 2;
    mask.parameterSize = kMaskParameterSize;
    createPass(maskPass_, mask);

    // Sized in full before the loop: the base class keeps pointers to the passes, and growing the
    // vector later would move them.
    downsamplePasses_ = std::vector<PostProcessUtility::FullscreenPass>(downsampleCount_);
    std::uint32_t w = width;
    std::uint32_t h = height;
    for (std::size_t i = 0; i < downsamplePasses_.size(); ++i) {
        w = postpass::halveAtLeastOne(w);
        h = postpass::halveAtLeastOne(h);
        PassShape downsample;
        downsample.name = kDownsampleName;
        downsample.width = w;
        downsample.height = h;
        createPass(downsamplePasses_[i], downsample);
        connectPasses(i == 0 ? maskPass_ : downsamplePasses_[i - 1], kOutputSlot, downsamplePasses_[i],
                      kInputSlot);
    }
    // After the loop w and h are the size of the smallest image, which the ray pass also renders
    // at.
    downsampledWidth_ = w;
    downsampledHeight_ = h;

    PassShape rays;
    rays.name = kRayName;
    rays.width = w;
    rays.height = h;
    rays.parameterSize = kRayParameterSize;
    createPass(rayPass_, rays);
    connectPasses(downsamplePasses_.back(), kOutputSlot, rayPass_, kInputSlot);

    // The rays are added onto the colour; the colour image's alpha stays.
    PassShape apply;
    apply.name = kApplyName;
    apply.width = width;
    apply.height = height;
    apply.blends = {postpass::blendState(true, postpass::kBlendOne, postpass::kBlendOne, postpass::kBlendZero,
                                         postpass::kBlendOne)};
    createPass(applyPass_, apply);
    connectPasses(rayPass_, kOutputSlot, applyPass_, kInputSlot);

    // Colour enters twice: index 0 is the image the mask reads, index 1 the image the apply pass
    // blends onto. The depth output is the mask's own depth input handed on, as no pass here
    // writes depth.
    addInputSlot(RenderRoutineDependencySemantic::Depth, 0, maskPass_, kMaskDepthSlot);
    addInputSlot(RenderRoutineDependencySemantic::Color, 0, maskPass_, kMaskColorSlot);
    addInputSlot(RenderRoutineDependencySemantic::Color, 1, applyPass_, kOutputSlot);
    addOutputSlot(RenderRoutineDependencySemantic::Depth, 0, maskPass_, kMaskDepthSlot);
    addOutputSlot(RenderRoutineDependencySemantic::Color, 0, applyPass_, kOutputSlot);
}

// Bound explicitly because bindPass covers only one image and the linear sampler. Point sampling
// keeps depths on either side of an edge from being averaged into a depth that neither surface
// has.
void ScreenSpaceLightRaysRoutine::postInitializeColorMaskPass() {
    Sampler* const point = utility_->getSamplerPointClamp();
    bindPassExplicit(
        maskPass_, kMaskEffect, {parameterBlock(maskPass_, 2)},
        {slotImage(maskPass_, kMaskDepthSlot, 0, point), slotImage(maskPass_, kMaskColorSlot, 1, point)});
}

void ScreenSpaceLightRaysRoutine::postInitializeDownsamplePasses() {
    for (PostProcessUtility::FullscreenPass& pass : downsamplePasses_) {
        bindPass(pass, kCopyEffect);
    }
}

void ScreenSpaceLightRaysRoutine::postInitializeRayGenerationPass() {
    bindPass(rayPass_, kRayEffect);
}

void ScreenSpaceLightRaysRoutine::postInitializeApplyPass() {
    bindPass(applyPass_, kCopyEffect);
}

void ScreenSpaceLightRaysRoutine::bindPasses() {
    postInitializeColorMaskPass();
    postInitializeDownsamplePasses();
    postInitializeRayGenerationPass();
    postInitializeApplyPass();
}

void ScreenSpaceLightRaysRoutine::updateScreenSpacePositionAndExposure(ViewSetup const& view) {
    screen_ = computeLightRayScreenState(view, lightVector_, isDirection_, exposure_);
}

// Replaces the base update because the screen state must be current before the blocks are written.
// Only the first view counts; without one, neither screen_ nor the blocks are touched.
void ScreenSpaceLightRaysRoutine::update(RenderRoutineUpdateContext const& context) {
    if (context.viewCount == 0 || context.views == nullptr || context.views[0] == nullptr) {
        return;
    }
    updateScreenSpacePositionAndExposure(*context.views[0]);
    writeParameters();
}

void ScreenSpaceLightRaysRoutine::writeParameters() {
    writeBlock(maskPass_, screen_.lightDepth);
    RayRecord record;
    record.screenPosition[0] = screen_.screenPosition.x;
    record.screenPosition[1] = screen_.screenPosition.y;
    record.sampleCount = sampleCount_;
    record.density = sampleDensity_;
    record.weight = sampleWeight_;
    record.decay = distanceDecay_;
    // The faded exposure goes to the effect, not the configured exposure_.
    record.exposure = screen_.effectiveExposure;
    writeBlock(rayPass_, record);
}

void ScreenSpaceLightRaysRoutine::execute() {
    // The light at or behind the side of the camera: the colour goes on unchanged.
    if (!(screen_.effectiveExposure > 0.0f)) {
        return;
    }
    PostProcessRoutine::execute();
}

} // namespace mwRenderer
