#version 450
// The colour at half size: the mean of each 2x2 block.

layout(set = 0, binding = 0) uniform sampler2D colorImage;
layout(set = 0, binding = 1) uniform sampler2D cocImage;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

void main() {
    ivec2 last = textureSize(colorImage, 0) - 1;
    ivec2 base = ivec2(gl_FragCoord.xy) * 2;
    vec3 sum = vec3(0.0);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            sum += texelFetch(colorImage, min(base + ivec2(x, y), last), 0).rgb;
        }
    }
    outColor = vec4(sum * 0.25, 1.0);
}
