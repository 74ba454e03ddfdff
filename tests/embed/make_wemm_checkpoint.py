#!/usr/bin/python3
"""A tiny random WeMM-Embedding checkpoint in the publisher's layout (Hugging
Face's Qwen3_5ForConditionalGeneration: config.json with its text_config,
model.safetensors under model.language_model.*, a byte-level BPE
tokenizer.json with the <embedding> token, chat_template.jinja), and a numpy
pass over it in double precision, written from the published structure of
the Qwen3.5 language model:

- pre-norm layers, zero-centred RMS norms (x / rms * (1 + w));
- Gated DeltaNet layers: fused q|k|v projection, causal depthwise
  convolution of 4 taps with SiLU, L2-normalised q and k (q scaled by
  1/sqrt(d_k)), beta = sigmoid(b), g = -exp(A_log) softplus(a + dt_bias),
  the delta rule per value head (value head h reads key head h / (Hv/Hk)),
  the gated RMS norm (plain weight, times SiLU(z)), out_proj. The rule is
  computed both token by token and in chunks (the UT form); both agree;
- gated full attention: q_proj rows per head [query | gate], q/k norms
  before the rotary positions, rotate-half on the first rotary_dim channels,
  frequency slot f on axis H when f % 3 == 1 and f < 3 sH, W when f % 3 == 2
  and f < 3 sW, else T; grouped keys (query head i reads kv head i / (H/Hkv)),
  causal softmax, sigmoid gate before o_proj;
- SwiGLU MLP; the final norm; the embedding is the last row, unit length,
  its first `dim` values renormalised.

    make_wemm_checkpoint.py DIR                      the checkpoint
    make_wemm_checkpoint.py DIR rows N SEED          DIR/rows.f32, DIR/pos.i32, DIR/hidden.f32
    make_wemm_checkpoint.py DIR text "TEXT" DIM      DIR/ids.i32, DIR/embedding.f32
"""
import json
import math
import os
import re
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_deberta_checkpoint import write_safetensors  # noqa: E402
from make_vl_checkpoint import byte_table  # noqa: E402
from wemm_picture_reference import prepare  # noqa: E402

D, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FF = 64, 4, 4, 2, 32, 96
ROT_FACTOR, SECTION, THETA, EPS = 0.25, [2, 1, 1], 10000.0, 1e-6
HK, HV, DK, DV, CONV = 2, 4, 16, 16, 4
CHUNK = 16
V_DEPTH, V_D, V_HEADS, V_FF, PATCH, T_PATCH, MERGE, POS_SIDE = 2, 32, 2, 64, 4, 2, 2, 4
MERGES = [("h", "e"), ("l", "l"), ("he", "ll"), ("Ġ", "w"), ("o", "r")]
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|vision_start|>", "<|vision_end|>", "<|image_pad|>",
            "<|video_pad|>", "<embedding>"]
ROWS = 256 + len(MERGES) + len(SPECIALS) + 2  # two unused rows at the end
PREFIX = "model.language_model."
LAYER_TYPES = ["full_attention" if (i + 1) % 4 == 0 else "linear_attention" for i in range(LAYERS)]


def vocab():
    table = byte_table()
    v = {table[b]: i for i, b in enumerate(sorted(table, key=lambda b: ord(table[b])))}
    for a, b in MERGES:
        v[a + b] = len(v)
    return v


def special_id(name):
    return 256 + len(MERGES) + SPECIALS.index(name)


