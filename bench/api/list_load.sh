#!/usr/bin/env bash
# Whole lists of a large store, in one run against the Release service (execution, probing and
# removal off, so it needs no bus):
#   1. one GET /tasks: time, bytes, and the service's peak RSS above its RSS before;
#   2. sixteen GET /tasks at once: time, how many came whole, peak RSS above before;
#   3. GET /tasks and GET /proc of the service beside list_baseline (SELECT + the record writer
#      on a UNIX socket) on the same database: the best of three each, and the ratio;
#   4. overload: READERS clients (default 64) listing GET /tasks over and over while creates
#      arrive at 50 per second and GET /tasks/1 once a second, for DURATION seconds: create
#      latency p50/p99, failed requests, and the service's peak RSS.
# RSS is sampled every 50 ms from /proc. The store is filled by copying one task in SQL beside
# the running service (bench_copy_task), and as many processes as tasks / 10.
#
#   bench/api/list_load.sh [BUILD_DIR]   (default: build/bench, a Release build with
#                                          -DKESTRANE_BENCHMARKS=ON -DKESTRANE_TESTS=OFF)
# Environment: TASKS (default 300000), READERS (default 64), DURATION (default 60), PHASES
# (default "one sixteen baseline overload").
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
tasks=${TASKS:-300000}
readers=${READERS:-64}
seconds=${DURATION:-60}
phases=${PHASES:-one sixteen baseline overload}
loadgen=$build/bench/api/loadgen
baseline=$build/bench/api/list_baseline
kestrane=$build/src/kestrane
. "$root/bench/api/lib.sh"
bench_require "$loadgen" "$baseline" "$kestrane" -- curl sqlite3
bench_work_dir /var/tmp kestrane-list-load

printf 'disable:\n  execution: true\n  probing: true\n  gc: true\n' >"$work/kestrane.yml"
"$kestrane" -data "$work/data" -socket "$work/api.sock" -config "$work/kestrane.yml" -log "$work/kestrane.log" &
service_pid=$!
bench_started "$service_pid" HUP
bench_wait_socket "$work/api.sock" kestrane || { cat "$work/kestrane.log" >&2; exit 1; }

task='{"cmd":["/usr/local/lumo/admin/bin/certctl","reissue","--domain","example.org"],"env":{"LANG":"C.UTF-8"},"timeout":600,"concurrencyRules":["event_handler","domain:example.org"],"description":"Reissue the certificate of example.org","requestorId":"7f1c2a9e-4b1d-4c7e-9a55-0d3e8b6f21aa"}'
api() { curl -sS --fail-with-body --unix-socket "$work/api.sock" "$@"; }
api -H 'Content-Type: application/json' -o /dev/null -d "$task" http://localhost/tasks
db=$work/data/db/db.sqlite3
bench_copy_task "$db" "$tasks"
sqlite3 "$db" >/dev/null <<SQL
PRAGMA busy_timeout = 10000;
INSERT INTO processes (task_id, status) SELECT value, 'finished' FROM generate_series(1, $tasks, 10);
SQL
echo "store: $(sqlite3 "$db" 'SELECT count(*) FROM tasks') tasks, $(sqlite3 "$db" 'SELECT count(*) FROM processes') processes, $(du -h "$db" | cut -f1)"

