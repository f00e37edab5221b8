// The five colour routines without a device: their passes (names, sizes, formats, inputs, blending), the
// parameter blocks each frame writes, the effects and textures they bind, their routine IDs and their
// messages for semantics they do not handle.

#include "mwRenderer/src/ResourcePool.h"
#include "mwRenderer/src/renderpipeline/post/BloomRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ChromaticAberrationRoutine.h"
#include "mwRenderer/src/renderpipeline/post/ColorGradingRoutine.h"
#include "mwRenderer/src/renderpipeline/post/TonemapRoutine.h"
#include "mwRenderer/src/renderpipeline/post/VignetteRoutine.h"
#include "PostTestSupport.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace mwRenderer;
using Sem = RenderRoutineDependencySemantic;
using posttest::blockFloats;
using posttest::targetSize;
using routinetest::slot;
using routinetest::slotNames;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// The routines and the scene node of the bloom graph test both use this one format, so the two
// sides of that connection agree.
constexpr auto kFormat = mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT;

// Each test drives its routines by hand in the order initialize, allocate the pool,
// postInitialize, update, and stops at the stage it needs: pass sizes are known after initialize,
// effects and textures are bound once postInitialize has run, and the parameter blocks are filled
// by update. The fixture supplies the effects and textures that a routine finds by name. A test
// adds them before postInitialize, since a missing one makes that step fail.
class ColorRoutinesTest : public routinetest::RoutineTest {
protected:
    // The textures belong to pools the stage destroys.
    void TearDown() override {
        // These handles have to go before the base tear-down. Left to the member destructors they
        // would be released only after TearDown has returned.
        textures.clear();
        effects.clear();
        RoutineTest::TearDown();
    }

    // Starts from the base fixture's context and replaces just the render size, from which the
    // routines derive the sizes of their passes.
    RenderRoutineInitContext sized(std::uint32_t w, std::uint32_t h) {
        RenderRoutineInitContext c = context();
        c.renderWidth = w;
        c.renderHeight = h;
        return c;
    }

    // Initialises on a pool of its own, allocates it, binds and runs one update.
    void setUpRoutine(PostProcessRoutine& routine, std::uint32_t w = 256, std::uint32_t h = 144) {
        // Replaces the fixture's current pool before the context is built, so a test can set up
        // several routines one after another, each with a pool that has not been allocated yet.
        pool = addPool();
        routine.initialize(sized(w, h));
        pool->allocate();
        routine.postInitialize(sink);
        // One update fills the parameter blocks, so a test can read them directly after this call.
        routine.update(RenderRoutineUpdateContext{});
    }

    void addEffect(char const* name, std::uint32_t images, std::uint32_t blocks) {
        // The vector keeps the order of the calls. Tests compare bound effects by index, so adding
        // an effect in another position changes what effects[0] and effects[1] mean.
        effects.push_back(posttest::fullscreenEffect(manager, name, images, blocks));
    }

    // A named texture of the kind the routine looks up, in a pool of its own.
    SharedPtr<Texture> addTexture(char const* name, mwGfx::MwImageType type) {
        // Kept in a local variable: the fixture's own pool stays as it was, and a later
        // pool->allocate() in the test still concerns the routine's resources.
        ResourcePool* texturePool = addPool();
        // A 3D texture becomes 16 x 16 x 16, any other type gets a depth of one.
        std::uint32_t const depth = type == mwGfx::MW_IMAGE_TYPE_3D ? 16 : 1;
        SharedPtr<Texture> t = texturePool->createTexture(type, 16, 16, depth, mwGfx::MW_FORMAT_RGBA8_UNORM,
                                                          1, 1, name, mwGfx::MW_IMAGE_USAGE_SAMPLED);
        texturePool->allocate();
        textures.push_back(t);
        return t;
    }

    // As a member it is in place before a test body starts and is destroyed only after TearDown,
    // so it outlasts every routine a test creates.
    posttest::ScopedFullscreenFunctions fullscreen;
    std::vector<SharedPtr<Effect>> effects;
    std::vector<SharedPtr<Texture>> textures;
};

// ---- Tonemap ---------------------------------------------------------------------------------------------

