/*
 * Builds the full-feature render pipeline: it creates the routines, registers them as named
 * stages, tunes them, assigns render-set tags and declares which image each routine reads from
 * which. initializePipelineImpl does this in one pass from the configuration copied by the
 * constructor, leaving the steps shared with the low-end pipeline to the defaultpipeline helpers.
 * Colour moves from the opaque pass to the light rays in 16-bit float images, then from the
 * tonemap on in 8-bit sRGB ones. The pipeline output must be set beforehand, because the last step
 * hands the vignette's colour to it.
 */
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineHighEnd.h"

#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/DebugDrawRoutine.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/ShadowMapRoutine.h"
#include "mwRenderer/src/renderpipeline/SkyRoutine.h"
#include "mwRenderer/src/renderpipeline/TranslucentRoutine.h"
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"
#include "mwRenderer/src/renderpipeline/UIRoutine.h"
#include "mwRenderer/src/renderpipeline/ZPrePassRoutine.h"
#include "mwRenderer/src/renderpipeline/post/AdaptiveScreenSpaceAmbientOcclusionRoutine.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ChromaticAberrationRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ColorGradingRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ConservativeMorphologicalAARoutine.h"
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineSupport.h"
#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace mwRenderer {

using Sem = RenderRoutineDependencySemantic;

namespace {

constexpr float kMaxShadowDistance = 80.0f;
constexpr float kLightSpaceDepthExtension = 100.0f;
constexpr unsigned long kLightRayDownsamples = 1;
constexpr unsigned int kBokehCorners = 5;

} // namespace

DefaultPipelineHighEnd::DefaultPipelineHighEnd(std::uint64_t width, std::uint64_t height,
                                               std::unordered_map<std::string, int> const& config)
    : DefaultRenderPipelineBase(width, height) {
    // The pipeline keeps its own copy, so changes the caller makes to config after construction
    // have no effect on what initializePipelineImpl reads.
    pipelineConfiguration.max_load_factor(config.max_load_factor());
    pipelineConfiguration = config;
}

