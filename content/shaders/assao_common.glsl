// The constant record every ambient-occlusion pass reads (set 0, binding 0), and the helpers they share.

layout(std140, set = 0, binding = 0) uniform ASSAOConstants {
    vec2 viewportPixelSize;
    vec2 halfViewportPixelSize;
    vec2 depthUnpackConsts; // view depth = x / (y - depth)
    vec2 cameraTanHalfFOV;
    vec2 ndcToViewMul;
    vec2 ndcToViewAdd;
    vec2 viewport2xPixelSize;
    vec2 viewport2xPixelSizeQuarter;
    float effectRadius;
    float effectShadowStrength;
    float effectShadowPow;
    float effectShadowClamp;
    float effectFadeOutMul;
    float effectFadeOutAdd;
    float effectHorizonAngleThreshold;
    float effectSamplingRadiusNearLimitRec;
    float depthPrecisionOffsetMod;
    float negRecEffectRadius;
    float normalsUnpackMul;
    float normalsUnpackAdd;
    float invSharpness;
    float detailAOStrength;
    vec2 padding;
    mat4 normalsWorldToViewspaceMatrix;
} assao;

float viewDepthFromDeviceDepth(float depth) {
    return assao.depthUnpackConsts.x / max(assao.depthUnpackConsts.y - depth, 1e-7);
}

// View-space position (z forward, positive) of a texture coordinate of the full image at a view depth.
vec3 viewPosition(vec2 uv, float viewDepth) {
    return vec3((assao.ndcToViewMul * uv + assao.ndcToViewAdd) * viewDepth, viewDepth);
}

// Four edge strengths (left, right, top, bottom; 1 = no edge) in one 8-bit channel, two bits each.
float packEdges(vec4 edges) {
    vec4 q = floor(clamp(edges, 0.0, 1.0) * 2.99);
    return dot(q, vec4(64.0, 16.0, 4.0, 1.0)) / 255.0;
}

vec4 unpackEdges(float packed) {
    uint v = uint(packed * 255.5);
    vec4 q = vec4(float((v >> 6) & 3u), float((v >> 4) & 3u), float((v >> 2) & 3u), float(v & 3u));
    return clamp(q / 3.0 + assao.invSharpness, 0.0, 1.0);
}
