#version 450
#extension GL_GOOGLE_include_directive : require
// The bloom's luminance gate at half size: the colour is kept in proportion to where its luminance lies
// between the gate's low and high values (none below low, all above high).
#include "post.glsl"

layout(set = 0, binding = 0) uniform sampler2D sceneColor;

layout(std140, set = 0, binding = 1) uniform Gate {
    vec2 lowHigh;
} gate;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

void main() {
    vec3 color = textureLod(sceneColor, inUv, 0.0).rgb;
    float low = gate.lowHigh.x;
    float width = guardedDivisor(gate.lowHigh.y - low);
    float kept = clamp((luminance(color) - low) / width, 0.0, 1.0);
    outColor = vec4(color * kept, 1.0);
}
