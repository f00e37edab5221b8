#version 450

layout(set = 0, binding = 0, rgba8) uniform writeonly image2D outputImage;
layout(set = 0, binding = 1) uniform sampler2D combinedMap;
layout(set = 0, binding = 4) uniform texture2D separateTexture;
layout(set = 0, binding = 7) uniform sampler separateSampler;
layout(set = 0, binding = 3) uniform Params {
    vec4 tint;
} params;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

void main() {
    vec4 c = texture(combinedMap, uv) + texture(sampler2D(separateTexture, separateSampler), uv);
    imageStore(outputImage, ivec2(gl_FragCoord.xy), c);
    color = c * params.tint;
}
