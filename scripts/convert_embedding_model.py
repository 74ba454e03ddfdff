#!/usr/bin/python3
"""Converts a text embedder, a cross-encoder reranker or a CLIP tower from its
ONNX export or its safetensors checkpoint to the embedding library's GGUF
layout (embed/README.md).

    convert_embedding_model.py --kind KIND (--onnx MODEL.onnx | --safetensors MODEL.safetensors)
        --config config.json [--tokenizer tokenizer.json] --out OUT.gguf [--type f32|f16|q8_0]

KIND is one of
  bert               a BERT or XLM-R sentence encoder (multilingual E5 small)
  bert-rerank        a BERT-style cross-encoder with a pooler and a one-logit classifier
  deberta-v2-rerank  a DeBERTa-v2/v3 cross-encoder (DebertaV2ForSequenceClassification
                     with one label, as mxbai-rerank-xsmall-v1)
  clip-text          CLIP's text tower with its projection
  clip-vision        CLIP's image tower with its projection

The ONNX file must keep the initializer names of the PyTorch modules
("encoder.layer.0.attention.self.query.bias", ...). Linear layers whose
weights the exporter renamed ("onnx::MatMul_123", stored transposed) are
found through the MatMul feeding the Add of their named bias. A safetensors
checkpoint (one file, or the index of a sharded one) holds the module names
as they are. The config is the model's Hugging Face config.json; the
tokenizer its tokenizer.json (WordPiece, Unigram or CLIP's BPE), whose
vocabulary goes into the file in id order, padded with the added tokens (and
unused control tokens) up to the embedding table's rows. Needs
python3-numpy, and python3-onnx for an ONNX export.
"""
import argparse
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checkpoint_check import Fail, inside  # noqa: E402,F401  (one refusal type for every converter)

GGUF_F32, GGUF_F16, GGUF_Q8_0 = 0, 1, 8
KV_U32, KV_F32, KV_BOOL, KV_STR, KV_ARR, KV_I32 = 4, 6, 7, 8, 9, 5
ALIGN = 32


# ---- reading the export ----

PREFIXES = ("bert.", "roberta.", "deberta.", "model.")


def strip_prefixes(w):
    """The module names without the usual model prefixes."""
    out = {}
    for k, v in w.items():
        for p in PREFIXES:
            if k.startswith(p):
                k = k[len(p):]
                break
        out[k] = v
    return out


SAFETENSORS_TYPES = {"F32": "<f4", "F16": "<f2", "F64": "<f8", "I64": "<i8", "I32": "<i4", "BOOL": "?",
                     "U8": "u1", "I8": "i1", "I16": "<i2"}


