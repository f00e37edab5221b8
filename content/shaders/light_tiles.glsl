// Per-tile light lists written by the clustered light culling compute pass and read by the lit shaders.
// The screen is cut into LIGHT_TILE_SIZE x LIGHT_TILE_SIZE pixel tiles, row 0 at the top; the last column
// and row may be partial. lights[i] (i < count) is an index into the light array of a point or spot light
// whose sphere reaches the tile; directional lights are never listed.

#define LIGHT_TILE_SIZE 32
#define LIGHT_TILE_MAX_LIGHTS 256

// 1040 bytes in std430.
struct LightTile {
    uint count;
    uint reserved0;
    uint reserved1;
    uint reserved2;
    uint lights[LIGHT_TILE_MAX_LIGHTS];
};

// Index of the tile holding the pixel at fragCoord (top-left origin, as gl_FragCoord.xy); tiles is the
// tile grid of the light parameters (tiles in x, tiles in y, 1, 0).
uint lightTileIndex(vec2 fragCoord, uvec4 tiles) {
    uvec2 t = uvec2(max(fragCoord, vec2(0.0))) / uint(LIGHT_TILE_SIZE);
    t = min(t, max(tiles.xy, uvec2(1u)) - 1u);
    return t.x + t.y * tiles.x;
}
