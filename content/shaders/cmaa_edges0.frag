#version 450
#extension GL_GOOGLE_include_directive : require
// Luma edges of each pixel of the block against its four neighbours, packed 4 bits per pixel into the
// block's integer target; the colour is copied for the blend pass. Blocks with any edge get depth 1, the
// others depth 0, so that the later passes visit edge blocks only.
#include "cmaa_common.glsl"

layout(set = 0, binding = 1) uniform sampler2D colorImage;
layout(set = 0, binding = 2, rgba8) uniform writeonly image2D colorCopy;

layout(location = 0) out uvec4 outEdges;

float lumaAt(ivec2 p) {
    p = clamp(p, ivec2(0), ivec2(cmaa.screenSize) - 1);
    return dot(texelFetch(colorImage, p, 0).rgb, cmaa.lumaWeights.rgb);
}

void main() {
    uint packed = 0u;
    for (int k = 0; k < 4; ++k) {
        ivec2 p = blockPixel(k);
        if (!insideScreen(p)) {
            continue;
        }
        imageStore(colorCopy, p, texelFetch(colorImage, p, 0));
        float c = lumaAt(p);
        uint e = 0u;
        e |= (p.x > 0 && abs(c - lumaAt(p + ivec2(-1, 0))) > cmaa.colorThreshold) ? EDGE_LEFT : 0u;
        e |= (p.y > 0 && abs(c - lumaAt(p + ivec2(0, -1))) > cmaa.colorThreshold) ? EDGE_TOP : 0u;
        e |= (p.x + 1 < int(cmaa.screenSize.x) && abs(c - lumaAt(p + ivec2(1, 0))) > cmaa.colorThreshold) ? EDGE_RIGHT : 0u;
        e |= (p.y + 1 < int(cmaa.screenSize.y) && abs(c - lumaAt(p + ivec2(0, 1))) > cmaa.colorThreshold) ? EDGE_BOTTOM : 0u;
        packed |= e << (4 * k);
    }
    outEdges = uvec4(packed & 255u, packed >> 8, 0u, 0u);
    gl_FragDepth = packed != 0u ? 1.0 : 0.0;
}