def read_safetensors(path):
    """Every tensor of a safetensors file (or of the shards an index names,
    each inside the index's folder) as float32 (integer tensors keep their
    type): an 8-byte header length, a JSON header of names, types, shapes and
    offsets, then the raw data."""
    name = os.path.basename(path)
    if path.endswith(".index.json"):
        try:
            index = json.load(open(path, encoding="utf-8"))
        except (OSError, ValueError, UnicodeDecodeError) as e:
            raise Fail(f"{name} is not a readable JSON index: {e}")
        wm = index.get("weight_map") if isinstance(index, dict) else None
        if not isinstance(wm, dict) or not all(isinstance(v, str) for v in wm.values()):
            raise Fail(f"{name} has no weight_map of tensor names to shard files")
        base = os.path.dirname(path)
        out = {}
        for shard in sorted(set(wm.values())):
            out.update(read_safetensors(inside(base, shard, f"{name} names the shard")))
        missing = [t for t in wm if t not in out]
        if missing:
            raise Fail(f"{name} names tensors its shards do not hold: {', '.join(sorted(missing)[:5])}")
        return out
    try:
        data = open(path, "rb").read()
    except OSError as e:
        raise Fail(f"{name} cannot be read: {e.strerror or e}")
    if len(data) < 8:
        raise Fail(f"{path} is not a safetensors file")
    (n,) = struct.unpack_from("<Q", data, 0)
    if n > len(data) - 8:
        raise Fail(f"{path} is not a safetensors file (header of {n} bytes)")
    try:
        header = json.loads(data[8:8 + n].decode("utf-8"))
    except (ValueError, UnicodeDecodeError) as e:
        raise Fail(f"{name} has a malformed safetensors header (not JSON: {e})")
    if not isinstance(header, dict):
        raise Fail(f"{name} has a malformed safetensors header (not a mapping of tensors)")
    body = 8 + n
    out = {}
    for tname, info in header.items():
        if tname == "__metadata__":
            continue
        try:
            dt, shape, (a, b) = info["dtype"], [int(x) for x in info["shape"]], info["data_offsets"]
            a, b = int(a), int(b)
        except (KeyError, TypeError, ValueError):
            raise Fail(f"{name} has a malformed safetensors header (tensor {tname} lacks its dtype, shape or "
                       "data_offsets)")
        if any(x < 0 for x in shape):
            raise Fail(f"{name} has a malformed safetensors header (tensor {tname} has the shape {shape})")
        if not 0 <= a <= b <= len(data) - body:
            raise Fail(f"{path}: tensor {tname} lies outside the file")
        raw = data[body + a:body + b]
        if dt == "BF16":
            if len(raw) % 2:
                raise Fail(f"{path}: tensor {tname} does not hold its shape {shape}")
            bits = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            arr = bits.view(np.float32)
        elif dt in SAFETENSORS_TYPES:
            size = np.dtype(SAFETENSORS_TYPES[dt]).itemsize
            if len(raw) % size:
                raise Fail(f"{path}: tensor {tname} does not hold its shape {shape}")
            arr = np.frombuffer(raw, dtype=SAFETENSORS_TYPES[dt])
        else:
            raise Fail(f"{path}: tensor {tname} has the unsupported type {dt}")
        if arr.size != int(np.prod(shape, dtype=np.int64)):
            raise Fail(f"{path}: tensor {tname} does not hold its shape {shape}")
        arr = arr.reshape(shape)
        out[tname] = arr.astype(np.float32) if arr.dtype.kind == "f" else arr
    return out


def load_weights(path):
    import onnx
    from onnx import numpy_helper
    model = onnx.load(path)
    g = model.graph
    w = {i.name: numpy_helper.to_array(i).astype(np.float32) for i in g.initializer}
    # Linear layers under anonymous names: MatMul(x, W) followed by Add(., bias).
    producer = {o: n for n in g.node for o in n.output}
    for n in g.node:
        if n.op_type != "Add":
            continue
        bias = [i for i in n.input if i in w and i.endswith(".bias")]
        other = [i for i in n.input if i not in w]
        if len(bias) != 1 or len(other) != 1 or other[0] not in producer:
            continue
        mm = producer[other[0]]
        if mm.op_type != "MatMul":
            continue
        weights = [i for i in mm.input if i in w]
        name = bias[0][: -len(".bias")] + ".weight"
        if len(weights) == 1 and name not in w:
            w[name] = np.ascontiguousarray(w[weights[0]].T)
    return strip_prefixes(w)


def take(w, name, shape=None):
    if name not in w:
        raise Fail(f"the export has no tensor {name}")
    v = w[name]
    if shape is not None and tuple(v.shape) != tuple(shape):
        raise Fail(f"{name} has shape {tuple(v.shape)}, expected {tuple(shape)}")
    return v


# ---- tokenizers ----

def pair_template(tok):
    """(first marker, separator, whether the separator doubles between the
    segments) of the post-processor's pair form, or None without one."""
    pp = tok.get("post_processor") or {}
    if pp.get("type") == "Sequence":
        pp = next((q for q in pp.get("processors", []) if q.get("type") in
                   ("TemplateProcessing", "RobertaProcessing", "BertProcessing")), {})
    kind = pp.get("type")
    if kind in ("RobertaProcessing", "BertProcessing"):
        return pp["cls"][0], pp["sep"][0], kind == "RobertaProcessing"
    if kind != "TemplateProcessing":
        return None
    names = []
    for item in pp.get("pair", []):
        (k, v), = item.items()
        names.append(v["id"] if k == "SpecialToken" else "$" + v["id"])
    if len(names) == 5 and names[1] == "$A" and names[3] == "$B" and names[2] == names[4]:
        return names[0], names[2], False
    if len(names) == 6 and names[1] == "$A" and names[4] == "$B" and names[2] == names[3] == names[5]:
        return names[0], names[2], True
    raise Fail(f"the tokenizer's pair form {' '.join(names)} is not [first] A [sep] ([sep]) B [sep]")


