#version 450
// Two descriptor sets: the tint in set 1 multiplies the vertex colour.
layout(set = 1, binding = 0) uniform Tint { vec4 tint; } t;
layout(location = 0) in vec4 color;
layout(location = 0) out vec4 outColor;
void main() { outColor = color * t.tint; }
