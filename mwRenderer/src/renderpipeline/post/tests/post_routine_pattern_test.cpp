// The post-processing routine pattern without a device, through a small routine of two passes built on
// it: pass slot names and sizes (never below one pixel), the slot table behind setInput and getOutput,
// the "Case not handled" line for other semantics, the drawing order, and a missing effect or texture
// failing the set-up with its name.

#include "mwRenderer/src/renderpipeline/post/PostProcessRoutine.h"
#include "PostTestSupport.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mwRenderer;
using Sem = RenderRoutineDependencySemantic;
using routinetest::slot;
using routinetest::slotNames;

// "Probe first" at a quarter of the render size reads Color; "Probe second" at the render size reads the
// first pass and Color again, and is the routine's Color output.
class ProbeRoutine final : public PostProcessRoutine {
public:
    // Returned by getID, and looked for in the set-up error by the missing effect or texture test,
    // so the string and that expectation must change together.
    static char const* const s_routineID;
    explicit ProbeRoutine(bool needsTexture = false)
        : PostProcessRoutine(mwGfx::MW_FORMAT_RGBA8_UNORM), needsTexture_(needsTexture) {}
    char const* getID() const override { return s_routineID; }

    FullscreenPass first;
    FullscreenPass second;
    // Stays null unless the routine was constructed with needsTexture and bindPasses found one of
    // the two names.
    Texture* texture = nullptr;

protected:
    // Both passes must exist before connectPasses and the slot calls refer to them. The order of
    // the createPass calls is also the drawing order that a later test expects.
    void createPasses() override {
        PassShape a;
        a.name = "Probe first";
        // Integer division truncates, so a render width of 3 gives 0 here. The zero is passed on
        // unclamped, which leaves raising it to one pixel to the base class.
        a.width = getRenderWidth() / 4;
        a.height = getRenderHeight() / 4;
        // Only this pass asks for parameters: the tests expect a buffer of 8 for it and a null
        // buffer for the second pass, which leaves the size at its default.
        a.parameterSize = 8;
        createPass(first, a);
        PassShape b;
        b.name = "Probe second";
        b.width = getRenderWidth();
        b.height = getRenderHeight();
        // Two inputs put the second pass's slots at 0 for the render target, 1 for the first
        // pass's image and 2 for Color.
        b.inputCount = 2;
        b.additiveBlend = true;
        createPass(second, b);
        connectPasses(first, kRenderTargetSlot, second, kFirstInputSlot);
        // The same semantic and index is entered twice, for different passes, so a single setInput
        // of Color 0 has to connect the image to both of them.
        addInputSlot(Sem::Color, 0, first, kFirstInputSlot);
        addInputSlot(Sem::Color, 0, second, kFirstInputSlot + 1);
        addOutputSlot(Sem::Color, 0, second, kRenderTargetSlot);
    }
    // Resolves effects by name, so createEffects must have run before postInitialize for the
    // routine to become ready.
    void bindPasses() override {
        bindPass(first, "probeFirst");
        bindPass(second, "probeSecond");
        if (needsTexture_) {
            // Either name would do. When neither is found, the set-up error lists both, in the
            // form the failure test compares.
            texture = findTexture({"probeTexture", "mw_probeTexture"});
        }
    }

private:
    bool needsTexture_;
};

char const* const ProbeRoutine::s_routineID = "ProbeRoutine";

class PostRoutinePatternTest : public routinetest::RoutineTest {
protected:
    PostRoutinePatternTest() : RoutineTest("stage", 10, 6) {}

    // The order matters: effects[0] is compared with the effect bound to the first pass.
    void createEffects() {
        effects.push_back(posttest::fullscreenEffect(manager, "probeFirst", 1, 1));
        effects.push_back(posttest::fullscreenEffect(manager, "probeSecond", 1, 0));
    }

    // Declared before effects, so it is destroyed after them.
    posttest::ScopedFullscreenFunctions fullscreen;
    std::vector<SharedPtr<Effect>> effects;
};

