#!/usr/bin/env python3
"""Lists each front-end source longer than the limit.

    check_frontend_sizes.py ROOT [LIMIT]

A page of the front end is one module per region of its window, each small
enough to read whole; a file that grows past LIMIT lines (600 by default)
is split along its own parts. Every TypeScript and CSS file under
ROOT/frontend/src counts, tests included; the generated bindings
(src/generated/) are written by the build and are not looked at. Exits 1
when a file is listed.
"""
import sys
from pathlib import Path

SUFFIXES = (".ts", ".css")


def main() -> int:
    root = Path(sys.argv[1]) / "frontend" / "src"
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    if not root.is_dir():
        print(f"no front-end sources at {root}")
        return 1
    long = []
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if path.suffix not in SUFFIXES or not path.is_file() or rel.parts[0] == "generated":
            continue
        count = len(path.read_text(errors="replace").splitlines())
        if count > limit:
            long.append((rel, count))
    for rel, count in long:
        print(f"frontend/src/{rel}: {count} lines (split it along its parts)")
    if long:
        print(f"{len(long)} front-end sources over {limit} lines")
        return 1
    print(f"every front-end source holds at most {limit} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