void DefaultPipelineHighEnd::initializePipelineImpl() {
    uniform.setPipelineConstant(kPipelineConstant);

    // Nearer cascades get the smaller biases: their texels cover less ground.
    static constexpr defaultpipeline::CascadeBias kBiases[] = {
        {0.0003f, 0.5f, 0.0005f}, {0.0005f, 0.8f, 0.0008f}, {0.0008f, 0.8f, 0.001f}};
    // createDirectionalShadows reads biases[0] to biases[cascadeCount - 1], so kBiases needs one
    // entry for each of the three cascades; raising the count means adding an entry.
    auto* shadow = defaultpipeline::createDirectionalShadows(
        {3, 0.2f, kMaxShadowDistance, kLightSpaceDepthExtension, kBiases}, "DefaultPipelineHighEnd");

    lightingFlags = LIGHTING_INPUT_TILED_LIGHT_LISTS | LIGHTING_INPUT_SHADOWS;

    // The ambient occlusion connections below take normals and indirect lighting from the opaque
    // routine, so its output choice has to include both.
    defaultpipeline::SharedRoutines const r = defaultpipeline::createSharedRoutines(
        *this, pipelineConfiguration, shadow,
        {OpaqueRoutine::DepthColorNormalsIndirect, kLightRayDownsamples, false});
    auto* const ambientOcclusion = new AdaptiveScreenSpaceAmbientOcclusionRoutine(
        mwGfx::MW_FORMAT_RGBA16_FLOAT, true, ASSAO_QUALITY_HIGH);
    auto* const translucent = new TranslucentRoutine(mwGfx::MW_FORMAT_RGBA16_FLOAT, {true, true, true});
    if (auto estimate =
            defaultpipeline::drawCallEstimate(pipelineConfiguration, "Translucent.DrawCallEstimates.Min")) {
        translucent->setDrawCallEstimate(*estimate);
    }
    auto* const depthOfField = new DepthOfFieldRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, kBokehCorners);
    auto* const chromaticAberration = new ChromaticAberrationRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    // BGRA8 sRGB is not RGBA8 unorm, so this routine cannot write its result straight into the
    // colour image and needs its extra alpha-blend pass.
    auto* const antiAliasing =
        new ConservativeMorphologicalAARoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, false);

    // The prepass is null when SkipZPrepass is nonzero, and debugDraw is null when Debug.Level is
    // below 1, so each use of either is guarded.
    if (r.prepass != nullptr) {
        addPipelineStageGroup("Z-Prepass Routine", r.prepass);
    }
    addPipelineStageGroup("Light Routine", r.culler);
    addPipelineStageGroup("Shadow Routine", shadow);
    addPipelineStageGroup("Opaque Routine", r.opaque);
    addPipelineStageGroup("SSAO Routine", ambientOcclusion);
    addPipelineStageGroup("Sky Routine", r.sky);
    addPipelineStageGroup("Light Rays Routine", r.lightRays);
    addPipelineStageGroup("Transparent Routine", r.transparent);
    addPipelineStageGroup("Translucent Routine", translucent);
    // The order of this list is not the order of the image flow: bloom is registered before the
    // tonemap here, yet the dependencies below feed it from depth of field, which itself reads the
    // tonemap's colour.
    addPipelineStageGroup("Depth of Field Routine", depthOfField);
    addPipelineStageGroup("Bloom Routine", r.bloom);
    addPipelineStageGroup("Tonemap Routine", r.tonemap);
    addPipelineStageGroup("Color Grading Routine", r.grading);
    addPipelineStageGroup("UI Routine", r.ui);
    addPipelineStageGroup("AA Routine", antiAliasing);
    addPipelineStageGroup("Chromatic Aberration Routine", chromaticAberration);
    addPipelineStageGroup("Vignette Routine", r.vignette);
    if (r.debugDraw != nullptr) {
        addPipelineStageGroup("Debug Draw Routine", r.debugDraw);
    }

    defaultpipeline::setBloomAndLightRayParameters(*r.bloom, *r.lightRays);
    depthOfField->setFarRange(glm::vec2(50.0f, 100.0f));
    depthOfField->setNearRange(glm::vec2(0.0f, 0.0f));
    depthOfField->setMaxFarCoC(1.0f);
    depthOfField->setMaxNearCoC(1.0f);
    defaultpipeline::setTonemapParameters(*r.tonemap, 0.713f);
    chromaticAberration->setCabParameters(glm::vec3(0.005f, 0.0f, -0.005f));
    r.vignette->setIntensity(0.5f);

    if (r.prepass != nullptr) {
        addRenderSetHandler(r.prepass, "ZPREPASS");
    }
    addRenderSetHandler(r.opaque, "OPAQUE");
    addRenderSetHandler(r.opaque, "FOLIAGE");
    addRenderSetHandler(r.transparent, "TRANSPARENT");
    addRenderSetHandler(translucent, "TRANSLUCENT");
    addRenderSetHandler(shadow, "SHADOWCASTER");
    addRenderSetHandler(r.ui, "UI");
    if (r.debugDraw != nullptr) {
        addRenderSetHandler(r.debugDraw, "DEBUGDRAW");
    }

    defaultpipeline::connectLightingAndDepth(*this, r, {r.opaque, r.transparent, translucent});
    // The clear value acts as the source of the opaque routine's three colour images, alpha
    // included at 0. Depth is absent here because connectLightingAndDepth has already given it a
    // source.
    mwGfx::MwClearValue const black = ::mwCreateColorClearFloat(0.0f, 0.0f, 0.0f, 0.0f);
    defineDependency(black, r.opaque, Sem::Color, 0);
    defineDependency(black, r.opaque, Sem::IndirectLighting, 0);
    defineDependency(black, r.opaque, Sem::Normals, 0);
    defineDependency(r.opaque, Sem::Depth, ambientOcclusion, Sem::Depth);
    defineDependency(r.opaque, Sem::IndirectLighting, ambientOcclusion, Sem::IndirectLighting);
    defineDependency(r.opaque, Sem::Color, ambientOcclusion, Sem::Color);
    defineDependency(r.opaque, Sem::Normals, ambientOcclusion, Sem::Normals);
    // The sky draws onto the occluded colour but takes its depth from the opaque routine.
    // Occlusion is thus settled before sky and blended geometry are added and does not darken
    // them.
    defineDependency(r.opaque, Sem::Depth, r.sky, Sem::Depth);
    defineDependency(ambientOcclusion, Sem::Color, r.sky, Sem::Color);
    defineDependency(r.sky, Sem::Depth, r.lightRays, Sem::Depth);
    defineDependency(r.sky, Sem::Color, r.lightRays, Sem::Color);
    defineDependency(r.sky, Sem::Depth, r.transparent, Sem::Depth);
    defineDependency(r.sky, Sem::Color, r.transparent, Sem::Color);
    defineDependency(r.transparent, Sem::Depth, translucent, Sem::Depth);
    defineDependency(r.transparent, Sem::Color, translucent, Sem::Color);
    // The light rays read two colour images: the sky's, taken before blended geometry, and here
    // translucent output 0 as input 1. They therefore depend on the translucent routine although
    // they are registered ahead of it.
    defineDependency(translucent, Sem::Color, 0, r.lightRays, Sem::Color, 1);
    defineDependency(r.lightRays, Sem::Color, r.tonemap, Sem::Color);
    defineDependency(r.tonemap, Sem::Color, depthOfField, Sem::Color);
    defineDependency(translucent, Sem::Depth, depthOfField, Sem::Depth);
    defineDependency(depthOfField, Sem::Color, r.bloom, Sem::Color);
    defineDependency(r.bloom, Sem::Color, r.grading, Sem::Color);
    defaultpipeline::connectIntoUi(*this, r, r.grading, translucent);
    // Anti-aliasing, chromatic aberration and the vignette come after the UI, so they act on UI
    // pixels as well as on the scene.
    defineDependency(r.ui, Sem::Color, antiAliasing, Sem::Color);
    defineDependency(antiAliasing, Sem::Color, chromaticAberration, Sem::Color);
    defineDependency(chromaticAberration, Sem::Color, r.vignette, Sem::Color);

    setupPipelineOutput(r.vignette->getOutput({Sem::Color, 0}));
}

void DefaultPipelineHighEnd::setupPipelineOutput(RenderRoutineOutput const& output) {
    // The last name is used in the error text alone; if another routine ends the chain, change it
    // together with the getOutput call above.
    defaultpipeline::handOverOutput(pipelineOutput, output, "DefaultPipelineHighEnd", "vignette");
}

} // namespace mwRenderer
