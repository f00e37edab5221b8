#version 450
// The fullscreen triangle at the far plane; the world direction of each pixel comes from the sky matrix.
layout(std140, set = 0, binding = 0) uniform SkyData {
    mat4 skyMatrix; // inverse(projection * view without translation)
} sky;

layout(location = 0) in vec3 position;
layout(location = 0) out vec4 outDirection;

void main() {
    gl_Position = vec4(position.xy, 1.0, 1.0);
    outDirection = sky.skyMatrix * vec4(position.xy, 1.0, 1.0);
}
