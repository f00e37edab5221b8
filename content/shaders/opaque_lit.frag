#version 450
#extension GL_GOOGLE_include_directive : require
// Opaque surfaces of the simple pipeline, lit by the first directional light.
// EXPLICIT_SRGB: the colour target stores encoded values, so encode here.
#include "technique.glsl"
#include "lighting.glsl"

layout(std140, set = 0, binding = 1) uniform DirectionalLight {
    vec4 direction;        // xyz: direction the light travels
    vec4 intensityAmbient; // rgb: intensity, a: ambient strength
} sun;

layout(set = 2, binding = 0) uniform sampler2D albedoMap;    // sRGB colour
layout(set = 2, binding = 1) uniform sampler2D normalMap;    // rgb: tangent-space normal, a: metalness
layout(set = 2, binding = 2) uniform sampler2D roughnessMap; // r: roughness

layout(location = 0) in vec3 inWorldPosition;
layout(location = 1) in vec2 inUv;
layout(location = 2) in vec3 inNormal;
layout(location = 3) in vec4 inTangent;

layout(location = 0) out vec4 outColor;

void main() {
    vec3 albedo = texture(albedoMap, inUv).rgb;
    vec4 normalSample = texture(normalMap, inUv);
    float roughness = texture(roughnessMap, inUv).r;
    vec3 n = perturbNormal(normalize(inNormal), inTangent, normalSample.xyz);
    vec3 v = normalize(technique.cameraPosition.xyz - inWorldPosition);
    vec3 l = -normalize(sun.direction.xyz);
    vec3 color = shadeLight(n, v, l, sun.intensityAmbient.rgb, albedo, roughness, normalSample.a);
    color += ambientLight(n, albedo, sun.intensityAmbient.a * 12.0);
#ifdef EXPLICIT_SRGB
    color = linearToSrgb(color);
#endif
    outColor = vec4(color, 1.0);
}
