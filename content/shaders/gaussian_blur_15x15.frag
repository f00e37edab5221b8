#version 450
// One direction of a separable 15x15 Gaussian blur: BLUR_VERTICAL blurs along v, BLUR_HORIZONTAL along u.
// The taps lie one texel of the source parameters apart; those describe the level the blurred image
// was made from, twice its own size, so the taps fall between the image's texels and the linear sampler
// blends its neighbours.

#if defined(BLUR_VERTICAL) == defined(BLUR_HORIZONTAL)
#error "define exactly one of BLUR_VERTICAL and BLUR_HORIZONTAL"
#endif

layout(set = 0, binding = 0) uniform sampler2D sourceImage;

layout(std140, set = 0, binding = 1) uniform BlurParameters {
    vec4 sourceSize; // width, height, 1 / width, 1 / height
} blur;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

// Binomial weights of 14th order (sum 16384): a Gaussian of 15 taps, centre tap first.
const float kWeights[8] = float[8](3432.0 / 16384.0, 3003.0 / 16384.0, 2002.0 / 16384.0, 1001.0 / 16384.0,
                                   364.0 / 16384.0, 91.0 / 16384.0, 14.0 / 16384.0, 1.0 / 16384.0);

void main() {
#if defined(BLUR_VERTICAL)
    vec2 stepUv = vec2(0.0, blur.sourceSize.w);
#else
    vec2 stepUv = vec2(blur.sourceSize.z, 0.0);
#endif
    vec4 sum = textureLod(sourceImage, inUv, 0.0) * kWeights[0];
    for (int i = 1; i < 8; ++i) {
        vec2 offset = stepUv * float(i);
        sum += (textureLod(sourceImage, inUv + offset, 0.0) + textureLod(sourceImage, inUv - offset, 0.0)) *
               kWeights[i];
    }
    outColor = sum;
}
