#version 450
#extension GL_GOOGLE_include_directive : require
// Every geometry pass of the scene test: z-prepass, shadow casters, lit opaque and translucent surfaces.
// One vertex stage for all of them gives the prepass and the opaque pass the same depth. technique.glsl
// and object.glsl are the product's (content/shaders, on the include path through the chain effects).
#include "technique.glsl"
#include "object.glsl"

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;

layout(location = 0) out vec3 outWorldPosition;
layout(location = 1) out vec3 outNormal;

void main() {
    gl_Position = perView.mvp * vec4(position, 1.0);
    outWorldPosition = (object.model * vec4(position, 1.0)).xyz;
    outNormal = mat3(object.normalMatrix) * normal;
}
