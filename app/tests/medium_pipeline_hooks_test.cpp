// What the application does to real pipelines (without a device): the work-group-size pre-run's default
// hook finds the medium pipeline's clustered light culler through the routine registry (and answers false
// for the simple pipeline and for no pipeline); the pipeline parameter sets read, write and load the
// medium pipeline's post-processing values; the quality-preset stage applies its preset.

#include "app/Controller.h"
#include "app/PreRuns.h"
#include "mwRenderer/src/renderpipeline/post/PipelineParametersConfig.h"
#include "app/SimpleRenderPipeline.h"
#include "app/Stages.h"
#include "support/TempFolder.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineLowEnd.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/FakeGfxPipelineFixture.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace mwRenderer;

namespace {

// Runs hooks, parameter sets and a preset against a pipeline built by the base fixture, with no
// device needed. Pipeline-backed tests call build(), which hands the pipeline to the base class
// and then registers it with the shared controller; the culler hook and the preset stage reach its
// routines only through that controller. Parameter tests go through Config instead: bound to a
// pipeline it reads and writes the routines' values, while given a null pipeline it only turns
// text into a record. The tests then check the routines or the record directly, so build() must
// come before anything that looks up a routine.
class MediumPipelineHooks : public pipelinetest::FakeGfxPipelineFixture<> {
protected:
    // The controller holds the raw pointer that build() gave it, so it is detached before the base
    // class releases the pipeline. In the opposite order it could be left pointing at a destroyed
    // object.
    void release() override {
        controller.setRenderPipeline(nullptr);
        FakeGfxPipelineFixture::release();
    }
    // Hides the base class's build() so that tests in this fixture also register the pipeline.
    // Callers pass a fresh object from new and never delete it; afterwards they use the base's
    // pipeline member.
    void build(DefaultRenderPipelineBase* made) {
        FakeGfxPipelineFixture::build(made);
        controller.setRenderPipeline(pipeline.get());
    }

