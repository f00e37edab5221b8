#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark on the built-in
# scene from the run folder build/run. Arguments are passed on to the
# benchmark as settings, for example
#   scripts/run.sh TestType Custom RenderResolution 640x360
#
# The run folder's "config" file is the place for your own settings. When it
# does not exist yet it is written with the built scene folder as AssetPath,
# TextureCompression bc7, TestType OfficialSimple and RenderPipeline simple; settings given here on
# the command line take precedence over it. Reports go to build/run/results.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

if [ ! -x build/app/norvane-gpu ]; then
  echo "The benchmark application is not built yet; the engine libraries and their tests are (scripts/test.sh)."
  exit 0
fi

run="$root/build/run"
mkdir -p "$run"
if [ ! -e "$run/config" ]; then
  cat > "$run/config" <<EOF
# Settings of the benchmark, one name and value a line; the command line
# takes precedence. Written by scripts/run.sh; edit as you like.
AssetPath $root/build/assets
TextureCompression bc7
TestType OfficialSimple
# The official test types choose their own pipeline; this one is for Custom runs:
# "simple", "medium" or "highend".
RenderPipeline simple
EOF
fi

# Each setting name on the command line gets its leading dash.
args=()
while [ $# -gt 0 ]; do
  name=$1
  shift
  args+=("-${name#-}")
  if [ $# -gt 0 ]; then
    args+=("$1")
    shift
  fi
done

# Without a login session (a headless machine, a container) there is no XDG_RUNTIME_DIR, and the display
# libraries complain about it on every start. The run then gets a folder of its own, private to the
# user (mode 0700), kept for the next run; one that another user made is not used.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  runtime="${TMPDIR:-/tmp}/norvane-gpu-runtime-$(id -u)"
  mkdir -p -m 0700 "$runtime" 2>/dev/null || true
  if [ -d "$runtime" ] && [ ! -L "$runtime" ] && [ -O "$runtime" ] && chmod 0700 "$runtime"; then
    export XDG_RUNTIME_DIR="$runtime"
  fi
fi

cd "$run"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$root/build/app/norvane-gpu" "${args[@]}"
fi
exec "$root/build/app/norvane-gpu" "${args[@]}"
