#version 450
// Averages the source texels under each target pixel with four bilinear taps a quarter of a target texel
// from its centre: at a third of the source size they cover about its 3 x 3 block.

layout(set = 0, binding = 0) uniform sampler2D source;

layout(std140, set = 0, binding = 1) uniform TargetSize {
    vec4 size; // width, height, 1 / width, 1 / height of the target
} target;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

void main() {
    vec2 h = 0.25 * target.size.zw;
    outColor = 0.25 * (textureLod(source, inUv + vec2(-h.x, -h.y), 0.0) + textureLod(source, inUv + vec2(h.x, -h.y), 0.0) +
                       textureLod(source, inUv + vec2(-h.x, h.y), 0.0) + textureLod(source, inUv + vec2(h.x, h.y), 0.0));
}
