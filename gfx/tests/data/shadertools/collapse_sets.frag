#version 450

layout(set = 2, binding = 1) uniform Material { vec4 albedo; } material;
layout(std430, set = 0, binding = 5) readonly buffer Lights { vec4 lights[]; } lightList;
layout(set = 0, binding = 2) uniform Frame { vec4 time; } frame;
layout(set = 2, binding = 0) uniform Extra { vec4 value; } extra;
layout(set = 3, binding = 0) uniform sampler2D shadowMap;
layout(set = 2, binding = 4) uniform sampler2D albedoMap;
layout(set = 2, binding = 2) uniform sampler2D normalMap;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

void main() {
    color = material.albedo * lightList.lights[0] * frame.time * extra.value * texture(shadowMap, uv) *
            texture(albedoMap, uv) * texture(normalMap, uv);
}
