#version 450
// Translucent, unlit: shows the scene behind it as the translucent routine's chain holds it, at its first
// blurred level (level 1, a quarter of the render size, when the chain has it).
layout(set = 0, binding = 11) uniform sampler2D sceneChain;
layout(std140, set = 0, binding = 12) uniform ChainLevels {
    uint levelCount;
} chain;

layout(location = 0) out vec4 outColor;

void main() {
    // Level 0 is half the render size.
    vec2 uv = gl_FragCoord.xy / vec2(textureSize(sceneChain, 0) * 2);
    float level = min(1.0, float(chain.levelCount) - 1.0);
    outColor = vec4(textureLod(sceneChain, uv, level).rgb, 1.0);
}
