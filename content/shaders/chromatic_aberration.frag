#version 450
// Chromatic aberration: each channel is read from the image scaled about its centre by one plus its
// parameter, so a positive parameter pulls that channel's picture towards the centre and a negative one
// pushes it outwards (red, green, blue: x, y, z of the parameters).

layout(set = 0, binding = 0) uniform sampler2D sceneColor;

layout(std140, set = 0, binding = 1) uniform Aberration {
    vec4 scale; // xyz: per channel; w unused
} aberration;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

vec2 channelUv(float s) {
    return vec2(0.5) + (inUv - vec2(0.5)) * (1.0 + s);
}

void main() {
    float r = textureLod(sceneColor, channelUv(aberration.scale.x), 0.0).r;
    float g = textureLod(sceneColor, channelUv(aberration.scale.y), 0.0).g;
    float b = textureLod(sceneColor, channelUv(aberration.scale.z), 0.0).b;
    outColor = vec4(r, g, b, 1.0);
}
