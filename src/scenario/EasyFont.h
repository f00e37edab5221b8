#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

// The segment font of the on-screen debug text. Each glyph is a set of axis-aligned segments, one unit
// thick, on a grid 12 units per line; every segment becomes one quad of four vertices of six floats
// (x, y, z, red, green, blue), 96 bytes. Corners are written negated, (-x, -y, 0): the text grows
// towards -x and -y from its start point.

// Lays the text out at (x, y) into the vertex buffer of the given size in bytes and returns the number
// of triangles written (two per quad). A newline starts the next line 12 units further; a quad that
// does not fit is left out, and so is every character without a glyph (codes below 32 other than the
// newline, and above 126). A null colour writes white.
int mw_easy_font_print(float x, float y, char* text, float* color, void* vertex_buffer, int vbuf_size);

// One run of segment bytes of one glyph from x, y: horizontal segments, or vertical ones when vertical
// is not 0. Writes whole quads from offset (bytes) while they fit in vbuf_size and returns the new offset.
int mw_easy_font_draw_segs(float x, float y, unsigned char* segs, int num_segs, int vertical, float* color,
                           char* vbuf, int vbuf_size, int offset);

namespace NorvaneEngine {

// Floats of vertex data a text of maxLength characters is given: 45 vertices per character, enough for
// the glyph with the most segments (X, 11 quads).
constexpr uint64_t kDebugTextFloatsPerCharacter = 270;
// Indices per character of the index buffer: those of the letter G (5 quads).
constexpr uint64_t kDebugTextIndicesPerCharacter = 30;

// The text's height in font units: 12 per newline, and 12 more for a last line without one.
int debugTextHeight(const std::string& text);

// The debug text's layout at (x, y): the vertex array resized to the floats of maxLength characters
// (unused ones 0), and two triangles per quad in the index array. Returns the number of triangles.
int layoutDebugText(const std::string& text, uint64_t maxLength, const glm::vec3& colour, float x, float y,
                    std::vector<float>& vertices, std::vector<uint32_t>& indices);

// Copies the arrays into the two buffers, each cut to whole quads that fit its byte size. Returns the
// number of indices copied: the number to draw.
uint64_t copyDebugTextBuffers(const std::vector<float>& vertices, const std::vector<uint32_t>& indices,
                              void* vertexBuffer, uint64_t vertexBytes, void* indexBuffer,
                              uint64_t indexBytes);

} // namespace NorvaneEngine
