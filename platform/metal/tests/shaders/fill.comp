#version 450
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(set = 0, binding = 0) buffer Out { uint values[]; } outBuf;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D outImage;
void main()
{
    uvec3 g = gl_GlobalInvocationID;
    uvec3 n = gl_NumWorkGroups * gl_WorkGroupSize;
    uint i = g.y * n.x + g.x;
    // Each element records the local size in effect, so the test sees which size ran.
    outBuf.values[i] = gl_WorkGroupSize.x * 1000u + gl_WorkGroupSize.y;
    imageStore(outImage, ivec2(g.xy), vec4(float(g.x) / 255.0, float(g.y) / 255.0, 0.0, 1.0));
}
