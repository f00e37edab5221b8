mw_bench(framegraph_compile DEPS mw_gfx)
