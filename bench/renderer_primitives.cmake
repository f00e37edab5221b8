# CPU time of the renderer's frame step for 10,000 primitives, on the recording graphics stand-in.
mw_bench(renderer_primitives DEPS mw_renderer mw_allocation_counter)
