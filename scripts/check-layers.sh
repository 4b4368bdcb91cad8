#!/usr/bin/env bash
# Checks that includes under src/ only point down the layer order of the design
# notes: app -> record_io -> net, aria2, shell -> database -> services -> engine ->
# tray -> commands -> startup -> main. The folders of src/services/ have ranks
# of their own around the engine (below). A file may include its own rank or
# one below it; no source file may sit loose at src/ beside main.cpp, and no
# two folders may include each other, even through others of the same rank.
# Prints the rank of every folder, then every offending include and cycle, and
# exits non-zero when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import collections
import pathlib
import re
import sys

sys.path.insert(0, "scripts")
from include_cycles import include_cycles  # noqa: E402

# Lowest first. A folder of src/services/ is "services/<name>"; the files loose
# in src/services/ are "services/<stem>".
LAYERS = [
    ("app", ["app"]),
    ("record_io", ["record_io"]),
    ("net, aria2, shell", ["net", "aria2", "shell"]),
    ("database", ["database"]),
    # What the engine and every service read: settings and preferences.
    ("settings", ["services/config", "services/port_guard", "services/proxy",
                  "services/download_options"]),
    # Facilities that know nothing of tasks: files, desktop registrations,
    # outside services, the HTTP routes' shared checks and the input queues
    # (plain holders the page drains; who fills them lies above).
    ("facilities", ["services/fs", "services/diagnostics", "services/geoip",
                    "services/trackers", "services/updater", "services/upnp",
                    "services/ed2k", "services/power", "services/associations",
                    "services/native_messaging", "services/http_routes",
                    "services/pending_queue", "services/main_window_request",
                    "services/external_input", "services/frontend_action",
                    "services/deep_link"]),
    # The task domain: the engine's tasks and their records, then what works
    # on them.
    ("tasks", ["services/tasks"]),
    ("task work", ["services/media", "services/rename", "services/remote_file",
                   "services/notifications"]),
    ("submission", ["services/downloads", "services/http_api"]),
    # The engine and what runs once per engine start beside it.
    ("engine", ["engine", "services/slots", "services/runtime_services",
                "services/stats", "services/speed", "services/monitor",
                "services/events", "services/bt_blocklist"]),
    # The tray drives services and the engine and is driven by commands.
    ("tray", ["tray"]),
    ("commands", ["commands"]),
    ("startup", ["startup"]),
    ("main", ["main"]),
]
RANK = {folder: rank for rank, (_, folders) in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

src = pathlib.Path("src")
problems = []


def folder_of(rel: pathlib.PurePosixPath):
    parts = rel.parts
    if len(parts) == 1:
        return "main" if parts[0] == "main.cpp" else None
    if parts[0] == "services":
        if len(parts) == 2:
            return "services/" + pathlib.PurePosixPath(parts[1]).stem
        return "services/" + parts[1]
    return parts[0]


edges = collections.defaultdict(set)
seen = set()
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".hpp", ".cpp") or not path.is_file():
        continue
    rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
    folder = folder_of(rel)
    if folder is None:
        problems.append(f"{path}: source file loose at src/ (only main.cpp belongs there)")
        continue
    if folder not in RANK:
        problems.append(f"{path}: src/{folder} has no place in the layer order")
        continue
    seen.add(folder)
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
        target_folder = folder_of(target_rel)
        if target_folder is None:
            problems.append(f"{path}:{number}: {line.strip()}  (includes a loose src/ file)")
            continue
        if target_folder not in RANK or target_folder == folder:
            continue  # an unranked folder is reported for its own files
        edges[folder].add(target_folder)
        if RANK[target_folder] > RANK[folder]:
            problems.append(
                f"{path}:{number}: {line.strip()}  ({folder} [{LAYERS[RANK[folder]][0]}] includes "
                f"{target_folder} [{LAYERS[RANK[target_folder]][0]}], a layer above it)")

# Folders that reach each other.
cycles = include_cycles(seen, edges)
for cycle in cycles:
    problems.append("include cycle between " + ", ".join(cycle))

for rank, (name, folders) in enumerate(LAYERS):
    present = [f for f in folders if f in seen]
    print(f"rank {rank:2} {name}: {', '.join(present)}")
for folder in sorted(RANK):
    if folder not in seen:
        problems.append(f"src/{folder} is in the layer order but has no sources")
if problems:
    print("Includes that point up the layers or go round:", file=sys.stderr)
    for problem in problems:
        print("  " + problem, file=sys.stderr)
    sys.exit(1)
print("layers: every include points down, no cycles")
PY
