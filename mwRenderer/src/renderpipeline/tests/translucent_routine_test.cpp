// The translucent routine without a device: the chain levels it makes for a render size and blur flags
// (pass nodes, sizes, the blur parameter blocks and the level count it writes), the frame graph its chain
// edges build (compiled without a device: which slots share an image, at which mip, and in what order the
// nodes run), the slots of its node per lighting input, where each semantic goes, the bindings it adds to
// every lighting variant, the chain sampler, and the order in which a frame records its passes.

#include "gfx/CommandGroup.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/PostProcessUtility.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "mwRenderer/src/renderpipeline/TranslucentRoutine.h"
#include "RoutineTestSupport.h"
#include "framework_render_sets.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace mwRenderer;
using routinetest::slot;
using routinetest::slotNames;
using Sem = RenderRoutineDependencySemantic;

constexpr std::uint32_t kColorFormat = mwGfx::MW_FORMAT_RGBA16_FLOAT;
// The view that SetUp puts into the recording's image slot. The binding test expects this same
// pointer back in the scene chain binding of the unlit, lit and shadowed sets.
mwGfx::_MwImageView* const kSlotView = routinetest::kFullscreenSlotView;

// Every submitted fullscreen bundle is noted with its node's name in the shared recording's call list.
struct ScopedFullscreenFunctions : routinetest::ScopedFullscreenStandIns {
    // The callback appends to the list that also receives "bundle", "finalize" and "submit", so a
    // single vector shows how the chain passes and the main bundle follow one another. The text is
    // "pass " plus the debug name, which says the kind of pass but not its level; a test has to
    // tell levels apart by position.
    ScopedFullscreenFunctions()
        : ScopedFullscreenStandIns([](mwGfx::MwRenderNode* node) {
              rendersettest::Recording::get().calls.push_back(std::string("pass ") + node->getDebugName());
          }) {}
};

// Fixture for the tests below. It offers a sink filled with light and shadow data, a context with
// a chosen render size, and a recording of the calls of a frame. Tests that get as far as
// postInitialize follow the order initialize, pool->allocate, postInitialize, and end with
// deinitialize.
class TranslucentRoutineTest : public routinetest::RoutineTest {
protected:
    // Fills the two sink entries before a test body runs. The entries hold pointers to buffer
    // members of this fixture, so these members have to stay in place for as long as a routine may
    // use the sink.
    void SetUp() override {
        RoutineTest::SetUp();
        light = sink.createSharedDataEntry<SinkSharedCommonLightData>();
        light->lightParameters = &lightParameters;
        light->lightArray = &lightArray;
        light->shadowIndices = &shadowIndices;
        shadow = sink.createSharedDataEntry<SinkSharedShadowMapData>();
        shadow->receiverData = &receiverData;
        lightParameters.buffer = token(1);
        lightArray.buffer = token(2);
        shadowIndices.buffer = token(3);
        receiverData.buffer = token(4);
        rendersettest::Recording::get().imageSlot.view = kSlotView;
    }
    // The sink hands out its entries as raw pointers and the fixture deletes them here. A test
    // must therefore not delete them itself. The base class is torn down first, while both entries
    // still exist.
    void TearDown() override {
        RoutineTest::TearDown();
        delete light;
        delete shadow;
    }

    // Turns a small number into a buffer pointer: 1 gives 0x1000 and 4 gives 0x4000. The results
    // are distinct and not null, so they can be stored and compared, but no object lies behind
    // them and they must not be dereferenced.
    static mwGfx::_MwBuffer* token(std::uintptr_t i) {
        return reinterpret_cast<mwGfx::_MwBuffer*>(0x1000 * i);
    }

    // Takes the base fixture's context for the lighting flags and replaces the render size, which
    // is the size that the chain levels are halved from.
    RenderRoutineInitContext context(std::uint32_t width, std::uint32_t height, std::uint32_t lightingFlags) {
        RenderRoutineInitContext c = RoutineTest::context(lightingFlags);
        c.renderWidth = width;
        c.renderHeight = height;
        return c;
    }

    // Has to run before postInitialize, which reports an error for each of the three effects it
    // cannot find. The vector holds the references, in the order downsample, vertical blur,
    // horizontal blur; the level test indexes it by that order.
    void createChainEffects() { chainEffects = routinetest::translucentChainEffects(manager); }

    // The four floats of this frame's copy of a parameter buffer.
    static std::vector<float> mappedFloats(mwGfx::_MwBuffer* buffer, std::size_t count) {
        // A mapped buffer has one copy per frame in flight, three here, and the frame counter
        // modulo 3 picks the copy. With the counter at 4 this reads copy 1. The caller must not
        // ask for more floats than the buffer holds.
        std::vector<float> values(count);
        std::memcpy(values.data(), fakegfx::state().mapSlot(buffer, fakegfx::state().frameCounter % 3),
                    count * sizeof(float));
        return values;
    }

