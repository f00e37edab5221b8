#version 450
// Full-screen triangle of the output node's blit: three {x, y, u, v} records read from buffer 0 by
// vertex index; the position is written at the far plane and the texture coordinate passed on.
layout(set = 0, binding = 0) readonly buffer Vertices {
    vec4 vertices[3];
};
layout(location = 0) out vec2 texCoord;

void main() {
    vec4 v = vertices[gl_VertexIndex];
    texCoord = v.zw;
    gl_Position = vec4(v.xy, 1.0, 1.0);
}
