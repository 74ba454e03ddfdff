#!/usr/bin/python3
"""A small DeBERTa-v2 cross-encoder in the layout its publisher ships
(DebertaV2ForSequenceClassification with one label, SentencePiece unigram
vocabulary), with random weights, and its scores by a numpy pass written
from the published model's structure: disentangled attention with the
relative positions bucketed logarithmically (in single precision, as the
model computes them), gathered by index for content-to-position and
position-to-content, the context pooler and the classifier.

    make_deberta_checkpoint.py OUT_DIR VARIANT PAIRS

VARIANT is "published" (the reranker's own configuration: shared keys,
both terms, position buckets, normalised relative embeddings, no absolute
positions or token types, GELU pooler) or "own-projections" (position
projections of their own, no buckets, absolute positions, two token types,
a tanh pooler), or "wide-table" (the published configuration with the
published model's table: 256 buckets over 512 positions, whose rows a long
pair reaches far out), or one of REFUSED (for the converter's refusals). PAIRS are token-id sequences, comma-separated, ";" between
pairs; the tokens after the first separator are typed 1.

Writes OUT_DIR/config.json, tokenizer.json, model.safetensors (written with
numpy: a JSON header and the raw tensors), model.onnx (the exporter's
naming: named embeddings, norms and biases; linear layers as MatMul with an
anonymous transposed weight and Add of the named bias; the classifier as
Gemm) and expected.f32 (one score per pair).
"""
import json
import math
import os
import struct
import sys

import numpy as np

H, HEADS, LAYERS, FF, POOL = 32, 4, 2, 64, 24
PIECES = [("[PAD]", 0.0), ("[CLS]", 0.0), ("[SEP]", 0.0), ("[UNK]", 0.0), ("\u2581hello", -2.0), ("\u2581world", -2.0),
          ("\u2581the", -1.5), ("\u2581cat", -2.5), ("\u2581sat", -2.5), ("\u2581on", -2.0), ("\u2581mat", -3.0),
          (".", -2.0), ("\u2581a", -2.0), ("\u2581dog", -3.0), ("s", -3.0), ("\u2581", -4.0)]
ROWS = 20  # the embedding table: the pieces, [MASK] and unused rows

VARIANTS = {
    "published": dict(share_att_key=True, pos_att_type="p2c|c2p", position_buckets=8, max_relative_positions=-1,
                      max_position_embeddings=16, norm_rel_ebd="layer_norm", position_biased_input=False,
                      type_vocab_size=0, pooler_hidden_act="gelu"),
    "own-projections": dict(share_att_key=False, pos_att_type=["c2p", "p2c"], position_buckets=-1,
                            max_relative_positions=6, max_position_embeddings=32, norm_rel_ebd="none",
                            position_biased_input=True, type_vocab_size=2, pooler_hidden_act="tanh"),
}
VARIANTS["wide-table"] = dict(VARIANTS["published"], position_buckets=256, max_position_embeddings=512)
# Checkpoints the library does not run (the converter refuses them).
REFUSED = {
    "two-labels": ("published", dict(id2label={"0": "LABEL_0", "1": "LABEL_1"})),
    "convolution": ("published", dict(conv_kernel_size=3)),
    "position-to-position": ("published", dict(pos_att_type="p2c|c2p|p2p")),
}


def config(variant):
    c = dict(model_type="deberta-v2", architectures=["DebertaV2ForSequenceClassification"], hidden_size=H,
             num_hidden_layers=LAYERS, num_attention_heads=HEADS, intermediate_size=FF, hidden_act="gelu",
             vocab_size=ROWS, layer_norm_eps=1e-7, relative_attention=True, pooler_hidden_size=POOL,
             pooler_dropout=0, id2label={"0": "LABEL_0"}, label2id={"LABEL_0": 0})
    base, extra = REFUSED.get(variant, (variant, {}))
    c.update(VARIANTS[base])
    c.update(extra)
    return c


