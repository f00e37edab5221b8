#version 450
// Fills the gaps between the grid samples: both layers averaged with a ring of neighbours. The near layer
// is premultiplied and averages as it is; the far layer averages by its coverage.

layout(set = 0, binding = 0) uniform sampler2D nearImage;
layout(set = 0, binding = 1) uniform sampler2D farImage;
layout(set = 0, binding = 2) uniform FloodFillParameters {
    vec4 ring[8]; // two offsets each, in texture units
    uint ringCount;
} parameters;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outNear;
layout(location = 1) out vec4 outFar;

void main() {
    uint count = min(parameters.ringCount, 8u) * 2u;
    vec4 near = textureLod(nearImage, inUv, 0.0);
    vec4 farCenter = textureLod(farImage, inUv, 0.0);
    vec3 farSum = farCenter.rgb * farCenter.a;
    float farWeight = farCenter.a;
    for (uint i = 0u; i < count; ++i) {
        vec4 pair = parameters.ring[i / 2u];
        vec2 uv = inUv + ((i % 2u) == 0u ? pair.xy : pair.zw);
        near += textureLod(nearImage, uv, 0.0);
        vec4 far = textureLod(farImage, uv, 0.0);
        farSum += far.rgb * far.a;
        farWeight += far.a;
    }
    outNear = near / float(count + 1u);
    outFar = vec4(farWeight > 0.0 ? farSum / farWeight : farCenter.rgb, farCenter.a);
}
