#include "mwRenderer/src/renderpipeline/post/DefaultPipelineLowEnd.h"

#include "foundation/Log.h"
#include "gfx/RenderNode.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/CascadedProjector.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/DebugDrawRoutine.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/ShadowMapRoutine.h"
#include "mwRenderer/src/renderpipeline/SkyRoutine.h"
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"
#include "mwRenderer/src/renderpipeline/UIRoutine.h"
#include "mwRenderer/src/renderpipeline/ZPrePassRoutine.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ColorGradingRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace mwRenderer {

using mwCommon::Logger;
using Sem = RenderRoutineDependencySemantic;

namespace {

constexpr std::uint64_t kLogLimit = 2048;
constexpr std::uint32_t kCascadeCount = 1;
constexpr float kSplitLambda = 0.5f;
constexpr std::uint32_t kShadowSize = 2048;
constexpr float kMaxShadowDistance = 50.0f;
constexpr float kLightSpaceDepthExtension = 100.0f;
constexpr std::uint64_t kMaxLights = 2048;
constexpr unsigned long kLightRayDownsamples = 3;

} // namespace

DefaultPipelineLowEnd::DefaultPipelineLowEnd(std::uint64_t width, std::uint64_t height,
                                             std::unordered_map<std::string, int> const& config)
    : DefaultRenderPipelineBase(width, height) {
    pipelineConfiguration.max_load_factor(config.max_load_factor());
    pipelineConfiguration = config;
}