def weights(cfg, rng):
    r = lambda *s: rng.uniform(-0.3, 0.3, s).astype(np.float32)  # noqa: E731
    w = {"deberta.embeddings.word_embeddings.weight": r(ROWS, H) * 3,
         "deberta.embeddings.LayerNorm.weight": 1 + r(H), "deberta.embeddings.LayerNorm.bias": r(H)}
    if cfg["position_biased_input"]:
        w["deberta.embeddings.position_embeddings.weight"] = r(cfg["max_position_embeddings"], H)
    if cfg["type_vocab_size"]:
        w["deberta.embeddings.token_type_embeddings.weight"] = r(cfg["type_vocab_size"], H)
    span = span_of(cfg)
    # The published table may hold more rows than the attention reads.
    w["deberta.encoder.rel_embeddings.weight"] = r(2 * span + 2, H) * 2
    if "layer_norm" in cfg["norm_rel_ebd"]:
        w["deberta.encoder.LayerNorm.weight"] = 1 + r(H)
        w["deberta.encoder.LayerNorm.bias"] = r(H)
    for i in range(LAYERS):
        p = f"deberta.encoder.layer.{i}."
        mods = {"attention.self.query_proj": (H, H), "attention.self.key_proj": (H, H),
                "attention.self.value_proj": (H, H), "attention.output.dense": (H, H),
                "intermediate.dense": (FF, H), "output.dense": (H, FF)}
        if not cfg["share_att_key"]:
            mods["attention.self.pos_key_proj"] = (H, H)
            mods["attention.self.pos_query_proj"] = (H, H)
        for m, shape in mods.items():
            w[p + m + ".weight"] = r(*shape)
            w[p + m + ".bias"] = r(shape[0])
        for m in ("attention.output.LayerNorm", "output.LayerNorm"):
            w[p + m + ".weight"] = 1 + r(H)
            w[p + m + ".bias"] = r(H)
    w["pooler.dense.weight"] = r(POOL, H)
    w["pooler.dense.bias"] = r(POOL)
    labels = len(cfg["id2label"])
    w["classifier.weight"] = r(labels, POOL)
    w["classifier.bias"] = r(labels)
    return w


def span_of(cfg):
    max_rel = cfg["max_relative_positions"]
    if max_rel < 1:
        max_rel = cfg["max_position_embeddings"]
    return cfg["position_buckets"] if cfg["position_buckets"] > 0 else max_rel


def terms_of(cfg):
    t = cfg["pos_att_type"]
    return [x.strip() for x in t.lower().split("|")] if isinstance(t, str) else list(t)


# ---- the published structure in numpy ----

def log_bucket_position(relative_pos, bucket_size, max_position):
    sign = np.sign(relative_pos)
    mid = bucket_size // 2
    abs_pos = np.where((relative_pos < mid) & (relative_pos > -mid), mid - 1, np.abs(relative_pos))
    ratio = np.log((abs_pos / np.float32(mid)).astype(np.float32)) / np.log(np.float32((max_position - 1) / mid))
    log_pos = np.ceil(ratio.astype(np.float32) * np.float32(mid - 1)) + mid
    return np.where(abs_pos <= mid, relative_pos, log_pos * sign).astype(np.int64)


def build_relative_position(q, k, bucket_size, max_position):
    rel = np.arange(q)[:, None] - np.arange(k)[None, :]
    if bucket_size > 0 and max_position > 0:
        rel = log_bucket_position(rel, bucket_size, max_position)
    return rel


