#version 450
#include "common.glsl"

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 texcoord;

layout(location = 0) out vec3 outNormal;
layout(location = 1) out vec2 outTexcoord;

void main() {
    outNormal = normal;
    outTexcoord = texcoord;
    gl_Position = view.viewProjection * vec4(position, 1.0);
}
