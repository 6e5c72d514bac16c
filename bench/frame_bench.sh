#!/usr/bin/env bash
# OPTIONS preflights at 64 keep-alive connections, depot against nginx answering `return 204`,
# side by side in one run, medians of several rounds; then 19,000 idle keep-alive connections.
# BEFORE=/path/to/depot adds that binary to the OPTIONS rounds and to the idle connections.
source "$(dirname "$0")/lib.sh"
need wrk wrk; need nginx nginx-light; need python3 python3
ROUNDS=${ROUNDS:-5}; SECONDS_PER_ROUND=${SECONDS_PER_ROUND:-8}

depot_port=$(free_port); nginx_port=$(free_port)
start_depot "$WORK/depot" "$depot_port"
before_port=$(free_port)
start_before "$WORK/before" "$before_port"
mkdir -p "$WORK/nginx"
{ nginx_conf_head "$WORK/nginx"; cat; } > "$WORK/nginx/nginx.conf" <<CONF
http {
  access_log $WORK/nginx/access.log;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nginx_port; location / { return 204; } }
}
CONF
start_nginx "$WORK/nginx/nginx.conf"

for round in $(seq "$ROUNDS"); do
  read -r d_rps d_cpu < <(measure_wrk "$DEPOT_PID" "$SECONDS_PER_ROUND" -c64 -s "$(dirname "$0")/options_preflight.lua" "http://127.0.0.1:$depot_port/upload_img")
  read -r n_rps n_cpu < <(measure_wrk "$NGINX_PID" "$SECONDS_PER_ROUND" -c64 -s "$(dirname "$0")/options_preflight.lua" "http://127.0.0.1:$nginx_port/upload_img")
  line="round $round: depot $d_rps req/s ${d_cpu}us cpu/req | nginx $n_rps req/s ${n_cpu}us cpu/req"
  echo "$line$(before_round "$SECONDS_PER_ROUND" -c64 -s "$(dirname "$0")/options_preflight.lua" "http://127.0.0.1:$before_port/upload_img")"
  echo "$d_rps" >> "$WORK/d_rps"; echo "$d_cpu" >> "$WORK/d_cpu"; echo "$n_rps" >> "$WORK/n_rps"; echo "$n_cpu" >> "$WORK/n_cpu"
done
before_medians
d_rps=$(median < "$WORK/d_rps"); n_rps=$(median < "$WORK/n_rps"); d_cpu=$(median < "$WORK/d_cpu"); n_cpu=$(median < "$WORK/n_cpu")
echo "OPTIONS medians: depot $d_rps req/s, nginx $n_rps req/s, ratio $(awk -v a="$d_rps" -v b="$n_rps" 'BEGIN{printf "%.2f", a/b}');" \
     "cpu/req depot ${d_cpu}us, nginx ${n_cpu}us, ratio $(awk -v a="$d_cpu" -v b="$n_cpu" 'BEGIN{printf "%.2f", a/b}')"

# Idle keep-alive connections (each has made one request): resident memory and memory maps per
# connection, and OPTIONS throughput while they are held against without them. The holder and
# depot each need a descriptor per connection: as many are held as the limit allows, 19,000 at most
# (the binary before this change held at most three quarters of its limit).
IDLE=${IDLE:-19000}
[ "$(ulimit -n)" = unlimited ] || IDLE=$(( IDLE < $(ulimit -n) - 600 ? IDLE : $(ulimit -n) - 600 ))
# idle_run BINARY LABEL COUNT: two instances of BINARY, one holding COUNT idle connections; OPTIONS
# rounds alternate between them, so that both see the same machine.
idle_run() {
  local port plain_port plain_pid held_pid ready holder round
  port=$(free_port); plain_port=$(free_port); ready="$WORK/idle-ready-$2"
  DEPOT_BIN=$1 start_depot "$WORK/idle-plain-$2" "$plain_port"; plain_pid=$DEPOT_PID
  DEPOT_BIN=$1 start_depot "$WORK/idle-$2" "$port"; held_pid=$DEPOT_PID
  maps_before=$(wc -l < "/proc/$held_pid/maps"); rss_before=$(rss_kib "$held_pid")
  python3 - "$port" "$3" "$ready" <<'PY' &
import socket, sys, time
port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"OPTIONS /idle HTTP/1.1\r\nHost: x\r\n\r\n")
    held.append(s)
for s in held:
    data = b""
    while b"\r\n\r\n" not in data: data += s.recv(4096)
open(ready, "w").close()
time.sleep(900)
PY
  holder=$!
  PIDS_TO_STOP+=("$holder")
  for _ in $(seq 1200); do [ -e "$ready" ] && break; sleep 0.1; done
  [ -e "$ready" ] || { echo "the idle connections were not all answered" >&2; exit 1; }
  sleep 1
  maps_with=$(wc -l < "/proc/$held_pid/maps"); rss_with=$(rss_kib "$held_pid")
  rm -f "$WORK/idle-$2.alone" "$WORK/idle-$2.held"
  # Each instance goes first in every other round, so that neither always follows the other.
  for round in $(seq "$ROUNDS"); do
    for which in $( [ $((round % 2)) = 1 ] && echo "alone held" || echo "held alone"); do
      if [ "$which" = alone ]; then
        read -r rps _ < <(measure_wrk "$plain_pid" "$SECONDS_PER_ROUND" -c64 -s "$(dirname "$0")/options_preflight.lua" "http://127.0.0.1:$plain_port/upload_img")
      else
        read -r rps _ < <(measure_wrk "$held_pid" "$SECONDS_PER_ROUND" -c64 -s "$(dirname "$0")/options_preflight.lua" "http://127.0.0.1:$port/upload_img")
      fi
      echo "$rps" >> "$WORK/idle-$2.$which"
    done
  done
  alone_rps=$(median < "$WORK/idle-$2.alone"); held_rps=$(median < "$WORK/idle-$2.held")
  kill "$holder" "$held_pid" "$plain_pid"
  awk -v who="$2" -v n="$3" -v rb="$rss_before" -v rw="$rss_with" -v mb="$maps_before" -v mw="$maps_with" -v a="$alone_rps" -v h="$held_rps" 'BEGIN {
    printf "%s, %d idle connections: RSS %d KiB before, %d KiB with them (%.2f KiB each); memory maps %d before, %d with them (%.3f each);", who, n, rb, rw, (rw - rb) / n, mb, mw, (mw - mb) / n
    printf " OPTIONS medians %d req/s with them against %d for an instance without (ratio %.2f)\n", h, a, h / a }'
}
idle_run "$DEPOT_BIN" depot "$IDLE"
if [ -n "${BEFORE:-}" ]; then
  before_cap=$(( $(ulimit -n) - $(ulimit -n) / 4 - 100 ))
  idle_run "$BEFORE" before $(( IDLE < before_cap ? IDLE : before_cap ))
fi
