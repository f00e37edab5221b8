# Loading the built simple scene from its package (through the resource loader) against its scene file.
mw_bench(package_load DEPS mw_loader mw_renderer mw_gfx)
target_compile_definitions(bench_package_load PRIVATE MW_BENCH_ASSET_DIR="${PROJECT_BINARY_DIR}/assets")
add_dependencies(bench_package_load mw_content_scenes)
