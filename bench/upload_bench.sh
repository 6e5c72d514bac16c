#!/usr/bin/env bash
# 64 KiB PNG uploads at 64 keep-alive connections: depot against Express 5 + multer, Fastify 5 +
# @fastify/multipart (installed from the npm registry into the scratch folder) and nginx writing
# each body to a file before passing the request to a small upstream; side by side, medians of
# several rounds. Then one 1 GiB upload to depot and to nginx, with depot's peak memory.
# PEERS="depot nginx" leaves the Node.js servers out; BEFORE=/path/to/depot adds that binary as
# the peer "before", for a before-and-after comparison in one run.
source "$(dirname "$0")/lib.sh"
PEERS=${PEERS:-depot express fastify nginx}
[ -n "${BEFORE:-}" ] && PEERS="$PEERS before"
with() { [[ " $PEERS " == *" $1 "* ]]; }
need wrk wrk; need nginx nginx-light; need curl curl
with express || with fastify && { need node nodejs; need npm npm; }
ROUNDS=${ROUNDS:-5}; SECONDS_PER_ROUND=${SECONDS_PER_ROUND:-6}
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)

if with express || with fastify; then
  cp -r "$BENCH_DIR/node" "$WORK/node"
  (cd "$WORK/node" && npm install --silent --no-audit --no-fund >/dev/null)
fi

depot_port=$(free_port); express_port=$(free_port); fastify_port=$(free_port); nginx_port=$(free_port); upstream_port=$(free_port)
start_depot "$WORK/depot" "$depot_port"
before_port=$(free_port)
start_before "$WORK/before" "$before_port"
mkdir -p "$WORK/express" "$WORK/fastify"
if with express; then
  node "$WORK/node/express_multer.js" "$express_port" "$WORK/express" & EXPRESS_PID=$!; PIDS_TO_STOP+=("$EXPRESS_PID")
fi
if with fastify; then
  node "$WORK/node/fastify_multipart.js" "$fastify_port" "$WORK/fastify" & FASTIFY_PID=$!; PIDS_TO_STOP+=("$FASTIFY_PID")
fi
mkdir -p "$WORK/nginx/body"
{ nginx_conf_head "$WORK/nginx"; cat; } > "$WORK/nginx/nginx.conf" <<CONF
http {
  access_log $WORK/nginx/access.log;
  keepalive_requests 1000000;
  client_max_body_size 0;
  client_body_temp_path $WORK/nginx/body;
  upstream app { server 127.0.0.1:$upstream_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      # The body goes to a file, and only its name travels on to the upstream.
      client_body_in_file_only clean;
      proxy_set_body off;
      proxy_set_header X-Body-File \$request_body_file;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_pass http://app;
    }
  }
  server { listen 127.0.0.1:$upstream_port; location / { default_type application/json; return 200 '{"code":0}'; } }
}
CONF
start_nginx "$WORK/nginx/nginx.conf"
with express && wait_port "$express_port"; with fastify && wait_port "$fastify_port"; wait_port "$nginx_port"

# Peers may still be finishing the last files of a round: let them, then clear the folders.
clean_uploads() {
  sleep 1
  rm -rf "$WORK"/depot/download "$WORK"/before/download "$WORK"/express/download "$WORK"/fastify/download 2>/dev/null || true
  sync
}
for round in $(seq "$ROUNDS"); do
  line="round $round:"
  for peer in $PEERS; do
    case $peer in
      depot) pid=$DEPOT_PID; port=$depot_port ;;
      before) pid=$BEFORE_PID; port=$before_port ;;
      express) pid=$EXPRESS_PID; port=$express_port ;;
      fastify) pid=$FASTIFY_PID; port=$fastify_port ;;
      nginx) pid=$NGINX_PID; port=$nginx_port ;;
    esac
    read -r rps cpu < <(measure_wrk "$pid" "$SECONDS_PER_ROUND" -c64 -s "$BENCH_DIR/upload_png.lua" "http://127.0.0.1:$port/upload_img")
    echo "$rps" >> "$WORK/$peer.rps"; echo "$cpu" >> "$WORK/$peer.cpu"
    line="$line $peer $rps req/s ${cpu}us"
    # depot's names are the second and four random digits: past about 8,500 uploads in one second
    # to one folder, some find no free name and fail. The files stored show how many did.
    if [ "$peer" = depot ] || [ "$peer" = before ]; then
      sleep 1
      line="$line ($(find "$WORK/$peer/download" -type f 2>/dev/null | wc -l) stored in $(awk -v r="$rps" -v s="$SECONDS_PER_ROUND" 'BEGIN { printf "%.0f", r * s }'))"
    fi
    line="$line |"
    clean_uploads
  done
  echo "$line"
done
for peer in $PEERS; do
  printf '%-8s median %s req/s, %s us cpu/req\n' "$peer" "$(median < "$WORK/$peer.rps")" "$(median < "$WORK/$peer.cpu")"
done
d=$(median < "$WORK/depot.rps"); n=$(median < "$WORK/nginx.rps")
dc=$(median < "$WORK/depot.cpu"); nc=$(median < "$WORK/nginx.cpu")
e=0; f=0
with express && e=$(median < "$WORK/express.rps")
with fastify && f=$(median < "$WORK/fastify.rps")
awk -v d="$d" -v e="$e" -v f="$f" -v n="$n" -v dc="$dc" -v nc="$nc" 'BEGIN {
  best = (e > f ? e : f);
  if (best > 0) printf "ratio depot/faster-node %.2f; ", d / best
  printf "ratios: depot/nginx %.2f, cpu per request depot/nginx %.2f\n", d / n, dc / nc }'

[ "${BIG:-1}" = 0 ] && exit 0  # BIG=0 leaves out the 1 GiB uploads
# One 1 GiB upload each to a fresh depot (so that its peak memory is this upload's alone) and nginx.
big_port=$(free_port)
start_depot "$WORK/depot-big" "$big_port"
python3 -c "import sys; sys.stdout.buffer.write(b'\x89PNG\r\n\x1a\n')" > "$WORK/big.png"
head -c $((1024 * 1024 * 1024 - 8)) /dev/zero | tr '\0' 'x' >> "$WORK/big.png"
for round in 1 2 3; do
  for peer in depot nginx; do
    port=$([ $peer = depot ] && echo "$big_port" || echo "$nginx_port")
    sync
    seconds=$(curl -s -o /dev/null -w '%{time_total}' -F "file=@$WORK/big.png" "http://127.0.0.1:$port/upload_img")
    echo "$seconds" >> "$WORK/$peer.big"
    clean_uploads; rm -rf "$WORK/depot-big/download"
  done
done
ds=$(median < "$WORK/depot.big"); ns=$(median < "$WORK/nginx.big")
echo "1 GiB upload: depot ${ds}s, nginx ${ns}s, throughput ratio depot/nginx $(awk -v a="$ds" -v b="$ns" 'BEGIN{printf "%.2f", b/a}'), depot peak RSS $(( $(peak_rss_kib "$DEPOT_PID") / 1024 )) MiB"
