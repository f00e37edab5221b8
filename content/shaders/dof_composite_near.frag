#version 450
// The premultiplied near layer over the colour.

layout(set = 0, binding = 0) uniform CompositeParameters {
    vec2 halfSize;
    vec2 halfTexel;
} parameters;
layout(set = 0, binding = 1) uniform sampler2D nearImage;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

void main() {
    vec4 near = textureLod(nearImage, inUv, 0.0);
    // Coverage is spread over the whole grid; reaching full strength needs a push.
    float coverage = clamp(near.a * 2.0, 0.0, 1.0);
    vec3 color = near.a > 0.0 ? near.rgb / near.a : vec3(0.0);
    outColor = vec4(color * coverage, coverage);
}