def layer_norm(x, w, b, eps):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def score(w, cfg, ids, types):
    w = {k: v.astype(np.float64) for k, v in w.items()}
    lin = lambda x, m: x @ w[m + ".weight"].T + w[m + ".bias"]  # noqa: E731
    eps = cfg["layer_norm_eps"]
    n = len(ids)
    d = H // HEADS
    x = w["deberta.embeddings.word_embeddings.weight"][ids]
    if cfg["position_biased_input"]:
        x = x + w["deberta.embeddings.position_embeddings.weight"][np.arange(n)]
    if cfg["type_vocab_size"]:
        x = x + w["deberta.embeddings.token_type_embeddings.weight"][types]
    x = layer_norm(x, w["deberta.embeddings.LayerNorm.weight"], w["deberta.embeddings.LayerNorm.bias"], eps)
    rel_emb = w["deberta.encoder.rel_embeddings.weight"]
    if "layer_norm" in cfg["norm_rel_ebd"]:
        rel_emb = layer_norm(rel_emb, w["deberta.encoder.LayerNorm.weight"], w["deberta.encoder.LayerNorm.bias"], eps)
    max_rel = cfg["max_relative_positions"]
    if max_rel < 1:
        max_rel = cfg["max_position_embeddings"]
    buckets = cfg["position_buckets"]
    relative_pos = build_relative_position(n, n, buckets, max_rel)
    att_span = span_of(cfg)
    rel_emb = rel_emb[0:att_span * 2]
    terms = [t for t in terms_of(cfg) if t in ("c2p", "p2c")]
    heads = lambda t: t.reshape(t.shape[0], HEADS, d).transpose(1, 0, 2)  # noqa: E731
    for i in range(LAYERS):
        p = f"deberta.encoder.layer.{i}.attention.self."
        q, k, v = heads(lin(x, p + "query_proj")), heads(lin(x, p + "key_proj")), heads(lin(x, p + "value_proj"))
        scale = math.sqrt(d * (1 + len(terms)))
        s = q @ k.transpose(0, 2, 1) / scale
        if cfg["share_att_key"]:
            pos_q, pos_k = heads(lin(rel_emb, p + "query_proj")), heads(lin(rel_emb, p + "key_proj"))
        else:
            pos_q, pos_k = heads(lin(rel_emb, p + "pos_query_proj")), heads(lin(rel_emb, p + "pos_key_proj"))
        if "c2p" in terms:
            c2p_pos = np.clip(relative_pos + att_span, 0, att_span * 2 - 1)
            c2p = np.take_along_axis(q @ pos_k.transpose(0, 2, 1), np.broadcast_to(c2p_pos, (HEADS, n, n)), axis=-1)
            s = s + c2p / scale
        if "p2c" in terms:
            p2c_pos = np.clip(-relative_pos + att_span, 0, att_span * 2 - 1)
            p2c = np.take_along_axis(k @ pos_q.transpose(0, 2, 1), np.broadcast_to(p2c_pos, (HEADS, n, n)), axis=-1)
            s = s + p2c.transpose(0, 2, 1) / scale
        ctx = (softmax(s) @ v).transpose(1, 0, 2).reshape(n, H)
        p = f"deberta.encoder.layer.{i}."
        a = layer_norm(lin(ctx, p + "attention.output.dense") + x, w[p + "attention.output.LayerNorm.weight"],
                       w[p + "attention.output.LayerNorm.bias"], eps)
        f = lin(gelu(lin(a, p + "intermediate.dense")), p + "output.dense")
        x = layer_norm(f + a, w[p + "output.LayerNorm.weight"], w[p + "output.LayerNorm.bias"], eps)
    pooled = lin(x[0], "pooler.dense")
    pooled = gelu(pooled) if cfg["pooler_hidden_act"] == "gelu" else np.tanh(pooled)
    return lin(pooled, "classifier")[0]  # the first label's logit


# ---- the files ----

def write_safetensors(path, tensors):
    header, blobs, at = {}, [], 0
    for name, a in tensors.items():
        raw = np.ascontiguousarray(a, dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(a.shape), "data_offsets": [at, at + len(raw)]}
        blobs.append(raw)
        at += len(raw)
    head = json.dumps(header).encode("utf-8")
    head += b" " * ((-len(head)) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(head)) + head + b"".join(blobs))


