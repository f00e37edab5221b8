#version 450
#extension GL_GOOGLE_include_directive : require
// Depth-only techniques (z pre-pass, shadow casters): position only.
#include "technique.glsl"
#include "object.glsl"

layout(location = 0) in vec3 inPosition;

// No `invariant gl_Position`: the Metal translation targets MSL 2.0, which refuses it. The depth
// pre-pass and the lit passes compute the position with this very expression from the same
// per-view matrix, so their depths match for the EQUAL test.

void main() {
    gl_Position = perView.mvp * vec4(inPosition, 1.0);
}
