#version 450
// The tint of tinted.frag as the first element of an array binding.
layout(set = 1, binding = 0) uniform Tint { vec4 tint; } t[2];
layout(location = 0) in vec4 color;
layout(location = 0) out vec4 outColor;
void main() { outColor = color * t[0].tint; }
