// Set 1: per-primitive memory written by the render handles.
layout(std140, set = 1, binding = 0) uniform PerObject {
    mat4 model;
    mat4 normalMatrix;
} object;

// Model-view-projection (the caster matrix times the model matrix in the shadow pass).
layout(std140, set = 1, binding = 1) uniform PerView {
    mat4 mvp;
} perView;
