// The segment font and the debug text's layout on the CPU: glyph shapes against hand-drawn bitmaps, the
// layout rules (height, scale, spacing, colour, quad indices), and texts that do not fit or hold
// characters the font lacks, laid out and copied into buffers of exactly the sizes the object creates
// (run under the sanitizers, an overrun is an error).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/scenario/EasyFont.h"
#include "GlyphShapes.h"

using NorvaneEngine::copyDebugTextBuffers;
using NorvaneEngine::debugTextHeight;
using NorvaneEngine::layoutDebugText;

namespace {

constexpr std::size_t kFloatsPerQuad = 24;

struct Layout {
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    int triangles = 0;
};

Layout layout(const std::string& text, uint64_t maxLength = 64, glm::vec3 colour = {1.0f, 0.42f, 0.71f}) {
    Layout l;
    l.triangles = layoutDebugText(text, maxLength, colour, 0.0f, 0.0f, l.vertices, l.indices);
    return l;
}

std::size_t quadCount(const Layout& l) {
    return static_cast<std::size_t>(l.triangles) / 2;
}

// Fills the font-unit cells the quads cover (corners are stored negated) into rows of '#' and '.'.
std::vector<std::string> rasterise(const Layout& l, int width, int height) {
    std::vector<std::string> rows(static_cast<std::size_t>(height),
                                  std::string(static_cast<std::size_t>(width), '.'));
    for (std::size_t q = 0; q < quadCount(l); ++q) {
        const float* v = &l.vertices[q * kFloatsPerQuad];
        const int x0 = static_cast<int>(-v[0]), y0 = static_cast<int>(-v[1]);
        const int x1 = static_cast<int>(-v[12]), y1 = static_cast<int>(-v[13]);
        for (int y = y0; y < y1 && y < height; ++y) {
            for (int x = x0; x < x1 && x < width; ++x) {
                rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = '#';
            }
        }
    }
    return rows;
}

} // namespace

TEST(DebugTextFont, GlyphsHaveTheirShapes) {
    struct Case {
        const char* text;
        std::vector<std::string> rows;
    };
    // clang-format off
    const Case cases[] = {
        {"LT",
         {"#.....#####.",
          "#.......#...",
          "#.......#...",
          "#.......#...",
          "#.......#...",
          "#.......#...",
          "####....#...",
          "............"}},
        {"H0", debugtexttest::kShapeH0},
        // A lower-case letter with a descender, a dash moved one unit down, and X.
        {"g-X",
         {"............#...#.",
          "............#...#.",
          ".###.........#.#..",
          "#..#..####....#...",
          "#..#.........#.#..",
          "#..#........#...#.",
          ".###........#...#.",
          "...#..............",
          ".##...............",
          ".................."}},
    };
    // clang-format on
    for (const Case& c : cases) {
        const std::vector<std::string> got =
            rasterise(layout(c.text), static_cast<int>(c.rows[0].size()), static_cast<int>(c.rows.size()));
        std::string gotText, wantText;
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            gotText += got[r] + "\n";
            wantText += c.rows[r] + "\n";
        }
        EXPECT_EQ(gotText, wantText) << c.text;
    }
}

TEST(DebugTextFont, QuadsAreNegatedCornersWithTheColour) {
    // The dash: one horizontal segment of length 4, two rows down, in a glyph moved one unit down.
    const Layout l = layout("-", 4, {0.25f, 0.5f, 0.75f});
    ASSERT_EQ(l.triangles, 2);
    const float expected[kFloatsPerQuad] = {
        -0.0f, -3.0f, 0.0f, 0.25f, 0.5f, 0.75f, -4.0f, -3.0f, 0.0f, 0.25f, 0.5f, 0.75f,
        -4.0f, -4.0f, 0.0f, 0.25f, 0.5f, 0.75f, -0.0f, -4.0f, 0.0f, 0.25f, 0.5f, 0.75f,
    };
    for (std::size_t i = 0; i < kFloatsPerQuad; ++i) {
        EXPECT_EQ(l.vertices[i], expected[i]) << "float " << i;
    }
    EXPECT_EQ(l.vertices.size(), 4u * 270u) << "sized for the maximum length";
    EXPECT_TRUE(std::all_of(l.vertices.begin() + kFloatsPerQuad, l.vertices.end(),
                            [](float f) { return f == 0.0f; }));

    // Without a colour the font writes white.
    std::vector<float> buffer(kFloatsPerQuad, -1.0f);
    char dash[] = "-";
    EXPECT_EQ(mw_easy_font_print(0.0f, 0.0f, dash, nullptr, buffer.data(), 96), 2);
    for (int v = 0; v < 4; ++v) {
        EXPECT_EQ(buffer[v * 6 + 3], 1.0f);
        EXPECT_EQ(buffer[v * 6 + 4], 1.0f);
        EXPECT_EQ(buffer[v * 6 + 5], 1.0f);
    }
}

