/*
 * Holds the setup steps that the high-end and low-end pipelines have in common. A pipeline first
 * calls createDirectionalShadows, passes the result to createSharedRoutines, and then uses the
 * returned set to tune and connect its routines; handOverOutput comes last. Two members of that
 * set, prepass and debugDraw, may be null depending on the configuration, and the connection
 * helpers route images around them. A refused shadow atlas or a missing output is logged rather
 * than thrown, so setup carries on.
 */
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineSupport.h"

#include "foundation/Log.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/CascadedProjector.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/DebugDrawRoutine.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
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

#include <vector>

namespace mwRenderer::defaultpipeline {

using mwCommon::Logger;
using Sem = RenderRoutineDependencySemantic;

namespace {

constexpr std::uint64_t kLogLimit = 2048;
constexpr std::uint32_t kShadowSize = 2048;
constexpr std::uint64_t kMaxLights = 2048;

} // namespace

// Builds a shadow routine for one directional light and applies the setup's splits, distances and
// biases to its first projector. The result is not null even when the atlas is refused; that
// failure shows only in the log.
ShadowMapRoutine* createDirectionalShadows(ShadowSetup const& setup, char const* pipelineName) {
    std::vector<glm::vec2> splits(setup.cascadeCount);
    ShadowMapCascadedProjector::generateSplits(setup.cascadeCount, setup.splitLambda, splits.data());
    auto* shadow = new ShadowMapRoutine(glm::vec2(float(kShadowSize), float(kShadowSize)), setup.cascadeCount,
                                        ShadowMapRoutine::DepthOnly, false, mwGfx::MW_CULL_MODE_BACK);
    std::vector<ShadowMapFrustumDistribution> cascades;
    for (std::uint32_t i = 0; i < setup.cascadeCount; ++i) {
        // Each cascade asks for the full 2048 by 2048 area from origin 0, 0, and only the last
        // field tells them apart: three cascades give 0, 1 and 2.
        cascades.push_back(ShadowMapFrustumDistribution{0, 0, kShadowSize, kShadowSize, i});
    }
    // This holds a pointer into cascades, so the vector has to be filled before this line and
    // outlive the setupShadowAtlas call.
    DirectionalLightDistribution const directional{cascades.data(), setup.cascadeCount};
    if (!shadow->setupShadowAtlas(0, nullptr, 0, nullptr, 1, &directional)) {
        Logger::getInstance().Log(Logger::Error, kLogLimit, "%s: the shadow atlas refused its cascades.",
                                  pipelineName);
    }
    // The check keeps index 0 in range when the atlas holds no projector; the splits, distances
    // and biases are then not applied.
    if (!shadow->getAtlas().cascadedProjectors.empty()) {
        ShadowMapCascadedProjector& projector = shadow->getAtlas().cascadedProjectors[0];
        projector.setSplitPoints(splits.data());
        projector.maxShadowDistance = setup.maxShadowDistance;
        projector.lightSpaceDepthExtension = setup.lightSpaceDepthExtension;
        for (std::uint32_t i = 0; i < setup.cascadeCount; ++i) {
            CascadeBias const& bias = setup.biases[i];
            projector.setShadowDepthBiasParams(i, bias.constant, bias.slope, bias.clamp);
        }
    }
    return shadow;
}

// Returns an empty optional for a missing key, so callers can tell it from a configured 0 and keep
// the routine's own default.
std::optional<std::uint64_t> drawCallEstimate(std::unordered_map<std::string, int> const& config,
                                              std::string const& key) {
    auto const found = config.find(key);
    if (found == config.end()) {
        return std::nullopt;
    }
    // The value is widened with its sign before becoming unsigned: 500 stays 500, while -1 becomes
    // 18446744073709551615.
    return std::uint64_t(std::int64_t(found->second));
}

// Creates the routines both pipelines use and leaves connecting them to the caller. Draw-call
// estimates are looked up in config itself, because getConfigValue would turn a missing key into
// its default and hide the difference.
SharedRoutines createSharedRoutines(DefaultRenderPipelineBase const& pipeline,
                                    std::unordered_map<std::string, int> const& config,
                                    ShadowMapRoutine* shadow, SharedRoutineChoices const& choices) {
    SharedRoutines r;
    r.shadow = shadow;
    if (pipeline.getConfigValue("SkipZPrepass", 0) == 0) {
        r.prepass = new ZPrePassRoutine(mwGfx::MW_FORMAT_D32_FLOAT);
    }
    // The last argument tells the opaque routine whether a prepass exists, so the prepass decision
    // has to come first and must match the depth connection made in connectLightingAndDepth.
    r.opaque = new OpaqueRoutine(mwGfx::MW_FORMAT_RGBA16_FLOAT, choices.opaqueOutputs, r.prepass != nullptr);
    if (auto estimate = drawCallEstimate(config, "Opaque.DrawCallEstimates.Min")) {
        r.opaque->getRenderSets().drawCallEstimate = *estimate;
    }
    r.transparent = new TransparentRoutine(mwGfx::MW_FORMAT_RGBA16_FLOAT);
    if (auto estimate = drawCallEstimate(config, "Transparent.DrawCallEstimates.Min")) {
        r.transparent->setDrawCallEstimate(*estimate);
    }
    r.sky = new SkyRoutine(mwGfx::MW_FORMAT_RGBA16_FLOAT);
    r.lightRays = new ScreenSpaceLightRaysRoutine(mwGfx::MW_FORMAT_RGBA16_FLOAT, choices.lightRayDownsamples);
    r.bloom = new BloomRoutine(false, mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    Renderer* renderer = pipeline.getRenderer();
    // A pipeline with no renderer still gets a culler, built with a null light manager.
    r.culler = new ClusteredLightCullerRoutine(renderer != nullptr ? renderer->getLightManager() : nullptr,
                                               shadow, choices.uniformBufferCuller, kMaxLights);
    r.tonemap = new TonemapRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, false, 1, 1);
    r.grading = new ColorGradingRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT,
                                        pipeline.getConfigValue("ExplicitSRGBInverse", 0) != 0);
    r.vignette = new VignetteRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    r.ui = new UIRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    if (pipeline.getConfigValue("Debug.Level", 0) >= 1) {
        r.debugDraw = new DebugDrawRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    }
    return r;
}

