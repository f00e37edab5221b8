// The scene routines' set-up without a device: the slots of their render nodes for every output
// configuration and lighting-input combination, their fixed-function state, which slot each dependency
// semantic reaches (seen through the clears a clear input leaves on the node), what they offer as outputs,
// the messages of semantics they do not handle, the bindings they store for their technique sets, the
// sky matrix, the sky's refusal to draw without its texture or effect, and the set-up failure of every
// routine that misses what it needs.

#include "gfx/CommandGroup.h"
#include "gfx/ComputeNode.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/ClusteredLightCullerRoutine.h"
#include "mwRenderer/src/renderpipeline/DebugDrawRoutine.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/OpaqueRoutine.h"
#include "mwRenderer/src/renderpipeline/RenderTechniqueRecording.h"
#include "mwRenderer/src/renderpipeline/ShadowMapRoutine.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "mwRenderer/src/renderpipeline/SkyRoutine.h"
#include "mwRenderer/src/renderpipeline/TranslucentRoutine.h"
#include "mwRenderer/src/renderpipeline/TransparentRoutine.h"
#include "mwRenderer/src/renderpipeline/UIRoutine.h"
#include "mwRenderer/src/renderpipeline/ZPrePassRoutine.h"
#include "RoutineTestSupport.h"
#include "framework_render_sets.h"
#include "testing/LogCapture.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace mwRenderer;
using routinetest::ScopedRecordingCounters;
using routinetest::slot;
using routinetest::slotNames;
using Sem = RenderRoutineDependencySemantic;

// Render size passed to the RoutineTest base. OpaqueLayoutTest expects the image attachment slots
// of the opaque node to carry this width and height, so the two constants and the size the fixture
// gives to context() have to stay the same.
constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeight = 144;
// Held as a plain integer so that it compares directly with the format fields of the slots; the
// routine constructors want the enum, hence the static_cast wherever it is passed on.
constexpr std::uint32_t kColorFormat = mwGfx::MW_FORMAT_RGBA16_FLOAT;
// A value outside the semantics the opaque routine handles, used to reach the fall-through case of
// its setInput and getOutput. checkRouting also gives it to getDependencySemanticName, which
// therefore has to return a usable string for it too.
constexpr Sem kUnknownSemantic = static_cast<Sem>(9);

// Common base of the fixtures here. The tests take pool, sink, manager, technique data and
// context() from RoutineTest; context(flags) gives the init context with those lighting-input
// flags, which decide the input slots a lit routine adds behind its attachments.
class RoutineSetupTest : public routinetest::RoutineTest {
protected:
    RoutineSetupTest() : RoutineTest("stage", kWidth, kHeight) {}
};

// One semantic handed to a routine as a clear input, and what it must reach.
struct RoutingCase {
    Sem semantic;
    std::optional<std::uint64_t> clearedSlot; // empty: nothing connected
    // Stays empty both for a semantic the routine only accepts as an input and for an attachment
    // its configuration leaves out.
    std::vector<std::uint64_t> output;        // slots of getOutput
    // Also serves as the expected getOutput text when outputMessage is null, so a semantic refused
    // in both directions with the same wording needs only this field.
    char const* message = nullptr;            // fatal-error text of setInput and getOutput, if any
    // Set this with message left null when setInput accepts the semantic, or drops it silently,
    // while getOutput refuses it. The opaque routine does so for LightData and ShadowMap.
    char const* outputMessage = nullptr;      // a getOutput text of its own
};

// Finds the slot behind a semantic without a second routine: a clear given as the input leaves an
// entry in the node's clears, and the slot of that entry is read back. getOutput is then asked for
// the same semantic, and the log is compared with the expected texts. The clear is a colour clear
// even for Depth, because only the slot it lands on is looked at. The routine must be initialized
// already, since the node comes from there.
void checkRouting(RenderRoutine& routine, mwGfx::MwRenderNode* node, RoutingCase const& c) {
    SCOPED_TRACE(std::string("semantic ") + getDependencySemanticName(c.semantic));
    // Callers run many cases against one node, so clears left by the previous case have to go
    // first, or they would show up among the slots of this one.
    node->clears.clear();
    LogCapture log;
    routine.setInput({c.semantic, 0}, RenderRoutineInput(mwCreateColorClearFloat(0.25f, 0, 0, 1)));
    // The optional slot becomes a list of one or none: slot 4 gives {4}, and no slot gives {},
    // which demands that setInput left no clear anywhere on the node.
    std::vector<std::uint64_t> const expected =
        c.clearedSlot ? std::vector<std::uint64_t>{*c.clearedSlot} : std::vector<std::uint64_t>{};
    EXPECT_EQ(routinetest::clearedSlots(node), expected);
    // Any index names the same slot.
    std::vector<std::uint64_t> slots;
    for (NodeSubresource const& s : routine.getOutput({c.semantic, 3})) {
        EXPECT_EQ(s.getResourceType(), NodeSubresource::ImageResource);
        slots.push_back(s.getSlot());
    }
    EXPECT_EQ(slots, c.output);
    // For LightData on the opaque routine message is null and outputMessage is set, so only the
    // second check below runs. For Normals on the transparent routine only message is set, and
    // both checks look for that text.
    char const* const outputMessage = c.outputMessage != nullptr ? c.outputMessage : c.message;
    if (c.message != nullptr) {
        EXPECT_TRUE(log.contains(c.message, "[FATAL ERROR] ")) << log.text();
    }
    if (outputMessage != nullptr) {
        EXPECT_TRUE(log.contains(outputMessage, "[FATAL ERROR] ")) << log.text();
    }
    // Silence is demanded only when no text is expected. This is what proves that inputs left out
    // by a configuration are dropped without a fatal error.
    if (c.message == nullptr && outputMessage == nullptr) {
        EXPECT_EQ(log.text(), "");
    }
}

// ---- Opaque ---------------------------------------------------------------------------------------------

struct OpaqueLayoutCase {
    OpaqueRoutine::OutputConfiguration configuration;
    // Bit set of lighting inputs. In the cases below 4 adds the shadow map input, 5 adds the light
    // data input in front of it, and 2 adds no slot at all.
    std::uint32_t lightingFlags;
    bool depthPrepass;
    std::vector<std::string> slots;
    // The index the routine reports, whether or not the node has such a slot. It equals the number
    // of image attachments, so with flags 4 it is 2 although slot 2 is then the shadow map input.
    std::uint64_t lightDataSlot;
    // One past lightDataSlot when the node has a light data input, otherwise the same index: flags
    // 5 on two attachments give 2 and 3, flags 4 give 2 and 2.
    std::uint64_t shadowMapSlot;
};

