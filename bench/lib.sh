#!/usr/bin/env bash
# Shared pieces of the load benchmarks: starting depot and its peers on loopback, CPU time from
# /proc, peak memory, and wrk runs. Every load is bounded in time; everything started is stopped.
set -euo pipefail

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# DEPOT_BIN runs another binary in place of the build's (a before-and-after comparison).
DEPOT_BIN="${DEPOT_BIN:-$BENCH_ROOT/build/depot}"
WORK=$(mktemp -d /tmp/depot-bench-XXXXXX)
PIDS_TO_STOP=()
cleanup() {
  for pid in "${PIDS_TO_STOP[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

need() { command -v "$1" >/dev/null || { echo "missing $1 (apt-get install -y $2)" >&2; exit 1; }; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2; exit 1
}

# start_depot DIR PORT: depot in release mode in DIR, access log to DIR/access.log; sets DEPOT_PID.
start_depot() {
  mkdir -p "$1/conf"
  printf '[app]\nHttpPort = %s\nApiUrl = http://127.0.0.1:%s\n' "$2" "$2" > "$1/conf/app.ini"
  (cd "$1" && DEPOT_MODE=release exec "$DEPOT_BIN" > access.log 2> error.log) &
  DEPOT_PID=$!
  PIDS_TO_STOP+=("$DEPOT_PID")
  wait_port "$2"
}

# start_before DIR PORT: when BEFORE names another depot binary, starts it as start_depot does and
# sets BEFORE_PID, leaving DEPOT_PID alone; otherwise does nothing.
start_before() {
  [ -n "${BEFORE:-}" ] || return 0
  local main=$DEPOT_PID
  DEPOT_BIN=$BEFORE start_depot "$1" "$2"
  BEFORE_PID=$DEPOT_PID
  DEPOT_PID=$main
}

# before_round SECONDS WRK-ARGS...: when BEFORE is set, one round of wrk against it (the URL among
# the arguments must be its port's); keeps the figures and prints " | before R req/s Cus cpu/req".
before_round() {
  [ -n "${BEFORE:-}" ] || return 0
  local rps cpu
  read -r rps cpu < <(measure_wrk "$BEFORE_PID" "$@")
  echo "$rps" >> "$WORK/b_rps"; echo "$cpu" >> "$WORK/b_cpu"
  echo " | before $rps req/s ${cpu}us cpu/req"
}

# before_medians: when BEFORE is set, the medians of its rounds against nginx's ($WORK/n_rps, n_cpu).
before_medians() {
  [ -n "${BEFORE:-}" ] || return 0
  local rps cpu
  rps=$(median < "$WORK/b_rps"); cpu=$(median < "$WORK/b_cpu")
  echo "before medians: $rps req/s (against nginx $(ratio "$rps" "$(median < "$WORK/n_rps")")), ${cpu}us cpu/req (against nginx $(ratio "$cpu" "$(median < "$WORK/n_cpu")"))"
}

# ratio A B: A / B with two decimals
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The top of an nginx configuration for a run in DIR: our own pid and error log, workers as the
# user running the benchmark, one per core; the caller writes the http block.
nginx_conf_head() {
  cat <<CONF
user $(id -un);
worker_processes auto;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 8192; }
CONF
}

# start_nginx CONF_FILE: sets NGINX_PID (the master).
start_nginx() {
  nginx -c "$1" -g 'daemon off;' &
  NGINX_PID=$!
  PIDS_TO_STOP+=("$NGINX_PID")
  sleep 0.3
}

# The process and all its children, recursively.
process_tree() {
  local pid=$1
  echo "$pid"
  for child in $(pgrep -P "$pid" || true); do process_tree "$child"; done
}

# CPU ticks (user + system) used so far by a process tree.
cpu_ticks() {
  local total=0
  for pid in $(process_tree "$1"); do
    [ -r "/proc/$pid/stat" ] || continue
    local fields
    read -r -a fields < <(sed 's/^.*) //' "/proc/$pid/stat")
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

# Peak resident memory of one process, in KiB.
peak_rss_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

TICKS_PER_SECOND=$(getconf CLK_TCK)

# measure_wrk PID SECONDS WRK-ARGS...: prints "requests_per_second cpu_microseconds_per_request".
measure_wrk() {
  local pid=$1 seconds=$2; shift 2
  local before after output requests rps
  before=$(cpu_ticks "$pid")
  output=$(wrk -t2 -d"${seconds}s" "$@" 2>&1)
  after=$(cpu_ticks "$pid")
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$output")
  requests=$(awk '/requests in/ {print $1}' <<<"$output")
  if grep -q 'Non-2xx' <<<"$output"; then echo "warning: non-2xx answers: $(grep Non-2xx <<<"$output")" >&2; fi
  awk -v r="$rps" -v n="$requests" -v t=$((after - before)) -v hz="$TICKS_PER_SECOND" \
    'BEGIN { printf "%.0f %.2f\n", r, (n > 0 ? t / hz * 1e6 / n : 0) }'
}

# median of the numbers on standard input
median() { sort -n | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
