#version 450
// Unlit primitives (debug shapes): position only, placed by the per-primitive memory of set 1.
layout(std140, set = 1, binding = 0) uniform PerObject {
    mat4 model;
    mat4 normalMatrix;
} object;

layout(std140, set = 1, binding = 1) uniform PerView {
    mat4 mvp;
} perView;

layout(location = 0) in vec3 position;

void main() {
    gl_Position = perView.mvp * vec4(position, 1.0);
}
