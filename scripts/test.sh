#!/usr/bin/env bash
# Installs what is missing, builds Kestrune with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
# Benchmarks measure release builds; the sanitizer build leaves them out.
# The build's own output goes to a log; when the build fails, its end is shown.
mkdir -p "$root/build"
log="$root/build/sanitize-build.log"
if ! "$root/scripts/build.sh" sanitize -DKESTRUNE_BUILD_BENCH=OFF >"$log" 2>&1; then
  echo "The sanitizer build failed; the end of $log:" >&2
  grep -n -B2 -A20 -m5 -E "error:|FAILED:|Killed|No space left" "$log" >&2 || tail -n 150 "$log" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most test cases wait on real engines, windows and timers rather than on the
# CPU, so a small machine still runs at least 4 at once; beyond that one per
# core (twice the cores on 8 cores let a sanitized engine miss its start
# probe's window). KESTRUNE_TEST_JOBS overrides it.
jobs=$(nproc)
if ((jobs < 4)); then jobs=4; fi
jobs=${KESTRUNE_TEST_JOBS:-$jobs}
cd "$root/build/sanitize"
# Every test stays on this machine: the suite runs where only loopback exists
# (scripts/offline.sh: a network namespace of its own, unshare --net, lo up).
"$root/scripts/offline.sh" ctest --output-on-failure --parallel "$jobs" --timeout 300 "$@" </dev/null
