# Device time per frame of each colour post-processing routine at 1280x720 (lavapipe by default): the
# finished-frame wall time with the routine, less that of the same frame without it.
mw_bench(post_routines_gpu DEPS mw_post mw_content mw_loader GTest::gtest)
target_compile_definitions(bench_post_routines_gpu PRIVATE
  MW_CONTENT_SHADER_DIR="${PROJECT_SOURCE_DIR}/content/shaders"
  MW_TEST_ASSET_DIR="${PROJECT_BINARY_DIR}/assets/"
  MW_LAVAPIPE_ICD="${MW_LAVAPIPE_ICD}"
  MW_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/mwRenderer/src/renderpipeline/post/tests")
