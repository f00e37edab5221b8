#version 450
// The fullscreen triangle with its texture coordinates.
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 texcoord;

layout(location = 0) out vec2 outUv;

void main() {
    outUv = texcoord;
    gl_Position = vec4(position, 1.0);
}
