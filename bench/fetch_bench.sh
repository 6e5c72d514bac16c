#!/usr/bin/env bash
# POST /download fetching 1 GiB from a local nginx, against the curl command line downloading the
# same URL to a file; then OPTIONS throughput while 50 fetches of a remote that stalls are in
# flight, against the same with none.
source "$(dirname "$0")/lib.sh"
need wrk wrk; need nginx nginx-light; need curl curl; need python3 python3
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-3}

depot_port=$(free_port); nginx_port=$(free_port); silent_port=$(free_port)
mkdir -p "$WORK/nginx/www"
head -c $((1024 * 1024 * 1024)) /dev/zero > "$WORK/nginx/www/1g.bin"
{ nginx_conf_head "$WORK/nginx"; cat; } > "$WORK/nginx/nginx.conf" <<CONF
http { access_log off; sendfile on; server { listen 127.0.0.1:$nginx_port; root $WORK/nginx/www; } }
CONF
start_nginx "$WORK/nginx/nginx.conf"
start_depot "$WORK/depot" "$depot_port"

for round in $(seq "$ROUNDS"); do
  sync  # earlier rounds' dirty pages must not slow this one down
  start=$(date +%s.%N)
  curl -s -d path=download/fetched -d "url=http://127.0.0.1:$nginx_port/1g.bin" -d filename=1g.bin \
       "http://127.0.0.1:$depot_port/download" > /dev/null
  end=$(date +%s.%N); awk -v a="$start" -v b="$end" 'BEGIN{printf "%.3f\n", b - a}' >> "$WORK/depot.s"
  rm -rf "$WORK/depot/download/fetched"; sync
  curl -s -o "$WORK/curl.bin" -w '%{time_total}\n' "http://127.0.0.1:$nginx_port/1g.bin" >> "$WORK/curl.s"
  rm -f "$WORK/curl.bin"
done
ds=$(median < "$WORK/depot.s"); cs=$(median < "$WORK/curl.s")
echo "1 GiB fetch: depot ${ds}s, curl ${cs}s, throughput ratio depot/curl $(awk -v a="$ds" -v b="$cs" 'BEGIN{printf "%.2f", b/a}'), depot peak RSS $(( $(peak_rss_kib "$DEPOT_PID") / 1024 )) MiB"

# A remote that accepts and never answers.
python3 - "$silent_port" <<'PY' &
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(512)
held = []
end = time.time() + 600
while time.time() < end:
    conn, _ = s.accept(); held.append(conn)
PY
PIDS_TO_STOP+=($!)
sleep 0.3
options() { measure_wrk "$DEPOT_PID" 6 -c64 -s "$BENCH_DIR/options_preflight.lua" "http://127.0.0.1:$depot_port/upload_img" | cut -d' ' -f1; }
for round in $(seq "$ROUNDS"); do options >> "$WORK/quiet.rps"; done
for i in $(seq 50); do
  curl -s -m 300 -d path=download/stalled -d "url=http://127.0.0.1:$silent_port/x" -d filename=x "http://127.0.0.1:$depot_port/download" > /dev/null &
  PIDS_TO_STOP+=($!)
done
sleep 1
for round in $(seq "$ROUNDS"); do options >> "$WORK/stalled.rps"; done
q=$(median < "$WORK/quiet.rps"); s=$(median < "$WORK/stalled.rps")
echo "OPTIONS with 50 stalled fetches in flight: $s req/s against $q req/s with none, ratio $(awk -v a="$s" -v b="$q" 'BEGIN{printf "%.2f", a/b}')"
