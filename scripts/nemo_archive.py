"""Reading NeMo's published model archives without PyTorch.

A ".nemo" file is a tar (plain or gzip) holding "model_config.yaml", the
weights "model_weights.ckpt" and the tokenizer files the config names with a
"nemo:" prefix. The weights are a PyTorch checkpoint in its zip form:
"<stem>/data.pkl" (a pickle of the state dict, each tensor rebuilt from a
storage record) and one raw little-endian file per storage,
"<stem>/data/<key>". The pickle is read with an unpickler that rebuilds
tensors and ordered dicts and refuses every other global, so a crafted
archive cannot run code. Needs python3-numpy and python3-yaml.
"""
import io
import os
import pickle
import sys
import tarfile
import zipfile
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from convert_embedding_model import Fail  # noqa: E402,F401  (one refusal type for every converter)

STORAGE_TYPES = {"FloatStorage": "<f4", "HalfStorage": "<f2", "DoubleStorage": "<f8", "LongStorage": "<i8",
                 "IntStorage": "<i4", "ShortStorage": "<i2", "CharStorage": "i1", "ByteStorage": "u1",
                 "BoolStorage": "?", "BFloat16Storage": "bf16"}


class _Storage:
    def __init__(self, name):
        self.name = name


class _Tensor:
    """What the pickle rebuilds: a view of a storage, materialised later."""

    def __init__(self, storage, offset, size, stride):
        self.storage, self.offset, self.size, self.stride = storage, offset, tuple(size), tuple(stride)


def _rebuild_tensor(storage, offset, size, stride, *_):
    return _Tensor(storage, offset, size, stride)


def _rebuild_parameter(data, *_):
    return data


class _OrderedDict(dict):
    """collections.OrderedDict as the pickle builds it (items set one by one)."""


class _Unpickler(pickle.Unpickler):
    ALLOWED = {("collections", "OrderedDict"): _OrderedDict,
               ("torch._utils", "_rebuild_tensor_v2"): _rebuild_tensor,
               ("torch._utils", "_rebuild_tensor"): _rebuild_tensor,
               ("torch._utils", "_rebuild_parameter"): _rebuild_parameter}

    def __init__(self, data, storages):
        super().__init__(io.BytesIO(data))
        self.storages = storages

    def find_class(self, module, name):
        if (module, name) in self.ALLOWED:
            return self.ALLOWED[(module, name)]
        if module == "torch" and name in STORAGE_TYPES:
            return _Storage(name)
        raise Fail(f"the weights' pickle asks for {module}.{name}, which a state dict does not hold")

    def persistent_load(self, pid):
        if not isinstance(pid, tuple) or len(pid) < 5 or pid[0] != "storage":
            raise Fail("the weights' pickle refers to something other than a tensor storage")
        kind, key = pid[1], str(pid[2])
        if not isinstance(kind, _Storage):
            raise Fail("the weights' pickle names a storage of an unknown type")
        return self.storages(kind.name, key)


def read_torch_zip(data):
    """The state dict of a PyTorch zip checkpoint as name -> float32 (or
    integer) numpy array."""
    try:
        z = zipfile.ZipFile(io.BytesIO(data))
    except zipfile.BadZipFile:
        raise Fail("model_weights.ckpt is not a PyTorch zip checkpoint (an older pickle-only checkpoint "
                   "cannot be read without PyTorch)")
    pkl = [n for n in z.namelist() if n.endswith("/data.pkl") or n == "data.pkl"]
    if len(pkl) != 1:
        raise Fail("model_weights.ckpt holds no data.pkl")
    root = pkl[0][: -len("data.pkl")]
    cache = {}

    def storage(kind, key):
        if (kind, key) not in cache:
            name = f"{root}data/{key}"
            try:
                raw = z.read(name)
            except KeyError:
                raise Fail(f"model_weights.ckpt lacks the storage {name}")
            except (zipfile.BadZipFile, zlib.error, EOFError) as e:
                raise Fail(f"model_weights.ckpt has a damaged storage {name} ({e})")
            size = 2 if STORAGE_TYPES[kind] == "bf16" else np.dtype(STORAGE_TYPES[kind]).itemsize
            if len(raw) % size:
                raise Fail(f"the storage {name} is not a whole number of {kind} values")
            if STORAGE_TYPES[kind] == "bf16":
                arr = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
            else:
                arr = np.frombuffer(raw, dtype=STORAGE_TYPES[kind])
            cache[(kind, key)] = arr
        return cache[(kind, key)]

    try:
        obj = _Unpickler(z.read(pkl[0]), storage).load()
    except (pickle.UnpicklingError, EOFError, zipfile.BadZipFile, zlib.error, ValueError, TypeError, IndexError,
            AttributeError) as e:
        # A pickle cut short or not of a state dict.
        raise Fail(f"model_weights.ckpt's state dict cannot be read: {e}")
    if isinstance(obj, dict) and "state_dict" in obj and isinstance(obj["state_dict"], dict):
        obj = obj["state_dict"]
    if not isinstance(obj, dict):
        raise Fail("model_weights.ckpt does not hold a state dict")
    out = {}
    for name, t in obj.items():
        if not isinstance(t, _Tensor):
            continue
        flat = t.storage
        if not isinstance(flat, np.ndarray) or not all(isinstance(x, int) for x in (t.offset, *t.size, *t.stride)):
            raise Fail(f"{name} is not a tensor record of a state dict")
        if t.offset < 0 or any(s < 0 for s in t.stride) or len(t.stride) != len(t.size):
            raise Fail(f"{name} has a negative offset or stride, which a saved tensor does not have")
        if t.size:
            need = t.offset + sum((n - 1) * s for n, s in zip(t.size, t.stride)) + 1
            if any(n <= 0 for n in t.size):
                need = 0
            if need > flat.size:
                raise Fail(f"{name} reaches past its storage")
            item = flat.itemsize
            arr = np.lib.stride_tricks.as_strided(flat[t.offset:], shape=t.size,
                                                  strides=[s * item for s in t.stride]) if need else \
                np.zeros(t.size, flat.dtype)
        else:
            arr = flat[t.offset:t.offset + 1].reshape(())
        arr = np.array(arr)
        out[name] = arr.astype(np.float32) if arr.dtype.kind == "f" else arr
    return out


