#version 450

layout(local_size_x = 64) in;

layout(set = 0, binding = 0) readonly buffer Source { float values[]; } source;
layout(set = 0, binding = 1) writeonly buffer Target { float values[]; } target;

void main() {
    uint index = gl_GlobalInvocationID.x;
    float sum = 0.0;
    for (int offset = -RADIUS; offset <= RADIUS; ++offset) {
        sum += source.values[uint(int(index) + offset)];
    }
    target.values[index] = sum / float(2 * RADIUS + 1);
}
