#!/usr/bin/env python3
"""A row added to a closed set without its case does not build.

    check_switch_rows.py SOURCE_DIR BUILD_DIR TARGET HEADER INCLUDE_AS LIST SOURCE

A closed set is declared once, as the rows of the list macro LIST in HEADER
(a path below SOURCE_DIR, included as INCLUDE_AS), and what differs by row is
chosen by a switch without a default in SOURCE, compiled with -Wswitch as an
error. Compiles SOURCE (syntax only, with the flags the build gives TARGET,
read from BUILD_DIR/compile_commands.json) twice: as it is, which must
succeed, and against a copy of HEADER whose list has one more row, which must
fail on that row's missing case. Exits 0 when both hold.
"""
import json
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path


def target_flags(build: Path, target: str) -> list[str]:
    marker = f"{target}.dir"
    for entry in json.loads((build / "compile_commands.json").read_text()):
        args = entry.get("arguments") or shlex.split(entry["command"])
        if marker not in " ".join(args):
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
    sys.exit(f"no {target} compile command in {build}/compile_commands.json")


def compile_once(cmd: list[str], source: Path, extra: list[str]) -> subprocess.CompletedProcess:
    return subprocess.run([cmd[0], *extra, *cmd[1:], "-fsyntax-only", str(source)], capture_output=True, text=True)


def added_row(first_row: str) -> str:
    """The list's first row with the enumerator Added and every text "added"."""
    inner = first_row[first_row.index("(") + 1:first_row.rindex(")")]
    parts = [p.strip() for p in inner.split(",")]
    parts[0] = "Added"
    parts = [('"added"' if p.startswith('"') else p) for p in parts]
    return f"X({', '.join(parts)})"


def main() -> int:
    src, build, target, header_rel, include_as, list_name, source_rel = sys.argv[1:8]
    src, build = Path(src), Path(build)
    header, source = src / header_rel, src / source_rel
    cmd = target_flags(build, target)

    as_is = compile_once(cmd, source, [])
    if as_is.returncode != 0:
        print(as_is.stderr)
        print(f"{source_rel} does not compile as it is")
        return 1

    text = header.read_text()
    start = re.search(rf"#define {list_name}\(X\)\s*\\\n", text)
    if not start:
        print(f"no list {list_name} in {header_rel}")
        return 1
    first = re.match(r"\s*(X\(.*?\))\s*\\?\n", text[start.end():])
    if not first:
        print(f"the list {list_name} has no row")
        return 1
    row = added_row(first.group(1))
    added = f"{text[:start.end()]}  {row} \\\n{text[start.end():]}"
    with tempfile.TemporaryDirectory() as tmp:
        shadow = Path(tmp) / include_as
        shadow.parent.mkdir(parents=True)
        shadow.write_text(added)
        with_row = compile_once(cmd, source, ["-I", tmp])
    if with_row.returncode == 0:
        print(f"a row of {list_name} without its case still compiles")
        return 1
    if not re.search(r"enumeration value .Added. not handled in switch", with_row.stderr):
        print(with_row.stderr)
        print(f"the added row {row} failed to compile, but not on the switch")
        return 1
    print(f"a row of {list_name} without its case stops the build at the switch")
    return 0


if __name__ == "__main__":
    sys.exit(main())
