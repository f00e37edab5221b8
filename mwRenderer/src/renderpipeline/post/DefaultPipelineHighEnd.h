#pragma once

// The render pipeline "highend": three shadow cascades, the storage-buffer light culler, the lit opaque
// pass with normals and indirect lighting, ambient occlusion, sky, light rays, transparent and translucent
// geometry, then tonemap, depth of field, bloom, colour grading, the UI, anti-aliasing, chromatic
// aberration and the vignette, whose colour image is the pipeline's output. "FOLIAGE" render sets are
// drawn by the opaque routine, "TRANSLUCENT" ones by the translucent routine.
//
// Configuration keys (absent reads as 0): "SkipZPrepass", "Debug.Level" (1 or more adds debug drawing
// between the colour grading and the UI), "ExplicitSRGBInverse", and the draw-call estimates
// "Opaque.DrawCallEstimates.Min", "Transparent.DrawCallEstimates.Min" and
// "Translucent.DrawCallEstimates.Min" (absent: the routines' own defaults).

#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace mwRenderer {

class DefaultPipelineHighEnd final : public DefaultRenderPipelineBase {
public:
    static constexpr float kPipelineConstant = 4.0f;

    // Copies the configuration (entries and maximum load factor).
    DefaultPipelineHighEnd(std::uint64_t width, std::uint64_t height,
                           std::unordered_map<std::string, int> const& config);

    void initializePipelineImpl() override;
    // Hands the first subresource of output to the pipeline output as index 0.
    void setupPipelineOutput(RenderRoutineOutput const& output);

    std::unordered_map<std::string, int> const& getConfiguration() const { return pipelineConfiguration; }
    std::uint32_t getLightingFlags() const { return lightingFlags; }
};

} // namespace mwRenderer
