#!/usr/bin/env python3
"""Every test suite of tests/engine runs in scripts/test-sanitized.

Reads each brelvo_test_suite(NAME LABEL label...) under tests/engine and the
"target label" lines of the script's suite list (the array `suites=(` ... `)`,
which runs whatever SANITIZE_LABELS says), and reports a suite the
script leaves out and a line whose label is not one of its suite's labels
(the script runs a suite's tests by that label). Exit status 1 when anything
is reported.
Usage: check_sanitized_suites.py ROOT
"""
import pathlib
import re
import sys

SUITE = re.compile(r"brelvo_test_suite\(\s*(\w+)\s+LABEL\s+([^)]*?)(?:\s+(?:NUMERIC_TESTS|CPU_PATHS|SOURCES|LIBS|ENVIRONMENT)\b|\))", re.S)
LINE = re.compile(r'^\s*"(\w+) ([\w-]+)"\s*$')


def main(root: pathlib.Path) -> int:
    suites = {}
    for cmake in sorted((root / "tests" / "engine").rglob("CMakeLists.txt")):
        for name, labels in SUITE.findall(cmake.read_text()):
            suites[name] = (labels.split(), cmake.relative_to(root))
    script = root / "scripts" / "test-sanitized"
    listed = {}
    inside = False
    for number, line in enumerate(script.read_text().splitlines(), 1):
        if line.strip() == "suites=(":
            inside = True
        elif inside and line.strip() == ")":
            inside = False
        elif inside and (m := LINE.match(line)):
            listed[m.group(1)] = (m.group(2), number)
    problems = []
    for name, (labels, where) in sorted(suites.items()):
        if name not in listed:
            problems.append(f"{where}: the suite {name} is not in scripts/test-sanitized")
            continue
        label, number = listed[name]
        if label not in labels:
            problems.append(f"scripts/test-sanitized:{number}: {name} is listed with label {label}, "
                            f"which is not one of its labels ({' '.join(labels)})")
    for line in problems:
        print(line)
    if not suites:
        print("no suite found under tests/engine")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