    // As a member of the derived class it is destroyed before the base fixture's members, the
    // pipeline among them. It starts with no pipeline, which the test without a culler relies on.
    BenchmarkController controller;
};

TEST_F(MediumPipelineHooks, CullerSetsTheMediumPipelinesCullerSize) {
    LogCapture log; // the scene's effects are absent here
    build(new DefaultPipelineLowEnd(320, 180, {}));
    auto* culler = pipeline->getRoutine<ClusteredLightCullerRoutine>();
    ASSERT_NE(culler, nullptr);
    // Guards the first pass of the loop: if the size were 16 already, a hook that changed nothing
    // would still pass the comparison.
    ASSERT_NE(culler->getWorkGroupSizeX(), 16u);
    PreRunHooks hooks = defaultPreRunHooks();
    // The sizes go down and then up again, so each pass needs a real change on the same culler
    // object. A stale value from the pass before cannot satisfy the check.
    for (uint64_t size : {16u, 2u, 128u}) {
        EXPECT_TRUE(hooks.setLightCullerSize(&controller, size, 1, 1));
        EXPECT_EQ(culler->getWorkGroupSizeX(), size);
    }
}

TEST_F(MediumPipelineHooks, CullerAnswersFalseWithoutACuller) {
    LogCapture log;
    PreRunHooks hooks = defaultPreRunHooks();
    // Must run before build(), because build() registers a pipeline and this case would then no
    // longer be tested.
    EXPECT_FALSE(hooks.setLightCullerSize(&controller, 16, 1, 1)) << "no pipeline";
    build(new SimpleRenderPipeline(320, 180, {}));
    EXPECT_FALSE(hooks.setLightCullerSize(&controller, 16, 1, 1)) << "the simple pipeline";
}

using Config = mw::PipelineParametersConfig;

// Binary mode keeps the bytes as they were written, so the later search for a newline sees the
// real file content. A file that cannot be opened gives an empty string, which makes the searches
// for pairs fail.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(MediumPipelineHooks, ParameterFileIsTheCompactObjectOfTheStartingValuesInKeyOrder) {
    LogCapture log;
    build(new DefaultPipelineLowEnd(320, 180, {}));
    TempFolder folder;
    Config config(pipeline.get());
    // The argument is a prefix, not a file name: save() appends "_pipeline_parameters.json" to it,
    // which is the name read back on the next line.
    config.save(folder.path("medium_bc7"));
    const std::string text = readText(folder.path("medium_bc7_pipeline_parameters.json"));
    // Values of the medium pipeline's routines, floats widened and written with 17 digits.
    for (const char* pair :
         {"{\"bloomBlendRatio\": 0.30000001192092896, \"bloomLuminanceGate\": [0.5, 0.51999998092651367], ",
          "\"lightRaySampleCount\": 64, ", "\"tonemapWhiteScale\": 1, \"vignetteIntensity\": 0.5}",
          "\"dofFarRange\": [0, 0], ", "\"ssaoParameters.shadowClamp\": 0.98000001907348633, ",
          "\"lightRayIsDirection\": true, "}) {
        // The fragments that include the opening and the closing brace also pin down which key
        // comes first and which comes last.
        EXPECT_NE(text.find(pair), std::string::npos) << pair << " in " << text;
    }
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The 36 keys in ascending byte order.
    const std::vector<std::string> keys = {
        "bloomBlendRatio", "bloomLuminanceGate", "cmaaColorThreshold", "cmaaLumaWeights",
        "cmaaNonDominantEdgeRemoval", "dofBokehCorners", "dofFarRange", "dofMaxFarCoC", "dofMaxNearCoC",
        "dofNearRange", "lightRayIsDirection", "lightRayPosDir", "lightRaySampleCount",
        "lightRaySampleDensity", "lightRaysDistanceDecay", "lightRaysExposure", "lightRaysSampleWeight",
        "ssaoParameters.detailAOShadowStrength", "ssaoParameters.effectRad", "ssaoParameters.fadeOutFrom",
        "ssaoParameters.fadeOutTo", "ssaoParameters.horizonAngleThreshold", "ssaoParameters.shadowClamp",
        "ssaoParameters.shadowMultiplier", "ssaoParameters.shadowPower", "ssaoParameters.sharpness",
        "tonemapAutoExposureRatio", "tonemapLinearAngle", "tonemapLinearStrength", "tonemapLuminanceKey",
        "tonemapShoulderStrength", "tonemapToeDenominator", "tonemapToeNumerator", "tonemapToeStrength",
        "tonemapWhiteScale", "vignetteIntensity"};
    // Each search starts behind the previous hit, so a key that is present but out of order fails
    // like a missing one. Byte order puts capitals first: "lightRaySampleDensity" precedes
    // "lightRaysDistanceDecay" because 'S' (83) is less than 's' (115).
    size_t at = 0;
    for (const std::string& key : keys) {
        const size_t found = text.find("\"" + key + "\": ", at);
        ASSERT_NE(found, std::string::npos) << key << " after position " << at << " in " << text;
        // One step past the opening quote is enough to avoid matching the same key again. The
        // first key is found at position 1, right after the brace, so the next search starts at 2.
        at = found + 1;
    }
    // Read back, the text gives the same record.
    Config::PipelineParameters back;
    // The record starts from its defaults, so equality below shows that the starting values
    // survive the trip through text. Both sides are compared as JSON, which covers the fields that
    // to_json() writes.
    ASSERT_TRUE(config.loadFromJsonString(text.c_str(), back));
    EXPECT_EQ(back.to_json(), config.getPipelineParameters().to_json());
}