class OpaqueLayoutTest : public RoutineSetupTest, public ::testing::WithParamInterface<OpaqueLayoutCase> {};

// Initializes the routine for one parameter set and compares the node's slot names, their order
// and the reported input indices with the table, then the formats and fixed-function state that
// follow from the same parameters. No device and no postInitialize are needed, because the node
// and the technique description are complete after initialize.
TEST_P(OpaqueLayoutTest, SlotsAndStateFollowTheConfiguration) {
    OpaqueLayoutCase const& c = GetParam();
    OpaqueRoutine opaque(static_cast<mwGfx::MwFormat>(kColorFormat), c.configuration, c.depthPrepass);
    opaque.initialize(context(c.lightingFlags));
    mwGfx::MwRenderNode* node = opaque.getRenderNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->getDebugName(), std::string("Opaque"));
    EXPECT_EQ(slotNames(node), c.slots);
    EXPECT_EQ(opaque.getLightDataSlot(), c.lightDataSlot);
    EXPECT_EQ(opaque.getShadowMapSlot(), c.shadowMapSlot);

    // Depth: read-only behind a prepass. Attachments at the render size.
    EXPECT_EQ(slot(node, 0).access, c.depthPrepass ? mwGfx::MW_ACCESS_READ : mwGfx::MW_ACCESS_WRITE);
    EXPECT_EQ(slot(node, 0).format, mwGfx::MW_FORMAT_D32_FLOAT);
    EXPECT_EQ(slot(node, 1).format, kColorFormat);
    // Counts depth and the colour targets, not the light data and shadow map inputs. The input
    // slots come after the attachments, so the size loop stops before them.
    std::uint64_t const attachments = opaque.getImageAttachmentCount();
    for (std::uint64_t i = 0; i < attachments; ++i) {
        EXPECT_EQ(slot(node, i).width, kWidth);
        EXPECT_EQ(slot(node, i).height, kHeight);
    }
    // The configurations give 2, 4 or 5 attachments. Normals and indirect lighting come as a pair,
    // and albedo metalness is added only on top of them, so more than 2 means both are present and
    // more than 4 means the fifth is too.
    if (attachments > 2) {
        EXPECT_EQ(slot(node, OpaqueRoutine::kNormalsSlot).format, mwGfx::MW_FORMAT_RGBA8_UNORM);
        EXPECT_EQ(slot(node, OpaqueRoutine::kIndirectLightingSlot).format, kColorFormat);
    }
    if (attachments > 4) {
        EXPECT_EQ(slot(node, OpaqueRoutine::kAlbedoMetalnessSlot).format, mwGfx::MW_FORMAT_RGBA8_UNORM);
    }
    // Only flags with this bit create the input slot. Without it lightDataSlot is an index past
    // the attachments that may not exist or may belong to the shadow map, so it must not be used
    // to look up a slot.
    if ((c.lightingFlags & LIGHTING_INPUT_TILED_LIGHT_LISTS) != 0) {
        routinetest::expectLightDataInputSlot(slot(node, c.lightDataSlot));
    }
    if ((c.lightingFlags & LIGHTING_INPUT_SHADOWS) != 0) {
        routinetest::expectShadowMapInputSlot(slot(node, c.shadowMapSlot));
        EXPECT_EQ(slot(node, c.shadowMapSlot).access, mwGfx::MW_ACCESS_READ);
    }

    // Behind a prepass the pass tests for equality and writes no depth; without one it writes its own.
    RenderUtility::RenderTechniqueDescription const& d = opaque.getDescription();
    EXPECT_EQ(d.depthStencil.depthTestEnable, 1);
    EXPECT_EQ(d.depthStencil.depthWriteEnable, c.depthPrepass ? 0 : 1);
    EXPECT_EQ(d.depthStencil.depthCompareOp, c.depthPrepass ? 2u : 3u);
    // Slot 0 is depth and needs no blend state, so five attachments call for four blend states.
    // This is an ASSERT because the loop below indexes the array by that count.
    ASSERT_EQ(d.colorBlend.colorBlendAttachmentCount, attachments - 1);
    for (std::uint64_t i = 0; i + 1 < attachments; ++i) {
        EXPECT_EQ(d.colorBlend.colorBlendAttachments[i].blendEnable, 0u);
        EXPECT_EQ(d.colorBlend.colorBlendAttachments[i].colorWriteMask, 15u);
    }
    // The selector has to carry the flags unchanged, so that the techniques chosen for the pass
    // agree with the inputs its node offers.
    EXPECT_EQ(opaque.getSelector().lightingFlags, c.lightingFlags);
    opaque.deinitialize();
}

// The expected indices follow from counting: attachments first, then light data, then the shadow
// map. With DepthColorNormalsIndirectAlbedo and flags 5 the attachments take 0 to 4, light data
// gets 5 and the shadow map 6. With DepthColor and flags 4 the shadow map moves up to 2, directly
// behind the colour target.
INSTANTIATE_TEST_SUITE_P(
    Routines, OpaqueLayoutTest,
    ::testing::Values(
        OpaqueLayoutCase{OpaqueRoutine::DepthColor,
                         5,
                         true,
                         {"Opaque depth", "Opaque color", "Light data input", "Shadow map input"},
                         2,
                         3},
        OpaqueLayoutCase{OpaqueRoutine::DepthColorNormalsIndirect,
                         5,
                         false,
                         {"Opaque depth", "Opaque color", "Opaque normals", "Opaque indirect lighting",
                          "Light data input", "Shadow map input"},
                         4,
                         5},
        OpaqueLayoutCase{OpaqueRoutine::DepthColorNormalsIndirectAlbedo,
                         5,
                         true,
                         {"Opaque depth", "Opaque color", "Opaque normals", "Opaque indirect lighting",
                          "Opaque albedo metalness", "Light data input", "Shadow map input"},
                         5,
                         6},
        // The directional-lights-only handler: light buffers, no input slots.
        OpaqueLayoutCase{OpaqueRoutine::DepthColor, 2, true, {"Opaque depth", "Opaque color"}, 2, 2},
        OpaqueLayoutCase{
            OpaqueRoutine::DepthColor, 4, false, {"Opaque depth", "Opaque color", "Shadow map input"}, 2, 2}),
    [](::testing::TestParamInfo<OpaqueLayoutCase> const& info) {
        // Test names must be unique within the suite and may hold only letters, digits and
        // underscores. The three DepthColor cases differ in their flags (5, 2 and 4), so the names
        // stay distinct; a new case that repeats a combination would collide.
        return "configuration" + std::to_string(info.param.configuration) + "_lighting" +
               std::to_string(info.param.lightingFlags) + (info.param.depthPrepass ? "_prepass" : "");
    });

