#version 450
// Black colour, white indirect light, and the face's world normal (towards the camera) encoded in [0, 1].

layout(std140, set = 0, binding = 0) uniform CommonTechniqueData {
    mat4 viewMatrix;
    mat4 projectionMatrix;
    mat4 viewProjectionMatrix;
    vec4 ndcToTextureScaleBias;
    vec4 assetUvScaleBias;
    vec4 cameraPosition;
} technique;

layout(location = 0) in vec3 inWorldPosition;

layout(location = 0) out vec4 outColor;
layout(location = 1) out vec4 outNormal;
layout(location = 2) out vec4 outIndirect;

void main() {
    vec3 n = normalize(cross(dFdx(inWorldPosition), dFdy(inWorldPosition)));
    if (dot(n, technique.cameraPosition.xyz - inWorldPosition) < 0.0) {
        n = -n;
    }
    outColor = vec4(0.0, 0.0, 0.0, 1.0);
    outNormal = vec4(n * 0.5 + 0.5, 1.0);
    outIndirect = vec4(1.0);
}
