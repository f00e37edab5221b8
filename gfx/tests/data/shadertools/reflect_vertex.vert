#version 450

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 texcoord;
layout(location = 2) in uvec4 boneindex;
layout(location = 3) in vec4 color;

layout(location = 0) out vec2 outUv;
layout(location = 1) out vec4 outColor;

layout(set = 0, binding = 0) uniform Transforms {
    mat4 world;
    float weights[4];
    vec3 tint;
    float scale;
    mat3 normalMatrix;
    ivec2 counts;
    bool flag;
    uint mask;
} transforms;

void main() {
    outUv = texcoord;
    outColor = color * transforms.weights[boneindex.x & 3u] * float(transforms.mask) * transforms.scale;
    vec3 n = transforms.normalMatrix * transforms.tint;
    gl_Position = transforms.world * vec4(position + n + vec3(transforms.counts, 0.0), transforms.flag ? 1.0 : 0.5);
}
