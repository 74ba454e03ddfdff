"""The command line the speech model converters share: the usage from the
script's docstring, the reason of a refusal on standard error with exit
status 1, and one line naming what was written from which source; and the
weight types a recogniser's file may be written in."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from convert_embedding_model import Fail, write_gguf  # noqa: E402


# --type: f32 keeps every weight as it is; f16 stores the matrices in 16-bit
# floats; q8_0 stores the matrices whose rows hold whole blocks of 32 in
# ggml's Q8_0 (the engine's 8-bit products), the others in 16-bit floats.
# What the engine reads in F32 only stays F32 in every type.
TYPE_OPTION = ("--type", ["f32", "f16", "q8_0"], "f32")


def write_in_place(out, arch, kv, tensors, dtype, keep_f32=()):
    """Writes the GGUF beside `out` and moves it there whole, so a failed
    conversion never leaves a partial model under the name asked for."""
    tmp = out + ".part"
    try:
        write_gguf(tmp, arch, kv, tensors, dtype, keep_f32)
        os.replace(tmp, out)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


def run(tool, doc, argv, convert, options=()):
    """convert(source, out, **options) returns a description of the source;
    options are (flag, choices, default) triples."""
    ap = argparse.ArgumentParser(prog=tool, description=doc.split("\n")[0])
    ap.add_argument("source")
    ap.add_argument("out")
    for flag, choices, default in options:
        ap.add_argument(flag, choices=choices, default=default)
    a = ap.parse_args(argv)
    extra = {flag.lstrip("-"): getattr(a, flag.lstrip("-")) for flag, _, _ in options}
    try:
        what = convert(a.source, a.out, **extra)
    except Fail as e:
        print(f"{tool}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"{tool}: {e.filename or a.out}: {e.strerror or e}", file=sys.stderr)
        return 1
    print(f"{tool}: wrote {a.out} from {what}")
    return 0
