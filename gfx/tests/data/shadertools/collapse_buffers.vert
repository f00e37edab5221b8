#version 450

layout(set = 0, binding = 0) uniform Camera {
    mat4 viewProjection;
} camera;

layout(set = 1, binding = 0) uniform Object {
    mat4 world;
} object;

layout(std430, set = 0, binding = 2) readonly buffer Skin {
    vec4 offsets[];
} skin;

layout(location = 0) in vec3 position;

void main() {
    gl_Position = camera.viewProjection * object.world * vec4(position + skin.offsets[gl_VertexIndex].xyz, 1.0);
}
