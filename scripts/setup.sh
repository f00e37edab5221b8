#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent:
# only what is missing is installed, and apt-get update runs at most once.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libglm-dev libglfw3-dev libcurl4-openssl-dev libxxhash-dev libastcenc-dev
  glslang-dev glslang-tools spirv-tools
  libspirv-cross-c-shared-dev spirv-cross
  libimgui-dev libstb-dev nlohmann-json3-dev
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers vulkan-tools
  xvfb xauth
  openssl python3 gdb
  clang libclang-common-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