TEST_F(PostRoutinePatternTest, PassesAreNamedAfterTheirSlotsAndNeverSmallerThanOnePixel) {
    // 10 x 6 gives a first pass of 2 x 1; 3 x 2 gives 0 x 0, raised to 1 x 1.
    for (auto const& [w, h, firstW, firstH] :
         {std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>{10, 6, 2, 1},
          {3, 2, 1, 1}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        ProbeRoutine probe;
        RenderRoutineInitContext c = context();
        // The size has to be replaced before initialize, because createPasses reads it there to
        // shape both passes.
        c.renderWidth = w;
        c.renderHeight = h;
        probe.initialize(c);
        EXPECT_EQ(slotNames(probe.first.renderNode),
                  (std::vector<std::string>{"Probe first render target 0", "Probe first input 0"}));
        EXPECT_EQ(slotNames(probe.second.renderNode),
                  (std::vector<std::string>{"Probe second render target 0", "Probe second input 0",
                                            "Probe second input 1"}));
        EXPECT_EQ(posttest::targetSize(probe.first), std::make_pair(firstW, firstH));
        EXPECT_EQ(posttest::targetSize(probe.second), std::make_pair(w, h));
        // Slot 0 is the render target and carries the format given to the constructor; slot 1 is
        // an input and takes its format from whatever is connected to it.
        EXPECT_EQ(slot(probe.first.renderNode, 0).format, std::uint32_t(mwGfx::MW_FORMAT_RGBA8_UNORM));
        EXPECT_EQ(slot(probe.first.renderNode, 1).format, std::uint32_t(mwGfx::MW_FORMAT_FROM_CONNECTED));
        // Blending as asked: off for the first, one plus one for the second.
        EXPECT_EQ(probe.first.description.colorBlendAttachmentStorage[0].blendEnable, 0u);
        EXPECT_EQ(probe.second.description.colorBlendAttachmentStorage[0].blendEnable, 1u);
        EXPECT_EQ(probe.second.description.colorBlendAttachmentStorage[0].dstColorBlendFactor, 1u);
        EXPECT_EQ(probe.first.parameterBuffer.size, 8u);
        EXPECT_EQ(probe.second.parameterBuffer.buffer, nullptr);
        probe.deinitialize();
    }
}

TEST_F(PostRoutinePatternTest, ColorReachesEveryTableSlotAndOtherSemanticsAreNotHandled) {
    ProbeRoutine probe;
    probe.initialize(context());
    // A one-slot node that only writes a colour image plays the part of the scene, giving the
    // routine something outside itself to read.
    mwGfx::FrameGraphResourceDefinition const sceneSlot =
        mwCreateImageDefinition("scene color", mwGfx::MW_SHADER_STAGE_FRAGMENT, mwGfx::MW_ACCESS_WRITE,
                                mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT, mwGfx::MW_IMAGE_TYPE_2D,
                                mwGfx::MW_FORMAT_RGBA8_UNORM, 10, 6, 1, 1, 1);
    mwGfx::MwRenderNode* scene = mwCreateRenderNode(group, "scene", &sceneSlot, 1);
    RenderRoutineInput const input({NodeSubresource(Node(scene), 0, ImageSubresource{0, 0})});

    // Two inputs and two outputs are tried, each logging one line, hence the count of 4. Color
    // with index 1 is among them because the index must match the table as well as the semantic.
    LogCapture unhandled;
    probe.setInput({Sem::Depth, 0}, input);
    probe.setInput({Sem::Color, 1}, input);
    EXPECT_TRUE(probe.getOutput({Sem::Depth, 0}).empty());
    EXPECT_TRUE(probe.getOutput({Sem::Color, 1}).empty());
    EXPECT_EQ(unhandled.count("[FATAL ERROR] Case not handled"), 4u) << unhandled.text();

    // A second capture begins after the rejected calls, so the empty text checked below covers
    // only the accepted input and output.
    LogCapture log;
    probe.setInput({Sem::Color, 0}, input);
    RenderRoutineOutput const out = probe.getOutput({Sem::Color, 0});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].getNode().getRender(), probe.second.renderNode);
    EXPECT_EQ(out[0].getSlot(), 0u);
    EXPECT_EQ(out[0].getImageSubresource().mipLevel, 0u);
    EXPECT_EQ(out[0].getImageSubresource().arrayLayer, 0u);
    EXPECT_EQ(log.text(), "");

    // The checks below read the resources of the compiled graph's nodes, so the test stops here if
    // compiling fails.
    ASSERT_TRUE(executionPipeline.compileGraph()) << log.text();
    // Two slots are taken as connected when they resolve to the same resource pointer.
    auto resource = [](mwGfx::MwRenderNode* node, std::uint64_t s) {
        return node->frameGraphNode->getImageSubresource(s)->resource;
    };
    // The scene image feeds both passes; the first pass's target is the second's first input, and the
    // wrong-semantic inputs connected nothing (only these three edges exist).
    EXPECT_EQ(resource(probe.first.renderNode, 1), resource(scene, 0));
    EXPECT_EQ(resource(probe.second.renderNode, 2), resource(scene, 0));
    EXPECT_EQ(resource(probe.second.renderNode, 1), resource(probe.first.renderNode, 0));
    // The edges are scene to first, scene to second and first to second.
    EXPECT_EQ(executionPipeline.getProcessedGraph().edges.size(), 3u);
    probe.deinitialize();
}