TEST(DebugTextFont, LayoutRules) {
    EXPECT_EQ(debugTextHeight(""), 0);
    EXPECT_EQ(debugTextHeight("A"), 12);
    EXPECT_EQ(debugTextHeight("A\n"), 12);
    EXPECT_EQ(debugTextHeight("A\nB"), 24);
    EXPECT_EQ(debugTextHeight("\n\n"), 24);

    const Layout empty = layout("");
    EXPECT_EQ(empty.triangles, 0);
    EXPECT_TRUE(empty.indices.empty());

    // A space draws nothing and moves the next character 6 units along x (to -6 once negated).
    EXPECT_EQ(layout(" ").triangles, 0);
    const Layout dash = layout("-"), spaced = layout(" -");
    ASSERT_EQ(spaced.triangles, 2);
    for (int v = 0; v < 4; ++v) {
        EXPECT_EQ(spaced.vertices[v * 6], dash.vertices[v * 6] - 6.0f);
        EXPECT_EQ(spaced.vertices[v * 6 + 1], dash.vertices[v * 6 + 1]);
    }
    // A newline goes back to the start 12 units further down.
    const Layout twoLines = layout("-\n-");
    ASSERT_EQ(twoLines.triangles, 4);
    for (int v = 0; v < 4; ++v) {
        EXPECT_EQ(twoLines.vertices[kFloatsPerQuad + v * 6], dash.vertices[v * 6]);
        EXPECT_EQ(twoLines.vertices[kFloatsPerQuad + v * 6 + 1], dash.vertices[v * 6 + 1] - 12.0f);
    }

    // Every vertex of a text at (0, 0) lies at x <= 0, y <= 0 and z = 0.
    const Layout text = layout("Frame 16.7 ms (59.9 FPS)\nok");
    for (std::size_t q = 0; q < quadCount(text); ++q) {
        for (int v = 0; v < 4; ++v) {
            const float* p = &text.vertices[q * kFloatsPerQuad + v * 6];
            EXPECT_LE(p[0], 0.0f);
            EXPECT_LE(p[1], 0.0f);
            EXPECT_EQ(p[2], 0.0f);
        }
    }

    const std::vector<uint32_t> firstTwo(text.indices.begin(), text.indices.begin() + 12);
    EXPECT_EQ(firstTwo, (std::vector<uint32_t>{2, 1, 0, 3, 2, 0, 6, 5, 4, 7, 6, 4}));
    EXPECT_EQ(text.indices.size(), 3u * static_cast<std::size_t>(text.triangles));
}

TEST(DebugTextFont, TheWidestGlyphFitsTheVertexBufferOfTheMaximumLength) {
    // X has 11 segments: 1056 of the 1080 bytes each character is given.
    const Layout l = layout(std::string(20, 'X'), 20);
    EXPECT_EQ(l.triangles, 20 * 11 * 2);
}

TEST(DebugTextFont, ATextLongerThanTheBufferIsCutAtTheLastWholeQuad) {
    struct Case {
        const char* what;
        int bytes;
        int triangles;
    };
    // "XX" needs 22 quads of 96 bytes.
    const Case cases[] = {
        {"no room", 0, 0},
        {"less than a quad", 95, 0},
        {"one quad", 96, 2},
        {"one quad and a bit", 191, 2},
        {"all but one quad", 21 * 96 + 95, 42},
        {"all", 22 * 96, 44},
    };
    for (const Case& c : cases) {
        // Exactly the given size on the heap, so that the sanitizers see any write past it.
        auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(std::max(c.bytes, 1)));
        char text[] = "XX";
        EXPECT_EQ(mw_easy_font_print(0.0f, 0.0f, text, nullptr, buffer.get(), c.bytes), c.triangles)
            << c.what;
    }
}

