#version 450
#extension GL_GOOGLE_include_directive : require
// Depth-only techniques of alpha-tested foliage: position and uv0.
#include "technique.glsl"
#include "object.glsl"

layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec2 inUv;

layout(location = 1) out vec2 outUv;

// No `invariant gl_Position`: the Metal translation targets MSL 2.0, which refuses it. The depth
// pre-pass and the lit passes compute the position with this very expression from the same
// per-view matrix, so their depths match for the EQUAL test.

void main() {
    gl_Position = perView.mvp * vec4(inPosition, 1.0);
    outUv = inUv * technique.assetUvScaleBias.xy + technique.assetUvScaleBias.zw;
}
