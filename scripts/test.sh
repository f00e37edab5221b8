#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build
# (GPU tests on lavapipe, window tests under Xvfb, a seeded subset of the
# scene-file field sweep), fuzzes the scene file reader, the loading road after
# it (byte by byte and field by field), the package reader and the prefab loader
# for a minute each, then runs the CPU-only tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

export LP_NUM_THREADS=${LP_NUM_THREADS:-4}
xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# Scene files and packages are outside input: run the scene file reader, the loading road after it
# (asset loader, scene loader, scenario on the renderer's recording graphics stand-in), the same road
# under a mutator that changes one field of one record to an edge value, the package reader and the
# prefab loader under libFuzzer (with ASan and UBSan) for a minute each, side by side, on seed corpora
# of small written scenes and packages. The field mutator also starts from the shipped simple scene:
# the small scenes stop at the scenario's set-up, and its records are the ones the engine ships. What
# the stand-in accepts, the field fuzzer loads again on lavapipe, with the validation layer, and sets up
# and plays through the simple render pipeline within the same minute; one change at a time (the scene
# it starts from then mostly stays loadable), and leaks are looked for at its end, once the device is
# gone, rather than after each input: meanwhile the software driver holds blocks through references
# LeakSanitizer does not see.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_FUZZ=ON \
  -DMW_BUILD_BENCH=OFF
cmake --build build-fuzz -j "$jobs" --target qar_reader_fuzz scene_load_fuzz scene_field_fuzz qar_fuzz_seeds \
  pkg_reader_fuzz pkg_fuzz_seeds prefab_loader_fuzz prefab_fuzz_seeds
fuzz() { # <folder under build-fuzz> <target> <seed writer> <what> [<seed file> [<libFuzzer flag>...]]
  local fuzzdir=build-fuzz/fuzz-run-$2
  rm -rf "$fuzzdir"
  mkdir -p "$fuzzdir/corpus"
  "build-fuzz/$1/$3" "$fuzzdir/corpus" > "$fuzzdir/seeds.log" 2>&1
  local flags=()
  if [ $# -ge 5 ]; then
    cp "$5" "$fuzzdir/corpus/"
    # libFuzzer cuts a seed to 1 MiB unless it is told a larger length.
    flags=(-max_len="$(stat -c %s "$5")" "${@:6}")
  fi
  # The engine's log lines (standard output) are dropped; libFuzzer reports on standard error.
  if ! "build-fuzz/$1/$2" "$fuzzdir/corpus" -max_total_time=60 "${flags[@]}" -close_fd_mask=1 \
    -artifact_prefix="$fuzzdir/" > "$fuzzdir/log" 2>&1; then
    tail -n 60 "$fuzzdir/log"
    echo "$4 failed under the fuzzer; the input is in $fuzzdir/"
    return 1
  fi
  echo "Fuzzing $4: $(grep -E '^Done [0-9]+ runs' "$fuzzdir/log")"
  grep -E '^device road:' "$fuzzdir/log" || true
}
fuzz tools/qarwriter qar_reader_fuzz qar_fuzz_seeds "the scene file reader" & reader=$!
fuzz tools/qarwriter scene_load_fuzz qar_fuzz_seeds "the scene loading road" & road=$!
lvp_icd=(/usr/share/vulkan/icd.d/lvp_icd*.json)
VK_ICD_FILENAMES=${VK_ICD_FILENAMES:-${lvp_icd[0]}} MESA_SHADER_CACHE_DIR=$root/build-fuzz/mesa-shader-cache \
LSAN_OPTIONS=suppressions=$root/testing/lsan-driver.supp \
  fuzz tools/qarwriter scene_field_fuzz qar_fuzz_seeds "the scene loading road, field by field, and on the device" \
  build/assets/simple_bc7.qar -mutate_depth=1 -detect_leaks=0 & fields=$!
fuzz tools/pkgwriter pkg_reader_fuzz pkg_fuzz_seeds "the package reader" & pkg=$!
fuzz ecs prefab_loader_fuzz prefab_fuzz_seeds "the prefab loader" & prefab=$!
fuzzfailed=0
for p in $reader $road $fields $pkg $prefab; do
  wait "$p" || fuzzfailed=1
done
[ "$fuzzfailed" -eq 0 ] || exit 1

# The sanitizer builds copy the normal build's scene files (the content tool writes the same bytes in
# every build) instead of running its encoders again, several times slower there.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMW_SANITIZE=ON \
  -DMW_PREBUILT_ASSET_DIR="$root/build/assets"
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

# Data races in the worker-thread code: the CPU-only tests once more under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_SANITIZE_THREAD=ON \
  -DMW_PREBUILT_ASSET_DIR="$root/build/assets"
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600
