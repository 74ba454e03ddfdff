#!/usr/bin/python3
"""A small BERT-style encoder exported as an ONNX file the way Hugging Face
exports name it (embeddings and norms under their module names; linear
layers as MatMul with an anonymous, transposed weight and Add with the named
bias), with its config.json and a WordPiece tokenizer.json, and the numpy
reference of one token sequence computed from the weights by role.

    make_onnx_export.py OUT_DIR IDS

Writes OUT_DIR/model.onnx, config.json, tokenizer.json and expected.f32.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_forward  # noqa: E402

H, HEADS, LAYERS, FF, POS, TYPES = 32, 4, 2, 64, 16, 2
VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "##s", "the", "cat", "."]


def main():
    out, ids = sys.argv[1], [int(v) for v in sys.argv[2].split(",")]
    rng = np.random.default_rng(7)
    r = lambda *s: (rng.uniform(-0.3, 0.3, s)).astype(np.float32)
    roles = {"word": r(len(VOCAB), H) * 3, "pos": r(POS, H), "type": r(TYPES, H),
             "eln_w": 1 + r(H), "eln_b": r(H), "layers": []}
    for _ in range(LAYERS):
        layer = {}
        for n, (i, o) in {"q": (H, H), "k": (H, H), "v": (H, H), "o": (H, H), "up": (H, FF), "down": (FF, H)}.items():
            layer[n] = (r(o, i), r(o))  # torch Linear: [out, in]
        layer["ln1"] = (1 + r(H), r(H))
        layer["ln2"] = (1 + r(H), r(H))
        roles["layers"].append(layer)

    inits, nodes = [], []
    named = lambda name, a: inits.append(numpy_helper.from_array(a, name))
    named("bert.embeddings.word_embeddings.weight", roles["word"])
    named("bert.embeddings.position_embeddings.weight", roles["pos"])
    named("bert.embeddings.token_type_embeddings.weight", roles["type"])
    named("bert.embeddings.LayerNorm.weight", roles["eln_w"])
    named("bert.embeddings.LayerNorm.bias", roles["eln_b"])
    counter = [0]

    def linear(module, w, b):
        counter[0] += 1
        wname = f"onnx::MatMul_{1000 + counter[0]}"
        named(wname, np.ascontiguousarray(w.T))  # exported as x @ W
        named(module + ".bias", b)
        nodes.append(helper.make_node("MatMul", ["x", wname], [f"mm{counter[0]}"]))
        nodes.append(helper.make_node("Add", [f"mm{counter[0]}", module + ".bias"], [f"y{counter[0]}"]))

    for i, layer in enumerate(roles["layers"]):
        p = f"bert.encoder.layer.{i}."
        for ours, theirs in {"q": "attention.self.query", "k": "attention.self.key", "v": "attention.self.value",
                             "o": "attention.output.dense", "up": "intermediate.dense",
                             "down": "output.dense"}.items():
            linear(p + theirs, *layer[ours])
        named(p + "attention.output.LayerNorm.weight", layer["ln1"][0])
        named(p + "attention.output.LayerNorm.bias", layer["ln1"][1])
        named(p + "output.LayerNorm.weight", layer["ln2"][0])
        named(p + "output.LayerNorm.bias", layer["ln2"][1])
    graph = helper.make_graph(nodes, "encoder", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, H])],
                              [helper.make_tensor_value_info(f"y{counter[0]}", TensorProto.FLOAT, None)], inits)
    onnx.save(helper.make_model(graph), os.path.join(out, "model.onnx"))
    json.dump({"model_type": "bert", "hidden_size": H, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
               "intermediate_size": FF, "max_position_embeddings": POS, "type_vocab_size": TYPES,
               "layer_norm_eps": 1e-12}, open(os.path.join(out, "config.json"), "w"))
    json.dump({"normalizer": {"type": "BertNormalizer", "lowercase": True},
               "added_tokens": [{"id": i, "content": t, "special": True} for i, t in enumerate(VOCAB[:4])],
               "model": {"type": "WordPiece", "unk_token": "[UNK]",
                         "vocab": {t: i for i, t in enumerate(VOCAB)}}},
              open(os.path.join(out, "tokenizer.json"), "w"))

    # The reference from the roles, in the reference pass's own names.
    t = {"token_embd.weight": roles["word"], "position_embd.weight": roles["pos"], "token_types.weight": roles["type"],
         "token_embd_norm.weight": roles["eln_w"], "token_embd_norm.bias": roles["eln_b"]}
    names = {"q": "attn_q", "k": "attn_k", "v": "attn_v", "o": "attn_output", "up": "ffn_up", "down": "ffn_down",
             "ln1": "ln1", "ln2": "ln2"}
    for i, layer in enumerate(roles["layers"]):
        for role, ours in names.items():
            t[f"blk.{i}.{ours}.weight"], t[f"blk.{i}.{ours}.bias"] = layer[role]
    t = {k: v.astype(np.float64) for k, v in t.items()}
    kv = {"bert.attention.head_count": HEADS, "bert.block_count": LAYERS, "bert.attention.layer_norm_epsilon": 1e-12}
    v = reference_forward.bert(kv, t, "bert", np.array(ids), np.zeros(len(ids), dtype=np.int64))
    np.asarray(v, dtype="<f4").tofile(os.path.join(out, "expected.f32"))


if __name__ == "__main__":
    main()