void connectLightingAndDepth(DefaultRenderPipelineBase& pipeline, SharedRoutines const& routines,
                             std::initializer_list<RenderRoutine*> litRoutines) {
    for (RenderRoutine* lit : litRoutines) {
        pipeline.defineDependency(routines.shadow, Sem::ShadowMap, lit, Sem::ShadowMap);
    }
    for (RenderRoutine* lit : litRoutines) {
        pipeline.defineDependency(routines.culler, Sem::LightData, lit, Sem::LightData);
    }
    // Depth is cleared to 1.0, the far end of the range, in one place: the prepass if there is
    // one, otherwise the opaque routine. Clearing in both would discard the depth that the prepass
    // laid down.
    if (routines.prepass != nullptr) {
        pipeline.defineDependency(::mwCreateDepthStencilClear(1.0f, 0), routines.prepass, Sem::Depth, 0);
        pipeline.defineDependency(routines.prepass, Sem::Depth, routines.opaque, Sem::Depth);
    } else {
        pipeline.defineDependency(::mwCreateDepthStencilClear(1.0f, 0), routines.opaque, Sem::Depth, 0);
    }
}

// Connects colorSource to the UI, with debug drawing inserted between them when it exists.
// depthSource is used only in that case, and the UI itself receives no depth here.
void connectIntoUi(DefaultRenderPipelineBase& pipeline, SharedRoutines const& routines,
                   RenderRoutine const* colorSource, RenderRoutine const* depthSource) {
    if (routines.debugDraw != nullptr) {
        pipeline.defineDependency(colorSource, Sem::Color, routines.debugDraw, Sem::Color);
        pipeline.defineDependency(depthSource, Sem::Depth, routines.debugDraw, Sem::Depth);
        pipeline.defineDependency(routines.debugDraw, Sem::Color, routines.ui, Sem::Color);
    } else {
        pipeline.defineDependency(colorSource, Sem::Color, routines.ui, Sem::Color);
    }
}

void setBloomAndLightRayParameters(BloomRoutine& bloom, ScreenSpaceLightRaysRoutine& lightRays) {
    bloom.blendRatio = 0.3f;
    bloom.setLuminanceGate(glm::vec2(0.5f, 0.52f));
    // The unit vector of (2, -3, 10).
    lightRays.setLightInfo(glm::vec3(0.188144177f, -0.282216281f, 0.940720856f), true);
    lightRays.setExposure(0.1f);
    lightRays.setSampleWeight(0.183f);
    lightRays.setDistanceDecay(0.79f);
    lightRays.setSampleCount(64);
    lightRays.setSampleDensity(0.3f);
}

// whiteScale is the one value that differs between the pipelines, 0.713 for high-end and 1.0 for
// low-end; changing another number here alters both.
void setTonemapParameters(TonemapRoutine& tonemap, float whiteScale) {
    tonemap.autoExposureRatio = 1.0f;
    tonemap.luminanceKey = 0.8f;
    tonemap.whiteScale = whiteScale;
    tonemap.shoulderStrength = 0.4f;
    tonemap.linearStrength = 0.08f;
    tonemap.linearAngle = 0.1f;
    tonemap.toeStrength = 0.45f;
    tonemap.toeNumerator = 0.01f;
    tonemap.toeDenominator = 0.3f;
}

void handOverOutput(RenderPipelineOutput* pipelineOutput, RenderRoutineOutput const& output,
                    char const* pipelineName, char const* lastRoutineName) {
    // When both conditions hold, the missing pipeline output is the one reported. Returning early
    // also keeps front() from being called on an empty output.
    if (pipelineOutput == nullptr || output.empty()) {
        if (pipelineOutput == nullptr) {
            Logger::getInstance().Log(
                Logger::Error, kLogLimit,
                "%s: no pipeline output is set; the pipeline's image reaches no output.", pipelineName);
        } else {
            Logger::getInstance().Log(
                Logger::Error, kLogLimit,
                "%s: the %s routine offers no colour image; the pipeline's image reaches no output.",
                pipelineName, lastRoutineName);
        }
        return;
    }
    pipelineOutput->setRenderPipelineOutput(0, output.front());
}

} // namespace mwRenderer::defaultpipeline
