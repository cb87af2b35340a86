#!/usr/bin/env bash
# Instructions the service executes per create (POST /tasks), per read (GET /tasks/{id}) and per
# drained task (claimed, run as a unit of the stand-in systemd on a private bus, completed), as
# valgrind's callgrind counts them: unlike a rate, the count does not move when other work loads
# the machine. Counting starts after the service's start-up (callgrind_control --zero) and each
# phase is dumped on its own; the queue is paused while the tasks are created, then resumed for
# the drain. Each binary gets a fresh data directory.
#
#   bench/api/instructions.sh BUILD_DIR [NAME=KESTRANE_BINARY ...]
#       BUILD_DIR: a build with -DKESTRANE_BENCHMARKS=ON (its loadgen, its stand-in tools and,
#                  unless binaries are named, its service as "this")
# Environment: TASKS (tasks created and drained, default 200), READS (default 2000).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1:-}" = --inside ]; then
  # Runs with the service on $KESTRANE_SOCKET under callgrind; its PID is in $2.
  pid=$(cat "$2")
  loadgen=$3
  out=$4
  api() { curl -sS --unix-socket "$KESTRANE_SOCKET" "$@"; }
  phase() { # NAME: dumps the counts since the last zeroing and prints them
    callgrind_control --dump="$1" "$pid" >/dev/null
    local file
    for _ in $(seq 100); do
      file=$(grep -l "^desc: Trigger: Client Request: $1\$" "$out".* 2>/dev/null | head -1 || true)
      [ -n "$file" ] && grep -q '^totals:' "$file" && break
      sleep 0.1
    done
    awk '/^totals:/ { print $2 }' "$file"
  }
  api -X POST http://localhost/queue/pause >/dev/null
  body='{"cmd":["/bin/true"],"description":"Reissue the certificate of example.org","requestorId":"7f1c2a9e-4b1d-4c7e-9a55-0d3e8b6f21aa","stdin":"aGVsbG8="}'
  callgrind_control --zero "$pid" >/dev/null
  "$loadgen" --socket "$KESTRANE_SOCKET" --method POST --target /tasks --body "$body" --connections 1 \
    --requests "$TASKS" --warmup 0 >/dev/null
  creates=$(phase creates)
  callgrind_control --zero "$pid" >/dev/null
  "$loadgen" --socket "$KESTRANE_SOCKET" --target /tasks/1 --connections 1 --requests "$READS" --warmup 0 >/dev/null
  reads=$(phase reads)
  callgrind_control --zero "$pid" >/dev/null
  api -X POST http://localhost/queue/resume >/dev/null
  for _ in $(seq 6000); do
    api "http://localhost/tasks/$TASKS" | grep -q '"status":"success"' && api http://localhost/metrics |
      grep -qx "kestrane_tasks{status=\"success\"} $TASKS" && break
    sleep 0.1
  done
  drained=$(phase drain)
  echo "$creates $reads $drained"
  exit
fi

build=$(cd "${1:?usage: bench/api/instructions.sh BUILD_DIR [NAME=BINARY ...]}" && pwd)
shift
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("this=$build/src/kestrane")
export TASKS=${TASKS:-200} READS=${READS:-2000}
command -v valgrind >/dev/null || { echo "valgrind not found" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrane-instructions-XXXXXX")
trap 'rm -rf "$work"' EXIT

printf '%-10s %16s %16s %16s\n' binary "per create" "per read" "per drained task"
for entry in "${binaries[@]}"; do
  name=${entry%%=*}
  binary=${entry#*=}
  # The service's stand-in: callgrind running the binary, its PID (kept by exec) written first.
  cat >"$work/$name.sh" <<SH
#!/bin/sh
echo \$\$ >"$work/$name.pid"
exec valgrind --tool=callgrind --callgrind-out-file="$work/$name.out" "$binary" "\$@" 2>"$work/$name.valgrind.log"
SH
  chmod +x "$work/$name.sh"
  read -r creates reads drained < <("$root/tests/contract/with-service" "$work/$name.sh" "$build/tools/bin" \
    "$0" --inside "$work/$name.pid" "$build/bench/api/loadgen" "$work/$name.out")
  printf '%-10s %16d %16d %16d\n' "$name" $((creates / TASKS)) $((reads / READS)) $((drained / TASKS))
done
