#ifndef COMMON_GLSL
#define COMMON_GLSL

layout(set = 0, binding = 0) uniform ViewBlock {
    mat4 viewProjection;
    vec4 cameraPosition;
} view;

#endif