    // Members are destroyed in reverse order of declaration, so the fullscreen functions, which
    // write to the recording, go before the recording does. Keep this order when adding members.
    rendersettest::ScopedRecording recording;
    ScopedFullscreenFunctions fullscreen;
    RenderUtility::DynamicMappableBuffer lightParameters;
    RenderUtility::DynamicNonMappableBuffer lightArray;
    RenderUtility::DynamicNonMappableBuffer shadowIndices;
    RenderUtility::DynamicNonMappableBuffer receiverData;
    SinkSharedCommonLightData* light = nullptr;
    SinkSharedShadowMapData* shadow = nullptr;
    std::vector<SharedPtr<Effect>> chainEffects;
};

// ---- Chain levels ---------------------------------------------------------------------------------------

struct LevelCase {
    char const* name;
    std::uint32_t width, height;
    // One flag per level after the first. Level 0 has no flag and is not blurred, so n flags ask
    // for n + 1 levels, and flag i - 1 belongs to level i.
    std::vector<bool> blurFlags;
    // Level i has the render size shifted right by i + 1. The list may be shorter than the flags
    // ask for, because the chain stops before a level with an empty side.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> levels; // sizes of the levels made
    bool truncated;                                              // a warning says the chain was cut
};

// GoogleTest finds this overload through the argument's type and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(LevelCase const& c, std::ostream* os) {
    *os << c.name;
}

class TranslucentLevelTest : public TranslucentRoutineTest,
                             public ::testing::WithParamInterface<LevelCase> {};

TEST_P(TranslucentLevelTest, LevelsHalveTheRenderSizeAndBlurWhereFlagged) {
    LevelCase const& c = GetParam();
    createChainEffects();
    TranslucentRoutine translucent(static_cast<mwGfx::MwFormat>(kColorFormat), c.blurFlags);
    // This is the number of levels asked for, known before there is a render size. The number made
    // comes from getChainLevelCount after initialize. For the 16x8 case with five flags the first
    // is 6 and the second 3.
    EXPECT_EQ(translucent.getLevelCount(), c.blurFlags.size() + 1);
    LogCapture log;
    translucent.initialize(context(c.width, c.height, 0));
    EXPECT_EQ(log.contains("TranslucentRoutine: level", "[WARNING] "), c.truncated) << log.text();
    // An ASSERT rather than an EXPECT, because the loop below indexes the routine's passes by the
    // expected levels and would go past those made if the counts differed.
    ASSERT_EQ(translucent.getChainLevelCount(), c.levels.size());
    pool->allocate();
    translucent.postInitialize(sink);
    EXPECT_FALSE(log.contains("[ERROR]")) << log.text();

    for (std::uint64_t i = 0; i < c.levels.size(); ++i) {
        SCOPED_TRACE("level " + std::to_string(i));
        auto const [w, h] = c.levels[i];
        // The test for i > 0 comes first so that level 0 does not read flag -1. With the flags
        // {false, true}, level 1 takes flag 0 and stays sharp, and level 2 takes flag 1 and is
        // blurred.
        bool const blurred = i > 0 && c.blurFlags[i - 1];
        EXPECT_EQ(translucent.getLevelBlur()[i], blurred);
        // The three vectors run in parallel: entry p of each describes the same pass. Entry 0 is
        // the downsample, which the check of the parameter block relies on, and a blurred level
        // appends its vertical pass before its horizontal one.
        std::vector<PostProcessUtility::FullscreenPass const*> passes = {&translucent.getDownsamplePass(i)};
        std::vector<std::string> names = {"Translucent downsample"};
        std::vector<Effect const*> effects = {chainEffects[0].get()};
        if (blurred) {
            passes.push_back(&translucent.getVerticalBlurPass(i));
            passes.push_back(&translucent.getHorizontalBlurPass(i));
            names.insert(names.end(), {"Translucent vertical blur", "Translucent horizontal blur"});
            effects.insert(effects.end(), {chainEffects[1].get(), chainEffects[2].get()});
        } else {
            EXPECT_EQ(translucent.getVerticalBlurPass(i).renderNode, nullptr);
            EXPECT_EQ(translucent.getHorizontalBlurPass(i).renderNode, nullptr);
        }
        for (std::size_t p = 0; p < passes.size(); ++p) {
            PostProcessUtility::FullscreenPass const& pass = *passes[p];
            ASSERT_NE(pass.renderNode, nullptr) << names[p];
            EXPECT_EQ(pass.renderNode->getDebugName(), names[p]);
            // Slot 0 is the target and slot 1 the input. The edge test and the routing test
            // address the chain passes by these numbers, so a change of slot order has to be
            // carried over to them.
            EXPECT_EQ(slotNames(pass.renderNode),
                      (std::vector<std::string>{names[p] + " render target 0", names[p] + " input 0"}));
            // The blurs keep the size of their level: both have the same target size as the
            // downsample, so halving happens in the downsample alone.
            EXPECT_EQ(slot(pass.renderNode, 0).width, w) << names[p];
            EXPECT_EQ(slot(pass.renderNode, 0).height, h) << names[p];
            EXPECT_EQ(slot(pass.renderNode, 0).format, kColorFormat) << names[p];
            EXPECT_EQ(pass.description.viewport.width, float(w)) << names[p];
            ASSERT_EQ(pass.description.colorBlend.colorBlendAttachmentCount, 1u);
            // With blending off a pass replaces what is in its target, so earlier contents of the
            // image do not show through.
            EXPECT_EQ(pass.description.colorBlend.colorBlendAttachments[0].blendEnable, 0u) << names[p];
            EXPECT_EQ(pass.effect, effects[p]) << names[p];
            EXPECT_NE(pass.recorder, nullptr) << names[p];
            // Only the blurs carry a parameter block.
            EXPECT_EQ(pass.parameterBuffer.size, p == 0 ? 0u : TranslucentRoutine::kBlurParameterSize)
                << names[p];
        }
    }
    // Nothing beyond the levels made.
    for (std::uint64_t i = c.levels.size(); i < translucent.getLevelCount(); ++i) {
        EXPECT_EQ(translucent.getDownsamplePass(i).renderNode, nullptr) << "level " << i;
    }

    // The blur of level i reads the size of the level it was made from: the render size >> i.
    fakegfx::state().frameCounter = 4;
    translucent.update(RenderRoutineUpdateContext{});
    // The effects read the number of levels made.
    std::uint32_t levelCount = 0;
    std::memcpy(&levelCount, fakegfx::state().mapSlot(translucent.getLevelCountBuffer().buffer, 4 % 3), 4);
    EXPECT_EQ(levelCount, c.levels.size());
    for (std::uint64_t i = 1; i < c.levels.size(); ++i) {
        if (!translucent.getLevelBlur()[i]) {
            continue;
        }
        // The shift is done on integers, before the conversion, and drops the remainder as the
        // level sizes do. At 257x145 the blur of level 2 gets 64x36, since 257 >> 2 is 64 and 145
        // >> 2 is 36, although its own target is 32x18. At 3840x2160 level 1 gets 1920x1080 and
        // the reciprocals of both.
        float const w = float(c.width >> i);
        float const h = float(c.height >> i);
        std::vector<float> const expected = {w, h, 1.0f / w, 1.0f / h};
        EXPECT_EQ(mappedFloats(translucent.getVerticalBlurPass(i).parameterBuffer.buffer, 4), expected)
            << "vertical blur of level " << i;
        EXPECT_EQ(mappedFloats(translucent.getHorizontalBlurPass(i).parameterBuffer.buffer, 4), expected)
            << "horizontal blur of level " << i;
    }
    translucent.deinitialize();
}

