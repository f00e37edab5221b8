# CPU time per frame of the clustered light culler's update and of the shadow routine's update and
# execute, on the recording graphics stand-in, with allocations counted per frame.
mw_bench(light_shadow_routines DEPS mw_renderpipeline mw_allocation_counter)
