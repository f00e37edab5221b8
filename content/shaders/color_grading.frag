#version 450
#extension GL_GOOGLE_include_directive : require
// Colour grading through the 16 x 16 x 16 colour gradient: red along x, green along y, blue along z. A
// colour c addresses c * 15/16 + 0.5/16, so the lattice colours k/15 read their own texel.
// EXPLICIT_SRGB: the target stores encoded values, so encode here.
#include "lighting.glsl"

layout(set = 0, binding = 0) uniform sampler2D sceneColor;
layout(set = 0, binding = 1) uniform sampler3D colorGradient;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

const float kExtent = 16.0;

void main() {
    vec3 color = clamp(textureLod(sceneColor, inUv, 0.0).rgb, 0.0, 1.0);
    vec3 coordinate = color * ((kExtent - 1.0) / kExtent) + 0.5 / kExtent;
    vec3 graded = textureLod(colorGradient, coordinate, 0.0).rgb;
#ifdef EXPLICIT_SRGB
    graded = linearToSrgb(graded);
#endif
    outColor = vec4(graded, 1.0);
}
