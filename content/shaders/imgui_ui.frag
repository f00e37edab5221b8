#version 450
// The vertex colour times the draw command's texture (the font atlas unless a widget names another).
layout(set = 2, binding = 0) uniform sampler2D uiTexture;

layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 outColour;

void main() {
    outColour = colour * texture(uiTexture, uv);
}
