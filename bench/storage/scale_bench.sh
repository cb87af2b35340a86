#!/usr/bin/env bash
# The service over a store of N tasks (default 1,000,000), in one run:
#   1. N tasks (70 % "success", 20 % "failure", 10 % "new"; two tags each; one process for each
#      ended task, so 0.9 per task), all last changed ten days ago, written straight into the
#      database of a stopped service whose schema the service made itself;
#   2. the service started with execution, probing and removal off: time to a healthy /healthz,
#      GET /tasks/{id}, filtered pages of 100 (status, tag, after), /metrics, the whole GET /tasks
#      alone and 16 at once (time, bytes, the service's peak RSS), the whole GET /proc, and
#      beside them the raw list baseline (when BUILD_DIR/bench/api/list_baseline is built);
#   3. the service started again with removal on and the default retention, so that its first
#      round removes every task: the round's time, and the latency of creates sent one after
#      another while it runs (p50, p99, max);
#   4. the database file (and its write-ahead log) before the removal, after it, and after the
#      same N tasks are written again beside the running service.
#
#   bench/storage/scale_bench.sh BUILD_DIR [N]   (BUILD_DIR: a Release build, e.g. build/bench)
# A create that gets no answer within 60 s counts as not answered 201, with 60 s as its time.
# Environment: WORK_PARENT (default /var/tmp; the store needs about 1 GB per million tasks);
# LISTS=0 leaves out the whole lists (16 of them take minutes on a build that builds each in
# memory) when only the removal is of interest. STORE=FILE starts from a copy of FILE, a
# database filled by an earlier run (`fill` below, e.g. kept with KEEP_STORE=FILE), instead of
# filling one: the same store for two builds, and minutes saved at 1,000,000.
# Every request has a time limit; the work directory and the processes started are removed on
# exit. Only UNIX sockets are used.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: scale_bench.sh BUILD_DIR [N]}
tasks=${2:-1000000}
kestrane=$build/src/kestrane
baseline=$build/bench/api/list_baseline
. "$root/bench/api/lib.sh"
bench_require "$kestrane" -- curl sqlite3 awk
bench_work_dir "${WORK_PARENT:-/var/tmp}" kestrane-scale
db=$work/data/db/db.sqlite3
sock=$work/api.sock
service_pid=

# The service with `config`, until stop_service.
start_service() {
  printf '%s\n' "$1" >"$work/kestrane.yml"
  rm -f "$sock"
  started_ns=$(date +%s%N)
  "$kestrane" -data "$work/data" -socket "$sock" -config "$work/kestrane.yml" -log "$work/kestrane.log" &
  service_pid=$!
  bench_started "$service_pid" HUP
}
stop_service() {
  kill -HUP "$service_pid"
  wait "$service_pid" || true
}
# Waits until /healthz answers 200 (60 s at most); prints the milliseconds since start_service.
wait_healthy() {
  local _
  for _ in $(seq 6000); do
    if [ -S "$sock" ] && curl -sf -o /dev/null --max-time 5 --unix-socket "$sock" http://localhost/healthz; then
      echo $((($(date +%s%N) - started_ns) / 1000000))
      return 0
    fi
    sleep 0.01
  done
  echo "the service did not become healthy" >&2
  cat "$work/kestrane.log" >&2
  return 1
}
proc_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
# The kernel's peak RSS of a process starts again from its current RSS (root only).
reset_peak() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }
# "<http code> <bytes> <seconds>" of one GET on `socket`.
get() { curl -s --max-time 600 --unix-socket "$1" -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
  "http://localhost$2" || true; }
file_sizes() {
  local wal=0
  [ -f "$db-wal" ] && wal=$(stat -c %s "$db-wal")
  printf '%s: file %d MB, write-ahead log %d MB, %s pages free of %s\n' "$1" $(($(stat -c %s "$db") / 1048576)) \
    $((wal / 1048576)) "$(sqlite3 "$db" 'PRAGMA busy_timeout = 10000; PRAGMA freelist_count' | tail -1)" \
    "$(sqlite3 "$db" 'PRAGMA busy_timeout = 10000; PRAGMA page_count' | tail -1)"
}
# Writes `tasks` tasks after the last one, ten days old, with their tags (the store's trigger)
# and processes (and their events, the store's trigger).
fill() {
  sqlite3 "$db" >/dev/null <<SQL
PRAGMA busy_timeout = 60000;
BEGIN IMMEDIATE;
CREATE TEMP TABLE first AS SELECT COALESCE(MAX(id), 0) AS id FROM tasks;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $tasks)
INSERT INTO tasks (requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, updated)
SELECT printf('%08x-4b1d-4c7e-9a55-%012x', i, i), 'Reissue the certificate of site' || (i % 1000) || '.example.org',
  '["/usr/local/lumo/admin/bin/certctl","reissue","--domain","site' || (i % 1000) || '.example.org"]',
  '{"LANG":"C.UTF-8"}', 600, json_array('site_' || (i % 1000), CASE WHEN i % 3 = 0 THEN 'backup_x' ELSE 'event_handler' END),
  CASE WHEN i % 10 < 7 THEN 'success' WHEN i % 10 < 9 THEN 'failure' ELSE 'new' END,
  DATETIME('now', '-10 days'), DATETIME('now', '-10 days') FROM n;
INSERT INTO processes (task_id, started, completed, status)
  SELECT id, updated, updated, status FROM tasks WHERE id > (SELECT id FROM first) AND status <> 'new';
