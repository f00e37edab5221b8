#version 450
// On-screen text: the glyph corners come negated and the object sits at (-1, -1), so mirroring x about
// -1 and moving y up by 2 starts the text in the top-left corner, x to the right and lines downwards.
// The colour travels as the first texture coordinate.

layout(std140, set = 0, binding = 0) uniform CommonTechniqueData {
    mat4 viewMatrix;
} technique;

layout(std140, set = 1, binding = 0) uniform PerObject {
    mat4 model;
    mat4 normalMatrix;
} object;

layout(std140, set = 1, binding = 1) uniform PerView {
    mat4 mvp;
} perView;

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 texcoord0;
layout(location = 0) out vec3 outColour;

void main() {
    vec4 world = object.model * vec4(position, 1.0);
    gl_Position = vec4(-2.0 - world.x, 2.0 + world.y, 0.0, 1.0);
    outColour = texcoord0;
}
