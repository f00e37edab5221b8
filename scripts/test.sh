#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build
# (GPU tests on lavapipe, window tests under Xvfb), fuzzes the scene file
# reader for a minute, then runs the CPU-only tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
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

# The scene file reader takes outside input: run it under libFuzzer (with ASan and UBSan) for a minute
# on a seed corpus of small written scenes.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_FUZZ=ON \
  -DMW_BUILD_BENCH=OFF
cmake --build build-fuzz -j "$jobs" --target qar_reader_fuzz qar_fuzz_seeds
fuzzdir=build-fuzz/fuzz-run
rm -rf "$fuzzdir"
mkdir -p "$fuzzdir/corpus"
build-fuzz/tools/qarwriter/qar_fuzz_seeds "$fuzzdir/corpus"
if ! build-fuzz/tools/qarwriter/qar_reader_fuzz "$fuzzdir/corpus" -max_total_time=60 \
  -artifact_prefix="$fuzzdir/" > "$fuzzdir/log" 2>&1; then
  tail -n 60 "$fuzzdir/log"
  echo "The scene file reader failed under the fuzzer; the input is in $fuzzdir/"
  exit 1
fi
echo "Fuzzing the scene file reader: $(grep -E '^Done [0-9]+ runs' "$fuzzdir/log")"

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