TEST_F(ColorRoutinesTest, TonemapChainSizesFollowTheTargetSize) {
    // tx and ty are the requested end size of the chain, target is the size the routine reports
    // back for it, and chain lists the downsample passes in order.
    struct Case {
        std::uint32_t w, h, tx, ty;
        Size target;
        std::vector<Size> chain;
    };
    // Each step divides both sides by four, rounding down, with one pixel as the least: 120 x 67
    // gives 30 x 16, then 7 x 4, then 1 x 1. The chain ends once both sides are no larger than the
    // target, so 7 x 4 is the last size for a target of 8 x 8 but not for 1 x 1. A request of 0 is
    // expected back as 1, and one of 4 x 4 at 16 x 16 as 2 x 2, an eighth of the render size.
    std::vector<Case> const cases = {
        {3840, 2160, 1, 1, {1, 1}, {{960, 540}, {240, 135}, {60, 33}, {15, 8}, {3, 2}, {1, 1}}},
        {1920, 1080, 1, 1, {1, 1}, {{480, 270}, {120, 67}, {30, 16}, {7, 4}, {1, 1}}},
        {1920, 1080, 8, 8, {8, 8}, {{480, 270}, {120, 67}, {30, 16}, {7, 4}}},
        {1280, 720, 0, 0, {1, 1}, {{320, 180}, {80, 45}, {20, 11}, {5, 2}, {1, 1}}},
        {16, 16, 4, 4, {2, 2}, {{4, 4}, {1, 1}}},
        // Below 8 pixels the target is 0: the chain goes on to 1 x 1 and never below one pixel.
        {4, 2, 1, 1, {0, 0}, {{1, 1}, {1, 1}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        TonemapRoutine tonemap(kFormat, true, c.tx, c.ty);
        // Only initialize runs here: the sizes, formats and slots of the passes are fixed without
        // a pool allocation or any effect.
        tonemap.initialize(sized(c.w, c.h));
        EXPECT_EQ(Size(tonemap.getTargetWidth(), tonemap.getTargetHeight()), c.target);
        std::vector<Size> chain;
        for (TonemapRoutine::FullscreenPass const& pass : tonemap.getDownsamplePasses()) {
            // Collected first and compared as a whole below, so that a missing or surplus pass
            // fails as well as a wrong size.
            chain.push_back(targetSize(pass));
            EXPECT_EQ(slot(pass.renderNode, 0).format, std::uint32_t(mwGfx::MW_FORMAT_R16_FLOAT));
            EXPECT_EQ(slotNames(pass.renderNode),
                      (std::vector<std::string>{"Tonemap downsample render target 0",
                                                "Tonemap downsample input 0"}));
        }
        EXPECT_EQ(chain, c.chain);
        EXPECT_EQ(targetSize(tonemap.getTonemapPass()), Size(c.w, c.h));
        // One slot more than the target and single input of the variant without the flag.
        EXPECT_EQ(slotNames(tonemap.getTonemapPass().renderNode).size(), 3u);
        tonemap.deinitialize();
    }
}

TEST_F(ColorRoutinesTest, TonemapBlocksCarryTheFieldsAndTheChainSizes) {
    // The variant with the flag needs all three effects: one for the tone map itself and two for
    // the downsample chain.
    for (char const* name :
         {"tonemapWithAverageLuminance", "calculateLogAvgLuminance2x2", "downsampleLuminance2x2"}) {
        addEffect(name, 1, 1);
    }
    TonemapRoutine tonemap(kFormat, true, 1, 1);
    tonemap.initialize(sized(1920, 1080));
    pool->allocate();
    // Capturing starts before postInitialize, so that a failed set-up prints its own messages with
    // the assertion.
    LogCapture log;
    tonemap.postInitialize(sink);
    ASSERT_TRUE(tonemap.isReady()) << log.text();
    tonemap.update(RenderRoutineUpdateContext{});
    // Twelve words make the 48-byte block: nine values followed by three zeros. Exact comparison
    // works because the fields are copied without arithmetic.
    EXPECT_EQ(
        blockFloats(tonemap.getTonemapPass(), 12),
        (std::vector<float>{1.0f, 11.0f, 0.22f, 0.3f, 0.1f, 0.2f, 0.01f, 0.3f, 0.5f, 0.0f, 0.0f, 0.0f}));
    auto const& chain = tonemap.getDownsamplePasses();
    ASSERT_EQ(chain.size(), 5u);
    // The first block has four words and no last-pass word, which is why the loop below starts at
    // index 1.
    EXPECT_EQ(chain[0].parameterBuffer.size, 16u);
    // The block describes the image being read, not the pass's own target: the first pass draws at
    // 480 x 270 but carries 1920 x 1080 and the reciprocals.
    EXPECT_EQ(blockFloats(chain[0], 4),
              (std::vector<float>{1920.0f, 1080.0f, 1.0f / 1920.0f, 1.0f / 1080.0f}));
    // Later blocks: the previous pass's size, and the last-pass word in the last block only.
    std::vector<Size> const previous = {{480, 270}, {120, 67}, {30, 16}, {7, 4}};
    for (std::size_t i = 1; i < chain.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chain[i].parameterBuffer.size, 20u);
        std::vector<float> const words = blockFloats(chain[i], 5);
        // Pass i reads what pass i - 1 drew, so pass 1 is expected to carry 480 x 270 and pass 4
        // to carry 7 x 4.
        float const pw = float(previous[i - 1].first);
        float const ph = float(previous[i - 1].second);
        EXPECT_EQ(std::vector<float>(words.begin(), words.begin() + 4),
                  (std::vector<float>{pw, ph, 1.0f / pw, 1.0f / ph}));
        // The fifth word is an integer that blockFloats returned as a float. Copying its bytes
        // recovers the value, whereas a numeric conversion would turn the bit pattern of 1 into 0.
        std::uint32_t last = 0;
        std::memcpy(&last, &words[4], 4);
        EXPECT_EQ(last, i == chain.size() - 1 ? 1u : 0u);
    }
    // A field written between frames changes that word of the next frame's block only.
    tonemap.whiteScale = 0.713f;
    // The counter moves on before the update, so that the update counts as a new frame.
    ++fakegfx::state().frameCounter;
    tonemap.update(RenderRoutineUpdateContext{});
    EXPECT_EQ(
        blockFloats(tonemap.getTonemapPass(), 12),
        (std::vector<float>{1.0f, 0.713f, 0.22f, 0.3f, 0.1f, 0.2f, 0.01f, 0.3f, 0.5f, 0.0f, 0.0f, 0.0f}));
    // The list gathers passes across calls, so it is emptied to leave only those of this execute.
    posttest::drawnPasses().clear();
    tonemap.execute();
    EXPECT_EQ(posttest::drawnPasses(),
              (std::vector<std::string>{"Tonemap downsample", "Tonemap downsample", "Tonemap downsample",
                                        "Tonemap downsample", "Tonemap downsample", "Tonemap"}));
    // Deinitialising also empties the list of passes, so the chain must not be indexed after this
    // call.
    tonemap.deinitialize();
    EXPECT_TRUE(tonemap.getDownsamplePasses().empty());
}

TEST_F(ColorRoutinesTest, TonemapWithoutTheFlagIsOnePassWithOneInput) {
    // This is the only effect registered, so a ready routine also proves that the variant without
    // the flag asks for none of the luminance effects.
    addEffect("tonemap", 1, 1);
    TonemapRoutine tonemap(kFormat, false, 1, 1);
    setUpRoutine(tonemap, 160, 90);
    EXPECT_TRUE(tonemap.isReady());
    EXPECT_TRUE(tonemap.getDownsamplePasses().empty());
    EXPECT_EQ(tonemap.getPasses().size(), 1u);
    EXPECT_EQ(slotNames(tonemap.getTonemapPass().renderNode),
              (std::vector<std::string>{"Tonemap render target 0", "Tonemap input 0"}));
    EXPECT_EQ(tonemap.getTonemapPass().effect, effects[0].get());
    // The block is as large as the one with the flag, twelve words of four bytes.
    EXPECT_EQ(tonemap.getTonemapPass().parameterBuffer.size, 48u);
    tonemap.deinitialize();
}

// ---- Bloom -----------------------------------------------------------------------------------------------

TEST(BloomGate, LowNotBelowHighBecomesAGapBelowIt) {
    // No fixture is needed: the gate is plain state of the routine and can be set before
    // initialize.
    struct Case {
        glm::vec2 in, out;
    };
    // A pair in the wrong order is turned round and its lower value reduced by 0.001: {0.6, 0.5}
    // becomes {0.599, 0.6}. Equal values take the same path, so {0.5, 0.5} becomes {0.499, 0.5}.
    // An ordered pair passes unchanged, even with a negative low value.
    for (Case const& c : {Case{{0.5f, 0.52f}, {0.5f, 0.52f}}, Case{{0.6f, 0.5f}, {0.599f, 0.6f}},
                          Case{{0.5f, 0.5f}, {0.499f, 0.5f}}, Case{{-1.0f, 2.0f}, {-1.0f, 2.0f}}}) {
        BloomRoutine bloom(false, kFormat);
        bloom.setLuminanceGate(c.in);
        EXPECT_FLOAT_EQ(bloom.luminanceGate.x, c.out.x) << c.in.x << ", " << c.in.y;
        EXPECT_FLOAT_EQ(bloom.luminanceGate.y, c.out.y) << c.in.x << ", " << c.in.y;
    }
    // A new object is used because the cases above have overwritten the defaults of theirs.
    BloomRoutine fresh(false, kFormat);
    EXPECT_EQ(fresh.luminanceGate, glm::vec2(1.0f, 1.1f));
    EXPECT_EQ(fresh.blendRatio, 1.0f);
}

TEST_F(ColorRoutinesTest, BloomPassSizesAndBlocks) {
    struct Case {
        // With extra set, a downsample pass is added and the blur runs on a smaller image.
        bool extra;
        std::uint32_t w, h;
        Size gate, blur;
    };
    // The gate pass has half the render size. The blur keeps that size, or has a third of it with
    // the extra pass: 1920 becomes 960 and then 320, and 161 becomes 80 and then 26.
    for (Case const& c :
         {Case{false, 1920, 1080, {960, 540}, {960, 540}}, Case{true, 1920, 1080, {960, 540}, {320, 180}},
          // Odd sizes round down in every derived size.
          Case{false, 161, 91, {80, 45}, {80, 45}}, Case{true, 161, 91, {80, 45}, {26, 15}},
          // Never below one pixel.
          Case{true, 5, 1, {2, 1}, {1, 1}}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.extra ? " extra" : ""));
        BloomRoutine bloom(c.extra, kFormat);
        // Values other than the defaults, so that the block checks below cannot pass on blocks
        // that ignore the setters.
        bloom.setLuminanceGate({0.5f, 0.52f});
        bloom.blendRatio = 0.3f;
        pool = addPool();
        bloom.initialize(sized(c.w, c.h));
        pool->allocate();
        // No effect is registered and postInitialize is not called, so this shows that update
        // writes the blocks without a bound effect.
        bloom.update(RenderRoutineUpdateContext{});
        EXPECT_EQ(targetSize(bloom.getGatePass()), c.gate);
        EXPECT_EQ(targetSize(bloom.getVerticalBlurPass()), c.blur);
        EXPECT_EQ(targetSize(bloom.getHorizontalBlurPass()), c.blur);
        EXPECT_EQ(targetSize(bloom.getApplyPass()), Size(c.w, c.h));
        // The pass object can be asked for in both variants, but it has a render node only with
        // the extra pass. The checks of its size and block are therefore kept behind the same
        // flag.
        EXPECT_EQ(bloom.getDownsamplePass().renderNode != nullptr, c.extra);
        float const bw = float(c.blur.first);
        float const bh = float(c.blur.second);
        // The downsample pass shares this block with both blur passes. Unlike the tonemap chain,
        // it therefore carries the size it draws at and not the size it reads.
        std::vector<float> const size = {bw, bh, 1.0f / bw, 1.0f / bh};
        EXPECT_EQ(blockFloats(bloom.getVerticalBlurPass(), 4), size);
        EXPECT_EQ(blockFloats(bloom.getHorizontalBlurPass(), 4), size);
        if (c.extra) {
            EXPECT_EQ(targetSize(bloom.getDownsamplePass()), c.blur);
            EXPECT_EQ(blockFloats(bloom.getDownsamplePass(), 4), size);
        }
        EXPECT_EQ(blockFloats(bloom.getGatePass(), 2), (std::vector<float>{0.5f, 0.52f}));
        EXPECT_EQ(blockFloats(bloom.getApplyPass(), 1), (std::vector<float>{0.3f}));
        // The apply pass adds, colour and alpha, one plus one.
        mwGfx::MwColorBlendAttachmentState const& blend =
            bloom.getApplyPass().description.colorBlendAttachmentStorage[0];
        EXPECT_EQ(blend.blendEnable, 1u);
        EXPECT_EQ(blend.srcColorBlendFactor, 1u);
        EXPECT_EQ(blend.dstColorBlendFactor, 1u);
        EXPECT_EQ(blend.srcAlphaBlendFactor, 1u);
        EXPECT_EQ(blend.dstAlphaBlendFactor, 1u);
        // Only the apply pass may blend. The gate has to replace what its target held before.
        EXPECT_EQ(bloom.getGatePass().description.colorBlendAttachmentStorage[0].blendEnable, 0u);
        bloom.deinitialize();
    }
}

