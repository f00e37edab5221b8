// The "highend" pipeline without a device: routines and their order for the configuration keys, the
// three shadow cascades, the storage-buffer light culler, the starting parameters, which render types
// reach a routine, every connection between the routines, the frame graph compiling, and the vignette
// routine's colour image as the pipeline's output.

#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/RenderSet.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/CascadedProjector.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/ShadowMapRoutine.h"
#include "mwRenderer/src/renderpipeline/TranslucentRoutine.h"
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"
#include "mwRenderer/src/renderpipeline/post/AdaptiveScreenSpaceAmbientOcclusionRoutine.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ChromaticAberrationRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ColorGradingRoutine.h"
#include "mwRenderer/src/renderpipeline/post/DefaultPipelineHighEnd.h"
#include "mwRenderer/src/renderpipeline/post/DepthOfFieldRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ScreenSpaceLightRaysRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"
#include "mwRenderer/src/renderpipeline/tests/FakeGfxPipelineFixture.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using namespace mwRenderer;
using Config = std::unordered_map<std::string, int>;
using Sem = RenderRoutineDependencySemantic;

namespace {

// Every test builds the complete pipeline from a configuration map and then inspects it through
// getRoutine, the stages or the recorded dependencies. Tests that loop over several maps call
// release at the end of each round, so references into a pipeline, such as p or a routine pointer,
// are valid only within their round.
class HighEndPipelineTest : public pipelinetest::FakeGfxPipelineFixture<DefaultPipelineHighEnd> {
protected:
    DefaultPipelineHighEnd& build(Config const& config) {
        // build is called repeatedly within a test, so init runs only while the renderer has no
        // utility yet. It has to come before the pipeline is constructed.
        if (renderer.getPostProcessUtility() == nullptr) {
            renderer.init(nullptr, 0); // the post routines' fullscreen passes need its utility
        }
        // The base class is named because this overload hides its build; an unqualified call would
        // find only the one taking a Config. The size of 320 x 180 is the same for every test.
        return FakeGfxPipelineFixture::build(new DefaultPipelineHighEnd(320, 180, config));
    }