rss() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$service_pid/status"; }
# sample_rss FILE: writes the highest RSS seen to FILE until killed.
sample_rss() {
  local peak=0 now
  while true; do
    now=$(rss)
    [ "$now" -gt "$peak" ] && peak=$now && echo "$peak" >"$1"
    sleep 0.05
  done
}
start_sampler() {
  rss >"$work/peak"
  sample_rss "$work/peak" &
  sampler=$!
}
stop_sampler() { kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true; cat "$work/peak"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
api -o /dev/null http://localhost/tasks  # warm the page cache

for phase in $phases; do
  case $phase in
  one)
    before=$(rss)
    start_sampler
    t0=$(now_ms)
    api -o "$work/tasks.json" http://localhost/tasks
    t1=$(now_ms)
    peak=$(stop_sampler)
    echo "one GET /tasks: $((t1 - t0)) ms, $(stat -c %s "$work/tasks.json") bytes, RSS before ${before} kB, peak ${peak} kB (+$(((peak - before) / 1024)) MB)"
    ;;
  sixteen)
    size=$(stat -c %s "$work/tasks.json" 2>/dev/null || api http://localhost/tasks | wc -c)
    before=$(rss)
    start_sampler
    t0=$(now_ms)
    clients=()
    for i in $(seq 16); do
      api -o "$work/list$i.json" http://localhost/tasks 2>/dev/null &
      clients+=($!)
    done
    for pid in "${clients[@]}"; do wait "$pid" || true; done
    t1=$(now_ms)
    peak=$(stop_sampler)
    whole=0
    for i in $(seq 16); do
      [ "$(stat -c %s "$work/list$i.json" 2>/dev/null || echo 0)" -ge "$size" ] && whole=$((whole + 1))
    done
    rm -f "$work"/list*.json
    echo "16 GET /tasks at once: $((t1 - t0)) ms, $whole of 16 whole, RSS before ${before} kB, peak ${peak} kB (+$(((peak - before) / 1024)) MB)"
    ;;
  baseline)
    for kind in tasks proc; do
      "$baseline" --db "$db" --socket "$work/baseline-$kind.sock" --kind "$kind" &
      bench_started $! TERM
      bench_wait_socket "$work/baseline-$kind.sock" list_baseline
      best() {
        local socket=$1 best=999999 t
        for _ in 1 2 3; do
          t=$(curl -sS --unix-socket "$socket" -o /dev/null -w '%{time_total}' "http://localhost/$kind")
          best=$(awk -v a="$t" -v b="$best" 'BEGIN { print (a < b ? a : b) }')
        done
        echo "$best"
      }
      ours=$(best "$work/api.sock")
      raw=$(best "$work/baseline-$kind.sock")
      echo "GET /$kind: service ${ours} s, baseline ${raw} s, ratio $(awk -v a="$ours" -v b="$raw" 'BEGIN { printf "%.2f", a / b }')"
    done
    ;;
  overload)
    before=$(rss)
    start_sampler
    "$loadgen" --socket "$work/api.sock" --target /tasks --connections "$readers" --duration "$seconds" \
      --warmup 0 >"$work/readers.txt" 2>&1 &
    readers_pid=$!
    : >"$work/creates.txt"
    : >"$work/reads.txt"
    end=$(($(now_ms) + seconds * 1000))
    n=0
    while [ "$(now_ms)" -lt "$end" ]; do
      curl -sS --unix-socket "$work/api.sock" -H 'Content-Type: application/json' -d "$task" -o /dev/null \
        -w '%{http_code} %{time_total}\n' http://localhost/tasks >>"$work/creates.txt" 2>&1 &
      n=$((n + 1))
      if [ $((n % 50)) -eq 0 ]; then
        curl -sS --unix-socket "$work/api.sock" -o /dev/null -w '%{http_code} %{time_total}\n' \
          http://localhost/tasks/1 >>"$work/reads.txt" 2>&1 &
      fi
      sleep 0.02
    done
    wait "$readers_pid" || true
    sleep 2
    peak=$(stop_sampler)
    stats() {
      awk '{ total++; if ($1 != "201" && $1 != "200") bad++; print $2 }
           END { print "#", total, bad + 0 > "/dev/stderr" }' "$1" 2>"$work/counts" | sort -n >"$work/sorted"
      read -r _ total bad <"$work/counts"
      awk -v n="$total" '{ a[NR] = $1 } END { printf "p50 %.1f ms, p99 %.1f ms, max %.1f ms", a[int(n * 0.5) + 1] * 1000, a[int(n * 0.99) + 1] * 1000, a[n] * 1000 }' "$work/sorted"
      echo ", $total sent, $bad failed"
    }
    echo "overload: $readers clients listing for ${seconds} s: $(cat "$work/readers.txt")"
    echo "  creates at 50/s: $(stats "$work/creates.txt")"
    echo "  GET /tasks/1 once a second: $(stats "$work/reads.txt")"
    echo "  service RSS before ${before} kB, peak ${peak} kB"
    ;;
  esac
done
