#version 450
// Samples the level given by the uniform, so a test can tell which levels a binding sees.
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(set = 0, binding = 1) uniform Params { vec4 lod; } params;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColor;
void main() { outColor = textureLod(tex, uv, params.lod.x); }
