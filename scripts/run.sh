#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark on the built-in
# scene. Arguments are passed on to the benchmark as settings, for example
#   scripts/run.sh TestType Custom RenderResolution 640x360
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

if [ ! -x build/app/norvane-gpu ]; then
  echo "The benchmark application is not built yet; the engine libraries and their tests are (scripts/test.sh)."
  exit 0
fi
cd build/app
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" ./norvane-gpu "$@"
fi
exec ./norvane-gpu "$@"
