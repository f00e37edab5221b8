#version 450
#extension GL_GOOGLE_include_directive : require
// The next smaller depth level of each of the four parts: of each 2x2 block the depth nearest to the
// block's mean, so that depth edges are not smeared into depths that exist nowhere.
#include "assao_common.glsl"

layout(set = 0, binding = 1) uniform sampler2D part0;
layout(set = 0, binding = 2) uniform sampler2D part1;
layout(set = 0, binding = 3) uniform sampler2D part2;
layout(set = 0, binding = 4) uniform sampler2D part3;

layout(location = 0) out vec4 outPart0;
layout(location = 1) out vec4 outPart1;
layout(location = 2) out vec4 outPart2;
layout(location = 3) out vec4 outPart3;

float reduce(sampler2D image) {
    ivec2 last = textureSize(image, 0) - 1;
    ivec2 base = ivec2(gl_FragCoord.xy) * 2;
    float d[4];
    d[0] = texelFetch(image, min(base, last), 0).r;
    d[1] = texelFetch(image, min(base + ivec2(1, 0), last), 0).r;
    d[2] = texelFetch(image, min(base + ivec2(0, 1), last), 0).r;
    d[3] = texelFetch(image, min(base + ivec2(1, 1), last), 0).r;
    float mean = (d[0] + d[1] + d[2] + d[3]) * 0.25;
    float best = d[0];
    for (int i = 1; i < 4; ++i) {
        if (abs(d[i] - mean) < abs(best - mean)) {
            best = d[i];
        }
    }
    return best;
}

void main() {
    outPart0 = vec4(reduce(part0));
    outPart1 = vec4(reduce(part1));
    outPart2 = vec4(reduce(part2));
    outPart3 = vec4(reduce(part3));
}
