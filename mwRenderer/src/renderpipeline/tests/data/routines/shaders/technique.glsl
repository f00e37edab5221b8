// Set 0, binding 0 of every scene pass: the pipeline's common technique data, 292 bytes. The vec4 at
// byte 248 is declared as two vec2 so that std140 keeps it at 248 and the fields after it in place.
layout(std140, set = 0, binding = 0) uniform CommonTechniqueData {
    mat4 viewMatrix;            //   0
    mat4 projectionMatrix;      //  64
    mat4 viewProjectionMatrix;  // 128
    vec4 ndcToTextureScaleBias; // 192
    vec4 assetUvScaleBias;      // 208
    vec4 cameraPosition;        // 224
    float oscillationA;         // 240
    float oscillationB;         // 244
    vec2 constantVectorXY;      // 248
    vec2 constantVectorZW;      // 256
    vec2 reserved;              // 264
    float nearPlane;            // 272
    float farPlane;             // 276
    float timeStep;             // 280
    float totalTime;            // 284
    float pipelineConstant;     // 288
} technique;
