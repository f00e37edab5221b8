# GPU time per stage of a shipped pipeline's frame over its scene file (lavapipe by default), from the
# execution pipeline's timestamps around every node.
mw_bench(pipeline_stage_times_gpu DEPS mw_app)
target_compile_definitions(bench_pipeline_stage_times_gpu PRIVATE
  MW_BENCH_ASSET_DIR="${PROJECT_BINARY_DIR}/assets/"
  MW_LAVAPIPE_ICD="${MW_LAVAPIPE_ICD}")
