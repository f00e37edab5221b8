#version 450
#extension GL_GOOGLE_include_directive : require
// One step of the average-luminance chain: each target pixel averages the 4 x 4 source texels under it
// with four bilinear taps. LOG_LUMINANCE (the first step) reads the scene colour and averages the
// logarithm of its luminance; later steps average the previous step's values, and the last one turns the
// mean logarithm back into a luminance.
#include "post.glsl"

layout(set = 0, binding = 0) uniform sampler2D source;

#ifdef LOG_LUMINANCE
layout(std140, set = 0, binding = 1) uniform SourceSize {
    vec4 size; // width, height, 1 / width, 1 / height of the source
} chain;
#else
layout(std140, set = 0, binding = 1) uniform SourceSize {
    vec4 size;
    uint isLast; // 1 in the last step of the chain
} chain;
#endif

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outValue;

float tap(vec2 uv) {
#ifdef LOG_LUMINANCE
    // The log of each of the 2 x 2 texels the tap blends, not the log of their blend.
    vec2 texel = chain.size.zw;
    vec2 centre = uv - 0.5 * texel;
    float sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        vec2 offset = vec2(float(i & 1), float(i >> 1)) * texel;
        sum += log(max(luminance(textureLod(source, centre + offset, 0.0).rgb), 1e-4));
    }
    return sum * 0.25;
#else
    return textureLod(source, uv, 0.0).r;
#endif
}

void main() {
    vec2 texel = chain.size.zw;
    float sum = tap(inUv + vec2(-1.0, -1.0) * texel) + tap(inUv + vec2(1.0, -1.0) * texel) +
                tap(inUv + vec2(-1.0, 1.0) * texel) + tap(inUv + vec2(1.0, 1.0) * texel);
    float value = sum * 0.25;
#ifndef LOG_LUMINANCE
    if (chain.isLast != 0u) {
        value = exp(value);
    }
#endif
    outValue = vec4(value, 0.0, 0.0, 1.0);
}