// The cases cover a chain of full length, a chain of level 0 alone because there are no flags, a
// size that does not divide evenly, and a chain that runs out of pixels. For 257x145 the widths
// are 128, 64 and 32 and the heights 72, 36 and 18, with the remainder dropped at each shift.
INSTANTIATE_TEST_SUITE_P(
    Translucent, TranslucentLevelTest,
    ::testing::Values(
        LevelCase{"HighEnd4K",
                  3840,
                  2160,
                  {true, true, true},
                  {{1920, 1080}, {960, 540}, {480, 270}, {240, 135}},
                  false},
        LevelCase{"NoBlurFlags", 3840, 2160, {}, {{1920, 1080}}, false},
        LevelCase{"MixedFlagsOddSize", 257, 145, {false, true}, {{128, 72}, {64, 36}, {32, 18}}, false},
        // 16x8: levels 8x4, 4x2, 2x1, then 1x0, which ends the chain.
        LevelCase{"ChainEndsBeforeAnEmptyLevel",
                  16,
                  8,
                  {true, true, true, true, true},
                  {{8, 4}, {4, 2}, {2, 1}},
                  true}),
    [](::testing::TestParamInfo<LevelCase> const& info) { return std::string(info.param.name); });

// ---- Chain edges ----------------------------------------------------------------------------------------

