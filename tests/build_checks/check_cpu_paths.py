#!/usr/bin/env python3
"""Every test suite holding numeric references also runs them on the AVX2 path.

On a machine with more than AVX2 the build links a second binary of such a
suite against the AVX2 build of ggml's CPU kernels (cmake/BrelvoCpuPaths.cmake):
a suite declared with CPU_PATHS runs whole there, one declared with
NUMERIC_TESTS runs the tests its GoogleTest filter selects. A suite whose
tests compare with a numpy pass (they run /usr/bin/python3 on a reference
script) but declares neither checks one path only, and a filter that selects
none of the suite's tests checks nothing: both are reported.

Usage: check_cpu_paths.py <source root>
"""
import fnmatch
import pathlib
import re
import sys

# Suites whose numpy comparisons run in a child process (brelvo-invoke),
# which a relinked test binary does not change.
CHILD_PROCESS_SUITES = {"subtitle_search_tests", "embed_invoke_tests"}

SUITE = re.compile(r"brelvo_test_suite\((\w+)(.*?)\n\s*(?:SOURCES|LIBS)\b(.*?)\)", re.S)
TEST = re.compile(r"^TEST(?:_F|_P)?\(\s*(\w+),\s*(\w+)\s*\)", re.M)
REFERENCE = re.compile(r"/usr/bin/python3[^\n]*(?:reference|numpy)", re.I)


def cmake_variables(text):
    return dict(re.findall(r"set\((\w+)\s+\"([^\"]*)\"\)", text))


def expand(value, variables):
    return re.sub(r"\$\{(\w+)\}", lambda m: variables.get(m.group(1), m.group(0)), value)


def suite_sources(folder, body):
    """The suite's own sources in its folder, and the folder's headers."""
    files = []
    for token in re.findall(r"[\w./${}-]+\.(?:cpp|c|hpp|h)\b", body):
        if "${" not in token and (folder / token).is_file():
            files.append(folder / token)
    files += sorted(folder.glob("*.hpp")) + sorted(folder.glob("*.h"))
    return files


def main(root):
    root = pathlib.Path(root)
    variables = cmake_variables((root / "cmake" / "BrelvoCpuPaths.cmake").read_text())
    problems = []
    for cmake in sorted((root / "tests").rglob("CMakeLists.txt")):
        if "fixtures" in cmake.parts:
            continue
        text = cmake.read_text()
        for m in SUITE.finditer(text):
            name, head, body = m.group(1), m.group(2), m.group(3)
            sources = suite_sources(cmake.parent, head + body)
            texts = {p: p.read_text(errors="replace") for p in sources}
            if name in CHILD_PROCESS_SUITES:
                continue
            numeric = m.group(0)
            filt = re.search(r'NUMERIC_TESTS\s+"([^"]*)"', numeric)
            whole = re.search(r"\bCPU_PATHS\b", numeric)
            refs = [p for p, t in texts.items() if REFERENCE.search(t)]
            if filt is None and whole is None:
                if refs:
                    problems.append(f"{cmake.relative_to(root)}: {name} compares with numpy in "
                                    f"{', '.join(p.name for p in refs)} but runs on one CPU path only "
                                    "(declare NUMERIC_TESTS or CPU_PATHS)")
                continue
            if filt is None:
                continue
            patterns = expand(filt.group(1), variables).split(":")
            names = [f"{a}.{b}" for t in texts.values() for a, b in TEST.findall(t)]
            chosen = [n for n in names if any(fnmatch.fnmatchcase(n, p) for p in patterns)]
            if not chosen:
                problems.append(f"{cmake.relative_to(root)}: the NUMERIC_TESTS filter of {name} selects none of its tests")
            for p in patterns:
                if "*" not in p and p not in names:
                    problems.append(f"{cmake.relative_to(root)}: {name}'s NUMERIC_TESTS names {p}, which is not one of its tests")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