TEST_F(ColorRoutinesTest, BloomDrawsOntoTheIncomingImage) {
    // Four effects are enough, since the variant without the extra pass has no downsample effect
    // to find.
    for (char const* name : {"luminanceCutoff", "gaussianBlurVertical", "gaussianBlurHorizontal",
                             "textureToTextureWithMultiplier"}) {
        addEffect(name, 1, 1);
    }
    BloomRoutine bloom(false, kFormat);
    setUpRoutine(bloom, 64, 32);
    ASSERT_TRUE(bloom.isReady());
    mwGfx::FrameGraphResourceDefinition const sceneSlot = mwCreateImageDefinition(
        "scene color", mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_WRITE,
        mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D, kFormat, 64, 32, 1, 1, 1);
    // This node takes the part of whatever drew the image before bloom. It writes one colour
    // attachment of the same size and format as the apply pass.
    mwGfx::MwRenderNode* scene = mwCreateRenderNode(group, "scene", &sceneSlot, 1);
    // The routine's nodes exist by now, so the input can be connected; the graph is compiled
    // afterwards, because only then do connected slots share a resource.
    bloom.setInput({Sem::Color, 0},
                   RenderRoutineInput({NodeSubresource(Node(scene), 0, ImageSubresource{0, 0})}));
    LogCapture log;
    ASSERT_TRUE(executionPipeline.compileGraph()) << log.text();
    // Returns the resource behind slot s of a node. Two slots that give the same resource use the
    // same image.
    auto resource = [](mwGfx::MwRenderNode* node, std::uint64_t s) {
        return node->frameGraphNode->getImageSubresource(s)->resource;
    };
    EXPECT_EQ(resource(bloom.getGatePass().renderNode, 1), resource(scene, 0));
    // Slot 0 is the apply pass's render target. Sharing the scene's resource there means that the
    // blur is added in place, without a copy of the scene.
    EXPECT_EQ(resource(bloom.getApplyPass().renderNode, 0), resource(scene, 0));
    EXPECT_EQ(resource(bloom.getApplyPass().renderNode, 1),
              resource(bloom.getHorizontalBlurPass().renderNode, 0));
    // The output names the apply pass although the image came from the scene node, so whoever
    // reads it depends on the blending.
    EXPECT_EQ(bloom.getOutput({Sem::Color, 0})[0].getNode().getRender(), bloom.getApplyPass().renderNode);
    posttest::drawnPasses().clear();
    bloom.execute();
    EXPECT_EQ(posttest::drawnPasses(),
              (std::vector<std::string>{"Bloom luminance gate", "Bloom vertical blur",
                                        "Bloom horizontal blur", "Bloom apply"}));
    bloom.deinitialize();
}

