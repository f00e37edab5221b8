// The debug-draw routine without a device: its node, its render state (blended, no culling, wide lines),
// where each semantic goes and the message of those it does not handle, the one binding of its technique
// sets, the refusal to draw without the common technique data, and what a frame records: an empty bundle
// without debug shapes, and only the shapes that are visible and inside the routine's view.

#include "gfx/CommandGroup.h"
#include "gfx/ExecutionPipeline.h"
#include "gfx/RenderNode.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/Renderer.h"
#include "mwRenderer/src/renderpipeline/DebugDrawRoutine.h"
#include "mwRenderer/src/renderpipeline/DefaultRenderPipelineBase.h"
#include "mwRenderer/src/renderpipeline/SharedDataSink.h"
#include "RoutineTestSupport.h"
#include "framework_render_sets.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mwRenderer;
using Sem = RenderRoutineDependencySemantic;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 180;
// Passed to the constructor and expected again in the colour slot, which shows that the routine
// takes its target format from the caller.
constexpr std::uint32_t kColorFormat = mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT;

class DebugDrawRoutineTest : public routinetest::RoutineTest {
protected:
    DebugDrawRoutineTest() : RoutineTest("stage", kWidth, kHeight) {}

    // The sink is a parameter so that a test can pass one without the common technique data. View
    // index 1 instead of 0 exposes a routine that ignores the index and works on the first view.
    RenderRoutineInitContext context(SharedDataSink* withSink) {
        RenderRoutineInitContext c = RoutineTest::context(5); // lighting flags the routine does not use
        c.sharedDataSink = withSink;
        c.viewIndex = 1;
        return c;
    }

    rendersettest::ScopedRecording recording;
};

TEST_F(DebugDrawRoutineTest, BlendsWithoutCullingIntoDepthAndColourTargets) {
    DebugDrawRoutine debug(static_cast<mwGfx::MwFormat>(kColorFormat));
    // The estimate is already set by the constructor, whereas the view index checked below arrives
    // only with `initialize`.
    EXPECT_EQ(debug.getSortedSet().drawCallEstimate, 128u);
    debug.initialize(context(&sink));
    EXPECT_EQ(debug.getSortedSet().viewIndex, 1u);
    mwGfx::MwRenderNode* node = debug.getRenderNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->getDebugName(), std::string("DebugRoutine render node"));
    std::vector<mwGfx::FrameGraphResourceDefinition> const& slots = node->frameGraphNode->definitions;
    ASSERT_EQ(slots.size(), 2u);
    struct Slot {
        char const* name;
        std::uint32_t format;
        std::uint32_t usage;
    };
    // The order matters: depth is slot 0 and colour slot 1, the same numbers that the semantics
    // map to in the connection test.
    Slot const expected[2] = {
        {"DebugRoutine depth target", mwGfx::MW_FORMAT_D32_FLOAT,
         mwGfx::MW_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT},
        {"DebugRoutine color target", kColorFormat, mwGfx::MW_IMAGE_USAGE_COLOR_ATTACHMENT}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(std::string(slots[i].name), expected[i].name);
        EXPECT_EQ(slots[i].format, expected[i].format);
        EXPECT_EQ(slots[i].imageUsage, expected[i].usage);
        EXPECT_EQ(slots[i].access, mwGfx::MW_ACCESS_WRITE);
        EXPECT_EQ(slots[i].imageType, mwGfx::MW_IMAGE_TYPE_2D);
        EXPECT_EQ(slots[i].width, kWidth);
        EXPECT_EQ(slots[i].height, kHeight);
        EXPECT_EQ(slots[i].mips, 1u);
    }

    RenderUtility::RenderTechniqueDescription const& d = debug.getDescription();
    // A cull mode of 0 selects neither front nor back faces, so both windings are drawn.
    EXPECT_EQ(d.rasterization.cullMode, 0u);
    EXPECT_EQ(d.rasterization.lineWidth, 2.0f);
    EXPECT_EQ(d.depthStencil.depthTestEnable, 1);
    EXPECT_EQ(d.depthStencil.depthWriteEnable, 1);
    EXPECT_EQ(d.viewport.width, float(kWidth));
    EXPECT_EQ(d.viewport.height, float(kHeight));
    ASSERT_EQ(d.colorBlend.colorBlendAttachmentCount, 1u);
    EXPECT_EQ(d.colorBlend.colorBlendAttachments[0].blendEnable, 1u);
    routinetest::expectAlphaOverFactors(d.colorBlend.colorBlendAttachments[0]);

    RenderTechniqueDescriptorSelector const& selector = debug.getSelector();
    EXPECT_EQ(selector.renderNode, node);
    // Addresses are compared, not contents: the selector points at the routine's own state and
    // technique sets, so these must stay in place for as long as the selector is used.
    EXPECT_EQ(selector.techniqueData.rasterizationState, &d.rasterization);
    EXPECT_EQ(selector.techniqueData.colorBlendState, &d.colorBlend);
    EXPECT_EQ(selector.techniqueSets, &debug.getTechniqueSetStore());
    debug.deinitialize();
    EXPECT_EQ(debug.getRenderNode(), nullptr);
}

