/*
 * Builds a fixed chain of render routines in which each draws into the images of the one before,
 * and connects the last one's colour image to the pipeline output. initializePipelineImpl does the
 * work in order: create the routines, create the light handler, register stages and render-set
 * handlers, then declare the dependencies that begin with a clear and pass depth and colour along.
 * The configuration copied by the constructor steers this, since it decides whether the pre-pass
 * exists and sets the draw estimates. The light handler is deleted in deinitialize or, failing
 * that, in the destructor.
 */
#include "app/SimpleRenderPipeline.h"

#include "app/SimpleOpaqueRoutine.h"
#include "foundation/Log.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/SkyRoutine.h"
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"
#include "mwRenderer/src/renderpipeline/ZPrePassRoutine.h"

using mwCommon::Logger;
using mwRenderer::RenderRoutineDependencySemantic;

namespace {

constexpr std::uint64_t kLogLimit = 2048;

// kind is 1 here and 0 in colorClear, to match the member that is filled. Depth 1.0 is the top of
// the usual 0 to 1 range, so under a "less" comparison the first geometry drawn at a pixel passes.
mwGfx::MwClearValue depthClear() {
    mwGfx::MwClearValue clear{};
    clear.kind = 1;
    clear.depthStencil.depth = 1.0f;
    clear.depthStencil.stencil = 0;
    return clear;
}

mwGfx::MwClearValue colorClear() {
    mwGfx::MwClearValue clear{};
    clear.kind = 0;
    clear.color.componentType = 0;
    clear.color.float32[0] = 0.0f;
    clear.color.float32[1] = 0.0f;
    clear.color.float32[2] = 0.0f;
    clear.color.float32[3] = 1.0f;
    return clear;
}

} // namespace

SimpleRenderPipeline::SimpleRenderPipeline(std::uint64_t width, std::uint64_t height,
                                           std::unordered_map<std::string, int> const& config)
    : DefaultRenderPipelineBase(width, height) {
    // pipelineConfiguration is inherited, so it is filled in the body: an initializer list can
    // name only this class's own members and its bases.
    pipelineConfiguration.max_load_factor(config.max_load_factor());
    pipelineConfiguration = config;
}

SimpleRenderPipeline::~SimpleRenderPipeline() {
    // Normally gone with deinitialize; a pipeline destroyed without it must not leave a listener behind
    // in the light manager.
    delete lightHandler_;
}

std::uint64_t SimpleRenderPipeline::getConfigCount(std::string const& key, std::uint64_t fallback) const {
    auto found = pipelineConfiguration.find(key);
    if (found == pipelineConfiguration.end()) {
        return fallback;
    }
    // Cast straight to an unsigned 64-bit count, -1 would become 18446744073709551615 and ask for
    // an enormous reservation.
    if (found->second < 0) {
        Logger::getInstance().Log(Logger::Warning, kLogLimit,
                                  "SimpleRenderPipeline: %s is %d; a negative estimate is taken as 0.",
                                  key.c_str(), found->second);
        return 0;
    }
    return static_cast<std::uint64_t>(found->second);
}

