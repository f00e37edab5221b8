#version 450
// Fullscreen passes that work on whole pixels (gl_FragCoord): the triangle's position only.

layout(location = 0) in vec3 position;

void main() {
    gl_Position = vec4(position, 1.0);
}