// ---- Colour grading
// ----------------------------------------------------------------------------------------

TEST_F(ColorRoutinesTest, ColorGradingPrefersTheScenesGradientAndPicksTheEffectByTheFlag) {
    // The order matters: index 0 is the plain effect and index 1 the converting one, as the srgb
    // flag picks them below. Neither has a block, so the routine is expected to have no parameter
    // buffer.
    addEffect("colorGrading", 2, 0);
    addEffect("colorGradingWithSRGBConversion", 2, 0);
    // In the loop only the mw_ name exists, so both routines have to fall back to it.
    SharedPtr<Texture> engine = addTexture("mw_colorGradient", mwGfx::MW_IMAGE_TYPE_3D);
    for (bool srgb : {false, true}) {
        SCOPED_TRACE(srgb);
        ColorGradingRoutine grading(kFormat, srgb);
        setUpRoutine(grading);
        EXPECT_TRUE(grading.isReady()) << grading.getSetupError();
        EXPECT_EQ(grading.getPass().effect, effects[srgb ? 1 : 0].get());
        EXPECT_EQ(grading.getGradientTexture(), engine.get());
        EXPECT_EQ(grading.getPass().parameterBuffer.buffer, nullptr);
        grading.deinitialize();
    }
    // Added after the loop, next to the mw_ texture. The routine set up from here on finds both
    // names and has to take this one.
    SharedPtr<Texture> scene = addTexture("colorGradient", mwGfx::MW_IMAGE_TYPE_3D);
    ColorGradingRoutine grading(kFormat, false);
    setUpRoutine(grading);
    EXPECT_EQ(grading.getGradientTexture(), scene.get());
    grading.deinitialize();
}

