#!/usr/bin/env bash
# The service under more readers than it has cores: READERS clients (default 500) each asking
# GET /tasks over and over with TASKS tasks in the store (default 100,000), while one client
# creates tasks one after another. Prints the readers' answers, the creates' rate and latency
# (p50, p99), and the service's peak RSS and thread count, sampled every 100 ms during the run.
# Execution and probing are disabled, so it needs no bus.
#
#   bench/api/overload.sh [BUILD_DIR]      (default: build/bench, a Release build with
#                                           -DKESTRANE_BENCHMARKS=ON -DKESTRANE_TESTS=OFF)
# Environment: READERS (default 500), TASKS (default 100000), DURATION (seconds, default 60).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
readers=${READERS:-500}
tasks=${TASKS:-100000}
seconds=${DURATION:-60}
loadgen=$build/bench/api/loadgen
kestrane=$build/src/kestrane
. "$root/bench/api/lib.sh"
bench_require "$loadgen" "$kestrane" -- curl sqlite3
bench_work_dir /var/tmp kestrane-overload

printf 'disable:\n  execution: true\n  probing: true\n  gc: true\n' >"$work/kestrane.yml"
"$kestrane" -data "$work/data" -socket "$work/api.sock" -config "$work/kestrane.yml" -log "$work/kestrane.log" &
service_pid=$!
bench_started "$service_pid" HUP
bench_wait_socket "$work/api.sock" kestrane || { cat "$work/kestrane.log" >&2; exit 1; }

task='{"cmd":["/usr/local/lumo/admin/bin/certctl","reissue","--domain","example.org"],"env":{"LANG":"C.UTF-8"},"timeout":600,"concurrencyRules":["event_handler","domain:example.org"],"description":"Reissue the certificate of example.org","requestorId":"7f1c2a9e-4b1d-4c7e-9a55-0d3e8b6f21aa"}'
curl -sS --fail-with-body --unix-socket "$work/api.sock" -H 'Content-Type: application/json' -o /dev/null \
  -d "$task" http://localhost/tasks
bench_copy_task "$work/data/db/db.sqlite3" "$tasks"
status() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$service_pid/status"; }
size=$(curl -sS --unix-socket "$work/api.sock" -o /dev/null -w '%{size_download}' http://localhost/tasks)
echo "$tasks tasks (GET /tasks answers $size bytes); $readers readers and 1 creator for $seconds s"
echo "service before: RSS $(status VmRSS) kB, threads $(status Threads)"

# Peak RSS is the kernel's high-water mark; threads are sampled.
: >"$work/threads"
(while kill -0 "$service_pid" 2>/dev/null; do status Threads >>"$work/threads"; sleep 0.1; done) &
sampler=$!
"$loadgen" --socket "$work/api.sock" --target /tasks --connections "$readers" --warmup 0 --duration "$seconds" \
  >"$work/readers" 2>&1 &
readers_pid=$!
"$loadgen" --socket "$work/api.sock" --method POST --target /tasks --body "$task" --connections 1 --warmup 20 \
  --duration "$seconds" >"$work/creates" 2>&1 || true
wait "$readers_pid" || true
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true

echo "readers: $(cat "$work/readers")"
echo "creates: $(cat "$work/creates")"
echo "service during the run: peak RSS $(status VmHWM) kB, peak threads $(sort -n "$work/threads" | tail -1)"
echo "service after: RSS $(status VmRSS) kB, threads $(status Threads), still answering: $(curl -sS \
  --unix-socket "$work/api.sock" -o /dev/null -w '%{http_code}' http://localhost/tasks/1)"
