#!/usr/bin/python3
"""Converts a WeMM-Embedding checkpoint (Hugging Face's
Qwen3_5ForConditionalGeneration: config.json, model.safetensors or its
index, tokenizer.json, the chat template) to the embedding library's two
GGUF files: the Qwen3.5 language model ("qwen35", e.g.
WeMM-Embedding-2B-Q4_K_M.gguf) and the vision tower with its merger
("qwen35-vision", e.g. mmproj-WeMM-Embedding-2B-BF16.gguf).

    convert_wemm.py --checkpoint DIR --model OUT.gguf --mmproj OUT-mmproj.gguf
        [--type f32|f16|q8_0] [--dim N]

Every size, layer kind, rotary value and special token id comes from the
checkpoint's own files; a value it does not understand (an activation, a
layer kind, a rotary type, biases the network does not have) is refused by
name. The language model keeps its layers in order: a Gated DeltaNet layer's
fused q|k|v, z, b and a projections, its convolution taps (F32), A_log and
dt_bias (F32), the gated norm and out_proj; a full-attention layer's q
(per head [query | gate] rows, as published), k, v and output projections
with the q/k norms; every layer's two norms and SwiGLU MLP; the final norm.
The vision tower keeps its blocks in order (layer norms, fused qkv and
output projections, the MLP, all with biases); the patch embedding's
convolution becomes one matrix over each patch's values in (channel, time,
y, x) order; the position table stays F32; the merger's norm and two
layers follow.
The vocabulary is the byte-level BPE of tokenizer.json in id order (added
special tokens as control tokens), padded to the token table's rows.
--dim keeps the first N values of the embedding (Matryoshka truncation,
renormalised); the default is the full width. Needs python3-numpy.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from convert_embedding_model import (KV_ARR, KV_F32, KV_I32, KV_STR, KV_U32, Fail, read_safetensors,  # noqa: E402
                                     take, write_gguf)

ARCHITECTURE = "Qwen3_5ForConditionalGeneration"
LM_PREFIXES = ("model.language_model.", "language_model.model.")
VISION_PREFIXES = ("model.visual.", "visual.")
LAYER_KINDS = {"linear_attention": 0, "full_attention": 1}
TEXT_KEYS_IGNORED = {"attn_output_gate", "mamba_ssm_dtype", "mtp_num_hidden_layers", "mtp_use_dedicated_embeddings",
                     "mlp_only_layers", "full_attention_interval", "attention_dropout", "initializer_range",
                     "max_position_embeddings", "use_cache", "torch_dtype", "dtype", "model_type", "vocab_size",
                     "tie_word_embeddings", "bos_token_id", "eos_token_id", "pad_token_id", "layer_types",
                     "rope_parameters", "rope_scaling", "rope_theta", "partial_rotary_factor"}


def weights_file(d):
    for name in ("model.safetensors.index.json", "model.safetensors"):
        if os.path.isfile(os.path.join(d, name)):
            return os.path.join(d, name)
    raise Fail(f"the checkpoint {d} has neither model.safetensors nor model.safetensors.index.json")


def chat_template(d):
    path = os.path.join(d, "chat_template.jinja")
    if os.path.isfile(path):
        return open(path, encoding="utf-8").read()
    cfg_path = os.path.join(d, "tokenizer_config.json")
    if os.path.isfile(cfg_path):
        t = json.load(open(cfg_path, encoding="utf-8")).get("chat_template")
        if isinstance(t, str):
            return t
    raise Fail("the checkpoint has no chat template (chat_template.jinja or tokenizer_config.json's chat_template)")


def need(cfg, key, where, kind=int):
    if key not in cfg:
        raise Fail(f"{where} has no {key}")
    v = cfg[key]
    if kind is int and (isinstance(v, bool) or not isinstance(v, int) or v < 1):
        raise Fail(f"{where}.{key} is {v!r}, not a positive integer")
    if kind is float and (isinstance(v, bool) or not isinstance(v, (int, float)) or not v > 0):
        raise Fail(f"{where}.{key} is {v!r}, not a positive number")
    return v


def rope_values(t):
    r = t.get("rope_parameters") or t.get("rope_scaling") or {}
    kind = r.get("rope_type", r.get("type", "default"))
    if kind != "default":
        raise Fail(f"text_config rope type {kind!r} is not understood (only 'default')")
    theta = r.get("rope_theta", t.get("rope_theta"))
    factor = r.get("partial_rotary_factor", t.get("partial_rotary_factor"))
    section = r.get("mrope_section")
    if theta is None or factor is None or section is None:
        raise Fail("text_config lacks rope_theta, partial_rotary_factor or mrope_section")
    if not isinstance(section, list) or len(section) != 3 or any(not isinstance(s, int) or s < 0 for s in section):
        raise Fail(f"text_config mrope_section {section!r} is not three counts")
    return float(theta), float(factor), section


def tokenizer(d, rows):
    tok = json.load(open(os.path.join(d, "tokenizer.json"), encoding="utf-8"))
    model = tok.get("model") or {}
    if model.get("type") != "BPE":
        raise Fail(f"tokenizer model {model.get('type')!r} is not BPE")
    vocab = dict(model["vocab"])
    added = {a["content"]: a["id"] for a in tok.get("added_tokens", [])}
    special = {a["content"] for a in tok.get("added_tokens", []) if a.get("special")}
    vocab.update(added)
    top = max(vocab.values()) + 1
    if top > rows:
        raise Fail(f"the tokenizer has ids up to {top - 1}, the embedding table {rows} rows")
    tokens = [None] * rows
    for t, i in vocab.items():
        if tokens[i] is not None and tokens[i] != t:
            raise Fail(f"the tokenizer gives id {i} to both {tokens[i]!r} and {t!r}")
        tokens[i] = t
    types = []
    for i, t in enumerate(tokens):
        if t is None:
            tokens[i] = f"[unused{i}]"
            types.append(3)
        else:
            types.append(3 if t in special else 1)
    merges = [m if isinstance(m, str) else " ".join(m) for m in model.get("merges", [])]
    for name in ("<|im_start|>", "<|im_end|>", "<embedding>"):
        if name not in added:
            raise Fail(f"the tokenizer has no added token {name}")
    post = tok.get("post_processor") or {}
    single = post.get("single") or []
    if single and "SpecialToken" in single[-1] and single[-1]["SpecialToken"].get("id") != "<embedding>":
        raise Fail(f"the tokenizer's post-processor ends a text with {single[-1]['SpecialToken'].get('id')!r}, "
                   "not <embedding>")
    kv = [("tokenizer.ggml.model", KV_STR, "gpt2"), ("tokenizer.ggml.pre", KV_STR, "qwen35"),
          ("tokenizer.ggml.tokens", KV_ARR, (KV_STR, tokens)),
          ("tokenizer.ggml.token_type", KV_ARR, (KV_I32, types)),
          ("tokenizer.ggml.merges", KV_ARR, (KV_STR, merges))]
    return kv, added


def strip(w, prefixes):
    out = {}
    for k, v in w.items():
        for p in prefixes:
            if k.startswith(p):
                out[k[len(p):]] = v
                break
    return out


def language_model(cfg, w, added, dim):
    t = cfg.get("text_config")
    if not isinstance(t, dict):
        raise Fail("config.json has no text_config")
    where = "text_config"
    act = t.get("hidden_act", "silu")
    if act != "silu":
        raise Fail(f"text_config hidden_act {act!r} is not understood (only 'silu')")
    if t.get("attention_bias"):
        raise Fail("text_config attention_bias is set; the network has no attention biases")
    if t.get("num_experts") or t.get("moe_intermediate_size"):
        raise Fail("text_config describes experts; only the dense model is understood")
    d = need(t, "hidden_size", where)
    layers = need(t, "num_hidden_layers", where)
    ff = need(t, "intermediate_size", where)
    heads, kv_heads = need(t, "num_attention_heads", where), need(t, "num_key_value_heads", where)
    head_dim = need(t, "head_dim", where)
    hk, hv = need(t, "linear_num_key_heads", where), need(t, "linear_num_value_heads", where)
    dk, dv = need(t, "linear_key_head_dim", where), need(t, "linear_value_head_dim", where)
    conv = need(t, "linear_conv_kernel_dim", where)
    eps = need(t, "rms_norm_eps", where, float)
    theta, factor, section = rope_values(t)
    rot = int(round(head_dim * factor))
    if rot < 2 or rot % 2 or rot > head_dim or sum(section) != rot // 2:
        raise Fail(f"text_config rotary dims {rot} (head_dim {head_dim} × {factor}) do not match mrope_section "
                   f"{section}")
    if heads % kv_heads or hv % hk:
        raise Fail("text_config heads do not group: attention heads by key/value heads, linear value heads by key "
                   "heads")
    kinds = t.get("layer_types")
    if kinds is None:
        interval = t.get("full_attention_interval", 4)
        kinds = ["full_attention" if (i + 1) % interval == 0 else "linear_attention" for i in range(layers)]
    if len(kinds) != layers:
        raise Fail(f"text_config layer_types has {len(kinds)} entries for {layers} layers")
    for k in kinds:
        if k not in LAYER_KINDS:
            raise Fail(f"text_config layer kind {k!r} is not understood")
    w = strip(w, LM_PREFIXES)
    embd = take(w, "embed_tokens.weight")
    if embd.ndim != 2 or embd.shape[1] != d:
        raise Fail(f"embed_tokens.weight has shape {embd.shape}, expected (rows, {d})")
    rows = embd.shape[0]
    tensors = {"token_embd.weight": embd, "output_norm.weight": take(w, "norm.weight", (d,))}
    keep = []
    key_dim, value_dim = hk * dk, hv * dv
    for i, kind in enumerate(kinds):
        p, o = f"layers.{i}.", f"blk.{i}."
        tensors[o + "attn_norm.weight"] = take(w, p + "input_layernorm.weight", (d,))
        tensors[o + "ffn_norm.weight"] = take(w, p + "post_attention_layernorm.weight", (d,))
        tensors[o + "ffn_gate.weight"] = take(w, p + "mlp.gate_proj.weight", (ff, d))
        tensors[o + "ffn_up.weight"] = take(w, p + "mlp.up_proj.weight", (ff, d))
        tensors[o + "ffn_down.weight"] = take(w, p + "mlp.down_proj.weight", (d, ff))
        if kind == "linear_attention":
            a = p + "linear_attn."
            if a + "conv1d.bias" in w:
                raise Fail(f"{a}conv1d.bias: the convolution has no bias")
            tensors[o + "ssm_in_qkv.weight"] = take(w, a + "in_proj_qkv.weight", (2 * key_dim + value_dim, d))
            tensors[o + "ssm_in_z.weight"] = take(w, a + "in_proj_z.weight", (value_dim, d))
            tensors[o + "ssm_in_b.weight"] = take(w, a + "in_proj_b.weight", (hv, d))
            tensors[o + "ssm_in_a.weight"] = take(w, a + "in_proj_a.weight", (hv, d))
            tensors[o + "ssm_conv.weight"] = take(w, a + "conv1d.weight", (2 * key_dim + value_dim, 1, conv))[:, 0, :]
            tensors[o + "ssm_a_log"] = take(w, a + "A_log", (hv,))
            tensors[o + "ssm_dt_bias"] = take(w, a + "dt_bias", (hv,))
            tensors[o + "ssm_norm.weight"] = take(w, a + "norm.weight", (dv,))
            tensors[o + "ssm_out.weight"] = take(w, a + "out_proj.weight", (d, value_dim))
            keep.append(o + "ssm_conv.weight")
        else:
            a = p + "self_attn."
            for b in ("q_proj.bias", "k_proj.bias", "v_proj.bias", "o_proj.bias"):
                if a + b in w:
                    raise Fail(f"{a}{b}: the attention has no biases")
            tensors[o + "attn_q.weight"] = take(w, a + "q_proj.weight", (heads * 2 * head_dim, d))
            tensors[o + "attn_k.weight"] = take(w, a + "k_proj.weight", (kv_heads * head_dim, d))
            tensors[o + "attn_v.weight"] = take(w, a + "v_proj.weight", (kv_heads * head_dim, d))
            tensors[o + "attn_output.weight"] = take(w, a + "o_proj.weight", (d, heads * head_dim))
            tensors[o + "attn_q_norm.weight"] = take(w, a + "q_norm.weight", (head_dim,))
            tensors[o + "attn_k_norm.weight"] = take(w, a + "k_norm.weight", (head_dim,))
    if dim is None:
        dim = d
    if not 1 <= dim <= d:
        raise Fail(f"--dim {dim} is outside 1..{d}")
    a = "qwen35."
    kv = [(a + "block_count", KV_U32, layers), (a + "embedding_length", KV_U32, d),
          (a + "feed_forward_length", KV_U32, ff), (a + "context_length", KV_U32,
                                                      int(t.get("max_position_embeddings", 262144))),
          (a + "attention.head_count", KV_U32, heads), (a + "attention.head_count_kv", KV_U32, kv_heads),
          (a + "attention.key_length", KV_U32, head_dim), (a + "attention.layer_norm_rms_epsilon", KV_F32, eps),
          (a + "rope.freq_base", KV_F32, theta), (a + "rope.dimension_count", KV_U32, rot),
          (a + "rope.dimension_sections", KV_ARR, (KV_I32, section)),
          (a + "ssm.conv_kernel", KV_U32, conv), (a + "ssm.group_count", KV_U32, hk),
          (a + "ssm.head_count", KV_U32, hv), (a + "ssm.key_length", KV_U32, dk), (a + "ssm.value_length", KV_U32, dv),
          (a + "layer_kinds", KV_ARR, (KV_I32, [LAYER_KINDS[k] for k in kinds])),
          (a + "embedding.dimension", KV_U32, dim)]
    ids = [("embedding_token_id", "<embedding>"), ("turn_start_token_id", "<|im_start|>"),
           ("turn_end_token_id", "<|im_end|>")]
    for key, name in ids:
        kv.append((a + key, KV_U32, added[name]))
    for key in ("image_token_id", "video_token_id", "vision_start_token_id", "vision_end_token_id"):
        if key in cfg:
            v = cfg[key]
            if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v < rows:
                raise Fail(f"config.json {key} {v!r} lies outside the token table")
            kv.append((a + key, KV_U32, v))
    return kv, tensors, keep, rows


def vision_tower(cfg, w):
    v = cfg.get("vision_config")
    if not isinstance(v, dict):
        raise Fail("config.json has no vision_config")
    where = "vision_config"
    act = v.get("hidden_act", "gelu_pytorch_tanh")
    if act != "gelu_pytorch_tanh":
        raise Fail(f"vision_config hidden_act {act!r} is not understood (only 'gelu_pytorch_tanh')")
    if v.get("deepstack_visual_indexes"):
        raise Fail("vision_config deepstack_visual_indexes: the tower's intermediate outputs are not understood")
    if v.get("in_channels", 3) != 3:
        raise Fail(f"vision_config in_channels {v.get('in_channels')!r} is not 3")
    depth, d = need(v, "depth", where), need(v, "hidden_size", where)
    ff, heads = need(v, "intermediate_size", where), need(v, "num_heads", where)
    patch, tp = need(v, "patch_size", where), need(v, "temporal_patch_size", where)
    merge, out = need(v, "spatial_merge_size", where), need(v, "out_hidden_size", where)
    npos = need(v, "num_position_embeddings", where)
    side = int(round(npos ** 0.5))
    if side * side != npos:
        raise Fail(f"vision_config num_position_embeddings {npos} is not a square grid")
    if d % heads or (d // heads) % 4:
        raise Fail(f"vision_config hidden_size {d} does not split into {heads} heads of a multiple of 4")
    if out != cfg["text_config"]["hidden_size"]:
        raise Fail(f"vision_config out_hidden_size {out} differs from the language model's width")
    w = strip(w, VISION_PREFIXES)
    k = 3 * tp * patch * patch
    t = {"v.patch_embd.weight": take(w, "patch_embed.proj.weight", (d, 3, tp, patch, patch)).reshape(d, k),
         "v.patch_embd.bias": take(w, "patch_embed.proj.bias", (d,)),
         "v.position_embd.weight": take(w, "pos_embed.weight", (npos, d))}
    for i in range(depth):
        p, o = f"blocks.{i}.", f"v.blk.{i}."
        for src, dst, shape in (("norm1", "ln1", (d,)), ("norm2", "ln2", (d,)), ("attn.qkv", "attn_qkv", (3 * d, d)),
                                ("attn.proj", "attn_out", (d, d)), ("mlp.linear_fc1", "ffn_up", (ff, d)),
                                ("mlp.linear_fc2", "ffn_down", (d, ff))):
            t[o + dst + ".weight"] = take(w, p + src + ".weight", shape)
            t[o + dst + ".bias"] = take(w, p + src + ".bias", (shape[0],))
    m, wide = "merger.", d * merge * merge
    for src, dst, shape in (("norm", "v.merger_norm", (d,)), ("linear_fc1", "v.merger_fc1", (wide, wide)),
                            ("linear_fc2", "v.merger_fc2", (out, wide))):
        t[dst + ".weight"] = take(w, m + src + ".weight", shape)
        t[dst + ".bias"] = take(w, m + src + ".bias", (shape[0],))
    a = "qwen35-vision."
    kv = [(a + "block_count", KV_U32, depth), (a + "embedding_length", KV_U32, d),
          (a + "feed_forward_length", KV_U32, ff), (a + "attention.head_count", KV_U32, heads),
          (a + "patch_size", KV_U32, patch), (a + "temporal_patch_size", KV_U32, tp),
          (a + "spatial_merge_size", KV_U32, merge), (a + "position_grid", KV_U32, side),
          (a + "out_width", KV_U32, out), (a + "attention.layer_norm_epsilon", KV_F32, 1e-6)]
    return kv, t


# The library prepares pictures as the published reader and image processor
# do (embed/src/wemm_picture.h): preprocessor_config.json's keys -> what the
# converter checks them against.
PROCESSOR_KEYS = {
    "size": "shortest_edge: 64 tokens, the processor's lower bound the library keeps; longest_edge: at least the "
            "library's 1024 tokens",
    "min_pixels": "as size.shortest_edge (older layout)", "max_pixels": "as size.longest_edge (older layout)",
    "patch_size": "the vision tower's patch_size", "temporal_patch_size": "the vision tower's temporal_patch_size",
    "merge_size": "the vision tower's spatial_merge_size",
    "image_mean": "0.5 per channel", "image_std": "0.5 per channel", "rescale_factor": "1/255",
    "resample": "3, PIL's bicubic filter",
    "do_convert_rgb": "true", "do_normalize": "true", "do_rescale": "true", "do_resize": "true",
}
PROCESSOR_IGNORED = {k: "the library's class or output option, not a value of the pictures"
                     for k in ("processor_class", "image_processor_type", "data_format", "input_data_format",
                               "device", "return_tensors", "default_to_square", "disable_grouping")}
PROCESSOR_MIN_TOKENS, LIBRARY_MAX_TOKENS = 64, 1024


def check_processor(ckpt, v):
    path = os.path.join(ckpt, "preprocessor_config.json")
    if not os.path.isfile(path):
        return
    p = json.load(open(path, encoding="utf-8"))
    where = "preprocessor_config.json"
    unknown = [k for k in p if k not in PROCESSOR_KEYS and k not in PROCESSOR_IGNORED]
    if unknown:
        raise Fail(f"{where} has the keys {', '.join(sorted(unknown))}, which this converter does not know")
    for key, want in (("patch_size", v["patch_size"]), ("temporal_patch_size", v["temporal_patch_size"]),
                      ("merge_size", v["spatial_merge_size"]), ("resample", 3)):
        if p.get(key, want) != want:
            raise Fail(f"{where} {key} is {p[key]!r}; the library prepares pictures with {want}")
    for key in ("image_mean", "image_std"):
        if key in p and (not isinstance(p[key], list) or len(p[key]) != 3 or
                         any(abs(float(x) - 0.5) > 1e-6 for x in p[key])):
            raise Fail(f"{where} {key} is {p[key]!r}; the library normalises pictures with 0.5 per channel")
    if abs(float(p.get("rescale_factor", 1 / 255)) - 1 / 255) > 1e-9:
        raise Fail(f"{where} rescale_factor is {p['rescale_factor']!r}; the library scales pixels by 1/255")
    for key in ("do_convert_rgb", "do_normalize", "do_rescale", "do_resize"):
        if p.get(key, True) is not True:
            raise Fail(f"{where} {key} is {p[key]!r}; the library always does it")
    size = p.get("size") or {}
    side = v["patch_size"] * v["spatial_merge_size"]
    low = size.get("shortest_edge", p.get("min_pixels", PROCESSOR_MIN_TOKENS * side * side))
    high = size.get("longest_edge", p.get("max_pixels", LIBRARY_MAX_TOKENS * side * side))
    if low != PROCESSOR_MIN_TOKENS * side * side:
        raise Fail(f"{where} gives pictures at least {low} pixels; the library prepares them to at least "
                   f"{PROCESSOR_MIN_TOKENS * side * side} ({PROCESSOR_MIN_TOKENS} tokens)")
    if high < LIBRARY_MAX_TOKENS * side * side:
        raise Fail(f"{where} gives pictures at most {high} pixels; the library prepares them to up to "
                   f"{LIBRARY_MAX_TOKENS * side * side} ({LIBRARY_MAX_TOKENS} tokens)")


def convert(ckpt, model_out, mmproj_out, want, dim):
    cfg = json.load(open(os.path.join(ckpt, "config.json"), encoding="utf-8"))
    if ARCHITECTURE not in (cfg.get("architectures") or []):
        raise Fail(f"config.json architectures {cfg.get('architectures')!r} do not name {ARCHITECTURE}")
    template = chat_template(ckpt)
    for marker in ("<|im_start|>", "<|im_end|>"):
        if marker not in template:
            raise Fail(f"the chat template has no {marker}")
    w = read_safetensors(weights_file(ckpt))
    tok_kv, added = tokenizer(ckpt, take(strip(w, LM_PREFIXES), "embed_tokens.weight").shape[0])
    kv, tensors, keep, _ = language_model(cfg, w, added, dim)
    kv += tok_kv + [("tokenizer.chat_template", KV_STR, template)]
    vkv, vtensors = vision_tower(cfg, w)
    check_processor(ckpt, cfg["vision_config"])
    write_gguf(model_out, "qwen35", kv, tensors, want, keep_f32=keep)
    write_gguf(mmproj_out, "qwen35-vision", vkv, vtensors, want)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--mmproj", required=True)
    ap.add_argument("--type", default="q8_0", choices=["f32", "f16", "q8_0"])
    ap.add_argument("--dim", type=int, default=None)
    a = ap.parse_args(argv)
    try:
        convert(a.checkpoint, a.model, a.mmproj, a.type, a.dim)
    except (Fail, KeyError, OSError, ValueError) as e:
        print(f"convert_wemm: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
