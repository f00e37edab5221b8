#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"

#include "foundation/MathConstants.h"
#include "gfx/CommandGroup.h"
#include "mwRenderer/src/Renderer.h"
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
constexpr std::uint64_t kInputSlot = 1;

// 1 / sqrt(x) refined by one Newton step, as the position is computed elsewhere in the engine.
float refinedReciprocalSqrt(float x) {
    float const r = 1.0f / std::sqrt(x);
    return 0.5f * r * (3.0f - x * r * r);
}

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
static_assert(sizeof(RayRecord) == ScreenSpaceLightRaysRoutine::kRayParameterSize);

} // namespace

char const* const ScreenSpaceLightRaysRoutine::s_routineID = "ScreenSpaceLightRaysRoutine";

LightRayScreenState computeLightRayScreenState(ViewSetup const& view, glm::vec3 const& lightVector,
                                               bool isDirection, float exposure) {
    LightRayScreenState state;
    glm::vec4 const v = view.view * glm::vec4(-lightVector, isDirection ? 0.0f : 1.0f);
    float const lengthSquared = glm::dot(glm::vec3(v), glm::vec3(v));
    // A zero vector points nowhere: no rays.
    if (!(lengthSquared > 0.0f) || !std::isfinite(lengthSquared)) {
        state.effectiveExposure = 0.0f;
        return state;
    }
    glm::vec3 const n = glm::vec3(v) * refinedReciprocalSqrt(lengthSquared);

    glm::vec4 q = v;
    if (isDirection) {
        float const d = glm::dot(mwMath::forward, n);
        float const scale =
            d > FLT_MIN ? glm::dot(mwMath::forward, mwMath::forward) * view.zFar * refinedReciprocal(d) : -1.0f;
        q = glm::vec4(n * scale, 1.0f);
    }
    glm::vec4 c = view.projection * q;
    if (c.w != 0.0f) {
        c *= refinedReciprocal(c.w);
    }
    state.effectiveExposure = exposure * std::clamp(-n.z, 0.0f, 1.0f);
    state.lightDepth = c.z > 1.0f ? 1.0f : c.z;
    state.screenPosition = glm::vec2(0.5f * c.x + 0.5f * c.w, -0.5f * c.y + 0.5f * c.w);
    return state;
}

ScreenSpaceLightRaysRoutine::ScreenSpaceLightRaysRoutine(mwGfx::MwFormat format, unsigned long downsampleCount)
    : format_(format), downsampleCount_(downsampleCount < 1 ? 1 : downsampleCount) {}

void ScreenSpaceLightRaysRoutine::initialize(RenderRoutineInitContext const& context) {
    renderer_ = context.renderer;
    utility_ = renderer_ != nullptr ? renderer_->getPostProcessUtility() : nullptr;
    commandGroup_ = context.commandGroup;
    executionPipeline_ = context.executionPipeline;
    renderWidth_ = std::max(context.renderWidth, 1u);
    renderHeight_ = std::max(context.renderHeight, 1u);
    if (utility_ == nullptr) {
        return;
    }

    std::uint32_t const format = format_;
    PostProcessUtility::PassInitializationInfo info;
    info.commandGroup = commandGroup_;
    info.formats = &format;
    info.formatCount = 1;
    info.width = renderWidth_;
    info.height = renderHeight_;
    info.parameterPool = context.resourcePool;
    info.parameterBufferSize = kMaskParameterSize;
    utility_->fullscreenPassInitialize(kMaskName, maskPass_, info, 2, false);

    downsamplePasses_ = std::vector<PostProcessUtility::FullscreenPass>(downsampleCount_);
    std::uint32_t w = renderWidth_;
    std::uint32_t h = renderHeight_;
    info.parameterBufferSize = 0;
    for (std::size_t i = 0; i < downsamplePasses_.size(); ++i) {
        w = postpass::halveAtLeastOne(w);
        h = postpass::halveAtLeastOne(h);
        info.width = w;
        info.height = h;
        utility_->fullscreenPassInitialize(kDownsampleName, downsamplePasses_[i], info, 1, false);
        mwGfx::MwRenderNode* source = i == 0 ? maskPass_.renderNode : downsamplePasses_[i - 1].renderNode;
        postpass::connect(executionPipeline_, source, kOutputSlot, downsamplePasses_[i].renderNode, kInputSlot);
    }
    downsampledWidth_ = w;
    downsampledHeight_ = h;

    info.parameterBufferSize = kRayParameterSize;
    utility_->fullscreenPassInitialize(kRayName, rayPass_, info, 1, false);
    postpass::connect(executionPipeline_, downsamplePasses_.back().renderNode, kOutputSlot, rayPass_.renderNode,
                      kInputSlot);

    // The rays are added onto the colour; the colour image's alpha stays.
    mwGfx::MwColorBlendAttachmentState const add = postpass::blendState(
        true, postpass::kBlendOne, postpass::kBlendOne, postpass::kBlendZero, postpass::kBlendOne);
    info.width = renderWidth_;
    info.height = renderHeight_;
    info.parameterBufferSize = 0;
    utility_->fullscreenPassInitialize(kApplyName, applyPass_, info, 1, 1, &add);
    postpass::connect(executionPipeline_, rayPass_.renderNode, kOutputSlot, applyPass_.renderNode, kInputSlot);
}

