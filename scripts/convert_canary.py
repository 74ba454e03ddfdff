#!/usr/bin/python3
"""Converts a Canary model (NeMo's EncDecMultiTaskModel: FastConformer
encoder, transformer decoder, task prompt) from its published ".nemo"
archive to the Canary GGUF the engine loads (keys under "canary.").

    convert_canary.py MODEL.nemo OUT.gguf [--type f32|f16|q8_0]

The tokenizer may be one SentencePiece model or NeMo's aggregate of one per
language (ids follow the languages in the config's order). The encoder's
input scaling (xscaling) is folded into the subsampler's output projection.
The archive must hold what the engine's prompt names ("<|startofcontext|>",
"<|emo:undefined|>", ...), a pre-norm ReLU decoder as wide as the encoder
with as many heads, and the front end and encoder Parakeet's converter
accepts; anything else is refused with the reason, a key of the config or a
tensor of the weights the converter does not know too. The file records the
archive's name and the model class under "general.source.*". --type as for
convert_parakeet.py. Needs python3-numpy and python3-yaml.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import converter_cli  # noqa: E402
from convert_embedding_model import KV_ARR, KV_STR, KV_U32  # noqa: E402
from checkpoint_check import TRAINING_ONLY, check_keys  # noqa: E402
from convert_parakeet import (NEMO_IGNORED, TOKENIZER_IGNORED, encoder_settings,  # noqa: E402
                              encoder_tensors, expect, float_only, front_end, section, source_keys,
                              weights)
from nemo_archive import Fail, archive_file, read_nemo, sentencepiece_pieces  # noqa: E402

PROMPT_PIECES = ["<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|pnc|>", "<|nopnc|>",
                 "<|notimestamp|>", "<|nodiarize|>", "<|endoftext|>"]


# The tokenizer section: key -> what the converter does with it.
TOKENIZER_KEYS = {
    "type": "checked: one SentencePiece model (\"bpe\") or NeMo's aggregate of one per language (\"agg\")",
    "model_path": "mapped: the SentencePiece model whose pieces become the file's tokens",
    "langs": "mapped: the aggregate's models, whose pieces follow one another in the languages' order",
    "custom_tokenizer": "checked: NeMo's Canary tokenizer around the aggregate (another class is another prompt "
                        "format)",
}
# NeMo's Canary tokenizer wraps the aggregate to build the prompt; its
# models are the aggregate's own.
CUSTOM_TOKENIZER_KEYS = {"_target_": "checked: a Canary tokenizer class"}
CUSTOM_TOKENIZER_IGNORED = {k: "the aggregate's tokenizers, which NeMo fills in at load time"
                            for k in ("tokenizer", "tokenizers")}


def vocabulary(cfg, files):
    tok = section(cfg, "tokenizer")
    check_keys(tok, "the tokenizer config", TOKENIZER_KEYS, TOKENIZER_IGNORED)
    custom = tok.get("custom_tokenizer")
    if custom is not None:
        check_keys(custom, "tokenizer.custom_tokenizer", CUSTOM_TOKENIZER_KEYS, CUSTOM_TOKENIZER_IGNORED)
        target = str(custom.get("_target_", ""))
        if "CanaryTokenizer" not in target and "CanaryBPETokenizer" not in target:
            raise Fail(f"tokenizer.custom_tokenizer is {target or 'unnamed'}, not a Canary tokenizer (another prompt "
                       "format)")
    if tok.get("type") == "agg":
        langs = tok.get("langs")
        if not isinstance(langs, dict) or not langs:
            raise Fail("the aggregate tokenizer names no languages")
        pieces = []
        for lang, sub in langs.items():
            if not isinstance(sub, dict):
                raise Fail(f"the aggregate tokenizer's {lang} entry is not a tokenizer")
            check_keys(sub, f"the {lang} tokenizer config", LANG_TOKENIZER_KEYS, TOKENIZER_IGNORED)
            expect(sub.get("type"), ["bpe"], f"tokenizer.langs.{lang}.type")
            pieces += sentencepiece_pieces(archive_file(files, sub.get("model_path"), f"{lang} tokenizer model"))
        return pieces
    expect(tok.get("type"), ["bpe", "agg"], "tokenizer.type")
    return sentencepiece_pieces(archive_file(files, tok.get("model_path"), "tokenizer model"))


LANG_TOKENIZER_KEYS = {"type": "checked: a SentencePiece model (\"bpe\")",
                       "model_path": "mapped: the model whose pieces the language adds to the file's tokens"}

# transf_decoder.config_dict: key -> what the converter does with it.
DECODER_KEYS = {
    "max_sequence_length": "mapped: the length of the position table when the weights hold none",
    "num_token_types": "checked: 0 (no token-type embedding)",
    "learn_positional_encodings": "mapped: a learned table comes from the weights, else the fixed sinusoids",
    "hidden_size": "checked: the encoder's width",
    "inner_size": "mapped: the feed-forward width",
    "num_layers": "mapped: the decoder's layers",
    "num_attention_heads": "checked: the encoder's head count",
    "hidden_act": "checked: ReLU",
    "pre_ln": "checked: pre-norm layers",
    "pre_ln_final_layer_norm": "checked: a final norm after the layers",
    "vocab_size": "checked by the weights: the embedding's rows are the tokenizer's tokens",
}
DECODER_IGNORED = {k: TRAINING_ONLY for k in ("embedding_dropout", "ffn_dropout", "attn_score_dropout",
                                              "attn_layer_dropout")}
# transf_decoder: key -> what the converter does with it.
TRANSF_DECODER_KEYS = {
    "_target_": "the builder of NeMo's transformer; model_name, pretrained and encoder say what it builds",
    "config_dict": "mapped: the decoder's sizes, above",
    "model_name": "checked: none (a named pretrained transformer is another network)",
    "pretrained": "checked: false",
    "encoder": "checked: not set, so that NeMo builds a decoder",
    "pre_ln_final_layer_norm": "checked: a final norm after the layers",
}
# The optional transformer encoder between the FastConformer and the
# decoder: NeMo builds it only for num_layers > 0, which is refused.
TRANSF_ENCODER_KEYS = {"num_layers": "checked: 0"}
TRANSF_ENCODER_IGNORED = {k: "a setting of the transformer encoder that num_layers 0 leaves out"
                          for k in ("_target_", "hidden_size", "inner_size", "num_attention_heads", "ffn_dropout",
                                    "attn_score_dropout", "attn_layer_dropout", "mask_future", "pre_ln",
                                    "pre_ln_final_layer_norm")}
# head (NeMo's token classifier): key -> what the converter does with it.
HEAD_KEYS = {
    "_target_": "checked: NeMo's TokenClassifier",
    "num_layers": "checked: one linear layer",
    "num_classes": "checked: the tokenizer's tokens (when given)",
    "hidden_size": "checked: the decoder's width (when given)",
}
HEAD_IGNORED = {
    "activation": "the activation between the classifier's layers; one layer has none",
    "log_softmax": "the log-softmax over the logits, which leaves their order and the greedy choice as they are",
    "dropout": TRAINING_ONLY, "use_transformer_init": "an initial value",
}
# NeMo's multitask models: sections beside the ones of every NeMo model.
CANARY_IGNORED = dict(NEMO_IGNORED, **{
    "prompt_format": "the prompt's name; the tokenizer's prompt tokens are checked",
    "prompt_defaults": "the default task of NeMo's prompt; the engine's request gives the task",
    "context_len_for_AR_decoding": "the prompt length of NeMo's first Canary format, which its search reads; the "
                                   "engine builds its prompt from the tokenizer's prompt tokens",
    "multitask_metrics_cfg": "the metrics logged while training",
    "use_loss_mask_for_prompt": "the loss mask, " + TRAINING_ONLY,
    "label_smoothing": "the training loss's smoothing, " + TRAINING_ONLY,
    "model_defaults": "widths the sections repeat; the sections are checked",
})
# model_config.yaml's top level: key -> what the converter does with it.
CANARY_KEYS = {
    "target": "checked: NeMo's EncDecMultiTaskModel",
    "sample_rate": "checked: 16 kHz",
    "preprocessor": "mapped: the front end (Parakeet's converter's table)",
    "encoder": "mapped: the FastConformer (Parakeet's converter's table)",
    "transf_encoder": "checked: no layers",
    "transf_decoder": "mapped: the transformer decoder",
    "tokenizer": "mapped: the file's tokens",
    "head": "mapped: the output layer",
}


def is_count(v):
    return isinstance(v, int) and not isinstance(v, bool)


def decoder_tensors(w, cfg, d, heads):
    td = section(cfg, "transf_decoder")
    check_keys(td, "the transf_decoder config", TRANSF_DECODER_KEYS, {})
    if td.get("model_name") or td.get("pretrained"):
        raise Fail("the decoder is a named pretrained transformer; the engine runs NeMo's own decoder")
    if td.get("encoder"):
        raise Fail("transf_decoder.encoder is set: NeMo builds a transformer encoder there, not the decoder")
    expect(bool(td.get("pre_ln_final_layer_norm", True)), [True], "transf_decoder.pre_ln_final_layer_norm")
    dc = td.get("config_dict") or td
    check_keys(dc, "the decoder config", DECODER_KEYS, DECODER_IGNORED)
    expect(int(dc.get("num_token_types", 0) or 0), [0], "transf_decoder.num_token_types")
    expect(bool(dc.get("pre_ln_final_layer_norm", True)), [True], "transf_decoder.pre_ln_final_layer_norm")
    hidden, layers = int(dc.get("hidden_size", d)), int(dc.get("num_layers", 0))
    if hidden != d:
        raise Fail(f"the decoder is {hidden} wide and the encoder {d}; the engine runs one width")
    if "encoder_decoder_proj.weight" in w:
        raise Fail("the archive projects the encoder output into the decoder; the engine has no such projection")
    if int(dc.get("num_attention_heads", heads)) != heads:
        raise Fail(f"the decoder has {dc.get('num_attention_heads')} heads and the encoder {heads}; the engine "
                   "runs one head count")
    expect(dc.get("hidden_act", "relu"), ["relu"], "transf_decoder.hidden_act")
    expect(bool(dc.get("pre_ln", True)), [True], "transf_decoder.pre_ln")
    if layers < 1:
        raise Fail("the decoder has no layers")
    ff = int(dc.get("inner_size", 4 * d))
    e = "transf_decoder._embedding."
    emb = w.take(e + "token_embedding.weight")
    t = {"decoder.embed.weight": emb}
    if e + "position_embedding.pos_enc" in w:
        pos = w.take(e + "position_embedding.pos_enc")
    else:
        # FixedPositionalEncoding's table, scaled by 1/sqrt(width) as NeMo builds it.
        n = int(dc.get("max_sequence_length", 512))
        p = np.arange(n)[:, None]
        div = np.exp(np.arange(0, d, 2) * -(math.log(10000.0) / d))
        pos = np.zeros((n, d))
        pos[:, 0::2], pos[:, 1::2] = np.sin(p * div), np.cos(p * div)
        pos = (pos / math.sqrt(d)).astype(np.float32)
    if pos.ndim != 2 or pos.shape[1] != d:
        raise Fail(f"the decoder's position table has the shape {list(pos.shape)}")
    t["decoder.pos_enc"] = pos
    t["decoder.embed_ln.weight"] = w.take(e + "layer_norm.weight", [d])
    t["decoder.embed_ln.bias"] = w.take(e + "layer_norm.bias", [d])
    for i in range(layers):
        s, g = f"transf_decoder._decoder.layers.{i}.", f"decoder.layers.{i}."
        for dst, src in (("norm_sa", "layer_norm_1"), ("norm_ca", "layer_norm_2"), ("norm_ff", "layer_norm_3")):
            t[f"{g}{dst}.weight"] = w.take(f"{s}{src}.weight", [d])
            t[f"{g}{dst}.bias"] = w.take(f"{s}{src}.bias", [d])
        for pre, sub in (("sa", "first_sub_layer"), ("ca", "second_sub_layer")):
            for dst, src in (("q", "query_net"), ("k", "key_net"), ("v", "value_net"), ("out", "out_projection")):
                t[f"{g}{pre}_{dst}.weight"] = w.take(f"{s}{sub}.{src}.weight", [d, d])
                t[f"{g}{pre}_{dst}.bias"] = w.take(f"{s}{sub}.{src}.bias", [d])
        t[g + "ff_in.weight"] = w.take(s + "third_sub_layer.dense_in.weight", [ff, d])
        t[g + "ff_in.bias"] = w.take(s + "third_sub_layer.dense_in.bias", [ff])
        t[g + "ff_out.weight"] = w.take(s + "third_sub_layer.dense_out.weight", [d, ff])
        t[g + "ff_out.bias"] = w.take(s + "third_sub_layer.dense_out.bias", [d])
    if f"transf_decoder._decoder.layers.{layers}.layer_norm_1.weight" in w:
        raise Fail(f"the weights hold more decoder layers than num_layers {layers}")
    t["decoder.final_norm.weight"] = w.take("transf_decoder._decoder.final_layer_norm.weight", [d])
    t["decoder.final_norm.bias"] = w.take("transf_decoder._decoder.final_layer_norm.bias", [d])
    t["decoder.head.weight"] = w.take("log_softmax.mlp.layer0.weight", [emb.shape[0], d])
    t["decoder.head.bias"] = w.take("log_softmax.mlp.layer0.bias", [emb.shape[0]])
    head = cfg.get("head") or {}
    check_keys(head, "the head config", HEAD_KEYS, HEAD_IGNORED)
    target = str(head.get("_target_", "TokenClassifier"))
    if target.rsplit(".", 1)[-1] != "TokenClassifier":
        raise Fail(f"head._target_ is {target}; the engine's output layer is NeMo's TokenClassifier")
    expect(int(head.get("num_layers", 1)), [1], "head.num_layers")
    # Sizes NeMo sets at run time arrive as the text "None" in the examples.
    if is_count(head.get("hidden_size")) and head["hidden_size"] != d:
        raise Fail(f"head.hidden_size is {head['hidden_size']}; the decoder is {d} wide")
    if is_count(head.get("num_classes")) and head["num_classes"] != emb.shape[0]:
        raise Fail(f"head.num_classes is {head['num_classes']}; the decoder has {emb.shape[0]} tokens")
    return t, {"layers": layers, "ff": ff, "max_ctx": pos.shape[0]}


def convert(path, out, type="f32"):
    cfg, w, files = read_nemo(path)
    w = weights(w)
    check_keys(cfg, "model_config.yaml", CANARY_KEYS, CANARY_IGNORED)
    enc2 = cfg.get("transf_encoder") or {}
    check_keys(enc2, "the transf_encoder config", TRANSF_ENCODER_KEYS, TRANSF_ENCODER_IGNORED)
    if int(enc2.get("num_layers", 0) or 0):
        raise Fail(f"the archive has a transformer encoder of {enc2['num_layers']} layers after the FastConformer; "
                   "the engine's Canary has none")
    target = str(cfg.get("target", ""))
    if "EncDecMultiTaskModel" not in target:
        raise Fail(f"the archive holds {target or 'an unnamed model'}, not a Canary (EncDecMultiTaskModel) model")
    fe = front_end(cfg)
    e = encoder_settings(cfg, fe)
    if e["ctx"] != [-1, -1]:
        raise Fail(f"the encoder's attention context is {e['ctx']}; Canary's encoder attends over every frame")
    pieces = vocabulary(cfg, files)
    missing = [p for p in PROMPT_PIECES if p not in pieces]
    if missing:
        raise Fail(f"the tokenizer lacks the prompt tokens {', '.join(missing)} (another Canary prompt format)")
    tensors = encoder_tensors(w, e, fe)
    if e["xscaling"]:
        s = math.sqrt(e["d_model"])
        tensors["encoder.pre.out.weight"] = tensors["encoder.pre.out.weight"] * s
        tensors["encoder.pre.out.bias"] = tensors["encoder.pre.out.bias"] * s
    dec, dk = decoder_tensors(w, cfg, e["d_model"], e["n_heads"])
    if dec["decoder.embed.weight"].shape[0] != len(pieces):
        raise Fail(f"the decoder has {dec['decoder.embed.weight'].shape[0]} tokens but the tokenizer "
                   f"{len(pieces)}")
    tensors.update(dec)
    w.refuse_leftovers()
    u32 = lambda k, v: (f"canary.{k}", KV_U32, int(v))  # noqa: E731
    kv = [u32("sample_rate", 16000), u32("n_mels", fe["n_mels"]), u32("n_fft", fe["n_fft"]),
          u32("win_length", fe["win"]), u32("hop_length", fe["hop"]), u32("d_model", e["d_model"]),
          u32("enc_n_layers", e["n_layers"]), u32("dec_n_layers", dk["layers"]), u32("n_heads", e["n_heads"]),
          u32("head_dim", e["d_model"] // e["n_heads"]), u32("ff_dim", e["ff"]), u32("subsampling_factor", 8),
          u32("subsampling_channels", e["channels"]), u32("conv_kernel", e["kernel"]),
          u32("vocab_size", len(pieces)), u32("max_dec_ctx", dk["max_ctx"]),
          u32("frame_dur_cs", fe["hop"] * 8 * 100 // 16000),
          ("tokenizer.ggml.tokens", KV_ARR, (KV_STR, pieces))]
    kv += source_keys(path, cfg)
    converter_cli.write_in_place(out, "canary", kv, tensors, type, float_only(tensors))
    return cfg


def describe(path, out, type="f32"):
    cfg = convert(path, out, type)
    return f"{os.path.basename(path)} ({cfg.get('target')}, {type})"


def main(argv):
    return converter_cli.run("convert_canary", __doc__, argv, describe, [converter_cli.TYPE_OPTION])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
