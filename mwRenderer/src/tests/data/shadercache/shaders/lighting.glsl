#ifndef LIGHTING_GLSL
#define LIGHTING_GLSL

#include "common.glsl"

vec3 shade(vec3 normal) {
    vec3 result = vec3(0.0);
    for (int i = 0; i < LIGHT_COUNT; ++i) {
        result += max(dot(normal, normalize(view.cameraPosition.xyz)), 0.0) * vec3(0.25);
    }
    return result;
}

#endif
