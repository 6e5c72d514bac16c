#!/usr/bin/env bash
# OPTIONS preflights at 64 keep-alive connections, depot against nginx answering `return 204`,
# side by side in one run, medians of several rounds; then 19,000 idle keep-alive connections.
source "$(dirname "$0")/lib.sh"
need wrk wrk; need nginx nginx-light; need python3 python3
ROUNDS=${ROUNDS:-5}; SECONDS_PER_ROUND=${SECONDS_PER_ROUND:-8}

depot_port=$(free_port); nginx_port=$(free_port)
start_depot "$WORK/depot" "$depot_port"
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
  echo "round $round: depot $d_rps req/s ${d_cpu}us cpu/req | nginx $n_rps req/s ${n_cpu}us cpu/req"
  echo "$d_rps" >> "$WORK/d_rps"; echo "$d_cpu" >> "$WORK/d_cpu"; echo "$n_rps" >> "$WORK/n_rps"; echo "$n_cpu" >> "$WORK/n_cpu"
done
d_rps=$(median < "$WORK/d_rps"); n_rps=$(median < "$WORK/n_rps"); d_cpu=$(median < "$WORK/d_cpu"); n_cpu=$(median < "$WORK/n_cpu")
echo "OPTIONS medians: depot $d_rps req/s, nginx $n_rps req/s, ratio $(awk -v a="$d_rps" -v b="$n_rps" 'BEGIN{printf "%.2f", a/b}');" \
     "cpu/req depot ${d_cpu}us, nginx ${n_cpu}us, ratio $(awk -v a="$d_cpu" -v b="$n_cpu" 'BEGIN{printf "%.2f", a/b}')"

# Idle keep-alive connections (each has made one request): resident memory and memory maps per
# connection, and OPTIONS throughput while they are held against without them. The holder and
# depot each need a descriptor per connection: as many are held as the limit allows, 19,000 at most.
IDLE=${IDLE:-19000}
[ "$(ulimit -n)" = unlimited ] || IDLE=$(( IDLE < $(ulimit -n) - 600 ? IDLE : $(ulimit -n) - 600 ))
idle_port=$(free_port)
start_depot "$WORK/idle" "$idle_port"
read -r alone_rps _ < <(measure_wrk "$DEPOT_PID" "$SECONDS_PER_ROUND" -c64 -s "$(dirname "$0")/options_preflight.lua" "http://127.0.0.1:$idle_port/upload_img")
maps_before=$(wc -l < "/proc/$DEPOT_PID/maps"); rss_before=$(rss_kib "$DEPOT_PID")
python3 - "$idle_port" "$IDLE" "$WORK/idle-ready" <<'PY' &
import selectors, socket, sys, time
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
time.sleep(600)
PY
holder=$!
PIDS_TO_STOP+=("$holder")
for _ in $(seq 1200); do [ -e "$WORK/idle-ready" ] && break; sleep 0.1; done
[ -e "$WORK/idle-ready" ] || { echo "the idle connections were not all answered" >&2; exit 1; }
sleep 1
maps_with=$(wc -l < "/proc/$DEPOT_PID/maps"); rss_with=$(rss_kib "$DEPOT_PID")
read -r held_rps _ < <(measure_wrk "$DEPOT_PID" "$SECONDS_PER_ROUND" -c64 -s "$(dirname "$0")/options_preflight.lua" "http://127.0.0.1:$idle_port/upload_img")
kill "$holder"
awk -v n="$IDLE" -v rb="$rss_before" -v rw="$rss_with" -v mb="$maps_before" -v mw="$maps_with" -v a="$alone_rps" -v h="$held_rps" 'BEGIN {
  printf "%d idle connections: depot RSS %d KiB before, %d KiB with them (%.2f KiB each); memory maps %d before, %d with them (%.3f each)\n", n, rb, rw, (rw - rb) / n, mb, mw, (mw - mb) / n
  printf "OPTIONS meanwhile: %d req/s against %d without them (ratio %.2f)\n", h, a, h / a }'
