#version 450
layout(local_size_x = 8) in;

layout(set = 0, binding = 3) buffer Values {
    uint values[];
} data;

void main() {
    data.values[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x;
}
