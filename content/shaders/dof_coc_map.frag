#version 450
// Circle of confusion per pixel from the depth: red the near field (1 before the near range, 0 after it),
// green the far field (0 before the far range, 1 beyond it).

layout(set = 0, binding = 0) uniform sampler2D depthImage;
layout(set = 0, binding = 1) uniform CoCParameters {
    vec2 depthUnpack; // view distance = x / (y - depth)
    float nearScale;
    float nearOffset;
    float farScale;
    float farOffset;
} parameters;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outCoC;

void main() {
    float depth = textureLod(depthImage, inUv, 0.0).r;
    float distance = parameters.depthUnpack.x / max(parameters.depthUnpack.y - depth, 1e-7);
    float nearCoC = clamp((distance + parameters.nearOffset) * parameters.nearScale, 0.0, 1.0);
    float farCoC = clamp((distance + parameters.farOffset) * parameters.farScale, 0.0, 1.0);
    outCoC = vec4(nearCoC, farCoC, 0.0, 0.0);
}
