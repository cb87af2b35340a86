#!/usr/bin/env bash
# POST /tasks through the real service's UNIX socket against a plain program doing the same
# durable work (create_baseline: one SQLite insert in write-ahead mode with the default full
# synchronous setting, plus the task's input file written and synced with its directories),
# side by side in one run, with 1, 4, 16 and 64 kept-alive connections (threads for the plain
# program). Execution, probing and garbage collection are switched off, so only the create path
# is measured. Every service gets a fresh data directory.
#
#   bench/api/run_create.sh [BUILD_DIR] [NAME=KESTRANE_BINARY ...]
#       BUILD_DIR: default build/bench, a Release build with -DKESTRANE_BENCHMARKS=ON
#       NAME=BINARY: more service binaries to measure in the same run, for example
#                    before=/tmp/kestrane-main/build/src/kestrane (the one of BUILD_DIR is "this")
# Environment: REQUESTS (measured per run, default 2000), WARMUP (default 200), WORK_PARENT
# (default /var/tmp: it must be a disk file system, since a sync on tmpfs costs nothing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
shift || true
requests=${REQUESTS:-2000}
warmup=${WARMUP:-200}
loadgen=$build/bench/api/loadgen
baseline=$build/bench/api/create_baseline
services=("this=$build/src/kestrane" "$@")
for program in "$loadgen" "$baseline" "$build/src/kestrane"; do
  [ -x "$program" ] || { echo "missing $program: build with -DKESTRANE_BENCHMARKS=ON" >&2; exit 1; }
done

. "$root/bench/api/lib.sh"
bench_work_dir "${WORK_PARENT:-/var/tmp}" kestrane-create

cat >"$work/kestrane.yml" <<'YAML'
disable:
  execution: true
  probing: true
  gc: true
YAML
body='{"cmd":["cat"],"description":"Reissue the certificate of example.org","requestorId":"7f1c2a9e-4b1d-4c7e-9a55-0d3e8b6f21aa","stdin":"aGVsbG8="}'

field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
row() {  # name conns line [baseline_rps]
  local rps
  rps=$(field rps "$3")
  printf '%-10s %-6s %9s %9s %9s %7s\n' "$1" "$2" "$rps" "$(field p50_us "$3")" "$(field p99_us "$3")" \
    "$([ -n "${4:-}" ] && awk -v a="$rps" -v b="$4" 'BEGIN { printf "%.2f", a / b }')"
}

start_service() {  # name binary -> sets socket
  local dir=$work/$1
  mkdir -p "$dir"
  socket=$dir/api.sock
  "$2" -data "$dir/data" -socket "$socket" -config "$work/kestrane.yml" -log "$dir/kestrane.log" &
  service_pid=$!
  bench_started "$service_pid" HUP
  bench_wait_socket "$socket" "$1" && return 0
  cat "$dir/kestrane.log" >&2
  exit 1
}

echo "requests per run: $requests (after $warmup warm-up); work directory on $(df --output=fstype "$work" | tail -1)"
printf '%-10s %-6s %9s %9s %9s %7s\n' program conns req/s p50_us p99_us ratio
for conns in 1 4 16 64; do
  base_line=$("$baseline" --dir "$work/baseline-$conns" --threads "$conns" --requests "$requests" --warmup "$warmup")
  base_rps=$(field rps "$base_line")
  row baseline "$conns" "$base_line"
  for service in "${services[@]}"; do
    name=${service%%=*}
    start_service "$name-$conns" "${service#*=}"
    line=$("$loadgen" --socket "$socket" --method POST --target /tasks --body "$body" --connections "$conns" \
      --requests "$requests" --warmup "$warmup" --time-limit 300)
    row "$name" "$conns" "$line" "$base_rps"
    kill -HUP "$service_pid"
    wait "$service_pid" || true
  done
done
echo "ratio: the service's rate over the baseline's at the same number of connections"