def config():
    return {
        "architectures": ["Qwen3_5ForConditionalGeneration"], "model_type": "qwen3_5",
        "image_token_id": special_id("<|image_pad|>"), "video_token_id": special_id("<|video_pad|>"),
        "vision_start_token_id": special_id("<|vision_start|>"), "vision_end_token_id": special_id("<|vision_end|>"),
        "tie_word_embeddings": True,
        "vision_config": {
            "model_type": "qwen3_5_vision", "depth": V_DEPTH, "hidden_size": V_D, "hidden_act": "gelu_pytorch_tanh",
            "intermediate_size": V_FF, "num_heads": V_HEADS, "in_channels": 3, "patch_size": PATCH,
            "temporal_patch_size": T_PATCH, "spatial_merge_size": MERGE, "out_hidden_size": D,
            "num_position_embeddings": POS_SIDE * POS_SIDE,
        },
        "text_config": {
            "model_type": "qwen3_5_text", "vocab_size": ROWS, "hidden_size": D, "intermediate_size": FF,
            "num_hidden_layers": LAYERS, "num_attention_heads": HEADS, "num_key_value_heads": KV_HEADS,
            "head_dim": HEAD_DIM, "hidden_act": "silu", "rms_norm_eps": EPS, "layer_types": LAYER_TYPES,
            "linear_conv_kernel_dim": CONV, "linear_key_head_dim": DK, "linear_value_head_dim": DV,
            "linear_num_key_heads": HK, "linear_num_value_heads": HV, "attention_bias": False,
            "max_position_embeddings": 4096, "tie_word_embeddings": True, "attn_output_gate": True,
            "rope_parameters": {"rope_type": "default", "rope_theta": THETA, "partial_rotary_factor": ROT_FACTOR,
                                "mrope_section": SECTION, "mrope_interleaved": True},
        },
    }


def weights(seed=11):
    rng = np.random.default_rng(seed)
    r = lambda *s, scale=0.2: (rng.standard_normal(s) * scale).astype(np.float32)  # noqa: E731
    w = {PREFIX + "embed_tokens.weight": r(ROWS, D, scale=0.5), PREFIX + "norm.weight": r(D, scale=0.1)}
    key_dim, value_dim = HK * DK, HV * DV
    for i, kind in enumerate(LAYER_TYPES):
        p = f"{PREFIX}layers.{i}."
        w[p + "input_layernorm.weight"] = r(D, scale=0.1)
        w[p + "post_attention_layernorm.weight"] = r(D, scale=0.1)
        w[p + "mlp.gate_proj.weight"] = r(FF, D)
        w[p + "mlp.up_proj.weight"] = r(FF, D)
        w[p + "mlp.down_proj.weight"] = r(D, FF)
        if kind == "linear_attention":
            a = p + "linear_attn."
            w[a + "in_proj_qkv.weight"] = r(2 * key_dim + value_dim, D)
            w[a + "in_proj_z.weight"] = r(value_dim, D)
            w[a + "in_proj_b.weight"] = r(HV, D, scale=0.5)
            w[a + "in_proj_a.weight"] = r(HV, D, scale=0.5)
            w[a + "conv1d.weight"] = r(2 * key_dim + value_dim, 1, CONV, scale=0.5)
            w[a + "A_log"] = r(HV, scale=0.5)
            w[a + "dt_bias"] = r(HV, scale=0.5)
            w[a + "norm.weight"] = (1.0 + r(DV, scale=0.1)).astype(np.float32)
            w[a + "out_proj.weight"] = r(D, value_dim)
        else:
            a = p + "self_attn."
            w[a + "q_proj.weight"] = r(HEADS * 2 * HEAD_DIM, D)
            w[a + "k_proj.weight"] = r(KV_HEADS * HEAD_DIM, D)
            w[a + "v_proj.weight"] = r(KV_HEADS * HEAD_DIM, D)
            w[a + "o_proj.weight"] = r(D, HEADS * HEAD_DIM)
            w[a + "q_norm.weight"] = r(HEAD_DIM, scale=0.1)
            w[a + "k_norm.weight"] = r(HEAD_DIM, scale=0.1)
    v = "model.visual."
    w[v + "patch_embed.proj.weight"] = r(V_D, 3, T_PATCH, PATCH, PATCH)
    w[v + "patch_embed.proj.bias"] = r(V_D, scale=0.1)
    w[v + "pos_embed.weight"] = r(POS_SIDE * POS_SIDE, V_D, scale=0.5)
    for i in range(V_DEPTH):
        b = f"{v}blocks.{i}."
        for n, shape in (("norm1", (V_D,)), ("norm2", (V_D,))):
            w[b + n + ".weight"] = (1.0 + r(*shape, scale=0.1)).astype(np.float32)
            w[b + n + ".bias"] = r(*shape, scale=0.1)
        for n, o, i_ in (("attn.qkv", 3 * V_D, V_D), ("attn.proj", V_D, V_D), ("mlp.linear_fc1", V_FF, V_D),
                         ("mlp.linear_fc2", V_D, V_FF)):
            w[b + n + ".weight"] = r(o, i_)
            w[b + n + ".bias"] = r(o, scale=0.1)
    m = v + "merger."
    w[m + "norm.weight"] = (1.0 + r(V_D, scale=0.1)).astype(np.float32)
    w[m + "norm.bias"] = r(V_D, scale=0.1)
    w[m + "linear_fc1.weight"] = r(4 * V_D, 4 * V_D)
    w[m + "linear_fc1.bias"] = r(4 * V_D, scale=0.1)
    w[m + "linear_fc2.weight"] = r(D, 4 * V_D)
    w[m + "linear_fc2.bias"] = r(D, scale=0.1)
    # The multi-token prediction block the embedder never reads.
    w["mtp.fc.weight"] = r(D, 2 * D)
    return w


