#!/usr/bin/env bash
# Draws the include graph between the folders of src/ (and vantoro/): one
# "from -> to (count)" line per edge, then every cycle (a group of folders that
# reach each other through includes). Folders under src/services/ count one by
# one (a file loose there by its own name); the other top folders of src/
# count whole.
#   scripts/include-graph.sh          text list
#   scripts/include-graph.sh --dot    Graphviz DOT (cycles drawn red)
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import collections
import pathlib
import re
import sys

sys.path.insert(0, "scripts")
from include_cycles import include_cycles  # noqa: E402

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
root = pathlib.Path(".").resolve()
src = root / "src"


def folder_of(path: pathlib.Path):
    rel = path.resolve().relative_to(root).parts
    if rel[0] == "vantoro":
        return "vantoro"
    if rel[0] != "src" or len(rel) < 2:
        return None
    if len(rel) == 2:
        return "main" if rel[1] == "main.cpp" else "src"
    if rel[1] == "services":
        # A file loose in src/services/ counts as a folder of its own name.
        return "services/" + (pathlib.PurePosixPath(rel[2]).stem if len(rel) == 3 else rel[2])
    return rel[1]


def resolve(path: pathlib.Path, target: str):
    for base in (src, path.parent, root):
        candidate = base / target
        if candidate.is_file():
            return candidate
    return None


edges = collections.Counter()
nodes = set()
for top in (src, root / "vantoro"):
    for path in sorted(top.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp") or not path.is_file():
            continue
        here = folder_of(path)
        nodes.add(here)
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            match = INCLUDE.match(line)
            if not match:
                continue
            target = resolve(path, match.group(1))
            if target is None:
                continue
            there = folder_of(target)
            if there is None or there == here:
                continue
            edges[(here, there)] += 1
            nodes.add(there)

graph = collections.defaultdict(set)
for a, b in edges:
    graph[a].add(b)

# Tarjan's strongly connected components; a component of more than one folder
# is a cycle.
components = include_cycles(nodes, graph)
in_cycle = {v: i for i, c in enumerate(components) for v in c}

if "--dot" in sys.argv[1:]:
    print("digraph includes {")
    print("  rankdir=BT; node [shape=box, fontsize=10];")
    for (a, b), n in sorted(edges.items()):
        red = a in in_cycle and in_cycle.get(a) == in_cycle.get(b)
        print(f'  "{a}" -> "{b}" [label="{n}"{", color=red" if red else ""}];')
    print("}")
    sys.exit(0)

for (a, b), n in sorted(edges.items()):
    print(f"{a} -> {b} ({n})")
print(f"{len(nodes)} folders, {len(edges)} edges, {len(components)} cycle(s)")
for component in components:
    print(f"cycle of {len(component)}: " + ", ".join(component))
PY
