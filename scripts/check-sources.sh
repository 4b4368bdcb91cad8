#!/usr/bin/env bash
# Checks that every C++ source under src/, vantoro/ and tests/ is named in a
# source list of the build, and that every listed source exists. The lists:
#   src/**/*.cpp, vantoro/*.cpp -> CMakeLists.txt (CORE_SOURCES, GTK_SOURCES,
#                                  VANTORO_SOURCES, or an add_executable)
#   tests/**/*.cpp              -> tests/CMakeLists.txt (paths relative to tests/)
# Prints each file that is in no list, or listed but missing, and exits
# non-zero when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import pathlib
import re
import sys

# A listed source is any path ending in .cpp; the source-root variables are
# dropped so that the paths read relative to the file's own directory.
TOKEN = re.compile(r'[^\s()"\\]*/[^\s()"\\]+\.cpp\b')
PREFIX = re.compile(r'^\$\{CMAKE_(CURRENT_)?SOURCE_DIR\}/')


def listed(cmake_file: pathlib.Path) -> set[str]:
    names = set()
    for line in cmake_file.read_text().splitlines():
        line = line.split("#", 1)[0]
        for token in TOKEN.findall(line):
            names.add(PREFIX.sub("", token))
    return names


LISTS = [
    # (files on disk, the CMake file that lists them, paths relative to)
    (["src", "vantoro"], pathlib.Path("CMakeLists.txt"), pathlib.Path(".")),
    (["tests"], pathlib.Path("tests/CMakeLists.txt"), pathlib.Path("tests")),
]

problems = []
for roots, cmake_file, base in LISTS:
    names = listed(cmake_file)
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob("*.cpp")):
            rel = path.relative_to(base).as_posix()
            if rel not in names:
                problems.append(f"{path}: in no source list of {cmake_file}")
    for name in sorted(names):
        path = base / name
        if "$" in name or path.parts[0] not in roots:
            continue  # generated, or outside the checked folders
        if not path.is_file():
            problems.append(f"{path}: listed in {cmake_file} but missing")

for problem in problems:
    print(problem)
if problems:
    print(f"{len(problems)} source list problem(s); add new .cpp files to the list named above",
          file=sys.stderr)
    sys.exit(1)
PY
