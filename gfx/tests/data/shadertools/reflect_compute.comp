#version 450

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 1) buffer Particles {
    vec4 positions[];
} particles;

layout(push_constant) uniform Push {
    uint count;
    float unusedValue;
    float deltaTime;
} push;

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < push.count) {
        particles.positions[i].xyz += vec3(push.deltaTime);
    }
}
