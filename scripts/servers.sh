# shellcheck shell=bash disable=SC2034
# Servers on free loopback ports for the benchmark scripts; sourced, not run.
# The sourcing script sets $work (a scratch directory for the servers' logs)
# and, for its messages, $script_name; it calls stop_servers when it ends.
# (SC2034: the sourcing scripts use memcached_user.)
: "${work:?}"

server_pids=()

# True when something accepts connections on 127.0.0.1:$1.
accepts() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Starts a server on a free loopback port and prints the port. The command's
# words may hold {port}. A port taken in the meantime makes the server fail
# to start, and another port is tried. Call it outside a subshell, so that
# the pid it records reaches stop_servers.
start_server() {
  local name=$1; shift
  local attempt port pid waited
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    accepts "$port" && continue
    "${@//\{port\}/$port}" >"$work/$name.log" 2>&1 &
    pid=$!
    for waited in $(seq 100); do
      if ! kill -0 "$pid" 2>/dev/null; then
        break
      fi
      if accepts "$port"; then
        server_pids+=("$pid")
        echo "$port"
        return 0
      fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "${script_name:-$(basename "$0")}: $name did not start; its log:" >&2
  cat "$work/$name.log" >&2
  return 1
}

# Stops every server that start_server started and waits for them.
stop_servers() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${server_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  server_pids=()
}

# The memcached option that lets it run as root, where it needs one.
memcached_user=()
[ "$(id -u)" -ne 0 ] || memcached_user=(-u root)