def tokenizer_keys(path, kind, rows):
    tok = json.load(open(path, encoding="utf-8"))
    model = tok["model"]
    added = {a["content"]: a["id"] for a in tok.get("added_tokens", [])}
    special = {a["content"] for a in tok.get("added_tokens", []) if a.get("special")}
    template = pair_template(tok)
    kv = []
    types = None
    if model["type"] == "WordPiece":
        vocab = dict(model["vocab"])
        vocab.update(added)
        tokens = [None] * (max(vocab.values()) + 1)
        for t, i in vocab.items():
            tokens[i] = t
        norm = tok.get("normalizer") or {}
        lower = bool(norm.get("lowercase", False))
        ids = lambda t: vocab[t] if t in vocab else None
        bos, eos, unk = ids("[CLS]"), ids("[SEP]"), ids(model.get("unk_token", "[UNK]"))
        kv += [("tokenizer.ggml.model", KV_STR, "wordpiece"), ("tokenizer.ggml.lowercase", KV_BOOL, lower)]
        double = False
    elif model["type"] == "Unigram":
        pieces = model["vocab"]
        tokens = [p[0] for p in pieces]
        scores = [float(p[1]) for p in pieces]
        by_id = {i: t for t, i in added.items()}
        for i in range(len(tokens), max([rows] + [i + 1 for i in by_id])):
            tokens.append(by_id.get(i, f"[unused{i}]"))
            scores.append(0.0)
        index = {}
        for i, t in enumerate(tokens):
            index.setdefault(t, i)
        unk = model.get("unk_id", index.get("<unk>"))
        bos, eos = index.get("<s>"), index.get("</s>")
        types = [3 if t in special or i >= len(pieces) else 1 for i, t in enumerate(tokens)]
        if unk is not None:
            types[unk] = 2
        kv += [("tokenizer.ggml.model", KV_STR, "unigram"),
               ("tokenizer.ggml.scores", KV_ARR, (KV_F32, scores))]
        double = True
    elif model["type"] == "BPE":
        vocab = dict(model["vocab"])
        vocab.update(added)
        tokens = [None] * (max(vocab.values()) + 1)
        for t, i in vocab.items():
            tokens[i] = t
        merges = [m if isinstance(m, str) else " ".join(m) for m in model["merges"]]
        bos, eos = vocab.get("<|startoftext|>"), vocab.get("<|endoftext|>")
        unk = vocab.get(model.get("unk_token") or "<|endoftext|>")
        kv += [("tokenizer.ggml.model", KV_STR, "clip-bpe"), ("tokenizer.ggml.merges", KV_ARR, (KV_STR, merges))]
        double = False
    else:
        raise Fail(f"tokenizer model {model['type']} is not WordPiece, Unigram or BPE")
    if any(t is None for t in tokens):
        raise Fail("the tokenizer's ids are not contiguous")
    if len(tokens) > rows:
        raise Fail(f"the tokenizer has {len(tokens)} tokens, the embedding table {rows} rows")
    while len(tokens) < rows:  # rows the tokenizer never gives
        if types is not None:
            types.append(3)
        tokens.append(f"[unused{len(tokens)}]")
    if types is not None:
        kv.append(("tokenizer.ggml.token_type", KV_ARR, (KV_I32, types)))
    if kind.endswith("rerank") and template is not None:
        first, sep, two = template
        position = {t: i for i, t in reversed(list(enumerate(tokens)))}
        bos, eos = position.get(first), position.get(sep)
        # The library writes a DeBERTa pair with one separator, a SentencePiece
        # BERT-style pair with two, a WordPiece one with one.
        want = False if kind == "deberta-v2-rerank" else double
        if two != want:
            raise Fail(f"the tokenizer's pairs have {'two separators' if two else 'one separator'} between "
                       f"their segments; a {kind} file with this vocabulary is read with "
                       f"{'two' if want else 'one'}")
    if bos is None or eos is None or unk is None:
        raise Fail("the tokenizer lacks its begin, end or unknown token")
    kv += [("tokenizer.ggml.tokens", KV_ARR, (KV_STR, tokens)),
           ("tokenizer.ggml.bos_token_id", KV_U32, bos),
           ("tokenizer.ggml.eos_token_id", KV_U32, eos),
           ("tokenizer.ggml.unknown_token_id", KV_U32, unk)]
    return kv


