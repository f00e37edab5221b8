#version 450
#extension GL_GOOGLE_include_directive : require
// Spreads the packed block edges to one value per pixel (edge blocks only, by the depth mask).
#include "cmaa_common.glsl"

layout(early_fragment_tests) in;

layout(set = 0, binding = 1) uniform usampler2D blockEdges;
#ifdef EDGES_R8
layout(set = 0, binding = 2, r8) uniform writeonly image2D pixelEdges;
#else
layout(set = 0, binding = 2, rgba8) uniform writeonly image2D pixelEdges;
#endif

void main() {
    uvec4 v = texelFetch(blockEdges, ivec2(gl_FragCoord.xy), 0);
    uint packed = v.r | (v.g << 8);
    for (int k = 0; k < 4; ++k) {
        ivec2 p = blockPixel(k);
        if (insideScreen(p)) {
            imageStore(pixelEdges, p, vec4(float((packed >> (4 * k)) & 15u) / 255.0));
        }
    }
}