def tokenizer_json():
    v = vocab()
    added = [{"id": special_id(s), "content": s, "special": True, "single_word": False, "lstrip": False,
              "rstrip": False, "normalized": False} for s in SPECIALS]
    return {
        "version": "1.0", "added_tokens": added,
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "Replace", "pattern": {"Regex": "\n$"},
                                                              "content": ""}, {"type": "NFC"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "ByteLevel", "add_prefix_space": False}]},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "<embedding>", "type_id": 0}}],
                           "special_tokens": {"<embedding>": {"id": "<embedding>", "ids": [special_id("<embedding>")],
                                                              "tokens": ["<embedding>"]}}},
        "model": {"type": "BPE", "vocab": v, "merges": [f"{a} {b}" for a, b in MERGES]},
    }


CHAT_TEMPLATE = ("{%- for message in messages %}{{- '<|im_start|>' + message['role'] + '\\n' }}"
                 "{%- if message['content'] is string %}{{- message['content'] | trim }}{%- else %}"
                 "{%- for item in message['content'] %}{%- if item['type'] == 'image' %}"
                 "{{- '<|vision_start|><|image_pad|><|vision_end|>' }}{%- elif item['type'] == 'text' %}"
                 "{{- item['text'] | trim }}{%- endif %}{%- endfor %}{%- endif %}{{- '<|im_end|>\\n' }}"
                 "{%- endfor %}")


def write_checkpoint(d):
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(config(), f, indent=1)
    write_safetensors(os.path.join(d, "model.safetensors"), weights())
    with open(os.path.join(d, "tokenizer.json"), "w") as f:
        json.dump(tokenizer_json(), f, ensure_ascii=False)
    with open(os.path.join(d, "chat_template.jinja"), "w") as f:
        f.write(CHAT_TEMPLATE)
    with open(os.path.join(d, "preprocessor_config.json"), "w") as f:
        json.dump(preprocessor_config(), f, indent=1)


def preprocessor_config():
    """The key tree of Qwen3.5's published preprocessor_config.json, its
    pixel bounds at this tower's tokens (64 and 16,384 of them)."""
    side = PATCH * MERGE
    return {"size": {"longest_edge": 16384 * side * side, "shortest_edge": 64 * side * side}, "patch_size": PATCH,
            "temporal_patch_size": T_PATCH, "merge_size": MERGE, "image_mean": [0.5, 0.5, 0.5],
            "image_std": [0.5, 0.5, 0.5], "do_convert_rgb": True, "do_normalize": True, "do_rescale": True,
            "do_resize": True, "rescale_factor": 1 / 255, "resample": 3, "processor_class": "Qwen3VLProcessor",
            "image_processor_type": "Qwen2VLImageProcessorFast"}


# ---- tokenizer (ASCII texts) ----

def bpe_word(word, ranks):
    parts = list(word)
    while len(parts) > 1:
        best = None
        for i in range(len(parts) - 1):
            r = ranks.get((parts[i], parts[i + 1]))
            if r is not None and (best is None or r < best[0]):
                best = (r, i)
        if best is None:
            break
        i = best[1]
        parts[i:i + 2] = [parts[i] + parts[i + 1]]
    return parts


