#version 450
// The source image scaled by a multiplier; the pass adds it onto its target.

layout(set = 0, binding = 0) uniform sampler2D source;

layout(std140, set = 0, binding = 1) uniform Multiplier {
    float value;
} multiplier;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

void main() {
    outColor = vec4(textureLod(source, inUv, 0.0).rgb * multiplier.value, 0.0);
}
