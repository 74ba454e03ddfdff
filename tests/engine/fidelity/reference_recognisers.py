#!/usr/bin/python3
"""Numpy passes of whole recognisers, audio to tokens, from the GGUF file a
test wrote and the PCM it transcribes:

    reference_recognisers.py FAMILY MODEL PCM OUT

PCM is raw float32 at 16 kHz. Each pass is written from the model's
published structure: front end, encoder, adapter, the decoder loop with the
family's own search rule, and the text. OUT receives

    text TEXT          the transcript as the recogniser returns it
    probs P...         the probability of every emitted token (may be empty)
    margin G S         the smallest gap G of a decision the search took (two
                       logits, or two scores) beside the largest logit
                       magnitude S met on the way

The test holds the engine to the same text only where G exceeds what single
precision can move, and to the probabilities within a bound it states.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import reference_kit as rk  # noqa: E402


def swish(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(0.7978845608028654 * (x + 0.044715 * x ** 3)))


def log_softmax(row):
    m = row.max()
    return row - (m + np.log(np.exp(row - m).sum()))


class Margin:
    """The smallest decision gap and the largest logit seen."""

    def __init__(self):
        self.gap, self.scale = np.inf, 0.0

    def logits(self, row):
        _, g, s = rk.argmax_margin(row)
        self.gap, self.scale = min(self.gap, g), max(self.scale, s)
        return int(np.argmax(row))

    def note(self, gap, row=None):
        self.gap = min(self.gap, gap)
        if row is not None:
            self.scale = max(self.scale, float(np.abs(row).max()))


def words_of(pieces, probs):
    """The session's words from token pieces: a piece that starts with a
    space and holds a letter, digit or non-ASCII byte starts a word, a lone
    space ends one; a word's probability is the mean of its tokens'."""
    words, cur = [], None
    for piece, p in zip(pieces, probs):
        if piece == "":
            continue
        if piece == " ":
            if cur is not None:
                words.append(cur)
            cur = None
            continue
        wordy = any(c.isascii() and c.isalnum() or not c.isascii() for c in piece)
        if wordy and piece.startswith(" ") and cur is not None:
            words.append(cur)
            cur = None
        if cur is None:
            cur = []
        cur.append(p)
    if cur is not None:
        words.append(cur)
    return [sum(w) / len(w) for w in words]


# --- FireRed ASR: conformer encoder, attention decoder under beam search ----


def firered_features(t, pcm):
    x = rk.kaldi_fbank(pcm, n_mels=80, hamming=False)  # the povey window
    if "cmvn.mean" in t and "cmvn.std" in t:
        x = (x - t["cmvn.mean"].reshape(-1)) / t["cmvn.std"].reshape(-1)
    return np.concatenate([x, np.zeros((6, x.shape[1]))], 0)


def conv2d_s2(x, w, b):
    """x: C_in x H x W, w: C_out x C_in x 3 x 3, stride 2, no padding, ReLU."""
    c_in, h, wd = x.shape
    ho, wo = (h - 3) // 2 + 1, (wd - 3) // 2 + 1
    out = np.zeros((w.shape[0], ho, wo))
    for dt in range(3):
        for df in range(3):
            patch = x[:, dt:dt + 2 * ho - 1:2, df:df + 2 * wo - 1:2]  # C_in x ho x wo
            out += np.einsum("oc,chw->ohw", w[:, :, dt, df], patch)
    return np.maximum(out + b.reshape(-1, 1, 1), 0.0)


def firered_encoder(kv, t, pcm):
    heads = kv["firered.n_head"]
    feats = firered_features(t, pcm)
    y = conv2d_s2(feats[None], t["enc.preproc.conv.0.weight"], t["enc.preproc.conv.0.bias"])
    y = conv2d_s2(y, t["enc.preproc.conv.2.weight"], t["enc.preproc.conv.2.bias"])
    T = y.shape[1]
    sub = y.transpose(1, 0, 2).reshape(T, -1)  # channel after channel
    x = rk.linear(sub, t["enc.preproc.out.weight"], t.get("enc.preproc.out.bias"))
    D = x.shape[1]
    hd = D // heads
    pe = t["enc.pe.pe"]
    centre = pe.shape[0] // 2

    def ln(v, p):
        return rk.layer_norm(v, t[p + ".weight"], t.get(p + ".bias"))

    def ffn(v, p):
        h = swish(rk.linear(ln(v, p + ".net.0"), t[p + ".net.1.weight"], t.get(p + ".net.1.bias")))
        return v + 0.5 * rk.linear(h, t[p + ".net.4.weight"], t.get(p + ".net.4.bias"))

    for layer in range(kv["firered.n_layers_enc"]):
        e = "enc.%d." % layer
        x = ffn(x, e + "ffn1")
        a = e + "mhsa."
        q = rk.linear(ln(x, a + "ln_q"), t[a + "w_qs.weight"])
        k = rk.linear(ln(x, a + "ln_k"), t[a + "w_ks.weight"])
        v = rk.linear(ln(x, a + "ln_v"), t[a + "w_vs.weight"])
        u, vb = t[a + "pos_bias_u"].reshape(-1), t[a + "pos_bias_v"].reshape(-1)
        # Row i, column j of the relative table: table row centre + j - i.
        rel = centre + np.arange(T)[None, :] - np.arange(T)[:, None]
        att = np.zeros((T, D))
        for h in range(heads):
            s = slice(h * hd, (h + 1) * hd)
            ac = (q[:, s] + u[s]) @ k[:, s].T
            p_rows = rk.linear(pe, t[a + "lin_pos.weight"])[:, s]  # R x hd
            bd = np.einsum("id,ijd->ij", q[:, s] + vb[s], p_rows[rel])
            att[:, s] = rk.softmax((ac + bd) / np.sqrt(hd)) @ v[:, s]
        r = x + rk.linear(att, t[a + "fc.weight"])
        c = rk.linear(ln(r, e + "conv.pre_ln"), t[e + "conv.pw1.weight"].reshape(-1, D))
        C = c.shape[1] // 2
        g = c[:, :C] * sigmoid(c[:, C:])
        g = rk.depthwise_centred(g, t[e + "conv.dw.weight"].reshape(C, -1))
        g = swish(ln(g, e + "conv.bn"))
        r = r + rk.linear(g, t[e + "conv.pw2.weight"].reshape(D, -1))
        x = ln(ffn(r, e + "ffn2"), e + "ln")
    return x


def firered_step(kv, t, enc, tok, i, cache):
    """One decoder position for one hypothesis; cache: per layer (K rows, V rows)."""
    D = kv["firered.d_model"]
    heads = kv.get("firered.n_head_dec", 0) or kv["firered.n_head"]
    x = t["dec.emb.weight"][tok] * np.sqrt(D)
    pe = t["dec.pe.pe"]
    if i < pe.shape[0]:
        x = x + pe[i]
    x = x[None]
    new = []
    for layer in range(kv["firered.n_layers_dec"]):
        p = "dec.%d." % layer

        def ln(v, n):
            return rk.layer_norm(v, t[p + n + ".weight"], t.get(p + n + ".bias"))

        h = ln(x, "sattn_norm")
        q = rk.linear(h, t[p + "sattn.w_qs.weight"], t.get(p + "sattn.w_qs.bias"))
        k = rk.linear(h, t[p + "sattn.w_ks.weight"])
        v = rk.linear(h, t[p + "sattn.w_vs.weight"], t.get(p + "sattn.w_vs.bias"))
        ks, vs = cache[layer]
        ks, vs = np.concatenate([ks, k], 0), np.concatenate([vs, v], 0)
        new.append((ks, vs))
        x = x + rk.linear(rk.attention(q, ks, vs, heads), t[p + "sattn.fc.weight"], t.get(p + "sattn.fc.bias"))
        h = ln(x, "xattn_norm")
        q = rk.linear(h, t[p + "xattn.w_qs.weight"], t.get(p + "xattn.w_qs.bias"))
        ck = rk.linear(enc, t[p + "xattn.w_ks.weight"])
        cv = rk.linear(enc, t[p + "xattn.w_vs.weight"], t.get(p + "xattn.w_vs.bias"))
        x = x + rk.linear(rk.attention(q, ck, cv, heads), t[p + "xattn.fc.weight"], t.get(p + "xattn.fc.bias"))
        h = ln(x, "mlp_norm")
        u = gelu_tanh(rk.linear(h, t[p + "mlp.w_1.weight"], t.get(p + "mlp.w_1.bias")))
        x = x + rk.linear(u, t[p + "mlp.w_2.weight"], t.get(p + "mlp.w_2.bias"))
    y = rk.layer_norm(x, t["dec.norm_out.weight"], t["dec.norm_out.bias"])
    return rk.linear(y, t["dec.prj.weight"])[0], new


def firered(model, pcm):
    kv, t = rk.read_gguf(model)
    enc = firered_encoder(kv, t, pcm)
    T, D = enc.shape
    sos, eos, pad = kv["firered.sos_id"], kv["firered.eos_id"], kv["firered.pad_id"]
    V = kv["firered.odim"]
    vocab = kv["tokenizer.ggml.tokens"]
    if V <= 256:
        raise SystemExit("the reference follows the search of a full vocabulary")
    beam = 3  # the width a context keeps when the session asks for none
    max_len = min(T, 150)
    empty = [(np.zeros((0, D)), np.zeros((0, D))) for _ in range(kv["firered.n_layers_dec"])]
    slots = [{"tokens": [sos], "lp": [], "score": 0.0 if b == 0 else -1e9, "done": False, "cache": empty}
             for b in range(beam)]
    margin = Margin()
    for i in range(max_len):
        if all(s["done"] for s in slots):
            break
        live = [b for b, s in enumerate(slots) if not s["done"] and s["score"] > -1e8]
        if not live:
            break
        cands = []
        for b in live:
            s = slots[b]
            row, cache = firered_step(kv, t, enc, s["tokens"][-1], i, s["cache"])
            margin.note(np.inf, row)
            lp = log_softmax(row)
            for tok in range(V):
                cands.append((s["score"] + lp[tok], b, tok, lp[tok], cache))
        for b, s in enumerate(slots):
            if s["done"]:
                cands.append((s["score"], b, eos, 0.0, s["cache"]))
        cands.sort(key=lambda c: -c[0])
        if len(cands) > beam:
            margin.note(cands[beam - 1][0] - cands[beam][0])
        new = []
        for score, b, tok, lp, cache in cands[:beam]:
            s = slots[b]
            n = {"tokens": list(s["tokens"]), "lp": list(s["lp"]), "score": score, "done": s["done"],
                 "cache": cache if not s["done"] else s["cache"]}
            if tok == eos:
                n["done"] = True
            else:
                n["tokens"].append(tok)
                n["lp"].append(lp)
                n["done"] = False
            new.append(n)
        slots = new
    order = sorted(range(len(slots)), key=lambda b: (-slots[b]["score"], b))
    if len(order) > 1:
        margin.note(slots[order[0]]["score"] - slots[order[1]]["score"])
    best = slots[order[0]]
    pieces, probs = [], []
    for y, tok in enumerate(best["tokens"][1:], start=1):
        if tok >= len(vocab) or tok in (pad, sos, eos):
            continue
        pieces.append(vocab[tok].replace("\u2581", " "))
        probs.append(float(np.exp(best["lp"][y - 1])))
    return "".join(pieces).strip(" "), words_of(pieces, probs), margin


FAMILIES = {"firered-asr": firered}


def main():
    family, model, pcm, out = sys.argv[1], sys.argv[2], rk.read_pcm(sys.argv[3]), sys.argv[4]
    if family not in FAMILIES:
        raise SystemExit("unknown family " + family)
    text, probs, margin = FAMILIES[family](model, pcm)
    with open(out, "w", encoding="utf-8") as f:
        f.write("text " + text + "\n")
        f.write("probs" + "".join(" %.9g" % p for p in probs) + "\n")
        f.write("margin %.9g %.9g\n" % (margin.gap, margin.scale))


if __name__ == "__main__":
    main()
