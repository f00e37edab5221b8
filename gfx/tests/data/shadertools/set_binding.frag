#version 450

// SET and BINDING come from define lines.
layout(set = SET, binding = BINDING) uniform Params {
    vec4 tint;
} params;

layout(location = 0) out vec4 color;

void main() {
    color = params.tint;
}