def encode(text):
    table, v = byte_table(), vocab()
    ranks = {m: i for i, m in enumerate(MERGES)}
    ids = []
    for piece in re.findall(r" ?[A-Za-z]+| ?[0-9]| ?[^\sA-Za-z0-9]+|\s+(?!\S)|\s+", text):
        word = "".join(table[b] for b in piece.encode("utf-8"))
        ids += [v[p] for p in bpe_word(word, ranks)]
    return ids


def prompt_ids(text):
    body = re.sub(r"\n(?=\n|\Z)", "", "user\n" + text.strip())
    return ([special_id("<|im_start|>")] + encode(body) + [special_id("<|im_end|>"),
                                                                               special_id("<embedding>")])


# ---- the numpy pass ----

def rms(x, eps=EPS):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)


def zc_norm(x, w):
    return rms(x) * (1.0 + w)


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.log1p(np.exp(x))


def l2n(x):
    return x / np.sqrt(np.sum(x * x, axis=-1, keepdims=True) + 1e-6)


def delta_recurrent(q, k, v, alpha, beta):
    """q, k [T, H, dk] (already per value head), v [T, H, dv], alpha/beta [T, H]."""
    t_len, h_n, dk = k.shape
    out = np.zeros_like(v)
    for h in range(h_n):
        s = np.zeros((dk, v.shape[2]))
        for t in range(t_len):
            s = alpha[t, h] * s
            s = s + beta[t, h] * np.outer(k[t, h], v[t, h] - s.T @ k[t, h])
            out[t, h] = s.T @ q[t, h]
    return out


def delta_chunked(q, k, v, alpha, beta, chunk=CHUNK):
    """The same rule in chunks: within a chunk the UT transform solves the
    delta corrections at once, between chunks the state carries."""
    t_len, h_n, dk = k.shape
    out = np.zeros_like(v)
    for h in range(h_n):
        s = np.zeros((dk, v.shape[2]))
        for c0 in range(0, t_len, chunk):
            sl = slice(c0, min(c0 + chunk, t_len))
            qc, kc, vc, gc, bc = q[sl, h], k[sl, h], v[sl, h], np.log(alpha[sl, h]), beta[sl, h]
            n = len(gc)
            cum = np.cumsum(gc)
            decay = np.exp(cum[:, None] - cum[None, :])  # prod of alpha over (j, i]
            lower = np.tril(np.ones((n, n)), -1)
            # u_i = v_i - sum_{j<i} decay_ij (k_i . k_j) u_j beta_j - exp(cum_i) S0^T k_i, all times beta_i
            a = -(bc[:, None] * (kc @ kc.T) * decay * lower)
            t_inv = np.linalg.inv(np.eye(n) - a)
            rhs = bc[:, None] * (vc - np.exp(cum)[:, None] * (kc @ s))
            u = t_inv @ rhs
            attn = (qc @ kc.T) * decay * np.tril(np.ones((n, n)))
            out[sl, h] = np.exp(cum)[:, None] * (qc @ s) + attn @ u
            s = np.exp(cum[-1]) * s + (kc * np.exp(cum[-1] - cum)[:, None]).T @ u
    return out


