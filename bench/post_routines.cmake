# CPU time per frame of the post-processing routines' update and execute, on the recording graphics
# stand-in, with allocations counted per frame.
mw_bench(post_routines DEPS mw_post mw_allocation_counter)
