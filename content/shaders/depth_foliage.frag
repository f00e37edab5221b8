#version 450
// Coverage test of foliage in the depth passes; the colour pass discards identically.

layout(set = 2, binding = 0) uniform sampler2D alphaMask;

layout(location = 1) in vec2 inUv;

void main() {
    if (texture(alphaMask, inUv).r < 0.5) {
        discard;
    }
}
