#version 450
#extension GL_GOOGLE_include_directive : require
// Clustered light culling: one invocation per 32 x 32-pixel screen tile lists the point and spot lights
// whose bounding sphere reaches the tile's part of the view frustum.
//
// The tile's side planes come from the projection and the exact pixel edges of the tile (the render size
// is in the light parameters, so the last column and row may be partial); near and far come from the
// projection's depth range. A sphere is kept unless it lies wholly outside one of those planes, which can
// keep a light near a tile corner that misses it but never drops one that reaches it.
//
// CULL_DATA_UNIFORM_BUFFER selects cull data in a uniform buffer of 256 records; otherwise the cull data
// is a storage buffer.

#include "technique.glsl"
#include "light_tiles.glsl"

layout(local_size_x_id = 0) in;

layout(std140, set = 0, binding = 1) uniform LightParameters {
    uvec4 plainCounts;  // point, spot, directional without shadow; render width
    uvec4 shadowCounts; // point, spot, directional with shadow; render height
    uvec4 tiles;        // tiles in x, y, z (1), 0
    uvec4 tileStrides;  // 1, tiles in x, tiles in x * tiles in y, 0
} lightParameters;

// View-space position (xyz) and radius (w) of each point and spot light: plain point, plain spot, then
// shadow-casting point and spot lights.
#ifdef CULL_DATA_UNIFORM_BUFFER
#define CULL_DATA_CAPACITY 256u
layout(std140, set = 0, binding = 2) uniform CullData {
    vec4 records[256];
} cullData;
#else
layout(std430, set = 0, binding = 2) readonly buffer CullData {
    vec4 records[];
} cullData;
#endif

layout(std430, set = 0, binding = 3) writeonly buffer LightTileData {
    LightTile lightTiles[];
};

vec4 projectionRow(int i) {
    mat4 p = technique.projectionMatrix;
    return vec4(p[0][i], p[1][i], p[2][i], p[3][i]);
}

// Scaled to a unit normal; a degenerate plane (as the far plane of an infinite projection) keeps
// everything.
vec4 normalizedPlane(vec4 plane) {
    float len = length(plane.xyz);
    return len > 1e-20 ? plane / len : vec4(0.0, 0.0, 0.0, 1.0);
}

bool sphereOutside(vec4 plane, vec4 sphere) {
    return dot(plane.xyz, sphere.xyz) + plane.w < -sphere.w;
}

void main() {
    uint tileCount = lightParameters.tiles.x * lightParameters.tiles.y * max(lightParameters.tiles.z, 1u);
    uint tile = gl_GlobalInvocationID.x;
    if (tile >= tileCount) {
        return;
    }
    uint tilesX = max(lightParameters.tiles.x, 1u);
    uint tx = tile % tilesX;
    uint ty = (tile / tilesX) % max(lightParameters.tiles.y, 1u);

    // Without a render size the grid covers whole tiles.
    uint width = lightParameters.plainCounts.w != 0u ? lightParameters.plainCounts.w
                                                     : lightParameters.tiles.x * LIGHT_TILE_SIZE;
    uint height = lightParameters.shadowCounts.w != 0u ? lightParameters.shadowCounts.w
                                                       : lightParameters.tiles.y * LIGHT_TILE_SIZE;
    vec2 size = vec2(width, height);
    vec2 pixelMin = vec2(tx, ty) * float(LIGHT_TILE_SIZE);
    vec2 pixelMax = min(pixelMin + float(LIGHT_TILE_SIZE), size);

    // NDC x grows to the right, NDC y upwards; pixel row 0 is the top of the image.
    float left = pixelMin.x / size.x * 2.0 - 1.0;
    float right = pixelMax.x / size.x * 2.0 - 1.0;
    float top = 1.0 - pixelMin.y / size.y * 2.0;
    float bottom = 1.0 - pixelMax.y / size.y * 2.0;

    vec4 r0 = projectionRow(0);
    vec4 r1 = projectionRow(1);
    vec4 r2 = projectionRow(2);
    vec4 r3 = projectionRow(3);
    vec4 planes[6];
    planes[0] = normalizedPlane(r0 - left * r3);   // x >= left * w
    planes[1] = normalizedPlane(right * r3 - r0);  // x <= right * w
    planes[2] = normalizedPlane(r1 - bottom * r3); // y >= bottom * w
    planes[3] = normalizedPlane(top * r3 - r1);    // y <= top * w
    planes[4] = normalizedPlane(r2);               // z >= 0
    planes[5] = normalizedPlane(r3 - r2);          // z <= w

    uint plainCulled = lightParameters.plainCounts.x + lightParameters.plainCounts.y;
    uint directional = lightParameters.plainCounts.z;
    uint cullCount = plainCulled + lightParameters.shadowCounts.x + lightParameters.shadowCounts.y;
#ifdef CULL_DATA_UNIFORM_BUFFER
    cullCount = min(cullCount, CULL_DATA_CAPACITY);
#endif

    uint count = 0u;
    for (uint c = 0u; c < cullCount && count < uint(LIGHT_TILE_MAX_LIGHTS); ++c) {
        vec4 sphere = cullData.records[c];
        bool outside = false;
        for (int p = 0; p < 6; ++p) {
            outside = outside || sphereOutside(planes[p], sphere);
        }
        if (!outside) {
            lightTiles[tile].lights[count] = c < plainCulled ? c : c + directional;
            ++count;
        }
    }
    lightTiles[tile].count = count;
    lightTiles[tile].reserved0 = 0u;
    lightTiles[tile].reserved1 = 0u;
    lightTiles[tile].reserved2 = 0u;
}
