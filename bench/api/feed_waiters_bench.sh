#!/usr/bin/env bash
# The feed of changes with WAITERS requests (default 1000) waiting for the next change with
# GET /changes?wait=10m, against the service on a private bus (execution disabled, so a create
# is the only work): the CPU time the service spends over 10 s while they wait and nothing
# changes (goal: under 1 % of a core, 0.10 s), then ROUNDS times (default 3) one create and
# the time until each waiter has its answer whole, with that change in it (goal: p99 under
# 20 ms): from sending the create (which includes the create's own commit and fsyncs), and from
# the first waiter's answer (the fan-out alone), with the CPU time the service spent on it (on a
# loaded machine the wait for a core dominates). Prints the load beside the figures. The waiters
# keep their connections and ask again from the cursor they were given, as a watcher does; the
# client (feed_waiters) drives them from one epoll loop.
#
#   bench/api/feed_waiters_bench.sh BUILD [WAITERS] [ROUNDS]   (BUILD: a build tree with kestrane
#                                                               and the stand-in tools; built
#                                                               with benchmarks on)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "$1" && pwd)
export WAITERS=${2:-1000} ROUNDS=${3:-3}
# Each waiter is a connection of its own, on both sides.
ulimit -n "$(ulimit -Hn)"
export KESTRANE_EXTRA_CONFIG=$'disable:\n  execution: true\n  probing: true'

program=$build/bench/api/feed_waiters
[[ -x $program ]] || { echo "feed_waiters_bench: $program is missing (configure with -DKESTRANE_BENCHMARKS=ON)" >&2; exit 2; }
export FEED_WAITERS=$program
exec tests/contract/with-service "$build/src/kestrane" "$build/tools/bin" bash -euo pipefail -c '
exec "$FEED_WAITERS" --socket "$KESTRANE_SOCKET" --service-pid "$(pgrep -P "$PPID" -x kestrane)" \
  --waiters "$WAITERS" --rounds "$ROUNDS"
'
