#!/usr/bin/env python3
"""Fails when a file includes a header of a layer it must not see.

The libraries of lib/ form layers (common at the bottom, core at the top);
the speech engine in engine/ sees only itself, ggml and the machine-load
header in cpu_load/ (which lib/common includes too); the embedding
library in embed/ sees itself, the engine's shared core and ggml, and lib/
reaches it through its C header alone; the analysis helper in analysis/
sees itself, lib/common, lib/models, the engine's core and C interface and
ggml; platform toolkits (GTK, WebKit, GStreamer …) are included only by the
shell's platform layer.
Inside the engine, each model family keeps to its folder
(engine/src/families/<family>/): a family never includes another family's
files, no file outside a family's folder includes them, and no file outside
it carries the family's name, in its file name or in the names its code
declares and uses (what families share lives in engine/src/core, named by
what it is). A name's words are its snake_case words, and capitals start
words too (`WhisperRun` is whisper run, `kGlmAsr` k glm asr). Outside every
family's folder no run of a name's words, joined with or without
underscores, may spell a family's name (`core_whisper_encoder` names
whisper, `GlmAsrLoop` glm_asr), the first word that two or more families
share (`core_moss` names the moss group), or the model's word of a
recogniser named after its model and task (`glm_finish` names glm_asr);
inside a family's folder a name may not start with another family's name.
The family list and the registry reach families by their list lines alone
(`Slot::<family>`), and the C interface in engine/include names the entry
points it offers, and so do their definitions.
Prints every offending line as "file:line: text (reason)", and every file
whose name names a family as "file: (reason)".
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()

# What each library of lib/ may include, by the first folder of the name.
ALLOWED = {
    "common": {"common"},
    "env": {"common", "env"},
    "locales": {"common", "locales"},
    "models": {"common", "locales", "models"},
    "servers": {"common", "env", "locales", "servers"},
    "core": {"common", "env", "locales", "models", "servers", "core"},
}
APP_ROOTS = set(ALLOWED) | {"bindings", "commands", "types", "lib", "utils", "platform", "shell"}
PLATFORM = re.compile(r"^(gtk|gdk|webkit2|webkit|gst|glib|gio|libnotify|keybinder|X11|wayland)[/.-]")
GGML = re.compile(r"^(ggml|gguf)[\w.-]*\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = {".c", ".cc", ".cpp", ".h", ".hpp"}


def includes(path):
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        m = INCLUDE.match(line)
        if m:
            yield number, line.strip(), m.group(1), m.group(2)


def engine_resolves(path, name):
    # The machine-load header below both the engine and lib/common.
    if name.startswith("cpu_load/"):
        return (ROOT / name).exists()
    engine = ROOT / "engine"
    bases = [path.parent, engine / "src", engine, engine / "include"]
    bases += [p.parent for p in engine.glob("*/include/*") if p.is_file()]
    bases += [p for p in engine.glob("*/include") if p.is_dir()]
    # Tables the engine's build writes from a generator of its own (engine/tools/gen_<table>.py).
    if name.endswith("_table.inc") and (engine / "tools" / ("gen_" + name[len("core_"):-len(".inc")] + ".py")).exists():
        return True
    return any((b / name).exists() for b in bases)


def embed_resolves(path, name):
    embed = ROOT / "embed"
    bases = [path.parent, embed / "src", embed / "include", ROOT / "engine" / "src"]
    if name.startswith("core/"):
        return (ROOT / "engine" / "src" / name).exists()
    return any((b / name).exists() for b in bases if b != ROOT / "engine" / "src")


def analysis_resolves(path, name):
    first = name.split("/")[0]
    if first in ("common", "models"):
        return (ROOT / "lib" / name).exists()
    if first == "core":
        return (ROOT / "engine" / "src" / name).exists()
    return (path.parent / name).exists() or (ROOT / "engine" / "include" / name).exists()


def engine_families():
    """The family folders of engine/src/families, by name."""
    folder = ROOT / "engine" / "src" / "families"
    return sorted(p.name for p in folder.iterdir() if p.is_dir()) if folder.is_dir() else []


FAMILIES = engine_families()
FAMILIES_LONGEST_FIRST = sorted(FAMILIES, key=len, reverse=True)
FAMILY_INCLUDE = re.compile(r"^families/([^/]+)/")


def family_of(rel):
    """The family whose folder holds the file, or None."""
    parts = rel.parts
    if len(parts) > 4 and parts[:3] == ("engine", "src", "families"):
        return parts[3]
    return None


# A word of a CamelCase part: a capitalised or lower-case word with the digits
# it runs into (Wav2vec2, Qwen3), or a run of capitals that the next word's
# capital ends (CTC in CTCModel), with its digits (T5).
CAMEL_WORD = re.compile(r"[A-Z]+(?![a-z])[0-9]*|[A-Z]?[a-z][a-z0-9]*|[0-9]+")


def name_words(name):
    """The lower-case words of a name: its snake_case words, a part with
    capitals split where they start words (WhisperRun: whisper run,
    Wav2vec2Info: wav2vec2 info, kGlmAsr: k glm asr)."""
    words = []
    for part in re.split(r"[^A-Za-z0-9]+", name):
        if part.lower() == part:
            words.append(part)
        else:
            words.extend(w.lower() for w in CAMEL_WORD.findall(part))
    return [w for w in words if w]


def spelled_runs(words):
    """Every run of consecutive words joined without a separator, from the
    first word on: the forms in which a name spells a family's words (glm
    asr, GlmAsr, glmasr)."""
    return ["".join(words[i:j]) for i in range(len(words)) for j in range(i + 1, len(words) + 1)]


def named_families(name):
    """The families a name spells as a run of its words."""
    runs = spelled_runs(name_words(name))
    return [f for f in FAMILIES if f.replace("_", "") in runs]


def family_crossing(rel, name):
    """Why the engine file `rel` may not include `name`, or None."""
    m = FAMILY_INCLUDE.match(name)
    if not m or m.group(1) not in FAMILIES:
        return None
    owner = family_of(rel)
    if owner is None:
        return f"only the family {m.group(1)} includes its own files; others reach it through the registry"
    if owner != m.group(1):
        return f"the family {owner} may not include the family {m.group(1)}"
    return None


# The family list, the one place that names every family.
REGISTRY = {("engine", "src", "families", "list.h")}
# An entry that opens another family's model as a part of its own, and so
# holds that family's context type.
PART_OF = {"voxcpm2_vae": {"voxcpm2"}}
IDENTIFIER = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\b")
SLOT_USE = re.compile(r"\bSlot\s*::\s*[A-Za-z_][A-Za-z0-9_]*")


def code_lines(text):
    """The lines of C or C++ source with comments and string and character
    literals blanked, so that only names remain to be read."""
    out = []
    i, n = 0, len(text)
    state = None
    line = []
    while i < n:
        c = text[i]
        nxt = text[i + 1] if i + 1 < n else ""
        if c == "\n":
            out.append("".join(line))
            line = []
            if state == "line":
                state = None
            i += 1
            continue
        if state is None:
            if c == "/" and nxt == "/":
                state = "line"
                i += 2
                continue
            if c == "/" and nxt == "*":
                state = "block"
                i += 2
                continue
            if c in "\"'":
                state = c
                line.append(" ")
                i += 1
                continue
            line.append(c)
        elif state == "block":
            if c == "*" and nxt == "/":
                state = None
                i += 2
                continue
        elif state in "\"'":
            if c == "\\":
                i += 2
                continue
            if c == state:
                state = None
        i += 1
    out.append("".join(line))
    return out


# The first words that two or more families share name the group they form
# (moss for moss_audio, moss_tts …); a first word only one family has is
# often an ordinary word of the trade (mel for mel_band_roformer) and says
# nothing of a family on its own.
GROUPS = {}
for _f in FAMILIES:
    GROUPS.setdefault(_f.split("_")[0], []).append(_f)
GROUPS = {w: fs for w, fs in GROUPS.items() if len(fs) > 1}

# A recogniser named after its model and the task (glm_asr, higgs_stt,
# lfm2_audio) has the model's own word first: outside the family's folder
# that word alone names it (glm_finish), where the first word of another
# family's name (mel_band_roformer, basic_pitch, f5_tts, t5_translate) may be
# a word of the trade.
RECOGNISER_TASKS = {"asr", "stt", "audio"}
MODEL_WORDS = {}
for _f in FAMILIES:
    _words = _f.split("_")
    if len(_words) == 2 and _words[1] in RECOGNISER_TASKS and _words[0] not in GROUPS:
        MODEL_WORDS[_words[0]] = _f


def c_interface_names():
    """The names the C interface in engine/include declares: their
    definitions in engine/src carry them as the interface offers them."""
    names = set()
    for path in sorted((ROOT / "engine" / "include").rglob("*")):
        if path.suffix in SOURCES and path.is_file():
            for line in code_lines(path.read_text(errors="replace")):
                names.update(IDENTIFIER.findall(line))
    return names


def named_outside(identifier):
    """What an identifier outside every family's folder names: the longest
    family whose name it spells, else a group whose first word it spells,
    else a recogniser whose model word it spells; or None."""
    families = named_families(identifier)
    if families:
        return "the family " + max(families, key=len)
    for word in spelled_runs(name_words(identifier)):
        if word in GROUPS:
            return f"the family group {word} ({', '.join(GROUPS[word])})"
        if word in MODEL_WORDS:
            return f"the family {MODEL_WORDS[word]} by its model word {word}"
    return None


def family_named(identifier):
    """The family an identifier starts with (the longest family name that is
    the whole identifier or its first words), or None."""
    word = identifier.lower()
    for f in FAMILIES_LONGEST_FIRST:
        if word == f or word.startswith(f + "_"):
            return f
    return None


def check_identifiers(path):
    rel = path.relative_to(ROOT)
    parts = rel.parts
    if parts[0] != "engine" or parts[1] == "include" or parts in REGISTRY:
        return
    owner = family_of(rel)
    allowed = {owner} | PART_OF.get(owner, set())
    for number, line in enumerate(code_lines(path.read_text(errors="replace")), 1):
        if INCLUDE.match(line):
            continue
        seen = set()
        for m in IDENTIFIER.finditer(SLOT_USE.sub(" ", line)):
            name = m.group(0)
            if name in seen or name in C_INTERFACE:
                continue
            seen.add(name)
            if owner is None:
                named = named_outside(name)
                if named is not None:
                    yield f"{rel}:{number}: {name} (a file outside its folder names {named})"
                continue
            family = family_named(name)
            if family is not None and family not in allowed:
                yield f"{rel}:{number}: {name} (the family {owner} names the family {family})"


def embed_internal(name):
    return (ROOT / "embed" / "src" / name).exists()


def check(path):
    rel = path.relative_to(ROOT)
    parts = rel.parts
    for number, text, kind, name in includes(path):
        first = name.split("/")[0]
        reason = None
        if PLATFORM.match(name) and parts[0] in ("lib", "engine"):
            reason = "platform header outside the shell's platform layer"
        elif parts[0] == "lib" and kind == '"' and "/" in name:
            layer = parts[1]
            if first in APP_ROOTS and first not in ALLOWED.get(layer, set()):
                reason = f"lib/{layer} may not include {first}/"
        elif parts[0] == "engine" and kind == '"':
            if not GGML.match(name) and not engine_resolves(path, name):
                reason = "the engine may include only its own headers and ggml's"
            else:
                reason = family_crossing(rel, name)
        elif parts[0] == "embed" and kind == '"':
            if not GGML.match(name) and not embed_resolves(path, name):
                reason = "the embedding library may include only its own headers, the engine's core and ggml's"
        elif parts[0] == "analysis" and kind == '"':
            if not GGML.match(name) and not analysis_resolves(path, name):
                reason = ("the analysis helper may include only its own headers, lib/common's, lib/models', "
                          "the engine's core and C interface, and ggml's")
        if reason is None and parts[0] == "lib" and kind == '"' and embed_internal(name):
            reason = "lib/ reaches the embedding library through orvikembed.h only"
        if reason:
            yield f"{rel}:{number}: {text} ({reason})"


def check_name(path):
    rel = path.relative_to(ROOT)
    # The C interface in engine/include names the entry points it offers.
    if rel.parts[0] != "engine" or rel.parts[1] == "include" or family_of(rel) is not None:
        return
    for family in named_families(path.stem):
        yield f"{rel}: (the file name names the family {family} outside its folder)"


C_INTERFACE = c_interface_names()


def main():
    problems = []
    for top in ("lib", "engine", "embed", "analysis"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix in SOURCES and path.is_file():
                problems.extend(check_name(path))
                problems.extend(check(path))
                problems.extend(check_identifiers(path))
    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} crossing(s) of a layer or family boundary", file=sys.stderr)
        return 1
    print("layers: every include points down, and every family keeps to its folder")
    return 0


if __name__ == "__main__":
    sys.exit(main())