TEST_F(ColorRoutinesTest, VignetteDrawsOnlyTheTextureOverItsTarget) {
    addEffect("vignette", 1, 1);
    // Both names exist from the start, so the check of the bound texture proves which one is
    // preferred.
    SharedPtr<Texture> engine = addTexture("mw_vignette", mwGfx::MW_IMAGE_TYPE_2D);
    SharedPtr<Texture> scene = addTexture("vignette", mwGfx::MW_IMAGE_TYPE_2D);
    VignetteRoutine vignette(kFormat);
    EXPECT_EQ(vignette.getIntensity(), 1.0f);
    setUpRoutine(vignette);
    ASSERT_TRUE(vignette.isReady()) << vignette.getSetupError();
    EXPECT_EQ(vignette.getVignetteTexture(), scene.get());
    // The node has no input slot: the image underneath takes part only through the blend state of
    // the target.
    EXPECT_EQ(slotNames(vignette.getPass().renderNode),
              (std::vector<std::string>{"Vignette render target 0"}));
    // Colour and alpha use different factors here, unlike in bloom's apply pass, so the four are
    // checked one by one.
    mwGfx::MwColorBlendAttachmentState const& b =
        vignette.getPass().description.colorBlendAttachmentStorage[0];
    EXPECT_EQ(b.blendEnable, 1u);
    EXPECT_EQ(b.srcColorBlendFactor, 7u);
    EXPECT_EQ(b.dstColorBlendFactor, 6u);
    EXPECT_EQ(b.srcAlphaBlendFactor, 0u);
    EXPECT_EQ(b.dstAlphaBlendFactor, 1u);
    EXPECT_EQ(b.colorWriteMask, 15u);
    EXPECT_EQ(blockFloats(vignette.getPass(), 1), (std::vector<float>{1.0f}));
    // The setter only stores the value. The block keeps 1.0 until an update copies the new one.
    vignette.setIntensity(0.5f);
    EXPECT_EQ(blockFloats(vignette.getPass(), 1), (std::vector<float>{1.0f})); // until the next update
    ++fakegfx::state().frameCounter;
    vignette.update(RenderRoutineUpdateContext{});
    EXPECT_EQ(blockFloats(vignette.getPass(), 1), (std::vector<float>{0.5f}));
    vignette.deinitialize();
}

