// The anti-aliasing routine without a device: the hand-built passes' slots, formats, sizes and clears
// with and without the blend pass, the R8 edge variant, the constant record and the parameters' reset.

#include "mwRenderer/src/renderpipeline/post/ConservativeMorphologicalAARoutine.h"
#include "mwRenderer/src/renderpipeline/tests/RoutineTestSupport.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using mwRenderer::ConservativeMorphologicalAARoutine;
using Sem = mwRenderer::RenderRoutineDependencySemantic;

class AntiAliasingSetup : public routinetest::RoutineTest {
protected:
    // The odd size makes rounding visible: half of 1281 is 640.5, so rounding up gives 641 where
    // plain integer division would give 640. With 721 the pair is 361 and 360.
    AntiAliasingSetup() : RoutineTest("AA Routine", 1281, 721) {}
};

// Runs the setup with a format for which the routine adds a blend pass, then checks the passes by
// slot index, so the slot order is part of what is fixed here.
TEST_F(AntiAliasingSetup, PresentationFormatGetsAClearedOutputAndABlendPass) {
    ConservativeMorphologicalAARoutine routine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, false);
    routine.initialize(context());
    ASSERT_TRUE(routine.hasBlendPass());
    // An odd size rounds the half size up.
    EXPECT_EQ(routine.getHalfWidth(), 641u);
    EXPECT_EQ(routine.getHalfHeight(), 361u);

    // The names pin the order that the indices below rely on: depth target 0, colour target 1,
    // storage output 2, input 3.
    mwGfx::MwRenderNode* e0 = routine.getEdgePass0().renderNode;
    EXPECT_EQ(routinetest::slotNames(e0),
              (std::vector<std::string>{"CMAA edge pass 0 depth target", "CMAA edge pass 0 color target",
                                        "CMAA edge pass 0 output", "CMAA edge pass 0 input"}));
    // The two targets have the half size, 641 wide, while the storage output in slot 2 keeps the
    // full 1281 x 721.
    EXPECT_EQ(routinetest::slot(e0, 0).format, mwGfx::MW_FORMAT_D32_FLOAT);
    EXPECT_EQ(routinetest::slot(e0, 0).width, 641u);
    EXPECT_EQ(routinetest::slot(e0, 1).format, mwGfx::MW_FORMAT_RGBA8_UINT);
    EXPECT_EQ(routinetest::slot(e0, 2).imageUsage, std::uint32_t(mwGfx::MW_IMAGE_USAGE_STORAGE));
    EXPECT_EQ(routinetest::slot(e0, 2).width, 1281u);
    EXPECT_EQ(routinetest::slot(e0, 2).height, 721u);
    EXPECT_EQ(routinetest::slot(e0, 3).format, mwGfx::MW_FORMAT_FROM_CONNECTED);
    // Depth: pass 0 and the combine pass write the mask over every block, the other two only test it.
    struct Depth {
        mwRenderer::PostProcessUtility::FullscreenPass const* pass;
        std::uint32_t compare;
        bool write;
    };
    // Compare value 7 goes with depth writes and 3 with testing alone; a pass that mixed the two
    // would fail here. All four passes share the half-size viewport, even the process pass.
    for (Depth d : {Depth{&routine.getEdgePass0(), 7, true}, Depth{&routine.getEdgePass1(), 3, false},
                    Depth{&routine.getCombinePass(), 7, true}, Depth{&routine.getProcessPass(), 3, false}}) {
        EXPECT_EQ(d.pass->description.depthStencil.depthTestEnable, 1);
        EXPECT_EQ(d.pass->description.depthStencil.depthCompareOp, d.compare);
        EXPECT_EQ(d.pass->description.depthStencil.depthWriteEnable, d.write ? 1 : 0);
        EXPECT_EQ(d.pass->description.viewport.width, 641.0f);
    }
    // Edge pass 1 has no colour attachment, so its slot 1, checked next, is an image it reaches
    // without colour blending state.
    EXPECT_EQ(routine.getEdgePass0().description.colorBlend.colorBlendAttachmentCount, 1u);
    EXPECT_EQ(routine.getEdgePass1().description.colorBlend.colorBlendAttachmentCount, 0u);
    EXPECT_EQ(routinetest::slot(routine.getEdgePass1().renderNode, 1).format, mwGfx::MW_FORMAT_RGBA8_UNORM);
    // The lists hold slot indices. Edge pass 1 and the process pass each clear slot 1, and the
    // combine pass clears nothing.
    EXPECT_EQ(routinetest::clearedSlots(routine.getEdgePass1().renderNode), std::vector<std::uint64_t>{1});
    EXPECT_EQ(routinetest::clearedSlots(routine.getProcessPass().renderNode), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(routinetest::clearedSlots(routine.getCombinePass().renderNode).empty());

    mwRenderer::RenderRoutineOutput const color = routine.getOutput({Sem::Color, 0});
    ASSERT_EQ(color.size(), 1u);
    EXPECT_EQ(color[0].getNode().getBase(), routine.getBlendPass().renderNode);
    EXPECT_EQ(color[0].getSlot(), 0u);
    // The capture starts only now, just before the query that is meant to fail. An unsupported
    // semantic yields an empty output and a log entry, and the test carries on after it.
    LogCapture log;
    EXPECT_TRUE(routine.getOutput({Sem::Depth, 0}).empty());
    EXPECT_TRUE(log.contains("[FATAL ERROR] Case not handled")) << log.text();
    routine.deinitialize();
}