    // Flattens the stages into one list, in stage order and then in the order within each stage.
    // Where one stage ends and the next begins is lost, so a routine moved across a boundary
    // without changing the order goes unnoticed.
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

// One expected connection; a null source is a clear value.
struct Connection {
    // The semantic and index that follow have no meaning for a null source and are dropped before
    // the comparison.
    char const* source;
    Sem sourceSemantic;
    std::uint32_t sourceIndex;
    char const* target;
    Sem targetSemantic;
    std::uint32_t targetIndex;
};

// Turns a connection into one line of text, so that two lists can be compared as strings and a
// failure prints readable entries. Expected and actual connections both pass through here, which
// keeps the form identical. A null source is written with the prefix "clear.", which the
// connection test searches for later.
std::string describe(char const* source, Sem ss, std::uint32_t si, char const* target, Sem ts,
                     std::uint32_t ti) {
    return std::string(source != nullptr ? source : "clear") + "." + getDependencySemanticName(ss) + "[" +
           std::to_string(si) + "] -> " + target + "." + getDependencySemanticName(ts) + "[" +
           std::to_string(ti) + "]";
}

// The connections of the high-end frame in the order the pipeline defines them, written out by hand.
std::vector<Connection> expectedConnections(bool prepass, bool debugDraw) {
    // The IDs are spelled out and not taken from the routine classes, so a changed ID shows up as
    // a difference.
    char const* const shadow = "ShadowMapRoutine";
    char const* const culler = "ClusteredLightCullerRoutine";
    char const* const zpre = "ZPrePassRoutine";
    char const* const opaque = "OpaqueRoutine";
    char const* const ao = "AdaptiveScreenSpaceAmbientOcclusionRoutine";
    char const* const sky = "SkyRoutine";
    char const* const rays = "ScreenSpaceLightRaysRoutine";
    char const* const transparent = "TransparentRoutine";
    char const* const translucent = "TranslucentRoutine";
    char const* const dof = "DepthOfFieldRoutine";
    char const* const bloom = "BloomRoutine";
    char const* const tonemap = "TonemapRoutine";
    char const* const grading = "ColorGradingRoutine";
    char const* const debug = "DebugDrawRoutine";
    char const* const ui = "UIRoutine";
    char const* const aa = "ConservativeMorphologicalAARoutine";
    char const* const cab = "ChromaticAberrationRoutine";
    char const* const vignette = "VignetteRoutine";
    // Shadow map and light data each go to the three routines that draw lit geometry. These six
    // entries come first whatever the configuration.
    std::vector<Connection> c = {
        {shadow, Sem::ShadowMap, 0, opaque, Sem::ShadowMap, 0},
        {shadow, Sem::ShadowMap, 0, transparent, Sem::ShadowMap, 0},
        {shadow, Sem::ShadowMap, 0, translucent, Sem::ShadowMap, 0},
        {culler, Sem::LightData, 0, opaque, Sem::LightData, 0},
        {culler, Sem::LightData, 0, transparent, Sem::LightData, 0},
        {culler, Sem::LightData, 0, translucent, Sem::LightData, 0},
    };
    // The first routine to use depth receives the clear value. With the prepass that is the
    // prepass itself, and the opaque routine continues on its depth; without it the opaque routine
    // takes the clear directly.
    if (prepass) {
        c.push_back({nullptr, Sem::Depth, 0, zpre, Sem::Depth, 0});
        c.push_back({zpre, Sem::Depth, 0, opaque, Sem::Depth, 0});
    } else {
        c.push_back({nullptr, Sem::Depth, 0, opaque, Sem::Depth, 0});
    }
    // These 21 entries do not depend on the configuration. The light rays routine has two colour
    // inputs: index 0 is the sky's image, before the transparent geometry, and index 1 the image
    // after the translucent routine. Tone mapping comes before depth of field and bloom here,
    // although the stages list it after them, so this table and not the list of routines shows the
    // path of the image.
    std::vector<Connection> const middle = {
        {nullptr, Sem::Color, 0, opaque, Sem::Color, 0},
        {nullptr, Sem::Color, 0, opaque, Sem::IndirectLighting, 0},
        {nullptr, Sem::Color, 0, opaque, Sem::Normals, 0},
        {opaque, Sem::Depth, 0, ao, Sem::Depth, 0},
        {opaque, Sem::IndirectLighting, 0, ao, Sem::IndirectLighting, 0},
        {opaque, Sem::Color, 0, ao, Sem::Color, 0},
        {opaque, Sem::Normals, 0, ao, Sem::Normals, 0},
        {opaque, Sem::Depth, 0, sky, Sem::Depth, 0},
        {ao, Sem::Color, 0, sky, Sem::Color, 0},
        {sky, Sem::Depth, 0, rays, Sem::Depth, 0},
        {sky, Sem::Color, 0, rays, Sem::Color, 0},
        {sky, Sem::Depth, 0, transparent, Sem::Depth, 0},
        {sky, Sem::Color, 0, transparent, Sem::Color, 0},
        {transparent, Sem::Depth, 0, translucent, Sem::Depth, 0},
        {transparent, Sem::Color, 0, translucent, Sem::Color, 0},
        {translucent, Sem::Color, 0, rays, Sem::Color, 1},
        {rays, Sem::Color, 0, tonemap, Sem::Color, 0},
        {tonemap, Sem::Color, 0, dof, Sem::Color, 0},
        {translucent, Sem::Depth, 0, dof, Sem::Depth, 0},
        {dof, Sem::Color, 0, bloom, Sem::Color, 0},
        {bloom, Sem::Color, 0, grading, Sem::Color, 0},
    };
    c.insert(c.end(), middle.begin(), middle.end());
    // Debug drawing is put between colour grading and the UI, so the UI has to read from it and no
    // longer from the grading. Its depth comes from the translucent routine, the last one to pass
    // depth on.
    if (debugDraw) {
        c.push_back({grading, Sem::Color, 0, debug, Sem::Color, 0});
        c.push_back({translucent, Sem::Depth, 0, debug, Sem::Depth, 0});
        c.push_back({debug, Sem::Color, 0, ui, Sem::Color, 0});
    } else {
        c.push_back({grading, Sem::Color, 0, ui, Sem::Color, 0});
    }
    // The tail is the same in all cases. With the empty map the list has 6 + 2 + 21 + 1 + 3 = 33
    // entries; with both keys set it has 6 + 1 + 21 + 3 + 3 = 34.
    c.push_back({ui, Sem::Color, 0, aa, Sem::Color, 0});
    c.push_back({aa, Sem::Color, 0, cab, Sem::Color, 0});
    c.push_back({cab, Sem::Color, 0, vignette, Sem::Color, 0});
    return c;
}

// Pairs a configuration with the two optional routines it should produce. Two tests share these
// cases, one for the stages and one for the connections.
struct KeyCase {
    char const* name;
    Config config;
    bool prepass;
    bool debugDraw;
};

// The prepass is built unless SkipZPrepass is set, so an empty map includes it. Debug drawing
// needs a level above zero: 0 and -3 leave it out, 1 and 2 build it. The last case sets both keys
// to show that they act independently.
std::vector<KeyCase> const kKeyCases = {
    {"empty map", {}, true, false},
    {"SkipZPrepass 1", {{"SkipZPrepass", 1}}, false, false},
    {"Debug.Level 0", {{"Debug.Level", 0}}, true, false},
    {"Debug.Level 1", {{"Debug.Level", 1}}, true, true},
    {"Debug.Level -3", {{"Debug.Level", -3}}, true, false},
    {"both", {{"SkipZPrepass", 1}, {"Debug.Level", 2}}, false, true},
};

// Each case checks the routine list, the number of render set handlers and that the graph
// compiles. The handler count follows the two flags: 7 for the empty map, 6 without the prepass, 8
// with prepass and debug drawing, and 7 again with both keys set.
TEST_F(HighEndPipelineTest, StagesFollowTheZPrepassAndDebugKeys) {
    for (KeyCase const& c : kKeyCases) {
        SCOPED_TRACE(c.name);
        LogCapture log; // the scene's effects are absent here
        DefaultPipelineHighEnd& p = build(c.config);
        // This is the order in the stages, which differs from the path of the image: the light
        // rays routine is listed before the translucent one although it reads that routine's
        // colour. The connections settle such dependencies.
        std::vector<std::string> expected = {"ClusteredLightCullerRoutine",
                                             "ShadowMapRoutine",
                                             "OpaqueRoutine",
                                             "AdaptiveScreenSpaceAmbientOcclusionRoutine",
                                             "SkyRoutine",
                                             "ScreenSpaceLightRaysRoutine",
                                             "TransparentRoutine",
                                             "TranslucentRoutine",
                                             "DepthOfFieldRoutine",
                                             "BloomRoutine",
                                             "TonemapRoutine",
                                             "ColorGradingRoutine",
                                             "UIRoutine",
                                             "ConservativeMorphologicalAARoutine",
                                             "ChromaticAberrationRoutine",
                                             "VignetteRoutine"};
        // The prepass goes to the very front, ahead of the light culler.
        if (c.prepass) {
            expected.insert(expected.begin(), "ZPrePassRoutine");
        }
        // Debug drawing is listed last, behind the vignette, although its image is connected in
        // front of the UI.
        if (c.debugDraw) {
            expected.push_back("DebugDrawRoutine");
        }
        EXPECT_EQ(routineOrder(), expected);
        // opaque, foliage, transparent, translucent, shadow caster, UI; z-prepass and debug draw when built.
        EXPECT_EQ(p.getRenderSetHandlerCount(), 6u + (c.prepass ? 1u : 0u) + (c.debugDraw ? 1u : 0u));
        EXPECT_EQ(p.getLightingFlags(), 5u);
        EXPECT_EQ(p.getUniform().getCpuData().pipelineConstant, 4.0f);
        // Compiled for each configuration, because leaving out a routine changes the connections
        // as well as the list.
        EXPECT_TRUE(executionPipeline->compileGraph()) << log.text();
        // Set-up on the fake needs no scene: no routine failed and nothing was logged as an error.
        for (PipelineStageGroup const* stage : p.getStages()) {
            for (RenderRoutine const* routine : stage->routines) {
                EXPECT_FALSE(routine->hasSetupFailed()) << routine->getID();
            }
        }
        // Only the two error levels are ruled out; messages of other levels may appear.
        EXPECT_FALSE(log.contains("[ERROR]") || log.contains("[FATAL ERROR]")) << log.text();
        release();
    }
}

// Compares the complete list, so a missing, surplus or reordered connection fails as well as a
// wrong one. Both sides are turned into text first, and the clear entries are then shortened to
// what can be compared.
TEST_F(HighEndPipelineTest, EveryConnectionOfTheFrameInOrder) {
    for (KeyCase const& c : kKeyCases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        DefaultPipelineHighEnd& p = build(c.config);
        std::vector<std::string> expected;
        for (Connection const& e : expectedConnections(c.prepass, c.debugDraw)) {
            expected.push_back(describe(e.source, e.sourceSemantic, e.sourceIndex, e.target, e.targetSemantic,
                                        e.targetIndex));
        }
        std::vector<std::string> made;
        for (DefinedDependency const& d : p.getDefinedDependencies()) {
            // For a clear entry the source and its definition are not read at all. Null, Depth and
            // 0 fill their places in the text.
            made.push_back(describe(d.isClear ? nullptr : d.source->getID(),
                                    d.isClear ? Sem::Depth : d.sourceDefinition.semantic,
                                    d.isClear ? 0 : d.sourceDefinition.index, d.target->getID(),
                                    d.targetDefinition.semantic, d.targetDefinition.index));
            if (d.isClear) {
                // Depth starts at the far plane with stencil 0, every colour target at transparent black.
                if (d.targetDefinition.semantic == Sem::Depth) {
                    // The kind tells which part of the clear value applies: 1 goes with depth and
                    // stencil, 0 with a colour.
                    EXPECT_EQ(d.clear.kind, 1u);
                    EXPECT_EQ(d.clear.depthStencil.depth, 1.0f);
                    EXPECT_EQ(d.clear.depthStencil.stencil, 0u);
                } else {
                    EXPECT_EQ(d.clear.kind, 0u);
                    EXPECT_EQ(d.clear.color.componentType, 0u);
                    // Every component is checked, alpha included.
                    for (float v : d.clear.color.float32) {
                        EXPECT_EQ(v, 0.0f);
                    }
                }
            } else {
                // Every source offers something: no input is left with an empty list.
                EXPECT_FALSE(d.source->getOutput(d.sourceDefinition).empty()) << made.back();
            }
        }
        // Clear entries are written with a Depth source semantic above; compare without it.
        for (std::string& s : made) {
            // A search backwards from position 0 can only match at the start, so this tests for
            // the prefix. The source semantic and index are then cut out: "clear.", a semantic
            // name and "[0] -> " followed by a target become "clear -> " and the same target.
            if (s.rfind("clear.", 0) == 0) {
                s = "clear" + s.substr(s.find(" ->"));
            }
        }
        // The expected entries need the same cut, because the table names Color as the source of
        // some clears while the recorded ones were all written with Depth.
        for (std::string& s : expected) {
            if (s.rfind("clear.", 0) == 0) {
                s = "clear" + s.substr(s.find(" ->"));
            }
        }
        EXPECT_EQ(made, expected);
        // The log must also be free of complaints about a source without an output, besides the
        // direct check of each source above.
        EXPECT_FALSE(log.contains("offers nothing")) << log.text();

        // The vignette's colour image is the output, handed over once as index 0.
        expectOutputIsColourOf(p.getRoutine<VignetteRoutine>());
        // Comes last in the round: p and the dependencies just read belong to the pipeline that is
        // given up here.
        release();
    }
}

TEST_F(HighEndPipelineTest, ThreeCascadesAndTheStorageBufferCuller) {
    LogCapture log;
    // The empty map gives the pipeline's own defaults, so the values below are those of a caller
    // who sets no key.
    DefaultPipelineHighEnd& p = build({});
    auto* shadow = p.getRoutine<ShadowMapRoutine>();
    ASSERT_NE(shadow, nullptr);
    // Asserted and not merely expected, because the next line takes element 0. The cascade count
    // is asserted for the same reason, before the loop over three cascades.
    ASSERT_EQ(shadow->getAtlas().cascadedProjectors.size(), 1u);
    ShadowMapCascadedProjector const& projector = shadow->getAtlas().cascadedProjectors[0];
    ASSERT_EQ(projector.getCascadeCount(), 3u);
    // Three cascades of a blend split with lambda 0.2, each a full shadow texture of its own.
    glm::vec2 blend02[3];
    glm::vec2 blend05[3];
    // The expected splits come from the projector's own function, so the test checks which lambda
    // the pipeline passes and not the formula. The second set, with 0.5, is only there as a
    // contrast: if both gave the same first split, the comparison with 0.2 would prove nothing.
    ShadowMapCascadedProjector::generateSplits(3, 0.2f, blend02);
    ShadowMapCascadedProjector::generateSplits(3, 0.5f, blend05);
    // One set per cascade, nearest first. No value falls from one cascade to the next, and the
    // loop compares them exactly.
    glm::vec3 const biases[] = {{0.0003f, 0.5f, 0.0005f}, {0.0005f, 0.8f, 0.0008f}, {0.0008f, 0.8f, 0.001f}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(projector.getResolution(i), glm::uvec2(2048, 2048));
        EXPECT_FLOAT_EQ(projector.getSplitPoints(i).x, blend02[i].x);
        EXPECT_FLOAT_EQ(projector.getSplitPoints(i).y, blend02[i].y);
        EXPECT_EQ(projector.getShadowDepthBiasParams(i), biases[i]);
    }
    // The first cascade starts at 0 and the last ends at 1, so together they reach over the whole
    // range.
    EXPECT_FLOAT_EQ(projector.getSplitPoints(0).x, 0.0f);
    EXPECT_FLOAT_EQ(projector.getSplitPoints(2).y, 1.0f);
    EXPECT_NE(projector.getSplitPoints(0).y, blend05[0].y); // not the projector's own default lambda
    EXPECT_FLOAT_EQ(projector.maxShadowDistance, 80.0f);
    EXPECT_FLOAT_EQ(projector.lightSpaceDepthExtension, 100.0f);

    auto* culler = p.getRoutine<ClusteredLightCullerRoutine>();
    ASSERT_NE(culler, nullptr);
    // False here means the storage-buffer variant of the culler.
    EXPECT_FALSE(culler->isUniformBufferVariant());
    EXPECT_EQ(culler->getLightCapacity(), 2048u);
    EXPECT_TRUE(p.getRoutine<AdaptiveScreenSpaceAmbientOcclusionRoutine>()->hasDepthMips()); // quality high
    EXPECT_EQ(p.getRoutine<DepthOfFieldRoutine>()->getBokehCorners(), 5u);
}

TEST_F(HighEndPipelineTest, DrawCallEstimatesAndColourGradingFollowTheMap) {
    struct Case {
        // Holds the three estimates and the conversion flag expected for a map. The estimates are
        // compared exactly, so a key has to arrive unchanged.
        char const* name;
        Config config;
        std::uint64_t opaque;
        std::uint64_t transparent;
        std::uint64_t translucent;
        bool srgb;
    };
    // Defaults are what a routine constructed on its own carries.
    TransparentRoutine const plainTransparent(mwGfx::MW_FORMAT_RGBA16_FLOAT);
    // The transparent and translucent defaults are read from routines built outside the pipeline,
    // so the table follows if a default changes. The opaque default is written out as 1024.
    TranslucentRoutine const plainTranslucent(mwGfx::MW_FORMAT_RGBA16_FLOAT, {true, true, true});
    std::uint64_t const transparentDefault =
        const_cast<TransparentRoutine&>(plainTransparent).getSortedSet().drawCallEstimate;
    std::uint64_t const translucentDefault =
        const_cast<TranslucentRoutine&>(plainTranslucent).getSortedSet().drawCallEstimate;
    // An estimate of 0 counts as a value and not as a missing key: the second case expects 0 where
    // the first expects the defaults. The third sets only the translucent key, so the other two
    // must keep their defaults, and it turns the conversion on. The UI estimate is passed along,
    // but nothing here checks it.
    std::vector<Case> const cases = {
        {"empty map", {}, 1024, transparentDefault, translucentDefault, false},
        {"as the application passes them",
         {{"Opaque.DrawCallEstimates.Min", 0},
          {"Transparent.DrawCallEstimates.Min", 0},
          {"Translucent.DrawCallEstimates.Min", 0},
          {"Ui.DrawCallEstimates.Min", 5}},
         0,
         0,
         0,
         false},
        {"own values",
         {{"Translucent.DrawCallEstimates.Min", 33}, {"ExplicitSRGBInverse", 1}},
         1024,
         transparentDefault,
         33,
         true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        DefaultPipelineHighEnd& p = build(c.config);
        EXPECT_EQ(p.getRoutine<OpaqueRoutine>()->getRenderSets().drawCallEstimate, c.opaque);
        EXPECT_EQ(p.getRoutine<TransparentRoutine>()->getSortedSet().drawCallEstimate, c.transparent);
        EXPECT_EQ(p.getRoutine<TranslucentRoutine>()->getSortedSet().drawCallEstimate, c.translucent);
        // The ExplicitSRGBInverse key reaches the colour grading routine as its conversion flag,
        // which is off when the key is absent.
        EXPECT_EQ(p.getRoutine<ColorGradingRoutine>()->convertsToSRGB(), c.srgb);
        release();
    }
}

// The pipeline overrides several defaults of its routines. A bloom routine on its own starts with
// a blend ratio of 1.0 and a vignette with an intensity of 1.0, while here 0.3 and 0.5 are
// expected.
TEST_F(HighEndPipelineTest, StartingParameters) {
    LogCapture log;
    DefaultPipelineHighEnd& p = build({});
    EXPECT_FLOAT_EQ(p.getRoutine<BloomRoutine>()->blendRatio, 0.3f);
    auto* rays = p.getRoutine<ScreenSpaceLightRaysRoutine>();
    glm::vec3 direction;
    // Starts as false, so the check below passes only if getLightInfo sets it.
    bool isDirection = false;
    rays->getLightInfo(direction, isDirection);
    EXPECT_TRUE(isDirection);
    // 4 + 9 + 100 = 113, so the length is about 10.63 and the direction about (0.188, -0.282,
    // 0.941). The tolerance allows for rounding in the normalisation.
    float const length = std::sqrt(113.0f); // the unit vector of (2, -3, 10)
    EXPECT_NEAR(direction.x, 2.0f / length, 1e-6f);
    EXPECT_NEAR(direction.y, -3.0f / length, 1e-6f);
    EXPECT_NEAR(direction.z, 10.0f / length, 1e-6f);
    EXPECT_EQ(rays->getSampleCount(), 64u);

    auto* dof = p.getRoutine<DepthOfFieldRoutine>();
    // Far blur begins at 50 and is complete at 100, while the near range is empty with both ends
    // at 0.
    EXPECT_EQ(dof->getFarRange(), glm::vec2(50.0f, 100.0f));
    EXPECT_EQ(dof->getNearRange(), glm::vec2(0.0f, 0.0f));
    EXPECT_FLOAT_EQ(dof->getMaxFarCoC(), 1.0f);
    EXPECT_FLOAT_EQ(dof->getMaxNearCoC(), 1.0f);

    auto* tonemap = p.getRoutine<TonemapRoutine>();
    // The fields and the expected numbers stand in the same order, so the index in a failure
    // message identifies the field: curve value 1 is whiteScale, expected as 0.713. A new field
    // has to be added to both arrays and to the loop bound.
    float const curve[] = {tonemap->luminanceKey,   tonemap->whiteScale,    tonemap->shoulderStrength,
                           tonemap->linearStrength, tonemap->linearAngle,   tonemap->toeStrength,
                           tonemap->toeNumerator,   tonemap->toeDenominator};
    float const expected[] = {0.8f, 0.713f, 0.4f, 0.08f, 0.1f, 0.45f, 0.01f, 0.3f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(curve[i], expected[i]) << "curve value " << i;
    }
    glm::vec3 cab;
    // A tenth of the shift the routine starts with on its own, 0.05 and -0.05.
    p.getRoutine<ChromaticAberrationRoutine>()->getCabParameters(cab);
    EXPECT_EQ(cab, glm::vec3(0.005f, 0.0f, -0.005f));
    EXPECT_FLOAT_EQ(p.getRoutine<VignetteRoutine>()->getIntensity(), 0.5f);
}

TEST_F(HighEndPipelineTest, FoliageAndTranslucentSetsAreDrawn) {
    LogCapture log;
    DefaultPipelineHighEnd& p = build({});
    // The empty map builds the prepass, which is why ZPREPASS can be expected here. With
    // SkipZPrepass set, no routine would take that type.
    std::vector<char const*> const types = {"ZPREPASS", "OPAQUE", "FOLIAGE", "TRANSPARENT", "TRANSLUCENT",
                                            "SHADOWCASTER"};
    // The result runs parallel to the names, so filled[i] belongs to types[i]. Zero would mean
    // that no routine picks up sets of that render type and that they would not be drawn.
    std::vector<std::uint64_t> const filled = pipelinetest::filledTechniqueSlots(p, manager, types);
    for (std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_NE(filled[i], 0u) << types[i];
    }
}

} // namespace
