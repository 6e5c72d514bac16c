#!/usr/bin/env bash
# OPTIONS preflights at 64 keep-alive connections, depot against nginx answering `return 204`,
# side by side in one run, medians of several rounds; then 5,000 idle keep-alive connections.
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

# 5,000 idle keep-alive connections (each has made one request), then a request on a new one.
python3 - "$depot_port" "$DEPOT_PID" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"): return int(line.split()[1])
before = rss()
held = []
for i in range(5000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"OPTIONS /idle HTTP/1.1\r\nHost: x\r\n\r\n")
    held.append(s)
for s in held:
    data = b""
    while b"\r\n\r\n" not in data: data += s.recv(4096)
time.sleep(1)
after = rss()
t = time.time(); c = socket.create_connection(("127.0.0.1", port)); c.sendall(b"OPTIONS /x HTTP/1.1\r\nHost: x\r\n\r\n")
answer = c.recv(4096).split(b"\r\n")[0].decode()
print(f"5000 idle connections: depot RSS {before} KiB before, {after} KiB with them held ({after/1024:.1f} MiB); "
      f"a new request meanwhile: {answer} in {1000*(time.time()-t):.1f} ms")
PY
