#version 450
// The light-ray mask: the colour where nothing lies in front of the light's depth (the open sky around
// the sun), black elsewhere.

layout(set = 0, binding = 0) uniform sampler2D depthImage;
layout(set = 0, binding = 1) uniform sampler2D colorImage;
layout(set = 0, binding = 2) uniform MaskParameters {
    float lightDepth;
} parameters;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

void main() {
    float depth = textureLod(depthImage, inUv, 0.0).r;
    vec3 color = textureLod(colorImage, inUv, 0.0).rgb;
    outColor = vec4(depth >= parameters.lightDepth ? color : vec3(0.0), 1.0);
}
