#version 450

#include "does_not_exist.glsl"

layout(location = 0) out vec4 color;

void main() {
    color = vec4(1.0);
}
