#!/usr/bin/env bash
# Times vlmd beside memcached where the node must keep up: gets of a 1 KiB
# entry and fresh-key puts (multiple_put_remain) of 1 KiB and 64 B, through
# vlmbench on THREADS threads, against `memcached -t THREADS -m 1024`.
# Every run starts fresh servers on free 127.0.0.1 ports. The stores take
# turns within a run and the order rotates from run to run, so that other
# load on the machine falls on all of them alike. Two tables: the median
# over the runs of the mean time of one operation in microseconds (averaged
# over the threads), and of the server's processor time per operation,
# which other load on the machine disturbs less.
#
#   scripts/put_speed.sh [-t THREADS] [-r RUNS] [-n COUNT] [-b BUILD_DIR] [-a OTHER_BUILD_DIR]
#                        [-w WORKERS]
#
# THREADS defaults to 8, RUNS to 5, COUNT (operations per test and thread)
# to 20000, BUILD_DIR to build/. -a adds the vlmd of another build as a
# column vlmd-a of its own, for a before-and-after comparison with the same
# vlmbench.
# -w scans vlmd's worker threads: WORKERS is a comma-separated list (1,2,4,8),
# and each count gets a column vlmd-wN of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck disable=SC2034 # read by servers.sh
script_name=put_speed

usage() {
  sed -n '2,20s/^# \{0,1\}//p' "$0"
  exit 2
}

threads=8
runs=5
count=20000
build=$root/build
other=
workers=
while getopts "t:r:n:b:a:w:h" option; do
  case $option in
    t) threads=$OPTARG ;;
    r) runs=$OPTARG ;;
    n) count=$OPTARG ;;
    b) build=$OPTARG ;;
    a) other=$OPTARG ;;
    w) workers=$OPTARG ;;
    *) usage ;;
  esac
done
[ $OPTIND -gt $# ] || usage
[[ -z $workers || $workers =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || usage
for number in "$threads" "$runs" "$count"; do
  [[ $number =~ ^[1-9][0-9]*$ ]] || usage
done
for program in "$build/bin/vlmbench" "$build/bin/vlmd" ${other:+"$other/bin/vlmd"}; do
  [ -x "$program" ] || { echo "put_speed: $program not found; build first (scripts/build.sh)" >&2; exit 1; }
done
command -v memcached >/dev/null || { echo "put_speed: memcached not found; run scripts/setup.sh" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlm_put_speed.XXXXXX")
# shellcheck source=scripts/servers.sh
. "$root/scripts/servers.sh"
trap 'stop_servers; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One suite per test, so that the server's processor time is read per test.
tests=("1 KiB get" "1 KiB fresh-key put" "64 B fresh-key put")
kinds=(single_put_multiple_get multiple_put_remain multiple_put_remain)
sizes=(1024 1024 64)
for t in 0 1 2; do
  printf 'tests\n{\n    %s\n    {\n        count %s\n        size %s\n    }\n}\n' \
    "${kinds[$t]}" "$count" "${sizes[$t]}" >"$work/suite$((t + 1)).info"
done
ticks_per_second=$(getconf CLK_TCK)

stores=(vlmd)
if [ -n "$workers" ]; then
  IFS=, read -r -a counts <<<"$workers"
  stores=("${counts[@]/#/vlmd-w}")
fi
[ -z "$other" ] || stores+=(vlmd-a)
stores+=(memcached)

# The processor time (user and system) that process $1 has used, in ticks.
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# Starts the store's server, runs the tests against it in turn, stops it,
# and adds one line "store test microseconds cpu-microseconds" per test to
# $work/times: the mean time of one operation as vlmbench saw it, and the
# server's processor time per operation.
run_once() {
  local store=$1 port protocol=vlm t before
  case $store in
    vlmd) start_server vlmd "$build/bin/vlmd" --address "127.0.0.1:{port}" >"$work/port" ;;
    vlmd-a) start_server vlmd-a "$other/bin/vlmd" --address "127.0.0.1:{port}" >"$work/port" ;;
    vlmd-w*) start_server "$store" "$build/bin/vlmd" --address "127.0.0.1:{port}" --threads "${store#vlmd-w}" \
      >"$work/port" ;;
    memcached)
      protocol=memcached
      start_server memcached memcached -l 127.0.0.1 -p "{port}" -U 0 -t "$threads" -m 1024 \
        "${memcached_user[@]}" >"$work/port" ;;
  esac
  port=$(<"$work/port")
  : >"$work/run"
  for t in 1 2 3; do
    before=$(cpu_ticks "${server_pids[0]}")
    "$build/bin/vlmbench" --protocol "$protocol" --daemon "127.0.0.1:$port" --threads "$threads" \
      -f "$work/suite$t.info" -o "$work/report.csv" >"$work/bench.out" 2>"$work/bench.err" ||
      { echo "put_speed: vlmbench failed against $store:" >&2; cat "$work/bench.err" >&2; exit 1; }
    if grep -q "test failed" "$work/bench.err"; then
      echo "put_speed: a test failed against $store:" >&2
      grep "test failed" "$work/bench.err" >&2
      exit 1
    fi
    # Times in the report are in ms, one row per thread.
    awk -F';' -v store="$store" -v t="$t" -v ticks=$(($(cpu_ticks "${server_pids[0]}") - before)) \
      -v hz="$ticks_per_second" -v operations=$((count * threads)) \
      'NR > 1 { sum += $5; rows++ }
      END { printf "%s %d %.3f %.3f\n", store, t, 1000 * sum / rows, 1e6 * ticks / hz / operations }' \
      "$work/report.csv" >>"$work/run"
  done
  stop_servers
  # The figures of every run too, to show how much they scatter.
  echo "  $store: $(awk '{ printf " %s (cpu %s)", $3, $4 }' "$work/run")" >&2
  cat "$work/run" >>"$work/times"
}

for run in $(seq "$runs"); do
  echo "run $run of $runs..." >&2
  for turn in $(seq 0 $((${#stores[@]} - 1))); do
    run_once "${stores[$(((turn + run) % ${#stores[@]}))]}"
  done
done

# The median of each store's figures in column $1 of $work/times, per test.
medians() {
  sort -k1,1 -k2,2n -k"$1,$1"g "$work/times" | awk -v column="$1" -v stores="${stores[*]}" \
    -v names="$(printf '%s\n' "${tests[@]}")" '
    { values[$1, $2] = values[$1, $2] " " $column }
    END {
      split(names, test, "\n")
      count = split(stores, store, " ")
      printf "  %-22s", "test"
      for (s = 1; s <= count; s++) printf " %12s", store[s]
      printf " %18s\n", store[1] " / memcached"
      for (t = 1; t in test; t++) {
        printf "  %-22s", test[t]
        for (s = 1; s <= count; s++) {
          n = split(values[store[s], t], sorted, " ")
          median[s] = n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
          printf " %12.1f", median[s]
        }
        printf " %18.2f\n", median[1] / median[count]
      }
    }'
}

echo "median of $runs runs, $threads threads; mean time of one operation as the client saw it (us):"
medians 3
echo "the server's processor time (user and system) per operation (us):"
medians 4
