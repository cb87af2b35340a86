#!/usr/bin/env bash
# Builds a configuration of Kestrane cold, in a scratch tree and without ccache, and prints the
# compile CPU (user + system seconds of every compiler and linker the build ran), the wall time
# and the machine's load before and after, so that the cost of building is kept like any other
# figure. CPU seconds are the figure to compare: wall time depends on what else the machine runs.
#
#   bench/build/cold_build.sh [--rev REV] [--target T]... [--touch FILE]... [--keep DIR] [--per-file]
#                             [--cmake-option -DNAME=VALUE]... [CONFIG]
#
# CONFIG (default run):
#   run        what scripts/run builds: RelWithDebInfo with line tables only (-g1), unity batches,
#              tests off; the service, the client and the tools
#   asan       the test tree (scripts/test's AddressSanitizer + UBSan, Debug, warnings as errors,
#              tests on; unity batches, -g1), as CI builds it, every target, without the
#              documentation viewer (fetched from the network). A development tree, as scripts/test
#              alone builds it: --cmake-option -DCMAKE_UNITY_BUILD=OFF --cmake-option
#              -DCMAKE_CXX_FLAGS_DEBUG=-g
#   tsan       the ThreadSanitizer tree of .ci/run (-g1) in unity batches, target threads_tests
#   release    the Release tree of .ci/run with tests and benchmarks, in unity batches, targets
#              programs unit_tests
# --rev REV    builds the sources of a git revision (git archive) instead of the work tree
# --cmake-option OPT  adds OPT to the configuration's CMake options (to weigh a flag), once per option
# --target T   builds target T instead of the configuration's targets, once per --target
# --touch FILE after the cold build, touches FILE (relative to the sources) and measures the
#              rebuild, once per --touch
# --keep DIR   builds in DIR and leaves it there (default: a temporary directory, removed)
# --per-file   also writes the CPU seconds of each compiler run, the heaviest first, to
#              <tree>/cpu-per-file.txt and prints the ten heaviest
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

rev=""
keep=""
per_file=0
touches=()
chosen_targets=()
extra_options=()
config=run
while (($#)); do
  case $1 in
    --rev) rev=$2; shift 2 ;;
    --target) chosen_targets+=("$2"); shift 2 ;;
    --cmake-option) extra_options+=("$2"); shift 2 ;;
    --touch) touches+=("$2"); shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --per-file) per_file=1; shift ;;
    -h | --help) sed -n '2,/^set -e/{/^set -e/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    -*) echo "cold_build: unknown option $1" >&2; exit 2 ;;
    *) config=$1; shift ;;
  esac
done

# The options of scripts/run and .ci/run, which build these trees.
unity=(-DCMAKE_UNITY_BUILD=ON)
line_tables=(-DCMAKE_CXX_FLAGS_DEBUG=-g1)
case $config in
  run)
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "${unity[@]}"
      -DKESTRANE_TESTS=OFF)
    targets=(kestrane kestranectl unithost unitspawn limitexec) ;;
  asan)
    options=(-DCMAKE_BUILD_TYPE=Debug -DKESTRANE_SANITIZE=address -DKESTRANE_WERROR=ON -DKESTRANE_TESTS=ON
      "${unity[@]}" "${line_tables[@]}")
    targets=(all) ;;
  tsan)
    options=(-DCMAKE_BUILD_TYPE=Debug -DKESTRANE_SANITIZE=thread -DKESTRANE_WERROR=ON -DKESTRANE_TESTS=ON
      "${unity[@]}" "${line_tables[@]}")
    targets=(threads_tests) ;;
  release)
    options=(-DCMAKE_BUILD_TYPE=Release -DKESTRANE_WERROR=ON -DKESTRANE_TESTS=ON -DKESTRANE_BENCHMARKS=ON "${unity[@]}")
    targets=(programs unit_tests) ;;
  *) echo "cold_build: unknown configuration $config (run, asan, tsan, release)" >&2; exit 2 ;;
esac
if ((${#chosen_targets[@]})); then targets=("${chosen_targets[@]}"); fi

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  scratch=$(cd "$keep" && pwd)
else
  scratch=$(mktemp -d /tmp/kestrane-cold-build-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
fi
if [ -n "$rev" ]; then
  mkdir -p "$scratch/src"
  git archive "$rev" | tar -x -C "$scratch/src"
  source_dir=$scratch/src
fi
tree=$scratch/tree
rm -rf "$tree"

# No compiler cache, whatever the environment asks: a cache hit is not a build.
export CCACHE_DISABLE=1
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
launcher=()
if ((per_file)); then
  launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=/usr/bin/time;-a;-o;$tree/cpu-per-file.log;-f;%U %S %C")
fi
cmake -S "$source_dir" -B "$tree" -G Ninja "${options[@]}" "${extra_options[@]}" -DCMAKE_CXX_COMPILER_LAUNCHER= "${launcher[@]}" >/dev/null

# Runs the build of the targets under /usr/bin/time and prints one line: what, CPU, wall, load.
measure() {
  local what=$1 load_before user system wall
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  /usr/bin/time -o "$tree/time.txt" -f '%U %S %e' ninja -C "$tree" "${targets[@]}" >"$tree/build.log" 2>&1 || {
    tail -n 40 "$tree/build.log" >&2
    echo "cold_build: the build failed; its log: $tree/build.log" >&2
    exit 1
  }
  read -r user system wall <"$tree/time.txt"
  printf '%-40s %8.1f CPU s (user %.1f + system %.1f)  %7.1f s wall  load %s -> %s\n' "$what" \
    "$(echo "$user + $system" | bc)" "$user" "$system" "$wall" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

echo "cold_build: $config (${targets[*]}) of ${rev:-the work tree} in $tree, $(nproc) cores"
measure "cold build"
for file in "${touches[@]}"; do
  touch "$source_dir/$file"
  measure "after touching $file"
done

if ((per_file)); then
  awk '{ printf "%7.1f %s\n", $1 + $2, $NF }' "$tree/cpu-per-file.log" | sort -rn >"$tree/cpu-per-file.txt"
  echo "the heaviest compiler runs (CPU s, source), all in $tree/cpu-per-file.txt:"
  head -n 10 "$tree/cpu-per-file.txt"
fi
