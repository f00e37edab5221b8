#version 450
#extension GL_GOOGLE_include_directive : require
// Depth-only techniques (z pre-pass, shadow casters): position only.
#include "technique.glsl"
#include "object.glsl"

layout(location = 0) in vec3 inPosition;

invariant gl_Position;

void main() {
    gl_Position = perView.mvp * vec4(inPosition, 1.0);
}
