#version 450
#extension GL_GOOGLE_include_directive : require
// Opaque surfaces of the medium and high-end pipelines: every light of the light data, the sun with its
// shadow. GBUFFER_OUTPUTS adds the high-end opaque pass's two further targets, which ambient occlusion
// reads: the view-independent normal (RGBA8, 0.5 + 0.5 n) and the indirect light (RGBA16F).
#include "technique.glsl"
#include "lighting.glsl"

layout(location = 0) in vec3 inWorldPosition;
layout(location = 1) in vec2 inUv;
layout(location = 2) in vec3 inNormal;
layout(location = 3) in vec4 inTangent;

#include "clustered_lighting.glsl"

layout(set = 2, binding = 0) uniform sampler2D albedoMap;    // sRGB colour
layout(set = 2, binding = 1) uniform sampler2D normalMap;    // rgb: tangent-space normal, a: metalness
layout(set = 2, binding = 2) uniform sampler2D roughnessMap; // r: roughness

layout(location = 0) out vec4 outColor;
#ifdef GBUFFER_OUTPUTS
layout(location = 1) out vec4 outNormal;
layout(location = 2) out vec4 outIndirect;
#endif

void main() {
    vec3 albedo = texture(albedoMap, inUv).rgb;
    vec4 normalSample = texture(normalMap, inUv);
    float roughness = texture(roughnessMap, inUv).r;
    vec3 n = perturbNormal(normalize(inNormal), inTangent, normalSample.xyz);
    vec3 v = normalize(technique.cameraPosition.xyz - inWorldPosition);
    vec3 color = shadeClustered(inWorldPosition, n, v, albedo, roughness, normalSample.a);
    vec3 indirect = ambientLight(n, albedo, 0.6);
    color += indirect;
    outColor = vec4(color, 1.0);
#ifdef GBUFFER_OUTPUTS
    outNormal = vec4(n * 0.5 + 0.5, 1.0);
    outIndirect = vec4(indirect, 1.0);
#endif
}
