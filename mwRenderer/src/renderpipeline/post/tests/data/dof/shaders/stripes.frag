#version 450
// Vertical stripes 8 pixels wide with hard edges: white where floor(x / 8) is odd, black elsewhere.

layout(std140, set = 0, binding = 0) uniform CommonTechniqueData {
    mat4 viewMatrix;
} technique;

layout(location = 0) out vec4 outColor;

void main() {
    float white = float(int(floor(gl_FragCoord.x / 8.0)) % 2);
    outColor = vec4(vec3(white), 1.0);
}
