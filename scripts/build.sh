#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [BUILD_DIR [CMAKE_ARGS...]]
# (default build/). Programs land in BUILD_DIR/bin, libvlm_api.so in BUILD_DIR/lib.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
cmake -S "$root" -B "$dir" "$@"
cmake --build "$dir" -j "$(nproc)"
