#version 450
// values[i] = source[i] + 1: a consumer that shows whether its producer ran first.
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;
layout(set = 0, binding = 0) buffer Src { uint v[]; } src;
layout(set = 0, binding = 1) buffer Dst { uint v[]; } dst;
void main()
{
    uint i = gl_GlobalInvocationID.x;
    dst.v[i] = src.v[i] + 1u;
}
