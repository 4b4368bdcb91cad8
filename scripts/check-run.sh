#!/usr/bin/env bash
# Proves the start step of the README's run command against a built tree:
# starts scripts/run.sh with KESTRUNE_BUILD_DIR (nothing rebuilt) under Xvfb,
# with a private session bus and HOME/XDG directories in a temporary
# directory; waits until the window "Kestrune" is mapped and the engine runs;
# sends SIGTERM and checks a clean exit within 10 s with no engine process
# (vantoro, aria2c) left behind.
#   scripts/check-run.sh <build dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${1:-}" != "--inside" ]]; then
  build=$(cd "${1:?usage: scripts/check-run.sh <build dir>}" && pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/run"
  chmod 700 "$work/run"
  # Nothing of a real desktop is touched: every per-user place is in $work.
  set +e
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- "$0" --inside "$build" "$work"
  status=$?
  set -e
  exit "$status"
fi

build=$2
work=$3
log="$work/kestrune.out"

# The fields after "pid (comm) " of /proc/<pid>/stat: state, ppid, ...
stat_fields() {
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  echo "${line##*) }"
}

# A process that still runs (a zombie waiting to be reaped does not).
alive() {
  local fields
  fields=$(stat_fields "$1") || return 1
  [[ "${fields%% *}" != Z ]]
}

# The engine processes (vantoro, aria2c) below pid $1, from one pass over /proc.
engine_below() {
  local -A parent=()
  local f p q fields rest comm
  for f in /proc/[0-9]*; do
    p=${f#/proc/}
    fields=$(stat_fields "$p") || continue
    rest=${fields#* }
    parent[$p]=${rest%% *}
  done
  for p in "${!parent[@]}"; do
    q=$p
    for _ in 1 2 3 4 5 6 7 8; do
      q=${parent[$q]:-0}
      if [[ "$q" == "$1" ]]; then
        comm=$(cat "/proc/$p/comm" 2>/dev/null || true)
        if [[ "$comm" == vantoro || "$comm" == aria2c ]]; then echo "$p"; fi
        break
      fi
      [[ "$q" == 0 || "$q" == 1 ]] && break
    done
  done
}

fail() {
  echo "check-run: $*" >&2
  echo "--- program output (last 40 lines) ---" >&2
  tail -n 40 "$log" >&2 || true
  local f
  while IFS= read -r f; do
    echo "--- $f (last 60 lines) ---" >&2
    tail -n 60 "$f" >&2 || true
  done < <(find "$work/data" "$work/config" -name '*.log' -type f 2>/dev/null)
  exit 1
}

KESTRUNE_BUILD_DIR="$build" "$root/scripts/run.sh" >"$log" 2>&1 &
pid=$!

# The window, then the engine; a sanitizer build takes its time (bounded).
window=""
engine=()
for _ in $(seq 1 450); do
  alive "$pid" || fail "the program ended before its window and engine were up"
  if [[ -z "$window" ]] && xwininfo -name Kestrune 2>/dev/null | grep -q "Map State: IsViewable"; then
    window=yes
  fi
  mapfile -t engine < <(engine_below "$pid")
  if [[ -n "$window" && ${#engine[@]} -ge 2 ]]; then break; fi
  sleep 0.2
done
[[ -n "$window" ]] || fail "the window \"Kestrune\" was never mapped"
((${#engine[@]} >= 2)) || fail "the engine (vantoro with aria2c) never started"

kill -TERM "$pid"
for _ in $(seq 1 100); do
  alive "$pid" || break
  sleep 0.1
done
if alive "$pid"; then
  kill -KILL "$pid" 2>/dev/null || true
  kill -KILL "${engine[@]}" 2>/dev/null || true
  fail "the program did not end within 10 s of SIGTERM"
fi
set +e
wait "$pid"
code=$?
set -e
((code == 0)) || fail "the program ended with status $code after SIGTERM"

left=()
for p in "${engine[@]}"; do
  if alive "$p"; then left+=("$p"); fi
done
if ((${#left[@]} > 0)); then
  kill -KILL "${left[@]}" 2>/dev/null || true
  fail "engine processes left behind: ${left[*]}"
fi
echo "check-run: window shown, engine started, clean exit on SIGTERM"
