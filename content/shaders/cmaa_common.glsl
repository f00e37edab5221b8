// The constant record of the anti-aliasing passes (set 0, binding 0) and what they share. Each fragment
// of the half-size passes stands for the 2x2 pixel block at twice its coordinate. Edge bits of a pixel:
// 1 left, 2 top, 4 right, 8 bottom.

layout(std140, set = 0, binding = 0) uniform CMAAConstants {
    vec4 lumaWeights;
    float colorThreshold;
    float reserved0;
    float nonDominantEdgeRemoval;
    float reserved1;
    vec2 oneOverScreenSize;
    uvec2 screenSize;
} cmaa;

const uint EDGE_LEFT = 1u;
const uint EDGE_TOP = 2u;
const uint EDGE_RIGHT = 4u;
const uint EDGE_BOTTOM = 8u;

ivec2 blockPixel(int k) {
    return ivec2(gl_FragCoord.xy) * 2 + ivec2(k & 1, k >> 1);
}

bool insideScreen(ivec2 p) {
    return all(greaterThanEqual(p, ivec2(0))) && all(lessThan(p, ivec2(cmaa.screenSize)));
}

// Bits stored in the red channel of an 8-bit unorm image.
uint bitsOf(float stored) {
    return uint(stored * 255.0 + 0.5);
}
