#version 450
// Copies the source image into the target. At half the source's size the linear sampler averages the
// 2x2 source texels under each target pixel.

layout(set = 0, binding = 0) uniform sampler2D sourceImage;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

void main() {
    outColor = textureLod(sourceImage, inUv, 0.0);
}
