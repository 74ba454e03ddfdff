#!/usr/bin/python3
"""A tiny random LFM2-VL checkpoint in the publisher's layout (Hugging
Face's Lfm2VlForConditionalGeneration: config.json, model.safetensors with
the module names as they are, a byte-level BPE tokenizer.json), and a numpy
pass over that checkpoint, in double precision, written from the published
modules: the LFM2 language model (RMS norms, gated short convolutions whose
in_proj gives B, C, x, grouped-query attention with q/k layer norms and
half-split rotary positions, SwiGLU w2(silu(w1 x) * w3 x), embedding_norm
last, the head tied to the token table) and the SigLIP2 vision tower
(patches flattened row, column, channel through a linear layer, a learned
2 x 2 position grid scaled bilinearly to the image's patches, pre-norm
layers with tanh GELU, post layer norm) with the projector (the pixel
unshuffle of the published code, layer norm, linear_1, GELU, linear_2).

    make_vl_checkpoint.py DIR [PIXELS SIDE IDS]

writes the checkpoint into DIR and, given a frame and ids, the numpy pass's
projected rows of the frame (DIR/rows.f32) and its logits after every id
(DIR/logits.f32), float32 values row after row. PIXELS is a file of
SIDE*SIDE*3 bytes (RGB rows, top first); IDS are comma-separated.
"""
import json
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_deberta_checkpoint import write_safetensors  # noqa: E402
from reference_forward import gelu_erf, layer_norm, softmax  # noqa: E402

D, HEADS, KV_HEADS, FF, CONV_L = 32, 4, 2, 48, 3
LAYER_TYPES = ["conv", "full_attention", "conv", "full_attention"]
VH, V_HEADS, V_LAYERS, V_FF, PATCH, GRID = 16, 2, 2, 32, 7, 2
PROJ_HIDDEN, FACTOR = 24, 2
SPECIALS = ["<|startoftext|>", "<|im_start|>", "<|im_end|>", "<|image_start|>", "<|image_end|>"]
MERGES = [("h", "e"), ("l", "l"), ("he", "ll")]
ROWS = 256 + len(MERGES) + len(SPECIALS) + 3  # three unused rows at the end


