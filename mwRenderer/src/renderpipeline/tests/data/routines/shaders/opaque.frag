#version 450
// White surfaces lit by the plain directional lights.
#include "technique.glsl"
#include "lights.glsl"

layout(location = 0) in vec3 inNormal;
layout(location = 0) out vec4 outColor;

void main() {
    outColor = vec4(directionalLighting(normalize(inNormal)), 1.0);
}
