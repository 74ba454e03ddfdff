#!/usr/bin/python3
"""Converts the LFM2-VL / LFM2.5-VL vision-language model from its public
checkpoint (Hugging Face's Lfm2VlForConditionalGeneration: config.json,
model.safetensors or its index, tokenizer.json) to the embedding library's
two GGUF files (embed/README.md, "Vision-language model"): the language
model ("lfm2") and the vision encoder with its projector ("siglip-vision").

    convert_vl_model.py --checkpoint DIR --model OUT.gguf --mmproj OUT-mmproj.gguf
        [--type f32|f16|q8_0] [--image-size 512]

The language model's layers keep their order: a convolution layer's
in_proj, depthwise conv taps and out_proj, an attention layer's q/k/v/out
projections with the per-head norms of q and k, the gated feed-forward
(w1 the gate, w3 up, w2 down), the final embedding_norm; the head is
written only when it is not tied to the token table. The SigLIP2 encoder's
patch embedding, a linear layer over each patch's values in row, column,
channel order, is reordered to channel, row, column; its learned position
grid is scaled up bilinearly (half-pixel centres, as the model scales it for
a larger image) to the patches of one --image-size frame. The projector is the checkpoint's layer norm, linear,
GELU and linear after the pixel unshuffle by downsample_factor. The
vocabulary is the byte-level BPE of tokenizer.json in id order (special
added tokens as control tokens), padded to the token table's rows. Needs
python3-numpy.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from convert_embedding_model import (KV_ARR, KV_F32, KV_I32, KV_STR, KV_U32, Fail, read_safetensors,  # noqa: E402
                                     take, write_gguf)

LM_PREFIXES = ("model.language_model.", "language_model.model.", "model.")
HEAD_NAMES = ("lm_head.weight", "language_model.lm_head.weight")
VISION_PREFIXES = ("model.vision_tower.vision_model.", "vision_tower.vision_model.", "model.vision_tower.",
                   "vision_tower.")
PROJECTOR_PREFIXES = ("model.multi_modal_projector.", "multi_modal_projector.")
TOKENIZER_NORMAL, TOKENIZER_CONTROL, TOKENIZER_USER = 1, 3, 4


def part(w, prefixes, marker):
    """The tensors under the first prefix that holds `marker`, prefix removed."""
    for p in prefixes:
        if p + marker in w:
            return {k[len(p):]: v for k, v in w.items() if k.startswith(p)}
    raise Fail(f"the checkpoint has no {marker} under {' or '.join(prefixes)}")


def layer_kinds(tc, layers):
    """Per layer 0 for a convolution, else the key/value heads."""
    kv = tc.get("num_key_value_heads", tc["num_attention_heads"])
    if "layer_types" in tc:
        kinds = tc["layer_types"]
        if len(kinds) != layers:
            raise Fail(f"layer_types lists {len(kinds)} layers, the checkpoint holds {layers}")
        return [kv if k in ("full_attention", "attention", "sliding_attention") else 0 for k in kinds]
    if "full_attn_idxs" in tc:
        return [kv if i in tc["full_attn_idxs"] else 0 for i in range(layers)]
    raise Fail("the text config names neither layer_types nor full_attn_idxs")


def language_model(w, cfg):
    tc = cfg.get("text_config", cfg)
    lm = part(w, LM_PREFIXES, "embed_tokens.weight")
    emb = take(lm, "embed_tokens.weight")
    vocab, d = emb.shape
    layers = 0
    while f"layers.{layers}.operator_norm.weight" in lm:
        layers += 1
    if layers == 0:
        raise Fail("the language model has no layers")
    kinds = layer_kinds(tc, layers)
    heads = tc["num_attention_heads"]
    hd = d // heads
    conv_len = tc.get("conv_L_cache", 3)
    t = {"token_embd.weight": emb, "token_embd_norm.weight": take(lm, "embedding_norm.weight", (d,))}
    head = next((w[n] for n in HEAD_NAMES if n in w), None)
    if head is not None and not cfg.get("tie_word_embeddings", tc.get("tie_word_embeddings", False)) and \
            not np.array_equal(head, emb):
        t["output.weight"] = take({"lm_head": head}, "lm_head", (vocab, d))
    for i, kind in enumerate(kinds):
        p, o = f"layers.{i}.", f"blk.{i}."
        t[o + "attn_norm.weight"] = take(lm, p + "operator_norm.weight", (d,))
        t[o + "ffn_norm.weight"] = take(lm, p + "ffn_norm.weight", (d,))
        gate = take(lm, p + "feed_forward.w1.weight")
        ff = gate.shape[0]
        t[o + "ffn_gate.weight"] = take(lm, p + "feed_forward.w1.weight", (ff, d))
        t[o + "ffn_up.weight"] = take(lm, p + "feed_forward.w3.weight", (ff, d))
        t[o + "ffn_down.weight"] = take(lm, p + "feed_forward.w2.weight", (d, ff))
        if kind == 0:
            if p + "conv.in_proj.bias" in lm or p + "conv.conv.bias" in lm:
                raise Fail(f"convolution layer {i} has biases, which the library's layer does not add")
            t[o + "shortconv.in_proj.weight"] = take(lm, p + "conv.in_proj.weight", (3 * d, d))
            t[o + "shortconv.conv.weight"] = take(lm, p + "conv.conv.weight", (d, 1, conv_len)).reshape(d, conv_len)
            t[o + "shortconv.out_proj.weight"] = take(lm, p + "conv.out_proj.weight", (d, d))
        else:
            a = p + "self_attn."
            t[o + "attn_q.weight"] = take(lm, a + "q_proj.weight", (d, d))
            t[o + "attn_k.weight"] = take(lm, a + "k_proj.weight", (kind * hd, d))
            t[o + "attn_v.weight"] = take(lm, a + "v_proj.weight", (kind * hd, d))
            t[o + "attn_output.weight"] = take(lm, a + "out_proj.weight", (d, d))
            t[o + "attn_q_norm.weight"] = take(lm, a + "q_layernorm.weight", (hd,))
            t[o + "attn_k_norm.weight"] = take(lm, a + "k_layernorm.weight", (hd,))
    kv = [("lfm2.block_count", KV_U32, layers), ("lfm2.embedding_length", KV_U32, d),
          ("lfm2.attention.head_count", KV_U32, heads),
          ("lfm2.attention.head_count_kv", KV_ARR, (KV_I32, kinds)),
          ("lfm2.context_length", KV_U32, min(int(tc.get("max_position_embeddings", 128000)), 262144)),
          ("lfm2.shortconv.l_cache", KV_U32, conv_len),
          ("lfm2.rope.freq_base", KV_F32, float(tc.get("rope_theta", 1e6))),
          ("lfm2.attention.layer_norm_rms_epsilon", KV_F32, float(tc.get("norm_eps", 1e-5)))]
    keep = {n for n in t if n.endswith("shortconv.conv.weight")}
    return kv, t, vocab, keep


def resize_grid(grid, side):
    """[g, g, H] to [side, side, H], bilinear with half-pixel centres."""
    g = grid.shape[0]
    if g == side:
        return grid
    pos = np.clip((np.arange(side) + 0.5) * g / side - 0.5, 0, g - 1)
    lo = np.floor(pos).astype(int)
    hi = np.minimum(lo + 1, g - 1)
    f = (pos - lo)[:, None]
    rows = grid[lo] * (1 - f)[:, :, None] + grid[hi] * f[:, :, None]
    return rows[:, lo] * (1 - f)[None, :, :] + rows[:, hi] * f[None, :, :]


def vision(w, cfg, image_size):
    vc = cfg["vision_config"]
    v = part(w, VISION_PREFIXES, "embeddings.patch_embedding.weight")
    pj = part(w, PROJECTOR_PREFIXES, "linear_1.weight")
    h, c, p = vc["hidden_size"], vc.get("num_channels", 3), vc["patch_size"]
    s = cfg.get("downsample_factor", 2)
    if image_size % (p * s):
        raise Fail(f"--image-size {image_size} is not a multiple of the patch {p} times the downsampling {s}")
    patch = take(v, "embeddings.patch_embedding.weight")
    if patch.ndim == 4:  # a convolution [H, c, p, p]: already channel, row, column
        patch = take(v, "embeddings.patch_embedding.weight", (h, c, p, p)).reshape(h, -1)
    else:  # SigLIP2's linear layer over row, column, channel
        patch = take(v, "embeddings.patch_embedding.weight", (h, p * p * c))
        patch = patch.reshape(h, p, p, c).transpose(0, 3, 1, 2).reshape(h, -1)
    pos = take(v, "embeddings.position_embedding.weight")
    g = int(round(np.sqrt(pos.shape[0])))
    if g * g != pos.shape[0] or pos.shape[1] != h:
        raise Fail(f"the position table {tuple(pos.shape)} is not a square grid of width {h}")
    side = image_size // p
    if side < g:
        raise Fail(f"--image-size {image_size} holds fewer patches per side than the position grid's {g}")
    pos = resize_grid(pos.reshape(g, g, h).astype(np.float64), side).reshape(side * side, h)
    t = {"v.patch_embd.weight": np.ascontiguousarray(patch),
         "v.patch_embd.bias": take(v, "embeddings.patch_embedding.bias", (h,)),
         "v.position_embd.weight": pos.astype(np.float32),
         "v.post_ln.weight": take(v, "post_layernorm.weight", (h,)),
         "v.post_ln.bias": take(v, "post_layernorm.bias", (h,))}
    layers = 0
    while f"encoder.layers.{layers}.layer_norm1.weight" in v:
        layers += 1
    ff = vc["intermediate_size"]
    names = {"self_attn.q_proj": "attn_q", "self_attn.k_proj": "attn_k", "self_attn.v_proj": "attn_v",
             "self_attn.out_proj": "attn_output", "layer_norm1": "ln1", "layer_norm2": "ln2", "mlp.fc1": "ffn_up",
             "mlp.fc2": "ffn_down"}
    shapes = {"attn_q": (h, h), "attn_k": (h, h), "attn_v": (h, h), "attn_output": (h, h), "ln1": (h,), "ln2": (h,),
              "ffn_up": (ff, h), "ffn_down": (h, ff)}
    for i in range(layers):
        for src, dst in names.items():
            t[f"blk.{i}.{dst}.weight"] = take(v, f"encoder.layers.{i}.{src}.weight", shapes[dst])
            t[f"blk.{i}.{dst}.bias"] = take(v, f"encoder.layers.{i}.{src}.bias", (shapes[dst][0],))
    wide = h * s * s
    inner = take(pj, "linear_1.weight").shape[0]
    t["mm.ln.weight"] = take(pj, "layer_norm.weight", (wide,))
    t["mm.ln.bias"] = take(pj, "layer_norm.bias", (wide,))
    t["mm.1.weight"] = take(pj, "linear_1.weight", (inner, wide))
    t["mm.1.bias"] = take(pj, "linear_1.bias", (inner,))
    proj = take(pj, "linear_2.weight").shape[0]
    t["mm.2.weight"] = take(pj, "linear_2.weight", (proj, inner))
    t["mm.2.bias"] = take(pj, "linear_2.bias", (proj,))
    if cfg.get("projector_hidden_act", "gelu") != "gelu" or vc.get("hidden_act", "gelu_pytorch_tanh") not in (
            "gelu_pytorch_tanh", "gelu_tanh"):
        raise Fail("the library's encoder takes tanh GELU layers and an erf GELU projector")
    pre = "siglip-vision."
    kv = [(pre + "block_count", KV_U32, layers), (pre + "embedding_length", KV_U32, h),
          (pre + "attention.head_count", KV_U32, vc["num_attention_heads"]),
          (pre + "feed_forward_length", KV_U32, ff), (pre + "image_size", KV_U32, image_size),
          (pre + "patch_size", KV_U32, p), (pre + "projection_dim", KV_U32, proj),
          (pre + "projector.scale_factor", KV_U32, s),
          (pre + "attention.layer_norm_epsilon", KV_F32, float(vc.get("layer_norm_eps", 1e-6))),
          (pre + "image_mean", KV_ARR, (KV_F32, [0.5, 0.5, 0.5])),
          (pre + "image_std", KV_ARR, (KV_F32, [0.5, 0.5, 0.5]))]
    return kv, t


def tokenizer(path, rows, cfg):
    tok = json.load(open(path, encoding="utf-8"))
    model = tok.get("model", {})
    if model.get("type") != "BPE":
        raise Fail("the tokenizer is not a byte-level BPE")
    tokens = [None] * rows
    types = [TOKENIZER_NORMAL] * rows
    for text, i in model["vocab"].items():
        if i < rows:
            tokens[i] = text
    for a in tok.get("added_tokens", []):
        if a["id"] < rows:
            tokens[a["id"]] = a["content"]
            types[a["id"]] = TOKENIZER_CONTROL if a.get("special") else TOKENIZER_USER
    for i, t in enumerate(tokens):
        if t is None:
            tokens[i], types[i] = f"<|unused_{i}|>", TOKENIZER_CONTROL
    merges = [m if isinstance(m, str) else " ".join(m) for m in model.get("merges", [])]
    index = {t: i for i, t in enumerate(tokens)}
    for need in ("<|im_start|>", "<|im_end|>"):
        if need not in index:
            raise Fail(f"the vocabulary has no {need}")
    tc = cfg.get("text_config", cfg)
    bos = tc.get("bos_token_id", cfg.get("bos_token_id", index.get("<|startoftext|>", 1)))
    eos = tc.get("eos_token_id", cfg.get("eos_token_id", index["<|im_end|>"]))
    return [("tokenizer.ggml.model", KV_STR, "gpt2"), ("tokenizer.ggml.tokens", KV_ARR, (KV_STR, tokens)),
            ("tokenizer.ggml.token_type", KV_ARR, (KV_I32, types)),
            ("tokenizer.ggml.merges", KV_ARR, (KV_STR, merges)),
            ("tokenizer.ggml.bos_token_id", KV_U32, int(bos)), ("tokenizer.ggml.eos_token_id", KV_U32, int(eos))]


def convert(checkpoint, model_out, mmproj_out, want="q8_0", image_size=512):
    cfg = json.load(open(os.path.join(checkpoint, "config.json"), encoding="utf-8"))
    index = os.path.join(checkpoint, "model.safetensors.index.json")
    w = read_safetensors(index if os.path.exists(index) else os.path.join(checkpoint, "model.safetensors"))
    kv, t, rows, keep = language_model(w, cfg)
    kv += tokenizer(os.path.join(checkpoint, "tokenizer.json"), rows, cfg)
    vkv, vt = vision(w, cfg, image_size)
    if vt["mm.2.weight"].shape[0] != t["token_embd.weight"].shape[1]:
        raise Fail("the projector's output width differs from the language model's")
    write_gguf(model_out, "lfm2", kv, t, want, keep)
    write_gguf(mmproj_out, "siglip-vision", vkv, vt, want)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--mmproj", required=True)
    ap.add_argument("--type", default="q8_0", choices=["f32", "f16", "q8_0"])
    ap.add_argument("--image-size", type=int, default=512)
    a = ap.parse_args(argv)
    try:
        convert(a.checkpoint, a.model, a.mmproj, a.type, a.image_size)
    except (Fail, KeyError, OSError, ValueError) as e:
        print(f"convert_vl_model: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
