#!/usr/bin/env python3
"""Every test source compiles into one target only.

A fixture, a model writer or the harness's client that several test
executables use compiles once into an object library of its own, which they
link (brelvo_link_shared_sources in cmake/BrelvoTargets.cmake, the list in
tests/CMakeLists.txt). One listed in a second executable's sources is
compiled again there, which a clean build pays for in every executable that
lists it. This check reads the build tree's compilation database, opens
the unity files to see which sources each unit holds, and reports each
source below tests/ that more than one target compiles, with the targets.
Sources outside tests/ are passed over: the engine's thread-wait constructor
is compiled into every executable on purpose.

usage: check_compiled_once.py SOURCE_ROOT COMPILE_COMMANDS_JSON
"""
import collections
import json
import os
import re
import sys

OUTPUT = re.compile(r"(?:^|\s)-o\s+(\S+)")
TARGET = re.compile(r"CMakeFiles/([^/]+)\.dir/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources_of(path):
    """The sources a unit compiles: a unity file's includes, else the file."""
    if "/Unity/" not in path.replace(os.sep, "/"):
        return [path]
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return [os.path.normpath(os.path.join(os.path.dirname(path), inc)) for inc in INCLUDE.findall(text)]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root = os.path.realpath(sys.argv[1])
    tests = os.path.join(root, "tests") + os.sep
    database = os.path.abspath(sys.argv[2])
    with open(database, encoding="utf-8") as f:
        entries = json.load(f)
    targets = collections.defaultdict(set)
    for entry in entries:
        command = entry.get("command") or " ".join(entry.get("arguments", []))
        out = OUTPUT.search(command)
        target = TARGET.search(out.group(1)) if out else None
        if not target:
            continue
        directory = os.path.join(os.path.dirname(database), entry["directory"])
        unit = os.path.normpath(os.path.join(directory, entry["file"]))
        for source in sources_of(unit):
            source = os.path.realpath(source)
            if source.startswith(tests):
                targets[source].add(target.group(1))
    twice = sorted((s, t) for s, t in targets.items() if len(t) > 1)
    for source, names in twice:
        print(f"{os.path.relpath(source, root)} is compiled into {len(names)} targets ({', '.join(sorted(names))}): "
              "add it to BRELVO_SHARED_TEST_SOURCES in tests/CMakeLists.txt and list it through "
              "brelvo_test_suite, brelvo_engine_bench or brelvo_test_executable")
    if twice:
        print(f"{len(twice)} test sources compiled more than once")
        return 1
    print(f"{len(targets)} test sources, each compiled into one target")
    return 0


if __name__ == "__main__":
    sys.exit(main())
