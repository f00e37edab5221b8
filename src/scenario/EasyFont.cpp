/*
 * Turns a string into coloured quads and copies them to buffers ready for drawing. layoutDebugText
 * sizes the vertex array and calls mw_easy_font_print, which walks the characters and passes each
 * glyph's two segment runs to mw_easy_font_draw_segs. The byte offset handed from call to call is
 * the only record of how much has been written; the triangle count comes from it, and the index
 * array from that count. copyDebugTextBuffers works on the finished arrays, so it has to run after
 * the layout. No state is kept between calls.
 */
#include "src/scenario/EasyFont.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The glyph tables of the segment font; its own layout functions are not used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_easy_font.h>
#pragma GCC diagnostic pop

namespace {

constexpr int kFloatsPerVertex = 6;
constexpr int kQuadBytes = 4 * kFloatsPerVertex * static_cast<int>(sizeof(float));
constexpr int kLineHeight = 12;
constexpr int kFirstGlyph = 32;
constexpr int kLastGlyph = 126;

} // namespace

int mw_easy_font_draw_segs(float x, float y, unsigned char* segs, int num_segs, int vertical, float* color,
                           char* vbuf, int vbuf_size, int offset) {
    const float white[3] = {1.0f, 1.0f, 1.0f};
    const float* c = color != nullptr ? color : white;
    for (int i = 0; i < num_segs; ++i) {
        // A segment byte holds the length in its low three bits, a step in x in bit 3 and the row
        // in the upper four. 0x2B, for example, moves x on by 1 and gives a quad 3 units long, 2
        // units below y.
        const int len = segs[i] & 7;
        // The step comes before the length test and adds up over the run, so a segment of length 0
        // still shifts the ones after it.
        x += static_cast<float>((segs[i] >> 3) & 1);
        if (len == 0 || offset + kQuadBytes > vbuf_size) {
            continue;
        }
        const float y0 = y + static_cast<float>(segs[i] >> 4);
        const float width = vertical != 0 ? 1.0f : static_cast<float>(len);
        const float height = vertical != 0 ? static_cast<float>(len) : 1.0f;
        const float corners[4][2] = {{x, y0}, {x + width, y0}, {x + width, y0 + height}, {x, y0 + height}};
        for (const auto& corner : corners) {
            const float vertex[kFloatsPerVertex] = {-corner[0], -corner[1], 0.0f, c[0], c[1], c[2]};
            std::memcpy(vbuf + offset, vertex, sizeof(vertex));
            offset += static_cast<int>(sizeof(vertex));
        }
    }
    return offset;
}

int mw_easy_font_print(float x, float y, char* text, float* color, void* vertex_buffer, int vbuf_size) {
    char* vbuf = static_cast<char*>(vertex_buffer);
    const float startX = x;
    int offset = 0;
    for (; text != nullptr && *text != '\0' && offset < vbuf_size; ++text) {
        const int code = static_cast<unsigned char>(*text);
        if (code == '\n') {
            y += kLineHeight;
            x = startX;
            continue;
        }
        if (code < kFirstGlyph || code > kLastGlyph) {
            // No glyph: the table has entries for 32 to 126 only (and one that closes the last ranges).
            continue;
        }
        // A glyph's run ends where the next entry's begins, so its length is the difference of the
        // two. Code 126 uses entry 94 and needs entry 95 to close it.
        const auto& info = stb_easy_font_charinfo[code - kFirstGlyph];
        const auto& next = stb_easy_font_charinfo[code - kFirstGlyph + 1];
        // Bit 4 of advance drops the glyph by one unit and the low four bits are its width: 22
        // means one unit lower and 6 wide.
        const float yChar = (info.advance & 16) != 0 ? y + 1.0f : y;
        offset = mw_easy_font_draw_segs(x, yChar, &stb_easy_font_hseg[info.h_seg], next.h_seg - info.h_seg, 0,
                                        color, vbuf, vbuf_size, offset);
        offset = mw_easy_font_draw_segs(x, yChar, &stb_easy_font_vseg[info.v_seg], next.v_seg - info.v_seg, 1,
                                        color, vbuf, vbuf_size, offset);
        x += static_cast<float>(info.advance & 15);
        x += stb_easy_font_spacing_val;
    }
    return offset / kQuadBytes * 2;
}

namespace NorvaneEngine {

// For example, "a\nb" gives 12 + 12 = 24, "a\n" gives 12 and an empty text gives 0.
int debugTextHeight(const std::string& text) {
    const int newlines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    const bool openLastLine = !text.empty() && text.back() != '\n';
    return kLineHeight * newlines + (openLastLine ? kLineHeight : 0);
}

int layoutDebugText(const std::string& text, uint64_t maxLength, const glm::vec3& colour, float x, float y,
                    std::vector<float>& vertices, std::vector<uint32_t>& indices) {
    vertices.resize(kDebugTextFloatsPerCharacter * maxLength, 0.0f);
    // The font reads a writable NUL-terminated copy.
    std::vector<char> chars(text.begin(), text.end());
    chars.push_back('\0');
    float rgb[3] = {colour.r, colour.g, colour.b};
    // The font takes its size as an int, so the byte count is capped at the largest multiple of 4
    // an int can hold; the mask keeps it to whole floats.
    const uint64_t bytes = std::min<uint64_t>(vertices.size() * sizeof(float), 0x7FFFFFFCu) & ~uint64_t(3);
    const int triangles =
        mw_easy_font_print(x, y, chars.data(), rgb, vertices.data(), static_cast<int>(bytes));
    indices.resize(3 * static_cast<std::size_t>(triangles));
    for (std::size_t i = 0, k = 0; i + 6 <= indices.size(); i += 6, ++k) {
        // Quad k owns vertices 4k to 4k + 3. For k = 1 the indices are 6, 5, 4 and 7, 6, 4: two
        // triangles that share the diagonal 4-6 and have the same winding.
        const uint32_t b = static_cast<uint32_t>(4 * k);
        const uint32_t quad[6] = {b + 2, b + 1, b, b + 3, b + 2, b};
        std::copy(quad, quad + 6, indices.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return triangles;
}

uint64_t copyDebugTextBuffers(const std::vector<float>& vertices, const std::vector<uint32_t>& indices,
                              void* vertexBuffer, uint64_t vertexBytes, void* indexBuffer,
                              uint64_t indexBytes) {
    const uint64_t vertexCopy = std::min<uint64_t>(vertices.size() * sizeof(float), vertexBytes);
    if (vertexBuffer != nullptr && vertexCopy > 0) {
        std::memcpy(vertexBuffer, vertices.data(), vertexCopy);
    }
    // Only quads whose indices and vertices both reached the buffers are drawn.
    const uint64_t quads = std::min({static_cast<uint64_t>(indices.size()) / 6,
                                     indexBytes / (6 * sizeof(uint32_t)), vertexCopy / kQuadBytes});
    // With room for one character, 1080 vertex bytes hold 11 whole quads but 120 index bytes only
    // 5, so an 11-quad glyph returns 30 indices. Without an index buffer the count is 0 and
    // nothing is to be drawn.
    const uint64_t indexCount = indexBuffer != nullptr ? quads * 6 : 0;
    if (indexCount > 0) {
        std::memcpy(indexBuffer, indices.data(), indexCount * sizeof(uint32_t));
    }
    return indexCount;
}

} // namespace NorvaneEngine
