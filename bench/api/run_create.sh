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
# Environment: REQUESTS (measured per program and connection count, default 2000), ROUNDS
# (default 4: the requests are split into that many rounds, each running the baseline and then
# every service, so that a slow spell of the disk falls on all of them alike; the rates shown
# are over all rounds), WARMUP (per round, default 100), SETTLE (seconds to wait after a sync
# before the first round, default 0), WORK_PARENT (default /var/tmp: it must be a disk file
# system, since a sync on tmpfs costs nothing), EXT4_IMAGE (a size in MiB: measure on a new ext4
# file system with a journal, Debian's default, made in an image file under WORK_PARENT and
# mounted with a loop device; needs root).
#
# On ext4 without a journal, creating a file or directory costs more for a minute or more after
# many were removed nearby (the allocator skips recently freed inodes one by one): removing an
# earlier run's work directory slows the next run. SETTLE=70 lets that pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
shift || true
requests=${REQUESTS:-2000}
rounds=${ROUNDS:-4}
warmup=${WARMUP:-100}
per_round=$(( (requests + rounds - 1) / rounds ))
loadgen=$build/bench/api/loadgen
baseline=$build/bench/api/create_baseline
services=("this=$build/src/kestrane" "$@")
for program in "$loadgen" "$baseline" "$build/src/kestrane"; do
  [ -x "$program" ] || { echo "missing $program: build with -DKESTRANE_BENCHMARKS=ON" >&2; exit 1; }
done

. "$root/bench/api/lib.sh"
work_parent=${WORK_PARENT:-/var/tmp}
if [ -n "${EXT4_IMAGE:-}" ]; then
  bench_ext4_image "$work_parent" "$EXT4_IMAGE"
  work_parent=$mounted
fi
bench_work_dir "$work_parent" kestrane-create

cat >"$work/kestrane.yml" <<'YAML'
disable:
  execution: true
  probing: true
  gc: true
YAML
body='{"cmd":["cat"],"description":"Reissue the certificate of example.org","requestorId":"7f1c2a9e-4b1d-4c7e-9a55-0d3e8b6f21aa","stdin":"aGVsbG8="}'

field() { sed -E "s/.*$1=([0-9.]+).*/\1/" <<<"$2"; }
# Rounds of one program at one connection count, as "requests seconds p50s p99s" (medians of the
# rounds' p50 and p99 latencies are shown).
record() { printf '%s %s %s %s\n' "$(field requests "$2")" "$(field seconds "$2")" "$(field p50_us "$2")" \
  "$(field p99_us "$2")" >>"$work/rounds-$1"; }
summary() {  # name conns [baseline_rps] -> prints the row, sets rps
  rps=$(awk '{ n += $1; s += $2 } END { printf "%.0f", n / s }' "$work/rounds-$1")
  local p50 p99
  p50=$(cut -d' ' -f3 "$work/rounds-$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  p99=$(cut -d' ' -f4 "$work/rounds-$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  printf '%-10s %-6s %9s %9s %9s %7s\n' "$1" "$2" "$rps" "$p50" "$p99" \
    "$([ -n "${3:-}" ] && awk -v a="$rps" -v b="$3" 'BEGIN { printf "%.2f", a / b }')"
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

if [ "${SETTLE:-0}" -gt 0 ]; then
  sync
  sleep "$SETTLE"
fi
echo "requests per program: $((per_round * rounds)) in $rounds rounds (each after $warmup warm-up); work directory on $(bench_describe_fs "$work")"
printf '%-10s %-6s %9s %9s %9s %7s\n' program conns req/s p50_us p99_us ratio
for conns in 1 4 16 64; do
  rm -f "$work"/rounds-*
  for round in $(seq "$rounds"); do
    record baseline "$("$baseline" --dir "$work/baseline-$conns-$round" --threads "$conns" --requests "$per_round" \
      --warmup "$warmup")"
    for service in "${services[@]}"; do
      name=${service%%=*}
      start_service "$name-$conns-$round" "${service#*=}"
      record "$name" "$("$loadgen" --socket "$socket" --method POST --target /tasks --body "$body" \
        --connections "$conns" --requests "$per_round" --warmup "$warmup" --time-limit 300)"
      kill -HUP "$service_pid"
      wait "$service_pid" || true
    done
  done
  summary baseline "$conns"
  base_rps=$rps
  for service in "${services[@]}"; do summary "${service%%=*}" "$conns" "$base_rps"; done
done
echo "req/s: over all rounds; p50_us, p99_us: the median of the rounds' figures"
echo "ratio: the service's rate over the baseline's at the same number of connections"
