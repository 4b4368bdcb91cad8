#!/usr/bin/env bash
# Checks that every C++ source in the repository is formatted with the repo's
# .clang-format. Prints the files that are not and exits non-zero when there
# is one; `scripts/check-format.sh --fix` formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == "--fix" ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format -i
  exit 0
fi
bad=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 50 -P "$(nproc)" clang-format --dry-run 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [[ -n "$bad" ]]; then
  echo "Not formatted (run scripts/check-format.sh --fix):"
  echo "$bad"
  exit 1
fi
