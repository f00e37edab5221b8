#version 450
// A debug shape's colour with its alpha, one 16-byte block per shape in the material's set.

layout(std140, set = 2, binding = 0) uniform ShapeColour {
    vec4 value;
} shapeColour;

layout(location = 0) out vec4 outColour;

void main() {
    outColour = shapeColour.value;
}
