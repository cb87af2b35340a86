#!/usr/bin/env bash
# Whole lists of a large store, in one run against the Release service (execution, probing and
# removal off, so it needs no bus):
#   1. one GET /tasks: time, bytes, and the service's peak RSS above its RSS before;
#   2. sixteen GET /tasks at once: time, how many came whole, peak RSS above before;
#   3. GET /tasks and GET /proc of the service beside list_baseline (SELECT + the record writer
#      on a UNIX socket) on the same database: the best of three each, and the ratio;
#   4. creates: the overload's creates and reads below alone, for DURATION seconds (what the
#      machine gives them without the lists; not among the default phases);
#   5. overload: READERS clients (default 64) listing GET /tasks over and over while creates
#      arrive at 50 per second and GET /tasks/1 once a second, for DURATION seconds: create
#      latency p50/p99, failed requests, and the service's peak RSS.
# RSS is sampled every 50 ms from /proc. The store is filled by copying one task in SQL beside
# the running service (bench_copy_task), and as many processes as tasks / 10.
#
#   bench/api/list_load.sh [BUILD_DIR]   (default: build/bench, a Release build with
#                                          -DKESTRANE_BENCHMARKS=ON -DKESTRANE_TESTS=OFF)
# Environment: TASKS (default 300000), READERS (default 64), DURATION (default 60), PHASES
# (default "one sixteen baseline overload"). STORE=FILE lists a copy of FILE, a database kept by
# bench/storage/scale_bench.sh (KEEP_STORE=FILE), instead of filling TASKS tasks: the store of a
# million tasks in seconds instead of minutes.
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
db=$work/data/db/db.sqlite3
if [ -n "${STORE:-}" ]; then
  # The service made its data directory; the copy replaces its store while it is stopped.
  kill -TERM "$service_pid" && wait "$service_pid" || true
  rm -f "$db-wal" "$db-shm" "$work/api.sock"
  cp "$STORE" "$db"
  "$kestrane" -data "$work/data" -socket "$work/api.sock" -config "$work/kestrane.yml" -log "$work/kestrane.log" &
  service_pid=$!
  bench_started "$service_pid" HUP
  bench_wait_socket "$work/api.sock" kestrane || { cat "$work/kestrane.log" >&2; exit 1; }
else
  api -H 'Content-Type: application/json' -o /dev/null -d "$task" http://localhost/tasks
  bench_copy_task "$db" "$tasks"
  sqlite3 "$db" >/dev/null <<SQL
PRAGMA busy_timeout = 10000;
INSERT INTO processes (task_id, status) SELECT value, 'finished' FROM generate_series(1, $tasks, 10);
SQL
fi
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
# timed_requests SECONDS: creates at 50 per second and GET /tasks/1 once a second, each on a
# connection of its own and timed from its send to its whole answer; prints their figures.
timed_requests() {
  python3 - "$work/api.sock" "$1" "$task" <<'PY'
import socket, sys, threading, time
path, seconds, task = sys.argv[1], float(sys.argv[2]), sys.argv[3].encode()
results = {"create": [], "read": []}
failed = {"create": 0, "read": 0}
lock = threading.Lock()
def ask(kind, request):
    start = time.monotonic()
    try:
        s = socket.socket(socket.AF_UNIX); s.settimeout(30); s.connect(path); s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk: raise OSError("closed")
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk: raise OSError("closed")
            body += chunk
        ok = head.split(b" ")[1] in (b"200", b"201")
        s.close()
    except Exception:
        ok = False
    took = time.monotonic() - start
    with lock:
        if ok: results[kind].append(took)
        else: failed[kind] += 1
create = (b"POST /tasks HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
          b"Content-Length: " + str(len(task)).encode() + b"\r\n\r\n" + task)
read = b"GET /tasks/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
threads, begin, n = [], time.monotonic(), 0
while time.monotonic() < begin + seconds:
    target = begin + n * 0.02
    time.sleep(max(0, target - time.monotonic()))
    threads.append(threading.Thread(target=ask, args=("create", create))); threads[-1].start()
    if n % 50 == 0:
        threads.append(threading.Thread(target=ask, args=("read", read))); threads[-1].start()
    n += 1
for t in threads: t.join()
for kind in ("create", "read"):
    v = sorted(results[kind])
    pick = lambda q: v[min(len(v) - 1, int(len(v) * q))] * 1000 if v else float("nan")
    print(f"{kind}: {len(v)} answered, {failed[kind]} failed, p50 {pick(0.5):.1f} ms, p99 {pick(0.99):.1f} ms, max {pick(1.0):.1f} ms")
PY
}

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
  creates)
    echo "the overload's creates and reads alone, for ${seconds} s:"
    timed_requests "$seconds" | sed 's/^/  /'
    ;;
  overload)
    before=$(rss)
    start_sampler
    # Readers: curl (it reads chunked answers), each listing over and over until the end.
    end=$(($(now_ms) + seconds * 1000))
    : >"$work/lists.txt"
    listers=()
    for _ in $(seq "$readers"); do
      (while [ "$(now_ms)" -lt "$end" ]; do
        if curl -s --unix-socket "$work/api.sock" -o /dev/null --max-time $(((end - $(now_ms)) / 1000 + 1)) \
          http://localhost/tasks; then echo whole; else echo "cut $?"; fi >>"$work/lists.txt"
      done) &
      listers+=($!)
    done
    timed_requests "$seconds" >"$work/timed.txt"
    for pid in "${listers[@]}"; do wait "$pid" || true; done
    peak=$(stop_sampler)
    echo "overload: $readers clients listing GET /tasks for ${seconds} s: $(grep -c '^whole' "$work/lists.txt") lists whole," \
      "$(grep -c '^cut 28' "$work/lists.txt") cut by the end of the run, $(grep -c '^cut' "$work/lists.txt") cut in all"
    sed 's/^/  /' "$work/timed.txt"
    echo "  service RSS before ${before} kB, peak ${peak} kB"
    ;;
  esac
done
