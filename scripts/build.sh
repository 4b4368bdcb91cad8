#!/usr/bin/env bash
# Configures and builds Kestrune.
#   scripts/build.sh [release|debug|sanitize] [extra cmake args...]
# KESTRUNE_TARGETS="a b" builds only those targets (default: everything).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
case "$kind" in
  release)  dir="$root/build/release";  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  debug)    dir="$root/build/debug";    args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  sanitize) dir="$root/build/sanitize"; args=(-DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
if [[ "${CI:-}" == "true" ]]; then args+=(-DKESTRUNE_WERROR=ON); fi
cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" "$@" >/dev/null
read -r -a targets <<<"${KESTRUNE_TARGETS:-}"
cmake --build "$dir" --parallel "${KESTRUNE_JOBS:-$(nproc)}" ${targets[@]+--target "${targets[@]}"}
echo "$dir"