# ---- the layouts ----

def bert_layout(w, cfg, kind):
    h, layers = cfg["hidden_size"], cfg["num_hidden_layers"]
    ff, heads = cfg["intermediate_size"], cfg["num_attention_heads"]
    t = {}
    t["token_embd.weight"] = take(w, "embeddings.word_embeddings.weight")
    pos = take(w, "embeddings.position_embeddings.weight")
    if cfg.get("model_type") in ("xlm-roberta", "roberta", "camembert"):
        # positions count from the padding id + 1
        pos = pos[cfg.get("pad_token_id", 1) + 1:]
    t["position_embd.weight"] = pos
    t["token_types.weight"] = take(w, "embeddings.token_type_embeddings.weight")
    t["token_embd_norm.weight"] = take(w, "embeddings.LayerNorm.weight", (h,))
    t["token_embd_norm.bias"] = take(w, "embeddings.LayerNorm.bias", (h,))
    parts = {"attn_q": "attention.self.query", "attn_k": "attention.self.key", "attn_v": "attention.self.value",
             "attn_output": "attention.output.dense", "ln1": "attention.output.LayerNorm",
             "ffn_up": "intermediate.dense", "ffn_down": "output.dense", "ln2": "output.LayerNorm"}
    for i in range(layers):
        for ours, theirs in parts.items():
            for s in ("weight", "bias"):
                t[f"blk.{i}.{ours}.{s}"] = take(w, f"encoder.layer.{i}.{theirs}.{s}")
    if kind == "bert-rerank":
        t["cls.pooler.weight"] = take(w, "pooler.dense.weight", (h, h))
        t["cls.pooler.bias"] = take(w, "pooler.dense.bias", (h,))
        t["cls.output.weight"] = take(w, "classifier.weight", (1, h))
        t["cls.output.bias"] = take(w, "classifier.bias", (1,))
    eps = float(cfg.get("layer_norm_eps", 1e-12))
    kv = [(f"{kind}.block_count", KV_U32, layers), (f"{kind}.embedding_length", KV_U32, h),
          (f"{kind}.attention.head_count", KV_U32, heads), (f"{kind}.feed_forward_length", KV_U32, ff),
          (f"{kind}.context_length", KV_U32, pos.shape[0]),
          (f"{kind}.token_type_count", KV_U32, t["token_types.weight"].shape[0]),
          (f"{kind}.attention.layer_norm_epsilon", KV_F32, eps)]
    return kv, t


