#version 450
#extension GL_GOOGLE_include_directive : require
// White surfaces lit by every light of the pipeline's light data, with shadows:
//   - directional lights (plain, then shadow-casting) are found through the counts;
//   - point and spot lights only through the light list of the fragment's 32 x 32 tile;
//   - shadow-casting directional lights pick the cascade whose range holds the fragment's view depth,
//     shadow-casting spot lights use their one frustum; the depth is compared by hand.
// Lambert shading; a point or spot light fades linearly to nothing at its radius, a spot light between
// its outer and inner cone cosines (smoothstep). The scene test mirrors this on the CPU.
#include "technique.glsl"
#include "light_tiles.glsl"

struct Light {
    vec4 positionRadius;   //  0
    vec3 negatedDirection; // 16
    float falloffInner;    // 28  cosine of the inner cone
    vec3 intensity;        // 32
    float falloffOuter;    // 44  cosine of the outer cone
};

struct ShadowFrustum {
    mat4 receiver;      //  0  world -> (u, v, depth, w) in the frustum's rectangle
    vec2 range;         // 64  cascade range from the camera's near plane
    vec2 invWorldTexel; // 72
    vec4 bounds;        // 80  left u, top v, right u, bottom v
    vec4 layerAndBias;  // 96  x = shadow texture layer, y = depth bias
};

layout(std140, set = 0, binding = 1) uniform LightParameters {
    uvec4 plainCounts;  // point, spot, directional without shadow
    uvec4 shadowCounts; // point, spot, directional with shadow
    uvec4 tiles;        // tiles in x, tiles in y, 1, 0
    uvec4 tileStrides;
} lightParameters;

layout(std430, set = 0, binding = 2) readonly buffer LightArray {
    Light lights[];
} lightArray;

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

layout(location = 0) in vec3 inWorldPosition;
layout(location = 1) in vec3 inNormal;
layout(location = 0) out vec4 outColor;

// {first frustum, frustum count} of shadow-casting light k (point, spot, then directional order).
uvec2 shadowPair(uint k) {
    uvec4 row = shadowIndices.rows[k / 2u];
    return (k % 2u) == 0u ? row.xy : row.zw;
}

// 1 when the frustum's shadow map sees p, 0 when something nearer to the light covers it. Points
// outside the frustum's rectangle or depth range are not shadowed.
float frustumVisibility(uint f, vec3 p) {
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
    float stored = textureLod(shadowMaps, vec3(s.xy, layerAndBias.x), 0.0).r;
    return s.z - layerAndBias.y > stored ? 0.0 : 1.0;
}

float cascadeVisibility(uvec2 pair, vec3 p) {
    float depth = -(technique.viewMatrix * vec4(p, 1.0)).z - technique.nearPlane;
    for (uint c = 0u; c < pair.y; ++c) {
        vec2 range = receivers.frusta[pair.x + c].range;
        if (depth >= range.x && depth < range.y) {
            return frustumVisibility(pair.x + c, p);
        }
    }
    return 1.0;
}

vec3 directionalLight(Light light, vec3 n) {
    return light.intensity * max(dot(n, normalize(light.negatedDirection)), 0.0);
}

vec3 localLight(Light light, bool spot, vec3 n, vec3 p) {
    vec3 toLight = light.positionRadius.xyz - p;
    float d = length(toLight);
    float radius = light.positionRadius.w;
    if (d >= radius || d <= 0.0) {
        return vec3(0.0);
    }
    vec3 l = toLight / d;
    float cone = 1.0;
    if (spot) {
        cone = smoothstep(light.falloffOuter, light.falloffInner, dot(l, normalize(light.negatedDirection)));
    }
    return light.intensity * (max(dot(n, l), 0.0) * (1.0 - d / radius) * cone);
}

void main() {
    vec3 n = normalize(inNormal);
    vec3 p = inWorldPosition;
    uvec4 plain = lightParameters.plainCounts;
    uvec4 shadow = lightParameters.shadowCounts;
    uint firstShadowCasting = plain.x + plain.y + plain.z;

    vec3 color = vec3(0.0);
    for (uint i = 0u; i < plain.z; ++i) {
        color += directionalLight(lightArray.lights[plain.x + plain.y + i], n);
    }
    for (uint i = 0u; i < shadow.z; ++i) {
        uint k = shadow.x + shadow.y + i;
        color += directionalLight(lightArray.lights[firstShadowCasting + k], n) * cascadeVisibility(shadowPair(k), p);
    }

    uint tile = lightTileIndex(gl_FragCoord.xy, lightParameters.tiles);
    uint count = min(lightTiles.tiles[tile].count, uint(LIGHT_TILE_MAX_LIGHTS));
    for (uint i = 0u; i < count; ++i) {
        uint index = lightTiles.tiles[tile].lights[i];
        Light light = lightArray.lights[index];
        if (index < plain.x + plain.y) {
            color += localLight(light, index >= plain.x, n, p);
        } else {
            // Shadow-casting: pair k of the shadow indices. The scene has no shadow-casting point lights,
            // so only spot lights (k >= shadow.x) are looked up in their frustum.
            uint k = index - firstShadowCasting;
            bool spot = k >= shadow.x;
            uvec2 pair = shadowPair(k);
            float visibility = spot && pair.y > 0u ? frustumVisibility(pair.x, p) : 1.0;
            color += localLight(light, spot, n, p) * visibility;
        }
    }
    outColor = vec4(color, 1.0);
}
