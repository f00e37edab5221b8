#version 450

layout(location = 0) out vec4 outColour;

void main() {
    outColour = vec4(0.5, 0.5, 0.5, 1.0);
}
