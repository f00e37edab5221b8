#version 450
// Plain white.

layout(std140, set = 0, binding = 0) uniform CommonTechniqueData {
    mat4 viewMatrix;
} technique;

layout(location = 0) out vec4 outColor;

void main() {
    outColor = vec4(1.0);
}
