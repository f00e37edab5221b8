#version 450
// Fullscreen passes that read an image: the triangle's position and texture coordinate. The coordinate
// comes with the mesh, (0, 0) at the top-left corner of the target and v growing downwards.

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 texcoord0;

layout(location = 0) out vec2 outUv;

void main() {
    gl_Position = vec4(position, 1.0);
    outUv = texcoord0;
}
