#version 450
#extension GL_GOOGLE_include_directive : require
// On-screen debug text, drawn among the transparent sets and placed on the screen, not in the scene: the
// glyph corners come negated and the object sits at (-1, -1) with the text's scale, so mirroring x about
// -1 and moving y up by 2 starts the text in the top-left corner, x to the right and lines downwards.
// Depth 0 is the near plane, so no geometry hides it.
#include "technique.glsl"
#include "object.glsl"

layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec3 inColour; // the colour travels as the first texture coordinate

layout(location = 0) out vec3 outColour;

void main() {
    vec4 world = object.model * vec4(inPosition, 1.0);
    gl_Position = vec4(-2.0 - world.x, 2.0 + world.y, 0.0, 1.0);
    outColour = inColour;
}
