#!/usr/bin/env bash
# Checks that includes under src/ only point down the layer order of the design
# notes: app -> json -> net, aria2, shell -> database -> services -> engine ->
# tray -> commands -> startup -> main. A file may include its own layer or one
# below it; no source file may sit loose at src/ beside main.cpp. Prints every
# offending include and exits non-zero when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import pathlib
import re
import sys

# Lower rank = lower layer. net, aria2 and shell share one rank. The tray (the
# status-notifier item and its menu) drives services and the engine and is
# driven by commands, so it sits between the two.
RANKS = {
    "app": 0,
    "json": 1,
    "net": 2, "aria2": 2, "shell": 2,
    "database": 3,
    "services": 4,
    "engine": 5,
    "tray": 6,
    "commands": 7,
    "startup": 8,
    "main": 9,
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

src = pathlib.Path("src")
problems = []


def layer_of(rel: pathlib.PurePosixPath):
    parts = rel.parts
    if len(parts) == 1:
        return "main" if parts[0] == "main.cpp" else None
    return parts[0]


for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".hpp", ".cpp") or not path.is_file():
        continue
    rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
    layer = layer_of(rel)
    if layer is None:
        problems.append(f"{path}: source file loose at src/ (only main.cpp belongs there)")
        continue
    if layer not in RANKS:
        problems.append(f"{path}: folder src/{layer}/ has no place in the layer order")
        continue
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        target = match.group(1)
        resolved = src / target
        if not resolved.exists():
            local = path.parent / target
            if not local.exists():
                continue  # not one of ours (a generated or system header)
            resolved = local
        target_rel = pathlib.PurePosixPath(resolved.resolve().relative_to(src.resolve()).as_posix())
        target_layer = layer_of(target_rel)
        if target_layer is None:
            problems.append(f"{path}:{number}: {line.strip()}  (includes a loose src/ file)")
            continue
        if target_layer not in RANKS:
            continue  # reported for the file itself
        if RANKS[target_layer] > RANKS[layer]:
            problems.append(
                f"{path}:{number}: {line.strip()}  ({layer} includes {target_layer}, a layer above it)")

if problems:
    print("Includes that point up the layers:", file=sys.stderr)
    for problem in problems:
        print("  " + problem, file=sys.stderr)
    sys.exit(1)
print("layers: every include points down")
PY