TEST_F(ColorRoutinesTest, ChromaticAberrationUploadsItsParameters) {
    addEffect("chromaticAberration", 1, 1);
    ChromaticAberrationRoutine aberration(kFormat);
    setUpRoutine(aberration);
    ASSERT_TRUE(aberration.isReady());
    EXPECT_EQ(aberration.getPass().parameterBuffer.size, 16u);
    // Three parameters and a zero as the fourth word fill the 16 bytes.
    EXPECT_EQ(blockFloats(aberration.getPass(), 4), (std::vector<float>{0.05f, 0.0f, -0.05f, 0.0f}));
    aberration.setCabParameters({0.005f, 0.0f, -0.005f});
    glm::vec3 got;
    // The getter returns the stored value at once, while the block changes only with the update
    // that follows.
    aberration.getCabParameters(got);
    EXPECT_EQ(got, glm::vec3(0.005f, 0.0f, -0.005f));
    ++fakegfx::state().frameCounter;
    aberration.update(RenderRoutineUpdateContext{});
    EXPECT_EQ(blockFloats(aberration.getPass(), 4), (std::vector<float>{0.005f, 0.0f, -0.005f, 0.0f}));
    aberration.deinitialize();
}

// ---- Shared: IDs, unhandled semantics, missing content ----------------------------------------------------

