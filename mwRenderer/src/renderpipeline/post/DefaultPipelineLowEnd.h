#pragma once

// The render pipeline "medium": one shadow cascade, the uniform-buffer light culler, the lit opaque pass,
// sky, light rays, transparent geometry, then tonemap, bloom, colour grading, vignette and the UI, which
// draws last and whose colour image is the pipeline's output. No ambient occlusion, translucency, depth of
// field, anti-aliasing or chromatic aberration; "FOLIAGE" and "TRANSLUCENT" render sets have no handler.
//
// Configuration keys (absent reads as 0): "SkipZPrepass", "Debug.Level" (1 or more adds debug drawing
// between the vignette and the UI), "ExplicitSRGBInverse", "Opaque.DrawCallEstimates.Min" and
// "Transparent.DrawCallEstimates.Min" (absent: the routines' own defaults).

#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace mwRenderer {

class DefaultPipelineLowEnd final : public DefaultRenderPipelineBase {
public:
    static constexpr float kPipelineConstant = 4.0f;

    // Copies the configuration (entries and maximum load factor).
    DefaultPipelineLowEnd(std::uint64_t width, std::uint64_t height,
                          std::unordered_map<std::string, int> const& config);

    void initializePipelineImpl() override;
    // Hands the first subresource of output to the pipeline output as index 0.
    void setupPipelineOutput(RenderRoutineOutput const& output);

    std::unordered_map<std::string, int> const& getConfiguration() const { return pipelineConfiguration; }
    std::uint32_t getLightingFlags() const { return lightingFlags; }
};

} // namespace mwRenderer
