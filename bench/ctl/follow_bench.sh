#!/usr/bin/env bash
# Follows a process that writes 1 GiB to its standard output, to its end, with
# `kestranectl logs -f`, against the service on a private bus with the stand-in systemd, and
# reports the bytes the service read while serving it (its /proc/PID/io rchar, which counts
# every read(2)-like call: the stream file, the store, the requests) against the file's size
# (goal: at most 1.05), and the client's CPU time.
#
#   bench/ctl/follow_bench.sh BUILD [MIB]       (BUILD: a Release tree with the benchmarks on;
#                                                MIB: the output's size, default 1024)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "$1" && pwd)
mib=${2:-1024}
export FOLLOW_MIB=$mib FOLLOW_CLIENT=$build/src/ctl/kestranectl

# Runs inside tests/contract/with-service, which starts the service as its own child and sets
# KESTRANE_SOCKET; the service is the kestrane child of that script.
exec tests/contract/with-service "$build/src/kestrane" "$build/tools/bin" bash -euo pipefail -c '
service=$(pgrep -P "$PPID" -x kestrane)
rchar() { awk "/^rchar:/ { print \$2 }" "/proc/$service/io"; }
# 64 slices of MIB/64 MiB, a tenth of a second apart: the client follows a file that grows.
slice=$((FOLLOW_MIB / 64))
id=$("$FOLLOW_CLIENT" submit --description follow-bench -- /bin/sh -c \
  "for i in \$(seq 64); do head -c ${slice}M /dev/zero; sleep 0.1; done")
scratch=$(mktemp -d)
trap "rm -rf $scratch" EXIT
before=$(rchar)
start=$(date +%s.%N)
# logs --task needs the process to exist: until it does, the client says so and is run again.
until /usr/bin/time -o "$scratch/usage" -f "%U %S" "$FOLLOW_CLIENT" logs --task "$id" -f >/dev/null 2>"$scratch/err"; do
  grep -q "has no process" "$scratch/err" || { cat "$scratch/err" >&2; exit 1; }
done
usage=$(tail -n 1 "$scratch/usage")
end=$(date +%s.%N)
after=$(rchar)
"$FOLLOW_CLIENT" wait "$id" >/dev/null
size=$((slice * 64 * 1048576))
read -r user system <<<"$usage"
awk -v read=$((after - before)) -v size="$size" -v usr="$user" -v sys="$system" -v start="$start" -v end="$end" \
  "BEGIN { printf \"followed %.0f MiB in %.1f s: the service read %.0f bytes, %.4f x the file; client CPU %.2f s (user %.2f, system %.2f)\\n\", size / 1048576, end - start, read, read / size, usr + sys, usr, sys }"
'