def deberta_layout(w, cfg):
    kind = "deberta-v2-rerank"
    h, layers = cfg["hidden_size"], cfg["num_hidden_layers"]
    ff, heads = cfg["intermediate_size"], cfg["num_attention_heads"]
    if cfg.get("embedding_size", h) != h:
        raise Fail("an embedding width other than the hidden width (embed_proj) is not supported")
    if cfg.get("conv_kernel_size", 0):
        raise Fail("DeBERTa's convolution layer (conv_kernel_size) is not supported")
    if not cfg.get("relative_attention", False):
        raise Fail("a DeBERTa model without relative attention is not supported")
    if cfg.get("hidden_act", "gelu") != "gelu":
        raise Fail(f"the hidden activation {cfg['hidden_act']} is not gelu")
    act = cfg.get("pooler_hidden_act", "gelu")
    if act not in ("gelu", "tanh"):
        raise Fail(f"the pooler's activation {act} is not gelu or tanh")
    terms = cfg.get("pos_att_type") or []
    if isinstance(terms, str):
        terms = [x.strip() for x in terms.lower().split("|") if x.strip()]
    if any(x not in ("c2p", "p2c") for x in terms):
        raise Fail(f"the position terms {terms} are not c2p and p2c")
    context = cfg["max_position_embeddings"]
    max_rel = cfg.get("max_relative_positions", -1)
    if max_rel < 1:
        max_rel = context
    buckets = max(cfg.get("position_buckets", -1), 0)
    span = buckets if buckets > 0 else max_rel
    share = bool(cfg.get("share_att_key", False))
    norm_rel = "layer_norm" in [x.strip() for x in str(cfg.get("norm_rel_ebd", "none")).lower().split("|")]
    biased = bool(cfg.get("position_biased_input", True))
    type_count = int(cfg.get("type_vocab_size", 0))
    t = {}
    t["token_embd.weight"] = take(w, "embeddings.word_embeddings.weight")
    if biased:
        t["position_embd.weight"] = take(w, "embeddings.position_embeddings.weight", (context, h))
    if type_count > 0:
        t["token_types.weight"] = take(w, "embeddings.token_type_embeddings.weight", (type_count, h))
    t["token_embd_norm.weight"] = take(w, "embeddings.LayerNorm.weight", (h,))
    t["token_embd_norm.bias"] = take(w, "embeddings.LayerNorm.bias", (h,))
    rel = take(w, "encoder.rel_embeddings.weight")
    if rel.shape[0] < 2 * span or rel.shape[1] != h:
        raise Fail(f"encoder.rel_embeddings.weight has shape {rel.shape}, expected at least ({2 * span}, {h})")
    t["rel_embd.weight"] = rel[:2 * span]
    if norm_rel:
        t["rel_embd_norm.weight"] = take(w, "encoder.LayerNorm.weight", (h,))
        t["rel_embd_norm.bias"] = take(w, "encoder.LayerNorm.bias", (h,))
    parts = {"attn_q": "attention.self.query_proj", "attn_k": "attention.self.key_proj",
             "attn_v": "attention.self.value_proj", "attn_output": "attention.output.dense",
             "ln1": "attention.output.LayerNorm", "ffn_up": "intermediate.dense",
             "ffn_down": "output.dense", "ln2": "output.LayerNorm"}
    if not share:
        if "c2p" in terms:
            parts["attn_pos_k"] = "attention.self.pos_key_proj"
        if "p2c" in terms:
            parts["attn_pos_q"] = "attention.self.pos_query_proj"
    for i in range(layers):
        for ours, theirs in parts.items():
            for s in ("weight", "bias"):
                t[f"blk.{i}.{ours}.{s}"] = take(w, f"encoder.layer.{i}.{theirs}.{s}")
    pool = take(w, "pooler.dense.weight")
    if pool.ndim != 2 or pool.shape[1] != h:
        raise Fail(f"pooler.dense.weight has shape {pool.shape}, expected (width, {h})")
    t["cls.pooler.weight"] = pool
    t["cls.pooler.bias"] = take(w, "pooler.dense.bias", (pool.shape[0],))
    t["cls.output.weight"] = take(w, "classifier.weight")
    if t["cls.output.weight"].shape != (1, pool.shape[0]):
        raise Fail(f"the classifier has shape {t['cls.output.weight'].shape}: a reranker gives one logit")
    t["cls.output.bias"] = take(w, "classifier.bias", (1,))
    kv = [(f"{kind}.block_count", KV_U32, layers), (f"{kind}.embedding_length", KV_U32, h),
          (f"{kind}.attention.head_count", KV_U32, heads), (f"{kind}.feed_forward_length", KV_U32, ff),
          (f"{kind}.context_length", KV_U32, context), (f"{kind}.token_type_count", KV_U32, type_count),
          (f"{kind}.attention.layer_norm_epsilon", KV_F32, float(cfg.get("layer_norm_eps", 1e-7))),
          (f"{kind}.attention.position_buckets", KV_U32, buckets),
          (f"{kind}.attention.max_relative_positions", KV_U32, max_rel),
          (f"{kind}.attention.share_att_key", KV_BOOL, share),
          (f"{kind}.attention.pos_att_type", KV_STR, "|".join(terms)),
          (f"{kind}.pooler.activation", KV_STR, act)]
    return kv, t