TEST_F(TranslucentRoutineTest, ChainEdgesPutEachLevelIntoItsMipOfTheSceneInput) {
    constexpr std::uint32_t kW = 3840;
    constexpr std::uint32_t kH = 2160;
    // Levels 1 and 3 blurred, 2 not.
    TranslucentRoutine translucent(static_cast<mwGfx::MwFormat>(kColorFormat), {true, false, true});
    translucent.initialize(context(kW, kH, 0));
    // The scene node produces what the routine takes as inputs: depth from slot 0 and colour from
    // slot 1, both at the full render size with one mip. Without a producer the graph would hold
    // no edges into the routine's depth and colour slots.
    mwGfx::FrameGraphResourceDefinition const sceneSlots[2] = {
        mwCreateImageDefinition("scene depth", mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_WRITE,
                                mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D,
                                mwGfx::MW_FORMAT_D32_FLOAT, kW, kH, 1, 1, 1),
        mwCreateImageDefinition("scene color", mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_WRITE,
                                mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D, kColorFormat,
                                kW, kH, 1, 1, 1)};
    mwGfx::MwRenderNode* scene = mwCreateRenderNode(group, "scene", sceneSlots, 2);
    translucent.setInput({Sem::Depth, 0},
                         RenderRoutineInput({NodeSubresource(Node(scene), 0, ImageSubresource{0, 0})}));
    translucent.setInput({Sem::Color, 0},
                         RenderRoutineInput({NodeSubresource(Node(scene), 1, ImageSubresource{0, 0})}));
    LogCapture log;
    // Compilation comes after both inputs are connected, since it works from the edges. It decides
    // which image a slot refers to and where a node stands in the order; the lookups below read
    // these results and mean nothing before it.
    ASSERT_TRUE(executionPipeline.compileGraph()) << log.text();
    mwGfx::ProcessedFrameGraph const& graph = executionPipeline.getProcessedGraph();

    // Where a slot ended up after compilation. Two slots share an image when their resource
    // numbers are equal; the base mip then tells whether they also mean the same level of it.
    struct At {
        std::uint64_t resource;
        std::uint32_t baseMip;
        std::uint32_t mipCount;
    };
    auto at = [](mwGfx::MwRenderNode* node, std::uint64_t s) {
        mwGfx::ImageSubresource const* sub = node->frameGraphNode->getImageSubresource(s);
        return At{sub->resource, sub->baseMip, sub->mipCount};
    };
    // The index that compilation gave the node. A smaller index runs earlier, so the EXPECT_LT
    // checks below state that a writer precedes its reader.
    auto order = [](mwGfx::MwRenderNode* node) { return node->frameGraphNode->index; };
    mwGfx::MwRenderNode* node = translucent.getRenderNode();
    auto downsample = [&](std::uint64_t i) { return translucent.getDownsamplePass(i).renderNode; };
    auto vertical = [&](std::uint64_t i) { return translucent.getVerticalBlurPass(i).renderNode; };
    auto horizontal = [&](std::uint64_t i) { return translucent.getHorizontalBlurPass(i).renderNode; };

    // The scene input: one image of four mips at half the render size, read whole.
    At const chain = at(node, TranslucentRoutine::kSceneInputSlot);
    // The node's input covers the four mips that the three flags plus level 0 ask for. Mip 0 is
    // 1920x1080 and mip 3 is 240x135, so the image itself starts at half the render size.
    EXPECT_EQ(chain.baseMip, 0u);
    EXPECT_EQ(chain.mipCount, 4u);
    mwGfx::ImageResource const& image = graph.images[chain.resource];
    EXPECT_EQ(image.width, kW / 2);
    EXPECT_EQ(image.height, kH / 2);
    EXPECT_EQ(image.mips, 4u);
    EXPECT_EQ(image.format, kColorFormat);

    // The Color input has two consumers: the first downsample and the node's colour target.
    At const sceneColor = at(scene, 1);
    EXPECT_EQ(at(downsample(0), 1).resource, sceneColor.resource);
    EXPECT_EQ(at(node, TranslucentRoutine::kColorSlot).resource, sceneColor.resource);
    EXPECT_EQ(at(node, TranslucentRoutine::kDepthSlot).resource, at(scene, 0).resource);

    // Which pass writes mip i of the scene input: the downsample of an unblurred level, the horizontal
    // blur of a blurred one.
    mwGfx::MwRenderNode* const writers[4] = {downsample(0), horizontal(1), downsample(2), horizontal(3)};
    for (std::uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("level " + std::to_string(i));
        At const written = at(writers[i], 0);
        EXPECT_EQ(written.resource, chain.resource);
        EXPECT_EQ(written.baseMip, i);
        EXPECT_LT(order(writers[i]), order(node));
        if (i > 0) {
            // Made from the previous level before its blur.
            At const source = at(downsample(i - 1), 0);
            At const input = at(downsample(i), 1);
            // Both kinds of source occur here. Level 2 reads the separate image that the
            // downsample of level 1 wrote, as level 1 is blurred afterwards. Level 3 reads mip 2
            // of the scene input itself, as level 2 is not blurred. The second kind is why the
            // base mip is compared as well as the image.
            EXPECT_EQ(input.resource, source.resource);
            EXPECT_EQ(input.baseMip, source.baseMip);
            EXPECT_LT(order(downsample(i - 1)), order(downsample(i)));
        }
    }
    for (std::uint32_t i : {1u, 3u}) {
        SCOPED_TRACE("blurred level " + std::to_string(i));
        // downsample -> vertical -> horizontal, through images of their own.
        EXPECT_NE(at(downsample(i), 0).resource, chain.resource);
        EXPECT_EQ(at(vertical(i), 1).resource, at(downsample(i), 0).resource);
        EXPECT_EQ(at(horizontal(i), 1).resource, at(vertical(i), 0).resource);
        EXPECT_NE(at(vertical(i), 0).resource, chain.resource);
        EXPECT_LT(order(downsample(i)), order(vertical(i)));
        EXPECT_LT(order(vertical(i)), order(horizontal(i)));
    }
    // The edges of the chain: one per connection named above, and the three of the scene node.
    std::uint64_t const chainEdges = 3 /* downsample i-1 -> i */ + 2 * 2 /* blurs in */ + 4 /* mips */;
    // That makes 11 + 3 = 14 edges. The scene node's three are colour to the first downsample,
    // colour to the node, and depth to the node. The count catches a surplus edge, which the
    // comparisons of images above would not notice.
    EXPECT_EQ(graph.edges.size(), chainEdges + 3);
    translucent.deinitialize();
}