COMMIT;
SQL
}
# One create, sent as soon as the one before was answered: "<http code> <seconds>".
create() {
  curl -s --max-time 60 --unix-socket "$sock" -H 'Content-Type: application/json' -d "$task" -o /dev/null \
    -w '%{http_code} %{time_total}\n' http://localhost/tasks || true
}
# create_latency FILE LABEL: the count, failures and p50/p99/max of the creates in FILE.
create_latency() {
  sort -k2 -g "$1" | awk -v label="$2" '
    { t[NR] = $2 * 1000; if ($1 != 201) bad++ }
    END {
      if (NR == 0) { print label ": none"; exit }
      p99 = int(NR * 0.99 + 0.999); if (p99 < 1) p99 = 1
      printf "%s: %d (%d not answered 201), p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
        label, NR, bad, t[int((NR + 1) / 2)], t[p99], t[NR]
    }'
}
task='{"cmd":["/usr/local/lumo/admin/bin/certctl","reissue","--domain","example.org"],"env":{"LANG":"C.UTF-8"},"timeout":600,"concurrencyRules":["event_handler","domain:example.org"],"description":"Reissue the certificate of example.org","requestorId":"7f1c2a9e-4b1d-4c7e-9a55-0d3e8b6f21aa"}'
quiet='disable:
  execution: true
  probing: true
  gc: true'

echo "kestrane: $kestrane; store under $(dirname "$work") ($(bench_describe_fs "$work")); $tasks tasks"
# The schema is the service's own: it makes it on its first start.
start_service "$quiet"
wait_healthy >/dev/null
stop_service
fill_began=$(date +%s%N)
if [ -n "${STORE:-}" ]; then
  rm -f "$db-wal" "$db-shm"
  cp "$STORE" "$db"
  echo -n "copied $STORE: "
else
  fill
  [ -z "${KEEP_STORE:-}" ] || cp "$db" "$KEEP_STORE"
  echo -n "fill: $((($(date +%s%N) - fill_began) / 1000000)) ms, "
fi
echo "$(sqlite3 "$db" 'SELECT COUNT(*) FROM tasks') tasks, $(sqlite3 "$db" 'SELECT COUNT(*) FROM processes') processes"
file_sizes "database before the removal"

start_service "$quiet"
echo "start-up to a healthy /healthz: $(wait_healthy) ms"
echo "one request each: <http code> <bytes> <seconds>"
middle=$((tasks / 2))
for target in "/tasks/$middle" "/tasks?status=failure&limit=100" "/tasks?tag=site_7&limit=100" \
  "/tasks?after=$middle&limit=100" "/tasks?status=new&tag=backup_x&after=$middle&limit=100" /healthz /metrics; do
  printf '  %-58s %s\n' "GET $target" "$(get "$sock" "$target")"
done
# The same creates as during the removal below, with nothing else running: what the machine
# gives a create at all, beside which the removal's figures are read.
for _ in $(seq 200); do create; done >"$work/quiet-creates"
create_latency "$work/quiet-creates" "creates with nothing else running"
if [ "${LISTS:-1}" != 0 ]; then
  echo "service RSS before the whole lists: $(proc_kb "$service_pid" VmRSS) kB"
  reset_peak "$service_pid"
  whole=$(get "$sock" /tasks)
  echo "GET /tasks, whole: $whole; service peak RSS $(proc_kb "$service_pid" VmHWM) kB"
  reset_peak "$service_pid"
  began=$(date +%s%N)
  for i in $(seq 16); do get "$sock" /tasks >"$work/list.$i" & done
  wait_lists() { local pid; for pid in $(jobs -p); do [ "$pid" = "$service_pid" ] || wait "$pid" || true; done; }
  wait_lists
  bytes=${whole#* }
  bytes=${bytes%% *}
  # One line per list: `get` ends its figures without a newline.
  lists() { local f; for f in "$work"/list.*; do echo "$(cat "$f")"; done; }
  complete=$(lists | awk -v b="$bytes" '$1 == 200 && $2 == b' | wc -l)
  echo "GET /tasks, 16 at once: $complete of 16 complete in $((($(date +%s%N) - began) / 1000000)) ms" \
    "(slowest $(lists | awk '$3 > m { m = $3 } END { print m + 0 }') s); service peak RSS" \
    "$(proc_kb "$service_pid" VmHWM) kB"
  echo "GET /proc, whole: $(get "$sock" /proc)"
fi
stop_service

if [ "${LISTS:-1}" = 0 ]; then
  :
elif [ -x "$baseline" ]; then
  "$baseline" --db "$db" --socket "$work/baseline.sock" --kind tasks &
  baseline_pid=$!
  bench_started "$baseline_pid" TERM
  bench_wait_socket "$work/baseline.sock" list_baseline
  raw=$(get "$work/baseline.sock" /tasks)
  kill -TERM "$baseline_pid"
  wait "$baseline_pid" || true
  echo "raw list baseline: $raw; service / baseline: $(awk -v s="${whole##* }" -v r="${raw##* }" \
    'BEGIN { printf "%.2f", s / r }')"
else
  echo "raw list baseline: $baseline not built"
fi

# Removal on, default retention: the first round removes every task, then vacuums.
start_service 'disable:
  execution: true
  probing: true
log:
  level: DEBUG'
bench_wait_socket "$sock" kestrane
: >"$work/creates"
while ! grep -q 'GC has removed old tasks' "$work/kestrane.log"; do
  create >>"$work/creates"
  [ $((($(date +%s%N) - started_ns) / 1000000000)) -lt 900 ] || { echo "removal still running after 900 s" >&2; break; }
done
round=$(grep -o 'GC has removed old tasks.*' "$work/kestrane.log" | head -1)
echo "removal: $round (log); $((($(date +%s%N) - started_ns) / 1000000)) ms from start to the log line"
create_latency "$work/creates" "creates during the removal"
file_sizes "database after the removal"
fill
file_sizes "database after writing $tasks tasks again (service running)"
stop_service
file_sizes "database after the service stopped"
