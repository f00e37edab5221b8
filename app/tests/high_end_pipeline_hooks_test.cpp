// What the application does to the real high-end pipeline (without a device): the work-group-size
// pre-run finds its storage-buffer light culler; the "highend" quality preset reaches the depth of
// field, ambient occlusion, light rays and tonemap routines and leaves the rest alone; the parameter
// file carries and loads the high-end routines' values.

#include "app/Controller.h"
#include "mwRenderer/src/renderpipeline/post/PipelineParametersConfig.h"
#include "app/PreRuns.h"
#include "app/Stages.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/post/AdaptiveScreenSpaceAmbientOcclusionRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ChromaticAberrationRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ConservativeMorphologicalAARoutine.h"
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineHighEnd.h"
#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/FakeGfxPipelineFixture.h"
#include "support/TempFolder.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace mwRenderer;
using Config = mw::PipelineParametersConfig;

namespace {

// Each test gets a fresh high-end pipeline of 320 by 180 attached to a controller, so a preset or
// parameter file applied in one test cannot leak into the next.
class HighEndPipelineHooks : public pipelinetest::FakeGfxPipelineFixture<> {
protected:
    void SetUp() override {
        FakeGfxPipelineFixture::build(new DefaultPipelineHighEnd(320, 180, {}));
        controller.setRenderPipeline(pipeline.get());
    }
    // The order matters: the controller lets go of the pipeline first, so it holds no pointer to
    // it while the base class takes it down.
    void release() override {
        controller.setRenderPipeline(nullptr);
        FakeGfxPipelineFixture::release();
    }

    LogCapture log; // the scene's effects are absent here
    // Declared after the log and therefore destroyed before it, so the capture outlives the
    // controller.
    BenchmarkController controller;
};

TEST_F(HighEndPipelineHooks, CullerSizeReachesTheStorageBufferCuller) {
    auto* culler = pipeline->getRoutine<ClusteredLightCullerRoutine>();
    ASSERT_NE(culler, nullptr);
    // The storage-buffer variant is the one meant here; a uniform-buffer culler would make the
    // size checks below speak about another routine.
    EXPECT_FALSE(culler->isUniformBufferVariant());
    PreRunHooks hooks = defaultPreRunHooks();
    // Two sizes in a row show that a later call replaces the earlier size, and that the hook
    // changes the routine the pipeline really holds. The read-back covers the X size; Y and Z are
    // passed as 1.
    for (uint64_t size : {16u, 256u}) {
        EXPECT_TRUE(hooks.setLightCullerSize(&controller, size, 1, 1));
        EXPECT_EQ(culler->getWorkGroupSizeX(), size);
    }
}

TEST_F(HighEndPipelineHooks, TheHighendPresetReachesTheHighEndRoutines) {
    glm::vec3 weightsBefore;
    float thresholdBefore = 0.0f;
    float removalBefore = 0.0f;
    auto* aa = pipeline->getRoutine<ConservativeMorphologicalAARoutine>();
    // The values are read before the preset is applied, so the later comparison needs no knowledge
    // of the pipeline's own defaults.
    aa->getParams(weightsBefore, thresholdBefore, removalBefore);

    applyQualityPreset(&controller, kHighendPresetJson);

    auto* dof = pipeline->getRoutine<DepthOfFieldRoutine>();
    // Both ranges are 40 long: near runs from about 29.75 to 69.75 and far from about 89.75 to
    // 129.75. The last digits of the far end differ because floats above 128 are spaced twice as
    // wide as those just below.
    EXPECT_FLOAT_EQ(dof->getFarRange().x, 89.746818542480469f);
    EXPECT_FLOAT_EQ(dof->getFarRange().y, 129.746826171875f);
    EXPECT_FLOAT_EQ(dof->getNearRange().x, 29.746818542480469f);
    EXPECT_FLOAT_EQ(dof->getNearRange().y, 69.746818542480469f);
    EXPECT_FLOAT_EQ(dof->getMaxFarCoC(), 2.0f);
    EXPECT_FLOAT_EQ(dof->getMaxNearCoC(), 4.0f);
    EXPECT_EQ(dof->getBokehCorners(), 5u);

    ASSAOParameters const& ao =
        pipeline->getRoutine<AdaptiveScreenSpaceAmbientOcclusionRoutine>()->parameters;
    // Values and expectations are paired by index, so both arrays and the loop bound of 9 have to
    // change together. The index in a failure message counts from 0: 8 is shadowPower, which the
    // preset raises to 3.043 from the 1.5 that the parameter file test finds in an untouched
    // pipeline.
    float const aoValues[] = {ao.detailAOShadowStrength,
                              ao.effectRad,
                              ao.fadeOutFrom,
                              ao.fadeOutTo,
                              ao.horizonAngleThreshold,
                              ao.shadowClamp,
                              ao.shadowMultiplier,
                              ao.sharpness,
                              ao.shadowPower};
    float const aoExpected[] = {0.5f, 0.5f, 50.0f, 300.0f, 0.15f, 0.98f, 1.0f, 0.98f, 3.043f};
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(aoValues[i], aoExpected[i]) << "ambient occlusion value " << i;
    }