TEST_F(DebugDrawRoutineTest, DepthAndColourConnectAndEveryOtherSemanticIsReported) {
    DebugDrawRoutine debug(static_cast<mwGfx::MwFormat>(kColorFormat));
    debug.initialize(context(&sink));
    mwGfx::MwRenderNode* node = debug.getRenderNode();
    struct Case {
        Sem semantic;
        // One list serves both directions. An empty one means that the semantic is not handled, in
        // which case `setInput` clears nothing, `getOutput` offers nothing and each logs a
        // message.
        std::vector<std::uint64_t> slots; // cleared by setInput and offered by getOutput
    };
    for (Case const& c : {Case{Sem::Depth, {0}}, Case{Sem::Color, {1}}, Case{Sem::LightData, {}},
                          Case{Sem::ShadowMap, {}}, Case{Sem::Normals, {}}, Case{static_cast<Sem>(9), {}}}) {
        SCOPED_TRACE(getDependencySemanticName(c.semantic));
        // All cases share one node, so the clears of the previous case must be removed before the
        // next is checked.
        node->clears.clear();
        LogCapture log;
        debug.setInput({c.semantic, 1}, RenderRoutineInput(mwCreateColorClearFloat(0.5f, 0, 0, 1)));
        EXPECT_EQ(routinetest::clearedSlots(node), c.slots);
        std::vector<std::uint64_t> offered;
        // For an unhandled semantic the returned collection is empty and the loop body does not
        // run, which leaves `offered` equal to the empty slot list.
        for (NodeSubresource const& s : debug.getOutput({c.semantic, 1})) {
            EXPECT_EQ(s.getNode().getBase(), node);
            EXPECT_EQ(s.getImageSubresource().arrayLayer, 0u);
            EXPECT_EQ(s.getImageSubresource().mipLevel, 0u);
            offered.push_back(s.getSlot());
        }
        EXPECT_EQ(offered, c.slots);
        std::vector<std::string> const messages = log.messages();
        if (!c.slots.empty()) {
            EXPECT_TRUE(messages.empty()) << log.text();
            continue;
        }
        // Both operations: "Case not handled in <source file>:<line>".
        ASSERT_EQ(messages.size(), 2u) << log.text();
        for (std::string const& message : messages) {
            routinetest::expectCaseNotHandledIn(message, "DebugDrawRoutine.cpp:");
        }
    }
    debug.deinitialize();
}

TEST_F(DebugDrawRoutineTest, TechniqueSetsHoldTheCommonTechniqueDataOnly) {
    DebugDrawRoutine debug(static_cast<mwGfx::MwFormat>(kColorFormat));
    debug.initialize(context(&sink));
    // The pool is allocated between the two initialization steps: `initialize` comes before it,
    // and `postInitialize` writes the technique sets after it. The tests below keep the same
    // order.
    pool->allocate();
    debug.postInitialize(sink);
    RenderTechniqueDescriptorSetHelper const& store = debug.getTechniqueSetStore();
    // A single buffer write and no image write: the routine binds nothing else in its technique
    // sets, such as shadow maps or light data.
    ASSERT_EQ(store.bufferUpdates.size(), 1u);
    expectCommonTechniqueBinding(store.bufferUpdates[0]);
    EXPECT_NE(store.bufferUpdates[0].buffer, nullptr);
    EXPECT_TRUE(store.imageUpdates.empty());
    debug.deinitialize();
}

