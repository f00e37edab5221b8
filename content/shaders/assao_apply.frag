#version 450
#extension GL_GOOGLE_include_directive : require
// Gathers the parts back at full size as a colour multiplier (the blend multiplies the target by it).
// EDGE_AWARE: the pixel's own part, mixed with the mean of all parts where its surface is flat; else the
// mean of the parts (PART_COUNT of them).
#include "assao_common.glsl"

#ifndef PART_COUNT
#define PART_COUNT 4
#endif

layout(set = 0, binding = 1) uniform sampler2DArray partsImage;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

void main() {
    float mean = 0.0;
    for (int i = 0; i < PART_COUNT; ++i) {
        mean += textureLod(partsImage, vec3(inUv, float(i)), 0.0).r;
    }
    mean /= float(PART_COUNT);
    float visibility = mean;
#ifdef EDGE_AWARE
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    int own = (pixel.x & 1) + 2 * (pixel.y & 1);
    vec2 ownValue = textureLod(partsImage, vec3(inUv, float(own)), 0.0).rg;
    vec4 edges = unpackEdges(ownValue.g);
    float flatness = min(min(edges.x, edges.y), min(edges.z, edges.w));
    visibility = mix(ownValue.r, mean, flatness);
#endif
    outColor = vec4(vec3(visibility), 1.0);
}
