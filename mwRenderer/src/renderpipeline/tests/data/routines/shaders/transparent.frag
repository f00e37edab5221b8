#version 450
// A half-transparent red (TINT_RED) or blue (TINT_BLUE) surface, scaled by the plain directional lights.
#include "technique.glsl"
#include "lights.glsl"

#if defined(TINT_RED)
const vec3 kTint = vec3(1.0, 0.0, 0.0);
#elif defined(TINT_BLUE)
const vec3 kTint = vec3(0.0, 0.0, 1.0);
#else
const vec3 kTint = vec3(1.0);
#endif

layout(location = 0) in vec3 inNormal;
layout(location = 0) out vec4 outColor;

void main() {
    outColor = vec4(kTint * directionalLighting(normalize(inNormal)), 0.5);
}