    auto* rays = pipeline->getRoutine<ScreenSpaceLightRaysRoutine>();
    EXPECT_EQ(rays->getSampleCount(), 64u);
    EXPECT_FLOAT_EQ(rays->getSampleDensity(), 0.383f);
    EXPECT_FLOAT_EQ(rays->getDistanceDecay(), 0.984f);
    EXPECT_FLOAT_EQ(pipeline->getRoutine<TonemapRoutine>()->whiteScale, 0.713f);

    // The preset has no anti-aliasing keys and the parameter set no chromatic aberration: both keep
    // what the pipeline gave them.
    glm::vec3 weights;
    float threshold = 0.0f;
    float removal = 0.0f;
    aa->getParams(weights, threshold, removal);
    // Exact comparison is right here, since values that nobody wrote must come back bit for bit.
    EXPECT_EQ(weights, weightsBefore);
    EXPECT_EQ(threshold, thresholdBefore);
    EXPECT_EQ(removal, removalBefore);
    glm::vec3 cab;
    pipeline->getRoutine<ChromaticAberrationRoutine>()->getCabParameters(cab);
    EXPECT_EQ(cab, glm::vec3(0.005f, 0.0f, -0.005f));
}

TEST_F(HighEndPipelineHooks, ParameterFileCarriesAndLoadsTheHighEndValues) {
    TempFolder folder;
    Config config(pipeline.get());
    // save() and load() take a path without its ending and add "_pipeline_parameters.json", so
    // "high_bc7" becomes the file opened in the next line.
    config.save(folder.path("high_bc7"));
    std::ifstream in(folder.path("high_bc7_pipeline_parameters.json"), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The comma and space after each value pin its end: "dofMaxFarCoC": 1 would otherwise also
    // match 10 or 1.5. Whole floats are written without a fraction, while 0.713f appears with the
    // 17 digits of its widened value.
    for (const char* pair :
         {"\"dofBokehCorners\": 5, ", "\"dofFarRange\": [50, 100], ", "\"dofMaxFarCoC\": 1, ",
          "\"tonemapWhiteScale\": 0.71299999952316284, ", "\"ssaoParameters.shadowPower\": 1.5, "}) {
        EXPECT_NE(text.str().find(pair), std::string::npos) << pair << " in " << text.str();
    }

    // The stream is a temporary that closes at the end of this statement, so the text is complete
    // on disk before load() reads it. The two raw strings form one JSON object holding only some
    // of the parameters.
    std::ofstream(folder.path("scene_pipeline_parameters.json"))
        << R"({"dofFarRange": [12, 34], "dofBokehCorners": 6, "cmaaColorThreshold": 0.25,)"
        << R"( "ssaoParameters.effectRad": 1.25, "vignetteIntensity": 0.75})";
    config.load(folder.path("scene"));
    ASSERT_TRUE(config.isLoaded());
    EXPECT_EQ(pipeline->getRoutine<DepthOfFieldRoutine>()->getFarRange(), glm::vec2(12, 34));
    EXPECT_EQ(pipeline->getRoutine<DepthOfFieldRoutine>()->getBokehCorners(), 6u);
    EXPECT_FLOAT_EQ(pipeline->getRoutine<AdaptiveScreenSpaceAmbientOcclusionRoutine>()->parameters.effectRad,
                    1.25f);
    EXPECT_FLOAT_EQ(pipeline->getRoutine<VignetteRoutine>()->getIntensity(), 0.75f);
    glm::vec3 weights;
    float threshold = 0.0f;
    float removal = 0.0f;
    pipeline->getRoutine<ConservativeMorphologicalAARoutine>()->getParams(weights, threshold, removal);
    // The threshold comes from "cmaaColorThreshold". 0.25 is exact in binary, so no rounding hides
    // a wrong value.
    EXPECT_FLOAT_EQ(threshold, 0.25f);
}

} // namespace
