#!/usr/bin/env bash
# Installs what is missing, builds what Kestrune runs with and starts it.
#   scripts/run.sh [kestrune arguments...]
# With KESTRUNE_BUILD_DIR set, starts the program of that build tree as it is
# (nothing installed or built): CI starts its test build this way.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# What the program needs beside it: the engine adapter and the shipped data
# (building kestrune also builds the browser launcher it ships with).
targets=(kestrune vantoro kestrune_data)

if [[ -n "${KESTRUNE_BUILD_DIR:-}" ]]; then
  dir=$KESTRUNE_BUILD_DIR
else
  "$root/scripts/install-deps.sh"
  # The build's progress and errors stay visible, on standard error.
  KESTRUNE_TARGETS="${targets[*]}" "$root/scripts/build.sh" release >&2
  dir=$root/build/release
fi
exec "$dir/bin/kestrune" "$@"
