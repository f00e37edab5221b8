#version 450
#include "lighting.glsl"

layout(location = 0) in vec3 inNormal;
layout(location = 1) in vec2 inTexcoord;
layout(location = 0) out vec4 outColor;

layout(set = 1, binding = 0) uniform sampler2D albedo;

void main() {
    outColor = texture(albedo, inTexcoord) * vec4(shade(normalize(inNormal)), 1.0);
}
