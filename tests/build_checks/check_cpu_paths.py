#!/usr/bin/env python3
"""Every test suite holding numeric references also runs them on the AVX2 path.

On a machine with more than AVX2 the build links a second binary of such a
suite against the AVX2 build of ggml's CPU kernels (cmake/BrelvoCpuPaths.cmake):
a suite declared with CPU_PATHS runs whole there, one declared with
NUMERIC_TESTS runs the tests its GoogleTest filter selects. A suite whose
tests compare with a numpy pass (they run /usr/bin/python3 on a reference
script) but declares neither checks one path only, and a filter that selects
none of the suite's tests checks nothing: both are reported.

A suite that starts the command harness (brelvo-invoke) computes part of
what it compares in that child process, which relinking the test binary does
not change: when it compares with numpy it also declares
CHILD_PROCESSES brelvo-invoke, so that its variant starts the harness's AVX2
build; one that does not is reported too.

Usage: check_cpu_paths.py <source root>
"""
import fnmatch
import pathlib
import re
import sys

# A file starts the command harness when it calls the harness's client or
# names its path, or includes a header that does, or whose source beside it
# (the fixture's .cpp) does.
HARNESS = re.compile(r"\b(?:run_brelvo_invoke|start_brelvo_invoke|BRELVO_INVOKE_PATH)\b")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


class Harness:
    """Which files of the tree under tests/ start brelvo-invoke."""

    def __init__(self, tests):
        self.by_name = {}
        for p in sorted(tests.rglob("*")):
            if p.suffix in (".hpp", ".h", ".cpp", ".c") and "fixtures" not in p.relative_to(tests).parts:
                self.by_name.setdefault(p.name, []).append(p)
        self.known = {}

    def starts(self, path, seen=()):
        if path in self.known:
            return self.known[path]
        if path in seen:
            return False
        text = path.read_text(errors="replace")
        found = bool(HARNESS.search(text))
        if not found and path.suffix in (".hpp", ".h"):
            source = path.with_suffix(".cpp")
            found = source.is_file() and self.starts(source, seen + (path,))
        for name in INCLUDE.findall(text):
            if found:
                break
            for header in self.by_name.get(pathlib.PurePath(name).name, []):
                if self.starts(header, seen + (path,)):
                    found = True
                    break
        self.known[path] = found
        return found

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
    harness = Harness(root / "tests")
    for cmake in sorted((root / "tests").rglob("CMakeLists.txt")):
        if "fixtures" in cmake.relative_to(root).parts:
            continue
        text = cmake.read_text()
        for m in SUITE.finditer(text):
            name, head, body = m.group(1), m.group(2), m.group(3)
            sources = suite_sources(cmake.parent, head + body)
            texts = {p: p.read_text(errors="replace") for p in sources}
            numeric = m.group(0)
            filt = re.search(r'NUMERIC_TESTS\s+"([^"]*)"', numeric)
            whole = re.search(r"\bCPU_PATHS\b", numeric)
            children = re.search(r"\bCHILD_PROCESSES\s+[^)]*?\bbrelvo-invoke\b", numeric)
            refs = [p for p, t in texts.items() if REFERENCE.search(t)]
            through_harness = [p for p in refs if harness.starts(p)]
            if filt is None and whole is None:
                if refs:
                    problems.append(f"{cmake.relative_to(root)}: {name} compares with numpy in "
                                    f"{', '.join(p.name for p in refs)} but runs on one CPU path only "
                                    "(declare NUMERIC_TESTS or CPU_PATHS)")
                continue
            if through_harness and not children:
                problems.append(f"{cmake.relative_to(root)}: {name} compares with numpy through brelvo-invoke in "
                                f"{', '.join(p.name for p in through_harness)}, but its AVX2 run would start "
                                "the harness's native build (declare CHILD_PROCESSES brelvo-invoke)")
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