def clip_blocks(w, prefix, layers):
    t = {}
    parts = {"attn_q": "self_attn.q_proj", "attn_k": "self_attn.k_proj", "attn_v": "self_attn.v_proj",
             "attn_output": "self_attn.out_proj", "ln1": "layer_norm1", "ffn_up": "mlp.fc1",
             "ffn_down": "mlp.fc2", "ln2": "layer_norm2"}
    for i in range(layers):
        for ours, theirs in parts.items():
            for s in ("weight", "bias"):
                t[f"blk.{i}.{ours}.{s}"] = take(w, f"{prefix}encoder.layers.{i}.{theirs}.{s}")
    return t


def clip_tower_kv(kind, cfg, proj):
    return [(f"{kind}.block_count", KV_U32, cfg["num_hidden_layers"]),
            (f"{kind}.embedding_length", KV_U32, cfg["hidden_size"]),
            (f"{kind}.attention.head_count", KV_U32, cfg["num_attention_heads"]),
            (f"{kind}.feed_forward_length", KV_U32, cfg["intermediate_size"]),
            (f"{kind}.projection_dim", KV_U32, proj),
            (f"{kind}.attention.layer_norm_epsilon", KV_F32, float(cfg.get("layer_norm_eps", 1e-5)))]


def clip_text_layout(w, cfg):
    tc = cfg.get("text_config", cfg)
    p = "text_model."
    t = clip_blocks(w, p, tc["num_hidden_layers"])
    t["t.token_embd.weight"] = take(w, p + "embeddings.token_embedding.weight")
    t["t.position_embd.weight"] = take(w, p + "embeddings.position_embedding.weight")
    t["t.final_ln.weight"] = take(w, p + "final_layer_norm.weight")
    t["t.final_ln.bias"] = take(w, p + "final_layer_norm.bias")
    t["t.proj.weight"] = take(w, "text_projection.weight")
    kv = clip_tower_kv("clip-text", tc, t["t.proj.weight"].shape[0])
    kv.append(("clip-text.context_length", KV_U32, t["t.position_embd.weight"].shape[0]))
    return kv, t


def clip_vision_layout(w, cfg):
    vc = cfg.get("vision_config", cfg)
    p = "vision_model."
    t = clip_blocks(w, p, vc["num_hidden_layers"])
    patch = take(w, p + "embeddings.patch_embedding.weight")
    t["v.patch_embd.weight"] = patch.reshape(patch.shape[0], -1)
    t["v.class_embd"] = take(w, p + "embeddings.class_embedding")
    t["v.position_embd.weight"] = take(w, p + "embeddings.position_embedding.weight")
    t["v.pre_ln.weight"] = take(w, p + "pre_layrnorm.weight")
    t["v.pre_ln.bias"] = take(w, p + "pre_layrnorm.bias")
    t["v.post_ln.weight"] = take(w, p + "post_layernorm.weight")
    t["v.post_ln.bias"] = take(w, p + "post_layernorm.bias")
    t["v.proj.weight"] = take(w, "visual_projection.weight")
    kv = clip_tower_kv("clip-vision", vc, t["v.proj.weight"].shape[0])
    kv += [("clip-vision.image_size", KV_U32, vc["image_size"]), ("clip-vision.patch_size", KV_U32, vc["patch_size"]),
           ("clip-vision.image_mean", KV_ARR, (KV_F32, [0.48145466, 0.4578275, 0.40821073])),
           ("clip-vision.image_std", KV_ARR, (KV_F32, [0.26862954, 0.26130258, 0.27577711]))]
    return kv, t


# ---- writing GGUF ----

def f16_bits(x):
    return np.asarray(x, dtype=np.float16)


def q8_0(a):
    """ggml's block_q8_0 as its reference quantizer writes it: per block of 32
    values the F16 scale d = max|x| / 127, then the 32 values x / d rounded
    half away from zero to int8, all in F32 arithmetic."""
    rows = np.ascontiguousarray(a, dtype=np.float32).reshape(-1, 32)
    amax = np.abs(rows).max(axis=1)
    d = amax / np.float32(127.0)
    inv = np.where(d > 0, np.float32(1.0) / np.where(d > 0, d, np.float32(1.0)), np.float32(0.0)).astype(np.float32)
    x = rows * inv[:, None]
    q = (np.trunc(x) + np.where(np.abs(x - np.trunc(x)) >= 0.5, np.sign(x), 0)).astype(np.int8)  # as roundf
    out = np.empty((rows.shape[0], 34), np.uint8)
    out[:, :2] = d.astype("<f2").view(np.uint8).reshape(-1, 2)
    out[:, 2:] = q.view(np.uint8)
    return out.tobytes()


