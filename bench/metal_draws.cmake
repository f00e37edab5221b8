# N draws per frame through the Metal-style layer against the same draws in plain Vulkan.
mw_bench(metal_draws DEPS mw_metal Vulkan::Vulkan)
add_dependencies(bench_metal_draws metal_test_shaders)
target_include_directories(bench_metal_draws PRIVATE ${PROJECT_BINARY_DIR}/generated)
