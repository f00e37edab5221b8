#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build
# (GPU tests on lavapipe, window tests under Xvfb), fuzzes the scene file
# reader and the loading road after it for a minute each, then runs the
# CPU-only tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and under ThreadSanitizer.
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

# Scene files are outside input: run the reader, and the loading road after it (asset loader, scene
# loader, scenario on the renderer's recording graphics stand-in), under libFuzzer (with ASan and UBSan)
# for a minute each on a seed corpus of small written scenes.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_FUZZ=ON \
  -DMW_BUILD_BENCH=OFF
cmake --build build-fuzz -j "$jobs" --target qar_reader_fuzz scene_load_fuzz qar_fuzz_seeds
fuzz() { # <target> <what>
  local fuzzdir=build-fuzz/fuzz-run-$1
  rm -rf "$fuzzdir"
  mkdir -p "$fuzzdir/corpus"
  build-fuzz/tools/qarwriter/qar_fuzz_seeds "$fuzzdir/corpus"
  if ! "build-fuzz/tools/qarwriter/$1" "$fuzzdir/corpus" -max_total_time=60 \
    -artifact_prefix="$fuzzdir/" > "$fuzzdir/log" 2>&1; then
    tail -n 60 "$fuzzdir/log"
    echo "$2 failed under the fuzzer; the input is in $fuzzdir/"
    exit 1
  fi
  echo "Fuzzing $2: $(grep -E '^Done [0-9]+ runs' "$fuzzdir/log")"
}
fuzz qar_reader_fuzz "the scene file reader"
fuzz scene_load_fuzz "the scene loading road"

# The package reader takes outside input too: a minute under libFuzzer on small written packages.
cmake --build build-fuzz -j "$jobs" --target pkg_reader_fuzz pkg_fuzz_seeds
pkgfuzzdir=build-fuzz/pkg-fuzz-run
rm -rf "$pkgfuzzdir"
mkdir -p "$pkgfuzzdir/corpus"
build-fuzz/tools/pkgwriter/pkg_fuzz_seeds "$pkgfuzzdir/corpus"
if ! build-fuzz/tools/pkgwriter/pkg_reader_fuzz "$pkgfuzzdir/corpus" -max_total_time=60 \
  -artifact_prefix="$pkgfuzzdir/" > "$pkgfuzzdir/log" 2>&1; then
  tail -n 60 "$pkgfuzzdir/log"
  echo "The package reader failed under the fuzzer; the input is in $pkgfuzzdir/"
  exit 1
fi
echo "Fuzzing the package reader: $(grep -E '^Done [0-9]+ runs' "$pkgfuzzdir/log")"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMW_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

# Data races in the worker-thread code: the CPU-only tests once more under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_SANITIZE_THREAD=ON
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600
