#version 450

layout(set = 1, binding = 3) uniform sampler2D detailMap;
layout(set = 1, binding = 1) uniform sampler2D baseMap;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

void main() {
    color = texture(baseMap, uv) * texture(detailMap, uv);
}
