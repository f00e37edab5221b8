#version 450
#extension GL_GOOGLE_include_directive : require
// Translucent surfaces of the high-end pipeline (glass): the scene behind is read from the translucent
// routine's colour chain (level 0 at half the render size, each further level half the one before,
// blurred), the blurrier the rougher the glass, and the surface is lit like the opaque ones on top. The
// routine draws lit translucent surfaces without blending, so the colour written is final.
#include "technique.glsl"
#include "lighting.glsl"

layout(location = 0) in vec3 inWorldPosition;
layout(location = 1) in vec2 inUv;
layout(location = 2) in vec3 inNormal;
layout(location = 3) in vec4 inTangent;

#include "clustered_lighting.glsl"

layout(set = 0, binding = 11) uniform sampler2D sceneChain;
layout(std140, set = 0, binding = 12) uniform SceneChainLevels {
    uint levelCount;
} sceneChainLevels;

layout(set = 2, binding = 0) uniform sampler2D albedoMap; // a: opacity
layout(set = 2, binding = 1) uniform sampler2D normalMap;
layout(set = 2, binding = 2) uniform sampler2D roughnessMap;

layout(location = 0) out vec4 outColor;

void main() {
    vec3 n = normalize(inNormal);
    vec3 v = normalize(technique.cameraPosition.xyz - inWorldPosition);
    vec4 albedo = texture(albedoMap, inUv);
    n = perturbNormal(n, inTangent, texture(normalMap, inUv).xyz);
    float roughness = texture(roughnessMap, inUv).r;

    // Level 0 of the chain covers the screen at half resolution.
    vec2 chainSize = vec2(textureSize(sceneChain, 0)) * 2.0;
    vec2 screenUv = gl_FragCoord.xy / max(chainSize, vec2(1.0));
    float lastLevel = float(max(sceneChainLevels.levelCount, 1u) - 1u);
    vec3 behind = textureLod(sceneChain, screenUv, clamp(roughness * 4.0, 0.0, lastLevel)).rgb;

    vec3 lit = shadeClustered(inWorldPosition, n, v, albedo.rgb, roughness, 0.0) + ambientLight(n, albedo.rgb, 0.6);
    float fresnel = pow(1.0 - max(dot(n, v), 0.0), 5.0);
    float cover = mix(albedo.a, 1.0, fresnel);
    outColor = vec4(mix(behind * albedo.rgb * 1.6, lit, cover), 1.0);
}