void ScreenSpaceLightRaysRoutine::postInitializeColorMaskPass() {
    Sampler* const point = utility_->getSamplerPointClamp();
    RenderUtility::DescriptorSetImageUpdate const images[2] = {
        postpass::slotBinding(0, maskPass_.renderNode, kMaskDepthSlot, point),
        postpass::slotBinding(1, maskPass_.renderNode, kMaskColorSlot, point),
    };
    RenderUtility::DescriptorSetBufferUpdate const buffer = postpass::uniformBinding(2, maskPass_.parameterBuffer);
    maskPass_.effect = postpass::findEffect(renderer_, kMaskEffect);
    ready_ = utility_->fullscreenPassPostInitialize(maskPass_, &buffer, 1, images, 2) && ready_;
}

void ScreenSpaceLightRaysRoutine::postInitializeDownsamplePasses() {
    for (PostProcessUtility::FullscreenPass& pass : downsamplePasses_) {
        ready_ = utility_->fullscreenPassPostInitialize(pass, kCopyEffect, utility_->getSamplerLinearClamp()) &&
                 ready_;
    }
}

void ScreenSpaceLightRaysRoutine::postInitializeRayGenerationPass() {
    ready_ = utility_->fullscreenPassPostInitialize(rayPass_, kRayEffect, utility_->getSamplerLinearClamp()) &&
             ready_;
}

void ScreenSpaceLightRaysRoutine::postInitializeApplyPass() {
    ready_ = utility_->fullscreenPassPostInitialize(applyPass_, kCopyEffect, utility_->getSamplerLinearClamp()) &&
             ready_;
}

void ScreenSpaceLightRaysRoutine::postInitialize(SharedDataSink& sink) {
    (void)sink;
    ready_ = utility_ != nullptr;
    if (!ready_) {
        return;
    }
    postInitializeColorMaskPass();
    postInitializeDownsamplePasses();
    postInitializeRayGenerationPass();
    postInitializeApplyPass();
    if (!ready_) {
        postpass::logPassesNotReady(s_routineID);
    }
}

void ScreenSpaceLightRaysRoutine::deinitialize() {
    if (utility_ != nullptr) {
        utility_->deinitializeFullscreenPass(maskPass_, commandGroup_);
        for (PostProcessUtility::FullscreenPass& pass : downsamplePasses_) {
            utility_->deinitializeFullscreenPass(pass, commandGroup_);
        }
        utility_->deinitializeFullscreenPass(rayPass_, commandGroup_);
        utility_->deinitializeFullscreenPass(applyPass_, commandGroup_);
    }
    downsamplePasses_.clear();
    ready_ = false;
}

void ScreenSpaceLightRaysRoutine::setInput(RenderRoutineDependencyDefinition const& definition,
                                           RenderRoutineInput const& input) {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        createEdgeOrSetImageClear(executionPipeline_, input, maskPass_.renderNode, kMaskDepthSlot);
        return;
    case RenderRoutineDependencySemantic::Color:
        // Index 0: the colour the mask is made of; any other: the image the rays are added onto.
        if (definition.index == 0) {
            createEdgeOrSetImageClear(executionPipeline_, input, maskPass_.renderNode, kMaskColorSlot);
        } else {
            createEdgeOrSetImageClear(executionPipeline_, input, applyPass_.renderNode, kOutputSlot);
        }
        return;
    default:
        logCaseNotHandled(*this, "setInput", definition);
        return;
    }
}

RenderRoutineOutput ScreenSpaceLightRaysRoutine::getOutput(RenderRoutineDependencyDefinition const& definition) const {
    switch (definition.semantic) {
    case RenderRoutineDependencySemantic::Depth:
        return {NodeSubresource(Node(maskPass_.renderNode), kMaskDepthSlot, ImageSubresource{0, 0})};
    case RenderRoutineDependencySemantic::Color:
        return {NodeSubresource(Node(applyPass_.renderNode), kOutputSlot, ImageSubresource{0, 0})};
    default:
        logCaseNotHandled(*this, "getOutput", definition);
        return {};
    }
}

void ScreenSpaceLightRaysRoutine::updateScreenSpacePositionAndExposure(ViewSetup const& view) {
    screen_ = computeLightRayScreenState(view, lightVector_, isDirection_, exposure_);
}

void ScreenSpaceLightRaysRoutine::update(RenderRoutineUpdateContext const& context) {
    if (context.viewCount == 0 || context.views == nullptr || context.views[0] == nullptr) {
        return;
    }
    updateScreenSpacePositionAndExposure(*context.views[0]);
    postpass::writeThisFrame(renderer_, maskPass_.parameterBuffer, &screen_.lightDepth, sizeof(float));
    RayRecord record;
    record.screenPosition[0] = screen_.screenPosition.x;
    record.screenPosition[1] = screen_.screenPosition.y;
    // Each ray sample is a texture read per pixel: a count beyond the limit would stall the device.
    record.sampleCount = std::clamp(sampleCount_, 1u, kMaxSampleCount);
    record.density = sampleDensity_;
    record.weight = sampleWeight_;
    record.decay = distanceDecay_;
    record.exposure = screen_.effectiveExposure;
    postpass::writeThisFrame(renderer_, rayPass_.parameterBuffer, &record, sizeof(record));
}

void ScreenSpaceLightRaysRoutine::execute() {
    if (!ready_ || !(screen_.effectiveExposure > 0.0f)) {
        return;
    }
    utility_->fullscreenPassExecute(maskPass_, true, nullptr);
    for (PostProcessUtility::FullscreenPass& pass : downsamplePasses_) {
        utility_->fullscreenPassExecute(pass, true, nullptr);
    }
    utility_->fullscreenPassExecute(rayPass_, true, nullptr);
    utility_->fullscreenPassExecute(applyPass_, true, nullptr);
}

} // namespace mwRenderer
