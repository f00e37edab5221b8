#version 450
// Samples the pipeline's final image (texture 0 with sampler 0) at the interpolated coordinate.
layout(early_fragment_tests) in;
layout(set = 0, binding = 1) uniform sampler2D source;
layout(location = 0) in vec2 texCoord;
layout(location = 0) out vec4 color;

void main() {
    color = texture(source, texCoord);
}
