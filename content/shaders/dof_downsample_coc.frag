#version 450
// Half the size of the circle-of-confusion map, keeping the largest near and far values of each 2x2
// block so that blurred regions only grow.

layout(set = 0, binding = 0) uniform sampler2D cocImage;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outCoC;

void main() {
    ivec2 last = textureSize(cocImage, 0) - 1;
    ivec2 base = ivec2(gl_FragCoord.xy) * 2;
    vec2 result = vec2(0.0);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            result = max(result, texelFetch(cocImage, min(base + ivec2(x, y), last), 0).rg);
        }
    }
    outCoC = vec4(result, 0.0, 0.0);
}
