#version 450
// The near and far layers at half size, each gathered over the bokeh grid. The far layer blurs by the
// pixel's own far CoC and takes only far samples (in-focus colour must not leak backwards); the near layer
// spreads by the widest near CoC around (from the smallest CoC image) and is premultiplied by how much of
// the neighbourhood is near field, so it can spill over in-focus pixels.

layout(set = 0, binding = 0) uniform BlurParameters {
    vec4 grid[32]; // two offsets each, in texture units
    float maxNearCoC;
    float maxFarCoC;
    uint gridCount;
} parameters;
layout(set = 0, binding = 1) uniform sampler2D colorImage;
layout(set = 0, binding = 2) uniform sampler2D cocImage;
layout(set = 0, binding = 3) uniform sampler2D wideCoCImage;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outNear;
layout(location = 1) out vec4 outFar;

vec2 gridOffset(uint i) {
    vec4 pair = parameters.grid[i / 2u];
    return (i % 2u) == 0u ? pair.xy : pair.zw;
}

void main() {
    vec3 center = textureLod(colorImage, inUv, 0.0).rgb;
    vec2 coc = textureLod(cocImage, inUv, 0.0).rg;
    uint count = min(parameters.gridCount, 32u) * 2u;

    vec3 far = center;
    if (coc.g > 0.0) {
        vec3 sum = vec3(0.0);
        float weight = 0.0;
        for (uint i = 0u; i < count; ++i) {
            vec2 uv = inUv + gridOffset(i) * (coc.g * parameters.maxFarCoC);
            float w = textureLod(cocImage, uv, 0.0).g;
            sum += textureLod(colorImage, uv, 0.0).rgb * w;
            weight += w;
        }
        far = weight > 0.0 ? sum / weight : center;
    }
    outFar = vec4(far, coc.g);

    float spread = textureLod(wideCoCImage, inUv, 0.0).r;
    vec4 near = vec4(0.0);
    if (spread > 0.0) {
        for (uint i = 0u; i < count; ++i) {
            vec2 uv = inUv + gridOffset(i) * (spread * parameters.maxNearCoC);
            float w = textureLod(cocImage, uv, 0.0).r;
            near += vec4(textureLod(colorImage, uv, 0.0).rgb * w, w);
        }
        near /= float(count);
    }
    outNear = near;
}
