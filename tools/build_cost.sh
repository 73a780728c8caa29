#!/usr/bin/env bash
# Measures what building and testing cost from nothing, so that a change to the build can be
# compared with the one before it. It clones the committed sources (HEAD) into a temp folder and
# there, with the compile cache off (CCACHE_DISABLE=1), pinned to the first CORES processors
# (taskset) and with as many jobs:
#   run     scripts/run's build: the programs a user runs
#   default the rest of the default build (test suites, benchmarks, tools)
#   tests   every test (ctest), as scripts/test runs them
#   fuzz    the fuzz build
#   fuzzrun the bounded fuzz run
# Each stage prints its wall time and the processor time its processes used (user + system); the
# last line sums them. Packages must be installed already (scripts/test installs them).
#   tools/build_cost.sh [CORES]        CORES defaults to 2
#   STAGES="run default" tools/build_cost.sh 8     only those stages (each needs the ones before)
set -euo pipefail
cores=${1:-2}
stages=${STAGES:-run default tests fuzz fuzzrun}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/build-cost-XXXXXX")
trap 'rm -rf "$work"' EXIT
git -C "$top" clone -q --no-hardlinks "$top" "$work/src"
cd "$work/src"
export CCACHE_DISABLE=1
cpus=0-$((cores - 1))
pin() { taskset -c "$cpus" "$@"; }

total_wall=0 total_cpu=0
# Runs one stage; bash's time gives its wall time and the processor time of its processes.
stage() {
  local name=$1 rc=0 wall user sys cpu
  shift
  local TIMEFORMAT='%R %U %S'
  { time "$@" >"$work/$name.log" 2>&1 || rc=$?; } 2>"$work/$name.time"
  read -r wall user sys <"$work/$name.time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')
  total_wall=$(awk -v a="$total_wall" -v b="$wall" 'BEGIN {print a + b}')
  total_cpu=$(awk -v a="$total_cpu" -v b="$cpu" 'BEGIN {print a + b}')
  report "$name" "$wall" "$cpu" "$([ $rc -eq 0 ] && echo ok || echo "FAILED, see $name.log")"
  if [ $rc -ne 0 ]; then
    tail -n 30 "$work/$name.log"
    exit 1
  fi
}
report() {
  awk -v n="$1" -v w="$2" -v c="$3" -v r="${4:-}" \
    'BEGIN {printf "%-8s wall %6.0f s (%5.1f min)   cpu %7.0f s   %s\n", n, w, w / 60, c, r}'
}

source scripts/lib.sh
echo "build cost of $(git rev-parse --short HEAD) on $cores cores ($(nproc) online), cache off"
for s in $stages; do
  case $s in
    run) stage run pin bash -c 'cmake --preset default -S . >/dev/null && cmake --build --preset default -j "$0" --target "${@}"' \
           "$cores" "${PROGRAM_TARGETS[@]}" ;;
    default) stage default pin cmake --build --preset default -j "$cores" ;;
    tests)
      begin_test_run
      trap 'rm -rf "$TEST_RUN_DIR" "$work"' EXIT
      stage tests in_test_run taskset -c "$cpus" ctest --preset default -j "$cores"
      check_test_run >"$work/check.log" 2>&1 || echo "(the check after the tests found something: see check.log)" ;;
    fuzz) stage fuzz pin bash -c 'cmake --preset fuzz -S . >/dev/null && cmake --build --preset fuzz -j "$0"' "$cores" ;;
    fuzzrun) stage fuzzrun pin ctest --preset fuzz -j "$cores" ;;
    *) echo "unknown stage $s" >&2; exit 2 ;;
  esac
done
report all "$total_wall" "$total_cpu"
