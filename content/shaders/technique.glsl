// Set 0, binding 0 of every scene effect: the pipeline's common technique data (292 bytes).
layout(std140, set = 0, binding = 0) uniform CommonTechniqueData {
    mat4 viewMatrix;
    mat4 projectionMatrix;
    mat4 viewProjectionMatrix;
    vec4 ndcToTextureScaleBias;
    vec4 assetUvScaleBias;
    vec4 cameraPosition;
    float oscillationA;
    float oscillationB;
    vec2 constantVectorXY;
    vec2 constantVectorZW;
    vec2 reserved;
    float nearPlane;
    float farPlane;
    float timeStep;
    float totalTime;
    float pipelineConstant;
} technique;
