#version 450
// A debug shape's colour, with its alpha: set 2, binding 0, 16 bytes.

layout(std140, set = 2, binding = 0) uniform Colour {
    vec4 value;
} colour;

layout(location = 0) out vec4 outColour;

void main() {
    outColour = colour.value;
}
