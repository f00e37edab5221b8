// The "medium" pipeline without a device: routines and their order for the configuration keys, the
// shadow cascade, the light culler's variant, the starting parameters, which render types reach a
// routine, the frame graph compiling, and the UI routine's colour image as the pipeline's output.

#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/ShadowMapRoutine.h"
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"
#include "mwRenderer/src/renderpipeline/UIRoutine.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineLowEnd.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/FakeGfxPipelineFixture.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using namespace mwRenderer;
using Config = std::unordered_map<std::string, int>;

namespace {

// Each test makes its pipeline through build() and then reads it back. A test that builds more
// than one in a loop calls release() at the end of every pass.
class LowEndPipelineTest : public pipelinetest::FakeGfxPipelineFixture<DefaultPipelineLowEnd> {
protected:
    // This build hides the base class's build, so the call inside has to name the base explicitly.
    // The render size is fixed at 320 by 180, so pipelines in these tests differ only by their
    // configuration map.
    DefaultPipelineLowEnd& build(Config const& config) {
        return FakeGfxPipelineFixture::build(new DefaultPipelineLowEnd(320, 180, config));
    }

    // Flattens the stages into one list, in stage order and then in routine order within a stage,
    // so the result does not show where one stage ends and the next begins. It reads the fixture's
    // current pipeline, so build() must have run first.
    std::vector<std::string> routineOrder() const {
        std::vector<std::string> ids;
        for (PipelineStageGroup const* stage : pipeline->getStages()) {
            for (RenderRoutine const* routine : stage->routines) {
                ids.push_back(routine->getID());
            }
        }
        return ids;
    }
};

TEST_F(LowEndPipelineTest, RoutinesFollowTheZPrepassAndDebugKeys) {
    struct Case {
        char const* name;
        Config config;
        bool prepass;
        bool debugDraw;
    };
    // A missing key means its default: the z-prepass is on and debug drawing is off. The negative
    // level checks that debug drawing needs a level above zero, not merely a non-zero one.
    std::vector<Case> const cases = {
        {"empty map", {}, true, false},
        {"SkipZPrepass 1", {{"SkipZPrepass", 1}}, false, false},
        {"Debug.Level 1", {{"Debug.Level", 1}}, true, true},
        {"Debug.Level -3", {{"Debug.Level", -3}}, true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log; // the scene's effects are absent here
        DefaultPipelineLowEnd& p = build(c.config);
        // These eleven routines are present under every key; the two optional ones are added at
        // the ends. This is the order in which the stages are held, not the order of the data:
        // bloom stands before tonemap here and the UI before the vignette, while their images pass
        // the other way round.
        std::vector<std::string> expected = {
            "ClusteredLightCullerRoutine", "ShadowMapRoutine",   "OpaqueRoutine",  "SkyRoutine",
            "ScreenSpaceLightRaysRoutine", "TransparentRoutine", "BloomRoutine",   "TonemapRoutine",
            "ColorGradingRoutine",         "UIRoutine",          "VignetteRoutine"};
        if (c.prepass) {
            expected.insert(expected.begin(), "ZPrePassRoutine");
        }
        if (c.debugDraw) {
            expected.push_back("DebugDrawRoutine");
        }
        EXPECT_EQ(routineOrder(), expected);
        // z-prepass, opaque, transparent, shadow caster, UI, debug draw: no foliage, no translucency.
        EXPECT_EQ(p.getRenderSetHandlerCount(), 4u + (c.prepass ? 1u : 0u) + (c.debugDraw ? 1u : 0u));
        // The flags and the pipeline constant are the same in all four cases, so neither key may
        // change them.
        EXPECT_EQ(p.getLightingFlags(), 5u);
        EXPECT_EQ(p.getUniform().getCpuData().pipelineConstant, 4.0f);
        // Adding or dropping a routine changes who feeds whom, so the graph has to compile for
        // each set of keys and not just for the default one.
        EXPECT_TRUE(executionPipeline->compileGraph());

        // The UI routine draws last; its colour image is the output, handed over once as index 0.
        expectOutputIsColourOf(p.getRoutine<UIRoutine>());
        // The next pass builds another pipeline in the same fixture, so this one is given up
        // first; p is not used after this.
        release();
    }
}

// Every connection in the order the pipeline defines it, written out by hand; "clear" is a clear value.
TEST_F(LowEndPipelineTest, EveryConnectionOfTheFrameInOrder) {
    // Turns a connection into text such as "OpaqueRoutine.Depth[0] -> SkyRoutine.Depth[0]", so a
    // mismatch can be read straight from the failure output. The source routine is dereferenced
    // only when the connection is not a clear.
    auto name = [](DefinedDependency const& d) {
        std::string const source = d.isClear ? std::string("clear")
                                             : std::string(d.source->getID()) + "." +
                                                   getDependencySemanticName(d.sourceDefinition.semantic) +
                                                   "[" + std::to_string(d.sourceDefinition.index) + "]";
        return source + " -> " + d.target->getID() + "." +
               getDependencySemanticName(d.targetDefinition.semantic) + "[" +
               std::to_string(d.targetDefinition.index) + "]";
    };
    // The keys change just two stretches of the list, so a case holds those and the loop below
    // supplies the shared parts around them.
    struct Case {
        char const* name;
        Config config;
        std::vector<std::string> front; // after the shadow and light-data connections
        std::vector<std::string> tail;  // after the vignette
    };
    // Whichever routine touches depth first receives the clear: the z-prepass when it exists,
    // otherwise the opaque routine. Likewise the UI takes its colour from the last routine before
    // it, which is debug draw when that is on and the vignette when it is off.
    std::vector<Case> const cases = {
        {"z-prepass, no debug draw",
         {},
         {"clear -> ZPrePassRoutine.Depth[0]", "ZPrePassRoutine.Depth[0] -> OpaqueRoutine.Depth[0]"},
         {"VignetteRoutine.Color[0] -> UIRoutine.Color[0]"}},
        {"no z-prepass, debug draw",
         {{"SkipZPrepass", 1}, {"Debug.Level", 1}},
         {"clear -> OpaqueRoutine.Depth[0]"},
         {"VignetteRoutine.Color[0] -> DebugDrawRoutine.Color[0]",
          "TransparentRoutine.Depth[0] -> DebugDrawRoutine.Depth[0]",
          "DebugDrawRoutine.Color[0] -> UIRoutine.Color[0]"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        DefaultPipelineLowEnd& p = build(c.config);
        // Both lit routines, opaque and transparent, read the same shadow map and the same light
        // data, and these four connections come first whatever the keys are.
        std::vector<std::string> expected = {
            "ShadowMapRoutine.ShadowMap[0] -> OpaqueRoutine.ShadowMap[0]",
            "ShadowMapRoutine.ShadowMap[0] -> TransparentRoutine.ShadowMap[0]",
            "ClusteredLightCullerRoutine.LightData[0] -> OpaqueRoutine.LightData[0]",
            "ClusteredLightCullerRoutine.LightData[0] -> TransparentRoutine.LightData[0]"};
        // The vectors are compared element by element, so the front part has to go in before the
        // shared middle and the tail after it.
        expected.insert(expected.end(), c.front.begin(), c.front.end());
        // The light rays routine has two colour inputs: index 0 is the sky's image and index 1 the
        // transparent routine's. The twelve connections here bring the first case to 4 + 2 + 12 +
        // 1 = 19 and the second to 4 + 1 + 12 + 3 = 20.
        for (char const* middle :
             {"clear -> OpaqueRoutine.Color[0]", "OpaqueRoutine.Depth[0] -> SkyRoutine.Depth[0]",
              "OpaqueRoutine.Color[0] -> SkyRoutine.Color[0]",
              "SkyRoutine.Depth[0] -> ScreenSpaceLightRaysRoutine.Depth[0]",
              "SkyRoutine.Color[0] -> ScreenSpaceLightRaysRoutine.Color[0]",
              "SkyRoutine.Depth[0] -> TransparentRoutine.Depth[0]",
              "SkyRoutine.Color[0] -> TransparentRoutine.Color[0]",
              "TransparentRoutine.Color[0] -> ScreenSpaceLightRaysRoutine.Color[1]",
              "ScreenSpaceLightRaysRoutine.Color[0] -> TonemapRoutine.Color[0]",
              "TonemapRoutine.Color[0] -> BloomRoutine.Color[0]",
              "BloomRoutine.Color[0] -> ColorGradingRoutine.Color[0]",
              "ColorGradingRoutine.Color[0] -> VignetteRoutine.Color[0]"}) {
            expected.push_back(middle);
        }
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        std::vector<std::string> made;
        for (DefinedDependency const& d : p.getDefinedDependencies()) {
            made.push_back(name(d));
        }
        // Comparing whole vectors also catches an extra, missing or swapped connection, which a
        // search for single entries would let through.
        EXPECT_EQ(made, expected);
        release();
    }
}

TEST_F(LowEndPipelineTest, OneCascadeAndTheUniformBufferCuller) {
    LogCapture log;
    DefaultPipelineLowEnd& p = build({});
    auto* shadow = p.getRoutine<ShadowMapRoutine>();
    ASSERT_NE(shadow, nullptr);
    // The sizes are asserted rather than expected, because the lines after them index element 0
    // and cascade 0.
    ASSERT_EQ(shadow->getAtlas().cascadedProjectors.size(), 1u);
    ShadowMapCascadedProjector const& projector = shadow->getAtlas().cascadedProjectors[0];
    ASSERT_EQ(projector.getCascadeCount(), 1u);
    EXPECT_EQ(projector.getResolution(0), glm::uvec2(2048, 2048));
    // One cascade of a blend split covers the whole shadow range: s(0) = 0, s(1) = 1.
    EXPECT_FLOAT_EQ(projector.getSplitPoints(0).x, 0.0f);
    EXPECT_FLOAT_EQ(projector.getSplitPoints(0).y, 1.0f);
    EXPECT_FLOAT_EQ(projector.maxShadowDistance, 50.0f);
    EXPECT_FLOAT_EQ(projector.lightSpaceDepthExtension, 100.0f);
    // This compares the three floats exactly, so the pipeline has to set these very values; a
    // nearly equal one fails.
    EXPECT_EQ(projector.getShadowDepthBiasParams(0), glm::vec3(0.001f, 0.5f, 0.0005f));

    auto* culler = p.getRoutine<ClusteredLightCullerRoutine>();
    ASSERT_NE(culler, nullptr);
    EXPECT_TRUE(culler->isUniformBufferVariant());
    EXPECT_EQ(culler->getLightCapacity(), 256u); // the uniform-buffer variant's cap on 2048
}

TEST_F(LowEndPipelineTest, StartingParametersAndDrawCallEstimates) {
    LogCapture log;
    // The two estimates differ so that swapped keys would show. The 0 checks that a configured
    // zero is kept as a value and not replaced by a default as if the key were missing.
    DefaultPipelineLowEnd& p =
        build({{"Opaque.DrawCallEstimates.Min", 0}, {"Transparent.DrawCallEstimates.Min", 77}});
    EXPECT_EQ(p.getRoutine<OpaqueRoutine>()->getRenderSets().drawCallEstimate, 0u);
    EXPECT_EQ(p.getRoutine<TransparentRoutine>()->getSortedSet().drawCallEstimate, 77u);

    auto* bloom = p.getRoutine<BloomRoutine>();
    EXPECT_FLOAT_EQ(bloom->blendRatio, 0.3f);
    auto* rays = p.getRoutine<ScreenSpaceLightRaysRoutine>();
    glm::vec3 direction;
    // Starts as false so that the check below can pass only if getLightInfo has written to it.
    bool isDirection = false;
    rays->getLightInfo(direction, isDirection);
    EXPECT_TRUE(isDirection);
    // The unit vector of (2, -3, 10).
    float const length = std::sqrt(113.0f);
    // The squared length is 4 + 9 + 100 = 113 and the length about 10.63, so the direction is
    // roughly (0.188, -0.282, 0.941). A vector stored without normalizing would fail here.
    EXPECT_NEAR(direction.x, 2.0f / length, 1e-6f);
    EXPECT_NEAR(direction.y, -3.0f / length, 1e-6f);
    EXPECT_NEAR(direction.z, 10.0f / length, 1e-6f);
    EXPECT_FLOAT_EQ(rays->getExposure(), 0.1f);
    EXPECT_FLOAT_EQ(rays->getSampleWeight(), 0.183f);
    EXPECT_FLOAT_EQ(rays->getDistanceDecay(), 0.79f);
    EXPECT_EQ(rays->getSampleCount(), 64u);
    EXPECT_FLOAT_EQ(rays->getSampleDensity(), 0.3f);

    auto* tonemap = p.getRoutine<TonemapRoutine>();
    // The values are gathered in the same order as the expected array below, so the two must be
    // changed together. The index in the failure message counts along this list: 6, for example,
    // is toeNumerator with 0.01.
    float const curve[] = {tonemap->luminanceKey,   tonemap->whiteScale,    tonemap->shoulderStrength,
                           tonemap->linearStrength, tonemap->linearAngle,   tonemap->toeStrength,
                           tonemap->toeNumerator,   tonemap->toeDenominator};
    float const expected[] = {0.8f, 1.0f, 0.4f, 0.08f, 0.1f, 0.45f, 0.01f, 0.3f};
    // The bound is written by hand, so a value added to both arrays is checked only if the 8 grows
    // too.
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(curve[i], expected[i]) << "curve value " << i;
    }
    EXPECT_FLOAT_EQ(tonemap->autoExposureRatio, 1.0f);
    EXPECT_FLOAT_EQ(p.getRoutine<VignetteRoutine>()->getIntensity(), 0.5f);
}

TEST_F(LowEndPipelineTest, FoliageAndTranslucentSetsReachNoRoutine) {
    LogCapture log;
    DefaultPipelineLowEnd& p = build({});
    struct Type {
        char const* name;
        bool drawn;
    };
    // The four drawn types have a routine registered for them in the default configuration. The
    // last two have none, so materials of those types must end up with no technique slot filled.
    std::vector<Type> const types = {{"ZPREPASS", true},     {"OPAQUE", true},   {"TRANSPARENT", true},
                                     {"SHADOWCASTER", true}, {"FOLIAGE", false}, {"TRANSLUCENT", false}};
    std::vector<char const*> names;
    for (Type const& t : types) {
        names.push_back(t.name);
    }
    // The result runs parallel to the names, which is why the loop below can match entry i with
    // type i. Only zero or non-zero matters here, not which slots are filled.
    std::vector<std::uint64_t> const filled = pipelinetest::filledTechniqueSlots(p, manager, names);
    for (std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(filled[i] != 0, types[i].drawn) << types[i].name;
    }
}

} // namespace
