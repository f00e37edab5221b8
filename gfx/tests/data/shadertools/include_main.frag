#version 450

#include "common.glsl"

layout(location = 0) out vec4 color;

void main() {
    color = vec4(commonValue(), innerValue(), 0.0, 1.0);
}
