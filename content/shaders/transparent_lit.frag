#version 450
#extension GL_GOOGLE_include_directive : require
// Blended surfaces (glass, frosted panels) and alpha-tested foliage (ALPHA_TEST), lit by the
// light array of the pipeline's light handler.
#include "technique.glsl"
#include "lighting.glsl"

struct Light {
    vec4 positionRadius;
    vec3 negatedDirection;
    float falloffInner;
    vec3 intensity;
    float falloffOuter;
};

layout(std140, set = 0, binding = 1) uniform LightParameters {
    uvec4 plainCounts;  // point, spot, directional
    uvec4 shadowCounts; // point, spot, directional
    uvec4 tiles;
    uvec4 tileStrides;
} lightParameters;

layout(std140, set = 0, binding = 2) uniform LightArray {
    Light lights[256];
} lightArray;

#ifdef ALPHA_TEST
layout(set = 2, binding = 0) uniform sampler2D alphaMask; // r: coverage
layout(set = 2, binding = 1) uniform sampler2D albedoMap;
#else
layout(set = 2, binding = 0) uniform sampler2D albedoMap; // a: opacity
layout(set = 2, binding = 1) uniform sampler2D normalMap;
layout(set = 2, binding = 2) uniform sampler2D roughnessMap;
#endif

layout(location = 0) in vec3 inWorldPosition;
layout(location = 1) in vec2 inUv;
layout(location = 2) in vec3 inNormal;
layout(location = 3) in vec4 inTangent;

layout(location = 0) out vec4 outColor;

const uint kPoint = 0u;
const uint kSpot = 1u;
const uint kDirectional = 2u;

vec3 shadeArrayLight(uint index, uint type, vec3 n, vec3 v, vec3 albedo, float roughness, float metalness) {
    Light light = lightArray.lights[index];
    vec3 l = light.negatedDirection;
    float attenuation = 1.0;
    if (type != kDirectional) {
        vec3 toLight = light.positionRadius.xyz - inWorldPosition;
        float dist = length(toLight);
        l = toLight / max(dist, 1e-4);
        float falloff = clamp(1.0 - dist / max(light.positionRadius.w, 1e-4), 0.0, 1.0);
        attenuation = falloff * falloff;
        if (type == kSpot) {
            float cosAngle = dot(-l, -light.negatedDirection);
            attenuation *= smoothstep(light.falloffOuter, light.falloffInner, cosAngle);
        }
    }
    return shadeLight(n, v, normalize(l), light.intensity * attenuation, albedo, roughness, metalness);
}

vec3 shadeAll(vec3 n, vec3 v, vec3 albedo, float roughness, float metalness) {
    uvec3 plain = min(lightParameters.plainCounts.xyz, uvec3(256u));
    uvec3 shadowed = min(lightParameters.shadowCounts.xyz, uvec3(256u));
    vec3 color = vec3(0.0);
    uint first = 0u;
    for (uint group = 0u; group < 2u; ++group) {
        uvec3 counts = group == 0u ? plain : shadowed;
        for (uint type = 0u; type < 3u; ++type) {
            for (uint i = 0u; i < counts[type] && first + i < 256u; ++i) {
                color += shadeArrayLight(first + i, type, n, v, albedo, roughness, metalness);
            }
            first += counts[type];
        }
    }
    return color;
}

void main() {
    vec3 n = normalize(inNormal);
    vec3 v = normalize(technique.cameraPosition.xyz - inWorldPosition);
#ifdef ALPHA_TEST
    // The foliage depth passes discard with the same test.
    if (texture(alphaMask, inUv).r < 0.5) {
        discard;
    }
    vec3 albedo = texture(albedoMap, inUv).rgb;
    vec3 color = shadeAll(n, v, albedo, 0.8, 0.0) + ambientLight(n, albedo, 0.6);
    outColor = vec4(color, 1.0);
#else
    vec4 albedo = texture(albedoMap, inUv);
    n = perturbNormal(n, inTangent, texture(normalMap, inUv).xyz);
    float roughness = texture(roughnessMap, inUv).r;
    vec3 color = shadeAll(n, v, albedo.rgb, roughness, 0.0) + ambientLight(n, albedo.rgb, 0.6);
    float fresnel = pow(1.0 - max(dot(n, v), 0.0), 5.0);
    outColor = vec4(color, mix(albedo.a, 1.0, fresnel));
#endif
}
