// Lighting of the medium and high-end pipelines' lit surfaces: the directional lights through the light counts, the
// point and spot lights through the light list of the fragment's 32 x 32 tile, and the shadow-casting
// directional light through its cascades in the shadow map array, compared by hand.
// Include after technique.glsl and lighting.glsl; needs inWorldPosition.
#include "light_tiles.glsl"

struct Light {
    vec4 positionRadius;
    vec3 negatedDirection;
    float falloffInner;
    vec3 intensity;
    float falloffOuter;
};

struct ShadowFrustum {
    mat4 receiver;      // world -> (u, v, depth, w) in the frustum's rectangle
    vec2 range;         // cascade range from the camera's near plane
    vec2 invWorldTexel;
    vec4 bounds;        // left u, top v, right u, bottom v
    vec4 layerAndBias;  // x: shadow texture layer, y: constant depth bias, z: slope factor
};

layout(std140, set = 0, binding = 1) uniform LightParameters {
    uvec4 plainCounts;  // point, spot, directional without shadow
    uvec4 shadowCounts; // point, spot, directional with shadow
    uvec4 tiles;        // tiles in x, tiles in y, 1, 0
    uvec4 tileStrides;
} lightParameters;

// LIGHT_ARRAY_STORAGE_BUFFER: the high-end pipeline's 2048 lights in a storage buffer (the same 48-byte
// records in std430); otherwise 256 lights in a uniform buffer.
#ifdef LIGHT_ARRAY_STORAGE_BUFFER
#define LIGHT_ARRAY_CAPACITY 2048u
layout(std430, set = 0, binding = 2) readonly buffer LightArray {
    Light lights[2048];
} lightArray;
#else
#define LIGHT_ARRAY_CAPACITY 256u
layout(std140, set = 0, binding = 2) uniform LightArray {
    Light lights[256];
} lightArray;
#endif

layout(std430, set = 0, binding = 3) readonly buffer LightTiles {
    LightTile tiles[];
} lightTiles;

layout(std140, set = 0, binding = 4) uniform ShadowIndices {
    uvec4 rows[32]; // pair k: row k / 2, .xy for even k, .zw for odd k
} shadowIndices;

layout(std140, set = 0, binding = 5) uniform ShadowReceivers {
    vec4 shadowTexSize;
    ShadowFrustum frusta[64];
} receivers;

layout(set = 0, binding = 6) uniform sampler2DArray shadowMaps;

const uint kLightCapacity = LIGHT_ARRAY_CAPACITY;

uvec2 shadowPair(uint k) {
    uvec4 row = shadowIndices.rows[min(k / 2u, 31u)];
    return (k % 2u) == 0u ? row.xy : row.zw;
}

// 1 where the frustum's shadow map sees p, 0 where something nearer the light covers it; points outside
// the frustum's rectangle or depth range are lit.
float frustumVisibility(uint f, vec3 p, float nl) {
    vec4 q = receivers.frusta[f].receiver * vec4(p, 1.0);
    if (q.w <= 0.0) {
        return 1.0;
    }
    vec3 s = q.xyz / q.w;
    vec4 bounds = receivers.frusta[f].bounds;
    if (s.x < bounds.x || s.x > bounds.z || s.y < bounds.y || s.y > bounds.w || s.z < 0.0 || s.z > 1.0) {
        return 1.0;
    }
    vec4 layerAndBias = receivers.frusta[f].layerAndBias;
    float bias = layerAndBias.y + layerAndBias.w * (1.0 - nl);
    float stored = textureLod(shadowMaps, vec3(s.xy, layerAndBias.x), 0.0).r;
    return s.z - bias > stored ? 0.0 : 1.0;
}

float cascadeVisibility(uvec2 pair, vec3 p, float nl) {
    float depth = -(technique.viewMatrix * vec4(p, 1.0)).z - technique.nearPlane;
    for (uint c = 0u; c < min(pair.y, 4u); ++c) {
        uint f = min(pair.x + c, 63u);
        vec2 range = receivers.frusta[f].range;
        if (depth >= range.x && depth < range.y) {
            return frustumVisibility(f, p, nl);
        }
    }
    return 1.0;
}

vec3 shadeDirectional(Light light, float visibility, vec3 n, vec3 v, vec3 albedo, float roughness,
                      float metalness) {
    return shadeLight(n, v, normalize(light.negatedDirection), light.intensity * visibility, albedo,
                      roughness, metalness);
}

vec3 shadeLocal(Light light, bool spot, vec3 p, vec3 n, vec3 v, vec3 albedo, float roughness, float metalness) {
    vec3 toLight = light.positionRadius.xyz - p;
    float dist = length(toLight);
    float radius = max(light.positionRadius.w, 1e-4);
    if (dist >= radius || dist <= 0.0) {
        return vec3(0.0);
    }
    vec3 l = toLight / dist;
    float falloff = 1.0 - dist / radius;
    float attenuation = falloff * falloff;
    if (spot) {
        attenuation *= smoothstep(light.falloffOuter, light.falloffInner, dot(l, normalize(light.negatedDirection)));
    }
    return shadeLight(n, v, l, light.intensity * attenuation, albedo, roughness, metalness);
}

vec3 shadeClustered(vec3 p, vec3 n, vec3 v, vec3 albedo, float roughness, float metalness) {
    uvec3 plain = min(lightParameters.plainCounts.xyz, uvec3(kLightCapacity));
    uvec3 shadowed = min(lightParameters.shadowCounts.xyz, uvec3(kLightCapacity));
    uint firstShadowCasting = plain.x + plain.y + plain.z;
    vec3 color = vec3(0.0);
    for (uint i = 0u; i < plain.z && plain.x + plain.y + i < kLightCapacity; ++i) {
        color += shadeDirectional(lightArray.lights[plain.x + plain.y + i], 1.0, n, v, albedo, roughness, metalness);
    }
    for (uint i = 0u; i < shadowed.z; ++i) {
        uint k = shadowed.x + shadowed.y + i;
        uint index = firstShadowCasting + k;
        if (index >= kLightCapacity) {
            break;
        }
        Light light = lightArray.lights[index];
        float nl = max(dot(n, normalize(light.negatedDirection)), 0.0);
        color += shadeDirectional(light, cascadeVisibility(shadowPair(k), p, nl), n, v, albedo, roughness, metalness);
    }
    uint tile = lightTileIndex(gl_FragCoord.xy, lightParameters.tiles);
    uint count = min(lightTiles.tiles[tile].count, uint(LIGHT_TILE_MAX_LIGHTS));
    for (uint i = 0u; i < count; ++i) {
        uint index = lightTiles.tiles[tile].lights[i];
        if (index >= kLightCapacity) {
            continue;
        }
        bool spot = index < plain.x + plain.y ? index >= plain.x
                                              : index - firstShadowCasting >= shadowed.x;
        color += shadeLocal(lightArray.lights[index], spot, p, n, v, albedo, roughness, metalness);
    }
    return color;
}
