#!/usr/bin/env bash
# Runs every test binary of a default build under valgrind memcheck, one process
# per test as CTest runs them. Fails when any of them reports an invalid access, a
# use of uninitialised memory, a bad free or a definite leak, and prints every
# report. Tests whose program is not built here (the export table check, the GBK
# table check) run as they are.
#
#   tools/memcheck.sh [BUILD_DIR] [CTEST_ARGS...]
#
# BUILD_DIR defaults to build/memcheck; MEMCHECK_JOBS sets how many tests run at
# once (default: the processors this process may use), at most one per GiB of the
# memory available now (a test under valgrind takes several times its native memory;
# the tests labelled "heavy" count as 4 jobs each); MEMCHECK_CHILDREN=1 traces the
# processes the tests start as well (programs of the build only), which slows the
# multi-process tests past their own deadlines. Extra arguments go to ctest, for
# example -R LogLoad.
#
# CTest's memcheck mode counts defects but passes a test whose process exits 0 (a
# child's report, for instance), so every report is checked here as well.
set -euo pipefail

# The hub load test serves 400 connections under valgrind (1,100 natively), a thread each:
# near valgrind's default of 500 threads.
VALGRIND_OPTIONS="-q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --max-threads=4000"
# Valgrind runs one thread of a process at a time, and its default hand-over lets a busy
# thread keep the CPU: a hub's service thread could sit out two of a client's 20 ms
# turns and read two frames as one burst (the framing has only timing to go by). The
# fair scheduler hands the CPU round in order. Its strict turns make a process of a
# thousand threads several times slower, though, so the tests named here, which send
# one frame per connection and cannot merge frames, keep the default.
UNFAIR_TESTS=(IpcLoad.ElevenHundredConnectionsAreServedOrRefusedCleanly)

# CTest calls this script in place of valgrind: the report file first, then the
# valgrind options, then the test's program and its arguments. Each traced process
# writes a report of its own (one shared file would be overwritten by the next
# process that opens it); they are joined into the file CTest reads.
if [[ "${1:-}" == --log-file=* ]]; then
  log="${1#--log-file=}"
  shift
  options=()
  while [ "$#" -gt 0 ] && [[ "$1" == -* ]]; do
    options+=("$1")
    shift
  done
  : > "$log"
  case "$1" in
    "${MEMCHECK_BUILD_DIR:?}"/*) ;;
    *) exec "$@" ;;
  esac
  fair=(--fair-sched=yes)
  for arg in "$@"; do
    for name in "${UNFAIR_TESTS[@]}"; do
      [ "$arg" = "--gtest_filter=$name" ] && fair=()
    done
  done
  options+=("${fair[@]}")
  if [ "${MEMCHECK_CHILDREN:-0}" = 1 ]; then
    options+=(--trace-children=yes "--trace-children-skip=/usr/*,/bin/*,/sbin/*")
  fi
  rm -f "$log".pid*
  rc=0
  valgrind "${options[@]}" --log-file="$log.pid%p" "$@" || rc=$?
  for report in "$log".pid*; do
    [ -e "$report" ] || continue
    cat "$report" >> "$log"
    rm -f "$report"
  done
  exit "$rc"
fi

cd "$(dirname "$0")/.."
command -v valgrind > /dev/null || { echo "memcheck: valgrind is not installed" >&2; exit 2; }
build="${1:-build/memcheck}"
shift || true
export MEMCHECK_BUILD_DIR
MEMCHECK_BUILD_DIR="$(mkdir -p "$build" && cd "$build" && pwd)"
jobs="${MEMCHECK_JOBS:-$(nproc)}"
memory_jobs=$(awk '/^MemAvailable:/ { n = int($2 / 1048576); print (n < 1 ? 1 : n) }' /proc/meminfo)
[ -z "$memory_jobs" ] || [ "$jobs" -le "$memory_jobs" ] || jobs=$memory_jobs
self="$(pwd)/tools/memcheck.sh"

# A build folder already configured is only brought up to date: other runs may be using
# its programs (CI's fleet test runs beside this).
[ -f "$build/CMakeCache.txt" ] || cmake --preset default -B "$build" > /dev/null
cmake --build "$build"
rm -f "$build"/Testing/Temporary/MemoryChecker.*.log

start=$(date +%s)
set +e
ctest --test-dir "$build" -T memcheck -j "$jobs" --timeout 900 --output-on-failure \
  --overwrite MemoryCheckType=Valgrind \
  --overwrite MemoryCheckCommand="$self" \
  --overwrite MemoryCheckCommandOptions="$VALGRIND_OPTIONS" \
  "$@" 2>&1 | grep -a --line-buffered -v "DartConfiguration.tcl"
ctest_status=${PIPESTATUS[0]}
set -e

reports=0
for report in "$build"/Testing/Temporary/MemoryChecker.*.log; do
  [ -s "$report" ] || continue
  reports=$((reports + 1))
  echo "== valgrind report $report"
  cat "$report"
done
echo "memcheck: $reports test(s) with valgrind reports, ctest status $ctest_status, $jobs jobs," \
  "$(( $(date +%s) - start )) s"
[ "$reports" -eq 0 ] && [ "$ctest_status" -eq 0 ]
