#!/usr/bin/env python3
"""Lists each nlohmann dump() call in lib/ and src/.

    check_json_dump.py ROOT

The application writes JSON through json::to_string and the record writer
(lib/common/json.hpp), whose forms stored data and peers depend on. A call
passes only when it or the line above it says the document is "indented for
people" to read. The build's own tools (src/tools/) write files no peer
reads back through that layer and are not looked at. Exits 1 when a call is
listed.
"""
import re
import sys
from pathlib import Path

CALL = re.compile(r"\.dump\(")
EXCEPTION = "indented for people"


def strip_comment(line: str) -> str:
    return line.split("//", 1)[0]


def main() -> int:
    root = Path(sys.argv[1])
    found = []
    for top in ("lib", "src"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h", ".cc") or "tools" in path.relative_to(root / top).parts[:1]:
                continue
            lines = path.read_text(errors="replace").splitlines()
            for i, line in enumerate(lines):
                if not CALL.search(strip_comment(line)):
                    continue
                near = line + (lines[i - 1] if i > 0 else "")
                if EXCEPTION in near:
                    continue
                found.append(f"{path.relative_to(root)}:{i + 1}: {line.strip()}")
    for f in found:
        print(f"{f}  (write it with json::to_string)")
    if found:
        print(f"{len(found)} dump() calls outside the JSON layer's writer")
        return 1
    print("no dump() outside the JSON layer's writer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
