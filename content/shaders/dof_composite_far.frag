#version 450
// The far layer over the full-size colour, blended by the full-size far CoC (alpha blending).

layout(set = 0, binding = 0) uniform CompositeParameters {
    vec2 halfSize;
    vec2 halfTexel;
} parameters;
layout(set = 0, binding = 1) uniform sampler2D farImage;
layout(set = 0, binding = 2) uniform sampler2D halfCoCImage;
layout(set = 0, binding = 3) uniform sampler2D cocImage;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

void main() {
    float coc = textureLod(cocImage, inUv, 0.0).g;
    // Where the half-size pixel has no far field the layer holds no blurred colour.
    float halfCoC = textureLod(halfCoCImage, inUv, 0.0).g;
    vec3 far = textureLod(farImage, inUv, 0.0).rgb;
    outColor = vec4(far, halfCoC > 0.0 ? coc : 0.0);
}
