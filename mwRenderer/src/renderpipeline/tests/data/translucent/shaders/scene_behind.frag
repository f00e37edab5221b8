#version 450
// An unlit translucent surface that shows the scene behind it through the second level of the scene
// chain (or the last one, when there are fewer), opaque.

layout(std140, set = 0, binding = 0) uniform CommonTechniqueData {
    mat4 viewMatrix;
} technique;

layout(set = 0, binding = 11) uniform sampler2D sceneChain;

layout(std140, set = 0, binding = 12) uniform SceneChainLevels {
    uint count;
} levels;

layout(location = 0) out vec4 outColor;

void main() {
    // Level 0 is half the render size.
    vec2 renderSize = vec2(textureSize(sceneChain, 0)) * 2.0;
    float lod = min(1.0, float(levels.count) - 1.0);
    outColor = vec4(textureLod(sceneChain, gl_FragCoord.xy / renderSize, lod).rgb, 1.0);
}
