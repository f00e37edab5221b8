#version 450
// Light shafts: the mask gathered along the line from the pixel towards the light's screen position,
// each step weaker by the decay, scaled by the frame's exposure.

layout(set = 0, binding = 0) uniform sampler2D maskImage;
layout(set = 0, binding = 1) uniform RayParameters {
    vec2 lightPosition; // texture coordinates
    uint sampleCount;
    float density;
    float weight;
    float decay;
    float exposure;
} parameters;

layout(location = 0) in vec2 inUv;

layout(location = 0) out vec4 outColor;

void main() {
    uint count = max(parameters.sampleCount, 1u);
    vec2 step = (inUv - parameters.lightPosition) * (parameters.density / float(count));
    vec2 uv = inUv;
    vec3 sum = textureLod(maskImage, uv, 0.0).rgb;
    float illumination = 1.0;
    for (uint i = 0u; i < count; ++i) {
        uv -= step;
        sum += textureLod(maskImage, uv, 0.0).rgb * (illumination * parameters.weight);
        illumination *= parameters.decay;
    }
    outColor = vec4(sum * parameters.exposure, 1.0);
}
