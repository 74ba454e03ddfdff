#!/usr/bin/python3
"""Converts a Qwen3-ASR checkpoint in the Hugging Face layout to the
Qwen3-ASR GGUF the engine loads (keys under "qwen3asr.").

    convert_qwen3_asr.py CHECKPOINT_DIR OUT.gguf [--type f32|f16|q8_0]

CHECKPOINT_DIR holds the published files: config.json (the audio encoder's
and the Qwen3 decoder's settings, under "thinker_config" or at the top),
model.safetensors (or its index and shards; tensors under "thinker." or
without that prefix), the byte-level BPE tokenizer (tokenizer.json, or
vocab.json with merges.txt and the added tokens of tokenizer_config.json)
and preprocessor_config.json. The mel filterbank (Slaney, as the feature
extractor builds it) and the periodic Hann window are baked into the file.
A checkpoint the engine cannot run the same way (other activations, biased
decoder projections, a RoPE scaling other than the multimodal sections of
audio-only prompts, other chunk windows, an encoder output narrower or wider
than the decoder, a decoder attending inside a sliding window, a key of the
configuration or a tensor the converter does not know) is refused with the
reason; the keys known not to change the computation are named in the
script, each with why. The encoder attends inside the windows the published
one uses (n_window_infer mel frames, 104 tokens). The file records the
source under "general.source.*". --type stores the matrices as they are
(f32, the default), in 16-bit floats or in Q8_0 (see converter_cli); the
filterbank and every vector stay F32. Needs python3-numpy.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import converter_cli  # noqa: E402
from checkpoint_check import HF_IGNORED, TRAINING_ONLY, Tensors, check_keys  # noqa: E402
from convert_embedding_model import KV_ARR, KV_F32, KV_STR, KV_U32, Fail  # noqa: E402
from convert_whisper import check_feature_extractor, load_checkpoint_weights, load_json, slaney_filters  # noqa: E402

# config.json: key -> what the converter does with it, at the top, in
# thinker_config, audio_config and text_config.
TOP_KEYS = {"model_type": "checked: a Qwen3-ASR (or Qwen3-Omni) model",
            "architectures": "mapped: the source class recorded in the file",
            "thinker_config": "mapped: the audio encoder's and the decoder's settings",
            "_name_or_path": "mapped: the source's name recorded in the file"}
TOP_IGNORED = dict(HF_IGNORED, support_languages="the languages the model was trained on; the request names one")
THINKER_KEYS = {"audio_config": "mapped: the audio encoder", "text_config": "mapped: the decoder",
                "audio_token_id": "mapped: the audio placeholder's id",
                "audio_start_token_id": "mapped: the id before the audio",
                "audio_end_token_id": "mapped: the id after the audio",
                "model_type": "the thinker's class; the top model_type is checked"}
THINKER_IGNORED = dict(HF_IGNORED, **{
    "user_token_id": "the id of the word \"user\" in the chat template; the prompt is tokenized from the template",
    "position_id_per_seconds": "the position step of audio interleaved with video; audio alone takes one position "
                               "per token",
    "seconds_per_chunk": "the chunking of audio interleaved with video, which the engine's prompts do not hold",
})
AUDIO_KEYS = {"num_mel_bins": "mapped: the mel bands", "d_model": "mapped: the width",
              "encoder_layers": "mapped: the layers", "num_hidden_layers": "checked: encoder_layers",
              "encoder_attention_heads": "mapped: the heads", "encoder_ffn_dim": "mapped: the feed-forward width",
              "output_dim": "checked: the decoder's width", "downsample_hidden_size": "mapped: the convolutions' "
                                                                                       "channels",
              "activation_function": "checked: GELU", "n_window": "checked: 50", "n_window_infer": "checked: 800",
              "scale_embedding": "checked: false", "max_source_positions": "mapped: the encoder's positions",
              "model_type": "the encoder's class; the top model_type is checked"}
AUDIO_IGNORED = {"conv_chunksize": "how many chunks the convolutions take at once (memory, not values)",
                 "dropout": TRAINING_ONLY, "attention_dropout": TRAINING_ONLY, "activation_dropout": TRAINING_ONLY,
                 "encoder_layerdrop": TRAINING_ONLY}
TEXT_KEYS = {"hidden_size": "mapped: the width", "num_hidden_layers": "mapped: the layers",
             "num_attention_heads": "mapped: the query heads", "num_key_value_heads": "mapped: the key/value heads",
             "head_dim": "mapped: the head width", "intermediate_size": "mapped: the SwiGLU width",
             "vocab_size": "mapped: the token table's rows", "rms_norm_eps": "mapped: the norms' epsilon",
             "rope_theta": "mapped: the RoPE base", "hidden_act": "checked: SiLU",
             "max_position_embeddings": "mapped: the context length", "tie_word_embeddings": "mapped: the output "
                                                                                             "projection",
             "attention_bias": "checked: no biases",
             "rope_scaling": "checked: plain RoPE (the multimodal sections of audio-only prompts)",
             "rope_parameters": "checked as rope_scaling, with the RoPE base",
             "use_sliding_window": "checked: false", "sliding_window": "checked with use_sliding_window",
             "max_window_layers": "checked with use_sliding_window",
             "layer_types": "checked: full attention in every layer",
             "model_type": "the decoder's class; the top model_type is checked"}
TEXT_IGNORED = {"attention_dropout": TRAINING_ONLY}
TENSORS_IGNORED = {"rotary_emb.inv_freq": "the RoPE frequencies, which the engine computes from rope_theta",
                   "positional_embedding.positional_embedding": "the audio encoder's sinusoids, which the engine "
                                                                "computes"}


def configs(d):
    cfg = load_json(os.path.join(d, "config.json"), "config.json")
    top = cfg.get("thinker_config", cfg)
    audio, text = top.get("audio_config"), top.get("text_config")
    if not isinstance(audio, dict) or not isinstance(text, dict):
        raise Fail("config.json has no audio_config and text_config: not a Qwen3-ASR checkpoint")
    mt = str(cfg.get("model_type", ""))
    if not mt.startswith(("qwen3_asr", "qwen3_omni")):
        raise Fail(f"config.json describes a {mt!r} model, not a Qwen3-ASR one")
    return cfg, top, audio, text


def check_config_keys(cfg, top, audio, text):
    check_keys(cfg, "config.json", dict(TOP_KEYS, **THINKER_KEYS) if top is cfg else TOP_KEYS,
               dict(TOP_IGNORED, **THINKER_IGNORED) if top is cfg else TOP_IGNORED)
    if top is not cfg:
        check_keys(top, "config.json's thinker_config", THINKER_KEYS, THINKER_IGNORED)
    check_keys(audio, "config.json's audio_config", AUDIO_KEYS, dict(HF_IGNORED, **AUDIO_IGNORED))
    check_keys(text, "config.json's text_config", TEXT_KEYS, dict(HF_IGNORED, **TEXT_IGNORED))


def check(audio, text):
    def need(c, keys, where):
        missing = [k for k in keys if not isinstance(c.get(k), int) or c[k] <= 0]
        if missing:
            raise Fail(f"{where} lacks {', '.join(missing)}")
    need(audio, ["num_mel_bins", "d_model", "encoder_layers", "encoder_attention_heads", "encoder_ffn_dim",
                 "output_dim", "downsample_hidden_size"], "audio_config")
    need(text, ["hidden_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads",
                "intermediate_size", "vocab_size"], "text_config")
    if audio.get("activation_function", "gelu") != "gelu":
        raise Fail(f"the audio encoder's activation is {audio['activation_function']}; the engine runs GELU")
    if text.get("hidden_act", "silu") != "silu":
        raise Fail(f"the decoder's activation is {text['hidden_act']}; the engine runs SiLU")
    if text.get("use_sliding_window", False):
        raise Fail("the decoder attends inside a sliding window (use_sliding_window); the engine's Qwen3 decoder "
                   "attends over the whole context")
    kinds = sorted(set(text.get("layer_types") or ["full_attention"]) - {"full_attention"})
    if kinds:
        raise Fail(f"the decoder has {', '.join(map(str, kinds))} layers; the engine's attend over the whole context")
    if audio.get("num_hidden_layers", audio["encoder_layers"]) != audio["encoder_layers"]:
        raise Fail(f"audio_config num_hidden_layers {audio['num_hidden_layers']} differs from encoder_layers "
                   f"{audio['encoder_layers']}")
    if audio.get("scale_embedding", False):
        raise Fail("the audio encoder scales its embeddings; the engine's does not")
    if text.get("attention_bias", False):
        raise Fail("the decoder's attention projections carry biases; the engine's Qwen3 decoder has none")
    if audio.get("n_window", 50) != 50 or audio.get("n_window_infer", 800) != 800:
        raise Fail(f"the audio chunks are n_window {audio.get('n_window')} / n_window_infer "
                   f"{audio.get('n_window_infer')}; the engine runs 50 / 800")
    if audio["d_model"] % audio["encoder_attention_heads"]:
        raise Fail("the audio encoder's width does not split into its heads")
    if audio["output_dim"] != text["hidden_size"]:
        raise Fail(f"the audio encoder gives {audio['output_dim']} values per token and the decoder takes "
                   f"{text['hidden_size']}")
    if text["num_attention_heads"] % text["num_key_value_heads"]:
        raise Fail("the decoder's query heads do not group over its key/value heads")
    rs = text.get("rope_parameters") or text.get("rope_scaling") or {}
    kind = rs.get("rope_type", rs.get("type", "default"))
    if kind not in ("default", "mrope"):
        raise Fail(f"the decoder's RoPE scaling is {kind!r}; the engine runs plain RoPE")
    if audio["num_mel_bins"] % 8:
        raise Fail(f"{audio['num_mel_bins']} mel bands do not halve three times")


def rope_theta(text):
    """The RoPE base: newer configs keep it inside rope_parameters."""
    v = (text.get("rope_parameters") or {}).get("rope_theta", text.get("rope_theta", 1000000.0))
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not v > 0:
        raise Fail(f"the decoder's rope_theta is {v!r}, not a positive number")
    return float(v)


def front_end(d, n_mels):
    check_feature_extractor(load_json(os.path.join(d, "preprocessor_config.json"), "preprocessor config"), n_mels)
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)).astype(np.float32)
    return np.ascontiguousarray(slaney_filters(n_mels, 400, 16000).T), window


def tokenizer(d):
    """(pieces in id order as the byte-level text, merges, added tokens)."""
    tj = os.path.join(d, "tokenizer.json")
    if os.path.isfile(tj):
        tok = load_json(tj, "tokenizer")
        model = tok.get("model") or {}
        if model.get("type") != "BPE":
            raise Fail("tokenizer.json is not a BPE tokenizer")
        vocab = dict(model.get("vocab") or {})
        merges = [m if isinstance(m, str) else " ".join(m) for m in model.get("merges") or []]
        added = {a["content"]: int(a["id"]) for a in tok.get("added_tokens", [])}
    else:
        vocab = load_json(os.path.join(d, "vocab.json"), "tokenizer (tokenizer.json or vocab.json)")
        mp = os.path.join(d, "merges.txt")
        if not os.path.isfile(mp):
            raise Fail("the checkpoint has vocab.json but no merges.txt")
        merges = [ln.rstrip("\n") for ln in open(mp, encoding="utf-8") if ln.strip() and not ln.startswith("#version")]
        added = {}
        tc = os.path.join(d, "tokenizer_config.json")
        if os.path.isfile(tc):
            for i, a in (load_json(tc, "tokenizer config").get("added_tokens_decoder") or {}).items():
                added[a["content"]] = int(i)
    by_id = {int(i): t for t, i in vocab.items()}
    by_id.update({i: t for t, i in added.items()})
    if not by_id:
        raise Fail("the tokenizer holds no tokens")
    top = max(by_id)
    return [by_id.get(i, f"[PAD{i}]") for i in range(top + 1)], merges, added


class Weights(Tensors):
    """The tensors by their names under "thinker." (taken off where the
    checkpoint has it); refusals name them as the checkpoint stores them."""

    def __init__(self, w):
        prefixed = {k[len("thinker."):] for k in w if k.startswith("thinker.")}
        super().__init__({(k[len("thinker."):] if k.startswith("thinker.") else k): v for k, v in w.items()},
                         ignorable=TENSORS_IGNORED,
                         stored=lambda n: "thinker." + n if n in prefixed or (prefixed and n not in w) else n)

    def get(self, name, shape=None, zeros_if_absent=False):
        if zeros_if_absent and name not in self:
            return np.zeros(shape, np.float32)
        return self.take(name, shape)


def tensors_of(w, audio, text, filters, window):
    a, t = "audio_tower.", {}
    C, nm, da = audio["downsample_hidden_size"], audio["num_mel_bins"], audio["d_model"]
    ff, out = audio["encoder_ffn_dim"], audio["output_dim"]
    t["audio.conv.1.weight"] = w.get(a + "conv2d1.weight", [C, 1, 3, 3])
    t["audio.conv.2.weight"] = w.get(a + "conv2d2.weight", [C, C, 3, 3])
    t["audio.conv.3.weight"] = w.get(a + "conv2d3.weight", [C, C, 3, 3])
    for i in (1, 2, 3):
        t[f"audio.conv.{i}.bias"] = w.get(f"{a}conv2d{i}.bias", [C])
    t["audio.conv_out.weight"] = w.get(a + "conv_out.weight", [da, C * (nm // 8)])
    if a + "conv_out.bias" in w:
        t["audio.conv_out.bias"] = w.get(a + "conv_out.bias", [da])
    for i in range(audio["encoder_layers"]):
        s, g = f"{a}layers.{i}.", f"audio.blk.{i}."
        t[g + "attn_norm.weight"] = w.get(s + "self_attn_layer_norm.weight", [da])
        t[g + "attn_norm.bias"] = w.get(s + "self_attn_layer_norm.bias", [da])
        for dst, src in (("attn_q", "q_proj"), ("attn_k", "k_proj"), ("attn_v", "v_proj"), ("attn_out", "out_proj")):
            t[f"{g}{dst}.weight"] = w.get(f"{s}self_attn.{src}.weight", [da, da])
            t[f"{g}{dst}.bias"] = w.get(f"{s}self_attn.{src}.bias", [da], zeros_if_absent=(src == "k_proj"))
        t[g + "ffn_norm.weight"] = w.get(s + "final_layer_norm.weight", [da])
        t[g + "ffn_norm.bias"] = w.get(s + "final_layer_norm.bias", [da])
        t[g + "ffn_up.weight"] = w.get(s + "fc1.weight", [ff, da])
        t[g + "ffn_up.bias"] = w.get(s + "fc1.bias", [ff])
        t[g + "ffn_down.weight"] = w.get(s + "fc2.weight", [da, ff])
        t[g + "ffn_down.bias"] = w.get(s + "fc2.bias", [da])
    t["audio.ln_post.weight"] = w.get(a + "ln_post.weight", [da])
    t["audio.ln_post.bias"] = w.get(a + "ln_post.bias", [da])
    p1 = w.get(a + "proj1.weight")
    if p1.ndim != 2 or p1.shape[1] != da:
        raise Fail(f"{w.stored(a + 'proj1.weight')} has the shape {list(p1.shape)}")
    t["audio.proj1.weight"] = p1
    t["audio.proj1.bias"] = w.get(a + "proj1.bias", [p1.shape[0]])
    t["audio.proj2.weight"] = w.get(a + "proj2.weight", [out, p1.shape[0]])
    t["audio.proj2.bias"] = w.get(a + "proj2.bias", [out])
    t["audio.mel_filters"] = filters
    t["audio.mel_window"] = window
    D, V, F = text["hidden_size"], text["vocab_size"], text["intermediate_size"]
    nh, nkv = text["num_attention_heads"], text["num_key_value_heads"]
    hd = text.get("head_dim") or D // nh
    emb = w.get("model.embed_tokens.weight", [V, D])
    t["token_embd.weight"] = emb
    t["output_norm.weight"] = w.get("model.norm.weight", [D])
    if "lm_head.weight" in w:
        t["output.weight"] = w.get("lm_head.weight", [V, D])
    elif text.get("tie_word_embeddings", False):
        t["output.weight"] = emb
    else:
        raise Fail("the checkpoint has no lm_head.weight and does not tie it to the embedding")
    for i in range(text["num_hidden_layers"]):
        s, g = f"model.layers.{i}.", f"blk.{i}."
        if s + "self_attn.q_proj.bias" in w:
            raise Fail("the decoder's attention projections carry biases; the engine's Qwen3 decoder has none")
        t[g + "attn_norm.weight"] = w.get(s + "input_layernorm.weight", [D])
        t[g + "attn_q.weight"] = w.get(s + "self_attn.q_proj.weight", [nh * hd, D])
        t[g + "attn_k.weight"] = w.get(s + "self_attn.k_proj.weight", [nkv * hd, D])
        t[g + "attn_v.weight"] = w.get(s + "self_attn.v_proj.weight", [nkv * hd, D])
        t[g + "attn_output.weight"] = w.get(s + "self_attn.o_proj.weight", [D, nh * hd])
        t[g + "attn_q_norm.weight"] = w.get(s + "self_attn.q_norm.weight", [hd])
        t[g + "attn_k_norm.weight"] = w.get(s + "self_attn.k_norm.weight", [hd])
        t[g + "ffn_norm.weight"] = w.get(s + "post_attention_layernorm.weight", [D])
        t[g + "ffn_gate.weight"] = w.get(s + "mlp.gate_proj.weight", [F, D])
        t[g + "ffn_up.weight"] = w.get(s + "mlp.up_proj.weight", [F, D])
        t[g + "ffn_down.weight"] = w.get(s + "mlp.down_proj.weight", [D, F])
    w.refuse_leftovers()
    return t, hd


def convert(d, out, type="f32"):
    cfg, top, audio, text = configs(d)
    check_config_keys(cfg, top, audio, text)
    check(audio, text)
    filters, window = front_end(d, audio["num_mel_bins"])
    pieces, merges, added = tokenizer(d)
    if len(pieces) > text["vocab_size"]:
        raise Fail(f"the tokenizer has {len(pieces)} tokens, more than the decoder's {text['vocab_size']}")
    tensors, hd = tensors_of(Weights(load_checkpoint_weights(d)), audio, text, filters, window)

    def token_id(key, name, default):
        v = top.get(key, cfg.get(key))
        return int(v) if isinstance(v, int) else added.get(name, default)
    u32 = lambda k, v: (f"qwen3asr.{k}", KV_U32, int(v))  # noqa: E731
    mel = [("sample_rate", 16000), ("n_mels", audio["num_mel_bins"]), ("n_fft", 400), ("win_length", 400),
           ("hop_length", 160)]
    kv = [u32(k, v) for k, v in mel] + [u32("audio." + k, v) for k, v in mel]
    # The published encoder attends inside windows of n_window_infer mel
    # frames (8 chunks, 104 tokens), not across the whole audio: mode 1 is
    # the engine's block-window mask over those windows.
    kv += [u32("audio.n_window", 50), u32("audio.n_window_infer", 800), u32("audio.attn_window_mode", 1),
           u32("audio.n_layers", audio["encoder_layers"]), u32("audio.d_model", audio["d_model"]),
           u32("audio.n_heads", audio["encoder_attention_heads"]),
           u32("audio.head_dim", audio["d_model"] // audio["encoder_attention_heads"]),
           u32("audio.ff_dim", audio["encoder_ffn_dim"]), u32("audio.conv_channels", audio["downsample_hidden_size"]),
           u32("audio.proj_dim", audio["output_dim"]), u32("audio.output_dim", audio["output_dim"]),
           u32("audio.max_source_pos", audio.get("max_source_positions", 1500)),
           u32("llm.n_layers", text["num_hidden_layers"]), u32("llm.d_model", text["hidden_size"]),
           u32("llm.n_heads", text["num_attention_heads"]), u32("llm.n_kv_heads", text["num_key_value_heads"]),
           u32("llm.head_dim", hd), u32("llm.ff_dim", text["intermediate_size"]),
           ("qwen3asr.llm.rope_theta", KV_F32, rope_theta(text)),
           ("qwen3asr.llm.rms_norm_eps", KV_F32, float(text.get("rms_norm_eps", 1e-6))),
           u32("llm.vocab_size", text["vocab_size"]), u32("llm.max_pos", text.get("max_position_embeddings", 65536)),
           u32("audio_start_token_id", token_id("audio_start_token_id", "<|audio_start|>", 151669)),
           u32("audio_end_token_id", token_id("audio_end_token_id", "<|audio_end|>", 151670)),
           u32("audio_pad_token_id", token_id("audio_token_id", "<|audio_pad|>", 151676)),
           u32("eos_token_id", added.get("<|im_end|>", 151645)),
           u32("pad_token_id", added.get("<|endoftext|>", 151643)),
           ("tokenizer.ggml.model", KV_STR, "gpt2"),
           ("tokenizer.ggml.tokens", KV_ARR, (KV_STR, pieces)),
           ("tokenizer.ggml.merges", KV_ARR, (KV_STR, merges)),
           ("general.source.format", KV_STR, "safetensors"),
           ("general.source.file", KV_STR, os.path.basename(os.path.abspath(d))),
           ("general.source.class", KV_STR, str((cfg.get("architectures") or [cfg.get("model_type")])[0]))]
    if cfg.get("_name_or_path"):
        kv.append(("general.source.name", KV_STR, str(cfg["_name_or_path"])))
    # The audio tower reads its filterbank on the host, in F32 only.
    converter_cli.write_in_place(out, "qwen3asr", kv, tensors, type, {"audio.mel_filters"})
    return cfg


def describe(d, out, type="f32"):
    cfg = convert(d, out, type)
    return f"{cfg.get('_name_or_path') or d} ({type})"


def main(argv):
    return converter_cli.run("convert_qwen3_asr", __doc__, argv, describe, [converter_cli.TYPE_OPTION])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
