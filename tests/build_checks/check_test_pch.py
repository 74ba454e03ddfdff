#!/usr/bin/env python3
"""Every C++ unit of the test code compiles with the flags of the test
suites' precompiled header image.

GCC takes the image (brelvo_test_pch, BRELVO_TEST_PCH) only in a unit
compiled with the image's position-independence setting (-fPIC and -fPIE
differ) and the same _REENTRANT (-pthread); any other unit parses every
header again. tests/CMakeLists.txt makes all test code compile as
executables do, kits and the object libraries of shared sources included.
This check reads the build tree's compilation database and reports each C++
unit of the test code whose flags of that kind differ from the image's (in a
tree built without the image, from those of most test units).

usage: check_test_pch.py COMPILE_COMMANDS_JSON
"""
import collections
import json
import os
import re
import shlex
import sys

OUTPUT = re.compile(r"(?:^|\s)-o\s+(\S+)")
IMAGE = "brelvo_test_pch.dir/cmake_pch.hxx.gch"
KINDS = ("-fPIC", "-fpic", "-fPIE", "-fpie", "-fno-pic", "-fno-pie", "-fno-PIC", "-fno-PIE",
         "-pthread", "-D_REENTRANT")


def words(entry):
    if "arguments" in entry:
        return entry["arguments"]
    return shlex.split(entry["command"])


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    database = os.path.realpath(sys.argv[1])
    build = os.path.dirname(database)
    with open(database, encoding="utf-8") as f:
        entries = json.load(f)
    image = None
    units = []
    for entry in entries:
        args = words(entry)
        if "-o" not in args:
            continue
        directory = os.path.join(build, entry["directory"])
        output = os.path.relpath(os.path.normpath(os.path.join(directory, args[args.index("-o") + 1])), build)
        flags = tuple(sorted(a for a in args if a in KINDS))
        if output.replace(os.sep, "/").endswith(IMAGE):
            image = flags
            continue
        source = entry["file"]
        if not output.startswith("tests" + os.sep) or not source.endswith((".cpp", ".cc", ".cxx")):
            continue
        units.append((output, flags))
    if image is None:
        # Built without the image (BRELVO_TEST_PCH off): the units must still
        # agree, so that turning it on serves them all.
        counts = collections.Counter(flags for _, flags in units)
        image = counts.most_common(1)[0][0] if counts else ()
    shown = " ".join(image) or "no such flags"
    odd = [(output, flags) for output, flags in sorted(units) if flags != image]
    for output, flags in odd:
        print(f"{output}: compiles with {' '.join(flags) or 'no such flags'}, the test image with {shown}")
    if odd:
        print(f"{len(odd)} test units cannot use the test suites' precompiled headers")
        return 1
    print("every test unit compiles with the flags of the test suites' precompiled headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