void DefaultPipelineLowEnd::initializePipelineImpl() {
    uniform.setPipelineConstant(kPipelineConstant);

    glm::vec2 splits[kCascadeCount];
    ShadowMapCascadedProjector::generateSplits(kCascadeCount, kSplitLambda, splits);
    auto* shadow = new ShadowMapRoutine(glm::vec2(float(kShadowSize), float(kShadowSize)), kCascadeCount,
                                        ShadowMapRoutine::DepthOnly, false, mwGfx::MW_CULL_MODE_BACK);
    ShadowMapFrustumDistribution const cascade{0, 0, kShadowSize, kShadowSize, 0};
    DirectionalLightDistribution const directional{&cascade, kCascadeCount};
    if (!shadow->setupShadowAtlas(0, nullptr, 0, nullptr, 1, &directional)) {
        Logger::getInstance().Log(Logger::Error, kLogLimit,
                                  "DefaultPipelineLowEnd: the shadow atlas refused its cascade.");
    }
    if (!shadow->getAtlas().cascadedProjectors.empty()) {
        ShadowMapCascadedProjector& projector = shadow->getAtlas().cascadedProjectors[0];
        projector.setSplitPoints(splits);
        projector.maxShadowDistance = kMaxShadowDistance;
        projector.lightSpaceDepthExtension = kLightSpaceDepthExtension;
        projector.setShadowDepthBiasParams(0, 0.001f, 0.5f, 0.0005f);
    }

    lightingFlags = LIGHTING_INPUT_TILED_LIGHT_LISTS | LIGHTING_INPUT_SHADOWS;

    ZPrePassRoutine* prepass = nullptr;
    if (getConfigValue("SkipZPrepass", 0) == 0) {
        prepass = new ZPrePassRoutine(mwGfx::MW_FORMAT_D32_FLOAT);
    }
    auto* opaque = new OpaqueRoutine(mwGfx::MW_FORMAT_RGBA16_FLOAT, OpaqueRoutine::DepthColor, prepass != nullptr);
    if (pipelineConfiguration.count("Opaque.DrawCallEstimates.Min") != 0) {
        opaque->getRenderSets().drawCallEstimate =
            std::uint64_t(std::int64_t(getConfigValue("Opaque.DrawCallEstimates.Min", 0)));
    }
    auto* transparent = new TransparentRoutine(mwGfx::MW_FORMAT_RGBA16_FLOAT);
    if (pipelineConfiguration.count("Transparent.DrawCallEstimates.Min") != 0) {
        transparent->setDrawCallEstimate(
            std::uint64_t(std::int64_t(getConfigValue("Transparent.DrawCallEstimates.Min", 0))));
    }
    auto* sky = new SkyRoutine(mwGfx::MW_FORMAT_RGBA16_FLOAT);
    auto* lightRays = new ScreenSpaceLightRaysRoutine(mwGfx::MW_FORMAT_RGBA16_FLOAT, kLightRayDownsamples);
    auto* bloom = new BloomRoutine(false, mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    Renderer* renderer = getRenderer();
    auto* culler = new ClusteredLightCullerRoutine(renderer != nullptr ? renderer->getLightManager() : nullptr,
                                                   shadow, true, kMaxLights);
    auto* tonemap = new TonemapRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, false, 1, 1);
    auto* grading =
        new ColorGradingRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, getConfigValue("ExplicitSRGBInverse", 0) != 0);
    auto* vignette = new VignetteRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    auto* ui = new UIRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    DebugDrawRoutine* debugDraw = nullptr;
    if (getConfigValue("Debug.Level", 0) >= 1) {
        debugDraw = new DebugDrawRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    }

    if (prepass != nullptr) {
        addPipelineStageGroup("Z-Prepass Routine", prepass);
    }
    addPipelineStageGroup("Light Routine", culler);
    addPipelineStageGroup("Shadow Routine", shadow);
    addPipelineStageGroup("Opaque Routine", opaque);
    addPipelineStageGroup("Sky Routine", sky);
    addPipelineStageGroup("Light Rays Routine", lightRays);
    addPipelineStageGroup("Transparent Routine", transparent);
    addPipelineStageGroup("Bloom Routine", bloom);
    addPipelineStageGroup("Tonemap Routine", tonemap);
    addPipelineStageGroup("Color Grading Routine", grading);
    addPipelineStageGroup("UI Routine", ui);
    addPipelineStageGroup("Vignette Routine", vignette);
    if (debugDraw != nullptr) {
        addPipelineStageGroup("Debug Draw Routine", debugDraw);
    }

    bloom->blendRatio = 0.3f;
    bloom->setLuminanceGate(glm::vec2(0.5f, 0.52f));
    lightRays->setLightInfo(glm::vec3(0.188144177f, -0.282216281f, 0.940720856f), true);
    lightRays->setExposure(0.1f);
    lightRays->setSampleWeight(0.183f);
    lightRays->setDistanceDecay(0.79f);
    lightRays->setSampleCount(64);
    lightRays->setSampleDensity(0.3f);
    tonemap->autoExposureRatio = 1.0f;
    tonemap->luminanceKey = 0.8f;
    tonemap->whiteScale = 1.0f;
    tonemap->shoulderStrength = 0.4f;
    tonemap->linearStrength = 0.08f;
    tonemap->linearAngle = 0.1f;
    tonemap->toeStrength = 0.45f;
    tonemap->toeNumerator = 0.01f;
    tonemap->toeDenominator = 0.3f;
    vignette->setIntensity(0.5f);

    if (prepass != nullptr) {
        addRenderSetHandler(prepass, "ZPREPASS");
    }
    addRenderSetHandler(opaque, "OPAQUE");
    addRenderSetHandler(transparent, "TRANSPARENT");
    addRenderSetHandler(shadow, "SHADOWCASTER");
    addRenderSetHandler(ui, "UI");
    if (debugDraw != nullptr) {
        addRenderSetHandler(debugDraw, "DEBUGDRAW");
    }

    defineDependency(shadow, Sem::ShadowMap, opaque, Sem::ShadowMap);
    defineDependency(shadow, Sem::ShadowMap, transparent, Sem::ShadowMap);
    defineDependency(culler, Sem::LightData, opaque, Sem::LightData);
    defineDependency(culler, Sem::LightData, transparent, Sem::LightData);
    if (prepass != nullptr) {
        defineDependency(::mwCreateDepthStencilClear(1.0f, 0), prepass, Sem::Depth, 0);
        defineDependency(prepass, Sem::Depth, opaque, Sem::Depth);
    } else {
        defineDependency(::mwCreateDepthStencilClear(1.0f, 0), opaque, Sem::Depth, 0);
    }
    defineDependency(::mwCreateColorClearFloat(0.0f, 0.0f, 0.0f, 0.0f), opaque, Sem::Color, 0);
    defineDependency(opaque, Sem::Depth, sky, Sem::Depth);
    defineDependency(opaque, Sem::Color, sky, Sem::Color);
    defineDependency(sky, Sem::Depth, lightRays, Sem::Depth);
    defineDependency(sky, Sem::Color, lightRays, Sem::Color);
    defineDependency(sky, Sem::Depth, transparent, Sem::Depth);
    defineDependency(sky, Sem::Color, transparent, Sem::Color);
    defineDependency(transparent, Sem::Color, 0, lightRays, Sem::Color, 1);
    defineDependency(lightRays, Sem::Color, tonemap, Sem::Color);
    defineDependency(tonemap, Sem::Color, bloom, Sem::Color);
    defineDependency(bloom, Sem::Color, grading, Sem::Color);
    defineDependency(grading, Sem::Color, vignette, Sem::Color);
    if (debugDraw != nullptr) {
        defineDependency(vignette, Sem::Color, debugDraw, Sem::Color);
        defineDependency(transparent, Sem::Depth, debugDraw, Sem::Depth);
        defineDependency(debugDraw, Sem::Color, ui, Sem::Color);
    } else {
        defineDependency(vignette, Sem::Color, ui, Sem::Color);
    }

    setupPipelineOutput(ui->getOutput({Sem::Color, 0}));
}

void DefaultPipelineLowEnd::setupPipelineOutput(RenderRoutineOutput const& output) {
    if (pipelineOutput == nullptr || output.empty()) {
        Logger::getInstance().Log(Logger::Error, kLogLimit,
                                  "DefaultPipelineLowEnd: %s; the pipeline's image reaches no output.",
                                  pipelineOutput == nullptr ? "no pipeline output is set"
                                                            : "the UI routine offers no colour image");
        return;
    }
    pipelineOutput->setRenderPipelineOutput(0, output.front());
}

} // namespace mwRenderer
