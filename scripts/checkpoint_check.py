"""What the speech model converters share in checking a checkpoint: every
tensor is mapped into the model file or refused by name, every key of the
configuration is read, checked or named as one that does not change the
computation, and a refusal is one line naming what was not understood."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from convert_embedding_model import Fail  # noqa: E402


def named_list(names, most=5):
    names = sorted(names)
    return ", ".join(names[:most]) + (" ..." if len(names) > most else "")


class Tensors:
    """The checkpoint's tensors by name; `take` hands one out and marks it
    used, `refuse_leftovers` names those no one took. `ignorable` maps
    names (or name endings) the model file does not need to why."""

    def __init__(self, w, missing="the checkpoint has no tensor {}", ignorable=None):
        self.w = w
        self.used = set()
        self.missing = missing
        self.ignorable = dict(ignorable or {})

    def __contains__(self, name):
        return name in self.w

    def names(self):
        return self.w.keys()

    def raw(self, name):
        """The tensor as stored, marked used."""
        if name not in self.w:
            raise Fail(self.missing.format(name))
        self.used.add(name)
        return self.w[name]

    def take(self, name, shape=None):
        v = np.asarray(self.raw(name), dtype=np.float32)
        if shape is not None and list(v.shape) != list(shape):
            raise Fail(f"{name} has the shape {list(v.shape)}, the config gives {list(shape)}")
        return v

    def skip(self, name):
        """Marks a tensor as understood without mapping it (a buffer the
        engine computes itself, a copy checked against another)."""
        self.used.add(name)

    def refuse_leftovers(self):
        left = [k for k in self.w if k not in self.used and not any(k == i or k.endswith("." + i)
                                                                     for i in self.ignorable)]
        if left:
            raise Fail(f"the checkpoint holds tensors this converter does not map: {named_list(left)}")


def check_keys(section, where, known, ignorable=None):
    """Refuses the keys of a configuration section that are neither read by
    the converter (`known`) nor named as not changing the computation
    (`ignorable`: key -> why)."""
    if not isinstance(section, dict):
        raise Fail(f"{where} is not a mapping")
    unknown = [k for k in section if k not in known and k not in (ignorable or {})]
    if unknown:
        raise Fail(f"{where} has the key{'s' if len(unknown) > 1 else ''} {named_list(map(str, unknown))}, "
                   "which this converter does not know")


def inside(base, relative, what):
    """The path of `relative` under the folder `base`, refused when it
    leaves it (an absolute path, "..", a link out of the folder)."""
    if not isinstance(relative, str) or not relative:
        raise Fail(f"{what} {relative!r}, which is not a file name")
    root = os.path.realpath(base)
    p = os.path.realpath(os.path.join(root, relative))
    if os.path.isabs(relative) or os.path.commonpath([root, p]) != root:
        raise Fail(f"{what} {relative!r}, which lies outside the checkpoint folder")
    return p