TEST_F(RoutineSetupTest, OpaqueConnectsEachSemanticToItsSlot) {
    // The fullest configuration, initialized with flags 5, so that each of the seven known
    // semantics has a slot of its own, 0 to 6, and a mix-up of two of them would be seen.
    OpaqueRoutine full(static_cast<mwGfx::MwFormat>(kColorFormat),
                       OpaqueRoutine::DepthColorNormalsIndirectAlbedo, true);
    full.initialize(context(5));
    char const* const unhandled = "Case not handled in OpaqueRoutine";
    // The routine words its two refusals differently: the getOutput text goes on to name the
    // function. This is why the unknown semantic needs both fields of the case filled in.
    char const* const unhandledOutput = "Case not handled in OpaqueRoutine::getOutputConnection";
    for (RoutingCase const& c : std::vector<RoutingCase>{
             {Sem::Depth, 0, {0}},
             {Sem::Color, 1, {1}},
             {Sem::Normals, 2, {2}},
             {Sem::IndirectLighting, 3, {3}},
             {Sem::AlbedoMetalness, 4, {4}},
             // Inputs only: the light data and shadow maps are offered by other routines.
             {Sem::LightData, 5, {}, nullptr, unhandledOutput},
             {Sem::ShadowMap, 6, {}, nullptr, unhandledOutput},
             {kUnknownSemantic, std::nullopt, {}, unhandled, unhandledOutput},
         }) {
        checkRouting(full, full.getRenderNode(), c);
    }
    full.deinitialize();

    // Attachments and inputs the configuration leaves out are ignored without a message.
    OpaqueRoutine plain(static_cast<mwGfx::MwFormat>(kColorFormat), OpaqueRoutine::DepthColor, false);
    // Flags 0 and DepthColor leave a node with slots 0 and 1 only. setInput then drops these known
    // semantics quietly, while getOutput still refuses LightData and ShadowMap, since it offers
    // them in no configuration.
    plain.initialize(context(0));
    for (RoutingCase const& c : std::vector<RoutingCase>{
             {Sem::Normals, std::nullopt, {}},
             {Sem::IndirectLighting, std::nullopt, {}},
             {Sem::AlbedoMetalness, std::nullopt, {}},
             {Sem::LightData, std::nullopt, {}, nullptr, unhandledOutput},
             {Sem::ShadowMap, std::nullopt, {}, nullptr, unhandledOutput},
         }) {
        checkRouting(plain, plain.getRenderNode(), c);
    }
    plain.deinitialize();
}

TEST_F(RoutineSetupTest, OpaqueOutputConfigurationAboveTheLastIsRefused) {
    // Opened before the routine is built, because the refusal is logged by the constructor itself;
    // initialize is not called in this test.
    LogCapture log;
    OpaqueRoutine opaque(static_cast<mwGfx::MwFormat>(kColorFormat),
                         static_cast<OpaqueRoutine::OutputConfiguration>(3), false);
    EXPECT_TRUE(log.contains("output configuration 3 is not supported", "[FATAL ERROR] ")) << log.text();
    // After the refusal the routine is left with two attachments, the depth and colour pair that
    // DepthColor has, and not with a count derived from the bad value.
    EXPECT_EQ(opaque.getImageAttachmentCount(), 2u);
}

TEST_F(RoutineSetupTest, LitRoutinesWithoutTheirLightDataDrawNothing) {
    // Lighting flags 2 call for the light buffers, which nobody published.
    OpaqueRoutine opaque(static_cast<mwGfx::MwFormat>(kColorFormat), OpaqueRoutine::DepthColor, false);
    TransparentRoutine transparent(static_cast<mwGfx::MwFormat>(kColorFormat));
    // With flags 2 neither routine gets an input slot, so nothing on the node tells that light
    // data is absent. It is noticed only in postInitialize, when the shared data is looked up in
    // the sink.
    opaque.initialize(context(2));
    transparent.initialize(context(2));
    pool->allocate();
    LogCapture log;
    opaque.postInitialize(sink);
    transparent.postInitialize(sink);
    EXPECT_TRUE(opaque.hasSetupFailed());
    EXPECT_TRUE(transparent.hasSetupFailed());
    EXPECT_TRUE(log.contains("OpaqueRoutine: shared data of the pipeline is missing", "[ERROR] "))
        << log.text();
    EXPECT_TRUE(log.contains("TransparentRoutine: shared data of the pipeline is missing", "[ERROR] "))
        << log.text();
    // Nothing is recorded: not even an empty bundle.
    ScopedRecordingCounters counters;
    opaque.execute();
    transparent.execute();
    EXPECT_EQ(ScopedRecordingCounters::bundles(), 0);
    opaque.deinitialize();
    transparent.deinitialize();
}

