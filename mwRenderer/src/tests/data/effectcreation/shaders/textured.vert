#version 450
#include "common.glsl"

layout(set = 2, binding = 0) uniform Object {
    mat4 world;
} object;

layout(location = 2) in vec2 texcoord;
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;

layout(location = 0) out vec2 outTexcoord;
layout(location = 1) out vec3 outNormal;

void main() {
    outTexcoord = texcoord;
    outNormal = mat3(object.world) * normal;
    gl_Position = view.viewProjection * object.world * vec4(position, 1.0);
}
