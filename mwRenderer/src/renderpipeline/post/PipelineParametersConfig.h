#pragma once

// The tunable values of a pipeline's post-processing routines as one flat record, read from and pushed
// into the routines the pipeline holds (found by routine ID; absent routines are skipped both ways), and
// kept as a JSON file "<prefix>_pipeline_parameters.json" with the report writer's compact layout.

#include <cstdint>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "foundation/Json.h"
#include "mwRenderer/src/renderpipeline/post/AdaptiveScreenSpaceAmbientOcclusionRoutine.h"

namespace mwRenderer {
class RenderPipelineBase;
}

namespace mw {

class PipelineParametersConfig {
public:
    static inline const std::string s_saveFile = "_pipeline_parameters.json";

    struct PipelineParameters {
        mwRenderer::ASSAOParameters ssaoParameters;
        float bloomBlendRatio = 0.0f;
        glm::vec2 bloomLuminanceGate{0.0f, 0.0f};
        glm::vec3 lightRayPosDir{0.0f, 0.0f, 0.0f};
        bool lightRayIsDirection = false;
        std::int32_t lightRaySampleCount = 0;
        float lightRaySampleDensity = 0.0f;
        float lightRaysSampleWeight = 0.0f;
        float lightRaysDistanceDecay = 0.0f;
        float lightRaysExposure = 0.0f;
        glm::vec2 dofFarRange{0.0f, 0.0f};
        glm::vec2 dofNearRange{0.0f, 0.0f};
        float dofMaxFarCoC = 0.0f;
        float dofMaxNearCoC = 0.0f;
        std::int32_t dofBokehCorners = 0;
        float tonemapAutoExposureRatio = 0.0f;
        float tonemapLuminanceKey = 0.0f;
        float tonemapWhiteScale = 0.0f;
        float tonemapShoulderStrength = 0.0f;
        float tonemapLinearStrength = 0.0f;
        float tonemapLinearAngle = 0.0f;
        float tonemapToeStrength = 0.0f;
        float tonemapToeNumerator = 0.0f;
        float tonemapToeDenominator = 0.0f;
        glm::vec3 cmaaLumaWeights{0.0f, 0.0f, 0.0f};
        float cmaaColorThreshold = 0.0f;
        float cmaaNonDominantEdgeRemoval = 0.0f;
        float vignetteIntensity = 0.0f;

        // The object of the 36 keys.
        mwCommon::Json to_json() const;
    };

    explicit PipelineParametersConfig(mwRenderer::RenderPipelineBase* pipeline) : pipeline_(pipeline) {}

    // The record's defaults overwritten by the current values of every routine the pipeline holds.
    PipelineParameters getPipelineParameters() const;
    // Reads prefix + s_saveFile over the current values and, when it holds JSON, pushes the result into
    // the routines; isLoaded says whether it did.
    void load(const std::string& prefix);
    // Replaces prefix + s_saveFile with the routines' current values; on failure the old file stays,
    // the failure is logged and the result is false.
    bool save(const std::string& prefix) const;
    bool isLoaded() const { return loaded_; }

    // False when the file cannot be read or its text is not JSON (the record is then untouched).
    bool loadFromJsonFile(const char* path, PipelineParameters& parameters) const;
    bool saveToJsonFile(const char* path, const PipelineParameters& parameters) const;
    // Applies the keys of the text whose values have the expected JSON kind, the counts clamped to
    // PostParameterRanges; a number that is not finite as a float is not taken. False when the text is
    // not JSON (nothing is applied).
    bool loadFromJsonString(const char* text, PipelineParameters& parameters) const;
    // Pushes the record into every routine the pipeline holds, the counts clamped to PostParameterRanges.
    void setAllParameters(const PipelineParameters& parameters);

private:
    mwRenderer::RenderPipelineBase* pipeline_;
    bool loaded_ = false;
};

} // namespace mw
