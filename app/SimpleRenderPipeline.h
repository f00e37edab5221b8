#pragma once

// The render pipeline "simple": an optional depth pre-pass, the opaque geometry lit by one directional
// light, the sky and the transparent geometry, in at most four stages. No shadows, no light culling and
// no post-processing: the colour image of the opaque pass, after the sky and the transparent geometry
// have drawn into it, is the pipeline's output (index 0 of its pipeline output).
//
// Configuration keys: "SkipZPrepass" (0 adds the pre-pass; absent counts as 1),
// "Opaque.DrawCallEstimates.Min" (absent: 1024) and "Transparent.DrawCallEstimates.Min" (absent: the
// routine's own default).

#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/DirectionalLightsOnlyHandler.h"
#include "mwRenderer/src/renderpipeline/RoutineConnections.h"

#include <cstdint>
#include <string>
#include <unordered_map>

class SimpleRenderPipeline final : public mwRenderer::DefaultRenderPipelineBase {
public:
    static constexpr float kPipelineConstant = 4.0f;
    static constexpr std::uint32_t kLightingFlags = 2;
    static constexpr std::uint64_t kRequestedLightCapacity = 16;

    // Copies the configuration (entries and maximum load factor).
    SimpleRenderPipeline(std::uint64_t width, std::uint64_t height,
                         std::unordered_map<std::string, int> const& config);
    // Frees the configuration. The light handler is deleted by deinitialize, or here when the pipeline was
    // never deinitialised.
    ~SimpleRenderPipeline() override;

    // Builds the routines, stages, render-set handlers, the light handler and the dependencies, and hands
    // the transparent routine's colour image to the pipeline output.
    void initializePipelineImpl() override;
    // The base's deinitialize, then the light handler is deleted.
    void deinitialize() override;
    // Hands the first subresource of output to the pipeline output as index 0. Without a pipeline output
    // or without a subresource nothing is connected (logged as an error).
    void setupPipelineOutput(mwRenderer::RenderRoutineOutput const& output);

    mwRenderer::DirectionalLightsOnlyHandler* getLightHandler() const { return lightHandler_; }
    std::unordered_map<std::string, int> const& getConfiguration() const { return pipelineConfiguration; }
    std::uint32_t getLightingFlags() const { return lightingFlags; }

private:
    // The value of key as a count: absent gives fallback, a negative value 0 (logged).
    std::uint64_t getConfigCount(std::string const& key, std::uint64_t fallback) const;

    mwRenderer::DirectionalLightsOnlyHandler* lightHandler_ = nullptr;
};
