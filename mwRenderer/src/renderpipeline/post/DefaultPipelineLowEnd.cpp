/*
 * Builds the reduced render pipeline, which ends with the UI rather than the vignette.
 * initializePipelineImpl creates the routines, registers them as stages, tunes them, assigns
 * render-set tags and declares the image dependencies, using the same helpers as the high-end
 * pipeline. Colour runs from opaque through sky and transparent geometry to the light rays, then
 * through tonemap, bloom, grading and vignette into the UI. A pipeline output has to be set
 * beforehand, since the final step hands the UI's colour image to it.
 */
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineLowEnd.h"

#include "gfx/RenderNode.h"
#include "gfx/framegraph/FrameGraph.h"
#include "mwRenderer/src/Renderer.h"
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
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineSupport.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"

namespace mwRenderer {

using Sem = RenderRoutineDependencySemantic;

namespace {

constexpr float kMaxShadowDistance = 50.0f;
constexpr float kLightSpaceDepthExtension = 100.0f;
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

    static constexpr defaultpipeline::CascadeBias kBiases[] = {{0.001f, 0.5f, 0.0005f}};
    // One cascade serves the whole shadow distance of 50, so a single bias entry is enough; the
    // count and the array have to grow together.
    auto* shadow = defaultpipeline::createDirectionalShadows(
        {1, 0.5f, kMaxShadowDistance, kLightSpaceDepthExtension, kBiases}, "DefaultPipelineLowEnd");

    lightingFlags = LIGHTING_INPUT_TILED_LIGHT_LISTS | LIGHTING_INPUT_SHADOWS;

    // DepthColor suffices because no routine here reads normals or indirect lighting; the trailing
    // true selects the uniform-buffer light culler.
    defaultpipeline::SharedRoutines const r = defaultpipeline::createSharedRoutines(
        *this, pipelineConfiguration, shadow, {OpaqueRoutine::DepthColor, kLightRayDownsamples, true});

    if (r.prepass != nullptr) {
        addPipelineStageGroup("Z-Prepass Routine", r.prepass);
    }
    addPipelineStageGroup("Light Routine", r.culler);
    addPipelineStageGroup("Shadow Routine", shadow);
    addPipelineStageGroup("Opaque Routine", r.opaque);
    addPipelineStageGroup("Sky Routine", r.sky);
    addPipelineStageGroup("Light Rays Routine", r.lightRays);
    addPipelineStageGroup("Transparent Routine", r.transparent);
    addPipelineStageGroup("Bloom Routine", r.bloom);
    addPipelineStageGroup("Tonemap Routine", r.tonemap);
    addPipelineStageGroup("Color Grading Routine", r.grading);
    // The UI is registered before the vignette, but the connections below make it read the
    // vignette's image, so this list does not show the image order.
    addPipelineStageGroup("UI Routine", r.ui);
    addPipelineStageGroup("Vignette Routine", r.vignette);
    if (r.debugDraw != nullptr) {
        addPipelineStageGroup("Debug Draw Routine", r.debugDraw);
    }

    defaultpipeline::setBloomAndLightRayParameters(*r.bloom, *r.lightRays);
    defaultpipeline::setTonemapParameters(*r.tonemap, 1.0f);
    r.vignette->setIntensity(0.5f);

    if (r.prepass != nullptr) {
        addRenderSetHandler(r.prepass, "ZPREPASS");
    }
    addRenderSetHandler(r.opaque, "OPAQUE");
    addRenderSetHandler(r.transparent, "TRANSPARENT");
    addRenderSetHandler(shadow, "SHADOWCASTER");
    addRenderSetHandler(r.ui, "UI");
    if (r.debugDraw != nullptr) {
        addRenderSetHandler(r.debugDraw, "DEBUGDRAW");
    }

    defaultpipeline::connectLightingAndDepth(*this, r, {r.opaque, r.transparent});
    defineDependency(::mwCreateColorClearFloat(0.0f, 0.0f, 0.0f, 0.0f), r.opaque, Sem::Color, 0);
    defineDependency(r.opaque, Sem::Depth, r.sky, Sem::Depth);
    defineDependency(r.opaque, Sem::Color, r.sky, Sem::Color);
    defineDependency(r.sky, Sem::Depth, r.lightRays, Sem::Depth);
    defineDependency(r.sky, Sem::Color, r.lightRays, Sem::Color);
    defineDependency(r.sky, Sem::Depth, r.transparent, Sem::Depth);
    defineDependency(r.sky, Sem::Color, r.transparent, Sem::Color);
    // With no translucent routine, the transparent colour is what the light rays take as input 1,
    // beside the sky colour connected above; they therefore depend on the blended geometry.
    defineDependency(r.transparent, Sem::Color, 0, r.lightRays, Sem::Color, 1);
    defineDependency(r.lightRays, Sem::Color, r.tonemap, Sem::Color);
    defineDependency(r.tonemap, Sem::Color, r.bloom, Sem::Color);
    defineDependency(r.bloom, Sem::Color, r.grading, Sem::Color);
    defineDependency(r.grading, Sem::Color, r.vignette, Sem::Color);
    // The UI takes the vignette's colour, directly or by way of debug drawing, so the vignette
    // darkens neither of them. Transparent supplies the depth because it ends the depth chain.
    defaultpipeline::connectIntoUi(*this, r, r.vignette, r.transparent);

    // A routine added after the UI must take its place here and in the name that
    // setupPipelineOutput passes for the error text.
    setupPipelineOutput(r.ui->getOutput({Sem::Color, 0}));
}

void DefaultPipelineLowEnd::setupPipelineOutput(RenderRoutineOutput const& output) {
    defaultpipeline::handOverOutput(pipelineOutput, output, "DefaultPipelineLowEnd", "UI");
}

} // namespace mwRenderer
