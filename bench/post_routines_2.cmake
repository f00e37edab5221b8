# CPU time per frame of the ambient-occlusion, light-ray, depth-of-field and anti-aliasing routines
# update and execute, on the recording graphics stand-in, with allocations counted per frame.
mw_bench(post_routines_2 DEPS mw_post mw_allocation_counter)
