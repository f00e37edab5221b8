#version 450
#include "common.glsl"

layout(set = 1, binding = 1) uniform sampler2D albedo;

layout(location = 0) in vec2 inTexcoord;
layout(location = 1) in vec3 inNormal;
layout(location = 0) out vec4 color;

void main() {
#ifdef RECEIVES_DIRECT_LIGHTING
    float light = max(dot(normalize(inNormal), vec3(0.0, 1.0, 0.0)), 0.0);
#else
    float light = 1.0;
#endif
    color = texture(albedo, inTexcoord) * view.tint * light;
}