TEST(DebugTextFont, SegmentRunsStepAlongXAndSkipEmptySegments) {
    // Bit 3 steps one unit before the segment; a length of 0 draws nothing; bits 4-7 are the row.
    unsigned char segments[] = {0x0 | 0x8, 0x2 | 0x8 | 0x30, 0x3};
    std::vector<float> buffer(3 * kFloatsPerQuad, 7.0f);
    const int end = mw_easy_font_draw_segs(10.0f, 1.0f, segments, 3, 0, nullptr,
                                           reinterpret_cast<char*>(buffer.data()), 3 * 96, 0);
    ASSERT_EQ(end, 2 * 96);
    // Segment 2: x 10 + 1 + 1 = 12, length 2, row 1 + 3.
    EXPECT_EQ(buffer[0], -12.0f);
    EXPECT_EQ(buffer[1], -4.0f);
    EXPECT_EQ(buffer[6], -14.0f);
    EXPECT_EQ(buffer[13], -5.0f);
    // Segment 3: same x, length 3, row 1.
    EXPECT_EQ(buffer[24], -12.0f);
    EXPECT_EQ(buffer[30], -15.0f);
    EXPECT_EQ(buffer[25], -1.0f);
    EXPECT_EQ(buffer[2 * kFloatsPerQuad], 7.0f) << "nothing written past the returned offset";

    // Vertical: one unit wide, length tall; a run that does not fit writes nothing.
    const int vertical = mw_easy_font_draw_segs(0.0f, 0.0f, segments + 2, 1, 1, nullptr,
                                                reinterpret_cast<char*>(buffer.data()), 96, 0);
    EXPECT_EQ(vertical, 96);
    EXPECT_EQ(buffer[6], -1.0f);
    EXPECT_EQ(buffer[13], -3.0f);
    EXPECT_EQ(mw_easy_font_draw_segs(0.0f, 0.0f, segments + 2, 1, 1, nullptr,
                                     reinterpret_cast<char*>(buffer.data()), 96, 96),
              96);
}

TEST(DebugTextFont, CharactersWithoutAGlyphDrawNothingAndTakeNoRoom) {
    std::string lacking;
    for (int c = 1; c < 256; ++c) {
        if (c != '\n' && (c < 32 || c > 126)) {
            lacking.push_back(static_cast<char>(c));
        }
    }
    EXPECT_EQ(layout(lacking).triangles, 0);
    const Layout plain = layout("A-B");
    const Layout mixed = layout("\x01"
                                "A\x7f-\x80\xff"
                                "B\t");
    EXPECT_EQ(mixed.vertices, plain.vertices);
    EXPECT_EQ(mixed.indices, plain.indices);
    EXPECT_EQ(debugTextHeight("\x01\x7f"), 12) << "a line of them still counts as a line";
}

TEST(DebugTextFont, HostileTextsStayInsideBuffersOfTheObjectsSizes) {
    // Every byte value, and runs of the glyphs with the most segments, thousands of characters long, laid
    // out for a small maximum length and copied into buffers of exactly the sizes the object creates.
    std::string everything;
    for (int i = 0; i < 40; ++i) {
        for (int c = 1; c < 256; ++c) {
            everything.push_back(static_cast<char>(c));
        }
    }
    const std::string texts[] = {everything, std::string(5000, 'X'),
                                 std::string(3000, '&') + std::string(3000, '8'), std::string(4000, '\n'),
                                 std::string(2000, '%')};
    for (uint64_t maxLength : {1u, 7u, 64u}) {
        for (const std::string& text : texts) {
            const Layout l = layout(text, maxLength);
            const uint64_t vertexFloats = 270 * maxLength;
            const uint64_t indexCapacity = 30 * maxLength;
            ASSERT_EQ(l.vertices.size(), vertexFloats);
            ASSERT_LE(quadCount(l) * kFloatsPerQuad, vertexFloats);
            for (uint32_t index : l.indices) {
                ASSERT_LT(index, vertexFloats / 6);
            }
            auto vertexCopy = std::make_unique<float[]>(vertexFloats);
            auto indexCopy = std::make_unique<uint32_t[]>(indexCapacity);
            const uint64_t drawn = copyDebugTextBuffers(l.vertices, l.indices, vertexCopy.get(),
                                                        vertexFloats * 4, indexCopy.get(), indexCapacity * 4);
            EXPECT_EQ(drawn, std::min<uint64_t>(l.indices.size(), indexCapacity) / 6 * 6);
            EXPECT_EQ(drawn % 6, 0u);
            EXPECT_TRUE(std::equal(indexCopy.get(), indexCopy.get() + drawn, l.indices.begin()));
        }
    }
}

TEST(DebugTextFont, TheCopyDrawsOnlyQuadsWhoseVerticesArrived) {
    const Layout l = layout("XX", 2);
    ASSERT_EQ(l.indices.size(), 2u * 11 * 6);
    // Room for 3 quads of vertices and 5 of indices: 3 are drawn.
    std::vector<float> vertexCopy(3 * kFloatsPerQuad + 5, -2.0f);
    std::vector<uint32_t> indexCopy(5 * 6, 99);
    const uint64_t drawn = copyDebugTextBuffers(l.vertices, l.indices, vertexCopy.data(),
                                                (3 * kFloatsPerQuad + 5) * 4, indexCopy.data(), 5 * 6 * 4);
    EXPECT_EQ(drawn, 3u * 6);
    EXPECT_EQ(indexCopy[3 * 6], 99u) << "indices past the drawn quads are not written";
    EXPECT_EQ(copyDebugTextBuffers(l.vertices, l.indices, nullptr, 0, nullptr, 0), 0u) << "unmapped buffers";
}
