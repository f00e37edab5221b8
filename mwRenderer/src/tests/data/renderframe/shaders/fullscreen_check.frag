#version 450
// Swaps red and green of the input (green scaled by the pass parameter) and writes v to blue, so that a
// read-back shows both the input and the orientation of the texture coordinates.
layout(set = 0, binding = 0) uniform sampler2D inputImage;
layout(std140, set = 0, binding = 1) uniform Parameters {
    vec4 scale;
} parameters;

layout(location = 0) in vec2 inUv;
layout(location = 0) out vec4 outColour;

void main() {
    vec4 c = texture(inputImage, inUv);
    outColour = vec4(c.g * parameters.scale.x, c.r, inUv.y, 1.0);
}
