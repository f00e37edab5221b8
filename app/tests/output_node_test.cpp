// The output node without a device: tiles of the presented image, the progress-bar step, and the
// node's set-up calls.

#include "app/OutputNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gfx/GfxTypes.h"
#include "testing/LogCapture.h"

namespace {

using mwGfx::MwViewport;

// The viewports the window-create callback passes in benchmark mode: the large view, then thumbnail k
// (1 to 9) at ((k - 1) / 9, 15 / 16) of size (1 / 9, 1 / 16).
MwViewport largeView() {
    // 0.9375 is 15/16 and exact in binary floating point, so the view's bottom edge has the same
    // value as the top edge of the thumbnails and rounding cannot part the two before they are
    // turned into pixels.
    return {0.0f, 0.0f, 1.0f, 0.9375f, 0.0f, 0.0f};
}
MwViewport thumbnail(int k) {
    // k counts from 1. The cast comes before the division, so the position is a real fraction: k =
    // 1 gives 0 and k = 9 gives 8/9, which with the width of 1/9 ends at the right edge.
    return {static_cast<float>(k - 1) / 9.0f, 0.9375f, 1.0f / 9.0f, 0.0625f, 0.0f, 0.0f};
}

// Checks the rounding rule by exact numbers. A tile's start is rounded down and its size up, then
// the tile is cut to the image and kept at least one pixel wide and high.
TEST(OutputNodeTiles, ViewportsBecomePixelRectanglesInsideTheImage) {
    struct Case {
        const char* what;
        MwViewport viewport;
        uint32_t width, height;
        OutputTile tile;
    };
    // At 1280 pixels a thumbnail is 142.2 wide, so it gets 143, and thumbnail 2 starts at 142.2,
    // so at 142: neighbours share a column instead of leaving one out. At 160x90 the strip starts
    // at row 84.375, so the large view ends at 85 and the thumbnails begin at 84.
    const std::vector<Case> cases = {
        {"full 1920x1080", {0, 0, 1, 1, 0, 0}, 1920, 1080, {0, 0, 1920, 1080}},
        {"large view 1280x720", largeView(), 1280, 720, {0, 0, 1280, 675}},
        {"thumbnail 1 at 1280x720", thumbnail(1), 1280, 720, {0, 675, 143, 45}},
        {"thumbnail 2 at 1280x720", thumbnail(2), 1280, 720, {142, 675, 143, 45}},
        {"thumbnail 9 at 1280x720", thumbnail(9), 1280, 720, {1137, 675, 143, 45}},
        {"large view 160x90", largeView(), 160, 90, {0, 0, 160, 85}},
        {"thumbnail 9 at 160x90", thumbnail(9), 160, 90, {142, 84, 18, 6}},
        // Too small for a thumbnail of its own: clamped to one pixel, not zero.
        {"thumbnail 5 at 8x8", thumbnail(5), 8, 8, {3, 7, 1, 1}},
        {"thumbnail 9 at 1x1", thumbnail(9), 1, 1, {0, 0, 1, 1}},
        {"no image", largeView(), 0, 0, {0, 0, 1, 1}},
        // Viewports reaching past the image are cut at its edge; ones before it start at 0.
        {"past the right edge", {0.95f, 0.5f, 0.2f, 0.9f, 0, 0}, 100, 100, {95, 50, 5, 50}},
        {"outside the image", {1.5f, 2.0f, 0.5f, 0.5f, 0, 0}, 100, 100, {99, 99, 1, 1}},
        {"negative", {-0.5f, -0.5f, -1.0f, 0.0f, 0, 0}, 100, 100, {0, 0, 1, 1}},
        {"not a number", {NAN, NAN, NAN, NAN, 0, 0}, 100, 100, {0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OutputTile t = outputTileForViewport(c.viewport, c.width, c.height);
        EXPECT_EQ(t.x, c.tile.x);
        EXPECT_EQ(t.y, c.tile.y);
        EXPECT_EQ(t.width, c.tile.width);
        EXPECT_EQ(t.height, c.tile.height);
    }
}

// At every width the nine thumbnails cover the bottom strip from the left edge to the right edge
// without a gap, and none reaches past the image.
TEST(OutputNodeTiles, ThumbnailStripHasNoGapsAndStaysInsideAtAnySize) {
    // Narrow images are tried one by one because rounding matters most there. From 300 the step is
    // 37, which lands exactly on 4000.
    for (uint32_t width = 1; width <= 4000; width += (width < 300 ? 1 : 37)) {
        // The added 1 keeps the height above zero (width 1 gives 0 + 1) and makes heights that 16
        // does not divide, such as 721 at width 1280, where the strip's top falls between two
        // rows.
        const uint32_t height = width * 9 / 16 + 1;
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        // The first column not yet covered, counted from the left edge.
        uint32_t reached = 0;
        for (int k = 1; k <= 9; ++k) {
            const OutputTile t = outputTileForViewport(thumbnail(k), width, height);
            // A start equal to the covered edge touches it and a smaller one overlaps; only a
            // larger one would leave columns undrawn.
            ASSERT_LE(t.x, reached) << "gap before thumbnail " << k;
            ASSERT_LE(t.x + t.width, width);
            ASSERT_LE(t.y + t.height, height);
            ASSERT_GE(t.width, 1u);
            ASSERT_GE(t.height, 1u);
            // The maximum is needed since several thumbnails can fall on the same pixel: at width
            // 1 all nine occupy column 0.
            reached = std::max(reached, t.x + t.width);
        }
        ASSERT_EQ(reached, width);
        const OutputTile large = outputTileForViewport(largeView(), width, height);
        const OutputTile first = outputTileForViewport(thumbnail(1), width, height);
        // Rounding may let the two overlap by a row, so the check asks for at least the strip's
        // first row and not for equality.
        EXPECT_GE(large.height + large.y, first.y) << "gap between the large view and the strip";
    }
}

TEST(OutputNodeTiles, ProgressStepsOnTheMiddleFrameOfASwap) {
    struct Case {
        uint32_t framesPerSwap;
        std::vector<uint32_t> steppingTiles;
    };
    // The expected index is half the frame count less one, and not below 0: 10 gives 4, 4 gives 1,
    // and 1, 2 and 3 give 0. A swap of no frames has no stepping tile.
    for (const Case& c : std::vector<Case>{{10, {4}}, {1, {0}}, {2, {0}}, {3, {0}}, {4, {1}}, {0, {}}}) {
        SCOPED_TRACE(c.framesPerSwap);
        std::vector<uint32_t> stepping;
        // At least one index is asked even for a count of 0, otherwise that row would pass without
        // calling the function.
        for (uint32_t i = 0; i < std::max(c.framesPerSwap, 1u); ++i) {
            if (isProgressStepTile(i, c.framesPerSwap)) {
                stepping.push_back(i);
            }
        }
        EXPECT_EQ(stepping, c.steppingTiles);
    }
}

TEST(OutputNode, AuxiliaryNodeHasOneImageSlotAndTheNodesCallbacks) {
    BenchmarkOutputNodeMetal node(true, {0, 0, 1280, 720});
    mwGfx::AuxiliaryNodeMetal* aux = node.getAuxiliaryNode();
    ASSERT_EQ(aux->getRequiredResources().size(), 1u);
    // The ASSERT on the size above ends the test if the list is empty, so index 0 exists here.
    const mwGfx::FrameGraphResourceDefinition& slot = aux->getRequiredResources()[0];
    EXPECT_EQ(slot.name, "aux");
    EXPECT_EQ(slot.resourceType, 0u);
    EXPECT_EQ(slot.stages, 128u);
    EXPECT_EQ(slot.access, static_cast<uint32_t>(mwGfx::MW_ACCESS_READ));
    EXPECT_EQ(slot.imageUsage, static_cast<uint32_t>(mwGfx::MW_IMAGE_USAGE_SAMPLED));
    EXPECT_EQ(slot.imageType, static_cast<uint32_t>(mwGfx::MW_IMAGE_TYPE_2D));
    EXPECT_EQ(slot.format, static_cast<uint32_t>(mwGfx::MW_FORMAT_BGRA8_SRGB_PRESENT));
    EXPECT_EQ(slot.layers, 1u);
    EXPECT_EQ(slot.mips, 1u);
    EXPECT_EQ(slot.width, 0u);
    EXPECT_EQ(slot.height, 0u);
    EXPECT_EQ(slot.depth, 1u);
    EXPECT_NE(aux->pipelineCompiledCallback, nullptr);
    EXPECT_NE(aux->frameStartCallback, nullptr);
    EXPECT_NE(aux->frameEndCallback, nullptr);
    // The callbacks get the node back through these pointers, so the node has to stay at its
    // address for as long as they can be called.
    EXPECT_EQ(aux->pipelineCompiledUserData, &node);
    EXPECT_EQ(aux->frameStartUserData, &node);
    EXPECT_EQ(aux->frameEndUserData, &node);
    EXPECT_FALSE(node.isReady());
    // The true given to the constructor is not the benchmark mode; that still reads false here.
    EXPECT_FALSE(node.getBenchmarkMode());
    EXPECT_EQ(node.getBlitRegion().width, 1280u);
}

TEST(OutputNode, ViewportsAndFramesPerSwapRefuseZero) {
    LogCapture log;
    BenchmarkOutputNodeMetal node(false, {});
    std::vector<MwViewport> viewports = {largeView()};
    for (int k = 1; k <= 9; ++k) {
        viewports.push_back(thumbnail(k));
    }
    // The setter gets a bare pointer and a count, so the array must hold that many entries. Index
    // 0 is the large view and index k is thumbnail k, hence 8/9 for entry 9 below.
    node.setBenchmarkFrameViewportsPerSwap(10, viewports.data());
    EXPECT_EQ(node.getFramesPerSwap(), 10u);
    EXPECT_EQ(node.getTileIndex(), 0u);
    ASSERT_EQ(node.getViewports().size(), 10u);
    EXPECT_FLOAT_EQ(node.getViewports()[9].x, 8.0f / 9.0f);

    // A swap of no frames would take the tile index modulo zero.
    node.setBenchmarkFrameViewportsPerSwap(0, viewports.data());
    node.setBenchmarkFrameViewportsPerSwap(3, nullptr);
    // The three refused calls must leave both the count and the list from the accepted call as
    // they were, and each must be logged.
    node.setFramesPerSwap(0);
    EXPECT_EQ(node.getFramesPerSwap(), 10u);
    EXPECT_EQ(node.getViewports().size(), 10u);
    EXPECT_EQ(log.count("refused"), 3u);

    // This setter changes the count alone. The ten viewports stay, so the list can be longer than
    // the number of frames per swap.
    node.setFramesPerSwap(1);
    EXPECT_EQ(node.getFramesPerSwap(), 1u);
    EXPECT_EQ(node.getViewports().size(), 10u);
}

TEST(OutputNode, InitProgressBarSetsTheBarsTotals) {
    BenchmarkOutputNodeMetal node(false, {});
    // The per-loop total comes first and the total of the current loop second. The two values
    // differ so that swapped arguments would show.
    node.initProgressBar(600, 621);
    EXPECT_EQ(node.getProgressBar().getPerLoopTotal(), 600u);
    EXPECT_EQ(node.getProgressBar().getCurrentTotal(), 621u);
}

} // namespace
