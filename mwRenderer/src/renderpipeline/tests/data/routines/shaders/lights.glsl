// Set 0, bindings 1 and 2 of the lit variants: the light parameters and the light array. The tests
// publish a light array of LIGHT_CAPACITY records, bound as a uniform buffer.
#ifndef LIGHT_CAPACITY
#define LIGHT_CAPACITY 4
#endif

struct Light {
    vec4 positionRadius;   //  0
    vec3 negatedDirection; // 16
    float falloffInner;    // 28
    vec3 intensity;        // 32
    float falloffOuter;    // 44
};

layout(std140, set = 0, binding = 1) uniform LightParameters {
    uvec4 plainCounts;  // point, spot, directional without shadow
    uvec4 shadowCounts; // point, spot, directional with shadow
    uvec4 tiles;
    uvec4 tileStrides;
} lightParameters;

layout(std140, set = 0, binding = 2) uniform LightArray {
    Light lights[LIGHT_CAPACITY];
} lightArray;

// Lambert sum of the plain directional lights; they follow the plain point and spot lights.
vec3 directionalLighting(vec3 n) {
    uint first = lightParameters.plainCounts.x + lightParameters.plainCounts.y;
    uint count = lightParameters.plainCounts.z;
    vec3 sum = vec3(0.0);
    for (uint i = 0u; i < uint(LIGHT_CAPACITY); ++i) {
        if (i >= first && i < first + count) {
            sum += lightArray.lights[i].intensity * max(dot(n, normalize(lightArray.lights[i].negatedDirection)), 0.0);
        }
    }
    return sum;
}
