#version 450
// Shared by the depth pre-pass and the colour passes: the same code gives both the same depth. (The Metal
// translation of this layer refuses "invariant gl_Position".)
#include "technique.glsl"
#include "object.glsl"

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;

layout(location = 0) out vec3 outNormal;

void main() {
    gl_Position = perView.mvp * vec4(position, 1.0);
    outNormal = mat3(object.normalMatrix) * normal;
}