void SimpleRenderPipeline::initializePipelineImpl() {
    uniform.setPipelineConstant(kPipelineConstant);
    lightingFlags = kLightingFlags;

    mwRenderer::ZPrePassRoutine* prepass = nullptr;
    // When the pre-pass is left out, prepass stays null, and that null pointer is what the steps
    // below test to leave out its stage, handler and dependencies.
    if (getConfigValue("SkipZPrepass", 1) == 0) {
        prepass = new mwRenderer::ZPrePassRoutine(mwGfx::MW_FORMAT_D32_FLOAT);
    }
    auto* opaque = new SimpleOpaqueRoutine(false, mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, prepass == nullptr);
    opaque->setMinimumDrawReservation(
        getConfigCount("Opaque.DrawCallEstimates.Min", SimpleOpaqueRoutine::kDefaultMinimumDrawReservation));
    auto* sky = new mwRenderer::SkyRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    auto* transparent = new mwRenderer::TransparentRoutine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    // The estimate is set only when the key exists, so that the routine's own default survives
    // otherwise. The fallback 0 is therefore not reached.
    if (pipelineConfiguration.count("Transparent.DrawCallEstimates.Min") != 0) {
        transparent->setDrawCallEstimate(getConfigCount("Transparent.DrawCallEstimates.Min", 0));
    }

    mwRenderer::Renderer* renderer = getRenderer();
    lightHandler_ = new mwRenderer::DirectionalLightsOnlyHandler(
        renderer != nullptr ? renderer->getLightManager() : nullptr, nullptr, kRequestedLightCapacity);
    lightHandler_->initialize(getRenderResourceManager(), getSharedDataSink());

    // The stages are registered in the same order as the dependency chain below; keep the two in
    // step when adding a routine.
    if (prepass != nullptr) {
        addPipelineStageGroup("Z-Prepass Routine", prepass);
    }
    addPipelineStageGroup("Opaque routine", opaque);
    addPipelineStageGroup("Sky routine", sky);
    addPipelineStageGroup("Transparent routine", transparent);

    if (prepass != nullptr) {
        addRenderSetHandler(prepass, "ZPREPASS");
    }
    // The sky routine is registered as a stage but gets no render-set handler.
    addRenderSetHandler(opaque, "OPAQUE");
    addRenderSetHandler(transparent, "TRANSPARENT");

    if (prepass != nullptr) {
        // Exactly one routine receives the depth clear: the first one that uses depth. With a
        // pre-pass the opaque routine has to take over the depth already laid down, so clearing
        // again there would throw that work away.
        defineDependency(depthClear(), prepass, RenderRoutineDependencySemantic::Depth, 0);
        defineDependency(prepass, RenderRoutineDependencySemantic::Depth, opaque,
                         RenderRoutineDependencySemantic::Depth);
    } else {
        defineDependency(depthClear(), opaque, RenderRoutineDependencySemantic::Depth, 0);
    }
    // The colour clear goes to the opaque routine in both cases, because the pre-pass is created
    // with a depth format alone.
    defineDependency(colorClear(), opaque, RenderRoutineDependencySemantic::Color, 0);
    defineDependency(opaque, RenderRoutineDependencySemantic::Depth, sky,
                     RenderRoutineDependencySemantic::Depth);
    defineDependency(opaque, RenderRoutineDependencySemantic::Color, sky,
                     RenderRoutineDependencySemantic::Color);
    // Taking both images from the sky and not from the opaque routine puts the transparent
    // geometry after the sky, so it can blend over it.
    defineDependency(sky, RenderRoutineDependencySemantic::Depth, transparent,
                     RenderRoutineDependencySemantic::Depth);
    defineDependency(sky, RenderRoutineDependencySemantic::Color, transparent,
                     RenderRoutineDependencySemantic::Color);

    setupPipelineOutput(transparent->getOutput({RenderRoutineDependencySemantic::Color, 0}));
}

void SimpleRenderPipeline::setupPipelineOutput(mwRenderer::RenderRoutineOutput const& output) {
    // Both conditions are checked before front() is used, which needs at least one element. When
    // both fail, the message names the missing pipeline output.
    if (pipelineOutput == nullptr || output.empty()) {
        Logger::getInstance().Log(
            Logger::Error, kLogLimit, "SimpleRenderPipeline: %s; the pipeline's image reaches no output.",
            pipelineOutput == nullptr ? "no pipeline output is set"
                                      : "the transparent routine offers no colour image");
        return;
    }
    pipelineOutput->setRenderPipelineOutput(0, output.front());
}

void SimpleRenderPipeline::deinitialize() {
    DefaultRenderPipelineBase::deinitialize();
    // This runs after the base has shut down. Nulling the pointer turns the destructor's later
    // delete into a no-op.
    delete lightHandler_;
    lightHandler_ = nullptr;
}
