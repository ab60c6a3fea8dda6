#!/usr/bin/env bash
# The main job: installs what is needed, builds, and starts a node in the
# foreground on 127.0.0.1:2836 (Ctrl-C stops it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
exec "$root/build/bin/vlmd" "$@"
