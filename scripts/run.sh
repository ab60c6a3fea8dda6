#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the sample test
# suite against the in-process store, a local vlmd node, redis and memcached
# (servers started on free loopback ports and stopped afterwards), then prints
# one comparison table per test. Extra arguments go to scripts/compare.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
# With the tests, as scripts/test.sh builds this tree: the benchmarks in
# build/benchmarks/ are built with them.
bash "$root/scripts/build.sh" "$root/build" -DVLM_BUILD_TESTS=ON
exec bash "$root/scripts/compare.sh" -b "$root/build" "$@"
