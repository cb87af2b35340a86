#!/usr/bin/env bash
# Instructions the service spends per create (POST /tasks, whole: HTTP, JSON, the input file,
# the row and its commit), counted by callgrind, with the feed of changes as it is and with the
# feed's create trigger dropped from the live database (the store as it was before the feed):
# the service runs under callgrind with execution disabled, its counters are zeroed once it
# listens, COUNT creates are sent one after another, and the counters are dumped. Load-free:
# callgrind counts instructions, not time.
#
#   bench/api/create_instructions.sh BUILD [COUNT]   (BUILD: a build tree with kestrane; COUNT: 300)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "$1" && pwd)
count=${2:-300}
dir=$(mktemp -d "${TMPDIR:-/tmp}/kestrane-instructions-XXXXXX")
trap 'rm -rf "$dir"' EXIT
printf 'disable:\n  execution: true\n  probing: true\n' >"$dir/kestrane.yml"

measure() {  # $1: feed or without-feed
  local run=$dir/$1 pid
  mkdir -p "$run"
  valgrind --tool=callgrind --callgrind-out-file="$run/callgrind.out" \
    "$build/src/kestrane" -data "$run/data" -socket "$run/api.sock" -config "$dir/kestrane.yml" -log "$run/log" \
    2>"$run/valgrind.log" &
  pid=$!
  for _ in $(seq 600); do [ -S "$run/api.sock" ] && break; sleep 0.1; done
  if [ "$1" = without-feed ]; then sqlite3 "$run/data/db/db.sqlite3" 'DROP TRIGGER change_created'; fi
  COUNT=$count SOCKET=$run/api.sock python3 - <<'PY'  # one create first: prepared statements, caches
import os, socket
body = b'{"cmd":["/bin/true"],"description":"instructions","requestorId":"bench","stdin":"aGVsbG8K","concurrencyRules":["site_1","backup"]}'
s = socket.socket(socket.AF_UNIX); s.connect(os.environ["SOCKET"])
s.sendall(b"POST /tasks HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
while s.recv(65536): pass
PY
  callgrind_control -z "$pid" >/dev/null
  COUNT=$count SOCKET=$run/api.sock python3 - <<'PY'
import os, socket
body = b'{"cmd":["/bin/true"],"description":"instructions","requestorId":"bench","stdin":"aGVsbG8K","concurrencyRules":["site_1","backup"]}'
for _ in range(int(os.environ["COUNT"])):
    s = socket.socket(socket.AF_UNIX); s.connect(os.environ["SOCKET"])
    s.sendall(b"POST /tasks HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    answer = b""
    while chunk := s.recv(65536): answer += chunk
    assert b" 201 " in answer.split(b"\r\n")[0], answer
PY
  callgrind_control -d "$pid" >/dev/null
  kill -HUP "$pid"; wait "$pid" || true
  local total
  total=$(cat "$run"/callgrind.out.* 2>/dev/null | awk '/^summary:/ { s += $2 } END { print s }')
  echo "$1: $((total / count)) instructions per create ($count creates; $total in all)"
}
measure without-feed
measure feed