def encode_tensor(name, a, want):
    a = np.ascontiguousarray(a, dtype=np.float32)
    matrix = a.ndim == 2 and not name.startswith(("v.position_embd", "v.class_embd"))
    if want == "q8_0" and matrix and a.shape[-1] % 32 == 0:
        return GGUF_Q8_0, q8_0(a)
    if want in ("f16", "q8_0") and matrix:
        return GGUF_F16, f16_bits(a).tobytes()
    return GGUF_F32, a.tobytes()


def gguf_string(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def gguf_value(t, v):
    if t == KV_U32:
        return struct.pack("<I", int(v))
    if t == KV_I32:
        return struct.pack("<i", int(v))
    if t == KV_F32:
        return struct.pack("<f", float(v))
    if t == KV_BOOL:
        return struct.pack("<?", bool(v))
    if t == KV_STR:
        return gguf_string(v)
    et, items = v
    return struct.pack("<IQ", et, len(items)) + b"".join(gguf_value(et, x) for x in items)


def write_gguf(path, arch, kv, tensors, want, keep_f32=()):
    """`want` f32, f16 or q8_0 for the matrices (2-D; Q8_0 where a row holds
    whole blocks of 32, F16 otherwise); `keep_f32`: names of matrices the
    reader takes in F32 only."""
    kv = [("general.architecture", KV_STR, arch), ("general.alignment", KV_U32, ALIGN)] + kv
    encoded = []
    for name, a in tensors.items():
        ty, data = encode_tensor(name, a, "f32" if name in keep_f32 else want)
        encoded.append((name, list(reversed(a.shape)), ty, data))
    head = b"GGUF" + struct.pack("<IQQ", 3, len(encoded), len(kv))
    for k, t, v in kv:
        head += gguf_string(k) + struct.pack("<I", t) + gguf_value(t, v)
    offset = 0
    blobs = []
    for name, ne, ty, data in encoded:
        head += gguf_string(name) + struct.pack("<I", len(ne)) + b"".join(struct.pack("<Q", n) for n in ne)
        head += struct.pack("<IQ", ty, offset)
        pad = (-len(data)) % ALIGN
        blobs.append(data + b"\0" * pad)
        offset += len(data) + pad
    head += b"\0" * ((-len(head)) % ALIGN)
    with open(path, "wb") as f:
        f.write(head)
        for b in blobs:
            f.write(b)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kind", required=True,
                    choices=["bert", "bert-rerank", "deberta-v2-rerank", "clip-text", "clip-vision"])
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--onnx")
    src.add_argument("--safetensors")
    ap.add_argument("--config", required=True)
    ap.add_argument("--tokenizer")
    ap.add_argument("--out", required=True)
    ap.add_argument("--type", default="q8_0", choices=["f32", "f16", "q8_0"])
    a = ap.parse_args(argv)
    try:
        cfg = json.load(open(a.config, encoding="utf-8"))
        w = load_weights(a.onnx) if a.onnx else strip_prefixes(read_safetensors(a.safetensors))
        if a.kind in ("bert", "bert-rerank"):
            kv, t = bert_layout(w, cfg, a.kind)
        elif a.kind == "deberta-v2-rerank":
            kv, t = deberta_layout(w, cfg)
        elif a.kind == "clip-text":
            kv, t = clip_text_layout(w, cfg)
        else:
            kv, t = clip_vision_layout(w, cfg)
        if a.kind != "clip-vision":
            if not a.tokenizer:
                raise Fail("a text model needs --tokenizer")
            rows = t["t.token_embd.weight" if a.kind == "clip-text" else "token_embd.weight"].shape[0]
            kv += tokenizer_keys(a.tokenizer, a.kind, rows)
        write_gguf(a.out, a.kind, kv, t, a.type)
    except (Fail, KeyError, OSError, ValueError) as e:
        print(f"convert_embedding_model: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
