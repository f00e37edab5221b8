# Every library comes from Debian (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

find_package(glm REQUIRED)
find_package(glfw3 3.3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Vulkan REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(glslang REQUIRED)
find_package(spirv_cross_core REQUIRED)
find_package(spirv_cross_glsl REQUIRED)
find_package(spirv_cross_msl REQUIRED)
find_package(spirv_cross_reflect REQUIRED)
find_package(SPIRV-Tools REQUIRED)

find_library(XXHASH_LIBRARY NAMES xxhash REQUIRED)
find_path(XXHASH_INCLUDE_DIR NAMES xxhash.h REQUIRED)
add_library(mw_dep_xxhash INTERFACE)
target_link_libraries(mw_dep_xxhash INTERFACE ${XXHASH_LIBRARY})
target_include_directories(mw_dep_xxhash INTERFACE ${XXHASH_INCLUDE_DIR})

pkg_check_modules(IMGUI IMPORTED_TARGET imgui)

find_path(STB_INCLUDE_DIR NAMES stb_easy_font.h PATH_SUFFIXES stb REQUIRED)
add_library(mw_dep_stb INTERFACE)
target_include_directories(mw_dep_stb INTERFACE ${STB_INCLUDE_DIR})

find_program(GLSLANG_VALIDATOR NAMES glslangValidator glslang REQUIRED)

if(MW_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Tests run on Mesa's lavapipe, whatever other Vulkan drivers are installed.
file(GLOB MW_LAVAPIPE_ICD /usr/share/vulkan/icd.d/lvp_icd*.json)
list(GET MW_LAVAPIPE_ICD 0 MW_LAVAPIPE_ICD)
