#pragma once

// ImGui's draw data as the engine draws it: one vertex array, 32-bit indices relative to the first vertex
// of their draw list, and per draw command its vertex base, index offset, count, scissor rectangle and
// texture id. Kept free of the device so that it can be checked on its own.

#include "gfx/CommandBundle.h"

#include <glm/vec2.hpp>

#include <cstdint>
#include <vector>

struct ImDrawData;

namespace mwUI {

struct UIDrawCommand {
    std::uint64_t vertexBase = 0;
    std::uint64_t indexOffset = 0;
    std::uint64_t indexCount = 0; // 0 when the scissor rectangle is empty
    mwGfx::MwRect2D scissor;
    void* textureId = nullptr;
};

struct UIDrawBatch {
    std::vector<std::uint8_t> vertices; // 20 bytes a vertex
    std::vector<std::uint32_t> indices;
    std::vector<UIDrawCommand> commands;
    std::uint64_t droppedLists = 0; // draw lists left out because they did not fit
};

constexpr std::uint64_t kUIVertexSize = 20;

// The clip rectangle (x0, y0, x1, y1 in target pixels) truncated to whole pixels and clamped to the target.
mwGfx::MwRect2D clampScissor(float x0, float y0, float x1, float y1, glm::uvec2 targetSize);

// Converts draw data whose clip rectangles are already in target pixels. Whole draw lists that would take
// the vertices or indices past the capacities (in bytes) are left out.
UIDrawBatch convertDrawData(ImDrawData const& data, glm::uvec2 targetSize, std::uint64_t vertexCapacity,
                            std::uint64_t indexCapacity);

} // namespace mwUI
