#!/usr/bin/env python3
"""The layers below the commands take a workspace's media file only as a
checked `workspace::WorkspaceFile`.

Reads every header of the folders in CHECKED and lists each function
declaration with a plain path parameter (`std::filesystem::path` or
`fs::path`, by value or by reference) named like a media file (MEDIA_NAMES)
unless the same declaration also names the workspace it belongs to (a
`workspace_id`, or a path parameter in ROOT_NAMES): such a function is
where the checked file is made (it loads the root and calls
`WorkspaceFile::inside`). Exit status 1 when anything is listed.
Usage: check_workspace_files.py ROOT
"""
import pathlib
import re
import sys

CHECKED = [
    "lib/core/transcripts",
    "lib/core/transcription",
    "lib/core/speakers",
    "lib/core/workspace",
]
MEDIA_NAMES = {"media", "media_path", "media_file", "media_file_path"}
ROOT_NAMES = {"root", "workspace_root"}

PATH_PARAM = re.compile(
    r"^(?:const\s+)?(?:std::filesystem::path|fs::path)\s*(?:const\s*)?[&*]{0,2}\s*(\w+)(?:\s*=.*)?$", re.S)
CALL = re.compile(r"\b(\w+)\s*\(")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def blank_comments(text: str) -> str:
    # Keeps the line numbers: a comment becomes as many newlines as it held.
    return COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)


def split_params(params: str):
    out, depth, start = [], 0, 0
    for i, c in enumerate(params):
        if c in "(<[{":
            depth += 1
        elif c in ")>]}":
            depth -= 1
        elif c == "," and depth == 0:
            out.append(params[start:i])
            start = i + 1
    out.append(params[start:])
    return [p.strip() for p in out if p.strip()]


def declarations(text: str):
    """(line, name, parameter list) of each name followed by a balanced
    parenthesis."""
    for m in CALL.finditer(text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield text.count("\n", 0, m.start()) + 1, m.group(1), text[m.end():i - 1]


def problems_in(header: pathlib.Path, shown: str):
    text = blank_comments(header.read_text())
    for line, name, params in declarations(text):
        paths = {}
        names = set()
        for param in split_params(params):
            words = re.findall(r"\w+", param.split("=")[0])
            if words:
                names.add(words[-1])
            if (m := PATH_PARAM.match(param)):
                paths[m.group(1)] = param
        media = sorted(n for n in paths if n in MEDIA_NAMES)
        if not media:
            continue
        if "workspace_id" in names or any(n in ROOT_NAMES for n in paths):
            continue
        for n in media:
            yield (f"{shown}:{line}: {name} takes the plain path {n}; a lower layer takes "
                   f"workspace::WorkspaceFile, made where the path enters")


def main(root: pathlib.Path) -> int:
    problems = []
    for folder in CHECKED:
        for header in sorted((root / folder).glob("*.hpp")):
            problems.extend(problems_in(header, header.relative_to(root).as_posix()))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} plain media paths below the commands")
        return 1
    print("media files below the commands are checked workspace files")
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
