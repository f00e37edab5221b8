/*
 * Flattens one ImGui frame into a single vertex array, a single index array and a flat list of
 * draw commands. convertDrawData walks the draw lists in order and appends each list's vertices
 * and widened indices behind those already taken. Every command gets the vertex base of its list
 * and a running index offset, while clampScissor fits its clip rectangle to the target. No state
 * is kept between calls.
 */
#include "ui/DrawDataConversion.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mwUI {

// The vertices are copied as raw bytes, so the build must stop if ImDrawVert has another size.
static_assert(sizeof(ImDrawVert) == kUIVertexSize, "the engine's UI vertex layout is 20 bytes");

mwGfx::MwRect2D clampScissor(float x0, float y0, float x1, float y1, glm::uvec2 targetSize) {
    auto clampTo = [](float v, std::uint32_t limit) {
        if (!(v > 0.0f)) { // also NaN
            return 0.0f;
        }
        return std::min(std::trunc(v), float(limit));
    };
    float const left = clampTo(x0, targetSize.x);
    float const top = clampTo(y0, targetSize.y);
    // Holding right at or above left keeps the width from going negative before the unsigned cast;
    // an inverted or off-target rectangle ends up empty. With a target 100 wide, x0 = 10.7 and x1
    // = 130 give left 10, right 100 and width 90.
    float const right = std::max(left, clampTo(x1, targetSize.x));
    float const bottom = std::max(top, clampTo(y1, targetSize.y));
    mwGfx::MwRect2D rect;
    rect.x = std::int32_t(left);
    rect.y = std::int32_t(top);
    rect.width = std::uint32_t(right - left);
    rect.height = std::uint32_t(bottom - top);
    return rect;
}

UIDrawBatch convertDrawData(ImDrawData const& data, glm::uvec2 targetSize, std::uint64_t vertexCapacity,
                            std::uint64_t indexCapacity) {
    UIDrawBatch batch;
    // Byte capacities become whole elements, rounded down: 50 bytes hold 2 vertices.
    std::uint64_t const maxVertices = vertexCapacity / kUIVertexSize;
    std::uint64_t const maxIndices = indexCapacity / sizeof(std::uint32_t);
    batch.vertices.reserve(std::min<std::uint64_t>(std::uint64_t(std::max(data.TotalVtxCount, 0)), maxVertices) *
                           kUIVertexSize);
    batch.indices.reserve(std::min<std::uint64_t>(std::uint64_t(std::max(data.TotalIdxCount, 0)), maxIndices));
    std::uint64_t vertexBase = 0;
    std::uint64_t indexOffset = 0;
    for (int l = 0; l < data.CmdListsCount; ++l) {
        ImDrawList const* list = data.CmdLists[l];
        std::uint64_t const vertexCount = std::uint64_t(list->VtxBuffer.Size);
        std::uint64_t const indexCount = std::uint64_t(list->IdxBuffer.Size);
        // A list is taken whole or not at all. Skipping leaves both running offsets untouched, so
        // a later, smaller list can still fit.
        if (vertexBase + vertexCount > maxVertices || indexOffset + indexCount > maxIndices) {
            ++batch.droppedLists;
            continue;
        }
        std::size_t const byteStart = batch.vertices.size();
        batch.vertices.resize(byteStart + vertexCount * kUIVertexSize);
        if (vertexCount > 0) {
            std::memcpy(batch.vertices.data() + byteStart, list->VtxBuffer.Data, vertexCount * kUIVertexSize);
        }
        // The library's indices are 16-bit; the GPU reads 32-bit ones.
        for (std::uint64_t i = 0; i < indexCount; ++i) {
            batch.indices.push_back(std::uint32_t(list->IdxBuffer.Data[i]));
        }
        // The commands of a list use its indices one after another: with indexOffset 30, commands
        // of 6 and 12 indices start at 30 and 36.
        std::uint64_t listIndex = indexOffset;
        for (int c = 0; c < list->CmdBuffer.Size; ++c) {
            ImDrawCmd const& cmd = list->CmdBuffer.Data[c];
            UIDrawCommand command;
            command.vertexBase = vertexBase;
            command.indexOffset = listIndex;
            command.scissor = clampScissor(cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w,
                                           targetSize);
            // A fully clipped command stays in the batch with count 0, but listIndex still
            // advances by its ElemCount, or the commands after it would read the wrong indices.
            command.indexCount =
                (command.scissor.width == 0 || command.scissor.height == 0) ? 0 : cmd.ElemCount;
            command.textureId = cmd.TextureId;
            batch.commands.push_back(command);
            listIndex += cmd.ElemCount;
        }
        indexOffset += indexCount;
        vertexBase += vertexCount;
    }
    return batch;
}

} // namespace mwUI
