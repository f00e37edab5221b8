#version 450
#extension GL_GOOGLE_include_directive : require
// Blends each pixel with its neighbours across its kept edges, a quarter per edge, and writes the result
// (blocks with kept edges only, by the depth mask). Pixels without kept edges are not written.
#include "cmaa_common.glsl"

layout(early_fragment_tests) in;

layout(set = 0, binding = 1) uniform sampler2D keptEdges;
layout(set = 0, binding = 2) uniform sampler2D pixelEdges;
layout(set = 0, binding = 3, rgba8) uniform writeonly image2D result;
layout(set = 0, binding = 4) uniform sampler2D colorCopy;

vec4 colorAt(ivec2 p) {
    return texelFetch(colorCopy, clamp(p, ivec2(0), ivec2(cmaa.screenSize) - 1), 0);
}

void main() {
    for (int k = 0; k < 4; ++k) {
        ivec2 p = blockPixel(k);
        if (!insideScreen(p)) {
            continue;
        }
        // Only edges the detection found can be kept.
        uint kept = bitsOf(texelFetch(keptEdges, p, 0).r) &
                    bitsOf(textureLod(pixelEdges, (vec2(p) + 0.5) * cmaa.oneOverScreenSize, 0.0).r);
        if (kept == 0u) {
            continue;
        }
        vec4 own = colorAt(p);
        vec3 sum = vec3(0.0);
        float share = 0.0;
        if ((kept & EDGE_LEFT) != 0u) { sum += colorAt(p + ivec2(-1, 0)).rgb; share += 0.25; }
        if ((kept & EDGE_TOP) != 0u) { sum += colorAt(p + ivec2(0, -1)).rgb; share += 0.25; }
        if ((kept & EDGE_RIGHT) != 0u) { sum += colorAt(p + ivec2(1, 0)).rgb; share += 0.25; }
        if ((kept & EDGE_BOTTOM) != 0u) { sum += colorAt(p + ivec2(0, 1)).rgb; share += 0.25; }
        imageStore(result, p, vec4(own.rgb * (1.0 - share) + sum * 0.25, own.a));
    }
}