// ---- Node slots and connections -------------------------------------------------------------------------

struct TranslucentSlotCase {
    // In the cases below, 1 adds the light data slot, 4 the shadow map slot and 5 both. These
    // extra slots follow the three fixed ones in that order.
    std::uint32_t lightingFlags;
    std::vector<std::string> extraSlots; // after depth, colour and scene input
    // The number is reported even when the node has no such slot. With flags 0 it is 3, although
    // the node ends at slot 2, so the flags have to be checked before the number is used.
    std::uint32_t shadowMapSlot;
};

void PrintTo(TranslucentSlotCase const& c, std::ostream* os) {
    *os << "lighting flags " << c.lightingFlags;
}

class TranslucentSlotTest : public TranslucentRoutineTest,
                            public ::testing::WithParamInterface<TranslucentSlotCase> {};

TEST_P(TranslucentSlotTest, SlotsFollowTheLightingInputs) {
    TranslucentSlotCase const& c = GetParam();
    TranslucentRoutine translucent(static_cast<mwGfx::MwFormat>(kColorFormat), {true, true, true});
    translucent.initialize(context(256, 144, c.lightingFlags));
    mwGfx::MwRenderNode* node = translucent.getRenderNode();
    EXPECT_EQ(node->getDebugName(), std::string("Translucent"));
    std::vector<std::string> expected = {"Translucent Depth", "Translucent Color", "Translucent scene input"};
    expected.insert(expected.end(), c.extraSlots.begin(), c.extraSlots.end());
    EXPECT_EQ(slotNames(node), expected);
    // The same number for each of the four flag values. With flags 4 there is no light data and
    // slot 3 holds the shadow map instead, so this number alone does not prove that the slot is
    // light data.
    EXPECT_EQ(translucent.getLightDataSlot(), 3u);
    EXPECT_EQ(translucent.getShadowMapSlot(), c.shadowMapSlot);
    EXPECT_EQ(translucent.getSelector().lightingFlags, c.lightingFlags);

    EXPECT_EQ(slot(node, 0).format, mwGfx::MW_FORMAT_D32_FLOAT);
    EXPECT_EQ(slot(node, 0).imageUsage, mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT);
    EXPECT_EQ(slot(node, 1).format, kColorFormat);
    EXPECT_EQ(slot(node, 1).imageUsage, mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT);
    for (std::uint64_t s : {0u, 1u}) {
        EXPECT_EQ(slot(node, s).width, 256u);
        EXPECT_EQ(slot(node, s).height, 144u);
        EXPECT_EQ(slot(node, s).access, mwGfx::MW_ACCESS_WRITE);
    }
    mwGfx::FrameGraphResourceDefinition const& scene = slot(node, 2);
    EXPECT_EQ(scene.imageType, mwGfx::MW_IMAGE_TYPE_2D);
    // The input leaves format, size and mip count open and takes them from the image connected to
    // it. That lets one slot definition serve a chain of whatever length was made; the edge test
    // sees it resolve to four mips.
    EXPECT_EQ(scene.format, mwGfx::MW_FORMAT_FROM_CONNECTED);
    EXPECT_EQ(scene.imageUsage, mwGfx::MW_IMAGE_USAGE_SAMPLED);
    EXPECT_EQ(scene.access, mwGfx::MW_ACCESS_READ);
    EXPECT_EQ(scene.width, 0u);
    EXPECT_EQ(scene.mips, 0u);
    if ((c.lightingFlags & LIGHTING_INPUT_TILED_LIGHT_LISTS) != 0) {
        routinetest::expectLightDataInputSlot(slot(node, 3));
    }
    if ((c.lightingFlags & LIGHTING_INPUT_SHADOWS) != 0) {
        routinetest::expectShadowMapInputSlot(slot(node, c.shadowMapSlot));
    }
    translucent.deinitialize();
}

INSTANTIATE_TEST_SUITE_P(
    Translucent, TranslucentSlotTest,
    ::testing::Values(TranslucentSlotCase{0, {}, 3},
                      TranslucentSlotCase{1, {"Translucent light data input"}, 4},
                      TranslucentSlotCase{4, {"Translucent shadow map input"}, 3},
                      TranslucentSlotCase{
                          5, {"Translucent light data input", "Translucent shadow map input"}, 4}),
    [](::testing::TestParamInfo<TranslucentSlotCase> const& info) {
        return "lighting" + std::to_string(info.param.lightingFlags);
    });

// One semantic handed over as a clear input: the slots of the translucent node and of the first
// downsample pass it reaches, the slots getOutput offers, and whether both say "Case not handled".
struct RoutingCase {
    Sem semantic;
    std::vector<std::uint64_t> nodeClears;
    // True for Color alone. The colour image is both the node's render target and the source of
    // the first downsample, so an input for it has to be handed to two nodes.
    bool reachesChain;
    std::vector<std::uint64_t> output;
    // Kept apart from the output flag because the two directions differ: light data and shadow
    // maps are accepted as inputs when the routine has slots for them, yet it does not offer them
    // as outputs.
    bool inputUnhandled;
    bool outputUnhandled;
};

