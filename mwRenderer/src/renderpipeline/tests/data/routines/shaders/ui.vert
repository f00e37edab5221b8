#version 450
// UI primitives: the model matrix places the unit cube in the engine's clip space directly (z from -1 to
// 1); the depth-range matrix of binding 1 takes it to the platform's.
#include "technique.glsl"
#include "object.glsl"

layout(std140, set = 0, binding = 1) uniform NdcTransform {
    mat4 engineToPlatform;
} ndc;

layout(location = 0) in vec3 position;

void main() {
    gl_Position = ndc.engineToPlatform * (object.model * vec4(position, 1.0));
}
