#version 450
layout(set = 0, binding = 1) uniform samplerCube skyCube;

layout(location = 0) in vec4 inDirection;
layout(location = 0) out vec4 outColor;

void main() {
    outColor = vec4(texture(skyCube, normalize(inDirection.xyz / inDirection.w)).rgb, 1.0);
}
