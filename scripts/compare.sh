#!/usr/bin/env bash
# Runs one vlmbench test suite against the in-process store, a local vlmd
# node, redis, memcached and, when given one, an Aerospike server, and prints
# one comparison table per test: mean and median time and mean bandwidth of
# each store side by side.
#
#   scripts/compare.sh [-s SUITE] [-t THREADS] [-b BUILD_DIR] [--aerospike HOST:PORT] [-h|--help]
#
# SUITE defaults to bench/samples/suite.info; it is read once, so a pipe
# works (-s <(...)). THREADS, a whole number from 1, defaults to 1, BUILD_DIR
# to build/. Nothing is built here: BUILD_DIR/bin must hold vlmbench and vlmd.
# The servers are started on free ports of 127.0.0.1 and stopped on exit.
# An Aerospike server is not started: give the address of one that runs, with
# a namespace "test"; without it the tables say that none was given.
# With several threads the times are averaged over the threads and the
# bandwidths added up. Ends with 1 when a run of vlmbench fails, after the
# tables, and with 2, after saying why, on a bad option or value.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The comment above, without its marks.
usage() {
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
}

# Says what is wrong with the command line, then how it goes, and ends.
bad_usage() {
  echo "compare: $1" >&2
  usage >&2
  exit 2
}

suite=$root/bench/samples/suite.info
threads=1
build=$root/build
aerospike=
# getopts takes short options only: take the long ones out first.
short_options=()
while [ $# -gt 0 ]; do
  case $1 in
    --help) usage; exit 0 ;;
    --aerospike) [ $# -ge 2 ] || bad_usage "--aerospike needs HOST:PORT"; aerospike=$2; shift 2 ;;
    --aerospike=*) aerospike=${1#--aerospike=}; shift ;;
    # An option's value is never taken for an option.
    -[stb])
      short_options+=("$1"); shift
      if [ $# -gt 0 ]; then short_options+=("$1"); shift; fi ;;
    --) short_options+=("$@"); break ;;
    --*) bad_usage "unknown option $1" ;;
    *) short_options+=("$1"); shift ;;
  esac
done
set -- ${short_options[@]+"${short_options[@]}"}
while getopts ":s:t:b:h" option; do
  case $option in
    s) suite=$OPTARG ;;
    t) threads=$OPTARG ;;
    b) build=$OPTARG ;;
    h) usage; exit 0 ;;
    :) bad_usage "-$OPTARG needs a value" ;;
    *) bad_usage "unknown option -$OPTARG" ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || bad_usage "unexpected argument \"$1\""
[[ $threads =~ ^[1-9][0-9]*$ ]] || bad_usage "-t wants a whole number from 1, not \"$threads\""
if [ -n "$aerospike" ] && ! [[ $aerospike =~ ^[^:]+:[0-9]+$ ]]; then
  bad_usage "--aerospike wants HOST:PORT, not \"$aerospike\""
fi

for program in vlmbench vlmd; do
  if [ ! -x "$build/bin/$program" ]; then
    echo "compare: $build/bin/$program not found; build first (scripts/build.sh)" >&2
    exit 1
  fi
