#pragma once

#include "app/Controller.h"

// The quality-preset stages. Each runs for one update: it loads the post-processing parameters
// of the scene ("<scene name>_pipeline_parameters.json") or, without that file, its built-in
// preset, pushes them into the render pipeline's routines and finishes. They keep no state.

// The built-in preset texts: one JSON object each.
extern const char* const kHighendPresetJson;
extern const char* const kMidendPresetJson;

// Applies the scene's parameter file, or the given preset text when there is none (or when the file is
// not JSON), to the post-processing routines of the controller's render pipeline.
void applyQualityPreset(BenchmarkController* controller, const char* presetJson);

// The stage for RenderPipeline "highend".
class HighendConfig final : public IBenchmarkStage {
public:
    void frameInit(BenchmarkController* controller) override;
    bool update(BenchmarkController* controller) override;
};

// The stage for every other pipeline ("medium" and "simple" included).
class MidendConfig final : public IBenchmarkStage {
public:
    void frameInit(BenchmarkController* controller) override;
    bool update(BenchmarkController* controller) override;
};
