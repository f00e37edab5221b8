#version 450
#extension GL_GOOGLE_include_directive : require
// Blended surfaces (glass, frosted panels) and blended foliage (ALPHA_TEST) of the medium pipeline, lit
// like its opaque surfaces. The high-end pipeline draws the alpha-tested foliage in its opaque pass:
// GBUFFER_OUTPUTS gives it that pass's normal and indirect-light targets.
#include "technique.glsl"
#include "lighting.glsl"

layout(location = 0) in vec3 inWorldPosition;
layout(location = 1) in vec2 inUv;
layout(location = 2) in vec3 inNormal;
layout(location = 3) in vec4 inTangent;

#include "clustered_lighting.glsl"

#ifdef ALPHA_TEST
layout(set = 2, binding = 0) uniform sampler2D alphaMask; // r: coverage
layout(set = 2, binding = 1) uniform sampler2D albedoMap;
#else
layout(set = 2, binding = 0) uniform sampler2D albedoMap; // a: opacity
layout(set = 2, binding = 1) uniform sampler2D normalMap;
layout(set = 2, binding = 2) uniform sampler2D roughnessMap;
#endif

layout(location = 0) out vec4 outColor;
#ifdef GBUFFER_OUTPUTS
layout(location = 1) out vec4 outNormal;
layout(location = 2) out vec4 outIndirect;
#endif

void main() {
    vec3 n = normalize(inNormal);
    vec3 v = normalize(technique.cameraPosition.xyz - inWorldPosition);
#ifdef ALPHA_TEST
    if (texture(alphaMask, inUv).r < 0.5) {
        discard;
    }
    vec3 albedo = texture(albedoMap, inUv).rgb;
    vec3 indirect = ambientLight(n, albedo, 0.6);
    vec3 color = shadeClustered(inWorldPosition, n, v, albedo, 0.8, 0.0) + indirect;
    outColor = vec4(color, 1.0);
#ifdef GBUFFER_OUTPUTS
    outNormal = vec4(n * 0.5 + 0.5, 1.0);
    outIndirect = vec4(indirect, 1.0);
#endif
#else
    vec4 albedo = texture(albedoMap, inUv);
    n = perturbNormal(n, inTangent, texture(normalMap, inUv).xyz);
    float roughness = texture(roughnessMap, inUv).r;
    vec3 color = shadeClustered(inWorldPosition, n, v, albedo.rgb, roughness, 0.0) + ambientLight(n, albedo.rgb, 0.6);
    float fresnel = pow(1.0 - max(dot(n, v), 0.0), 5.0);
    outColor = vec4(color, mix(albedo.a, 1.0, fresnel));
#endif
}
