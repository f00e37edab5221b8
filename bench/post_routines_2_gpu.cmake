# Device time per frame of the ambient-occlusion, light-ray, depth-of-field and anti-aliasing routines at
# 1280x720 (lavapipe by default): the finished-frame wall time with the routine, less that without it.
mw_bench(post_routines_2_gpu DEPS mw_post GTest::gtest)
target_compile_definitions(bench_post_routines_2_gpu PRIVATE
  MW_LAVAPIPE_ICD="${MW_LAVAPIPE_ICD}"
  MW_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/mwRenderer/src/renderpipeline/post/tests")
