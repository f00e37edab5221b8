// ImGui's draw data converted to what the engine draws: widened indices, per-command offsets, clamped
// scissor rectangles, whole lists dropped at the buffers' capacity; and the interface's scale table.

#include "ui/DrawDataConversion.h"
#include "ui/UIManager.h"
#include "ui_support.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Hand-built vertices and draw commands go through the conversion, and the resulting batch is
// compared with values worked out by hand. The two helpers fill the ImGui structures, so each test
// states just the numbers that matter. The first test converts the same draw data three times,
// changing only the byte capacities, while the other two run tables of cases through the scissor
// clamp and the scale function. No renderer or device takes part.
ImDrawVert vertex(float x, float y) {
    ImDrawVert v;
    v.pos = ImVec2(x, y);
    v.uv = ImVec2(0.5f, 0.25f);
    v.col = IM_COL32(10, 20, 30, 40);
    return v;
}

ImDrawCmd command(unsigned count, ImVec4 clip, void* texture = nullptr) {
    ImDrawCmd c;
    c.ElemCount = count;
    c.ClipRect = clip;
    c.TextureId = texture;
    return c;
}

TEST(UiDrawData, ConvertsListsToOffsetsWidenedIndicesAndClampedScissors) {
    // Has to come before the lists: their shared data is read from the current ImGui context, and
    // being declared first it also outlives them.
    uitest::HeadlessContext context;
    ImDrawList a(ImGui::GetDrawListSharedData());
    ImDrawList b(ImGui::GetDrawListSharedData());
    for (int i = 0; i < 3; ++i) {
        a.VtxBuffer.push_back(vertex(float(i), 1.0f));
    }
    for (ImDrawIdx idx : {0, 1, 2, 2, 1, 0}) {
        a.IdxBuffer.push_back(idx);
    }
    int handle = 7;
    a.CmdBuffer.push_back(command(3, ImVec4(10.5f, 20.9f, 110.2f, 60.7f)));
    a.CmdBuffer.push_back(command(3, ImVec4(-5.0f, -3.0f, 500.0f, 400.0f), &handle));
    for (int i = 0; i < 4; ++i) {
        b.VtxBuffer.push_back(vertex(float(i), 2.0f));
    }
    for (ImDrawIdx idx : {3, 2, 1}) {
        b.IdxBuffer.push_back(idx);
    }
    b.CmdBuffer.push_back(command(3, ImVec4(80.0f, 50.0f, 40.0f, 30.0f))); // inverted: draws nothing

    // The draw data only points at this array and the lists, so they must stay alive through all
    // three conversions below.
    ImDrawList* lists[] = {&a, &b};
    ImDrawData data;
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 2;
    data.TotalVtxCount = 7;
    data.TotalIdxCount = 9;

    glm::uvec2 const target(320, 180);
    mwUI::UIDrawBatch const batch = mwUI::convertDrawData(data, target, 1u << 20, 1u << 20);
    EXPECT_EQ(batch.droppedLists, 0u);
    ASSERT_EQ(batch.vertices.size(), 7u * 20u);
    // Indices stay relative to their own list: the second list's 3, 2, 1 are not shifted by the
    // three vertices before it, because the command's vertexBase of 3 does that.
    EXPECT_EQ(batch.indices, (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 0, 3, 2, 1}));
    // The vertex bytes: position, uv, then the colour bytes R first.
    float pos[2];
    // A vertex takes 20 bytes (8 position, 8 uv, 4 colour), so vertex 3 is the first one of the
    // second list, at (0, 2), and its colour starts at byte 16.
    std::memcpy(pos, &batch.vertices[3 * 20], 8);
    EXPECT_EQ(pos[0], 0.0f);
    EXPECT_EQ(pos[1], 2.0f);
    EXPECT_EQ(batch.vertices[3 * 20 + 16], 10);
    EXPECT_EQ(batch.vertices[3 * 20 + 19], 40);

    struct Expected {
        // Both offsets count elements, not bytes, from the start of the merged buffers.
        std::uint64_t vertexBase, indexOffset, count;
        std::int32_t x, y;
        std::uint32_t w, h;
        void* texture;
    };
    Expected const expected[] = {
        {0, 0, 3, 10, 20, 100, 40, nullptr},   // truncated
        {0, 3, 3, 0, 0, 320, 180, &handle},    // clamped to the target
        {3, 6, 0, 80, 50, 0, 0, nullptr},      // inverted: empty, no indices drawn
    };
    // An inverted rectangle still yields a command, with a count of 0, so the batch keeps one
    // entry per ImGui command.
    ASSERT_EQ(batch.commands.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        mwUI::UIDrawCommand const& c = batch.commands[i];
        EXPECT_EQ(c.vertexBase, expected[i].vertexBase);
        EXPECT_EQ(c.indexOffset, expected[i].indexOffset);
        EXPECT_EQ(c.indexCount, expected[i].count);
        EXPECT_EQ(c.scissor.x, expected[i].x);
        EXPECT_EQ(c.scissor.y, expected[i].y);
        EXPECT_EQ(c.scissor.width, expected[i].w);
        EXPECT_EQ(c.scissor.height, expected[i].h);
        EXPECT_EQ(c.textureId, expected[i].texture);
    }

    // Room for five vertices: the second list does not fit and is left out whole.
    mwUI::UIDrawBatch const clamped = mwUI::convertDrawData(data, target, 5 * 20, 1u << 20);
    EXPECT_EQ(clamped.droppedLists, 1u);
    EXPECT_EQ(clamped.vertices.size(), 3u * 20u);
    EXPECT_EQ(clamped.indices.size(), 6u);
    EXPECT_EQ(clamped.commands.size(), 2u);
    // Room for eight indices only.
    mwUI::UIDrawBatch const fewIndices = mwUI::convertDrawData(data, target, 1u << 20, 8 * 4);
    EXPECT_EQ(fewIndices.droppedLists, 1u);
    EXPECT_EQ(fewIndices.indices.size(), 6u);
}

