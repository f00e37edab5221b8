#version 450
#extension GL_GOOGLE_include_directive : require
// Occlusion of one deinterleaved part: SAMPLE_COUNT depths around each pixel, within the effect radius
// projected to the screen, on a pattern turned and scaled per part. A sample occludes by how far it
// rises above the pixel's tangent plane (beyond the horizon threshold), fading to nothing at the effect
// radius (quadratically). Red: visibility (1 = open); green: the four depth edges for the blurs. With DEPTH_MIPS far
// samples read smaller depth levels.
#include "assao_common.glsl"

#ifndef SAMPLE_COUNT
#define SAMPLE_COUNT 6
#endif

layout(std140, set = 0, binding = 1) uniform ASSAOPerPass {
    vec4 patternRotScaleMatrices[5];
    ivec2 perPassFullResCoordOffset;
    vec2 padding;
} part;
layout(set = 0, binding = 2) uniform sampler2D depthImage;
layout(set = 0, binding = 3) uniform sampler2D normalsImage;

layout(location = 0) out vec4 outOcclusion;

float edgeOf(float center, float a, float b) {
    // Zero second difference along a plane: only a break in the surface counts as an edge.
    float deviation = abs(a + b - 2.0 * center);
    return clamp(1.3 - deviation / (0.04 * center), 0.0, 1.0);
}

void main() {
    ivec2 halfPixel = ivec2(gl_FragCoord.xy);
    ivec2 halfLast = textureSize(depthImage, 0) - 1;
    ivec2 fullPixel = min(halfPixel * 2 + part.perPassFullResCoordOffset, textureSize(normalsImage, 0) - 1);
    vec2 uv = (vec2(fullPixel) + 0.5) * assao.viewportPixelSize;

    float depth = texelFetch(depthImage, halfPixel, 0).r;
    vec3 center = viewPosition(uv, depth);
    vec3 worldNormal = texelFetch(normalsImage, fullPixel, 0).xyz * assao.normalsUnpackMul + assao.normalsUnpackAdd;
    vec3 normal = normalize(mat3(assao.normalsWorldToViewspaceMatrix) * worldNormal);

    float left = texelFetch(depthImage, clamp(halfPixel + ivec2(-1, 0), ivec2(0), halfLast), 0).r;
    float right = texelFetch(depthImage, clamp(halfPixel + ivec2(1, 0), ivec2(0), halfLast), 0).r;
    float top = texelFetch(depthImage, clamp(halfPixel + ivec2(0, -1), ivec2(0), halfLast), 0).r;
    float bottom = texelFetch(depthImage, clamp(halfPixel + ivec2(0, 1), ivec2(0), halfLast), 0).r;
    float edgeX = edgeOf(depth, left, right);
    float edgeY = edgeOf(depth, top, bottom);

    // The radius on screen, in texture units, shrunk for pixels so near that it would cover the view.
    float radius = assao.effectRadius * clamp(depth * assao.effectSamplingRadiusNearLimitRec, 0.0, 1.0);
    vec2 screenRadius = radius / (depth * assao.cameraTanHalfFOV) * 0.5;
    vec4 m = part.patternRotScaleMatrices[0];
    mat2 turn = mat2(m.x, m.y, m.z, m.w);
    vec2 halfSize = vec2(textureSize(depthImage, 0));

    float obscurance = 0.0;
    for (int k = 0; k < SAMPLE_COUNT; ++k) {
        float angle = float(k) * 2.3999632;
        float r = sqrt((float(k) + 0.5) / float(SAMPLE_COUNT));
        vec2 offset = turn * (vec2(cos(angle), sin(angle)) * r) * screenRadius;
        vec2 sampleUv = uv + offset;
#ifdef DEPTH_MIPS
        float lod = clamp(log2(max(length(offset * halfSize), 1.0)) - 2.0, 0.0, 3.0);
#else
        float lod = 0.0;
#endif
        float sampleDepth = textureLod(depthImage, sampleUv, lod).r;
        vec3 toSample = viewPosition(sampleUv, sampleDepth) - center;
        float distance = length(toSample);
        if (distance > 1e-5) {
            float rise = max(dot(normal, toSample / distance) - assao.effectHorizonAngleThreshold, 0.0);
            float reach = distance * assao.negRecEffectRadius;
            float falloff = clamp(1.0 - reach * reach, 0.0, 1.0);
            obscurance += rise * falloff;
        }
    }
    obscurance /= float(SAMPLE_COUNT);
    obscurance *= clamp(depth * assao.effectFadeOutMul + assao.effectFadeOutAdd, 0.0, 1.0);
    obscurance = min(obscurance * assao.effectShadowStrength, assao.effectShadowClamp);
    float visibility = pow(max(1.0 - obscurance, 0.0), assao.effectShadowPow);
    outOcclusion = vec4(visibility, packEdges(vec4(edgeX, edgeX, edgeY, edgeY)), 0.0, 0.0);
}