TEST_F(ColorRoutinesTest, IdsAndUnhandledSemantics) {
    // The case owns its routine through the base class, so one loop can run the same calls on five
    // different types.
    struct Case {
        std::unique_ptr<PostProcessRoutine> routine;
        char const* staticId;
        char const* name;
        char const* message; // "" for the tonemap routine's file-and-line form
    };
    // A plain array is used because the cases hold unique pointers: a vector built from this list
    // would have to copy them.
    Case cases[] = {
        {std::make_unique<TonemapRoutine>(kFormat, false, 1, 1), TonemapRoutine::s_routineID,
         "TonemapRoutine", ""},
        {std::make_unique<BloomRoutine>(false, kFormat), BloomRoutine::s_routineID, "BloomRoutine",
         "Case not handled"},
        {std::make_unique<ColorGradingRoutine>(kFormat, false), ColorGradingRoutine::s_routineID,
         "ColorGradingRoutine", "Case not handled"},
        {std::make_unique<VignetteRoutine>(kFormat), VignetteRoutine::s_routineID, "VignetteRoutine",
         "Case not handled"},
        {std::make_unique<ChromaticAberrationRoutine>(kFormat), ChromaticAberrationRoutine::s_routineID,
         "ChromaticAberrationRoutine", "Case not handled!"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This compares the pointers, so getID has to return the static ID itself. The next line
        // compares the text.
        EXPECT_EQ(c.routine->getID(), c.staticId);
        EXPECT_STREQ(c.routine->getID(), c.name);
        EXPECT_EQ(c.routine->getUpdateOrder(), 500u);
        c.routine->initialize(context());
        for (Sem semantic : {Sem::Depth, Sem::Normals}) {
            // A new capture for each semantic: one message is expected from getOutput and one from
            // setInput, hence exactly two.
            LogCapture log;
            EXPECT_TRUE(c.routine->getOutput({semantic, 0}).empty());
            c.routine->setInput({semantic, 0}, RenderRoutineInput(mwGfx::MwClearValue{}));
            std::vector<std::string> const messages = log.messages();
            ASSERT_EQ(messages.size(), 2u) << log.text();
            for (std::string const& m : messages) {
                if (c.message[0] == '\0') {
                    routinetest::expectCaseNotHandledIn(m, "TonemapRoutine.cpp:");
                } else {
                    // The whole message is compared, so the exclamation mark of the chromatic
                    // aberration routine counts.
                    EXPECT_EQ(m, std::string("[FATAL ERROR] ") + c.message) << log.text();
                }
            }
        }
        c.routine->deinitialize();
    }
}

TEST_F(ColorRoutinesTest, MissingTexturesFailTheSetUpNamingBothNames) {
    // The effects are present and only the textures are missing, so the set-up can fail for no
    // other reason than the one the messages name.
    addEffect("colorGrading", 2, 0);
    addEffect("vignette", 1, 1);
    ColorGradingRoutine grading(kFormat, false);
    VignetteRoutine vignette(kFormat);
    grading.initialize(context());
    vignette.initialize(context());
    pool->allocate();
    LogCapture log;
    grading.postInitialize(sink);
    vignette.postInitialize(sink);
    EXPECT_FALSE(grading.isReady());
    EXPECT_FALSE(vignette.isReady());
    EXPECT_EQ(grading.getSetupError(),
              "ColorGradingRoutine: the scene has no texture \"colorGradient\" nor \"mw_colorGradient\".");
    EXPECT_EQ(vignette.getSetupError(),
              "VignetteRoutine: the scene has no texture \"vignette\" nor \"mw_vignette\".");
    // The set-up error is also logged as a fatal error and not just kept for getSetupError.
    EXPECT_TRUE(log.contains("\"mw_colorGradient\"", "[FATAL ERROR] ")) << log.text();
    grading.deinitialize();
    vignette.deinitialize();
}

} // namespace
