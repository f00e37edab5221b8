# Shared helpers for the subsystem folders.
#
#   mw_library(<target> [EXCLUDE <subdir>...] [DEPS <targets>...])
#     One static library from every .cpp below the calling folder, except
#     tests/ and the excluded sub-folders. A folder without sources yet gives
#     an interface library, so later folders can already link against it.
#
#   mw_tests(<label> DEPS <targets>...)
#     Every tests/*_test.cpp becomes one GoogleTest executable with the label,
#     linked with the shared test helpers of testing/ (include "testing/...").
#     Files named *_gpu_test.cpp need a Vulkan device (and maybe a window):
#     they get the "gpu" label too and are left out of the sanitizer builds
#     (unless MW_SANITIZE_DEVICE_TESTS keeps them in the ASan one).

set(MW_WARNINGS -Wall -Wextra)

function(mw_library target)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ex}/")
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_compile_options(${target} PRIVATE ${MW_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

function(mw_tests label)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(gpu FALSE)
    if(stem MATCHES "_gpu_test$")
      set(gpu TRUE)
    endif()
    if(gpu AND ((MW_SANITIZE AND NOT MW_SANITIZE_DEVICE_TESTS) OR MW_SANITIZE_THREAD))
      continue()
    endif()
    set(exe ${label}_${stem})
    add_executable(${exe} ${t} ${helpers})
    target_compile_options(${exe} PRIVATE ${MW_WARNINGS})
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} mw_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE
      MW_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
      MW_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    set(labels ${label})
    set(env
      "MESA_SHADER_CACHE_DIR=${PROJECT_BINARY_DIR}/mesa-shader-cache"
      "MW_VULKAN_VALIDATION=1")
    if(gpu)
      list(APPEND labels gpu)
      list(APPEND env "VK_ICD_FILENAMES=${MW_LAVAPIPE_ICD}")
      if(MW_SANITIZE)
        # Leaks inside the driver and the Vulkan libraries are theirs to report, not ours.
        list(APPEND env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/lsan-driver.supp")
      endif()
    endif()
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # gtest_discover_tests flattens list-valued PROPERTIES, so the labels and the
    # environment are set by a script that ctest runs after the discovered tests
    # (<exe>_TESTS) exist.
    set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake)
    file(WRITE ${props_file}
      "if(DEFINED ${exe}_TESTS)\n"
      "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${labels}\" ENVIRONMENT \"${env}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
  endforeach()
endfunction()
