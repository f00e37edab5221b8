#version 450
// Positions only, through the per-primitive matrices of set 1.

layout(std140, set = 0, binding = 0) uniform CommonTechniqueData {
    mat4 viewMatrix;
} technique;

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