done
for program in redis-server memcached; do
  command -v "$program" >/dev/null || { echo "compare: $program not found; run scripts/setup.sh" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vlm_compare.XXXXXX")
# Read once: every run, and the table titles, read this copy.
if ! cat -- "$suite" >"$work/suite" 2>/dev/null; then
  rm -rf "$work"
  echo "compare: cannot read the suite $suite" >&2
  exit 1
fi
# shellcheck disable=SC2034 # read by servers.sh
script_name=compare
# shellcheck source=scripts/servers.sh
. "$root/scripts/servers.sh"
bench_pid=
cleanup() {
  [ -z "$bench_pid" ] || kill "$bench_pid" 2>/dev/null || true
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Not in a subshell: start_server records the pids that stop_servers stops.
start_server vlmd "$build/bin/vlmd" --address "127.0.0.1:{port}" >"$work/port"
vlmd_port=$(<"$work/port")
start_server redis redis-server --port "{port}" --bind 127.0.0.1 --save "" --appendonly no --daemonize no >"$work/port"
redis_port=$(<"$work/port")
start_server memcached memcached -l 127.0.0.1 -p "{port}" -U 0 "${memcached_user[@]}" >"$work/port"
memcached_port=$(<"$work/port")

stores=(local vlm redis memcached)
declare -A endpoint=(
  [local]=127.0.0.1:2836
  [vlm]=127.0.0.1:$vlmd_port
  [redis]=127.0.0.1:$redis_port
  [memcached]=127.0.0.1:$memcached_port
)
# The edition that an Aerospike-protocol server names in answer to an info
# request, empty when it gives none within a second.
edition_of() {
  local host=${1%:*} port=${1##*:}
  # shellcheck disable=SC2016 # the inner shell expands $0 and $1
  timeout 1 bash -c 'exec 3<>"/dev/tcp/$0/$1" && printf "\x02\x01\x00\x00\x00\x00\x00\x08edition\n" >&3 &&
    dd bs=4096 count=1 status=none <&3' "$host" "$port" 2>/dev/null | tr -d '\0' || true
}

# The protocol of each store; a store is named by its protocol unless said here.
declare -A protocol=()
# The stores that the tables name without a run, and why.
not_run=
if [ -z "$aerospike" ]; then
  not_run="aerospike=no server given"
elif [[ $(edition_of "$aerospike") == *aerospike_test_node* ]]; then
  # Our own test node speaks the protocol but is no Aerospike server: its row says so.
  echo "compare: $aerospike is aerospike_test_node, not an Aerospike server; its row is test-node" >&2
  stores+=(test-node)
  protocol[test-node]=aerospike
  endpoint[test-node]=$aerospike
  not_run="aerospike=no server given"
else
  stores+=(aerospike)
  endpoint[aerospike]=$aerospike
fi

failed=0
for store in "${stores[@]}"; do
  echo "running $(basename "$suite") against $store (${endpoint[$store]}) on $threads thread(s)..."
  # In the background, so that a signal stops the script at once.
  "$build/bin/vlmbench" --protocol "${protocol[$store]:-$store}" --daemon "${endpoint[$store]}" --threads "$threads" \
    -f "$work/suite" -o "$work/$store.csv" >"$work/$store.out" 2>"$work/$store.err" &
  bench_pid=$!
  status=0
  wait "$bench_pid" || status=$?
  bench_pid=
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "  vlmbench failed against $store:" >&2
    sed 's/^/  /' "$work/$store.err" >&2
  elif grep -q "test failed" "$work/$store.err"; then
    sed 's/^/  /' "$work/$store.err" | grep "test failed" >&2
  fi
done
echo

# The kinds of the suite's tests, in file order: a report row's position
# among its thread's rows names its test. The tests of included files are
# not seen here, so the tables of a suite with an #include are numbered.
kinds=
if ! grep -q '^[[:space:]]*#' "$work/suite"; then
  kinds=$(grep -oE '^[[:space:]]*(single_put_multiple_get|multiple_put|multiple_put_remain|multiple_put_get_delete|multiple_put_get_update_delete)([[:space:]]|$)' \
    "$work/suite" | sed 's/[[:space:]]//g' | tr '\n' ' ' || true)
fi

reports=()
for store in "${stores[@]}"; do
  reports+=("$store=$work/$store.csv")
done

awk -v kinds="$kinds" -v stores="${stores[*]}" -v threads="$threads" -v not_run="$not_run" '
  function human(rate,   units, i) {
    split("B/s KiB/s MiB/s GiB/s TiB/s", units, " ")
    for (i = 1; rate >= 1024 && i < 5; i++)
      rate /= 1024
    return sprintf("%.3f %s", rate, units[i])
  }
  BEGIN {
    FS = ";"
    test_count = split(kinds, kind, " ")
    store_count = split(stores, store, " ")
    bandwidth_label = threads == 1 ? "mean bandwidth" : "sum of bandwidths"
    for (a = 1; a < ARGC; a++) {
      split(ARGV[a], named, "=")
      name = named[1]; path = named[2]
      delete position
      line = 0
      while ((getline row < path) > 0) {
        sub(/\r$/, "", row)
        if (++line == 1)
          continue
        split(row, field, ";")
        t = ++position[field[1]]
        key = name SUBSEP t
        description[t] = field[2]
        rows[key]++
        if (field[5] == "0" && field[6] == "0" && field[10] == "0")
          failed[key] = 1
        mean[key] += field[5]; median[key] += field[6]; bandwidth[key] += field[10]
        if (t > test_count)
          test_count = t
      }
      close(path)
    }
    ARGC = 1
    for (t = 1; t <= test_count; t++) {
      title = (t in kind) ? kind[t] : "test " t
      printf "%s: %s\n", title, description[t]
      printf "  %-10s %16s %18s %18s\n", "store", "mean time (ms)", "median time (ms)", bandwidth_label
      for (s = 1; s <= store_count; s++) {
        key = store[s] SUBSEP t
        if (!(key in rows))
          printf "  %-10s %16s %18s %18s\n", store[s], "-", "-", "no result"
        else if (key in failed)
          printf "  %-10s %16s %18s %18s\n", store[s], "-", "-", "test failed"
        else
          printf "  %-10s %16.6f %18.6f %18s\n", store[s], mean[key] / rows[key], median[key] / rows[key],
                 human(bandwidth[key])
      }
      if (not_run != "") {
        split(not_run, why, "=")
        printf "  %-10s %16s %18s %18s\n", why[1], "-", "-", why[2]
      }
      print ""
    }
  }' "${reports[@]}"
# The tables show what did run; a run that failed still fails the script.
[ "$failed" -eq 0 ]
