#version 450
#extension GL_GOOGLE_include_directive : require
// Splits the depth into half-size parts: part i holds the view depth of the full-size pixels at offset
// (i mod 2, i / 2) of each 2x2 block (parts 0 and 1 only when two parts are made).
#include "assao_common.glsl"

layout(set = 0, binding = 1) uniform sampler2D depthImage;

layout(location = 0) out vec4 outPart0;
layout(location = 1) out vec4 outPart1;
#ifdef FOUR_PARTS
layout(location = 2) out vec4 outPart2;
layout(location = 3) out vec4 outPart3;
#endif

float partDepth(ivec2 offset) {
    ivec2 pixel = min(ivec2(gl_FragCoord.xy) * 2 + offset, textureSize(depthImage, 0) - 1);
    return viewDepthFromDeviceDepth(texelFetch(depthImage, pixel, 0).r);
}

void main() {
    outPart0 = vec4(partDepth(ivec2(0, 0)));
    outPart1 = vec4(partDepth(ivec2(1, 0)));
#ifdef FOUR_PARTS
    outPart2 = vec4(partDepth(ivec2(0, 1)));
    outPart3 = vec4(partDepth(ivec2(1, 1)));
#endif
}
