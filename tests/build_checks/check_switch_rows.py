#!/usr/bin/env python3
"""A timeline format added without its writer does not build.

    check_timeline_writers.py SOURCE_DIR BUILD_DIR

Compiles lib/core/export/timeline_export.cpp (syntax only, with the flags the
build gives lib/core, read from BUILD_DIR/compile_commands.json) twice: as it
is, which must succeed, and against a copy of timeline_format.hpp with one
more format row, which must fail on that format's missing case in the
writers' switch. Exits 0 when both hold.
"""
import json
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

ADDED = 'X(Added, "added", "added")'


def core_flags(build: Path) -> list[str]:
    for entry in json.loads((build / "compile_commands.json").read_text()):
        args = entry.get("arguments") or shlex.split(entry["command"])
        if "brelvo_core.dir" not in " ".join(args):
            continue
        flags, skip = [], False
        for a in args[1:]:
            if skip:
                skip = False
            elif a in ("-o", "-c", "-MF", "-MT", "-MQ"):
                skip = True
            elif a not in ("-MD", "-MMD"):
                flags.append(a)
        return [args[0], *flags]
    sys.exit(f"no lib/core compile command in {build}/compile_commands.json")


def compile_once(cmd: list[str], source: Path, extra: list[str]) -> subprocess.CompletedProcess:
    return subprocess.run([cmd[0], *extra, *cmd[1:], "-fsyntax-only", str(source)], capture_output=True, text=True)


def main() -> int:
    src, build = Path(sys.argv[1]), Path(sys.argv[2])
    header = src / "lib/core/export/timeline_format.hpp"
    source = src / "lib/core/export/timeline_export.cpp"
    cmd = core_flags(build)

    as_is = compile_once(cmd, source, [])
    if as_is.returncode != 0:
        print(as_is.stderr)
        print("timeline_export.cpp does not compile as it is")
        return 1

    text = header.read_text()
    rows = list(re.finditer(r'X\(\w+, "[^"]*", "[^"]*"\)', text))
    if not rows:
        print("no format row found in timeline_format.hpp")
        return 1
    last = rows[-1]
    added = f"{text[:last.end()]} \\\n  {ADDED}{text[last.end():]}"
    with tempfile.TemporaryDirectory() as tmp:
        shadow = Path(tmp) / "core/export/timeline_format.hpp"
        shadow.parent.mkdir(parents=True)
        shadow.write_text(added)
        with_row = compile_once(cmd, source, ["-I", tmp])
    if with_row.returncode == 0:
        print("a format row without its writer still compiles")
        return 1
    if not re.search(r"enumeration value .Added. not handled in switch", with_row.stderr):
        print(with_row.stderr)
        print("the added format failed to compile, but not on the writers' switch")
        return 1
    print("a format without a writer stops the build at the writers' switch")
    return 0


if __name__ == "__main__":
    sys.exit(main())
