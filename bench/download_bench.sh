#!/usr/bin/env bash
# GET of a 64 KiB file at 64 keep-alive connections, depot against nginx (sendfile on) serving the
# same folder, side by side, medians of several rounds; then one 1 GiB download from each, with
# depot's peak memory during it. BEFORE=/path/to/depot adds that binary to the 64 KiB rounds.
source "$(dirname "$0")/lib.sh"
need wrk wrk; need nginx nginx-light; need curl curl
ROUNDS=${ROUNDS:-5}; SECONDS_PER_ROUND=${SECONDS_PER_ROUND:-8}

depot_port=$(free_port); nginx_port=$(free_port)
mkdir -p "$WORK/depot/download/files"
head -c 65536 /dev/urandom > "$WORK/depot/download/files/64k.bin"
head -c $((1024 * 1024 * 1024)) /dev/zero > "$WORK/depot/download/files/1g.bin"
start_depot "$WORK/depot" "$depot_port"
before_port=$(free_port)
mkdir -p "$WORK/before"
ln -s "$WORK/depot/download" "$WORK/before/download"
start_before "$WORK/before" "$before_port"
mkdir -p "$WORK/nginx"
{ nginx_conf_head "$WORK/nginx"; cat; } > "$WORK/nginx/nginx.conf" <<CONF
http {
  access_log $WORK/nginx/access.log;
  keepalive_requests 1000000;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$nginx_port; location /download/ { alias $WORK/depot/download/; } }
}
CONF
start_nginx "$WORK/nginx/nginx.conf"

for round in $(seq "$ROUNDS"); do
  read -r d_rps d_cpu < <(measure_wrk "$DEPOT_PID" "$SECONDS_PER_ROUND" -c64 "http://127.0.0.1:$depot_port/download/files/64k.bin")
  read -r n_rps n_cpu < <(measure_wrk "$NGINX_PID" "$SECONDS_PER_ROUND" -c64 "http://127.0.0.1:$nginx_port/download/files/64k.bin")
  line="round $round: depot $d_rps req/s ${d_cpu}us cpu/req | nginx $n_rps req/s ${n_cpu}us cpu/req"
  echo "$line$(before_round "$SECONDS_PER_ROUND" -c64 "http://127.0.0.1:$before_port/download/files/64k.bin")"
  echo "$d_rps" >> "$WORK/d_rps"; echo "$d_cpu" >> "$WORK/d_cpu"; echo "$n_rps" >> "$WORK/n_rps"; echo "$n_cpu" >> "$WORK/n_cpu"
done
before_medians
d_rps=$(median < "$WORK/d_rps"); n_rps=$(median < "$WORK/n_rps"); d_cpu=$(median < "$WORK/d_cpu"); n_cpu=$(median < "$WORK/n_cpu")
echo "64 KiB GET medians: depot $d_rps req/s, nginx $n_rps req/s, ratio $(awk -v a="$d_rps" -v b="$n_rps" 'BEGIN{printf "%.2f", a/b}');" \
     "cpu/req depot ${d_cpu}us, nginx ${n_cpu}us, ratio $(awk -v a="$d_cpu" -v b="$n_cpu" 'BEGIN{printf "%.2f", a/b}')"

# 1 GiB downloads, from a fresh depot so that its peak memory is the download's alone.
big_port=$(free_port)
mkdir -p "$WORK/depot-big"
ln -s "$WORK/depot/download" "$WORK/depot-big/download"
start_depot "$WORK/depot-big" "$big_port"
for round in 1 2 3; do
  curl -s -o /dev/null -w '%{speed_download}\n' "http://127.0.0.1:$big_port/download/files/1g.bin" >> "$WORK/d_big"
  curl -s -o /dev/null -w '%{speed_download}\n' "http://127.0.0.1:$nginx_port/download/files/1g.bin" >> "$WORK/n_big"
done
d_big=$(median < "$WORK/d_big"); n_big=$(median < "$WORK/n_big")
echo "1 GiB download: depot $(awk -v a="$d_big" 'BEGIN{printf "%.0f", a/1048576}') MiB/s, nginx $(awk -v a="$n_big" 'BEGIN{printf "%.0f", a/1048576}') MiB/s," \
     "ratio $(awk -v a="$d_big" -v b="$n_big" 'BEGIN{printf "%.2f", a/b}'), depot peak RSS $(( $(peak_rss_kib "$DEPOT_PID") / 1024 )) MiB"