def byte_table():
    """GPT-2's byte to printable character table."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars, n = {}, 0
    for b in range(256):
        if b in keep:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + n)
            n += 1
    return chars


def config():
    return {
        "architectures": ["Lfm2VlForConditionalGeneration"], "model_type": "lfm2-vl", "downsample_factor": FACTOR,
        "projector_hidden_act": "gelu", "projector_hidden_size": PROJ_HIDDEN, "image_token_index": 396,
        "tie_word_embeddings": True,
        "text_config": {"model_type": "lfm2", "hidden_size": D, "intermediate_size": FF, "num_attention_heads": HEADS,
                        "num_key_value_heads": KV_HEADS, "num_hidden_layers": len(LAYER_TYPES),
                        "layer_types": LAYER_TYPES, "conv_L_cache": CONV_L, "conv_bias": False, "norm_eps": 1e-5,
                        "rope_theta": 1000000.0, "max_position_embeddings": 128000, "vocab_size": ROWS,
                        "bos_token_id": 256 + len(MERGES), "eos_token_id": 256 + len(MERGES) + 2,
                        "tie_embedding": True},
        "vision_config": {"model_type": "siglip2_vision_model", "hidden_size": VH, "intermediate_size": V_FF,
                          "num_attention_heads": V_HEADS, "num_hidden_layers": V_LAYERS, "num_channels": 3,
                          "patch_size": PATCH, "num_patches": GRID * GRID, "layer_norm_eps": 1e-6,
                          "hidden_act": "gelu_pytorch_tanh", "vision_use_head": False},
    }


def weights(rng):
    u = lambda *shape, s=0.3: rng.uniform(-s, s, shape)  # noqa: E731
    w = {"model.language_model.embed_tokens.weight": u(ROWS, D, s=0.5),
         "model.language_model.embedding_norm.weight": 1 + u(D, s=0.2)}
    hd = D // HEADS
    for i, kind in enumerate(LAYER_TYPES):
        p = f"model.language_model.layers.{i}."
        w[p + "operator_norm.weight"] = 1 + u(D, s=0.2)
        w[p + "ffn_norm.weight"] = 1 + u(D, s=0.2)
        w[p + "feed_forward.w1.weight"] = u(FF, D, s=0.25)
        w[p + "feed_forward.w3.weight"] = u(FF, D, s=0.25)
        w[p + "feed_forward.w2.weight"] = u(D, FF, s=0.2)
        if kind == "conv":
            w[p + "conv.in_proj.weight"] = u(3 * D, D, s=0.3)
            w[p + "conv.conv.weight"] = u(D, 1, CONV_L, s=0.6)
            w[p + "conv.out_proj.weight"] = u(D, D, s=0.3)
        else:
            a = p + "self_attn."
            w[a + "q_proj.weight"] = u(D, D)
            w[a + "k_proj.weight"] = u(KV_HEADS * hd, D)
            w[a + "v_proj.weight"] = u(KV_HEADS * hd, D)
            w[a + "out_proj.weight"] = u(D, D)
            w[a + "q_layernorm.weight"] = 1 + u(hd, s=0.2)
            w[a + "k_layernorm.weight"] = 1 + u(hd, s=0.2)
    v = "model.vision_tower.vision_model."
    w[v + "embeddings.patch_embedding.weight"] = u(VH, PATCH * PATCH * 3, s=0.1)
    w[v + "embeddings.patch_embedding.bias"] = u(VH, s=0.1)
    w[v + "embeddings.position_embedding.weight"] = u(GRID * GRID, VH, s=0.5)
    for i in range(V_LAYERS):
        p = f"{v}encoder.layers.{i}."
        for n, (o, c) in {"self_attn.q_proj": (VH, VH), "self_attn.k_proj": (VH, VH), "self_attn.v_proj": (VH, VH),
                          "self_attn.out_proj": (VH, VH), "mlp.fc1": (V_FF, VH), "mlp.fc2": (VH, V_FF)}.items():
            w[p + n + ".weight"] = u(o, c, s=0.4)
            w[p + n + ".bias"] = u(o, s=0.1)
        for n in ("layer_norm1", "layer_norm2"):
            w[p + n + ".weight"] = 1 + u(VH, s=0.2)
            w[p + n + ".bias"] = u(VH, s=0.1)
    w[v + "post_layernorm.weight"] = 1 + u(VH, s=0.2)
    w[v + "post_layernorm.bias"] = u(VH, s=0.1)
    wide = VH * FACTOR * FACTOR
    m = "model.multi_modal_projector."
    w[m + "layer_norm.weight"] = 1 + u(wide, s=0.2)
    w[m + "layer_norm.bias"] = u(wide, s=0.1)
    w[m + "linear_1.weight"] = u(PROJ_HIDDEN, wide, s=0.3)
    w[m + "linear_1.bias"] = u(PROJ_HIDDEN, s=0.1)
    w[m + "linear_2.weight"] = u(D, PROJ_HIDDEN, s=0.3)
    w[m + "linear_2.bias"] = u(D, s=0.1)
    return {k: np.asarray(a, np.float32) for k, a in w.items()}


def tokenizer():
    chars = byte_table()
    vocab = {chars[b]: b for b in range(256)}
    for i, (a, b) in enumerate(MERGES):
        vocab[a + b] = 256 + i
    added = [{"id": 256 + len(MERGES) + i, "content": t, "special": True, "single_word": False, "lstrip": False,
              "rstrip": False, "normalized": False} for i, t in enumerate(SPECIALS)]
    return {"version": "1.0", "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False, "byte_fallback": False,
                      "vocab": vocab, "merges": [[a, b] for a, b in MERGES]}}


def load(d):
    from_file = {}
    data = open(os.path.join(d, "model.safetensors"), "rb").read()
    (n,) = struct.unpack_from("<Q", data, 0)
    header = json.loads(data[8:8 + n])
    for name, info in header.items():
        a, b = info["data_offsets"]
        from_file[name] = np.frombuffer(data[8 + n + a:8 + n + b], "<f4").reshape(info["shape"]).astype(np.float64)
    return from_file


# ---- the numpy pass ----

def rms(x, w, eps=1e-5):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def rotate_half(x):
    h = x.shape[-1] // 2
    return np.concatenate([-x[..., h:], x[..., :h]], axis=-1)


def language(w, ids):
    p0 = "model.language_model."
    emb = w[p0 + "embed_tokens.weight"]
    x = emb[ids]
    n = len(ids)
    hd = D // HEADS
    inv = 1e6 ** (-np.arange(0, hd, 2) / hd)
    ang = np.arange(n)[:, None] * inv[None, :]
    cos = np.cos(np.concatenate([ang, ang], axis=-1))[:, None, :]
    sin = np.sin(np.concatenate([ang, ang], axis=-1))[:, None, :]
    for i, kind in enumerate(LAYER_TYPES):
        p = f"{p0}layers.{i}."
        h = rms(x, w[p + "operator_norm.weight"])
        if kind == "conv":
            bcx = (h @ w[p + "conv.in_proj.weight"].T).T  # [3D, T]
            b, c, xx = bcx[:D], bcx[D:2 * D], bcx[2 * D:]
            bx = np.concatenate([np.zeros((D, CONV_L - 1)), b * xx], axis=1)
            k = w[p + "conv.conv.weight"][:, 0, :]
            conv = np.stack([(bx[:, t:t + CONV_L] * k).sum(axis=1) for t in range(n)], axis=1)
            out = (c * conv).T @ w[p + "conv.out_proj.weight"].T
        else:
            a = p + "self_attn."
            q = rms((h @ w[a + "q_proj.weight"].T).reshape(n, HEADS, hd), w[a + "q_layernorm.weight"])
            k = rms((h @ w[a + "k_proj.weight"].T).reshape(n, KV_HEADS, hd), w[a + "k_layernorm.weight"])
            v = (h @ w[a + "v_proj.weight"].T).reshape(n, KV_HEADS, hd)
            q, k = q * cos + rotate_half(q) * sin, k * cos + rotate_half(k) * sin
            rep = HEADS // KV_HEADS
            k, v = np.repeat(k, rep, axis=1), np.repeat(v, rep, axis=1)
            s = np.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd) + np.triu(np.full((n, n), -np.inf), 1)
            o = np.einsum("hqk,khd->qhd", softmax(s), v).reshape(n, D)
            out = o @ w[a + "out_proj.weight"].T
        x = x + out
        h = rms(x, w[p + "ffn_norm.weight"])
        g = h @ w[p + "feed_forward.w1.weight"].T
        x = x + ((g / (1 + np.exp(-g))) * (h @ w[p + "feed_forward.w3.weight"].T)) @ w[p + "feed_forward.w2.weight"].T
    return rms(x, w[p0 + "embedding_norm.weight"]) @ emb.T


def linear(x, w, name):
    return x @ w[name + ".weight"].T + w[name + ".bias"]


def bilinear(grid, side):
    """F.interpolate(mode="bilinear", align_corners=False) of [g, g, H]."""
    g = grid.shape[0]
    out = np.zeros((side, side, grid.shape[2]))
    for y in range(side):
        for x in range(side):
            fy = max((y + 0.5) * g / side - 0.5, 0.0)
            fx = max((x + 0.5) * g / side - 0.5, 0.0)
            y0, x0 = int(fy), int(fx)
            y1, x1 = min(y0 + 1, g - 1), min(x0 + 1, g - 1)
            ay, ax = fy - y0, fx - x0
            out[y, x] = (1 - ay) * ((1 - ax) * grid[y0, x0] + ax * grid[y0, x1]) + \
                ay * ((1 - ax) * grid[y1, x0] + ax * grid[y1, x1])
    return out


def vision(w, pixels, side):
    v = "model.vision_tower.vision_model."
    img = (np.frombuffer(pixels, np.uint8).reshape(side, side, 3) / 255.0 - 0.5) / 0.5
    g = side // PATCH
    patches = img.reshape(g, PATCH, g, PATCH, 3).transpose(0, 2, 1, 3, 4).reshape(g * g, -1)  # row, column, channel
    pos = bilinear(w[v + "embeddings.position_embedding.weight"].reshape(GRID, GRID, VH), g).reshape(g * g, VH)
    x = linear(patches, w, v + "embeddings.patch_embedding") + pos
    hd = VH // V_HEADS
    for i in range(V_LAYERS):
        p = f"{v}encoder.layers.{i}."
        h = layer_norm(x, w[p + "layer_norm1.weight"], w[p + "layer_norm1.bias"], 1e-6)
        q, k, vv = (linear(h, w, p + f"self_attn.{n}_proj").reshape(-1, V_HEADS, hd) for n in "qkv")
        a = softmax(np.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd))
        x = x + linear(np.einsum("hqk,khd->qhd", a, vv).reshape(-1, VH), w, p + "self_attn.out_proj")
        h = layer_norm(x, w[p + "layer_norm2.weight"], w[p + "layer_norm2.bias"], 1e-6)
        f = linear(h, w, p + "mlp.fc1")
        f = 0.5 * f * (1 + np.tanh(math.sqrt(2 / math.pi) * (f + 0.044715 * f ** 3)))
        x = x + linear(f, w, p + "mlp.fc2")
    x = layer_norm(x, w[v + "post_layernorm.weight"], w[v + "post_layernorm.bias"], 1e-6)
    # the published pixel unshuffle, on [1, rows, columns, channels]
    s = FACTOR
    hs = x.reshape(1, g, g, VH)
    b_, wd, ht, c = hs.shape
    hs = hs.reshape(b_, wd, ht // s, c * s).transpose(0, 2, 1, 3)
    hs = hs.reshape(b_, ht // s, wd // s, c * s * s).transpose(0, 2, 1, 3).reshape(-1, c * s * s)
    m = "model.multi_modal_projector."
    hs = layer_norm(hs, w[m + "layer_norm.weight"], w[m + "layer_norm.bias"], 1e-5)
    hs = linear(hs, w, m + "linear_1")
    return linear(gelu_erf(hs), w, m + "linear_2")


def main():
    d = sys.argv[1]
    rng = np.random.default_rng(2024)
    write_safetensors(os.path.join(d, "model.safetensors"), weights(rng))
    json.dump(config(), open(os.path.join(d, "config.json"), "w"))
    json.dump(tokenizer(), open(os.path.join(d, "tokenizer.json"), "w", encoding="utf-8"), ensure_ascii=False)
    if len(sys.argv) == 5:
        w = load(d)
        rows = vision(w, open(sys.argv[2], "rb").read(), int(sys.argv[3]))
        np.asarray(rows, dtype="<f4").tofile(os.path.join(d, "rows.f32"))
        logits = language(w, np.array([int(v) for v in sys.argv[4].split(",")]))
        np.asarray(logits, dtype="<f4").tofile(os.path.join(d, "logits.f32"))


if __name__ == "__main__":
    main()
