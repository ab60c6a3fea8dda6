#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: in the
# normal build (build/) and in an AddressSanitizer + UndefinedBehaviorSanitizer
# build (build-asan/). Exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

jobs=$(nproc)
# Every option that the tests need is given, not taken from a build tree's
# cache: a tree configured before without tests (or against an outside
# library) would otherwise run none, and ctest would call that a pass.
tests=(-DVLM_WERROR=ON -DVLM_BUILD_TESTS=ON -DVLM_API_ROOT=)
bash "$root/scripts/build.sh" "$root/build" "${tests[@]}" -DVLM_SANITIZE=OFF
(cd "$root/build" && ctest --output-on-failure --no-tests=error -j "$jobs")

bash "$root/scripts/build.sh" "$root/build-asan" "${tests[@]}" -DVLM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$root/build-asan" && ctest --output-on-failure --no-tests=error -j "$jobs")
