#!/usr/bin/env bash
# Load benchmark of the API server's HTTP layer against nginx, side by side in one run: nginx
# (started here with a temporary configuration) and api_static_server (the API server with a
# trivial handler) each serve the same JSON document, the size of a task, on a UNIX socket; the
# load generator drives both with 1, 4, 16 and 64 kept-alive connections.
#
#   bench/api/run_load.sh [BUILD_DIR]      (default: build/bench, a Release build with
#                                            -DKESTRANE_BENCHMARKS=ON -DKESTRANE_TESTS=OFF)
# Environment: REQUESTS (per run, default 100000), IO_THREADS (the server's, default one per
# core), NGINX_WORKERS (default auto: one per core, nginx as an operator runs it; 1 compares
# one thread for the sockets on each side when IO_THREADS=1 too).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
requests=${REQUESTS:-100000}
io_threads=${IO_THREADS:-$(nproc)}
loadgen=$build/bench/api/loadgen
server=$build/bench/api/api_static_server
for program in "$loadgen" "$server"; do
  [ -x "$program" ] || { echo "missing $program: build with -DKESTRANE_BENCHMARKS=ON" >&2; exit 1; }
done
command -v nginx >/dev/null || { echo "nginx not found: run scripts/install-deps" >&2; exit 1; }

. "$root/bench/api/lib.sh"
bench_work_dir /tmp kestrane-load

# A task as GET /tasks/{id} returns it.
cat >"$work/task.json" <<'JSON'
{"id":1,"requestorId":"7f1c2a9e-4b1d-4c7e-9a55-0d3e8b6f21aa","description":"Reissue the certificate of example.org","cmd":["/usr/local/lumo/admin/bin/certctl","reissue","--domain","example.org"],"env":{"LANG":"C.UTF-8"},"timeout":600,"concurrencyRules":["event_handler","domain:example.org"],"status":"success","created":"2026-12-16T17:23:43+01:00","updated":"2026-12-16T17:23:51+01:00"}
JSON
size=$(stat -c %s "$work/task.json")

bench_start_nginx "$work/task.json"
"$server" "$work/api.sock" "$work/task.json" "$io_threads" &
api_pid=$!
bench_started "$api_pid" TERM
bench_wait_socket "$work/api.sock" api_static_server

echo "document: $size bytes; requests per run: $requests; server I/O threads: $io_threads; nginx workers: $(bench_nginx_workers)"
printf '%-7s %-6s %10s %8s %8s %8s\n' server conns req/s p50_us p99_us ratio
for conns in 1 4 16 64; do
  nginx_line=$("$loadgen" --socket "$work/nginx.sock" --connections "$conns" --requests "$requests" --time-limit 120)
  api_line=$("$loadgen" --socket "$work/api.sock" --connections "$conns" --requests "$requests" --time-limit 120)
  field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
  nginx_rps=$(field rps "$nginx_line")
  api_rps=$(field rps "$api_line")
  printf '%-7s %-6s %10s %8s %8s %8s\n' nginx "$conns" "$nginx_rps" "$(field p50_us "$nginx_line")" \
    "$(field p99_us "$nginx_line")" ""
  printf '%-7s %-6s %10s %8s %8s %8s\n' api "$conns" "$api_rps" "$(field p50_us "$api_line")" \
    "$(field p99_us "$api_line")" "$(awk -v a="$api_rps" -v n="$nginx_rps" 'BEGIN { printf "%.2f", a / n }')"
done

echo
echo "api with 2000 idle kept-alive connections open (before and after a 16-connection run):"
"$loadgen" --socket "$work/api.sock" --connections 16 --requests "$requests" --time-limit 120 \
  --idle 2000 --report-pid "$api_pid"