TEST_F(TranslucentRoutineTest, EachSemanticReachesItsSlots) {
    struct Config {
        std::uint32_t lightingFlags;
        std::vector<RoutingCase> cases;
    };
    // A number cast to the enum, to show that a value without a slot ends in the same message as
    // Normals does, in both directions.
    Sem const unknown = static_cast<Sem>(9);
    Config const configs[] = {
        {5,
         {
             {Sem::Depth, {0}, false, {0}, false, false},
             {Sem::Color, {1}, true, {1}, false, false},
             {Sem::LightData, {3}, false, {}, false, true},
             {Sem::ShadowMap, {4}, false, {}, false, true},
             {Sem::Normals, {}, false, {}, true, true},
             {unknown, {}, false, {}, true, true},
         }},
        // Without lighting inputs: the light data is ignored; shadow maps have no slot and are reported.
        {0,
         {
             {Sem::LightData, {}, false, {}, false, true},
             {Sem::ShadowMap, {}, false, {}, true, true},
         }},
    };
    for (Config const& config : configs) {
        TranslucentRoutine translucent(static_cast<mwGfx::MwFormat>(kColorFormat), {true});
        translucent.initialize(context(256, 144, config.lightingFlags));
        mwGfx::MwRenderNode* node = translucent.getRenderNode();
        // The pass of level 0, the one chain pass that reads the Color input directly. The later
        // downsample reads from the chain.
        mwGfx::MwRenderNode* first = translucent.getDownsamplePass(0).renderNode;
        for (RoutingCase const& c : config.cases) {
            SCOPED_TRACE("lighting " + std::to_string(config.lightingFlags) + ", semantic " +
                         getDependencySemanticName(c.semantic));
            // The cases of a configuration share one routine, and clears stay on the nodes.
            // Without emptying both maps, the clear left by Depth would still be counted when
            // Color is checked.
            node->clears.clear();
            first->clears.clear();
            LogCapture log;
            // The second part of the key is 2 here and 3 for the output, while other tests pass 0.
            // The expected slots do not depend on it. A clear is used because it shows up in the
            // node's clears under the slot it reached, without a second node to connect.
            translucent.setInput({c.semantic, 2}, RenderRoutineInput(mwCreateColorClearFloat(0.5f, 0, 0, 1)));
            EXPECT_EQ(routinetest::clearedSlots(node), c.nodeClears);
            // Slot 1 is the input of the downsample. The two checks belong together: this one
            // shows that the clear arrived there, and the size below shows that its render target
            // was left alone.
            EXPECT_EQ(first->clears.count(1), c.reachesChain ? 1u : 0u);
            EXPECT_EQ(first->clears.size(), c.reachesChain ? 1u : 0u);
            EXPECT_EQ(log.contains("Case not handled in ", "[FATAL ERROR] "), c.inputUnhandled) << log.text();

            LogCapture outputLog;
            std::vector<std::uint64_t> offered;
            // The outputs are slots of the translucent node itself, at mip 0 and layer 0. A later
            // reader of Color is thus connected behind the translucent elements and not to the
            // scene colour that went in.
            for (NodeSubresource const& s : translucent.getOutput({c.semantic, 3})) {
                EXPECT_EQ(s.getNode().getBase(), node);
                EXPECT_EQ(s.getImageSubresource().mipLevel, 0u);
                EXPECT_EQ(s.getImageSubresource().arrayLayer, 0u);
                offered.push_back(s.getSlot());
            }
            EXPECT_EQ(offered, c.output);
            EXPECT_EQ(outputLog.contains("Case not handled in ", "[FATAL ERROR] "), c.outputUnhandled)
                << outputLog.text();
        }
        translucent.deinitialize();
    }
}

TEST_F(TranslucentRoutineTest, UnhandledSemanticsNameTheSourceLine) {
    TranslucentRoutine translucent(static_cast<mwGfx::MwFormat>(kColorFormat), {});
    translucent.initialize(context(64, 32, 0));
    LogCapture log;
    translucent.setInput({Sem::AlbedoMetalness, 0}, RenderRoutineInput(mwCreateDepthStencilClear(1.0f, 0)));
    translucent.getOutput({Sem::LightData, 0});
    std::vector<std::string> const messages = log.messages();
    // One message per call, in the order of the calls. The count is asserted before the entries
    // are indexed. Both name the same source file, and the comparison at the end shows that the
    // two calls reported from different places.
    ASSERT_EQ(messages.size(), 2u) << log.text();
    for (std::string const& message : messages) {
        routinetest::expectCaseNotHandledIn(message, "TranslucentRoutine.cpp:");
    }
    // Two different places.
    EXPECT_NE(messages[0], messages[1]);
    translucent.deinitialize();
}

// ---- Render state, bindings and sampler -----------------------------------------------------------------

