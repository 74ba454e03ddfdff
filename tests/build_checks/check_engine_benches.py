#!/usr/bin/env python3
"""Every benchmark of the speech engine stands on the benchmark kit.

Reads every `bench_*.cpp` below tests/engine (the kit's own folder aside)
and lists each one that
- does not include "engine/kit/bench_kit.hpp";
- times with a clock of its own (`std::chrono::steady_clock`,
  `high_resolution_clock`, `system_clock`) instead of the kit's;
- defines a helper the kit holds (`seconds_since`, `ms_since`,
  `small_mode`) or reads BRELVO_BENCH_SMALL itself;
- writes a GGUF file through ggml's writer itself (`gguf_write_to_file`)
  instead of the kit's writers;
and each CMakeLists.txt there that builds a `bench_*.cpp` with
`add_executable` instead of `brelvo_engine_bench`, and each benchmark no
`brelvo_engine_bench` of its folder names. Exit status 1 when anything is
listed.
Usage: check_engine_benches.py ROOT
"""
import pathlib
import re
import sys

KIT_INCLUDE = '#include "engine/kit/bench_kit.hpp"'
OWN_CLOCK = re.compile(r"\bstd::chrono::(steady_clock|high_resolution_clock|system_clock)\b")
KIT_HELPER = re.compile(r"^\s*(?:static\s+|inline\s+)?(?:double|bool)\s+(seconds_since|ms_since|small_mode)\s*\(",
                        re.M)
SMALL_ENV = re.compile(r"getenv\(\s*\"BRELVO_BENCH_SMALL\"")
OWN_WRITER = re.compile(r"\bgguf_write_to_file\s*\(")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
CMAKE_COMMENT = re.compile(r"#[^\n]*")
CALL = re.compile(r"\b(add_executable|brelvo_engine_bench)\s*\(([^)]*)\)", re.S)


def blank_comments(text: str, pattern) -> str:
    # Keeps the line numbers: a comment becomes as many newlines as it held.
    return pattern.sub(lambda m: "\n" * m.group(0).count("\n"), text)


def line_of(text: str, at: int) -> int:
    return text.count("\n", 0, at) + 1


def check_source(path: pathlib.Path, rel: str):
    raw = path.read_text(encoding="utf-8", errors="replace")
    text = blank_comments(raw, COMMENT)
    if KIT_INCLUDE not in raw:
        yield f"{rel}: does not include engine/kit/bench_kit.hpp"
    for m in OWN_CLOCK.finditer(text):
        yield f"{rel}:{line_of(text, m.start())}: times with std::chrono::{m.group(1)}, not the kit's clock"
    for m in KIT_HELPER.finditer(text):
        yield f"{rel}:{line_of(text, m.start(1))}: defines {m.group(1)}, which the kit holds"
    for m in SMALL_ENV.finditer(text):
        yield f"{rel}:{line_of(text, m.start())}: reads BRELVO_BENCH_SMALL itself, not through small_mode"
    for m in OWN_WRITER.finditer(text):
        yield f"{rel}:{line_of(text, m.start())}: writes its model through gguf_write_to_file, not a kit writer"


def check_folder(folder: pathlib.Path, root: pathlib.Path, sources):
    cmake = folder / "CMakeLists.txt"
    text = blank_comments(cmake.read_text(encoding="utf-8"), CMAKE_COMMENT) if cmake.exists() else ""
    rel_cmake = cmake.relative_to(root).as_posix()
    named = set()
    for m in CALL.finditer(text):
        words = m.group(2).split()
        benches = [w for w in words if re.fullmatch(r"(?:.*/)?bench_\w+\.cpp", w)]
        if m.group(1) == "add_executable":
            for b in benches:
                yield (f"{rel_cmake}:{line_of(text, m.start())}: {words[0] if words else '?'} builds {b} with "
                       f"add_executable, not brelvo_engine_bench")
        else:
            named.update(pathlib.PurePosixPath(b).name for b in benches)
    for src in sources:
        if src.name not in named:
            yield f"{src.relative_to(root).as_posix()}: no brelvo_engine_bench in {rel_cmake} builds it"


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1])
        return 2
    root = pathlib.Path(sys.argv[1]).resolve()
    engine = root / "tests" / "engine"
    by_folder = {}
    for src in sorted(engine.rglob("bench_*.cpp")):
        rel = src.relative_to(root).as_posix()
        if src.parent == engine / "kit" or "/fixtures/" in rel:
            continue
        by_folder.setdefault(src.parent, []).append(src)
    found = []
    for folder, sources in sorted(by_folder.items()):
        for src in sources:
            found.extend(check_source(src, src.relative_to(root).as_posix()))
        found.extend(check_folder(folder, root, sources))
    for line in found:
        print(line)
    if not by_folder:
        print(f"no engine benchmarks below {engine}")
        return 1
    if found:
        print(f"{len(found)} places where an engine benchmark does not stand on the kit (tests/engine/kit/bench_kit.hpp)")
        return 1
    print(f"{sum(len(s) for s in by_folder.values())} engine benchmarks on the kit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