TEST(UiDrawData, ScissorClampTable) {
    struct Case {
        float x0, y0, x1, y1;
        std::int32_t x, y;
        std::uint32_t w, h;
    };
    // Edges are truncated and clamped before the size is taken, each axis on its own. So 1.9 to
    // 3.1 becomes 1 to 3, width 2, where truncating the difference of 1.2 would give 1. A
    // rectangle starting at 400 is pulled to x 320 with width 0 but keeps its height.
    Case const cases[] = {
        {0, 0, 100, 50, 0, 0, 100, 50},        {-10, -10, 5, 5, 0, 0, 5, 5},
        {300, 170, 400, 400, 300, 170, 20, 10}, {400, 10, 500, 20, 320, 10, 0, 10},
        {50, 50, 40, 60, 50, 50, 0, 10},        {1.9f, 2.9f, 3.1f, 4.1f, 1, 2, 2, 2},
    };
    for (Case const& c : cases) {
        {
            mwGfx::MwRect2D const r = mwUI::clampScissor(c.x0, c.y0, c.x1, c.y1, {320, 180});
            EXPECT_EQ(r.x, c.x) << c.x0;
            EXPECT_EQ(r.y, c.y) << c.y0;
            EXPECT_EQ(r.width, c.w) << c.x0 << " " << c.x1;
            EXPECT_EQ(r.height, c.h) << c.y0 << " " << c.y1;
        }
    }
}

TEST(UiScale, OnlyWideTargetsScaleUp) {
    struct Case {
        glm::ivec2 window, render;
        float scale;
    };
    // Where the scale exceeds 1 it equals window over reference size, as in 1920 / 1600 = 1.2. A
    // 1280 window stays at 1 rather than 0.8, and the last row stays at 1 despite its 1920 window
    // because its render size is below the reference.
    Case const cases[] = {
        {{1920, 1080}, {3840, 2160}, 1.2f}, {{3840, 2160}, {3840, 2160}, 2.4f}, {{1280, 720}, {2560, 1440}, 1.0f},
        {{1600, 900}, {1600, 900}, 1.0f},   {{1920, 1080}, {1280, 720}, 1.0f},
    };
    for (Case const& c : cases) {
        EXPECT_FLOAT_EQ(mwUI::uiScaleFor(c.window, c.render, {1600, 900}), c.scale) << c.window.x << " " << c.render.x;
    }
}

} // namespace
