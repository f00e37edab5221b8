#version 450
// Debug interface vertices in window points: the per-object model matrix takes them to the engine's clip
// space, the depth-range matrix of binding 1 to the platform's.
#include "technique.glsl"
#include "object.glsl"

layout(std140, set = 0, binding = 1) uniform NdcTransform {
    mat4 engineToPlatform;
} ndc;

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texcoord0;
layout(location = 2) in int color0; // the four colour bytes, R first

layout(location = 0) out vec2 outUv;
layout(location = 1) out vec4 outColour;

void main() {
    outUv = texcoord0;
    outColour = unpackUnorm4x8(uint(color0));
    gl_Position = ndc.engineToPlatform * (object.model * vec4(position, 0.0, 1.0));
}
