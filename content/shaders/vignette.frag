#version 450
// The vignette, drawn over the image: the pass blends with colour = source (1 - source alpha) +
// destination * source alpha, so a black source whose alpha is the kept fraction darkens the image by
// it. The texture's red says how much of the image a place keeps (1: all); the intensity scales the
// darkening.

layout(set = 0, binding = 0) uniform sampler2D vignetteTexture;

layout(std140, set = 0, binding = 1) uniform Vignette {
    float intensity;
} vignette;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

void main() {
    float darkening = (1.0 - textureLod(vignetteTexture, inUv, 0.0).r) * max(vignette.intensity, 0.0);
    outColor = vec4(0.0, 0.0, 0.0, clamp(1.0 - darkening, 0.0, 1.0));
}
