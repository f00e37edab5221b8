#pragma once

// What the two default pipelines ("highend" and "medium") build the same way: the directional light's
// cascaded shadows, the optional draw-call estimates of the configuration, the starting parameters both
// give their bloom, light rays and tonemap routines, and the hand-over of the final image.

#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>

namespace mwRenderer {

class BloomRoutine;
class ClusteredLightCullerRoutine;
class ColorGradingRoutine;
class DebugDrawRoutine;
class DefaultRenderPipelineBase;
class RenderPipelineOutput;
class RenderRoutine;
class ScreenSpaceLightRaysRoutine;
class ShadowMapRoutine;
class SkyRoutine;
class TonemapRoutine;
class TransparentRoutine;
class UIRoutine;
class VignetteRoutine;
class ZPrePassRoutine;

namespace defaultpipeline {

// Depth bias of one cascade, as setShadowDepthBiasParams takes it.
struct CascadeBias {
    float constant;
    float slope;
    float clamp;
};

struct ShadowSetup {
    std::uint32_t cascadeCount; // each a full 2048 x 2048 shadow texture of its own
    float splitLambda;
    float maxShadowDistance;
    float lightSpaceDepthExtension;
    CascadeBias const* biases; // cascadeCount entries
};

// The shadow routine of the one directional light, its atlas laid out and its projector set up. A
// refused atlas is logged with the pipeline's name; the routine is returned all the same.
ShadowMapRoutine* createDirectionalShadows(ShadowSetup const& setup, char const* pipelineName);

// The configuration value of key widened to 64 bits, or nothing when the key is absent (the routine
// then keeps its own default).
std::optional<std::uint64_t> drawCallEstimate(std::unordered_map<std::string, int> const& config,
                                              std::string const& key);

// The routines both pipelines have; prepass and debugDraw are null when the configuration leaves them out.
struct SharedRoutines {
    ShadowMapRoutine* shadow = nullptr;
    ZPrePassRoutine* prepass = nullptr;
    OpaqueRoutine* opaque = nullptr;
    TransparentRoutine* transparent = nullptr;
    SkyRoutine* sky = nullptr;
    ScreenSpaceLightRaysRoutine* lightRays = nullptr;
    BloomRoutine* bloom = nullptr;
    ClusteredLightCullerRoutine* culler = nullptr;
    TonemapRoutine* tonemap = nullptr;
    ColorGradingRoutine* grading = nullptr;
    VignetteRoutine* vignette = nullptr;
    UIRoutine* ui = nullptr;
    DebugDrawRoutine* debugDraw = nullptr;
};

// Where the two pipelines construct a shared routine differently.
struct SharedRoutineChoices {
    OpaqueRoutine::OutputConfiguration opaqueOutputs;
    unsigned long lightRayDownsamples;
    bool uniformBufferCuller; // the lighter culler variant, capped at 256 lights
};

// Constructs the shared routines from the configuration ("SkipZPrepass", the opaque and transparent
// draw-call estimates, "ExplicitSRGBInverse", "Debug.Level"); the light culler reads the shadow routine.
SharedRoutines createSharedRoutines(DefaultRenderPipelineBase const& pipeline,
                                    std::unordered_map<std::string, int> const& config,
                                    ShadowMapRoutine* shadow, SharedRoutineChoices const& choices);

// The shadow maps and light tiles into every lit routine (shadows first, then light data, each in the
// given order), then the depth clear into the z-prepass (or straight into the opaque routine).
void connectLightingAndDepth(DefaultRenderPipelineBase& pipeline, SharedRoutines const& routines,
                             std::initializer_list<RenderRoutine*> litRoutines);
// colorSource's colour into the UI routine, through the debug-draw routine (which also reads
// depthSource's depth) when there is one.
void connectIntoUi(DefaultRenderPipelineBase& pipeline, SharedRoutines const& routines,
                   RenderRoutine const* colorSource, RenderRoutine const* depthSource);

// Bloom and light-ray starting parameters, the same in both pipelines.
void setBloomAndLightRayParameters(BloomRoutine& bloom, ScreenSpaceLightRaysRoutine& lightRays);
// Tonemap starting parameters; only the white scale differs between the pipelines.
void setTonemapParameters(TonemapRoutine& tonemap, float whiteScale);

// Hands the first subresource of output to the pipeline output as index 0; logs instead when there is
// no output object or the last routine offers no image.
void handOverOutput(RenderPipelineOutput* pipelineOutput, RenderRoutineOutput const& output,
                    char const* pipelineName, char const* lastRoutineName);

} // namespace defaultpipeline
} // namespace mwRenderer
