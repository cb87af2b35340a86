#!/usr/bin/env bash
# The feed of changes with WAITERS requests (default 1000) waiting for the next change with
# GET /changes?wait=10m, against the service on a private bus (execution disabled, so a create
# is the only work): the CPU time the service spends over 10 s while they wait and nothing
# changes (goal: under 1 % of a core, 0.10 s), then ROUNDS times (default 3) one create and
# the time until each waiter has its answer whole, with that change in it (goal: p99 under
# 20 ms): from sending the create (which includes the create's own commit and fsyncs), and from
# the first waiter's answer (the fan-out alone), with the CPU time the service spent on it (on a
# loaded machine the wait for a core dominates). Prints the load beside the figures.
#
#   bench/api/feed_waiters_bench.sh BUILD [WAITERS] [ROUNDS]   (BUILD: a build tree with kestrane
#                                                               and the stand-in tools)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "$1" && pwd)
export WAITERS=${2:-1000} ROUNDS=${3:-3}
# Each waiter is a connection of its own, on both sides.
ulimit -n "$(ulimit -Hn)"
export KESTRANE_EXTRA_CONFIG=$'disable:\n  execution: true\n  probing: true'

exec tests/contract/with-service "$build/src/kestrane" "$build/tools/bin" bash -euo pipefail -c '
service=$(pgrep -P "$PPID" -x kestrane)
exec python3 - "$service" <<"PY"
import json, os, selectors, socket, sys, time

service = sys.argv[1]
waiters, rounds = int(os.environ["WAITERS"]), int(os.environ["ROUNDS"])
path = os.environ["KESTRANE_SOCKET"]
ticks = os.sysconf("SC_CLK_TCK")

def cpu_seconds():
    fields = open(f"/proc/{service}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime

def connect(request):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(request)
    return s

def wait_all():
    request = b"GET /changes?wait=10m HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
    connections = [connect(request) for _ in range(waiters)]
    time.sleep(2)  # lets the service take in the requests and hold them
    return connections

def create():
    body = json.dumps({"cmd": ["/bin/true"], "description": "feed bench", "requestorId": "feed-bench"}).encode()
    s = connect(b"POST /tasks HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\n"
                + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    return s

def load():
    return open("/proc/loadavg").read().split()[0]

connections = wait_all()
before, started = cpu_seconds(), time.monotonic()
time.sleep(10)
cpu, span = cpu_seconds() - before, time.monotonic() - started
print(f"{waiters} idle waiters: the service used {cpu:.2f} s of CPU over {span:.1f} s "
      f"({100 * cpu / span:.2f} % of a core; load {load()})")

latencies, spreads, creates, cpus, wrong = [], [], [], [], 0
for r in range(rounds):
    if r > 0:
        connections = wait_all()
    selector = selectors.DefaultSelector()
    answers = {}
    for s in connections:
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        answers[s] = b""
    cpu_before = cpu_seconds()
    sent = time.monotonic()
    creator = create()
    creator.setblocking(False)
    selector.register(creator, selectors.EVENT_READ)
    open_count, first, answered = len(connections) + 1, None, []
    while open_count:
        for key, _ in selector.select(timeout=30):
            s = key.fileobj
            chunk = s.recv(65536)
            if chunk:
                answers[s] = answers.get(s, b"") + chunk
                continue
            now = time.monotonic()
            selector.unregister(s)
            s.close()
            open_count -= 1
            if s is creator:
                creates.append(now - sent)
                continue
            first = first if first is not None else now
            answered.append(now)
            latencies.append(now - sent)
            wrong += b"\"kind\":\"created\"" not in answers[s]
    spreads.extend(t - first for t in answered)
    cpus.append(cpu_seconds() - cpu_before)

def at(values, q):
    values = sorted(values)
    return 1000 * values[min(len(values) - 1, int(q * len(values)))]
print(f"one create reaches {waiters} waiters ({rounds} rounds, {len(latencies)} answers; load {load()}): "
      f"from sending the create p50 {at(latencies, 0.5):.1f} ms, p99 {at(latencies, 0.99):.1f} ms; "
      f"from the first waiter answered p50 {at(spreads, 0.5):.1f} ms, p99 {at(spreads, 0.99):.1f} ms; "
      f"the create itself answered in p50 {at(creates, 0.5):.1f} ms; CPU of the service for the create and "
      f"the {waiters} answers p50 {at(cpus, 0.5):.0f} ms; {wrong} answers without the change")
sys.exit(0 if wrong == 0 else 1)
PY
'
