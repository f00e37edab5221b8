#version 450

layout(set = 0, binding = 2) uniform sampler2D first;
layout(set = 0, binding = 0) uniform sampler2D second[4];
layout(set = 1, binding = 0, rgba8) uniform writeonly image2D writeImage;
layout(set = 1, binding = 1, rgba8) uniform readonly image2D readImage;
layout(set = 1, binding = 2, rgba8) uniform image2D readWriteImage;
layout(set = 2, binding = 0) uniform texture2D plainTexture;
layout(set = 2, binding = 1) uniform sampler plainSampler;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColor;

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec4 c = texture(first, uv) + texture(second[1], uv) + imageLoad(readImage, p) +
             imageLoad(readWriteImage, p) + texture(sampler2D(plainTexture, plainSampler), uv);
    imageStore(writeImage, p, c);
    imageStore(readWriteImage, p, c);
    outColor = c;
}
