#version 450
// Depth only: the shadow pass binds the frustum's caster matrix times the model matrix at set 1,
// binding 1, and the frustum's technique data at set 0, binding 0.

layout(std140, set = 0, binding = 0) uniform CommonTechniqueData {
    mat4 viewMatrix;
    mat4 projectionMatrix;
    mat4 viewProjectionMatrix;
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
