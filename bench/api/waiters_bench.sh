#!/usr/bin/env bash
# Holds WAITERS requests (default 1000) waiting for the end of one running task with
# GET /tasks/{id}?wait=10m, against the service on a private bus with the stand-in systemd,
# and reports the CPU time the service spent over 10 s while they waited and nothing changed
# (goal: about zero), then stops the task and checks that every waiter was answered with its end.
#
#   bench/api/waiters_bench.sh BUILD [WAITERS]     (BUILD: a build tree with kestrane, kestranectl
#                                                    and the stand-in tools)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "$1" && pwd)
export WAITERS=${2:-1000} WAIT_CLIENT=$build/src/ctl/kestranectl
# Each waiter is a connection of its own, on both sides.
ulimit -n "$(ulimit -Hn)"

exec tests/contract/with-service "$build/src/kestrane" "$build/tools/bin" bash -euo pipefail -c '
service=$(pgrep -P "$PPID" -x kestrane)
id=$("$WAIT_CLIENT" submit --description waiters-bench -- /bin/sleep 600)
exec python3 - "$service" "$id" <<"PY"
import os, socket, sys, time

service, task = sys.argv[1], sys.argv[2]
waiters = int(os.environ["WAITERS"])
ticks = os.sysconf("SC_CLK_TCK")

def cpu_seconds():
    fields = open(f"/proc/{service}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime

request = f"GET /tasks/{task}?wait=10m HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode()
connections = []
for _ in range(waiters):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.environ["KESTRANE_SOCKET"])
    s.sendall(request)
    connections.append(s)
time.sleep(2)  # lets the service take in the requests before the idle span is measured
before, started = cpu_seconds(), time.monotonic()
time.sleep(10)
cpu, span = cpu_seconds() - before, time.monotonic() - started
client = os.environ["WAIT_CLIENT"]
os.system(f"{client} stop {task} >/dev/null")
ended = 0
for s in connections:
    s.settimeout(30)
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    ended += b"failure" in answer.split(b"\r\n\r\n", 1)[-1]
print(f"{waiters} waiters: the service used {cpu:.2f} s of CPU over {span:.1f} s idle; "
      f"{ended} of {waiters} answered with the end of the task once it was stopped")
sys.exit(0 if ended == waiters else 1)
PY
'
