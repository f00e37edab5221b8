#version 450

#ifndef COUNT
#error COUNT must be defined
#endif

layout(local_size_x = COUNT) in;

layout(std430, set = 0, binding = 0) buffer Data { uint values[]; } data;

void main() {
    data.values[gl_GlobalInvocationID.x] = uint(COUNT);
}