def read_nemo(path):
    """(config, weights, files): the parsed YAML config, the state dict and
    the archive's other members by base name (bytes)."""
    import yaml
    if not os.path.isfile(path):
        raise Fail(f"{path} is not a file")
    try:
        tar = tarfile.open(path, "r:*")
    except tarfile.TarError:
        raise Fail(f"{os.path.basename(path)} is not a .nemo archive (a tar file)")
    files = {}
    try:
        with tar:
            for m in tar.getmembers():
                if m.isfile():
                    files[os.path.basename(m.name)] = tar.extractfile(m).read()
    except (tarfile.TarError, EOFError, OSError, zlib.error) as e:
        raise Fail(f"{os.path.basename(path)} is a damaged archive ({e})")
    if "model_config.yaml" not in files:
        raise Fail("the archive has no model_config.yaml")
    if "model_weights.ckpt" not in files:
        raise Fail("the archive has no model_weights.ckpt")
    try:
        cfg = yaml.safe_load(files["model_config.yaml"].decode("utf-8"))
    except (yaml.YAMLError, UnicodeDecodeError) as e:
        raise Fail(f"model_config.yaml is not YAML: {e}")
    if not isinstance(cfg, dict):
        raise Fail("model_config.yaml holds no mapping")
    return cfg, read_torch_zip(files["model_weights.ckpt"]), files


def archive_file(files, ref, what):
    """A member the config names as "nemo:NAME" (or a plain path)."""
    if not isinstance(ref, str) or not ref:
        raise Fail(f"the config names no {what}")
    name = os.path.basename(ref[len("nemo:"):] if ref.startswith("nemo:") else ref)
    if name not in files:
        raise Fail(f"the archive lacks the {what} {name}")
    return files[name]


def _varint(b, i):
    v, shift = 0, 0
    while True:
        if i >= len(b):
            raise Fail("the tokenizer model is cut short")
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        if c < 0x80:
            return v, i
        shift += 7


def _fields(b):
    i = 0
    while i < len(b):
        key, i = _varint(b, i)
        field, wire = key >> 3, key & 7
        if wire == 0:
            v, i = _varint(b, i)
        elif wire == 1:
            v, i = b[i:i + 8], i + 8
        elif wire == 2:
            n, i = _varint(b, i)
            v, i = b[i:i + n], i + n
        elif wire == 5:
            v, i = b[i:i + 4], i + 4
        else:
            raise Fail("the tokenizer model is not a SentencePiece model")
        if i > len(b):
            raise Fail("the tokenizer model is cut short")
        yield field, wire, v


def sentencepiece_pieces(data):
    """The pieces of a SentencePiece model (its protobuf: field 1 of the
    model is each piece, whose field 1 is the text), in id order."""
    pieces = []
    for field, wire, v in _fields(data):
        if field == 1 and wire == 2:
            text = next((x for f, w, x in _fields(v) if f == 1 and w == 2), b"")
            pieces.append(text.decode("utf-8", "replace"))
    if not pieces:
        raise Fail("the tokenizer model holds no pieces")
    return pieces