TEST_F(AntiAliasingSetup, StorageColourIsWrittenDirectlyAndR8ChangesOnlyTheEdgeFormats) {
    // The second argument selects R8 for the edge images: slot 1 of edge pass 1 and of the combine
    // pass change, while the process output and edge pass 0's output stay RGBA8.
    ConservativeMorphologicalAARoutine routine(mwGfx::MW_FORMAT_RGBA8_UNORM, true);
    routine.initialize(context());
    EXPECT_FALSE(routine.hasBlendPass());
    // The getter still works without a blend pass but its node is null, so callers must ask
    // hasBlendPass() before using the node.
    EXPECT_EQ(routine.getBlendPass().renderNode, nullptr);
    EXPECT_EQ(routinetest::slot(routine.getEdgePass1().renderNode, 1).format, mwGfx::MW_FORMAT_R8_UNORM);
    EXPECT_EQ(routinetest::slot(routine.getCombinePass().renderNode, 1).format, mwGfx::MW_FORMAT_R8_UNORM);
    EXPECT_EQ(routinetest::slot(routine.getProcessPass().renderNode, 1).format, mwGfx::MW_FORMAT_RGBA8_UNORM);
    EXPECT_EQ(routinetest::slot(routine.getEdgePass0().renderNode, 2).format, mwGfx::MW_FORMAT_RGBA8_UNORM);
    // Without the blend pass the process output is the colour image: not cleared, and the Color output.
    EXPECT_EQ(routinetest::clearedSlots(routine.getEdgePass1().renderNode), std::vector<std::uint64_t>{1});
    // A clear here would wipe the scene's colours wherever the pass writes no pixel.
    EXPECT_TRUE(routinetest::clearedSlots(routine.getProcessPass().renderNode).empty());
    mwRenderer::RenderRoutineOutput const color = routine.getOutput({Sem::Color, 0});
    ASSERT_EQ(color.size(), 1u);
    EXPECT_EQ(color[0].getNode().getBase(), routine.getProcessPass().renderNode);
    // The slot is 1 here but 0 with a blend pass, so users must take both node and slot from
    // getOutput().
    EXPECT_EQ(color[0].getSlot(), 1u);
    routine.deinitialize();
}

TEST_F(AntiAliasingSetup, ParametersResetAtInitializeAndTheRecordHoldsTheSize) {
    ConservativeMorphologicalAARoutine routine(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT, false);
    // These values differ from all the defaults expected below, which shows that initialize()
    // discards whatever was set before it.
    routine.setParams({1.0f, 0.0f, 0.0f}, 0.5f, 0.9f);
    routine.initialize(context());
    glm::vec3 weights;
    float threshold = 0.0f;
    float removal = 0.0f;
    routine.getParams(weights, threshold, removal);
    EXPECT_EQ(weights, glm::vec3(0.2126f, 0.7152f, 0.0722f));
    EXPECT_FLOAT_EQ(threshold, 1.0f / 13.0f);
    EXPECT_FLOAT_EQ(removal, 0.35f);
    // Parameters must be set after initialize() to last. The record is read only after update(),
    // so the test does not depend on which of the two calls fills it.
    routine.setParams({0.3f, 0.6f, 0.1f}, 0.1f, 0.2f);
    routine.update({});
    mwRenderer::CMAAConstants const& c = routine.getConstants();
    // The record is checked by byte offset, not by field name, so reordering or resizing a field
    // fails the test even if the names still compile. It must be at least 48 bytes long for this
    // copy.
    unsigned char bytes[48];
    std::memcpy(bytes, &c, sizeof(bytes));
    // Copying the four bytes out reads the value without breaking the aliasing rules; the second
    // helper does the same for integers.
    auto f = [&](std::size_t offset) {
        float v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    };
    auto u = [&](std::size_t offset) {
        std::uint32_t v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    };
    EXPECT_FLOAT_EQ(f(0), 0.3f);
    EXPECT_FLOAT_EQ(f(4), 0.6f);
    EXPECT_FLOAT_EQ(f(8), 0.1f);
    // The weights fill bytes 0 to 11, and the words at 12, 20 and 28 must be exactly zero.
    EXPECT_EQ(f(12), 0.0f);
    EXPECT_FLOAT_EQ(f(16), 0.1f);
    EXPECT_EQ(f(20), 0.0f);
    EXPECT_FLOAT_EQ(f(24), 0.2f);
    EXPECT_EQ(f(28), 0.0f);
    // The last 16 bytes mix types: two float reciprocals of the full size, then the full size
    // itself as unsigned integers, which is why they are read with the other helper.
    EXPECT_FLOAT_EQ(f(32), 1.0f / 1281.0f);
    EXPECT_FLOAT_EQ(f(36), 1.0f / 721.0f);
    EXPECT_EQ(u(40), 1281u);
    EXPECT_EQ(u(44), 721u);
    EXPECT_STREQ(routine.getID(), "ConservativeMorphologicalAARoutine");
    routine.deinitialize();
}

} // namespace