def gdn(x, w, p):
    t_len = x.shape[0]
    key_dim = HK * DK
    c = x @ w[p + "in_proj_qkv.weight"].T
    z = x @ w[p + "in_proj_z.weight"].T
    b = x @ w[p + "in_proj_b.weight"].T
    a = x @ w[p + "in_proj_a.weight"].T
    kern = w[p + "conv1d.weight"][:, 0, :]
    padded = np.concatenate([np.zeros((CONV - 1, c.shape[1])), c])
    c = silu(np.stack([np.sum(padded[t:t + CONV] * kern.T, axis=0) for t in range(t_len)]))
    q = l2n(c[:, :key_dim].reshape(t_len, HK, DK)) / math.sqrt(DK)
    k = l2n(c[:, key_dim:2 * key_dim].reshape(t_len, HK, DK))
    v = c[:, 2 * key_dim:].reshape(t_len, HV, DV)
    beta = sigmoid(b)
    alpha = np.exp(-np.exp(w[p + "A_log"]) * softplus(a + w[p + "dt_bias"]))
    group = [h // (HV // HK) for h in range(HV)]
    qv, kv = q[:, group], k[:, group]
    o = delta_recurrent(qv, kv, v, alpha, beta)
    chunked = delta_chunked(qv, kv, v, alpha, beta)
    assert np.allclose(o, chunked, rtol=1e-9, atol=1e-10), "chunked and recurrent delta rules differ"
    y = rms(o) * w[p + "norm.weight"] * silu(z.reshape(t_len, HV, DV))
    return y.reshape(t_len, HV * DV) @ w[p + "out_proj.weight"].T


def rope_angles(pos):
    """pos [T, 3] → angles [T, rot/2]."""
    rot = int(HEAD_DIM * ROT_FACTOR)
    half = rot // 2
    inv = THETA ** (-np.arange(half) * 2.0 / rot)
    axis = []
    for f in range(half):
        if f % 3 == 1 and f < 3 * SECTION[1]:
            axis.append(1)
        elif f % 3 == 2 and f < 3 * SECTION[2]:
            axis.append(2)
        else:
            axis.append(0)
    return pos[:, axis] * inv[None, :]


def rotate(x, ang):
    """x [T, H, hd]: rotate-half on the first 2 * ang.shape[1] channels."""
    half = ang.shape[1]
    cos = np.cos(np.concatenate([ang, ang], axis=1))[:, None, :]
    sin = np.sin(np.concatenate([ang, ang], axis=1))[:, None, :]
    r = x[..., :2 * half]
    rh = np.concatenate([-r[..., half:], r[..., :half]], axis=-1)
    return np.concatenate([r * cos + rh * sin, x[..., 2 * half:]], axis=-1)


def attention(x, w, p, pos):
    t_len = x.shape[0]
    pq = (x @ w[p + "q_proj.weight"].T).reshape(t_len, HEADS, 2, HEAD_DIM)
    q, gate = pq[:, :, 0], pq[:, :, 1]
    k = (x @ w[p + "k_proj.weight"].T).reshape(t_len, KV_HEADS, HEAD_DIM)
    v = (x @ w[p + "v_proj.weight"].T).reshape(t_len, KV_HEADS, HEAD_DIM)
    q, k = zc_norm(q, w[p + "q_norm.weight"]), zc_norm(k, w[p + "k_norm.weight"])
    ang = rope_angles(pos.astype(np.float64))
    q, k = rotate(q, ang), rotate(k, ang)
    out = np.zeros((t_len, HEADS, HEAD_DIM))
    mask = np.triu(np.full((t_len, t_len), -np.inf), 1)
    for h in range(HEADS):
        j = h // (HEADS // KV_HEADS)
        s = q[:, h] @ k[:, j].T / math.sqrt(HEAD_DIM) + mask
        s = np.exp(s - s.max(axis=1, keepdims=True))
        out[:, h] = (s / s.sum(axis=1, keepdims=True)) @ v[:, j]
    out = out * sigmoid(gate)
    return out.reshape(t_len, HEADS * HEAD_DIM) @ w[p + "o_proj.weight"].T


def forward(rows, pos, w):
    x = rows.astype(np.float64)
    w = {k: v.astype(np.float64) for k, v in w.items()}
    for i, kind in enumerate(LAYER_TYPES):
        p = f"{PREFIX}layers.{i}."
        u = zc_norm(x, w[p + "input_layernorm.weight"])
        x = x + (gdn(u, w, p + "linear_attn.") if kind == "linear_attention" else attention(u, w, p + "self_attn.", pos))
        u = zc_norm(x, w[p + "post_attention_layernorm.weight"])
        x = x + (silu(u @ w[p + "mlp.gate_proj.weight"].T) * (u @ w[p + "mlp.up_proj.weight"].T)) @ \
            w[p + "mlp.down_proj.weight"].T
    return zc_norm(x, w[PREFIX + "norm.weight"])


def layer_norm(x, w, b, eps=1e-6):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def gelu_erf(x):
    from math import erf
    return 0.5 * x * (1.0 + np.vectorize(erf)(x / math.sqrt(2.0)))


def vision(frames, w):
    """frames [2, H, W, 3] uint8 (one temporal patch) → merged rows [(H/2P)(W/2P), D]."""
    w = {k: v.astype(np.float64) for k, v in w.items()}
    v = "model.visual."
    x = frames.astype(np.float64) / 255.0
    x = (x - 0.5) / 0.5
    _, height, width, _ = x.shape
    gh, gw = height // PATCH, width // PATCH
    # [t, y, x, c] → patches in 2 × 2 block-major order, values (c, t, py, px)
    p = x.reshape(T_PATCH, gh // MERGE, MERGE, PATCH, gw // MERGE, MERGE, PATCH, 3)
    p = p.transpose(1, 4, 2, 5, 7, 0, 3, 6).reshape(gh * gw, 3 * T_PATCH * PATCH * PATCH)
    rows, cols = [], []
    for br in range(gh // MERGE):
        for bc in range(gw // MERGE):
            for ir in range(MERGE):
                for ic in range(MERGE):
                    rows.append(br * MERGE + ir)
                    cols.append(bc * MERGE + ic)
    rows, cols = np.array(rows), np.array(cols)
    h = p @ w[v + "patch_embed.proj.weight"].reshape(V_D, -1).T + w[v + "patch_embed.proj.bias"]
    # the position table, align-corners bilinear at every patch
    table = w[v + "pos_embed.weight"].reshape(POS_SIDE, POS_SIDE, V_D)

    def coords(n):
        c = np.arange(n) * (POS_SIDE - 1) / (n - 1) if n > 1 else np.zeros(1)
        lo = np.floor(c).astype(int)
        hi = np.minimum(lo + 1, POS_SIDE - 1)
        return lo, hi, c - lo
    ylo, yhi, fy = coords(gh)
    xlo, xhi, fx = coords(gw)
    ry, rx = rows, cols
    pos = (table[ylo[ry], xlo[rx]] * ((1 - fy[ry]) * (1 - fx[rx]))[:, None] +
           table[ylo[ry], xhi[rx]] * ((1 - fy[ry]) * fx[rx])[:, None] +
           table[yhi[ry], xlo[rx]] * (fy[ry] * (1 - fx[rx]))[:, None] +
           table[yhi[ry], xhi[rx]] * (fy[ry] * fx[rx])[:, None])
    h = h + pos
    hd = V_D // V_HEADS
    inv = 10000.0 ** (-np.arange(hd // 4) * 2.0 / (hd // 2))
    ang = np.concatenate([rows[:, None] * inv[None], cols[:, None] * inv[None]], axis=1)
    for i in range(V_DEPTH):
        b = f"{v}blocks.{i}."
        u = layer_norm(h, w[b + "norm1.weight"], w[b + "norm1.bias"])
        qkv = (u @ w[b + "attn.qkv.weight"].T + w[b + "attn.qkv.bias"]).reshape(-1, 3, V_HEADS, hd)
        q, k, vv = rotate(qkv[:, 0], ang), rotate(qkv[:, 1], ang), qkv[:, 2]
        out = np.zeros_like(q)
        for j in range(V_HEADS):
            sc = q[:, j] @ k[:, j].T / math.sqrt(hd)
            sc = np.exp(sc - sc.max(axis=1, keepdims=True))
            out[:, j] = (sc / sc.sum(axis=1, keepdims=True)) @ vv[:, j]
        h = h + out.reshape(-1, V_D) @ w[b + "attn.proj.weight"].T + w[b + "attn.proj.bias"]
        u = layer_norm(h, w[b + "norm2.weight"], w[b + "norm2.bias"])
        u = gelu_tanh(u @ w[b + "mlp.linear_fc1.weight"].T + w[b + "mlp.linear_fc1.bias"])
        h = h + u @ w[b + "mlp.linear_fc2.weight"].T + w[b + "mlp.linear_fc2.bias"]
    m = v + "merger."
    h = layer_norm(h, w[m + "norm.weight"], w[m + "norm.bias"]).reshape(-1, 4 * V_D)
    h = gelu_erf(h @ w[m + "linear_fc1.weight"].T + w[m + "linear_fc1.bias"])
    return h @ w[m + "linear_fc2.weight"].T + w[m + "linear_fc2.bias"], gh // MERGE, gw // MERGE


def image_prompt(n_tokens, instruction):
    ids = [special_id("<|im_start|>")] + encode("user") + [special_id("<|vision_start|>")]
    ids += [special_id("<|image_pad|>")] * n_tokens + [special_id("<|vision_end|>")]
    if instruction.strip():
        ids += encode(re.sub(r"\n(?=\n|\Z)", "", instruction.strip()))
    return ids + [special_id("<|im_end|>"), special_id("<embedding>")]


def image_positions(ids, gh, gw):
    pos, c, i = [], 0, 0
    pad = special_id("<|image_pad|>")
    while i < len(ids):
        if ids[i] == pad:
            for r in range(gh):
                for q in range(gw):
                    pos.append((c, c + r, c + q))
            c += max(gh, gw)
            i += gh * gw
        else:
            pos.append((c, c, c))
            c += 1
            i += 1
    return np.array(pos)


def pooled(hidden, dim):
    e = hidden[-1] / np.linalg.norm(hidden[-1])
    e = e[:dim]
    return e / np.linalg.norm(e)


def main(argv):
    d = argv[1]
    if len(argv) == 2:
        write_checkpoint(d)
        return 0
    w = weights()
    if argv[2] == "rows":
        n, seed = int(argv[3]), int(argv[4])
        rng = np.random.default_rng(seed)
        rows = rng.standard_normal((n, D)).astype(np.float32)
        # Text positions, then a 3 × 5 grid of vision positions, then text again.
        pos, c = [], 0
        while len(pos) < n:
            if len(pos) == n // 3:
                for r in range(3):
                    for q in range(5):
                        pos.append((c, c + r, c + q))
                c += 5
            else:
                pos.append((c, c, c))
                c += 1
        pos = np.array(pos[:n], dtype=np.int32)
        rows.tofile(os.path.join(d, "rows.f32"))
        pos.tofile(os.path.join(d, "pos.i32"))
        forward(rows, pos, w).astype(np.float32).tofile(os.path.join(d, "hidden.f32"))
        return 0
    if argv[2] == "text":
        text, dim = argv[3], int(argv[4])
        ids = prompt_ids(text)
        np.array(ids, dtype=np.int32).tofile(os.path.join(d, "ids.i32"))
        rows = w[PREFIX + "embed_tokens.weight"][ids]
        pos = np.repeat(np.arange(len(ids))[:, None], 3, axis=1)
        pooled(forward(rows, pos, w), dim).astype(np.float32).tofile(os.path.join(d, "embedding.f32"))
        return 0
    if argv[2] in ("image", "frames"):
        # image PIXELS HEIGHT WIDTH DIM [INSTRUCTION]: one RGB picture, the
        # frame pair repeated (its rows as they are; its embedding as the
        # published pipeline prepares it, within the library's 1024 tokens);
        # frames A B HEIGHT WIDTH: a pair of frames.
        if argv[2] == "image":
            hgt, wid, dim = int(argv[4]), int(argv[5]), int(argv[6])
            one = np.fromfile(argv[3], dtype=np.uint8).reshape(hgt, wid, 3)
            frames = np.stack([one, one])
        else:
            hgt, wid = int(argv[5]), int(argv[6])
            frames = np.stack([np.fromfile(f, dtype=np.uint8).reshape(hgt, wid, 3) for f in argv[3:5]])
        merged, gh, gw = vision(frames, w)
        merged.astype(np.float32).tofile(os.path.join(d, argv[2] + "_rows.f32"))
        if argv[2] == "image":
            ready = prepare(one, PATCH * MERGE, 1024)
            merged, gh, gw = vision(np.stack([ready, ready]), w)
            instruction = argv[7] if len(argv) > 7 else ""
            ids = image_prompt(gh * gw, instruction)
            table = w[PREFIX + "embed_tokens.weight"].astype(np.float64)
            rows = table[ids]
            at = ids.index(special_id("<|image_pad|>"))
            rows[at:at + gh * gw] = merged
            pos = image_positions(ids, gh, gw)
            out = pooled(forward(rows, pos, w), dim).astype(np.float32)
            out.tofile(os.path.join(d, "image_embedding" + ("_instructed" if instruction else "") + ".f32"))
        return 0
    raise SystemExit("unknown mode " + argv[2])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
