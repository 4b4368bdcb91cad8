#!/usr/bin/env bash
# Installs what is missing, builds Kestrune with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
# Benchmarks measure release builds; the sanitizer build leaves them out.
"$root/scripts/build.sh" sanitize -DKESTRUNE_BUILD_BENCH=OFF >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$root/build/sanitize"
ctest --output-on-failure --parallel "$(nproc)" --timeout 300 "$@" </dev/null
