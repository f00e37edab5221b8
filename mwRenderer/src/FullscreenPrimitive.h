#pragma once

// The full-screen triangle shared by the renderer's fullscreen passes and the benchmark's output blit.

namespace mwRenderer {

struct FullscreenPrimitive {
    // Position (x, y, z) and texture coordinate (u, v) of each vertex. The square (-1, -1) .. (1, 1)
    // maps to (0, 1) .. (1, 0): v grows downwards.
    float vertices[3][5];
};

// The triangle at depth 1, the far plane.
inline FullscreenPrimitive const& getPlatformSpecificFullscreenPrimitiveAtFarPlane() {
    static constexpr FullscreenPrimitive kPrimitive{{
        {-1.0f, -1.0f, 1.0f, 0.0f, 1.0f},
        {3.0f, -1.0f, 1.0f, 2.0f, 1.0f},
        {-1.0f, 3.0f, 1.0f, 0.0f, -1.0f},
    }};
    return kPrimitive;
}

} // namespace mwRenderer
