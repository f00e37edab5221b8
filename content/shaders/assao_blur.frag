#version 450
#extension GL_GOOGLE_include_directive : require
// Smooths one part's occlusion. Edge-aware: the four neighbours (two texels away with WIDE) weighted by
// the pixel's edges, so occlusion does not bleed across depth breaks. EDGE_IGNORANT: a plain box of the
// linear sampler's four bilinear taps.
#include "assao_common.glsl"

layout(set = 0, binding = 1) uniform sampler2D occlusionImage;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outOcclusion;

void main() {
    vec2 texel = assao.halfViewportPixelSize;
    vec2 center = textureLod(occlusionImage, inUv, 0.0).rg;
#ifdef EDGE_IGNORANT
    float sum = 0.0;
    sum += textureLod(occlusionImage, inUv + texel * vec2(-0.5, -0.5), 0.0).r;
    sum += textureLod(occlusionImage, inUv + texel * vec2(0.5, -0.5), 0.0).r;
    sum += textureLod(occlusionImage, inUv + texel * vec2(-0.5, 0.5), 0.0).r;
    sum += textureLod(occlusionImage, inUv + texel * vec2(0.5, 0.5), 0.0).r;
    outOcclusion = vec4(sum * 0.25, center.g, 0.0, 0.0);
#else
#ifdef WIDE
    float reach = 2.0;
#else
    float reach = 1.0;
#endif
    vec4 edges = unpackEdges(center.g);
    float l = textureLod(occlusionImage, inUv + texel * vec2(-reach, 0.0), 0.0).r;
    float r = textureLod(occlusionImage, inUv + texel * vec2(reach, 0.0), 0.0).r;
    float t = textureLod(occlusionImage, inUv + texel * vec2(0.0, -reach), 0.0).r;
    float b = textureLod(occlusionImage, inUv + texel * vec2(0.0, reach), 0.0).r;
    float sum = center.r + dot(edges, vec4(l, r, t, b));
    float weight = 1.0 + dot(edges, vec4(1.0));
    outOcclusion = vec4(sum / weight, center.g, 0.0, 0.0);
#endif
}