TEST_F(PostRoutinePatternTest, ReadyRoutinesDrawTheirPassesInCreationOrder) {
    createEffects();
    ProbeRoutine probe;
    probe.initialize(context());
    // The routine is still not ready after initialize and allocation; only postInitialize, which
    // binds the passes, makes it so.
    pool->allocate();
    EXPECT_FALSE(probe.isReady());
    LogCapture log;
    probe.postInitialize(sink);
    EXPECT_TRUE(probe.isReady()) << log.text();
    EXPECT_FALSE(probe.hasSetupFailed());
    EXPECT_EQ(probe.getSetupError(), "");
    EXPECT_NE(probe.first.recorder, nullptr);
    EXPECT_EQ(probe.first.effect, effects[0].get());
    probe.update(RenderRoutineUpdateContext{});
    probe.execute();
    EXPECT_EQ(posttest::drawnPasses(), (std::vector<std::string>{"Probe first", "Probe second"}));
    probe.deinitialize();
    // Deinitialising undoes readiness, drops the recorder and empties the pass list.
    EXPECT_FALSE(probe.isReady());
    EXPECT_EQ(probe.first.recorder, nullptr);
    EXPECT_EQ(probe.getPasses().size(), 0u);
}

TEST_F(PostRoutinePatternTest, AMissingEffectOrTextureFailsTheSetUpNamingIt) {
    struct Case {
        char const* what;
        bool withEffects;
        bool needsTexture;
        char const* named;
    };
    // The second row supplies the effects so that the texture is the only thing missing and the
    // error names it instead of an effect.
    for (Case const& c : {Case{"no effects", false, false, "\"probeFirst\""},
                          Case{"no texture", true, true, "\"probeTexture\" nor \"mw_probeTexture\""}}) {
        SCOPED_TRACE(c.what);
        // Drops the references of an earlier row, so effects holds only what this row creates.
        effects.clear();
        if (c.withEffects) {
            createEffects();
        }
        ProbeRoutine probe(c.needsTexture);
        probe.initialize(context());
        // The pool belongs to the fixture and outlives each row's routine, so only the first row
        // allocates it.
        if (!pool->isAllocated()) {
            pool->allocate();
        }
        LogCapture log;
        probe.postInitialize(sink);
        EXPECT_FALSE(probe.isReady());
        EXPECT_TRUE(probe.hasSetupFailed());
        EXPECT_NE(probe.getSetupError().find(c.named), std::string::npos) << probe.getSetupError();
        EXPECT_NE(probe.getSetupError().find("ProbeRoutine"), std::string::npos) << probe.getSetupError();
        EXPECT_TRUE(log.contains(c.named, "[FATAL ERROR] ")) << log.text();
        // The list of drawn passes is shared, so it is emptied first and the check below sees only
        // what this execute adds.
        posttest::drawnPasses().clear();
        probe.execute();
        EXPECT_TRUE(posttest::drawnPasses().empty());
        probe.deinitialize();
    }
}

TEST(PostRoutinePattern, DivisorsStayAwayFromZeroWithTheirSign) {
    struct Case {
        float value, expected;
    };
    // Magnitudes below 1e-6 are raised to it and keep their sign, so -1e-9 becomes -1e-6, while
    // 0.25 and -3 pass unchanged. Negative zero gives the positive limit, so a replacement that
    // copies the sign bit would fail here.
    for (Case const& c : {Case{0.0f, 1e-6f}, Case{-0.0f, 1e-6f}, Case{1e-9f, 1e-6f}, Case{-1e-9f, -1e-6f},
                          Case{0.25f, 0.25f}, Case{-3.0f, -3.0f}}) {
        EXPECT_EQ(PostProcessRoutine::guardedDivisor(c.value), c.expected) << c.value;
    }
    EXPECT_EQ(PostProcessRoutine::atLeastOne(0), 1u);
    EXPECT_EQ(PostProcessRoutine::atLeastOne(7), 7u);
}

} // namespace
