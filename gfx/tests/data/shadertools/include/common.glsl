#include "sub/inner.glsl"

float commonValue() {
    return innerValue() * 2.0;
}