TEST_F(DebugDrawRoutineTest, WithoutTheCommonTechniqueDataNothingIsRecorded) {
    SharedDataSink empty;
    DebugDrawRoutine debug(static_cast<mwGfx::MwFormat>(kColorFormat));
    debug.initialize(context(&empty));
    pool->allocate();
    LogCapture log;
    debug.postInitialize(empty);
    EXPECT_TRUE(
        log.contains("DebugDrawRoutine: the pipeline publishes no SinkSharedCommonTechniqueData", "[ERROR] "))
        << log.text();
    // After the failed `postInitialize`, both calls must still be harmless. Nothing at all is
    // recorded, not even the empty bundle that a working routine submits when it has no shapes.
    debug.update(RenderRoutineUpdateContext{});
    debug.execute();
    EXPECT_TRUE(rendersettest::Recording::get().calls.empty());
    debug.deinitialize();
}

TEST_F(DebugDrawRoutineTest, AFrameDrawsTheVisibleShapesInItsViewAndSubmitsEvenWhenEmpty) {
    DebugDrawRoutine debug(static_cast<mwGfx::MwFormat>(kColorFormat));
    debug.initialize(context(&sink));
    pool->allocate();
    debug.postInitialize(sink);
    rendersettest::Recording& r = rendersettest::Recording::get();

    // No debug shapes: an empty bundle each frame.
    for (int frame = 0; frame < 2; ++frame) {
        r.calls.clear();
        debug.update(RenderRoutineUpdateContext{});
        debug.execute();
        EXPECT_EQ(r.calls, (std::vector<std::string>{"bundle", "finalize", "submit"})) << "frame " << frame;
    }

    // The routine's view is view 1. Primitive 0: visible, in view 1; 1: visible, only in view 0; 2: in
    // view 1 but hidden; 3: visible, in views 0 and 1.
    rendersettest::ChunkData chunk(4, 0, 2);
    // Bit v of a mask stands for view v, so 2 is view 1, 1 is view 0 and 3 is both. A primitive is
    // drawn only if it has the visible bit and the bit of view 1: primitive 1 lacks the view,
    // primitive 2 lacks the visible bit, and 0 and 3 pass.
    chunk.masks = {RenderSet::kVisibleBit | 2u, RenderSet::kVisibleBit | 1u, 2u, RenderSet::kVisibleBit | 3u};
    chunk.spheres = {glm::vec4(0, 0, -3, 1), glm::vec4(0, 0, -4, 1), glm::vec4(0, 0, -5, 1),
                     glm::vec4(0, 0, -6, 1)};
    SharedPtr<Mesh> mesh = routinetest::positionsMesh(manager);
    // The routine's set 0 (binding 0) and the two per-primitive memories of set 1.
    SharedPtr<Effect> effect = routinetest::cameraViewEffect(manager, 1);
    SharedPtr<Material> material = manager.createMaterial();
    material->initialize(effect.get(), 0);
    // The four primitives share a mesh and a material, so the two that survive end up in one batch
    // and a single draw is expected.
    for (std::uint32_t p = 0; p < 4; ++p) {
        chunk.set->addRenderElement(mesh.get(), material.get(), p);
    }
    RenderSet* sets[] = {chunk.set.get()};
    debug.addRenderSet(1, sets);
    debug.update(RenderRoutineUpdateContext{});
    // Cleared after `update`, so the list compared below holds only what `execute` records.
    r.calls.clear();
    r.batches.clear();
    // Must be set before `execute`, since the recorded batches are read back through the
    // containers of the sorted set.
    r.source = &debug.getSortedSet().tempContainers;
    debug.execute();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"bundle", "draw", "finalize", "submit"}));
    ASSERT_EQ(r.batches.size(), 1u);
    // Far to near along the default view direction (-z).
    EXPECT_EQ(r.batches[0].primitives(3), (std::vector<std::uint32_t>{3, 0}));
    // The routine was given a raw pointer to a set owned by `chunk`, which is destroyed before
    // `debug` at the end of the test, so the set is taken out while it still exists.
    debug.removeRenderSets(1, sets);
    debug.deinitialize();
}

} // namespace
