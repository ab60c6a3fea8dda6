#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the comparison
# servers need, generates the en_US.UTF-8 locale, and installs the npm
# package that the Aerospike conformance tests run. Safe to run again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake pkg-config git
  libboost-dev libboost-program-options-dev libboost-filesystem-dev libboost-system-dev
  libboost-date-time-dev libboost-thread-dev libtbb-dev
  libhiredis-dev libmemcached-dev zlib1g-dev libssl-dev
  redis-server memcached locales nodejs
  libgtest-dev libgmock-dev libbenchmark-dev
)
# Some builds of the nodejs package carry npm and conflict with Debian's npm
# package: ask for that one only when there is no npm command.
command -v npm >/dev/null || packages+=(npm)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# The package manager's progress goes to this log, shown only on a failure.
log=${TMPDIR:-/tmp}/vlm-setup.log
: >"$log"
quietly() {
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: failed: $* (log: $log)" >&2
    cat "$log" >&2
    exit 1
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]} (log: $log)"
  quietly "${sudo_cmd[@]}" apt-get update -qq
  quietly "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
  "${sudo_cmd[@]}" sed -i 's/^# *\(en_US.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  quietly "${sudo_cmd[@]}" locale-gen
fi

# The real Aerospike client, pinned by the lock file; its binding for this
# Node.js comes built in the package, so no install script is run.
conformance=$root/platform/citrusleaf/conformance
if [ ! -f "$conformance/node_modules/aerospike/package.json" ] ||
   [ "$conformance/package-lock.json" -nt "$conformance/node_modules/.package-lock.json" ]; then
  echo "setup: installing the npm packages of $conformance (log: $log)"
  quietly npm ci --prefix "$conformance" --ignore-scripts --no-audit --no-fund
fi