TEST_F(TranslucentRoutineTest, LitEffectsWriteDepthAndUnlitOnesBlend) {
    TranslucentRoutine translucent(static_cast<mwGfx::MwFormat>(kColorFormat), {true, true, true});
    translucent.initialize(context(256, 144, 5));
    struct Expected {
        RenderUtility::RenderTechniqueDescription const* description;
        std::uint32_t blend;
        std::uint32_t depthWrite;
    };
    // The two descriptions differ in a pair of switches. The opaque one writes depth and does not
    // blend; the blending one tests depth but leaves it unchanged, so that a blended surface does
    // not hide another one drawn behind it later.
    for (Expected const& e : {Expected{&translucent.getOpaqueDescription(), 0, 1},
                              Expected{&translucent.getBlendDescription(), 1, 0}}) {
        SCOPED_TRACE(e.blend != 0 ? "blend description" : "opaque description");
        RenderUtility::RenderTechniqueDescription const& d = *e.description;
        EXPECT_EQ(d.depthStencil.depthTestEnable, 1);
        EXPECT_EQ(d.depthStencil.depthWriteEnable, e.depthWrite);
        EXPECT_EQ(d.depthStencil.depthCompareOp, 3u);
        EXPECT_EQ(d.viewport.width, 256.0f);
        EXPECT_EQ(d.viewport.height, 144.0f);
        ASSERT_EQ(d.colorBlend.colorBlendAttachmentCount, 1u);
        EXPECT_EQ(d.colorBlend.colorBlendAttachments[0].blendEnable, e.blend);
        // Both descriptions carry the alpha-over factors, also the opaque one, where they have no
        // effect. The blendEnable switch alone decides whether they are applied.
        routinetest::expectAlphaOverFactors(d.colorBlend.colorBlendAttachments[0]);
    }
    SinglePassRenderTechniqueLightBasedSelector const& selector = translucent.getSelector();
    // These checks compare addresses, not contents. The selector points into the routine's own
    // descriptions, so the routine has to outlive the use of its selector, and a later change to a
    // description reaches the techniques that are built through it.
    EXPECT_EQ(selector.litTechniqueData.depthStencilState, &translucent.getOpaqueDescription().depthStencil);
    EXPECT_EQ(selector.litShadowedTechniqueData.depthStencilState,
              &translucent.getOpaqueDescription().depthStencil);
    EXPECT_EQ(selector.unlitTechniqueData.depthStencilState, &translucent.getBlendDescription().depthStencil);
    EXPECT_EQ(selector.unlitTechniqueData.colorBlendState, &translucent.getBlendDescription().colorBlend);
    EXPECT_EQ(selector.renderNode, translucent.getRenderNode());
    translucent.deinitialize();
}

TEST_F(TranslucentRoutineTest, EveryVariantSamplesTheChainAndReadsTheLevelCount) {
    createChainEffects();
    TranslucentRoutine translucent(static_cast<mwGfx::MwFormat>(kColorFormat), {true, true, true});
    translucent.initialize(context(256, 144, 5));
    pool->allocate();
    translucent.postInitialize(sink);

    struct Store {
        char const* name;
        RenderTechniqueDescriptorSetHelper const* sets;
        // The bindings in the order they are added, which the comparison below checks too. The
        // routine's own come first, buffer 12 and image 11, followed by those of the lighting: the
        // lit set adds buffers 1 to 3 to the unlit one, and shadows add buffers 4 and 5 and image
        // 6.
        std::vector<std::uint32_t> buffers;
        std::vector<std::uint32_t> images;
    };
    Store const stores[] = {
        {"unlit", &translucent.getUnlitSets(), {12, 0}, {11}},
        {"lit", &translucent.getLitSets(), {12, 0, 1, 2, 3}, {11}},
        {"lit with shadows", &translucent.getLitShadowedSets(), {12, 0, 1, 2, 3, 4, 5}, {11, 6}},
    };
    for (Store const& store : stores) {
        SCOPED_TRACE(store.name);
        std::vector<std::uint32_t> buffers, images;
        for (RenderUtility::DescriptorSetBufferUpdate const& u : store.sets->bufferUpdates) {
            buffers.push_back(u.binding);
        }
        for (RenderUtility::DescriptorSetImageUpdate const& u : store.sets->imageUpdates) {
            images.push_back(u.binding);
        }
        EXPECT_EQ(buffers, store.buffers);
        EXPECT_EQ(images, store.images);
        ASSERT_FALSE(store.sets->bufferUpdates.empty());
        // Index 0 is the level count because the routine's own binding precedes those of the
        // lighting. The range of 4 bytes is the single 32-bit count that update writes.
        RenderUtility::DescriptorSetBufferUpdate const& levels = store.sets->bufferUpdates[0];
        EXPECT_EQ(levels.buffer, translucent.getLevelCountBuffer().buffer);
        EXPECT_NE(levels.buffer, nullptr);
        EXPECT_EQ(levels.range, 4u);
        // The offset in the update stays 0: a dynamic uniform buffer receives the offset of its
        // current copy when the set is bound, so the set need not be rewritten from frame to
        // frame.
        EXPECT_EQ(levels.offset, 0u);
        EXPECT_EQ(levels.descriptorType, mwGfx::MW_DESCRIPTOR_DYNAMIC_UNIFORM_BUFFER);
        ASSERT_FALSE(store.sets->imageUpdates.empty());
        RenderUtility::DescriptorSetImageUpdate const& chain = store.sets->imageUpdates[0];
        ASSERT_EQ(chain.entries.size(), 1u);
        EXPECT_EQ(chain.entries[0].imageView, kSlotView);
        ASSERT_NE(translucent.getChainSampler(), nullptr);
        EXPECT_EQ(chain.entries[0].sampler, translucent.getChainSampler()->getMwSampler());
    }
    translucent.deinitialize();
}

