#!/usr/bin/env bash
# The cost of the shared GlusterFS volume per request: 64 KiB uploads and 64 KiB downloads through
# nginx to one depot on a local disk, to one instance on the volume and to three instances on the
# volume (contrib/cluster/up), side by side, medians of several rounds; CPU time per request of the
# depot instances and of the GlusterFS processes (FUSE clients, bricks, self-heal daemon); peak
# resident memory of every instance. Needs root (the volume); everything is taken down at the end.
source "$(dirname "$0")/lib.sh"
need wrk wrk; need nginx nginx; need curl curl
[ "$(id -u)" = 0 ] || { echo "run as root (GlusterFS)" >&2; exit 1; }
ROUNDS=${ROUNDS:-3}; SECONDS_PER_ROUND=${SECONDS_PER_ROUND:-6}
# Requests on the volume take tens of milliseconds each: fewer connections and a long timeout, so
# that wrk counts answers rather than its own give-ups.
WRK_ARGS=(-t2 -c16 --timeout 30s -d"${SECONDS_PER_ROUND}s")
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)

# Bricks on a tmpfs: they are removed in a moment, and beside the FUSE round trips the bricks' own
# disk writes (page cache, as the local depot's) hardly count.
export DEPOT_CLUSTER_DIR="$WORK/cluster" DEPOT_CLUSTER_INSTANCES=3 DEPOT_CLUSTER_VOLUME="depot-bench-$$"
export DEPOT_CLUSTER_BRICK_TMPFS=4g
DEPOT_CLUSTER_PORT=$(python3 -c '
import random, socket
while True:
    base = random.randrange(20000, 31990)
    try:
        for p in range(base, base + 4):
            s = socket.socket(); s.bind(("127.0.0.1", p)); s.close()
        print(base); break
    except OSError:
        pass')
export DEPOT_CLUSTER_PORT
trap '"$BENCH_ROOT/contrib/cluster/down" >/dev/null; cleanup' EXIT
"$BENCH_ROOT/contrib/cluster/up"
instance_pids=()
for k in 1 2 3; do instance_pids+=("$(cat "$DEPOT_CLUSTER_DIR/instances/$k/pid")"); done
volume="$DEPOT_CLUSTER_DIR/instances/1/download"

local_port=$(free_port)
start_depot "$WORK/local" "$local_port"
LOCAL_PID=$DEPOT_PID

# nginx in front of the local depot and of instance 1 alone, configured as the cluster's own.
local_nginx=$(free_port); one_nginx=$(free_port)
mkdir -p "$WORK/nginx-local" "$WORK/nginx-one"
"$BENCH_ROOT/contrib/cluster/nginx-conf" "$WORK/nginx-local" "$local_nginx" "$local_port" > "$WORK/nginx-local/nginx.conf"
"$BENCH_ROOT/contrib/cluster/nginx-conf" "$WORK/nginx-one" "$one_nginx" "$((DEPOT_CLUSTER_PORT + 1))" > "$WORK/nginx-one/nginx.conf"
start_nginx "$WORK/nginx-local/nginx.conf"
start_nginx "$WORK/nginx-one/nginx.conf"
wait_port "$local_nginx"; wait_port "$one_nginx"

mkdir -p "$WORK/local/download/files" "$volume/files"
head -c 65536 /dev/urandom > "$WORK/local/download/files/64k.bin"
cp "$WORK/local/download/files/64k.bin" "$volume/files/64k.bin"

gluster_pids() {
  for pid in $(pgrep -f 'gluster'); do
    tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q -e "$DEPOT_CLUSTER_DIR" -e "shd/$DEPOT_CLUSTER_VOLUME" && echo "$pid"
  done
}
sum_ticks() { local t=0; for pid in "$@"; do t=$((t + $(cpu_ticks "$pid"))); done; echo "$t"; }

# run NAME PORT LOAD DEPOT-PIDS...: one wrk run; appends req/s, depot and GlusterFS CPU us per request.
run() {
  local name=$1 port=$2 load=$3; shift 3
  local gpids d0 g0 d1 g1 output rps requests
  gpids=$(gluster_pids)
  d0=$(sum_ticks "$@"); g0=$(sum_ticks $gpids)
  if [ "$load" = upload ]; then
    output=$(wrk "${WRK_ARGS[@]}" -s "$BENCH_DIR/upload_png.lua" "http://127.0.0.1:$port/upload_img" 2>&1)
  else
    output=$(wrk "${WRK_ARGS[@]}" "http://127.0.0.1:$port/download/files/64k.bin" 2>&1)
  fi
  d1=$(sum_ticks "$@"); g1=$(sum_ticks $gpids)
  grep -q 'Non-2xx\|Socket errors' <<<"$output" && echo "warning ($name $load): $(grep -e Non-2xx -e 'Socket errors' <<<"$output")" >&2
  rps=$(awk '/^Requests\/sec/ {printf "%.0f", $2}' <<<"$output")
  requests=$(awk '/requests in/ {print $1}' <<<"$output")
  echo "$rps" >> "$WORK/$name.$load.rps"
  awk -v n="$requests" -v t=$((d1 - d0)) -v hz="$TICKS_PER_SECOND" 'BEGIN { printf "%.0f\n", t / hz * 1e6 / n }' >> "$WORK/$name.$load.depot"
  awk -v n="$requests" -v t=$((g1 - g0)) -v hz="$TICKS_PER_SECOND" 'BEGIN { printf "%.0f\n", t / hz * 1e6 / n }' >> "$WORK/$name.$load.gluster"
  echo "  $name $load: $rps req/s"
}

# Requests still finishing after wrk stops may add files while the folder goes: let them.
clean_uploads() {
  sleep 2
  rm -rf "$WORK/local/download/files/img" "$volume/files/img" 2>/dev/null || true
  sync
}

for round in $(seq "$ROUNDS"); do
  echo "round $round"
  for load in upload download; do
    run local "$local_nginx" "$load" "$LOCAL_PID"
    [ "$load" = upload ] && clean_uploads
    run one "$one_nginx" "$load" "${instance_pids[0]}"
    [ "$load" = upload ] && clean_uploads
    run three "$DEPOT_CLUSTER_PORT" "$load" "${instance_pids[@]}"
    [ "$load" = upload ] && clean_uploads
  done
done

echo
printf '%-34s %10s %16s %18s\n' "64 KiB, wrk -t2 -c16 through nginx" "req/s" "depot CPU/req" "GlusterFS CPU/req"
for load in upload download; do
  for name in local one three; do
    case $name in local) label="1 instance, local disk" ;; one) label="1 instance on the volume" ;; three) label="3 instances on the volume" ;; esac
    printf '%-34s %10s %13s us %15s us\n' "$load, $label" "$(median < "$WORK/$name.$load.rps")" \
      "$(median < "$WORK/$name.$load.depot")" "$(median < "$WORK/$name.$load.gluster")"
  done
done
echo "peak resident memory: local $(( $(peak_rss_kib "$LOCAL_PID") / 1024 )) MiB; on the volume" \
  "$(for pid in "${instance_pids[@]}"; do echo -n "$(( $(peak_rss_kib "$pid") / 1024 )) MiB "; done)"
