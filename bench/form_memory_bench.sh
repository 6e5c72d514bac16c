#!/usr/bin/env bash
# Peak memory and CPU time of one depot serving one large form: a 10 MiB URL-encoded body of
# 5.24 million empty pairs ("a&a&…"), a JSON save of data={"a":[[],[],…]} of 10.2 MB URL-encoded,
# and the same document of 20 MB as a multipart field. Each case runs a fresh depot under
# /usr/bin/time -v, sends the one request and stops it. BEFORE=/path/to/depot adds the same runs
# of another binary, side by side.
source "$(dirname "$0")/lib.sh"
need curl curl; need python3 python3
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (apt-get install -y time)" >&2; exit 1; }

python3 - "$WORK" <<'PY'
import sys
work = sys.argv[1]
open(f"{work}/pairs.body", "wb").write((b"a&" * (10485760 // 2))[:10485760])
def document(size):
    count = (size - 12) // 3
    return b'{"a":[' + b"[]," * (count - 1) + b"[]]}"
open(f"{work}/json.body", "wb").write(b"data=" + document(10_200_000) + b"&name=big")
open(f"{work}/doc20.json", "wb").write(document(20_000_000))
PY

# run_case BINARY CASE: prints "peak RSS, user + system CPU" of one depot serving one request.
run_case() {
  local bin=$1 case=$2 dir port
  dir=$(mktemp -d "$WORK/run-XXXXXX"); port=$(free_port)
  mkdir -p "$dir/conf" "$dir/download/files/json"
  printf '[app]\nHttpPort = %s\nApiUrl = http://127.0.0.1:%s\n' "$port" "$port" > "$dir/conf/app.ini"
  (cd "$dir" && DEPOT_MODE=release exec /usr/bin/time -v -o "$dir/time.txt" "$bin" > out.log 2> err.log) &
  local timer=$!
  wait_port "$port"
  case $case in
    pairs) curl -s -o /dev/null -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "@$WORK/pairs.body" "http://127.0.0.1:$port/upload_json" ;;
    json) curl -s -o /dev/null -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "@$WORK/json.body" "http://127.0.0.1:$port/upload_json" ;;
    json-multipart) curl -s -o /dev/null -F "data=<$WORK/doc20.json" -F name=big "http://127.0.0.1:$port/upload_json" ;;
  esac
  kill "$(pgrep -P "$timer")"; wait "$timer" 2>/dev/null || true
  awk -F': ' '/Maximum resident/ {rss = $2} /User time/ {u = $2} /System time/ {s = $2}
    END {printf "peak RSS %6.1f MB, CPU %5.2f s\n", rss / 1024, u + s}' "$dir/time.txt"
}

for case in pairs json json-multipart; do
  [ -n "${BEFORE:-}" ] && printf '%-15s before: %s\n' "$case" "$(run_case "$BEFORE" "$case")"
  printf '%-15s depot:  %s\n' "$case" "$(run_case "$DEPOT_BIN" "$case")"
done