def write_onnx(path, w, cfg):
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    inits, nodes, count = [], [], [0]
    named = lambda name, a: inits.append(numpy_helper.from_array(np.asarray(a, np.float32), name))  # noqa: E731

    def linear(x, module):
        count[0] += 1
        wname = f"onnx::MatMul_{2000 + count[0]}"
        named(wname, np.ascontiguousarray(w[module + ".weight"].T))
        nodes.append(helper.make_node("MatMul", [x, wname], [f"/mm_{count[0]}"]))
        nodes.append(helper.make_node("Add", [f"/mm_{count[0]}", module + ".bias"], [f"/lin_{count[0]}"]))
        return wname

    biases = set()
    for name, a in w.items():
        linear_weight = name.endswith(".weight") and name[:-len(".weight")] + ".bias" in w and a.ndim == 2 \
            and "embeddings" not in name and name != "classifier.weight"
        if not linear_weight:
            named(name, a)
    for i in range(LAYERS):
        p = f"deberta.encoder.layer.{i}."
        for m in ("attention.self.query_proj", "attention.self.key_proj", "attention.self.value_proj",
                  "attention.output.dense", "intermediate.dense", "output.dense", "attention.self.pos_key_proj",
                  "attention.self.pos_query_proj"):
            if p + m + ".weight" not in w:
                continue
            wname = linear("hidden", p + m)
            if cfg["share_att_key"] and m in ("attention.self.query_proj", "attention.self.key_proj"):
                # the relative embeddings through the same projection
                count[0] += 1
                nodes.append(helper.make_node("MatMul", ["rel", wname], [f"/mm_{count[0]}"]))
                nodes.append(helper.make_node("Add", [f"/mm_{count[0]}", p + m + ".bias"], [f"/lin_{count[0]}"]))
            biases.add(p + m + ".bias")
    linear("pooled", "pooler.dense")
    nodes.append(helper.make_node("Gemm", ["pooled", "classifier.weight", "classifier.bias"], ["logits"], transB=1))
    graph = helper.make_graph(nodes, "deberta", [helper.make_tensor_value_info("hidden", TensorProto.FLOAT, [1, H]),
                                                 helper.make_tensor_value_info("rel", TensorProto.FLOAT, [1, H]),
                                                 helper.make_tensor_value_info("pooled", TensorProto.FLOAT, [1, H])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1])], inits)
    onnx.save(helper.make_model(graph), path)


def tokenizer():
    return {"version": "1.0",
            "added_tokens": [{"id": i, "content": t, "special": True} for i, t in
                             [(0, "[PAD]"), (1, "[CLS]"), (2, "[SEP]"), (3, "[UNK]"), (len(PIECES), "[MASK]")]],
            "normalizer": {"type": "Sequence", "normalizers": [{"type": "Strip", "strip_left": True,
                                                                 "strip_right": True}]},
            "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
            "post_processor": {"type": "TemplateProcessing",
                               "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                          {"Sequence": {"id": "A", "type_id": 0}},
                                          {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                               "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                        {"Sequence": {"id": "A", "type_id": 0}},
                                        {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                                        {"Sequence": {"id": "B", "type_id": 1}},
                                        {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
                               "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [1], "tokens": ["[CLS]"]},
                                                  "[SEP]": {"id": "[SEP]", "ids": [2], "tokens": ["[SEP]"]}}},
            "model": {"type": "Unigram", "unk_id": 3, "vocab": [[t, s] for t, s in PIECES]}}


def main():
    out, variant, pairs = sys.argv[1], sys.argv[2], sys.argv[3]
    cfg = config(variant)
    w = weights(cfg, np.random.default_rng(23))
    json.dump(cfg, open(os.path.join(out, "config.json"), "w"))
    json.dump(tokenizer(), open(os.path.join(out, "tokenizer.json"), "w"), ensure_ascii=False)
    write_safetensors(os.path.join(out, "model.safetensors"), w)
    write_onnx(os.path.join(out, "model.onnx"), w, cfg)
    scores = []
    for pair in pairs.split(";"):
        ids = np.array([int(v) for v in pair.split(",")])
        sep = int(np.argmax(ids == 2))
        types = (np.arange(len(ids)) > sep).astype(np.int64)
        scores.append(score(w, cfg, ids, types))
    np.asarray(scores, dtype="<f4").tofile(os.path.join(out, "expected.f32"))


if __name__ == "__main__":
    main()
