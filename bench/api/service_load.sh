#!/usr/bin/env bash
# The real service's read endpoints under load, side by side in one run with nginx:
#   1. GET /tasks/{id} from the kestrane binary (its store, handlers and HTTP layer) and the
#      same answer as a static file from nginx, both on UNIX sockets, with 1, 4, 16 and 64
#      kept-alive connections;
#   2. GET /tasks with 100,000 tasks in the store: the time of one answer, its size, and the
#      service's peak RSS before and after it.
# The service runs with execution and probing disabled, so it needs no bus.
#
#   bench/api/service_load.sh [BUILD_DIR]  (default: build/bench, a Release build with
#                                            -DKESTRANE_BENCHMARKS=ON -DKESTRANE_TESTS=OFF)
# Environment: REQUESTS (per run, default 50000), TASKS (default 100000), NGINX_WORKERS (default
# auto: one per core, as an operator runs nginx).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
requests=${REQUESTS:-50000}
tasks=${TASKS:-100000}
loadgen=$build/bench/api/loadgen
kestrane=$build/src/kestrane
. "$root/bench/api/lib.sh"
bench_require "$loadgen" "$kestrane" -- nginx curl sqlite3
bench_work_dir /tmp kestrane-service-load

printf 'disable:\n  execution: true\n  probing: true\n' >"$work/kestrane.yml"
"$kestrane" -data "$work/data" -socket "$work/api.sock" -config "$work/kestrane.yml" -log "$work/kestrane.log" &
service_pid=$!
bench_started "$service_pid" HUP
bench_wait_socket "$work/api.sock" kestrane || { cat "$work/kestrane.log" >&2; exit 1; }

api() { curl -sS --fail-with-body --unix-socket "$work/api.sock" "$@"; }
api -H 'Content-Type: application/json' -o /dev/null \
  -d '{"cmd":["/usr/local/lumo/admin/bin/certctl","reissue","--domain","example.org"],"env":{"LANG":"C.UTF-8"},"timeout":600,"concurrencyRules":["event_handler","domain:example.org"],"description":"Reissue the certificate of example.org","requestorId":"7f1c2a9e-4b1d-4c7e-9a55-0d3e8b6f21aa"}' \
  http://localhost/tasks
api -o "$work/task.json" http://localhost/tasks/1
bench_start_nginx "$work/task.json"

field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
echo "GET /tasks/1 ($(stat -c %s "$work/task.json") bytes); requests per run: $requests; nginx workers: $(bench_nginx_workers)"
printf '%-9s %-6s %10s %8s %8s %8s\n' server conns req/s p50_us p99_us ratio
for conns in 1 4 16 64; do
  nginx_line=$("$loadgen" --socket "$work/nginx.sock" --target /tasks/1 --connections "$conns" --requests "$requests" \
    --time-limit 120)
  api_line=$("$loadgen" --socket "$work/api.sock" --target /tasks/1 --connections "$conns" --requests "$requests" \
    --time-limit 120)
  nginx_rps=$(field rps "$nginx_line")
  api_rps=$(field rps "$api_line")
  printf '%-9s %-6s %10s %8s %8s %8s\n' nginx "$conns" "$nginx_rps" "$(field p50_us "$nginx_line")" \
    "$(field p99_us "$nginx_line")" ""
  printf '%-9s %-6s %10s %8s %8s %8s\n' kestrane "$conns" "$api_rps" "$(field p50_us "$api_line")" \
    "$(field p99_us "$api_line")" "$(awk -v a="$api_rps" -v n="$nginx_rps" 'BEGIN { printf "%.2f", a / n }')"
done

bench_copy_task "$work/data/db/db.sqlite3" "$tasks"
rss() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$service_pid/status"; }
echo
echo "GET /tasks with $(sqlite3 "$work/data/db/db.sqlite3" 'SELECT count(*) FROM tasks') tasks:"
echo "  service RSS before: $(rss VmRSS) kB (peak so far $(rss VmHWM) kB)"
start=$(date +%s%N)
api -o "$work/tasks.json" http://localhost/tasks
end=$(date +%s%N)
echo "  answer: $(stat -c %s "$work/tasks.json") bytes in $(((end - start) / 1000000)) ms"
echo "  service RSS after: $(rss VmRSS) kB (peak $(rss VmHWM) kB)"