TEST_F(MediumPipelineHooks, ReadingTakesOnlyValuesOfTheExpectedKind) {
    // Parsing text into a record needs no pipeline, so none is built here.
    Config config(nullptr);
    // One input text, the expected return value, and the expected fields afterwards. A field equal
    // to its starting value in the loop below means that the text left it alone.
    struct Case {
        const char* text;
        bool parses;
        int sampleCount;
        bool isDirection;
        glm::vec2 farRange;
        glm::vec2 gate;
    };
    const glm::vec2 gate0(0.5f, 0.52f);
    // A wrong kind for the whole value leaves the field untouched, but a wrong kind inside a pair
    // does not: [10, "x"] gives {10, 0}, not {10, 2}. An unknown key is ignored and does not make
    // the text fail.
    const Case cases[] = {
        {"{}", true, 64, true, {1, 2}, gate0},
        {"{\"lightRaySampleCount\": \"9\"}", true, 64, true, {1, 2}, gate0}, // a string, not a number
        {"{\"lightRaySampleCount\": 20.9}", true, 20, true, {1, 2}, gate0},      // cut toward zero
        {"{\"lightRaySampleCount\": -1}", true, 1, true, {1, 2}, gate0},         // no negative counts
        {"{\"lightRaySampleCount\": 100000}", true, 256, true, {1, 2}, gate0},   // at most 256
        {"{\"lightRayIsDirection\": 1}", true, 64, true, {1, 2}, gate0},         // not a boolean
        {"{\"lightRayIsDirection\": false}", true, 64, false, {1, 2}, gate0},
        {"{\"dofFarRange\": [10, \"x\"]}", true, 64, true, {10, 0}, gate0},
        {"{\"bloomLuminanceGate\": 0.5}", true, 64, true, {1, 2}, gate0},        // a number, not an array
        {"{\"bloomLuminanceGate\": [0.25, 0.75], \"extra\": 3}", true, 64, true, {1, 2}, {0.25f, 0.75f}},
        {"not json", false, 64, true, {1, 2}, gate0},
        {"", false, 64, true, {1, 2}, gate0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh record for each case keeps one text's result from leaking into the next.
        Config::PipelineParameters p;
        p.lightRaySampleCount = 64;
        p.lightRayIsDirection = true;
        p.dofFarRange = {1, 2};
        p.bloomLuminanceGate = gate0;
        // When this is false, the checks below also prove that text which does not parse leaves
        // the record as it was.
        EXPECT_EQ(config.loadFromJsonString(c.text, p), c.parses);
        EXPECT_EQ(p.lightRaySampleCount, c.sampleCount);
        EXPECT_EQ(p.lightRayIsDirection, c.isDirection);
        EXPECT_EQ(p.dofFarRange, c.farRange);
        EXPECT_EQ(p.bloomLuminanceGate, c.gate);
    }
    // Without the key the count keeps even a value the routine would not take.
    Config::PipelineParameters zero;
    ASSERT_TRUE(config.loadFromJsonString("{\"vignetteIntensity\": 1}", zero));
    // The lower limit of 1 is applied only to a count that the text gives, so the record's default
    // of 0 stays.
    EXPECT_EQ(zero.lightRaySampleCount, 0);
}

// The counts are kept inside the ranges the GPU work takes (samples 1 to 256; bokeh corners 3 to 64, or 0
// for round bokeh), and numbers that are not finite as floats are not taken.
TEST_F(MediumPipelineHooks, ReadingKeepsCountsInRangeAndNumbersFinite) {
    Config config(nullptr);
    struct Case {
        const char* text;
        int sampleCount;
        int bokehCorners;
        float vignette;
        glm::vec2 farRange;
    };
    // Only an exact 0 selects round bokeh; -7 is raised to 3, not to 0. A float holds up to about
    // 3.4028e38, so 3.4e38 is taken and 1e39 is not. Unlike a string inside a pair, which becomes
    // 0, an element that does not fit a float makes the whole pair keep {1, 2}.
    const Case cases[] = {
        {"{\"dofBokehCorners\": 1}", 64, 3, 0.5f, {1, 2}}, // one corner: NaN offsets
        {"{\"dofBokehCorners\": 2}", 64, 3, 0.5f, {1, 2}}, // two: every sample at the centre
        {"{\"dofBokehCorners\": 0}", 64, 0, 0.5f, {1, 2}}, // round bokeh
        {"{\"dofBokehCorners\": 64}", 64, 64, 0.5f, {1, 2}},
        {"{\"dofBokehCorners\": 65}", 64, 64, 0.5f, {1, 2}},
        {"{\"dofBokehCorners\": -7}", 64, 3, 0.5f, {1, 2}},
        {"{\"lightRaySampleCount\": 0}", 1, 5, 0.5f, {1, 2}},
        {"{\"vignetteIntensity\": 1e39}", 64, 5, 0.5f, {1, 2}},      // beyond the float range
        {"{\"dofFarRange\": [10, -1e300]}", 64, 5, 0.5f, {1, 2}},    // the whole pair is kept
        {"{\"vignetteIntensity\": 3.4e38}", 64, 5, 3.4e38f, {1, 2}}, // still a float
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Config::PipelineParameters p;
        p.lightRaySampleCount = 64;
        // Five lies inside the allowed range and differs from the results 0, 3 and 64, so an
        // untouched count can be told from a corrected one.
        p.dofBokehCorners = 5;
        p.vignetteIntensity = 0.5f;
        p.dofFarRange = {1, 2};
        // A value that is refused or corrected is not a parse failure, so the call still answers
        // true.
        EXPECT_TRUE(config.loadFromJsonString(c.text, p));
        EXPECT_EQ(p.lightRaySampleCount, c.sampleCount);
        EXPECT_EQ(p.dofBokehCorners, c.bokehCorners);
        EXPECT_EQ(p.vignetteIntensity, c.vignette);
        EXPECT_EQ(p.dofFarRange, c.farRange);
    }
}

TEST_F(MediumPipelineHooks, LoadingASceneFileChangesOnlyWhatItGivesAndNeedsJson) {
    LogCapture log;
    build(new DefaultPipelineLowEnd(320, 180, {}));
    TempFolder folder;
    const std::string prefix = folder.path("scene");
    auto* vignette = pipeline->getRoutine<VignetteRoutine>();
    auto* tonemap = pipeline->getRoutine<TonemapRoutine>();
    Config config(pipeline.get());
    // Taken before the first load, as the reference for what later loads may change.
    const nlohmann::json before = config.getPipelineParameters().to_json();

    config.load(prefix); // no file
    EXPECT_FALSE(config.isLoaded());
    EXPECT_EQ(config.getPipelineParameters().to_json(), before);

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before load() opens it.
    std::ofstream(prefix + "_pipeline_parameters.json") << "garbage, not JSON";
    config.load(prefix);
    EXPECT_FALSE(config.isLoaded()) << "a stray file that does not parse must not replace the preset";

    std::ofstream(prefix + "_pipeline_parameters.json", std::ios::trunc) << "{\"vignetteIntensity\": 0.25}";
    config.load(prefix);
    EXPECT_TRUE(config.isLoaded());
    // Reads the routine itself, which shows that load() passes the value on to the pipeline and
    // does not just keep it in the record.
    EXPECT_FLOAT_EQ(vignette->getIntensity(), 0.25f);
    nlohmann::json after = config.getPipelineParameters().to_json();
    // Putting the old value back for the one key that was given lets a single comparison cover all
    // the other keys.
    after["vignetteIntensity"] = before["vignetteIntensity"];
    EXPECT_EQ(after, before);
    EXPECT_FLOAT_EQ(tonemap->whiteScale, 1.0f);
}

TEST_F(MediumPipelineHooks, TheMidendPresetIsAppliedToTheMediumPipeline) {
    LogCapture log;
    build(new DefaultPipelineLowEnd(320, 180, {}));
    // Works through the controller, so it depends on build() having registered the pipeline.
    applyQualityPreset(&controller, kMidendPresetJson);
    auto* rays = pipeline->getRoutine<ScreenSpaceLightRaysRoutine>();
    // The pipeline starts with 64 samples, so 16 can only have come from the preset.
    EXPECT_EQ(rays->getSampleCount(), 16u);
    EXPECT_FLOAT_EQ(rays->getSampleDensity(), 0.2f);
    EXPECT_FLOAT_EQ(rays->getDistanceDecay(), 0.98f);
    EXPECT_FLOAT_EQ(rays->getExposure(), 0.15f);
    EXPECT_FLOAT_EQ(rays->getSampleWeight(), 0.8f);
    EXPECT_FLOAT_EQ(pipeline->getRoutine<TonemapRoutine>()->whiteScale, 1.0f);
    // The preset's gate is a number, which the reading rules ignore: the pipeline's gate stays.
    EXPECT_EQ(pipeline->getRoutine<BloomRoutine>()->luminanceGate, glm::vec2(0.5f, 0.52f));
}

} // namespace
