#version 450
#extension GL_GOOGLE_include_directive : require
// Filmic tonemapping of the linear scene colour. The colour is scaled by the exposure (the luminance
// key; with AVERAGE_LUMINANCE blended towards key / average luminance by the auto-exposure ratio), put
// through the curve  F(x) = (x (a x + c b) + d e) / (x (a x + b) + d f) - e / f  and divided by F of the
// white scale, so that the white scale maps to 1. The target encodes the result.
#include "post.glsl"

layout(set = 0, binding = 0) uniform sampler2D sceneColor;

layout(std140, set = 0, binding = 1) uniform TonemapParameters {
    float luminanceKey;
    float whiteScale;
    float shoulderStrength; // a
    float linearStrength;   // b
    float linearAngle;      // c
    float toeStrength;      // d
    float toeNumerator;     // e
    float toeDenominator;   // f
    float autoExposureRatio;
    float reserved0;
    float reserved1;
    float reserved2;
} tonemap;

#ifdef AVERAGE_LUMINANCE
layout(set = 0, binding = 2) uniform sampler2D averageLuminance; // 1 x 1 or more; r: the average
#endif

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

vec3 filmic(vec3 x) {
    float a = tonemap.shoulderStrength;
    float b = tonemap.linearStrength;
    float c = tonemap.linearAngle;
    float d = tonemap.toeStrength;
    float e = tonemap.toeNumerator;
    float f = guardedDivisor(tonemap.toeDenominator);
    vec3 denominator = x * (a * x + b) + d * f;
    denominator = mix(denominator, vec3(kMinimumDivisor), lessThan(abs(denominator), vec3(kMinimumDivisor)));
    return (x * (a * x + c * b) + d * e) / denominator - e / f;
}

void main() {
    vec3 color = max(textureLod(sceneColor, inUv, 0.0).rgb, vec3(0.0));
    float exposure = tonemap.luminanceKey;
#ifdef AVERAGE_LUMINANCE
    float average = max(textureLod(averageLuminance, vec2(0.5), 0.0).r, kMinimumDivisor);
    exposure = mix(exposure, tonemap.luminanceKey / average, clamp(tonemap.autoExposureRatio, 0.0, 1.0));
#endif
    vec3 mapped = filmic(color * exposure) / guardedDivisor(filmic(vec3(tonemap.whiteScale)).r);
    outColor = vec4(clamp(mapped, 0.0, 1.0), 1.0);
}
