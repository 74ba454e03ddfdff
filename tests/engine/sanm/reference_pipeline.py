#!/usr/bin/python3
"""Numpy passes of whole SANM recognisers, audio to text, from the GGUF file
a test wrote and the PCM it transcribes:

    reference_pipeline.py paraformer MODEL PCM OUT
    reference_pipeline.py sensevoice MODEL PCM LANGUAGE OUT

PCM is raw float32 at 16 kHz. OUT receives the text on its first line, then
"margin G S": the smallest gap G between the largest logit of a position and
its runner-up, beside the largest logit magnitude S, and for Paraformer
"cif D": the smallest distance of the integrate-and-fire sum from a
threshold it is compared with (1 at every frame, 0.45 at the end). The test
holds the engine to the same text only where those margins exceed what
single precision can move.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import reference_kit as rk  # noqa: E402


def features(kv, t, prefix, pcm):
    n_mels = kv.get(prefix + ".n_mels", 80)
    m, n = kv.get(prefix + ".lfr_m", 7), kv.get(prefix + ".lfr_n", 6)
    x = rk.lfr(rk.kaldi_fbank(pcm, n_mels=n_mels), m, n)
    shift, scale = t.get(prefix + ".cmvn_shift"), t.get(prefix + ".cmvn_scale")
    if shift is not None and scale is not None and shift.size == x.shape[1] and scale.size == x.shape[1]:
        x = (x + shift.reshape(-1)) * scale.reshape(-1)
    return x


def sanm_block(t, p, x, heads, residual):
    a = rk.layer_norm(x, t[p + "norm1.w"], t[p + "norm1.b"])
    qkv = rk.linear(a, t[p + "attn.qkv.w"], t.get(p + "attn.qkv.b"))
    D = qkv.shape[1] // 3
    q, k, v = qkv[:, :D], qkv[:, D:2 * D], qkv[:, 2 * D:]
    mem = v + rk.depthwise_centred(v, t[p + "attn.fsmn.w"])
    y = rk.linear(rk.attention(q, k, v, heads), t[p + "attn.out.w"], t.get(p + "attn.out.b")) + mem
    if residual:
        y = x + y
    z = rk.layer_norm(y, t[p + "norm2.w"], t[p + "norm2.b"])
    h = np.maximum(rk.linear(z, t[p + "ffn.l1.w"], t.get(p + "ffn.l1.b")), 0.0)
    return y + rk.linear(h, t[p + "ffn.l2.w"], t.get(p + "ffn.l2.b"))


def encoder_input(x, d_model):
    return x * np.sqrt(d_model) + rk.sinusoids_from_one(x.shape[1], x.shape[0])


def paraformer(model, pcm):
    kv, t = rk.read_gguf(model)
    P = "paraformer."
    D, heads = kv[P + "d_model"], kv[P + "n_heads"]
    x = encoder_input(features(kv, t, "paraformer", pcm), D)
    # One numbering per stack; a block adds its input back only when the widths agree.
    for stack, n in (("enc0", kv[P + "n_enc_blocks0"]), ("enc", kv[P + "n_enc_blocks"])):
        for i in range(n):
            x = sanm_block(t, "%s%s.blk.%d." % (P, stack, i), x, heads, x.shape[1] == D)
    H = rk.layer_norm(x, t[P + "enc.after_norm.w"], t[P + "enc.after_norm.b"])
    T = H.shape[0]

    # CIF: a kernel-3 convolution with ReLU, a sigmoid weight per frame, integrate and fire.
    W, b = t[P + "cif.conv.w"], t[P + "cif.conv.b"].reshape(-1)  # W: D_out x D_in x 3
    Hp = np.concatenate([np.zeros((1, D)), H, np.zeros((1, D))], 0)
    g = np.maximum(b + sum(Hp[j:j + T] @ W[:, :, j].T for j in range(3)), 0.0)
    alphas = 1.0 / (1.0 + np.exp(-(t[P + "cif.out.b"].reshape(-1)[0] + g @ t[P + "cif.out.w"].reshape(-1))))
    acc, f, emb, cif_gap = 0.0, np.zeros(D), [], np.inf
    for i in range(T):
        acc += alphas[i]
        cif_gap = min(cif_gap, abs(acc - 1.0))
        if acc >= 1.0:
            emb.append(f + (alphas[i] - acc + 1.0) * H[i])
            acc -= 1.0
            f = acc * H[i]
        else:
            f = f + alphas[i] * H[i]
    cif_gap = min(cif_gap, abs(acc - 0.45))
    if acc > 0.45:
        emb.append(f)
    if not emb:
        return "", np.inf, 1.0, cif_gap

    # The decoder refines every acoustic embedding at once.
    x = np.array(emb)
    for i in range(kv[P + "n_dec_blocks"]):
        p = "%sdec.blk.%d." % (P, i)
        a = rk.layer_norm(x, t[p + "norm1.w"], t[p + "norm1.b"])
        h = np.maximum(rk.linear(a, t[p + "ffn.l1.w"], t.get(p + "ffn.l1.b")), 0.0)
        y = rk.linear(rk.layer_norm(h, t[p + "ffn.norm.w"], t[p + "ffn.norm.b"]), t[p + "ffn.l2.w"])
        y = rk.layer_norm(y, t[p + "norm2.w"], t[p + "norm2.b"])
        x1 = x + y + rk.depthwise_centred(y, t[p + "fsmn.w"])
        z = rk.layer_norm(x1, t[p + "norm3.w"], t[p + "norm3.b"])
        q = rk.linear(z, t[p + "cross.q.w"], t.get(p + "cross.q.b"))
        kvm = rk.linear(H, t[p + "cross.kv.w"], t.get(p + "cross.kv.b"))
        att = rk.attention(q, kvm[:, :D], kvm[:, D:], heads)
        x = x1 + rk.linear(att, t[p + "cross.out.w"], t.get(p + "cross.out.b"))
    q = P + "dec.post."
    if q + "norm1.w" in t:
        a = rk.layer_norm(x, t[q + "norm1.w"], t[q + "norm1.b"])
        h = np.maximum(rk.linear(a, t[q + "ffn.l1.w"], t.get(q + "ffn.l1.b")), 0.0)
        x = rk.linear(rk.layer_norm(h, t[q + "ffn.norm.w"], t[q + "ffn.norm.b"]), t[q + "ffn.l2.w"])
    x = rk.layer_norm(x, t[P + "dec.after_norm.w"], t[P + "dec.after_norm.b"])
    logits = rk.linear(x, t[P + "dec.output.w"], t.get(P + "dec.output.b"))

    vocab = kv["tokenizer.tokens"]
    V = logits.shape[1]
    text, prev_cont, gap, scale = "", False, np.inf, 0.0
    for row in logits:
        i, gi, si = rk.argmax_margin(row)
        gap, scale = min(gap, gi), max(scale, si)
        if i < 3 or i == V - 1 or i >= len(vocab):
            continue
        piece = vocab[i]
        cont = len(piece) >= 2 and piece.endswith("@@")
        if text and not prev_cont and piece and piece[0].isascii() and piece[0].isalpha() and \
                text[-1].isascii() and text[-1].isalpha():
            text += " "
        text += piece[:-2] if cont else piece
        prev_cont = cont
    return text, gap, scale, cif_gap


def sensevoice(model, pcm, language):
    kv, t = rk.read_gguf(model)
    P = "sensevoice."
    D, heads = kv[P + "d_model"], kv[P + "n_heads"]
    feats = features(kv, t, "sensevoice", pcm)
    ids = {"zh": kv.get(P + "lang_zh", 3), "en": kv.get(P + "lang_en", 4), "yue": kv.get(P + "lang_yue", 7),
           "ja": kv.get(P + "lang_ja", 11), "ko": kv.get(P + "lang_ko", 12), "nospeech": 13}
    rows = [ids.get(language, 0), kv.get(P + "event_query", 1), kv.get(P + "emo_query", 2),
            kv.get(P + "textnorm_withitn", 14)]  # the session always asks for normalisation
    x = encoder_input(np.concatenate([t[P + "query_embed.w"][rows], feats], 0), D)
    base, tp = kv[P + "n_blocks_base"], kv[P + "n_blocks_tp"]
    for i in range(base + tp):
        x = sanm_block(t, "%senc.blk.%d." % (P, i), x, heads, x.shape[1] == D)
        if i == base - 1:
            x = rk.layer_norm(x, t[P + "enc.after_norm.w"], t[P + "enc.after_norm.b"])
    x = rk.layer_norm(x, t[P + "enc.tp_norm.w"], t[P + "enc.tp_norm.b"])
    logits = rk.linear(x, t[P + "ctc.w"], t[P + "ctc.b"])
    best, gap, scale = [], np.inf, 0.0
    for row in logits:
        i, gi, si = rk.argmax_margin(row)
        best.append(i)
        gap, scale = min(gap, gi), max(scale, si)
    vocab = kv["tokenizer.ggml.tokens"]
    raw = "".join(vocab[i].replace("\u2581", " ") for i in rk.ctc_greedy(best, kv.get(P + "blank_id", 0))
                  if i < len(vocab)).lstrip(" ")
    # Up to four leading tags go, and the spaces and tabs around them.
    i, n = 0, 0
    while i < len(raw) and n < 4:
        while i < len(raw) and raw[i] in " \t":
            i += 1
        end = raw.find("|>", i + 2)
        if not raw.startswith("<|", i) or end < 0:
            break
        i, n = end + 2, n + 1
    rest = raw[i:]
    stripped = rest.lstrip(" \t")
    return (stripped if stripped else rest), gap, scale


def main():
    mode, model, pcm = sys.argv[1], sys.argv[2], rk.read_pcm(sys.argv[3])
    if mode == "paraformer":
        text, gap, scale, cif = paraformer(model, pcm)
        tail = "cif %.9g\n" % cif
    elif mode == "sensevoice":
        text, gap, scale = sensevoice(model, pcm, sys.argv[4])
        tail = ""
    else:
        raise SystemExit("unknown mode " + mode)
    with open(sys.argv[-1], "w", encoding="utf-8") as f:
        f.write(text + "\n")
        f.write("margin %.9g %.9g\n" % (gap, scale))
        f.write(tail)


if __name__ == "__main__":
    main()
