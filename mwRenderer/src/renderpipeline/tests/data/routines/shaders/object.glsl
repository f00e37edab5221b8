// Set 1: the per-primitive memory the render handles bind with dynamic offsets.
layout(std140, set = 1, binding = 0) uniform PerObject {
    mat4 model;
    mat4 normalMatrix;
} object;

layout(std140, set = 1, binding = 1) uniform PerView {
    mat4 mvp;
} perView;
