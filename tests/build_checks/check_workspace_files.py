#!/usr/bin/env python3
"""The layers below the commands take a workspace's media file only as a
checked `workspace::WorkspaceFile`.

Reads every header of the folders in CHECKED and lists
  - each function declaration with a plain path parameter
    (`std::filesystem::path` or `fs::path`, by value or by reference) named
    like a media file (MEDIA_NAMES),
  - each member of a struct or class holding such a path,
  - each function declaration that takes a request record as the outside
    input gave it (a JSON record) whose member carries the media file's path
    (a text or a path named in RECORD_FIELDS) without the checked file
    beside it (a parameter of type `WorkspaceFile`),
unless the declaration (or the record) also names the workspace the file
belongs to (a `workspace_id`, or for a function a path parameter in
ROOT_NAMES): such a function is where the checked file is made (it loads the
root and calls `WorkspaceFile::inside`). Exit status 1 when anything is
listed.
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
    "lib/core/export",
    "lib/core/indexing",
    "lib/core/indexing/analysis",
    "lib/core/remote_transcribe",
]
MEDIA_NAMES = {"media", "media_path", "media_file", "media_file_path", "video", "video_path"}
ROOT_NAMES = {"root", "workspace_root"}
RECORD_FIELDS = MEDIA_NAMES
CHECKED_TYPE = "WorkspaceFile"

PATH_PARAM = re.compile(
    r"^(?:const\s+)?(?:std::filesystem::path|fs::path)\s*(?:const\s*)?[&*]{0,2}\s*(\w+)(?:\s*=.*)?$", re.S)
CALL = re.compile(r"\b(\w+)\s*\(")
JSON_RECORD = re.compile(r"\bBRELVO_JSON_RECORD\s*\(\s*(\w+)")
MACRO = re.compile(r"^[A-Z][A-Z0-9_]*$")
RECORD = re.compile(r"\b(?:struct|class)\s+(\w+)[^;{(]*\{")
FIELD = re.compile(
    r"^\s*(?:const\s+)?(std::filesystem::path|fs::path|std::string|std::optional<std::string>)\s+(\w+)\s*(?:=[^;]*|\{[^;]*\})?;",
    re.M)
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


def bodies(text: str):
    """(line, name, body) of each struct or class with a body."""
    for m in RECORD.finditer(text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        yield text.count("\n", 0, m.start()) + 1, m.group(1), text[m.end():i - 1], m.end()


def own_members(body: str):
    """The members of a body outside its nested braces and parentheses, with
    their offsets."""
    flat, depth = [], 0
    for c in body:
        if c in "{(":
            depth += 1
        if depth:
            flat.append("\n" if c == "\n" else " ")
        else:
            flat.append(c)
        if c in "})":
            depth -= 1
    return FIELD.finditer("".join(flat))


def records_of(text: str):
    """{name: (line, [(line, member, type)], names its workspace)} of the
    records with a media member."""
    out = {}
    for line, name, body, start in bodies(text):
        fields = []
        ids = False
        for f in own_members(body):
            if f.group(2) == "workspace_id":
                ids = True
            if f.group(2) in RECORD_FIELDS:
                fields.append((text.count("\n", 0, start + f.start(2)) + 1, f.group(2), f.group(1)))
        if re.search(r"\bworkspace_id\b", body):
            ids = True
        if fields:
            out[name] = (line, fields, ids)
    return out


def problems_in(header: pathlib.Path, shown: str, records):
    text = blank_comments(header.read_text())
    for name, (_, fields, ids) in records_of(text).items():
        if ids:
            continue
        for line, member, kind in fields:
            if kind in ("std::filesystem::path", "fs::path"):
                yield (f"{shown}:{line}: {name}::{member} holds a plain media path; a lower layer takes "
                       f"workspace::WorkspaceFile, made where the path enters")
    for line, name, params in declarations(text):
        if MACRO.match(name):
            continue
        paths = {}
        names = set()
        for param in split_params(params):
            words = re.findall(r"\w+", param.split("=")[0])
            if words:
                names.add(words[-1])
            if (m := PATH_PARAM.match(param)):
                paths[m.group(1)] = param
        media = sorted(n for n in paths if n in MEDIA_NAMES)
        if "workspace_id" in names or any(n in ROOT_NAMES for n in paths):
            continue
        for n in media:
            yield (f"{shown}:{line}: {name} takes the plain path {n}; a lower layer takes "
                   f"workspace::WorkspaceFile, made where the path enters")
        if any(re.search(rf"\b{CHECKED_TYPE}\b", p) for p in split_params(params)):
            continue
        for param in split_params(params):
            for record in sorted(set(re.findall(r"\w+", param.split("=")[0])) & records.keys()):
                yield (f"{shown}:{line}: {name} takes {record}, whose media path the outside input gave, "
                       f"without the checked workspace::WorkspaceFile made where the path enters")


def main(root: pathlib.Path) -> int:
    headers = [h for folder in CHECKED for h in sorted((root / folder).glob("*.hpp"))]
    # The request records of every checked folder, whichever header takes them.
    records = {}
    for header in headers:
        text = blank_comments(header.read_text())
        json_records = set(JSON_RECORD.findall(text))
        for name, (_, _, ids) in records_of(text).items():
            if not ids and name in json_records:
                records[name] = header
    problems = []
    for header in headers:
        problems.extend(problems_in(header, header.relative_to(root).as_posix(), records))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} plain media paths below the commands")
        return 1
    print("media files below the commands are checked workspace files")
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