TEST_F(RoutineSetupTest, PassesWithoutTheCommonTechniqueDataSayWhatIsMissing) {
    SharedDataSink empty;
    ZPrePassRoutine zPrePass(mwGfx::MW_FORMAT_D32_FLOAT);
    UIRoutine ui(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    RenderRoutineInitContext c = context(0);
    // The sink reaches a routine twice, through the init context and as the argument of
    // postInitialize. The fixture's own sink publishes the technique data, so the empty one has to
    // replace it in both places.
    c.sharedDataSink = &empty;
    zPrePass.initialize(c);
    ui.initialize(c);
    pool->allocate();
    LogCapture log;
    zPrePass.postInitialize(empty);
    ui.postInitialize(empty);
    EXPECT_TRUE(
        log.contains("ZPrePassRoutine: the pipeline publishes no SinkSharedCommonTechniqueData", "[ERROR] "))
        << log.text();
    EXPECT_TRUE(
        log.contains("UIRoutine: the pipeline publishes no SinkSharedCommonTechniqueData", "[ERROR] "))
        << log.text();
    zPrePass.deinitialize();
    ui.deinitialize();
}

// ---- Transparent ----------------------------------------------------------------------------------------

struct TransparentLayoutCase {
    std::uint32_t lightingFlags;
    std::vector<std::string> slots;
    // Here the light data index is one less than the shadow map index even when there is no such
    // input. With flags 0, 2 or 4 it is 1, which is the slot of the colour target, so it means
    // light data only if the flags ask for that input. The opaque routine counts differently and
    // reports the attachment count.
    std::uint32_t lightDataSlot;
    std::uint32_t shadowMapSlot;
};

class TransparentLayoutTest : public RoutineSetupTest,
                              public ::testing::WithParamInterface<TransparentLayoutCase> {};

TEST_P(TransparentLayoutTest, SlotsFollowTheLightingInputs) {
    TransparentLayoutCase const& c = GetParam();
    TransparentRoutine transparent(static_cast<mwGfx::MwFormat>(kColorFormat));
    transparent.initialize(context(c.lightingFlags));
    mwGfx::MwRenderNode* node = transparent.getRenderNode();
    EXPECT_EQ(node->getDebugName(), std::string("Transparent routine"));
    EXPECT_EQ(slotNames(node), c.slots);
    EXPECT_EQ(transparent.getShadowMapSlot(), c.shadowMapSlot);
    EXPECT_EQ(transparent.getLightDataSlot(), c.lightDataSlot);
    EXPECT_EQ(slot(node, 0).format, mwGfx::MW_FORMAT_D32_FLOAT);
    EXPECT_EQ(slot(node, 1).format, kColorFormat);
    transparent.deinitialize();
}

// Two attachments, then the optional inputs: flags 4 put the shadow map at 2, while flags 5 put
// light data at 2 and push the shadow map to 3. Flags 2 give the same node as flags 0, because
// light buffers need no input slot.
INSTANTIATE_TEST_SUITE_P(
    Routines, TransparentLayoutTest,
    ::testing::Values(
        TransparentLayoutCase{
            0, {"TransparentRoutine depth target", "TransparentRoutine color target"}, 1, 2},
        TransparentLayoutCase{
            2, {"TransparentRoutine depth target", "TransparentRoutine color target"}, 1, 2},
        TransparentLayoutCase{4,
                              {"TransparentRoutine depth target", "TransparentRoutine color target",
                               "TransparentRoutine shadow map input"},
                              1,
                              2},
        TransparentLayoutCase{5,
                              {"TransparentRoutine depth target", "TransparentRoutine color target",
                               "TransparentRoutine light input", "TransparentRoutine shadow map input"},
                              2,
                              3}),
    [](::testing::TestParamInfo<TransparentLayoutCase> const& info) {
        return "lighting" + std::to_string(info.param.lightingFlags);
    });

// The pass tests against the scene's depth but must not write it: a near transparent surface that
// wrote depth would reject a farther one drawn after it, and the blend would lose a layer.
TEST_F(RoutineSetupTest, TransparentBlendsOverTheImageWithoutWritingDepth) {
    TransparentRoutine transparent(static_cast<mwGfx::MwFormat>(kColorFormat));
    // Flags 5 give the node both lighting inputs, so that LightData and ShadowMap have slots 2 and
    // 3 to reach in the routing cases below.
    transparent.initialize(context(5));
    RenderUtility::RenderTechniqueDescription const& d = transparent.getDescription();
    EXPECT_EQ(d.depthStencil.depthTestEnable, 1);
    EXPECT_EQ(d.depthStencil.depthWriteEnable, 0);
    EXPECT_EQ(d.depthStencil.depthCompareOp, 3u);
    ASSERT_EQ(d.colorBlend.colorBlendAttachmentCount, 1u);
    EXPECT_EQ(d.colorBlend.colorBlendAttachments[0].blendEnable, 1u);
    routinetest::expectAlphaOverFactors(d.colorBlend.colorBlendAttachments[0]);

    // Only the constant start of the text, because what follows is a source file and line; the
    // next test looks at that part.
    char const* const unhandled = "Case not handled in ";
    for (RoutingCase const& c : std::vector<RoutingCase>{
             {Sem::Depth, 0, {0}},
             {Sem::Color, 1, {1}},
             {Sem::LightData, 2, {}, nullptr, unhandled},
             {Sem::ShadowMap, 3, {}, nullptr, unhandled},
             {Sem::Normals, std::nullopt, {}, unhandled},
         }) {
        checkRouting(transparent, transparent.getRenderNode(), c);
    }
    transparent.deinitialize();

    // Without the inputs the light data and shadow maps have nowhere to go.
    TransparentRoutine unlit(static_cast<mwGfx::MwFormat>(kColorFormat));
    // setInput drops both semantics without a message when the slots do not exist, but getOutput
    // refuses them with or without the inputs, as in the cases above.
    unlit.initialize(context(0));
    for (RoutingCase const& c : std::vector<RoutingCase>{
             {Sem::LightData, std::nullopt, {}, nullptr, unhandled},
             {Sem::ShadowMap, std::nullopt, {}, nullptr, unhandled},
         }) {
        checkRouting(unlit, unlit.getRenderNode(), c);
    }
    unlit.deinitialize();
}

TEST_F(RoutineSetupTest, UnhandledSemanticsNameTheSourceLine) {
    TransparentRoutine transparent(static_cast<mwGfx::MwFormat>(kColorFormat));
    UIRoutine ui(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    transparent.initialize(context(0));
    ui.initialize(context(0));
    LogCapture log;
    // One unhandled input on one routine and one unhandled output on the other give exactly one
    // message each. The order of these two calls fixes which message is looked at under index 0
    // and which under 1.
    transparent.setInput({Sem::Normals, 0}, RenderRoutineInput(mwCreateDepthStencilClear(1.0f, 0)));
    ui.getOutput({Sem::Depth, 0});
    std::vector<std::string> const messages = log.messages();
    // An ASSERT, since the two messages are indexed right below.
    ASSERT_EQ(messages.size(), 2u) << log.text();
    // "Case not handled in <source file>:<line>".
    routinetest::expectCaseNotHandledIn(messages[0], "TransparentRoutine.cpp:");
    routinetest::expectCaseNotHandledIn(messages[1], "UIRoutine.cpp:");
    transparent.deinitialize();
    ui.deinitialize();
}

// ---- Z-prepass ------------------------------------------------------------------------------------------

TEST_F(RoutineSetupTest, ZPrePassDrawsDepthOnlyAndBindsTheCommonTechniqueData) {
    ZPrePassRoutine zPrePass(mwGfx::MW_FORMAT_D32_FLOAT);
    // The lighting flags are set although the pass has no lighting: the slot list below still has
    // to hold the depth target alone.
    zPrePass.initialize(context(5));
    mwGfx::MwRenderNode* node = zPrePass.getRenderNode();
    EXPECT_EQ(node->getDebugName(), std::string("ZPrePass"));
    EXPECT_EQ(slotNames(node), std::vector<std::string>{"ZPrePass depth target"});
    EXPECT_EQ(slot(node, 0).format, mwGfx::MW_FORMAT_D32_FLOAT);
    EXPECT_EQ(slot(node, 0).imageUsage, mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT);
    RenderUtility::RenderTechniqueDescription const& d = zPrePass.getDescription();
    EXPECT_EQ(d.depthStencil.depthTestEnable, 1);
    EXPECT_EQ(d.depthStencil.depthWriteEnable, 1);
    EXPECT_EQ(d.depthStencil.depthCompareOp, 3u);
    // No colour attachment at all, so materials drawn by this pass can leave depth only. The
    // opaque pass behind it then compares for equality with that depth.
    EXPECT_EQ(d.colorBlend.colorBlendAttachmentCount, 0u);

    for (RoutingCase const& c : std::vector<RoutingCase>{
             {Sem::Depth, 0, {0}},
             {Sem::Color, std::nullopt, {}, "Case not handled"},
         }) {
        checkRouting(zPrePass, node, c);
    }

    // The bindings are stored by postInitialize, and the tests here allocate the pool before
    // calling it, after initialize has placed its requests. Keep the order initialize, allocate,
    // postInitialize.
    pool->allocate();
    zPrePass.postInitialize(sink);
    RenderTechniqueDescriptorSetHelper const& store = zPrePass.getTechniqueSetStore();
    ASSERT_EQ(store.bufferUpdates.size(), 1u);
    expectCommonTechniqueBinding(store.bufferUpdates[0]);
    EXPECT_TRUE(store.imageUpdates.empty());
    zPrePass.deinitialize();
    // deinitialize gives the node up, so the node pointer taken above must not be used from here
    // on.
    EXPECT_EQ(zPrePass.getRenderNode(), nullptr);
}

// ---- UI -------------------------------------------------------------------------------------------------

TEST_F(RoutineSetupTest, UIBlendsWithoutDepthAndBindsTheDepthRangeMatrix) {
    UIRoutine ui(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    ui.initialize(context(5));
    mwGfx::MwRenderNode* node = ui.getRenderNode();
    EXPECT_EQ(node->getDebugName(), std::string("UIRoutine"));
    EXPECT_EQ(slotNames(node), std::vector<std::string>{"UIRoutine render target"});
    EXPECT_EQ(slot(node, 0).format, mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);

    RenderUtility::RenderTechniqueDescription const& d = ui.getDescription();
    // The UI is drawn over the finished image: no depth test, no depth write and no culling, so
    // both faces of a flat box blend. The node accordingly has no depth slot, and Sem::Depth is
    // refused below.
    EXPECT_EQ(d.depthStencil.depthTestEnable, 0);
    EXPECT_EQ(d.depthStencil.depthWriteEnable, 0);
    EXPECT_EQ(d.rasterization.cullMode, 0u);
    EXPECT_EQ(d.dynamicStates, 2u); // scissors
    ASSERT_EQ(d.colorBlend.colorBlendAttachmentCount, 1u);
    mwGfx::MwColorBlendAttachmentState const& b = d.colorBlend.colorBlendAttachments[0];
    EXPECT_EQ(b.blendEnable, 1u);
    EXPECT_EQ(b.srcColorBlendFactor, 6u);
    EXPECT_EQ(b.dstColorBlendFactor, 7u);
    EXPECT_EQ(b.srcAlphaBlendFactor, 1u);
    EXPECT_EQ(b.dstAlphaBlendFactor, 0u);

    char const* const unhandled = "Case not handled in ";
    for (RoutingCase const& c : std::vector<RoutingCase>{
             {Sem::Color, 0, {0}},
             {Sem::Depth, std::nullopt, {}, unhandled},
         }) {
        checkRouting(ui, node, c);
    }

    pool->allocate();
    // Uploads recorded before this point are dropped, so that the count of one below stands for
    // what postInitialize uploads and nothing else.
    fakegfx::state().bufferUploads.clear();
    ui.postInitialize(sink);
    // The matrix maps clip z from [-1, 1] to [0, 1]: z' = 0.5 z + 0.5 w.
    ASSERT_EQ(fakegfx::state().bufferUploads.size(), 1u);
    fakegfx::BufferUpload const& upload = fakegfx::state().bufferUploads[0];
    EXPECT_EQ(upload.buffer, ui.getNdcTransformBuffer().buffer);
    EXPECT_EQ(upload.offset, 0u);
    // A 4 by 4 matrix of floats, 16 times 4 bytes. The size is asserted first because the memcpy
    // below reads that many bytes.
    ASSERT_EQ(upload.bytes.size(), 64u);
    glm::mat4 matrix;
    std::memcpy(&matrix[0][0], upload.bytes.data(), 64);
    // The two ends of the engine's depth range with w = 1: z = -1 gives -0.5 + 0.5 = 0, and z = 1
    // gives 0.5 + 0.5 = 1. The other components must come through unchanged, or UI quads would
    // move on the screen.
    for (float z : {-1.0f, 1.0f}) {
        glm::vec4 const mapped = matrix * glm::vec4(0.3f, -0.7f, z, 1.0f);
        EXPECT_FLOAT_EQ(mapped.z, z < 0 ? 0.0f : 1.0f);
        EXPECT_FLOAT_EQ(mapped.x, 0.3f);
        EXPECT_FLOAT_EQ(mapped.y, -0.7f);
        EXPECT_FLOAT_EQ(mapped.w, 1.0f);
    }

    RenderTechniqueDescriptorSetHelper const& store = ui.getTechniqueSetStore();
    // Binding 0 is the common technique data, as in the other passes, and binding 1 is the
    // routine's own depth-range matrix. Both are dynamic uniform buffers, so a UI draw supplies
    // one dynamic offset more than a z-prepass or opaque draw.
    ASSERT_EQ(store.bufferUpdates.size(), 2u);
    EXPECT_EQ(store.bufferUpdates[0].binding, 0u);
    EXPECT_EQ(store.bufferUpdates[0].buffer, techniqueBuffer.buffer);
    EXPECT_EQ(store.bufferUpdates[0].range, DefaultRenderPipelineUniform::kSize);
    EXPECT_EQ(store.bufferUpdates[1].binding, 1u);
    EXPECT_EQ(store.bufferUpdates[1].buffer, ui.getNdcTransformBuffer().buffer);
    EXPECT_EQ(store.bufferUpdates[1].range, 64u);
    for (RenderUtility::DescriptorSetBufferUpdate const& u : store.bufferUpdates) {
        EXPECT_EQ(u.descriptorType, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER);
        EXPECT_EQ(u.offset, 0u);
    }
    ui.deinitialize();
}

// ---- Frame steps of the camera-view routines -----------------------------------------------------------

TEST_F(RoutineSetupTest, ViewPassesDrawWhatTheirViewSeesAndTheUIEverythingVisible) {
    rendersettest::ScopedRecording recording;
    ZPrePassRoutine zPrePass(mwGfx::MW_FORMAT_D32_FLOAT);
    OpaqueRoutine opaque(static_cast<mwGfx::MwFormat>(kColorFormat), OpaqueRoutine::DepthColor, true);
    UIRoutine ui(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    zPrePass.initialize(context(0));
    opaque.initialize(context(0));
    ui.initialize(context(0));
    pool->allocate();
    zPrePass.postInitialize(sink);
    opaque.postInitialize(sink);
    ui.postInitialize(sink);

    // Primitive 0 is visible and in view 0, primitive 1 visible but outside the view, primitive 2 in the
    // view but switched off.
    rendersettest::ChunkData chunk(3);
    // Bit 0 stands for view 0 and kVisibleBit for the switch. The scene passes need both bits and
    // draw {0}; the UI asks for the visible bit only and draws {0, 1}. Primitive 2 has the view
    // bit alone and is drawn by none of them.
    chunk.masks = {RenderSet::kVisibleBit | 1u, RenderSet::kVisibleBit, 1u};
    SharedPtr<Mesh> mesh = routinetest::positionsMesh(manager);
    // The last argument agrees with the number of buffers the pass binds in its technique set: one
    // for the z-prepass and opaque passes, two for the UI with its matrix. The UI therefore gets
    // an effect and a material of its own.
    SharedPtr<Effect> sceneEffect = routinetest::cameraViewEffect(manager, 1);
    SharedPtr<Effect> uiEffect = routinetest::cameraViewEffect(manager, 2);
    SharedPtr<Material> sceneMaterial = manager.createMaterial();
    sceneMaterial->initialize(sceneEffect.get(), 0);
    SharedPtr<Material> uiMaterial = manager.createMaterial();
    uiMaterial->initialize(uiEffect.get(), 0);
    rendersettest::ChunkData uiChunk(3);
    // The same masks as the scene chunk, so a difference in what is drawn can come only from the
    // routine and not from the data.
    uiChunk.masks = chunk.masks;
    for (std::uint32_t p = 0; p < 3; ++p) {
        chunk.set->addRenderElement(mesh.get(), sceneMaterial.get(), p);
        uiChunk.set->addRenderElement(mesh.get(), uiMaterial.get(), p);
    }
    RenderSet* sceneSets[] = {chunk.set.get()};
    RenderSet* uiSets[] = {uiChunk.set.get()};

    struct Pass {
        RenderRoutine* routine;
        // The same object as routine, seen through its other base: render sets are added and
        // removed through the handler, while update and execute belong to the routine.
        RenderSetHandler* handler;
        RenderSet** sets;
        TemporaryContainersCache const* lists;
        // Used to split the recorded offsets into draws: one technique buffer plus two memories
        // make 3 for the scene passes, two technique buffers plus two memories make 4 for the UI.
        // A wrong value would read other offsets as primitives.
        std::uint32_t offsetsPerDraw; // the technique set's dynamic offsets, then the two memories'
        std::vector<std::uint32_t> drawn;
    };
    Pass const passes[] = {
        {&zPrePass, &zPrePass, sceneSets, &zPrePass.getRenderSets().tempContainers, 3, {0}},
        {&opaque, &opaque, sceneSets, &opaque.getRenderSets().tempContainers, 3, {0}},
        {&ui, &ui, uiSets, &ui.getRenderSets().tempContainers, 4, {0, 1}},
    };
    for (Pass const& pass : passes) {
        SCOPED_TRACE(pass.routine->getID());
        // The order matters: the sets have to be registered before update builds the lists of this
        // frame, and execute records from those lists.
        pass.handler->addRenderSet(1, pass.sets);
        pass.routine->update(RenderRoutineUpdateContext{});
        rendersettest::Recording& r = rendersettest::Recording::get();
        // The recording is one shared object for the three passes, so batches and calls of the
        // previous pass are cleared, and source is pointed at the lists of this pass before
        // execute reads them.
        r.batches.clear();
        r.calls.clear();
        r.source = pass.lists;
        pass.routine->execute();
        // One draw batch per pass, also for the UI with its two primitives: elements sharing a
        // mesh and a material go into a single batch, whose primitives are checked below.
        EXPECT_EQ(r.calls, (std::vector<std::string>{"bundle", "draw", "finalize", "submit"}));
        ASSERT_EQ(r.batches.size(), 1u);
        EXPECT_EQ(r.batches[0].primitives(pass.offsetsPerDraw), pass.drawn);
        // The routines are declared before the chunks and so outlive them when the test ends.
        // Taking the sets out here leaves no handler with a pointer to a destroyed render set.
        pass.handler->removeRenderSets(1, pass.sets);
    }
    zPrePass.deinitialize();
    opaque.deinitialize();
    ui.deinitialize();
}

// ---- Sky ------------------------------------------------------------------------------------------------

TEST(SkyMatrix, IgnoresTheCameraPositionAndFollowsItsRotation) {
    EXPECT_EQ(SkyRoutine::computeSkyMatrix(glm::mat4(1.0f), glm::mat4(1.0f)), glm::mat4(1.0f));

    glm::mat4 const projection =
        getFromEngineToPlatformNDC() * glm::perspective(1.0f, 16.0f / 9.0f, 0.1f, 50.0f);
    glm::mat4 const rotation = glm::rotate(glm::mat4(1.0f), 0.6f, glm::vec3(0, 1, 0));
    glm::mat4 const atOrigin = SkyRoutine::computeSkyMatrix(projection, rotation);
    // Translating after the rotation changes only the last column of the view matrix and leaves
    // its 3 by 3 part alone. The two sky matrices must therefore agree, within rounding, wherever
    // the camera stands.
    glm::mat4 const moved =
        SkyRoutine::computeSkyMatrix(projection, glm::translate(rotation, glm::vec3(4.0f, -2.0f, 9.0f)));
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(moved[c][r], atOrigin[c][r], 1e-5f) << "column " << c << " row " << r;
        }
    }
    // Guards the comparison above: a function that dropped the rotation together with the position
    // would pass it, but not this check.
    EXPECT_NE(atOrigin, SkyRoutine::computeSkyMatrix(projection, glm::mat4(1.0f)));

    // The far-plane point of the screen centre maps back onto the view's forward axis.
    glm::vec4 const direction = atOrigin * glm::vec4(0.0f, 0.0f, 1.0f, 1.0f);
    // The matrix takes clip space back to a direction, and the result is homogeneous, so it is
    // divided by w before it is normalized.
    glm::vec3 const d = glm::normalize(glm::vec3(direction) / direction.w);
    // With w = 0 the vector is a direction, so only the rotation acts on it. For 0.6 radians about
    // y the forward axis -z becomes about (0.565, 0, -0.825), and a dot product of 1 means that
    // both unit vectors point the same way.
    glm::vec3 const forward = glm::vec3(glm::inverse(rotation) * glm::vec4(0, 0, -1, 0));
    EXPECT_NEAR(glm::dot(d, forward), 1.0f, 1e-5f);
}

TEST_F(RoutineSetupTest, SkyConnectsDepthAndColour) {
    SkyRoutine sky(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    sky.initialize(context(5));
    mwGfx::MwRenderNode* node = sky.getRenderNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->getDebugName(), std::string("Sky routine"));
    EXPECT_EQ(slotNames(node),
              (std::vector<std::string>{"SkyRoutine depth target", "SkyRoutine color target"}));
    EXPECT_EQ(slot(node, 0).format, mwGfx::MW_FORMAT_D32_FLOAT);
    EXPECT_EQ(slot(node, 1).format, mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    // The sky is drawn as a fullscreen pass, so its fixed-function state is found in the
    // description of that pass. It tests depth without writing it, which keeps it behind the
    // geometry already in the depth buffer.
    PostProcessUtility::FullscreenPass const& pass = sky.getFullscreenPass();
    EXPECT_EQ(pass.description.depthStencil.depthTestEnable, 1);
    EXPECT_EQ(pass.description.depthStencil.depthWriteEnable, 0);
    EXPECT_EQ(pass.description.depthStencil.depthCompareOp, 3u);
    EXPECT_EQ(sky.getSkyMatrixBuffer().size, SkyRoutine::kSkyMatrixSize);

    for (RoutingCase const& c : std::vector<RoutingCase>{
             {Sem::Depth, 0, {0}},
             {Sem::Color, 1, {1}},
             {Sem::LightData, std::nullopt, {}, "Case not handled"},
         }) {
        checkRouting(sky, node, c);
    }
    sky.deinitialize();
}

TEST_F(RoutineSetupTest, SkyWithoutItsTextureOrEffectNamesWhatIsMissingAndDrawsNothing) {
    SkyRoutine sky(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    sky.initialize(context(5));
    pool->allocate();
    {
        LogCapture log;
        // Both complaints come out of a single call: a lacking texture does not stop the routine
        // from looking for its effect, so one run of the log names everything to be supplied.
        sky.postInitialize(sink);
        EXPECT_TRUE(log.contains("SkyRoutine: no sky texture (texture semantic 0)", "[ERROR] "))
            << log.text();
        EXPECT_TRUE(log.contains("environmentDefault", "[ERROR] ")) << log.text();
        EXPECT_FALSE(sky.isReady());
        EXPECT_TRUE(sky.hasSetupFailed());
    }
    // With the texture the effect is still missing; nothing is drawn either way.
    ResourcePool* skyPool = manager.createResourcePool(false);
    SharedPtr<Texture> cube =
        skyPool->createTexture(mwGfx::MW_IMAGE_TYPE_CUBE, 4, 4, 1, mwGfx::MW_FORMAT_RGBA8_UNORM, 1, 6, 5);
    skyPool->allocate();
    manager.setTextureForSemantic(TEXTURE_SEMANTIC_SKY, TextureHandle(cube->getId()));
    {
        LogCapture log;
        // postInitialize runs a second time on the same routine and looks the texture semantic up
        // again, so the first message is gone. The routine stays not ready, because one of its two
        // requirements is still unmet.
        sky.postInitialize(sink);
        EXPECT_FALSE(log.contains("no sky texture")) << log.text();
        EXPECT_TRUE(log.contains("environmentDefault", "[ERROR] ")) << log.text();
        EXPECT_FALSE(sky.isReady());
        EXPECT_TRUE(sky.hasSetupFailed());
    }
    ScopedRecordingCounters counters;
    sky.execute();
    EXPECT_EQ(ScopedRecordingCounters::bundles(), 0);
    sky.deinitialize();
    // The test's own reference to the texture goes before the pool the texture was created from is
    // destroyed.
    cube.reset();
    manager.destroyResourcePool(skyPool);
}

// ---- Set-up failures ------------------------------------------------------------------------------------

// A routine that cannot do its work fails its set-up, so that the pipeline's set-up fails and no frame is
// timed; given what it needs, it does not.
class RoutineSetupFailureTest : public RoutineSetupTest {
protected:
    struct Case {
        char const* what;
        // A factory and not a routine, because a set-up failure stays with the object: each case
        // has to start from a fresh one.
        std::function<std::unique_ptr<RenderRoutine>()> make;
        bool techniqueData; // the pipeline publishes its common technique data
        bool effects;       // the scene brings the effects the routine looks up by name
        char const* error;  // the error line naming what is missing; null: the set-up succeeds
        char const* failing = nullptr; // a graphics call refused during postInitialize
    };

    // The effects routines look up by name: the culler's (set 0 with the culling shader's four
    // bindings, but no compute shader) and the translucent chain's fullscreen effects.
    std::vector<SharedPtr<Effect>> sceneEffects() {
        // The effects are found by name while somebody holds them, so the caller has to keep the
        // returned list until the routine has finished its set-up.
        std::vector<SharedPtr<Effect>> effects;
        static const mwGfx::MwBindingDefinition culling[4] = {
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, mwGfx::MW_SHADER_STAGE_COMPUTE, 1, 0, 1},
            {mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER, mwGfx::MW_SHADER_STAGE_COMPUTE, 1, 1, 1},
            {mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER, mwGfx::MW_SHADER_STAGE_COMPUTE, 1, 2, 1},
            {mwGfx::MW_DESCRIPTOR_STORAGE_BUFFER, mwGfx::MW_SHADER_STAGE_COMPUTE, 1, 3, 2}};
        std::uint64_t const cullingCounts[1] = {4};
        mwGfx::MwBindingDefinition const* cullingSets[1] = {culling};
        effects.push_back(manager.createEffect("ClusteredLightCullingComputeStorageBounds"));
        // An empty shader definition: the lookup by name succeeds and the set layout matches, but
        // no compute pipeline can be made. The third culler case relies on exactly this.
        effects.back()->initialize(ShaderPipelineDefinition(), 1, cullingCounts, cullingSets, nullptr, 0, 0);

        for (SharedPtr<Effect> const& effect : routinetest::translucentChainEffects(manager)) {
            effects.push_back(effect);
        }
        return effects;
    }

    // What compiling the execution pipeline gives the culler's node: its light tile buffer.
    void compileNodes(RenderRoutine& routine) {
        // Acts on the culler only; for the other routines the cast gives null and nothing happens.
        // Slot 0 is mapped to the single buffer entry, sized as the routine asks, so that its
        // postInitialize finds a tile buffer. It needs the node that initialize creates.
        if (auto* culler = dynamic_cast<ClusteredLightCullerRoutine*>(&routine)) {
            mwGfx::MwComputeNode* node = culler->getComputeNode();
            node->slotIndex = {0};
            node->bufferSlots = {
                mwGfx::MwBufferSlotResource{&tileBuffer, 0, culler->getLightTileBufferSize()}};
        }
    }

    rendersettest::ScopedRecording recording;
    routinetest::ScopedFullscreenStandIns fullscreen{nullptr};
    mwGfx::_MwBuffer tileBuffer;
    // Zero-filled CPU copy of the technique data. The fixture's shared entry is pointed at it at
    // the start of the test, so it has to live as long as the fixture.
    CommonTechniqueData cpuTechniqueData{};
};

TEST_F(RoutineSetupFailureTest, ARoutineWithoutWhatItNeedsFailsItsSetUp) {
    auto const culler = [] {
        return std::make_unique<ClusteredLightCullerRoutine>(nullptr, nullptr, false, 16);
    };
    auto const shadow = [] {
        return std::make_unique<ShadowMapRoutine>(glm::vec2(64.0f, 64.0f), 1, ShadowMapRoutine::DepthOnly, false,
                                                  mwGfx::MW_CULL_MODE_BACK, 1);
    };
    auto const translucent = [] {
        return std::make_unique<TranslucentRoutine>(static_cast<mwGfx::MwFormat>(kColorFormat),
                                                    std::vector<bool>{true});
    };
    auto const zPrePass = [] { return std::make_unique<ZPrePassRoutine>(mwGfx::MW_FORMAT_D32_FLOAT); };
    auto const ui = [] { return std::make_unique<UIRoutine>(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT); };
    auto const debugDraw = [] {
        return std::make_unique<DebugDrawRoutine>(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT);
    };
    technique->cpuData = &cpuTechniqueData;
    // A failing case takes away one requirement and keeps the others, so the message can be tied
    // to that one. The shadow, translucent, z-prepass, UI and debug draw routines also have a case
    // that succeeds, which shows that nothing else was in the way. The culler has none, since its
    // set-up cannot be completed without a device.
    std::vector<Case> const cases = {
        {"culler without its effect", culler, true, false,
         "ClusteredLightCullerRoutine: effect \"ClusteredLightCullingComputeStorageBounds\" not found."},
        {"culler without the technique data", culler, false, true,
         "ClusteredLightCullerRoutine: the pipeline has no common technique data"},
        // Without a device no effect has a compute pipeline.
        {"culler whose effect gives no compute pipeline", culler, true, true,
         "ClusteredLightCullerRoutine: no compute pipeline can be made of the effect "
         "\"ClusteredLightCullingComputeStorageBounds\""},
        {"shadow maps without the technique data", shadow, false, true,
         "ShadowMapRoutine: the pipeline publishes no SinkSharedCommonTechniqueData"},
        {"shadow maps", shadow, true, true, nullptr},
        {"translucent chain without its effects", translucent, true, false,
         "TranslucentRoutine: a pass of the scene chain has no effect"},
        {"translucent without the technique data", translucent, false, true,
         "TranslucentRoutine: shared data of the pipeline is missing"},
        {"translucent", translucent, true, true, nullptr},
        {"z-prepass without the technique data", zPrePass, false, true,
         "ZPrePassRoutine: the pipeline publishes no SinkSharedCommonTechniqueData"},
        {"z-prepass", zPrePass, true, false, nullptr},
        {"UI without the technique data", ui, false, true,
         "UIRoutine: the pipeline publishes no SinkSharedCommonTechniqueData"},
        {"UI", ui, true, false, nullptr},
        {"debug draw without the technique data", debugDraw, false, true,
         "DebugDrawRoutine: the pipeline publishes no SinkSharedCommonTechniqueData"},
        {"debug draw", debugDraw, true, false, nullptr},
        {"UI whose depth-range matrix is not uploaded", ui, true, false,
         "UIRoutine: the depth-range matrix could not be uploaded", "mwUploadBuffer"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Created before the routine and held to the end of the case, because routines look
        // effects up by name during their set-up.
        std::vector<SharedPtr<Effect>> effects = c.effects ? sceneEffects() : std::vector<SharedPtr<Effect>>{};
        SharedDataSink empty;
        SharedDataSink& given = c.techniqueData ? sink : empty;
        RenderRoutineInitContext init = context(0);
        init.sharedDataSink = &given;
        // A pool that has been allocated takes part in an earlier case already, so later cases get
        // a new one. Both the init context and the fixture's pointer are changed; otherwise the
        // allocate below would act on a different pool than the one the routine placed its
        // requests in.
        if (pool->isAllocated()) {
            init.resourcePool = pool = addPool();
        }
        std::unique_ptr<RenderRoutine> routine = c.make();
        routine->initialize(init);
        // Has to stand between initialize, which creates the culler's node, and postInitialize,
        // which uses the buffer in its slot.
        compileNodes(*routine);
        pool->allocate();
        // The failure may be reported by postInitialize only. This check keeps an earlier failure
        // from being taken for the expected one.
        EXPECT_FALSE(routine->hasSetupFailed()) << "before postInitialize";
        if (c.failing != nullptr) {
            // Armed as late as possible, so that the refused call is the one made in
            // postInitialize and not one made by initialize or the allocation.
            fakegfx::state().failCall(c.failing);
        }
        {
            LogCapture log;
            routine->postInitialize(given);
            // A case without an error text must succeed, and one with a text must fail: the flag
            // and the message are tested together, so a routine that only logs, or only fails
            // silently, does not pass.
            EXPECT_EQ(routine->hasSetupFailed(), c.error != nullptr) << log.text();
            if (c.error != nullptr) {
                EXPECT_TRUE(log.contains(c.error, "[ERROR] ")) << log.text();
            } else {
                EXPECT_FALSE(log.contains("[ERROR]")) << log.text();
            }
        }
        routine->deinitialize();
        routine.reset();
        // The order counts: the routine goes first, then the references to the effects, and only
        // then are pending resources destroyed. Without this the case "translucent chain without
        // its effects" could still find by name the effects made for the cases before it.
        effects.clear();
        manager.destroyPendingResources();
    }
}

} // namespace
