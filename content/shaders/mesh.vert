#version 450
#extension GL_GOOGLE_include_directive : require
// Standard mesh vertex stage: position, uv0, normal, tangent.
#include "technique.glsl"
#include "object.glsl"

layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec2 inUv;
layout(location = 2) in vec3 inNormal;
layout(location = 3) in vec4 inTangent;

layout(location = 0) out vec3 outWorldPosition;
layout(location = 1) out vec2 outUv;
layout(location = 2) out vec3 outNormal;
layout(location = 3) out vec4 outTangent;

// No `invariant gl_Position`: the Metal translation targets MSL 2.0, which refuses it. The depth
// pre-pass and the lit passes compute the position with this very expression from the same
// per-view matrix, so their depths match for the EQUAL test.

void main() {
    gl_Position = perView.mvp * vec4(inPosition, 1.0);
    outWorldPosition = (object.model * vec4(inPosition, 1.0)).xyz;
    outUv = inUv * technique.assetUvScaleBias.xy + technique.assetUvScaleBias.zw;
    outNormal = mat3(object.normalMatrix) * inNormal;
    outTangent = vec4(mat3(object.model) * inTangent.xyz, inTangent.w);
}
