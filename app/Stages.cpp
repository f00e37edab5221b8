/*
 * Hands the render pipeline one set of post-processing parameters, taken from the scene's own file
 * or, failing that, from a JSON text built in here. The two stages share applyQualityPreset and
 * differ only in the text they pass to it. Each does its work in update and returns false, which
 * ends the stage after that single call; frameInit has nothing to prepare.
 */
#include "app/Stages.h"

#include "mwRenderer/src/renderpipeline/post/PipelineParametersConfig.h"
#include "src/scenario/Scenario.h"

// Fractional values are 32-bit floats written with 17 significant digits.
const char* const kHighendPresetJson =
    R"({"bloomBlendRatio": 0.30000001192092896, "bloomLuminanceGate": 0.5, "dofBokehCorners": 5, )"
    R"("dofFarRange": [89.746818542480469, 129.746826171875], "dofMaxFarCoC": 2, "dofMaxNearCoC": 4, )"
    R"("dofNearRange": [29.746818542480469, 69.746818542480469], "lightRayIsDirection": true, )"
    R"("lightRayPosDir": [0.18814417719841003, -0.28221628069877625, 0.94072085618972778], )"
    R"("lightRaySampleCount": 64, "lightRaySampleDensity": 0.38300001621246338, )"
    R"("lightRaysDistanceDecay": 0.98400002717971802, "lightRaysExposure": 0.10000000149011612, )"
    R"("lightRaysSampleWeight": 0.18300001323223114, "ssaoParameters.detailAOShadowStrength": 0.5, )"
    R"("ssaoParameters.effectRad": 0.5, "ssaoParameters.fadeOutFrom": 50, "ssaoParameters.fadeOutTo": 300, )"
    R"("ssaoParameters.horizonAngleThreshold": 0.15000000596046448, )"
    R"("ssaoParameters.shadowClamp": 0.98000001907348633, "ssaoParameters.shadowMultiplier": 1, )"
    R"("ssaoParameters.shadowPower": 3.0430002212524414, "ssaoParameters.sharpness": 0.98000001907348633, )"
    R"("tonemapAutoExposureRatio": 1, "tonemapLuminanceKey": 0.80000001192092896, )"
    R"("tonemapWhiteScale": 0.71300005912780762, "vignetteIntensity": 0.5})";

// Names the same keys as the high-end text. All depth-of-field values are zero, light rays take 16
// samples instead of 64 with a higher exposure and sample weight, and the ambient-occlusion shadow
// power is 1.5 instead of about 3.04. The adjacent literals are joined into one string at compile
// time, so each piece but the last must end with a comma for the result to stay valid JSON.
const char* const kMidendPresetJson =
    R"({"bloomBlendRatio": 0.30000001192092896, "bloomLuminanceGate": 0.5, "dofBokehCorners": 0, )"
    R"("dofFarRange": [0, 0], "dofMaxFarCoC": 0, "dofMaxNearCoC": 0, "dofNearRange": [0, 0], )"
    R"("lightRayIsDirection": true, )"
    R"("lightRayPosDir": [0.18814417719841003, -0.28221628069877625, 0.94072085618972778], )"
    R"("lightRaySampleCount": 16, "lightRaySampleDensity": 0.20000000298023224, )"
    R"("lightRaysDistanceDecay": 0.98000001907348633, "lightRaysExposure": 0.15000000596046448, )"
    R"("lightRaysSampleWeight": 0.80000001192092896, "ssaoParameters.detailAOShadowStrength": 0.5, )"
    R"("ssaoParameters.effectRad": 0.5, "ssaoParameters.fadeOutFrom": 50, "ssaoParameters.fadeOutTo": 300, )"
    R"("ssaoParameters.horizonAngleThreshold": 0.15000000596046448, )"
    R"("ssaoParameters.shadowClamp": 0.98000001907348633, "ssaoParameters.shadowMultiplier": 1, )"
    R"("ssaoParameters.shadowPower": 1.5, "ssaoParameters.sharpness": 0.98000001907348633, )"
    R"("tonemapAutoExposureRatio": 1, "tonemapLuminanceKey": 0.80000001192092896, )"
    R"("tonemapWhiteScale": 1, "vignetteIntensity": 0.5})";

void applyQualityPreset(BenchmarkController* controller, const char* presetJson) {
    // The scene's parameter file wins; without one (or with one that is not JSON) the preset applies.
    mw::PipelineParametersConfig config(controller->getRenderPipeline());
    const NorvaneEngine::Scene::Scenario* scenario = controller->getScenario();
    // Without a scenario there is no scene name to derive a file name from, so loading is not
    // attempted.
    if (scenario != nullptr) {
        config.load(scenario->getSceneName());
    }
    // The preset takes two steps: its text is parsed with this local object as the target, and
    // only setAllParameters then hands the object on. After a successful load neither step runs,
    // so applying the file's values is left to load.
    mw::PipelineParametersConfig::PipelineParameters parameters = config.getPipelineParameters();
    if (!config.isLoaded()) {
        config.loadFromJsonString(presetJson, parameters);
        config.setAllParameters(parameters);
    }
}

namespace {

// Shared by both stages, because the stage interface has a frameInit but a preset needs no set-up.
void noFrameInit(BenchmarkController*) {}

} // namespace

void HighendConfig::frameInit(BenchmarkController* controller) {
    noFrameInit(controller);
}

bool HighendConfig::update(BenchmarkController* controller) {
    applyQualityPreset(controller, kHighendPresetJson);
    return false;
}

void MidendConfig::frameInit(BenchmarkController* controller) {
    noFrameInit(controller);
}

bool MidendConfig::update(BenchmarkController* controller) {
    applyQualityPreset(controller, kMidendPresetJson);
    return false;
}
