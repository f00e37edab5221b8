#version 450
#extension GL_GOOGLE_include_directive : require
// Keeps the edges that are steps of a slanted shape: an edge whose run along its direction ends within
// MAX_RUN - 1 pixels on both sides. Long axis-aligned edges saturate the count on a side and are left
// alone. Writes the kept edges per pixel; blocks with any get depth 1 for the last pass.
#include "cmaa_common.glsl"

#define MAX_RUN 4

layout(set = 0, binding = 1) uniform sampler2D pixelEdges;
#ifdef EDGES_R8
layout(set = 0, binding = 2, r8) uniform writeonly image2D keptEdges;
#else
layout(set = 0, binding = 2, rgba8) uniform writeonly image2D keptEdges;
#endif

uint edgesAt(ivec2 p) {
    return insideScreen(p) ? bitsOf(texelFetch(pixelEdges, p, 0).r) : 0u;
}

// Pixels beyond p in the direction step that carry the same edge bit, up to MAX_RUN.
int runLength(ivec2 p, ivec2 step, uint bit) {
    int n = 0;
    for (int i = 1; i <= MAX_RUN; ++i) {
        if ((edgesAt(p + step * i) & bit) == 0u) {
            break;
        }
        ++n;
    }
    return n;
}

bool shortRun(ivec2 p, ivec2 step, uint bit) {
    return runLength(p, step, bit) < MAX_RUN && runLength(p, -step, bit) < MAX_RUN;
}

void main() {
    bool anyKept = false;
    for (int k = 0; k < 4; ++k) {
        ivec2 p = blockPixel(k);
        if (!insideScreen(p)) {
            continue;
        }
        uint e = edgesAt(p);
        uint kept = 0u;
        kept |= ((e & EDGE_TOP) != 0u && shortRun(p, ivec2(1, 0), EDGE_TOP)) ? EDGE_TOP : 0u;
        kept |= ((e & EDGE_BOTTOM) != 0u && shortRun(p, ivec2(1, 0), EDGE_BOTTOM)) ? EDGE_BOTTOM : 0u;
        kept |= ((e & EDGE_LEFT) != 0u && shortRun(p, ivec2(0, 1), EDGE_LEFT)) ? EDGE_LEFT : 0u;
        kept |= ((e & EDGE_RIGHT) != 0u && shortRun(p, ivec2(0, 1), EDGE_RIGHT)) ? EDGE_RIGHT : 0u;
        imageStore(keptEdges, p, vec4(float(kept) / 255.0));
        anyKept = anyKept || kept != 0u;
    }
    gl_FragDepth = anyKept ? 1.0 : 0.0;
}