TEST_F(TranslucentRoutineTest, ChainSamplerFiltersAcrossTheLevelsMade) {
    struct Case {
        std::uint32_t width, height;
        std::vector<bool> flags;
        // Equals the number of levels made, not the number asked for. An 8x8 render with four
        // flags asks for five levels but gets 4x4, 2x2 and 1x1, so the limit is 3.
        float maxLod;
    };
    for (Case const& c : {Case{256, 144, {true, true, true}, 4.0f}, Case{256, 144, {}, 1.0f},
                          Case{8, 8, {true, true, true, true}, 3.0f}}) {
        // The list collects parameters across routines. Emptying it makes entry 0 belong to the
        // routine of this case, and the size check below shows that initialize creates a single
        // sampler.
        fakegfx::state().samplerParams.clear();
        TranslucentRoutine translucent(static_cast<mwGfx::MwFormat>(kColorFormat), c.flags);
        translucent.initialize(context(c.width, c.height, 0));
        ASSERT_EQ(fakegfx::state().samplerParams.size(), 1u);
        mwGfx::MwSamplerParams const& p = fakegfx::state().samplerParams[0];
        EXPECT_EQ(p.mipMode, 2u);
        EXPECT_EQ(p.minFilter, 1u);
        EXPECT_EQ(p.magFilter, 1u);
        EXPECT_EQ(p.addressModeU, 2u);
        EXPECT_EQ(p.addressModeV, 2u);
        EXPECT_EQ(p.addressModeW, 2u);
        EXPECT_EQ(p.maxAnisotropy, 0.0f);
        EXPECT_EQ(p.minLod, 0.0f);
        EXPECT_EQ(p.maxLod, c.maxLod) << c.width << "x" << c.height;
        EXPECT_EQ(p.compareFunction, 7u);
        EXPECT_EQ(p.borderColor, 4u);
        translucent.deinitialize();
    }
}

// ---- Frames ---------------------------------------------------------------------------------------------

TEST_F(TranslucentRoutineTest, AFrameRunsTheChainInLevelOrderThenTheTranslucentBundle) {
    createChainEffects();
    // Four levels, of 128x72, 64x36, 32x18 and 16x9, so none is cut. Levels 1 and 3 contribute
    // three passes and levels 0 and 2 one, which makes the eight passes expected below.
    TranslucentRoutine translucent(static_cast<mwGfx::MwFormat>(kColorFormat), {true, false, true});
    translucent.initialize(context(256, 144, 0));
    pool->allocate();
    translucent.postInitialize(sink);
    translucent.update(RenderRoutineUpdateContext{});
    // Drops what was recorded during setup, so the comparison below sees the calls of execute
    // alone.
    rendersettest::Recording::get().calls.clear();
    translucent.execute();
    // No translucent sets: the bundle is still recorded and submitted, empty.
    EXPECT_EQ(rendersettest::Recording::get().calls,
              (std::vector<std::string>{"pass Translucent downsample", "pass Translucent downsample",
                                        "pass Translucent vertical blur", "pass Translucent horizontal blur",
                                        "pass Translucent downsample", "pass Translucent downsample",
                                        "pass Translucent vertical blur", "pass Translucent horizontal blur",
                                        "bundle", "finalize", "submit"}));
    translucent.deinitialize();
}

TEST_F(TranslucentRoutineTest, MissingChainEffectsAreReportedAndTheChainIsNotRun) {
    // createChainEffects is left out on purpose, so the lookups in postInitialize fail. Each
    // missing effect is reported by name, and one further error states the consequence for the
    // chain.
    TranslucentRoutine translucent(static_cast<mwGfx::MwFormat>(kColorFormat), {true});
    translucent.initialize(context(256, 144, 0));
    pool->allocate();
    LogCapture log;
    translucent.postInitialize(sink);
    for (char const* name :
         {"textureToTexture", "gaussianBlurVertical15x15", "gaussianBlurHorizontal15x15"}) {
        EXPECT_TRUE(log.contains(name, "[ERROR] ")) << name << "\n" << log.text();
    }
    EXPECT_TRUE(log.contains("TranslucentRoutine: a pass of the scene chain has no effect", "[ERROR] "))
        << log.text();
    rendersettest::Recording::get().calls.clear();
    // A capture of its own, started after setup, so the errors reported by postInitialize do not
    // count against the frame.
    LogCapture frameLog;
    translucent.execute();
    // The translucent elements are still drawn; the chain is skipped without a message per frame.
    EXPECT_EQ(rendersettest::Recording::get().calls,
              (std::vector<std::string>{"bundle", "finalize", "submit"}));
    EXPECT_EQ(frameLog.text(), "");
    translucent.deinitialize();
}

} // namespace
