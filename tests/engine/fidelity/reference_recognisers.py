#!/usr/bin/python3
"""Numpy passes of whole recognisers, audio to tokens, from the GGUF file a
test wrote and the PCM it transcribes:

    reference_recognisers.py FAMILY MODEL PCM OUT

PCM is raw float32 at 16 kHz. Each pass is written from the model's
published structure: front end, encoder, adapter, the decoder loop with the
family's own search rule, and the text. OUT receives

    text TEXT          the transcript as the recogniser returns it (a
                       backslash and a line feed written as two
                       characters each, a backslash and then itself or n)
    probs P...         the probability of every emitted token (may be empty)
    margin G S         the smallest gap G of a decision the search took (two
                       logits, or two scores) beside the largest logit
                       magnitude S met on the way

The test holds the engine to the same text only where G exceeds what single
precision can move, and to the probabilities within a bound it states.
A pass may also write NAME.f32 beside OUT: the float32 rows of a stage the
engine exports on its own (the audio embeddings the decoder reads), so that
a family whose session reports no probabilities is still held numerically.
"""
import copy
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import reference_kit as rk  # noqa: E402


# Intermediate rows a pass exposes for the test to hold against the engine's
# own stage function (name -> rows x width), written beside OUT as NAME.f32.
stage_rows = {}
# Each segment's start and end (centiseconds) as the session makes them from
# a structured transcript, written as the "times" line when not empty.
segment_times = []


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
        """The arg-max (the lowest id on ties); suppressed (infinite) logits take no part."""
        _, g, s = rk.argmax_margin(row[np.isfinite(row)])
        self.gap, self.scale = min(self.gap, g), max(self.scale, s)
        return int(np.argmax(row))

    def note(self, gap, row=None):
        self.gap = min(self.gap, gap)
        if row is not None:
            self.scale = max(self.scale, float(np.abs(row).max()))


def words_of(pieces, probs, texts=None):
    """The session's words from token pieces: a piece that starts with a
    space and holds a letter, digit or non-ASCII byte starts a word, a lone
    space ends one; a word's probability is the mean of its tokens'. With
    `texts` a list, the words' texts are appended to it."""
    if texts is not None:
        wt, cur_t = [], None
        for piece in pieces:
            if piece == "":
                continue
            if piece == " ":
                if cur_t is not None:
                    wt.append(cur_t)
                cur_t = None
                continue
            wordy = any(c.isascii() and c.isalnum() or not c.isascii() for c in piece)
            if wordy and piece.startswith(" ") and cur_t is not None:
                wt.append(cur_t)
                cur_t = None
            cur_t = (cur_t or "") + (piece[1:] if piece.startswith(" ") else piece)
        if cur_t is not None:
            wt.append(cur_t)
        texts.extend(wt)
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


# --- Voxtral: Whisper-style encoder, stacking projector, Mistral decoder -----


def gelu_erf(x):
    from math import erf
    return 0.5 * x * (1.0 + np.vectorize(erf)(x / np.sqrt(2.0)))


def whisper_style_mel(t, pcm, frames_min=3000, n_fft=400, hop=160):
    """Centre-padded 400-point frames every 160 samples, the file's window
    and filterbank, log10, padded to frames_min with the floor, Whisper's
    normalisation over the whole matrix. n_mels x frames."""
    window = t["audio.mel_window"].reshape(-1)
    filters = t["audio.mel_filters"].reshape(n_fft // 2 + 1, -1)  # frequency-major
    n = len(pcm) // hop
    x = np.concatenate([np.zeros(n_fft // 2), pcm, np.zeros(n_fft)])
    idx = np.arange(n)[:, None] * hop + np.arange(n_fft)[None, :]
    power = np.abs(np.fft.rfft(x[idx] * window, n_fft, axis=1)) ** 2
    mel = np.log10(np.maximum(power @ filters, 1e-10)).T
    if mel.shape[1] < frames_min:
        mel = np.concatenate([mel, np.full((mel.shape[0], frames_min - mel.shape[1]), -10.0)], 1)
    return (np.maximum(mel, mel.max() - 8.0) + 4.0) / 4.0


def conv1d(x, w, b, stride):
    """x: frames x C_in, w: C_out x C_in x 3, padding 1."""
    T = x.shape[0]
    xp = np.concatenate([np.zeros((1, x.shape[1])), x, np.zeros((1, x.shape[1]))], 0)
    out_len = (T + 2 - 3) // stride + 1
    y = np.zeros((out_len, w.shape[0]))
    for k in range(3):
        y += xp[k:k + stride * (out_len - 1) + 1:stride] @ w[:, :, k].T
    return y + b.reshape(-1)


def rope_neox(x, pos, theta):
    """x: rows x heads x hd; dimension i pairs with i + hd/2."""
    hd = x.shape[-1]
    half = hd // 2
    inv = theta ** (-2.0 * np.arange(half) / hd)
    ang = np.asarray(pos, dtype=np.float64)[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * c - b * s, a * s + b * c], -1)


class MistralDecoder:
    """A decoder-only language model with grouped-query attention, RoPE,
    RMS norms and a SwiGLU feed-forward, keeping its own key/value rows."""

    def __init__(self, t, n_layers, heads, kv_heads, hd, eps, theta, names, ffn_scales=None):
        self.t, self.L, self.H, self.KV, self.hd, self.eps, self.theta = t, n_layers, heads, kv_heads, hd, eps, theta
        self.n = names
        self.ffn_scales = ffn_scales  # per layer, multiplies the feed-forward input
        self.k = [np.zeros((0, kv_heads, hd)) for _ in range(n_layers)]
        self.v = [np.zeros((0, kv_heads, hd)) for _ in range(n_layers)]

    def __call__(self, x):
        """x: rows of embeddings after the cached ones; the last row's logits."""
        t, n, hd = self.t, self.n, self.hd
        past = self.k[0].shape[0]
        rows = x.shape[0]
        pos = np.arange(past, past + rows)
        r = self.H // self.KV
        for layer in range(self.L):
            p = n["layer"] % layer
            h = rk.rms_norm(x, t[p + n["attn_norm"]], self.eps)
            bias = lambda key: t.get(p + n[key]) if key in n else None
            q = rk.linear(h, t[p + n["q"]], bias("q_bias")).reshape(rows, self.H, hd)
            k = rk.linear(h, t[p + n["k"]], bias("k_bias")).reshape(rows, self.KV, hd)
            v = rk.linear(h, t[p + n["v"]], bias("v_bias")).reshape(rows, self.KV, hd)
            if "q_norm" in n:
                q = rk.rms_norm(q, t[p + n["q_norm"]], self.eps)
                k = rk.rms_norm(k, t[p + n["k_norm"]], self.eps)
            if self.theta > 0:
                q, k = rope_neox(q, pos, self.theta), rope_neox(k, pos, self.theta)
            self.k[layer] = np.concatenate([self.k[layer], k], 0)
            self.v[layer] = np.concatenate([self.v[layer], v], 0)
            K, V = self.k[layer], self.v[layer]
            out = np.zeros((rows, self.H, hd))
            mask = np.where(np.arange(K.shape[0])[None, :] <= pos[:, None], 0.0, -np.inf)
            for hh in range(self.H):
                sc = q[:, hh] @ K[:, hh // r].T / np.sqrt(hd) + mask
                out[:, hh] = rk.softmax(sc) @ V[:, hh // r]
            x = x + rk.linear(out.reshape(rows, -1), t[p + n["o"]])
            h = rk.rms_norm(x, t[p + n["ffn_norm"]], self.eps)
            if self.ffn_scales is not None:
                h = h * self.ffn_scales[layer]
            g = rk.linear(h, t[p + n["gate"]])
            x = x + rk.linear(swish(g) * rk.linear(h, t[p + n["up"]]), t[p + n["down"]])
        y = rk.rms_norm(x[-1:], t[n["out_norm"]], self.eps)
        # The output projection, or the first of several names the file holds
        # (a model that ties it to its embedding).
        output = n["output"] if isinstance(n["output"], str) else next(o for o in n["output"] if o in t)
        return rk.linear(y, t[output])[0]


MISTRAL_NAMES = {"layer": "blk.%d.", "attn_norm": "attn_norm.weight", "q": "attn_q.weight", "k": "attn_k.weight",
                 "v": "attn_v.weight", "o": "attn_output.weight", "ffn_norm": "ffn_norm.weight",
                 "gate": "ffn_gate.weight", "up": "ffn_up.weight", "down": "ffn_down.weight",
                 "out_norm": "output_norm.weight", "output": "output.weight"}


class Tekken:
    """Specials matched anywhere first; plain text split into runs of
    whitespace, ASCII letters and digits, non-ASCII bytes, and single other
    bytes; each run byte-pair merged by rank, lowest rank (leftmost) first."""

    def __init__(self, kv, t):
        self.specials = kv.get("tokenizer.tekken.specials", [])
        self.n_specials = kv.get("tokenizer.tekken.n_specials", 1000)
        blob = bytes(int(v) for v in t["tokenizer.tekken.vocab_tensor"].reshape(-1)) \
            if "tokenizer.tekken.vocab_tensor" in t else b""
        self.records, at = [], 0
        while at + 2 <= len(blob) and len(self.records) < kv.get("tokenizer.tekken.n_vocab", 150000):
            L = blob[at] | blob[at + 1] << 8
            if at + 2 + L > len(blob):
                break
            self.records.append(blob[at + 2:at + 2 + L])
            at += 2 + L
        self.rank = {r: i for i, r in enumerate(self.records)}

    def text(self, i):
        if i < self.n_specials:
            return self.specials[i].encode() if i < len(self.specials) else b""
        i -= self.n_specials
        return self.records[i] if i < len(self.records) else b""

    def encode(self, text):
        data, ids, d = text.encode(), [], 0
        specials = [sp.encode() for sp in self.specials]
        while d < len(data):
            hit = next((i for i, sp in enumerate(specials) if sp and data.startswith(sp, d)), None)
            if hit is not None:
                ids.append(hit)
                d += len(specials[hit])
                continue
            end = min([data.find(sp, d + 1) for sp in specials if sp and data.find(sp, d + 1) >= 0] + [len(data)])
            seg, i = data[d:end], 0

            def cls(b):
                if b in b" \t\n\r":
                    return 0
                if chr(b).isascii() and chr(b).isalnum():
                    return 1
                return 2 if b >= 0x80 else None

            while i < len(seg):
                j, c = i + 1, cls(seg[i])
                if c is not None:
                    while j < len(seg) and cls(seg[j]) == c:
                        j += 1
                ids.extend(self.bpe(seg[i:j]))
                i = j
            d = end
        return ids

    def bpe(self, piece):
        parts = [piece[i:i + 1] for i in range(len(piece))]
        while len(parts) > 1:
            best = None
            for i in range(len(parts) - 1):
                r = self.rank.get(parts[i] + parts[i + 1])
                if r is not None and (best is None or r < best[0]):
                    best = (r, i)
            if best is None:
                break
            i = best[1]
            parts[i:i + 2] = [parts[i] + parts[i + 1]]
        return [self.n_specials + self.rank[p] if p in self.rank else 0 for p in parts]


def greedy_text(step, first_logits, eos, limit, piece, margin):
    """Arg-max decoding to eos or limit tokens; pieces with U+2581 made spaces."""
    logits, pieces, probs = first_logits, [], []
    while len(pieces) < limit:
        tok = margin.logits(logits)
        if tok == eos:
            break
        pieces.append(piece(tok).replace("\u2581", " "))
        probs.append(float(rk.softmax(logits)[tok]))
        logits = step(tok)
    return "".join(pieces), words_of(pieces, probs)


def voxtral(model, pcm, language="en"):
    kv, t = rk.read_gguf(model)
    A = "voxtral.audio."
    heads = kv[A + "n_heads"]
    mel = whisper_style_mel(t, pcm).T  # frames x n_mels
    x = gelu_erf(conv1d(mel, t["audio.conv.1.weight"], t["audio.conv.1.bias"], 1))
    x = gelu_erf(conv1d(x, t["audio.conv.2.weight"], t["audio.conv.2.bias"], 2))
    x = x + t["audio.embed_positions"]
    for layer in range(kv[A + "n_layers"]):
        p = "audio.blk.%d." % layer
        h = rk.layer_norm(x, t[p + "attn_norm.weight"], t[p + "attn_norm.bias"])
        q = rk.linear(h, t[p + "attn_q.weight"], t.get(p + "attn_q.bias"))
        k = rk.linear(h, t[p + "attn_k.weight"])
        v = rk.linear(h, t[p + "attn_v.weight"], t.get(p + "attn_v.bias"))
        x = x + rk.linear(rk.attention(q, k, v, heads), t[p + "attn_out.weight"], t.get(p + "attn_out.bias"))
        h = rk.layer_norm(x, t[p + "ffn_norm.weight"], t[p + "ffn_norm.bias"])
        x = x + rk.linear(gelu_erf(rk.linear(h, t[p + "ffn_up.weight"], t[p + "ffn_up.bias"])),
                          t[p + "ffn_down.weight"], t[p + "ffn_down.bias"])
    x = rk.layer_norm(x, t["audio.ln_post.weight"], t["audio.ln_post.bias"])
    x = x.reshape(x.shape[0] // 4, -1)  # four frames side by side
    audio = rk.linear(gelu_erf(rk.linear(x, t["proj1.weight"])), t["proj2.weight"])

    tok = Tekken(kv, t)
    emb = t["token_embd.weight"]
    prefix = tok.encode("<s>[INST][BEGIN_AUDIO]")
    suffix = tok.encode("[/INST]lang:" + language + "[TRANSCRIBE]")
    rows = np.concatenate([emb[prefix], audio, emb[suffix]], 0)
    L = "voxtral.llm."
    dec = MistralDecoder(t, kv[L + "n_layers"], kv[L + "n_heads"], kv[L + "n_kv_heads"], kv[L + "head_dim"],
                         kv.get(L + "rms_norm_eps", 1e-5), kv.get(L + "rope_theta", 1e8), MISTRAL_NAMES)
    margin = Margin()
    text, probs = greedy_text(lambda i: dec(emb[i:i + 1]), dec(rows), 2, 512,
                              lambda i: tok.text(i).decode("utf-8", "replace"), margin)
    return text, probs, margin


# --- Moonshine: convolution stem on the waveform, rotary encoder and decoder --


def tail_repeats(ids, min_repeats=4, max_period=8):
    r = max(min_repeats, 2)
    n = len(ids)
    for p in range(1, max_period + 1):
        if n >= r * p and all(ids[n - k] == ids[n - k - c * p] for c in range(1, r) for k in range(1, p + 1)):
            return True
    return False


def conv_valid(x, w, stride, b=None):
    """x: frames x C_in, w: C_out x C_in x K, no padding."""
    K = w.shape[2]
    out_len = (x.shape[0] - K) // stride + 1
    y = np.zeros((out_len, w.shape[0]))
    for k in range(K):
        y += x[k:k + stride * (out_len - 1) + 1:stride] @ w[:, :, k].T
    return y + b.reshape(-1) if b is not None else y


def rope_pairs(x, pos, n_rot, base):
    """Adjacent pairs of the first n_rot dimensions rotate; x: rows x heads x hd."""
    half = n_rot // 2
    inv = base ** (-2.0 * np.arange(half) / n_rot)
    ang = np.asarray(pos, dtype=np.float64)[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    y = x.copy()
    a, b = x[..., 0:n_rot:2], x[..., 1:n_rot:2]
    y[..., 0:n_rot:2] = a * c - b * s
    y[..., 1:n_rot:2] = a * s + b * c
    return y


def gqa(q, k, v, H, Hkv, hd):
    """q: rows x H x hd over k, v: keys x Hkv x hd, no mask."""
    out = np.zeros((q.shape[0], H, hd))
    for h in range(H):
        g = h * Hkv // H
        out[:, h] = rk.softmax(q[:, h] @ k[:, g].T / np.sqrt(hd)) @ v[:, g]
    return out.reshape(q.shape[0], -1)


def moonshine_text(pieces, ids, probs):
    """The Moonshine recognisers' text and words: special pieces dropped, the
    word-start mark as a space, the text trimmed of spaces and tabs."""
    def special(b):
        return len(b) >= 3 and b[:1] == b"<" and b[-1:] == b">"

    def out(b):
        return b.replace("\u2581".encode(), b" ")

    kept = [(i, p) for i, p in zip(ids, probs) if i < len(pieces) and not special(pieces[i])]
    text = out(b"".join(pieces[i] for i, _ in kept)).strip(b" \t").decode("utf-8", "replace")
    word_pieces = [(out(pieces[i]).decode("utf-8", "replace"), p) for i, p in kept if out(pieces[i])]
    return text, words_of([w for w, _ in word_pieces], [p for _, p in word_pieces])


def moonshine(model, pcm):
    kv, t = rk.read_gguf(model)
    P = "moonshine."
    d, H, Hkv = kv[P + "encoder.embedding_length"], kv[P + "encoder.attention.head_count"], \
        kv[P + "encoder.attention.head_count_kv"]
    hd = d // H
    n_rot = int(np.float32(kv[P + "encoder.partial_rotary_factor"]) * np.float32(hd))
    eps, base = kv[P + "attention.layer_norm_epsilon"], kv[P + "rope.freq_base"]

    def ln(x, name):
        return rk.layer_norm(x, t[name], None, eps)

    x = conv_valid(pcm[:, None], t["encoder.conv1.weight"], kv[P + "encoder.conv1.stride"])
    x = np.tanh(x)
    x = (x - x.mean()) / np.sqrt(x.var() + eps) * t["encoder.groupnorm.weight"].reshape(-1) + \
        t["encoder.groupnorm.bias"].reshape(-1)
    x = gelu_erf(conv_valid(x, t["encoder.conv2.weight"], kv[P + "encoder.conv2.stride"], t["encoder.conv2.bias"]))
    x = gelu_erf(conv_valid(x, t["encoder.conv3.weight"], kv[P + "encoder.conv3.stride"], t["encoder.conv3.bias"]))
    T = x.shape[0]
    pos = np.arange(T)
    for layer in range(kv[P + "encoder.block_count"]):
        p = "encoder.layers.%d." % layer
        a = ln(x, p + "attn_norm.weight")
        q = rope_pairs(rk.linear(a, t[p + "attn.q.weight"]).reshape(T, H, hd), pos, n_rot, base)
        k = rope_pairs(rk.linear(a, t[p + "attn.k.weight"]).reshape(T, Hkv, hd), pos, n_rot, base)
        v = rk.linear(a, t[p + "attn.v.weight"]).reshape(T, Hkv, hd)
        x = x + rk.linear(gqa(q, k, v, H, Hkv, hd), t[p + "attn.o.weight"])
        b = ln(x, p + "ffn_norm.weight")
        x = x + rk.linear(gelu_erf(rk.linear(b, t[p + "ffn.fc1.weight"], t[p + "ffn.fc1.bias"])),
                          t[p + "ffn.fc2.weight"], t[p + "ffn.fc2.bias"])
    enc = ln(x, "encoder.output_norm.weight")

    L = kv[P + "decoder.block_count"]
    cross = []
    for layer in range(L):
        p = "decoder.layers.%d.cross_attn." % layer
        cross.append((rk.linear(enc, t[p + "k.weight"]).reshape(T, Hkv, hd),
                      rk.linear(enc, t[p + "v.weight"]).reshape(T, Hkv, hd)))
    selfk = [np.zeros((0, Hkv, hd)) for _ in range(L)]
    selfv = [np.zeros((0, Hkv, hd)) for _ in range(L)]
    emb = t["decoder.embed_tokens.weight"]
    out_w = t.get("decoder.output.weight", emb)
    V = kv[P + "vocab_size"]

    def step(tok, p_at):
        x = emb[tok][None]
        for layer in range(L):
            p = "decoder.layers.%d." % layer
            a = ln(x, p + "attn_norm.weight")
            q = rope_pairs(rk.linear(a, t[p + "attn.q.weight"]).reshape(1, H, hd), [p_at], n_rot, base)
            k = rope_pairs(rk.linear(a, t[p + "attn.k.weight"]).reshape(1, Hkv, hd), [p_at], n_rot, base)
            v = rk.linear(a, t[p + "attn.v.weight"]).reshape(1, Hkv, hd)
            selfk[layer] = np.concatenate([selfk[layer], k], 0)
            selfv[layer] = np.concatenate([selfv[layer], v], 0)
            x = x + rk.linear(gqa(q, selfk[layer], selfv[layer], H, Hkv, hd), t[p + "attn.o.weight"])
            c = ln(x, p + "cross_attn_norm.weight")
            q2 = rk.linear(c, t[p + "cross_attn.q.weight"]).reshape(1, H, hd)
            x = x + rk.linear(gqa(q2, cross[layer][0], cross[layer][1], H, Hkv, hd), t[p + "cross_attn.o.weight"])
            e = ln(x, p + "ffn_norm.weight")
            u = rk.linear(e, t[p + "ffn.fc1.weight"], t[p + "ffn.fc1.bias"])
            F = u.shape[1] // 2
            x = x + rk.linear(swish(u[:, F:]) * u[:, :F], t[p + "ffn.fc2.weight"], t[p + "ffn.fc2.bias"])
        return rk.linear(ln(x, "decoder.output_norm.weight"), out_w)[0, :V]

    budget = min(194, int(np.ceil(len(pcm) / 16000.0 * 6.5)))
    pieces = moonshine_pieces(os.path.join(os.path.dirname(model), "tokenizer.bin"))
    margin = Margin()
    ids, probs, tok = [], [], kv[P + "bos_token_id"]
    for i in range(budget + 1):
        logits = step(tok, i)
        tok = margin.logits(logits)
        if tok == kv[P + "eos_token_id"]:
            break
        ids.append(tok)
        probs.append(float(rk.softmax(logits)[tok]))
        if tail_repeats(ids):
            break

    return moonshine_text(pieces, ids, probs) + (margin,)


def moonshine_pieces(path):
    data, at, pieces = open(path, "rb").read(), 0, []
    while at < len(data):
        b0 = data[at]
        at += 1
        if b0 >= 128:
            n = (b0 - 128) + 128 * data[at]
            at += 1
        else:
            n = b0
        pieces.append(data[at:at + n])
        at += n
    return pieces


# --- Voxtral streaming: causal encoder, delay-conditioned decoder in lock-step -


def voxtral4b(model, pcm):
    kv, t = rk.read_gguf(model)
    A, L = "voxtral4b.audio.", "voxtral4b.llm."
    # The stream's audio: the first frame's centring, 2.56 s of lead-in
    # silence, the caller's samples, and the tail up to the next 80 ms and 0.8 s.
    u = len(pcm)
    buf = np.concatenate([np.zeros(200 + 40960), pcm, np.zeros((1280 - u % 1280) % 1280 + 12800)])
    n_frames = (len(buf) - 400) // 160 + 1
    idx = np.arange(n_frames)[:, None] * 160 + np.arange(400)[None, :]
    power = np.abs(np.fft.rfft(buf[idx] * t["audio.mel_window"].reshape(-1), 400, axis=1)) ** 2
    mel = np.log10(np.maximum(power @ t["audio.mel_filters"].reshape(201, -1), 1e-10))
    mel = (np.maximum(mel, 1.5 - 8.0) + 4.0) / 4.0  # frames x bands
    # The last chunk is rounded up to whole 80 ms with frames of value zero.
    mel = np.concatenate([mel, np.zeros(((-n_frames) % 8, mel.shape[1]))], 0)

    def causal_conv(x, w, b, stride, left):
        x = np.concatenate([np.zeros((left, x.shape[1])), x], 0)
        return conv_valid(x, w, stride, b)

    x = gelu_erf(causal_conv(mel, t["audio.conv.1.weight"], t["audio.conv.1.bias"], 1, 2))
    x = gelu_erf(causal_conv(x, t["audio.conv.2.weight"], t["audio.conv.2.bias"], 2, 1))
    T = x.shape[0]
    H, hd, W = kv[A + "n_heads"], kv[A + "head_dim"], kv.get(A + "sliding_window", 750)
    pos = np.arange(T)
    mask = np.where((pos[None, :] <= pos[:, None]) & (pos[None, :] > pos[:, None] - W), 0.0, -np.inf)
    for layer in range(kv[A + "n_layers"]):
        p = "audio.blk.%d." % layer
        h = rk.rms_norm(x, t[p + "attn_norm.weight"], 1e-5)
        q = rope_neox(rk.linear(h, t[p + "attn_q.weight"], t.get(p + "attn_q.bias")).reshape(T, H, hd), pos,
                      kv[A + "rope_theta"])
        k = rope_neox(rk.linear(h, t[p + "attn_k.weight"]).reshape(T, H, hd), pos, kv[A + "rope_theta"])
        v = rk.linear(h, t[p + "attn_v.weight"], t.get(p + "attn_v.bias")).reshape(T, H, hd)
        att = np.zeros((T, H, hd))
        for hh in range(H):
            att[:, hh] = rk.softmax(q[:, hh] @ k[:, hh].T / np.sqrt(hd) + mask) @ v[:, hh]
        x = x + rk.linear(att.reshape(T, -1), t[p + "attn_out.weight"], t.get(p + "attn_out.bias"))
        h = rk.rms_norm(x, t[p + "ffn_norm.weight"], 1e-5)
        x = x + rk.linear(swish(rk.linear(h, t[p + "ffn_gate.weight"])) * rk.linear(h, t[p + "ffn_up.weight"]),
                          t[p + "ffn_down.weight"], t.get(p + "ffn_down.bias"))
    x = rk.rms_norm(x, t["audio.ln_post.weight"], 1e-5)
    audio = rk.linear(gelu_erf(rk.linear(x.reshape(T // 4, -1), t["proj1.weight"])), t["proj2.weight"])

    # Delay conditioning: a sinusoidal embedding of 6 tokens (480 ms) through
    # each layer's bottleneck scales that layer's feed-forward input.
    d = kv[L + "d_model"]
    half = d // 2
    f = np.exp(np.arange(half) * (-np.log(10000.0) / half))
    e = np.concatenate([np.cos(6.0 * f), np.sin(6.0 * f)])
    scales = []
    for layer in range(kv[L + "n_layers"]):
        p = "blk.%d." % layer
        g = gelu_erf(t[p + "ada_norm_down.weight"] @ e)
        scales.append(1.0 + t[p + "ada_norm_up.weight"] @ g)
    names = dict(MISTRAL_NAMES, output="token_embd.weight")
    dec = MistralDecoder(t, kv[L + "n_layers"], kv[L + "n_heads"], kv[L + "n_kv_heads"], kv[L + "head_dim"],
                         kv.get(L + "rms_norm_eps", 1e-5), kv[L + "rope_theta"], names, scales)
    emb = t["token_embd.weight"]
    prompt = [1] + [32] * 38
    logits = dec(emb[prompt] + audio[:39])
    tok = Tekken(kv, t)
    margin, text, nxt = Margin(), "", 39
    for _ in range(512):
        last = margin.logits(logits)
        if last == 2:
            break
        if last >= 1000:
            text += tok.text(last).decode("utf-8", "replace").replace("\u2581", " ")
        if nxt >= audio.shape[0]:
            break
        logits = dec(emb[last:last + 1] + audio[nxt:nxt + 1])
        nxt += 1
    return text, [], margin


# --- Higgs STT: Whisper-style encoder, pooling, projector, Qwen decoder -------


def byte_encoder():
    keep = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, extra = {}, 256
    for b in range(256):
        if b in keep:
            table[b] = b
        else:
            table[b] = extra
            extra += 1
    return table


class ByteBpe:
    """Byte-level BPE over the file's vocabulary and merges: '<|...|>' spans
    that are vocabulary texts are single ids, plain text is cut into pieces
    of one optional leading separator and a run of non-separators."""

    def __init__(self, kv):
        self.vocab = kv["tokenizer.ggml.tokens"]
        self.ids = {}
        for i, v in enumerate(self.vocab):
            self.ids.setdefault(v, i)
        self.ranks = {m: i for i, m in enumerate(kv.get("tokenizer.ggml.merges", []))}
        self.enc = byte_encoder()
        self.dec = {c: b for b, c in self.enc.items()}

    def word(self, w):
        parts = list(w)
        for _ in range(len(parts)):
            if len(parts) < 2 or not self.ranks:
                break
            best = None
            for i in range(len(parts) - 1):
                r = self.ranks.get(parts[i] + " " + parts[i + 1])
                if r is not None and (best is None or r < best[0]):
                    best = (r, i)
            if best is None:
                break
            i = best[1]
            parts[i:i + 2] = [parts[i] + parts[i + 1]]
        out = []
        for p in parts:
            if p in self.ids:
                out.append(self.ids[p])
            else:
                out.extend(self.ids[c] for c in p if c in self.ids)
        return out

    def special_at(self, text, h):
        if text.startswith("<|", h):
            end = text.find("|>", h + 2)
            if end >= 0 and text[h:end + 2] in self.ids:
                return text[h:end + 2]
        return None

    def encode(self, text):
        ids, h = [], 0
        while h < len(text):
            sp = self.special_at(text, h)
            if sp is not None:
                ids.append(self.ids[sp])
                h += len(sp)
                continue
            e = h + 1 if text.startswith("<|", h) else h
            while e < len(text) and self.special_at(text, e) is None:
                e += 1
            seg, i = text[h:e], 0
            while i < len(seg):
                j = i + 1 if seg[i] in " \t\n" else i
                while j < len(seg) and seg[j] not in " \t\n":
                    j += 1
                j = max(j, i + 1)
                ids.extend(self.word("".join(chr(self.enc[b]) for b in seg[i:j].encode())))
                i = j
            h = e
        return ids

    def decode(self, ids):
        out = bytearray()
        for i in ids:
            if 0 <= i < len(self.vocab):
                out.extend(self.dec[ord(c)] for c in self.vocab[i] if ord(c) in self.dec)
        return out.decode("utf-8", "replace")


def whisper_style_encoder(t, x, heads, eps=1e-5):
    """Layers of pre-norm attention (query and value biases) and a GELU MLP."""
    layer = 0
    while "audio.blk.%d.attn_norm.weight" % layer in t:
        p = "audio.blk.%d." % layer
        h = rk.layer_norm(x, t[p + "attn_norm.weight"], t[p + "attn_norm.bias"], eps)
        q = rk.linear(h, t[p + "attn_q.weight"], t.get(p + "attn_q.bias"))
        k = rk.linear(h, t[p + "attn_k.weight"])
        v = rk.linear(h, t[p + "attn_v.weight"], t.get(p + "attn_v.bias"))
        x = x + rk.linear(rk.attention(q, k, v, heads), t[p + "attn_out.weight"], t.get(p + "attn_out.bias"))
        h = rk.layer_norm(x, t[p + "ffn_norm.weight"], t[p + "ffn_norm.bias"], eps)
        x = x + rk.linear(gelu_erf(rk.linear(h, t[p + "ffn_up.weight"], t[p + "ffn_up.bias"])),
                          t[p + "ffn_down.weight"], t.get(p + "ffn_down.bias"))
        layer += 1
    return x


# The Mistral-style decoder with per-head RMS norms of the queries and keys.
QWEN_NAMES = dict(MISTRAL_NAMES, q_norm="attn_q_norm.weight", k_norm="attn_k_norm.weight")


class QwenDecoder(MistralDecoder):
    """The Mistral-style decoder with per-head RMS norms of the queries and keys."""

    def __init__(self, t, n_layers, heads, kv_heads, hd, eps, theta, names=None, ffn_scales=None):
        super().__init__(t, n_layers, heads, kv_heads, hd, eps, theta, QWEN_NAMES, ffn_scales)


def higgs(model, pcm):
    kv, t = rk.read_gguf(model)
    A, L = "higgs.audio.", "higgs.llm."
    n_fft, hop = kv.get("higgs.n_fft", 400), kv.get("higgs.hop_length", 160)
    chunk = 4 * kv.get("higgs.sample_rate", 16000)
    rows = []
    for start in range(0, len(pcm), chunk):
        piece = pcm[start:start + chunk]
        if len(piece) < 16 * hop:
            continue
        mel = whisper_style_mel(t, piece, 0, n_fft, hop).T
        x = gelu_erf(conv1d(mel, t["audio.conv.1.weight"], t["audio.conv.1.bias"], 1))
        x = gelu_erf(conv1d(x, t["audio.conv.2.weight"], t["audio.conv.2.bias"], 2))
        x = x + t["audio.embed_positions"][:x.shape[0]]
        x = whisper_style_encoder(t, x, kv[A + "n_heads"])
        P = x.shape[0] // 2
        x = 0.5 * (x[0:2 * P:2] + x[1:2 * P:2])
        x = rk.layer_norm(x, t["audio.ln_post.weight"], t["audio.ln_post.bias"])
        # Depthwise temporal convolution, stride 2, padding 1.
        w = t["proj.temporal.weight"].reshape(x.shape[1], -1)
        K = w.shape[1]
        xp = np.concatenate([np.zeros((1, x.shape[1])), x, np.zeros((1, x.shape[1]))], 0)
        n = (xp.shape[0] - K) // 2 + 1
        y = sum(xp[k:k + 2 * (n - 1) + 1:2] * w[:, k] for k in range(K)) + t["proj.temporal.bias"].reshape(-1)
        h = np.maximum(rk.linear(y, t["proj.linear1.weight"], t["proj.linear1.bias"]), 0.0)
        rows.append(rk.linear(h, t["proj.linear2.weight"], t["proj.linear2.bias"]))
    audio = np.concatenate(rows, 0)
    stage_rows["audio"] = audio

    tok = ByteBpe(kv)
    g = lambda k: kv["higgs." + k]  # noqa: E731
    instruction = "Transcribe the speech. Output only the spoken words in lowercase with no punctuation."
    prompt = [g("im_start_token_id")] + tok.encode("user\n") + tok.encode(instruction) + \
        [g("audio_bos_token_id")] + [g("audio_in_token_id")] * audio.shape[0] + \
        [g("audio_eos_token_id"), g("im_end_token_id")] + tok.encode("\n") + [g("im_start_token_id")] + \
        tok.encode("assistant\n")
    emb = t["token_embd.weight"]
    x = emb[prompt].copy()
    x[np.array(prompt) == g("audio_in_token_id")] = audio
    dec = QwenDecoder(t, kv[L + "n_layers"], kv[L + "n_heads"], kv[L + "n_kv_heads"], kv[L + "head_dim"],
                      kv.get(L + "rms_norm_eps", 1e-6), kv.get(L + "rope_theta", 1e6), None)
    logits, ids, margin = dec(x), [], Margin()
    stops = (g("im_end_token_id"), g("pad_token_id"))
    while len(ids) < 1024:
        i = margin.logits(logits)
        if i in stops:
            break
        ids.append(i)
        logits = dec(emb[i:i + 1])
    text = tok.decode(ids)
    a = text.find("<think>")
    if a >= 0:
        b = text.find("</think>", a)
        if b >= 0:
            text = text[:a] + text[b + len("</think>"):]
    return rk.remove_word_loops(text.strip(" \t\n\r")), [], margin


# --- Ark ASR: rotary Whisper-style encoder, stacking adapter, Qwen2 decoder ---


def collapse_repeats(text):
    """A block of words repeated back to back (three times, or twice when it
    is longer than three words) is written once; the largest block wins."""
    words = text.replace("\t", " ").replace("\n", " ").split(" ")
    words = [w for w in words if w]
    if len(words) <= 3:
        return text
    out, a, changed = [], 0, False
    while a < len(words):
        best = None
        for j in range(1, 41):
            if a + 2 * j > len(words):
                break
            k = 1
            while a + (k + 1) * j <= len(words) and words[a + k * j:a + (k + 1) * j] == words[a:a + j]:
                k += 1
            if (k > 2 or (j > 3 and k == 2)) and (best is None or j * k > best[0] * best[1]):
                best = (j, k)
        if best is not None:
            out.extend(words[a:a + best[0]])
            a += best[0] * best[1]
            changed = True
        else:
            out.append(words[a])
            a += 1
    return " ".join(out) if changed else text


def ark(model, pcm):
    kv, t = rk.read_gguf(model)
    W, L = "arkasr.whisper.", "arkasr.llm."
    eps = kv.get(W + "ln_eps", 1e-5)
    ren = {"audio.mel_window": t["enc.mel_window"], "audio.mel_filters": t["enc.mel_filters"]}
    mel = whisper_style_mel(ren, pcm, 0, kv.get("arkasr.n_fft", 400), kv.get("arkasr.hop_length", 160)).T
    x = gelu_erf(conv1d(mel, t["enc.conv1.weight"], t["enc.conv1.bias"], 1))
    x = gelu_erf(conv1d(x, t["enc.conv2.weight"], t["enc.conv2.bias"], 2))
    T, H, hd = x.shape[0], kv[W + "num_heads"], kv[W + "head_dim"]
    pos = np.arange(T)
    for layer in range(kv[W + "num_layers"]):
        p = "enc.blk.%d." % layer
        h = rk.layer_norm(x, t[p + "attn_ln.weight"], t[p + "attn_ln.bias"], eps)
        q = rk.linear(h, t[p + "attn.q.weight"], t.get(p + "attn.q.bias")).reshape(T, H, hd)
        k = rk.linear(h, t[p + "attn.k.weight"]).reshape(T, H, hd)
        v = rk.linear(h, t[p + "attn.v.weight"], t.get(p + "attn.v.bias")).reshape(T, H, hd)
        q = rope_pairs(q, pos, kv[W + "rot_dim"], kv[W + "rope_theta"])
        k = rope_pairs(k, pos, kv[W + "rot_dim"], kv[W + "rope_theta"])
        x = x + rk.linear(gqa(q, k, v, H, H, hd), t[p + "attn.o.weight"], t.get(p + "attn.o.bias"))
        h = rk.layer_norm(x, t[p + "ffn_ln.weight"], t[p + "ffn_ln.bias"], eps)
        x = x + rk.linear(gelu_erf(rk.linear(h, t[p + "fc1.weight"], t.get(p + "fc1.bias"))), t[p + "fc2.weight"],
                          t.get(p + "fc2.bias"))
    x = rk.layer_norm(x, t["adapter.ln.weight"], t["adapter.ln.bias"], eps)
    m = kv.get("arkasr.adapter.merge_factor", 4)
    n_audio = T // m
    x = x[:n_audio * m].reshape(n_audio, -1)
    audio = rk.linear(gelu_erf(rk.linear(x, t["adapter.fc1.weight"], t["adapter.fc1.bias"])), t["adapter.fc2.weight"],
                      t["adapter.fc2.bias"])
    stage_rows["audio"] = audio

    tok = ByteBpe(kv)
    ids_of = lambda s: tok.ids[s]  # noqa: E731
    audio_id, eos = kv["arkasr.audio_token_id"], kv["arkasr.eos_token_id"]
    words = "Please transcribe this audio.".split()
    instr = []
    for i, w in enumerate(words):
        instr += tok.word("".join(chr(tok.enc[b]) for b in ((" " if i else "") + w).encode()))
    prompt = [ids_of("<|user|>"), ids_of("<|begin_of_audio|>")] + [audio_id] * n_audio + \
        [ids_of("<|end_of_audio|>")] + instr + [ids_of("<|assistant|>")]
    emb = t["dec.embed.weight"]
    x = emb[prompt].copy()
    x[np.array(prompt) == audio_id] = audio
    suppressed = [i for i, v in enumerate(tok.vocab)
                  if len(v.encode()) > 3 and v.startswith("<|") and v.endswith("|>") and i != eos]

    class Qwen2(MistralDecoder):
        def __call__(self, x):
            past = self.k[0].shape[0]
            rows = x.shape[0]
            pos = np.arange(past, past + rows)
            r = self.H // self.KV
            for layer in range(self.L):
                p = "dec.blk.%d." % layer
                h = rk.rms_norm(x, t[p + "attn_norm.weight"], self.eps)
                q = rk.linear(h, t[p + "attn.q.weight"], t.get(p + "attn.q.bias")).reshape(rows, self.H, self.hd)
                k = rk.linear(h, t[p + "attn.k.weight"], t.get(p + "attn.k.bias")).reshape(rows, self.KV, self.hd)
                v = rk.linear(h, t[p + "attn.v.weight"], t.get(p + "attn.v.bias")).reshape(rows, self.KV, self.hd)
                q, k = rope_neox(q, pos, self.theta), rope_neox(k, pos, self.theta)
                self.k[layer] = np.concatenate([self.k[layer], k], 0)
                self.v[layer] = np.concatenate([self.v[layer], v], 0)
                K, V = self.k[layer], self.v[layer]
                out = np.zeros((rows, self.H, self.hd))
                mask = np.where(np.arange(K.shape[0])[None, :] <= pos[:, None], 0.0, -np.inf)
                for hh in range(self.H):
                    out[:, hh] = rk.softmax(q[:, hh] @ K[:, hh // r].T / np.sqrt(self.hd) + mask) @ V[:, hh // r]
                x = x + rk.linear(out.reshape(rows, -1), t[p + "attn.o.weight"])
                h = rk.rms_norm(x, t[p + "ffn_norm.weight"], self.eps)
                x = x + rk.linear(swish(rk.linear(h, t[p + "ffn.gate.weight"])) * rk.linear(h, t[p + "ffn.up.weight"]),
                                  t[p + "ffn.down.weight"])
            y = rk.rms_norm(x[-1:], t["dec.norm.weight"], self.eps)
            return rk.linear(y, emb)[0]

    dec = Qwen2(t, kv[L + "num_layers"], kv[L + "num_heads"], kv[L + "num_kv_heads"], kv[L + "head_dim"],
                kv.get(L + "rms_norm_eps", 1e-6), kv.get(L + "rope_theta", 1e6), None)
    max_new = min(max(len(pcm) // 1280, 192), 4032) + 64
    logits = dec(x)
    logits[eos] = -np.inf  # the answer never ends before its first token
    ids, margin = [], Margin()
    while True:
        logits[suppressed] = -np.inf
        ids.append(margin.logits(logits))
        if ids[-1] == eos or len(ids) >= max_new:
            break
        logits = dec(emb[ids[-1]:ids[-1] + 1])
    if ids and ids[-1] == eos:
        ids.pop()
    text = tok.decode([i for i in ids if i <= 151642]).lstrip(" \t\n")
    if text.startswith(".") and (len(text) == 1 or text[1] in "\t \n"):
        text = text[1:].lstrip(" \t\n")
    return collapse_repeats(text), [], margin


# --- Canary-Qwen: FastConformer encoder, projection, Qwen decoder ------------


def conv2d(x, w, b, stride, pad, groups=1):
    """x: C_in x H x W, w: C_out x C_in/groups x KH x KW."""
    c_in, H, Wd = x.shape
    c_out, _, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    ho, wo = (H + 2 * pad - kh) // stride + 1, (Wd + 2 * pad - kw) // stride + 1
    out = np.zeros((c_out, ho, wo))
    per = c_in // groups
    for dt in range(kh):
        for df in range(kw):
            patch = xp[:, dt:dt + stride * (ho - 1) + 1:stride, df:df + stride * (wo - 1) + 1:stride]
            if groups == 1:
                out += np.einsum("oc,chw->ohw", w[:, :, dt, df], patch)
            else:
                out += w[:, 0, dt, df][:, None, None] * patch  # depthwise: one input channel each
    return out + b.reshape(-1, 1, 1)


def fastconformer(t, pcm, n_fft, win, hop, heads, head_dim, layers, xscale, extra_frame=False, normalise=True,
                  causal=False, att_window=None, conv_ln=None):
    """NeMo-style features (pre-emphasis, centred frames, a centred window,
    log(power mel + 2^-24), per-feature normalisation unless `normalise` is
    off), the eightfold striding subsampler and the relative-position
    conformer layers: frames x d_model. A `causal` encoder pads its
    subsampler 2 before and 1 after, runs its depthwise convolution over
    past frames only (its bias unused) and follows it with the layer norm
    "conv.ln" where the file has one; `att_window` (chunk, left chunks) lets a
    query frame see the keys of its own chunk and of that many chunks
    before it. `conv_ln` names the layer tensors of a layer norm after the
    depthwise convolution in place of the batch norm."""
    y = np.concatenate([pcm[:1], pcm[1:] - 0.97 * pcm[:-1]])
    x = np.concatenate([np.zeros(n_fft // 2), y, np.zeros(n_fft // 2)])
    n = (len(x) - n_fft) // hop + (1 if extra_frame else 0)
    window = np.zeros(n_fft)
    window[(n_fft - win) // 2:(n_fft - win) // 2 + win] = t["preprocessor.window"].reshape(-1)
    idx = np.arange(n)[:, None] * hop + np.arange(n_fft)[None, :]
    power = np.abs(np.fft.rfft(x[idx] * window, n_fft, axis=1)) ** 2
    fb = t["preprocessor.fb"].reshape(-1, n_fft // 2 + 1)  # mel-major
    mel = np.log(power @ fb.T + 2.0 ** -24)
    mu = mel.mean(0)
    sd = np.sqrt(((mel - mu) ** 2).sum(0) / max(mel.shape[0] - 1, 1))
    if normalise:
        mel = (mel - mu) / (sd + 1e-5)  # frames x bins

    e = "encoder.pre."
    pad = 0 if causal else 1

    def padded(z):
        return np.pad(z, ((0, 0), (2, 1), (2, 1))) if causal else z

    z = np.maximum(conv2d(padded(mel[None]), t[e + "conv.0.weight"], t[e + "conv.0.bias"], 2, pad), 0.0)
    z = conv2d(padded(z), t[e + "conv.2.weight"], t[e + "conv.2.bias"], 2, pad, groups=z.shape[0])
    z = np.maximum(conv2d(z, t[e + "conv.3.weight"], t[e + "conv.3.bias"], 1, 0), 0.0)
    z = conv2d(padded(z), t[e + "conv.5.weight"], t[e + "conv.5.bias"], 2, pad, groups=z.shape[0])
    z = np.maximum(conv2d(z, t[e + "conv.6.weight"], t[e + "conv.6.bias"], 1, 0), 0.0)
    T = z.shape[1]
    x = rk.linear(z.transpose(1, 0, 2).reshape(T, -1), t[e + "out.weight"], t[e + "out.bias"])
    d, H, hd = x.shape[1], heads, head_dim
    if xscale:
        x = x * np.sqrt(d)
    q = T - 1 - np.arange(2 * T - 1)
    om = np.exp(2 * np.arange(d // 2) * (-np.log(10000.0) / d))
    pe = np.zeros((2 * T - 1, d))
    pe[:, 0::2], pe[:, 1::2] = np.sin(q[:, None] * om), np.cos(q[:, None] * om)
    rel = (T - 1) + np.arange(T)[None, :] - np.arange(T)[:, None]  # [query j, key i] -> row T-1+i-j
    mask = np.zeros((T, T))
    if att_window is not None:
        chunks = np.arange(T) // att_window[0]
        ahead = chunks[:, None] - chunks[None, :]  # query chunk less key chunk
        mask[(ahead < 0) | (ahead > att_window[1])] = -np.inf

    def ln(v, name):
        return rk.layer_norm(v, t[name + ".weight"], t[name + ".bias"])

    def ff(v, p):
        return rk.linear(swish(rk.linear(v, t[p + "linear1.weight"], t[p + "linear1.bias"])), t[p + "linear2.weight"],
                         t[p + "linear2.bias"])

    for layer in range(layers):
        p = "encoder.layers.%d." % layer
        x = x + 0.5 * ff(ln(x, p + "norm_ff1"), p + "ff1.")
        a = ln(x, p + "norm_attn")
        Q = rk.linear(a, t[p + "attn.q.weight"], t[p + "attn.q.bias"])
        K = rk.linear(a, t[p + "attn.k.weight"], t[p + "attn.k.bias"])
        V = rk.linear(a, t[p + "attn.v.weight"], t[p + "attn.v.bias"])
        Pp = rk.linear(pe, t[p + "attn.pos.weight"])
        qu, qv = Q + t[p + "attn.pos_bias_u"].reshape(-1), Q + t[p + "attn.pos_bias_v"].reshape(-1)
        O = np.zeros((T, d))
        for h in range(H):
            sl = slice(h * hd, (h + 1) * hd)
            ac = qu[:, sl] @ K[:, sl].T
            bd = (qv[:, sl] @ Pp[:, sl].T)[np.arange(T)[:, None], rel]
            O[:, sl] = rk.softmax((ac + bd) / np.sqrt(hd) + mask) @ V[:, sl]
        x = x + rk.linear(O, t[p + "attn.out.weight"], t[p + "attn.out.bias"])
        c = rk.linear(ln(x, p + "norm_conv"), t[p + "conv.pw1.weight"].reshape(2 * d, d), t[p + "conv.pw1.bias"])
        c = c[:, :d] * sigmoid(c[:, d:])
        if causal:
            taps = t[p + "conv.dw.weight"].reshape(d, -1)
            c = causal_depthwise(np.concatenate([np.zeros((taps.shape[1] - 1, d)), c]), taps, np.zeros(d))
        else:
            c = rk.depthwise_centred(c, t[p + "conv.dw.weight"].reshape(d, -1)) + t[p + "conv.dw.bias"].reshape(-1)
        norm = conv_ln if conv_ln is not None else "conv.ln" if causal else None
        if norm is not None:
            if p + norm + ".weight" in t:
                c = ln(c, p + norm)
        elif p + "conv.bn.weight" in t:
            c = (c - t[p + "conv.bn.running_mean"].reshape(-1)) / np.sqrt(t[p + "conv.bn.running_var"].reshape(-1) +
                                                                         1e-5)
            c = c * t[p + "conv.bn.weight"].reshape(-1) + t[p + "conv.bn.bias"].reshape(-1)
        c = rk.linear(swish(c), t[p + "conv.pw2.weight"].reshape(d, d), t[p + "conv.pw2.bias"])
        x = x + c
        x = x + 0.5 * ff(ln(x, p + "norm_ff2"), p + "ff2.")
        x = ln(x, p + "norm_out")
    return x


def canary_qwen(model, pcm):
    kv, t = rk.read_gguf(model)
    P = "canary_qwen."
    x = fastconformer(t, pcm, kv.get(P + "n_fft", 512), kv.get(P + "win_length", 400), kv.get(P + "hop_length", 160),
                      kv[P + "enc_n_heads"], kv[P + "enc_head_dim"], kv[P + "enc_n_layers"], False)
    T = x.shape[0]
    audio = rk.linear(x, t["proj.weight"], t["proj.bias"])

    tok = ByteBpe(kv)
    for i, sp in ((151643, "<|endoftext|>"), (151644, "<|im_start|>"), (151645, "<|im_end|>"),
                  (151669, "<|audio_start|>"), (151670, "<|audio_end|>"), (151676, "<|audio_pad|>")):
        if i < len(tok.vocab):
            tok.vocab[i] = sp
            tok.ids[sp] = i
    prompt = tok.encode("<|im_start|>user\nTranscribe the following: " + "<|audio_pad|>" * T +
                        "<|im_end|>\n<|im_start|>assistant\n")
    emb = t["token_embd.weight"]
    rows = emb[prompt].copy()
    rows[np.array(prompt) == 151676] = audio
    L = P + "llm_"
    dec = QwenDecoder(t, kv[L + "n_layers"], kv[L + "n_heads"], kv[L + "n_kv_heads"], kv[L + "head_dim"],
                      kv.get(L + "rms_norm_eps", 1e-6), kv.get(L + "rope_theta", 1e6), None)
    V = kv[L + "vocab_size"]
    logits, ids, probs, margin = dec(rows)[:V], [], [], Margin()
    while True:
        i = margin.logits(logits)
        if i in (151643, 151645):
            break
        ids.append(i)
        probs.append(float(rk.softmax(logits)[i]))
        if len(ids) >= 256:
            break
        logits = dec(emb[i:i + 1])[:V]

    def echo(text):
        s = text.strip(" \t\r\n")
        if s.endswith(":"):
            s = s[:-1]
        return s.lower() in ("transcript", "transcription", "pass")

    for m in range(min(len(ids), 4), 0, -1):
        if echo(tok.decode(ids[:m])):
            ids, probs = ids[m:], probs[m:]
            break
    text = tok.decode(ids).lstrip(" \n")
    pieces = [tok.decode([i]) for i in ids]
    kept = rk.keep_indices(pieces)
    texts = []
    wp = words_of([pieces[i] for i in kept], [probs[i] for i in kept], texts)
    wp = [wp[i] for i in rk.keep_indices(texts)]
    return rk.remove_word_loops(text), wp, margin


# --- Parakeet TDT: FastConformer, LSTM prediction network, TDT joint --------


def parakeet_word_probs(texts, probs):
    """The result's words: in space mode (two or more pieces start with a
    space) a piece with a leading space opens a word, otherwise every piece
    that is not punctuation does; punctuation-only pieces join the open
    word. A word's probability is the mean of its tokens'."""
    punct = set("-()\"':;!?,.")
    spaced = sum(1 for s in texts if s.startswith(" ") and len(s) > 1) >= 2
    words, cur = [], None
    for s, p in zip(texts, probs):
        if s in ("", " "):
            continue
        lead = s.startswith(" ")
        if not lead and all(c in punct or 0x3000 <= ord(c) <= 0x303F or c == "\u30fb" or 0xFF01 <= ord(c) <= 0xFF0F
                            or c == "\uff1f" for c in s):
            cur = (cur or []) + [p]
            continue
        if cur is not None and (lead or not spaced):
            words.append(cur)
            cur = None
        cur = (cur or []) + [p]
    if cur is not None:
        words.append(cur)
    return [sum(w) / len(w) for w in words]


def parakeet(model, pcm):
    kv, t = rk.read_gguf(model)
    P = "parakeet."
    enc = fastconformer(t, pcm, kv.get(P + "n_fft", 512), kv.get(P + "win_length", 400), kv.get(P + "hop_length", 160),
                        kv[P + "n_heads"], kv[P + "head_dim"], kv[P + "n_layers"], kv.get(P + "xscaling", True))
    T = enc.shape[0]
    blank, n_dur = kv[P + "blank_id"], kv[P + "n_tdt_durations"]
    H, layers = kv[P + "pred_hidden"], kv[P + "pred_layers"]
    state = [[np.zeros(H), np.zeros(H)] for _ in range(layers)]

    def predict(token):
        x = t["decoder.embed.weight"][token]
        for layer in range(layers):
            q = "decoder.lstm.%d." % layer
            g = t[q + "w_ih"] @ x + t[q + "w_hh"] @ state[layer][0] + t[q + "b_ih"] + t[q + "b_hh"]
            i, f, c, o = sigmoid(g[:H]), sigmoid(g[H:2 * H]), np.tanh(g[2 * H:3 * H]), sigmoid(g[3 * H:])
            state[layer][1] = f * state[layer][1] + i * c
            state[layer][0] = o * np.tanh(state[layer][1])
            x = state[layer][0]
        return x

    pred = predict(blank)
    proj = rk.linear(enc, t["joint.enc.weight"], t["joint.enc.bias"])
    margin, ids, probs = Margin(), [], []
    frame = 0
    while frame < T:
        symbols = 0
        while True:
            hidden = np.maximum(rk.linear(pred[None], t["joint.pred.weight"], t["joint.pred.bias"])[0] + proj[frame], 0)
            logits = rk.linear(hidden[None], t["joint.out.weight"], t["joint.out.bias"])[0]
            tl = logits[:blank + 1]
            tok = margin.logits(tl)
            dur = margin.logits(logits[blank + 1:blank + 1 + n_dur]) if n_dur >= 2 else 0
            if tok != blank:
                ids.append(tok)
                probs.append(float(1.0 / np.exp(tl - tl[tok]).sum()))
                pred = predict(tok)
            if dur >= 1:
                frame += dur
                break
            symbols += 1
            if symbols >= 10:
                frame += 1
                break
    vocab = kv["tokenizer.ggml.tokens"]

    def shown(i):
        s = vocab[i] if i < len(vocab) else ""
        if len(s) > 1 and s.startswith("<") and s.endswith(">"):
            return ""
        return " " + s[1:] if s.startswith("\u2581") and len(s.encode()) >= 3 else s

    texts = [shown(i) for i in ids]
    text = "".join(texts)
    return (text[1:] if text.startswith(" ") else text), parakeet_word_probs(texts, probs), margin


# --- Canary: FastConformer, transformer decoder after a task prompt ---------


def canary(model, pcm, source="en", target="en", punctuation=True):
    kv, t = rk.read_gguf(model)
    P = "canary."
    H, hd = kv[P + "n_heads"], kv[P + "head_dim"]
    enc = fastconformer(t, pcm, kv.get(P + "n_fft", 512), kv.get(P + "win_length", 400), kv.get(P + "hop_length", 160),
                        H, hd, kv[P + "enc_n_layers"], False)
    vocab = kv["tokenizer.ggml.tokens"]
    index = {piece: i for i, piece in enumerate(vocab)}  # a repeated piece keeps its last id
    prompt = [index["<|startofcontext|>"], index["<|startoftranscript|>"], index["<|emo:undefined|>"],
              index["<|" + source + "|>"], index["<|" + target + "|>"], index["<|pnc|>" if punctuation else "<|nopnc|>"],
              index["<|notimestamp|>"], index["<|nodiarize|>"]]
    eot = index.get("<|endoftext|>", -1)
    max_ctx = kv.get(P + "max_dec_ctx", 1024)
    layers = kv[P + "dec_n_layers"]

    def ln(v, name):
        return rk.layer_norm(v, t[name + ".weight"], t[name + ".bias"])

    def lin(v, name):
        return rk.linear(v, t[name + ".weight"], t[name + ".bias"])

    cross = [(lin(enc, "decoder.layers.%d.ca_k" % l), lin(enc, "decoder.layers.%d.ca_v" % l)) for l in range(layers)]

    def last_logits(seq):
        n = len(seq)
        x = ln(t["decoder.embed.weight"][seq] + t["decoder.pos_enc"][:n], "decoder.embed_ln")
        mask = np.triu(np.full((n, n), -np.inf), 1)
        for l in range(layers):
            p = "decoder.layers.%d." % l
            h = ln(x, p + "norm_sa")
            x = x + lin(rk.attention(lin(h, p + "sa_q"), lin(h, p + "sa_k"), lin(h, p + "sa_v"), H, mask), p + "sa_out")
            c = ln(x, p + "norm_ca")
            x = x + lin(rk.attention(lin(c, p + "ca_q"), cross[l][0], cross[l][1], H), p + "ca_out")
            f = ln(x, p + "norm_ff")
            x = x + lin(np.maximum(lin(f, p + "ff_in"), 0.0), p + "ff_out")
        return lin(ln(x, "decoder.final_norm")[-1:], "decoder.head")[0]

    seq, ids, probs, margin = list(prompt), [], [], Margin()
    logits = last_logits(seq)
    step = 0
    while len(prompt) < max_ctx - 1:
        tok = margin.logits(logits)
        if tok == eot:
            break
        if len(seq) >= len(prompt) + 40 and len(set(seq[-39:] + [tok])) <= 3:
            break
        probs.append(float(rk.softmax(logits)[tok]))
        ids.append(tok)
        seq.append(tok)
        if step + 1 >= max_ctx or len(seq) >= max_ctx - 1:
            break
        logits = last_logits(seq)
        step += 1

    def shown(i):
        s = vocab[i] if i < len(vocab) else ""
        if len(s) > 1 and s.startswith("<") and s.endswith(">"):
            return ""
        return " " + s[1:] if s.startswith("\u2581") else s

    pieces = [shown(i) for i in ids]
    text = "".join(pieces)
    return (text[1:] if text.startswith(" ") else text), words_of(pieces, probs), margin


# --- wav2vec2: convolutional features, transformer, CTC head ----------------


def wav2vec2(model, pcm):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import reference_wav2vec2 as w2v
    keys, w = w2v.read_gguf(model)
    logits = w2v.forward(keys, w, pcm.astype(np.float32))
    vocab = keys["tokenizer.ggml.tokens"]
    blank = keys.get("wav2vec2.pad_token_id", 0)
    margin = Margin()
    best = [margin.logits(row) for row in logits]
    texts, probs = [], []
    for t, tok in enumerate(best):
        if t > 0 and best[t - 1] == tok:
            continue
        if tok == blank or tok >= len(vocab) or vocab[tok] in ("<s>", "</s>", "<unk>"):
            continue
        texts.append(" " if vocab[tok] == "|" else vocab[tok])
        probs.append(float(1.0 / np.exp(logits[t] - logits[t][tok]).sum()))
    return "".join(texts).strip(" "), probs, margin


# --- Cohere: conformer encoder, transformer decoder after a task prompt -----


def cohere(model, pcm, language="en"):
    kv, t = rk.read_gguf(model)
    P = "cohere_transcribe."
    # The encoder's tensors under the FastConformer names.
    pairs = (("enc.blk.", "encoder.layers."), ("enc.pre.", "encoder.pre."), ("ff1.norm", "norm_ff1"),
             ("ff2.norm", "norm_ff2"), ("ff1.up", "ff1.linear1"), ("ff1.down", "ff1.linear2"),
             ("ff2.up", "ff2.linear1"), ("ff2.down", "ff2.linear2"), ("attn.norm", "norm_attn"),
             ("conv.norm", "norm_conv"), ("out_norm", "norm_out"), ("conv.bn.mean", "conv.bn.running_mean"),
             ("conv.bn.var", "conv.bn.running_var"), ("fe.window", "preprocessor.window"),
             ("fe.mel_fb", "preprocessor.fb"))
    te = {}
    for k, v in t.items():
        for a, b in pairs:
            k = k.replace(a, b)
        te[k] = v
    x = fastconformer(te, pcm, kv[P + "audio.n_fft"], kv[P + "audio.win_length"], kv[P + "audio.hop_length"],
                      kv[P + "encoder.n_heads"], kv[P + "encoder.head_dim"], kv[P + "encoder.n_layers"], False, True)
    enc = rk.linear(x, t["enc.proj.weight"], t["enc.proj.bias"])
    H, layers, max_ctx = kv[P + "decoder.n_heads"], kv[P + "decoder.n_layers"], kv[P + "decoder.max_ctx"]
    vocab = kv["tokenizer.ggml.tokens"]
    index = {piece: i for i, piece in enumerate(vocab)}
    lang = "<|" + language + "|>"
    pieces = ["\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang, "<|pnc|>",
              "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
    prompt = [index[q] for q in pieces if q in index]
    eot = index.get("<|endoftext|>", -1)

    def ln(v, name):
        return rk.layer_norm(v, t[name + ".weight"], t[name + ".bias"])

    def lin(v, name):
        return rk.linear(v, t[name + ".weight"], t[name + ".bias"])

    cross = [(lin(enc, "dec.blk.%d.cross_k" % l), lin(enc, "dec.blk.%d.cross_v" % l)) for l in range(layers)]

    def last_logits(seq):
        n = len(seq)
        h = ln(t["dec.emb.weight"][seq] + t["dec.pos.weight"][:n], "dec.emb_ln")
        mask = np.triu(np.full((n, n), -np.inf), 1)
        for l in range(layers):
            p = "dec.blk.%d." % l
            a = ln(h, p + "attn_ln")
            h = h + lin(rk.attention(lin(a, p + "attn_q"), lin(a, p + "attn_k"), lin(a, p + "attn_v"), H, mask),
                        p + "attn_o")
            c = ln(h, p + "cross_ln")
            h = h + lin(rk.attention(lin(c, p + "cross_q"), cross[l][0], cross[l][1], H), p + "cross_o")
            h = h + lin(np.maximum(lin(ln(h, p + "ffn_ln"), p + "ffn_up"), 0.0), p + "ffn_down")
        return lin(ln(h, "dec.out_ln")[-1:], "dec.head")[0]

    budget = max_ctx - len(prompt) - 4
    seq, ids, probs, margin = list(prompt), [], [], Margin()
    logits = last_logits(seq)
    for step in range(budget):
        tok = margin.logits(logits)
        if tok == eot:
            break
        ids.append(tok)
        probs.append(float(rk.softmax(logits)[tok]))
        seq.append(tok)
        logits = last_logits(seq)
    shown, sp = [], []  # the entries: special pieces give none
    for i, p in zip(ids, probs):
        q = vocab[i]
        if not (q.startswith("<") and q.endswith(">")):
            shown.append(q.replace("\u2581", " "))
            sp.append(p)
    text = "".join(shown)
    text = text[1:] if text.startswith(" ") else text
    texts = []
    wp = words_of(shown, sp, texts)  # every entry a record; the word loops dropped after grouping
    wp = [wp[i] for i in rk.keep_indices(texts)]
    return rk.remove_word_loops(text), wp, margin


# --- Whisper: log-mel, convolution stem, encoder, cross-attention decoder ---


def read_whisper_file(path):
    """The family's own file: magic, eleven header fields, the filterbank,
    the vocabulary (length and bytes per entry) and the weight records
    (dims, name length, type, extents, name, values)."""
    import struct
    data = open(path, "rb").read()
    names = ["n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
             "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype"]
    hp = dict(zip(names, struct.unpack_from("<11i", data, 4)))
    at = 48
    n_mel, n_fft = struct.unpack_from("<ii", data, at)
    at += 8
    filters = np.frombuffer(data, "<f4", n_mel * n_fft, at).astype(np.float64).reshape(n_mel, n_fft)
    at += 4 * n_mel * n_fft
    (n_tok,) = struct.unpack_from("<i", data, at)
    at += 4
    vocab = []
    for _ in range(n_tok):
        (n,) = struct.unpack_from("<i", data, at)
        vocab.append(data[at + 4:at + 4 + n])
        at += 4 + n
    t = {}
    while at < len(data):
        n_dims, name_len, ttype = struct.unpack_from("<iii", data, at)
        ne = struct.unpack_from("<%di" % n_dims, data, at + 12)
        at += 12 + 4 * n_dims
        name = data[at:at + name_len].decode()
        at += name_len
        dt = np.dtype("<f2") if ttype == 1 else np.dtype("<f4")
        count = int(np.prod(ne))
        t[name] = np.frombuffer(data, dt, count, at).astype(np.float64).reshape(list(reversed(ne)))
        at += count * dt.itemsize
    return hp, filters, vocab, t


def whisper(model, pcm, language_id=0):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import reference_mel
    hp, filters, vocab, t = read_whisper_file(model)
    index = {v: i for i, v in enumerate(vocab)}
    eot, sot, beg = index[b"<|endoftext|>"], index[b"<|startoftranscript|>"], index[b"<|0.00|>"]
    translate, transcribe = index[b"<|translate|>"], index[b"<|transcribe|>"]
    specials = [index[b] for b in (b"<|startoflm|>", b"<|startofprev|>", b"<|nospeech|>", b"<|notimestamps|>")]
    solm, prev, nosp, nots = specials
    V = hp["n_vocab"]
    n_ctx = hp["n_audio_ctx"]
    if (n_ctx % 256) != 0:
        raise SystemExit("the reference leaves out the flash attention's padded positions: n_audio_ctx % 256 == 0")

    def ln(v, p):
        return rk.layer_norm(v, t[p + ".weight"], t[p + ".bias"])

    def lin(v, p):
        return rk.linear(v, t[p + ".weight"], t.get(p + ".bias"))

    # Encoder over the window's 2 n_ctx frames from the start.
    mel = reference_mel.log_mel(filters, pcm)[:, :2 * n_ctx].T  # frames x n_mels
    x = gelu_tanh(conv1d(mel, t["encoder.conv1.weight"], t["encoder.conv1.bias"], 1))
    x = gelu_tanh(conv1d(x, t["encoder.conv2.weight"], t["encoder.conv2.bias"], 2))
    x = x + t["encoder.positional_embedding"][:n_ctx]
    for layer in range(hp["n_audio_layer"]):
        p = "encoder.blocks.%d." % layer
        a = ln(x, p + "attn_ln")
        att = rk.attention(lin(a, p + "attn.query"), lin(a, p + "attn.key"), lin(a, p + "attn.value"),
                           hp["n_audio_head"])
        y = x + lin(att, p + "attn.out")
        x = y + lin(gelu_tanh(lin(ln(y, p + "mlp_ln"), p + "mlp.0")), p + "mlp.2")
    enc = ln(x, "encoder.ln_post")

    H, L = hp["n_text_head"], hp["n_text_layer"]
    cross = [(lin(enc, "decoder.blocks.%d.cross_attn.key" % l), lin(enc, "decoder.blocks.%d.cross_attn.value" % l))
             for l in range(L)]
    emb = t["decoder.token_embedding.weight"]

    def last_logits(seq):
        n = len(seq)
        x = emb[seq] + t["decoder.positional_embedding"][:n]
        mask = np.triu(np.full((n, n), -np.inf), 1)
        for l in range(L):
            p = "decoder.blocks.%d." % l
            a = ln(x, p + "attn_ln")
            y = x + lin(rk.attention(lin(a, p + "attn.query"), lin(a, p + "attn.key"), lin(a, p + "attn.value"), H,
                                     mask), p + "attn.out")
            c = ln(y, p + "cross_attn_ln")
            z = y + lin(rk.attention(lin(c, p + "cross_attn.query"), cross[l][0], cross[l][1], H), p + "cross_attn.out")
            x = z + lin(gelu_tanh(lin(ln(z, p + "mlp_ln"), p + "mlp.0")), p + "mlp.2")
        return (ln(x[-1:], "decoder.ln") @ emb.T)[0]

    margin = Margin()
    # A first-release distilled model (two text layers, not the 51866-token
    # vocabulary) decodes without timestamps.
    no_ts = L == 2 and V != 51866
    blank = index.get(b" ")
    n_languages = translate - sot - 1
    # The first timestamp may lie at most 1 s in: steps of 30 s / n_ctx.
    step_s = np.float32(30.0) / np.float32(n_ctx)
    first_limit = beg + int(np.floor(np.float32(1.0) / step_s + np.float32(0.5)))

    def rules(raw, toks, has_ts, advance):
        """The standard suppressions, the timestamp rules and the choice of
        timestamps over text: logits, log-probabilities, probabilities."""
        l = raw.copy()
        if not toks:
            l[eot] = -np.inf
            if blank is not None:
                l[blank] = -np.inf
        l[nots] = -np.inf
        if no_ts:
            l[beg:] = -np.inf
        for i in (sot, nosp, solm, translate, transcribe, prev):
            l[i] = -np.inf
        l[sot + 1:sot + 1 + n_languages] = -np.inf
        if toks and toks[-1] >= beg:
            if len(toks) == 1 or toks[-2] >= beg:
                l[beg:] = -np.inf
            else:
                l[:eot] = -np.inf
        if not toks:
            l[first_limit + 1:] = -np.inf
        if has_ts and advance >= 2:
            l[beg:beg + advance // 2] = -np.inf
        lp = np.full(V, -np.inf)
        ok = np.isfinite(l)
        lp[ok] = log_softmax(l[ok])
        ts = lp[beg:][np.isfinite(lp[beg:])]
        T = ts.max() + np.log(np.exp(ts - ts.max()).sum()) if ts.size else -np.inf
        M = lp[:beg].max()
        if np.isfinite(T) and np.isfinite(M):
            margin.note(abs(T - M))
        if T > M:
            l[:beg] = -np.inf
            lp[:beg] = -np.inf
        return l, lp, np.where(np.isfinite(lp), np.exp(lp), 0.0)

    # Greedy at temperature 0 over one 30 s window; the audio ends at `end`.
    seek, end = 0, len(pcm) // 160
    seq = [sot, sot + 1 + language_id, transcribe] + ([nots] if no_ts else [])
    raw = last_logits(seq)
    toks, lps, ps = [], [], []
    advance, has_ts, result_len, failed = 3000, False, 0, False
    n_steps = hp["n_text_ctx"] // 2 - 4
    l, lp, pr = rules(raw, toks, has_ts, advance)
    for i in range(n_steps):
        x = margin.logits(l)
        toks.append(x)
        lps.append(lp[x])
        ps.append(pr[x])
        if beg < x < V:
            new = 2 * (x - beg)
            if has_ts and advance > new and result_len < i:
                failed = True
                break
            advance, result_len, has_ts = new, i + 1, True
        if x == eot or (has_ts and seek + 10 + advance >= end):
            if result_len == 0:
                if seek + 10 + advance < end:
                    failed = True
                else:
                    result_len = i + 1
            if no_ts:
                result_len = i + 1
            break
        if i == n_steps - 1 and (result_len == 0 or advance < 1500):
            failed = True
            break
        seq.append(x)
        l, lp, pr = rules(last_logits(seq), toks, has_ts, advance)
    if failed or result_len == 0:
        raise SystemExit("whisper: the greedy pass fails at temperature 0 (the engine falls back to sampling) "
                         "after tokens %s: pick another seed" % toks)
    toks, ps = toks[:result_len], ps[:result_len]
    avg = float(np.sum(lps[:result_len])) / result_len
    # Accepted at temperature 0 only above the fallback threshold (below it
    # the no-speech test would only turn the window silent).
    margin.note(abs(avg - -1.0))
    if avg < -1.0:
        raise SystemExit("whisper: average log-probability %.3f is below the fallback threshold: pick another seed" % avg)

    # Segments: a timestamp above the first closes one; only text tokens
    # (below end-of-text) give text and words.
    text, probs, pieces, piece_p = "", [], [], []
    for tok, p in zip(toks, ps):
        if tok < eot:
            s = vocab[tok].decode("utf-8", "replace")
            text += s
            if s:
                pieces.append(s)
                piece_p.append(float(p))
        elif beg < tok < V and pieces:
            probs += words_of(pieces, piece_p)
            pieces, piece_p = [], []
    if pieces:
        probs += words_of(pieces, piece_p)
    return text, probs, margin


# --- Qwen3-ASR: chunked convolution tower, encoder, chat prompt, Qwen3 decoder -


def conv2d_s2_pad1(x, w, b):
    """x: C_in x H x W, w: C_out x C_in x 3 x 3, stride 2, one cell of zero border."""
    xp = np.pad(x, ((0, 0), (1, 1), (1, 1)))
    c_in, h, wd = xp.shape
    ho, wo = (h - 3) // 2 + 1, (wd - 3) // 2 + 1
    out = np.zeros((w.shape[0], ho, wo))
    for dt in range(3):
        for df in range(3):
            out += np.einsum("oc,chw->ohw", w[:, :, dt, df], xp[:, dt:dt + 2 * ho - 1:2, df:df + 2 * wo - 1:2])
    return out + b.reshape(-1, 1, 1)


def qwen3_asr(model, pcm):
    kv, t = rk.read_gguf(model)
    A, L = "qwen3asr.audio.", "qwen3asr.llm."
    # The tower reads every key under the audio prefix, the mel keys included.
    n_fft, hop, n_mels = kv.get(A + "n_fft", 400), kv.get(A + "hop_length", 160), kv.get(A + "n_mels", 128)
    n_window = kv.get(A + "n_window", 50)
    window = t["audio.mel_window"].reshape(-1)
    fb = t["audio.mel_filters"].reshape(n_fft // 2 + 1, n_mels)  # frequency-major
    # Centred frames over a mirrored border, the last frame dropped.
    y = np.pad(pcm, n_fft // 2, mode="reflect")
    F = (len(y) - n_fft) // hop
    idx = np.arange(F)[:, None] * hop + np.arange(n_fft)[None, :]
    power = np.abs(np.fft.rfft(y[idx] * window, n_fft, axis=1)) ** 2
    mel = np.log10(np.maximum(power @ fb, 1e-10))
    mel = (np.maximum(mel, mel.max() - 8.0) + 4.0) / 4.0  # frames x bands

    # Chunks of 2 n_window frames, zero-filled, through three stride-2
    # convolutions; positions restart in every chunk; only the outputs that
    # cover real frames are kept.
    chunk = 2 * n_window
    d = kv[A + "d_model"]
    half = d // 2
    inv = np.exp(-np.log(10000.0) / (half - 1) * np.arange(half))
    rows = []
    for c in range(-(-F // chunk)):
        block = np.zeros((n_mels, chunk))
        n = min(chunk, F - c * chunk)
        block[:, :n] = mel[c * chunk:c * chunk + n].T
        x = block[None]  # 1 x bands x frames
        for i in (1, 2, 3):
            x = gelu_erf(conv2d_s2_pad1(x, t["audio.conv.%d.weight" % i], t["audio.conv.%d.bias" % i]))
        C, Fq, T = x.shape
        sub = x.transpose(2, 0, 1).reshape(T, C * Fq)  # channel after channel
        h = rk.linear(sub, t["audio.conv_out.weight"], t.get("audio.conv_out.bias"))
        ang = np.arange(T)[:, None] * inv[None, :]
        h = h + np.concatenate([np.sin(ang), np.cos(ang)], 1)
        rows.append(h[:(n - 1) // 8 + 1])
    x = np.concatenate(rows, 0)
    H = kv[A + "n_heads"]
    for layer in range(kv[A + "n_layers"]):
        p = "audio.blk.%d." % layer
        h = rk.layer_norm(x, t[p + "attn_norm.weight"], t[p + "attn_norm.bias"])
        att = rk.attention(rk.linear(h, t[p + "attn_q.weight"], t[p + "attn_q.bias"]),
                           rk.linear(h, t[p + "attn_k.weight"], t[p + "attn_k.bias"]),
                           rk.linear(h, t[p + "attn_v.weight"], t[p + "attn_v.bias"]), H)
        x = x + rk.linear(att, t[p + "attn_out.weight"], t[p + "attn_out.bias"])
        h = rk.layer_norm(x, t[p + "ffn_norm.weight"], t[p + "ffn_norm.bias"])
        x = x + rk.linear(gelu_erf(rk.linear(h, t[p + "ffn_up.weight"], t[p + "ffn_up.bias"])),
                          t[p + "ffn_down.weight"], t[p + "ffn_down.bias"])
    x = rk.layer_norm(x, t["audio.ln_post.weight"], t["audio.ln_post.bias"])
    audio = rk.linear(gelu_erf(rk.linear(x, t["audio.proj1.weight"], t["audio.proj1.bias"])),
                      t["audio.proj2.weight"], t["audio.proj2.bias"])

    # The chat prompt without a language or an instruction.
    tok = ByteBpe(kv)
    prompt = tok.encode("<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|>" +
                        "<|audio_pad|>" * audio.shape[0] + "<|audio_end|><|im_end|>\n<|im_start|>assistant\n")
    pad = tok.encode("<|audio_pad|>")[0]
    emb = t["token_embd.weight"]
    x = emb[prompt].copy()
    x[np.array(prompt) == pad] = audio
    dec = QwenDecoder(t, kv[L + "n_layers"], kv[L + "n_heads"], kv[L + "n_kv_heads"], kv[L + "head_dim"],
                      kv.get(L + "rms_norm_eps", 1e-6), kv.get(L + "rope_theta", 1e6), None)
    eos = tok.encode("<|im_end|>")[0]
    margin, ids, probs = Margin(), [], []
    logits = dec(x)
    while len(ids) < 512:
        i = margin.logits(logits)
        ids.append(i)
        probs.append(float(rk.softmax(logits)[i]))
        if i == eos:
            break
        logits = dec(emb[i:i + 1])

    # Special pieces give nothing; the language marker and the name after
    # it are dropped.
    text, pieces, piece_p, marker = b"", [], [], False
    for i, p in zip(ids, probs):
        if i == eos:
            break
        piece = tok.vocab[i] if 0 <= i < len(tok.vocab) else ""
        if not piece:
            continue
        if (len(piece) >= 2 and piece.startswith("<|")) or (piece.startswith("<") and piece.endswith(">")) or \
                (len(piece) >= 5 and piece.startswith("[PAD")):
            continue
        b = bytes(tok.dec[ord(ch)] for ch in piece if ord(ch) in tok.dec)
        if b == b"language" or marker:
            marker = b == b"language"
            continue
        text += b
        pieces.append(b.decode("utf-8", "replace"))
        piece_p.append(p)
    text = rk.remove_word_loops(text.lstrip(b" \n").decode("utf-8", "replace"), 16)
    texts = []
    wp = words_of(pieces, piece_p, texts)
    return text, [wp[i] for i in rk.keep_indices(texts)], margin


# --- Dolphin: E-Branchformer encoder, CTC prefix beam, attention rescoring ---


def log_add(a, b):
    if a == -np.inf and b == -np.inf:
        return -np.inf
    m = max(a, b)
    return m + np.log(np.exp(a - m) + np.exp(b - m))


def causal_depthwise(x, w, b):
    """x: frames x channels already padded with K - 1 frames in front; w: channels x K."""
    K = w.shape[1]
    T = x.shape[0] - (K - 1)
    return sum(x[i:i + T] * w[:, i] for i in range(K)) + b.reshape(-1)


def dolphin(model, pcm):
    kv, t = rk.read_gguf(model)
    P = "dolphin."
    d, He, Hd = kv[P + "d_model"], kv[P + "enc_heads"], kv[P + "dec_heads"]
    V = kv[P + "vocab"]

    def ln(v, p):
        return rk.layer_norm(v, t[p + ".weight"], t[p + ".bias"])

    def lin(v, p):
        return rk.linear(v, t[p + ".weight"], t.get(p + ".bias"))

    feats = rk.kaldi_fbank(pcm, n_mels=kv.get(P + "n_mels", 80), hamming=False)  # the povey window
    x = (feats - t["enc.cmvn.mean"].reshape(-1)) * t["enc.cmvn.istd"].reshape(-1)
    y = conv2d_s2(x[None], t["enc.sub.conv0.weight"], t["enc.sub.conv0.bias"])  # frames x bins, ReLU
    y = conv2d_s2(y, t["enc.sub.conv1.weight"], t["enc.sub.conv1.bias"])
    T = y.shape[1]
    x = lin(y.transpose(1, 0, 2).reshape(T, -1), "enc.sub.out") * np.sqrt(np.float32(d))
    pe = t["enc.pe"][:T]
    hd = d // He
    layer = 0
    while "enc.blk.%d.norm_final.weight" % layer in t:
        p = "enc.blk.%d." % layer
        x = x + 0.5 * lin(swish(lin(ln(x, p + "norm_ff_macaron"), p + "ffm.w1")), p + "ffm.w2")
        h = ln(x, p + "norm_mha")
        q, k, v = lin(h, p + "attn.q"), lin(h, p + "attn.k"), lin(h, p + "attn.v")
        pp = rk.linear(pe, t[p + "attn.pos.weight"])
        u, w = t[p + "attn.pos_bias_u"].reshape(-1), t[p + "attn.pos_bias_v"].reshape(-1)
        att = np.zeros((T, d))
        for hh in range(He):
            sl = slice(hh * hd, (hh + 1) * hd)
            sc = ((q[:, sl] + u[sl]) @ k[:, sl].T + (q[:, sl] + w[sl]) @ pp[:, sl].T) / np.sqrt(hd)
            att[:, sl] = rk.softmax(sc) @ v[:, sl]
        a = lin(att, p + "attn.o")
        g = gelu_erf(lin(ln(x, p + "norm_mlp"), p + "cgmlp.proj1"))
        U2 = g.shape[1] // 2
        r, z = g[:, :U2], g[:, U2:]
        cw = t[p + "cgmlp.csgu_conv.weight"].reshape(U2, -1)
        zp = ln(np.concatenate([np.zeros((cw.shape[1] - 1, U2)), z], 0), p + "cgmlp.csgu_norm")
        m = lin(r * causal_depthwise(zp, cw, t[p + "cgmlp.csgu_conv.bias"]), p + "cgmlp.proj2")
        c = np.concatenate([a, m], 1)
        mw = t[p + "merge_conv.weight"].reshape(2 * d, -1)
        c = c + causal_depthwise(np.concatenate([np.zeros((mw.shape[1] - 1, 2 * d)), c], 0), mw,
                                 t[p + "merge_conv.bias"])
        x = x + lin(c, p + "merge_proj")
        x = x + 0.5 * lin(swish(lin(ln(x, p + "norm_ff"), p + "ff.w1")), p + "ff.w2")
        x = ln(x, p + "norm_final")
        layer += 1
    enc = ln(x, "enc.norm_out")
    ctc = np.array([log_softmax(row) for row in lin(enc, "ctc")])

    def decoder(ids):
        n = len(ids)
        x = t["dec.embed.weight"][ids] * np.sqrt(np.float32(d)) + t["dec.pe"][:n]
        mask = np.triu(np.full((n, n), -np.inf), 1)
        layer = 0
        while "dec.blk.%d.norm1.weight" % layer in t:
            p = "dec.blk.%d." % layer
            h = ln(x, p + "norm1")
            x = x + lin(rk.attention(lin(h, p + "self_attn.q"), lin(h, p + "self_attn.k"), lin(h, p + "self_attn.v"),
                                     Hd, mask), p + "self_attn.o")
            h = ln(x, p + "norm2")
            x = x + lin(rk.attention(lin(h, p + "src_attn.q"), lin(enc, p + "src_attn.k"), lin(enc, p + "src_attn.v"),
                                     Hd), p + "src_attn.o")
            x = x + lin(np.maximum(lin(ln(x, p + "norm3"), p + "ff.w1"), 0.0), p + "ff.w2")
            layer += 1
        logits = lin(ln(x, "dec.norm_out"), "dec.out")
        return logits, np.array([log_softmax(row) for row in logits])

    # CTC prefix beam search of the session's width 10.
    K, blank, margin = 10, kv.get(P + "blank_id", 0), Margin()
    beam = [((), 0.0, -np.inf)]
    for row in ctc:
        order = np.argsort(-row, kind="stable")
        margin.note(row[order[K - 1]] - row[order[K]], row)
        new, at = [], {}

        def entry(prefix):
            if prefix not in at:
                at[prefix] = len(new)
                new.append([prefix, -np.inf, -np.inf])
            return new[at[prefix]]

        for c in order[:K]:
            lp = row[c]
            for prefix, pb, pnb in beam:
                total = log_add(pb, pnb)
                if c == blank:
                    e = entry(prefix)
                    e[1] = log_add(e[1], total + lp)
                elif prefix and prefix[-1] == c:
                    e = entry(prefix)
                    e[2] = log_add(e[2], pnb + lp)
                    e = entry(prefix + (int(c),))
                    e[2] = log_add(e[2], pb + lp)
                else:
                    e = entry(prefix + (int(c),))
                    e[2] = log_add(e[2], total + lp)
        ranked = sorted(new, key=lambda e: -log_add(e[1], e[2]))
        if len(ranked) > K:
            margin.note(log_add(ranked[K - 1][1], ranked[K - 1][2]) - log_add(ranked[K][1], ranked[K][2]))
        beam = [tuple(e) for e in ranked[:K]]

    # Language and region from the decoder after the start token.
    seq = [kv.get(P + "sos_id", 2)]
    while len(seq) < 3:
        logits, _ = decoder(seq)
        seq.append(margin.logits(logits[-1]))
    prompt = seq + [kv.get(P + "asr_id", 4), kv.get(P + "notimestamp_id", 109)]
    eos = kv.get(P + "eos_id", 3)
    scores = []
    for prefix, _, _ in beam:
        _, lp = decoder(prompt + list(prefix))
        scores.append(sum(lp[4 + i][c] for i, c in enumerate(prefix)) + lp[4 + len(prefix)][eos])
    order = np.argsort(-np.array(scores), kind="stable")
    if len(order) > 1:
        margin.note(scores[order[0]] - scores[order[1]])
    best = beam[int(order[0])][0]

    vocab = kv["tokenizer.ggml.tokens"]
    index = {piece: i for i, piece in enumerate(vocab)}
    limit = index.get("<30.00>")

    def special(i):
        if limit is not None:
            return i <= limit
        return len(vocab[i].encode()) >= 2 and vocab[i].startswith("<") and vocab[i].endswith(">")

    # The language and region tokens the decoder chose count as tokens of
    # the result, so a detected piece that is not special reaches the text.
    tokens = prompt[1:] + list(best)
    text = "".join(vocab[i] for i in tokens if not special(i)).replace("\u2581", " ").lstrip(" ")
    return text, [], margin


# --- OmniASR: convolutions on the waveform, encoder, CTC head or LLM decoder -


def omniasr_encoder(kv, t, pcm):
    """The normalised waveform through the strided convolutions (each with
    its channel norm and GELU), the post-extraction norm, the projection,
    the grouped positional convolution and the pre-norm layers: frames x d."""
    P = "omniasr."
    x = pcm - pcm.mean()
    x = x * (1.0 / np.sqrt(np.float32(x.var()) + 1e-5))
    x = x[:, None]
    strides = kv.get(P + "cnn_strides", [5, 2, 2, 2, 2, 2, 2])
    for i in range(kv.get(P + "n_cnn_layers", 7)):
        p = "cnn.%d." % i
        x = conv_valid(x, t[p + "conv.weight"], strides[i] if i < len(strides) else 2, t.get(p + "conv.bias"))
        x = gelu_tanh(rk.layer_norm(x, t[p + "ln.weight"], t.get(p + "ln.bias")))
    post = "post_extract_ln." if "post_extract_ln.weight" in t else "encoder_frontend.post_extract_ln."
    if post + "weight" in t:
        x = rk.layer_norm(x, t[post + "weight"], t.get(post + "bias"))
    x = rk.linear(x, t["proj.weight"], t.get("proj.bias"))
    T, d = x.shape
    if "pos_conv.weight" in t and "pos_conv.bias" in t:
        w, b = t["pos_conv.weight"], t["pos_conv.bias"].reshape(-1)  # d x channels per group x K
        Pg, K = w.shape[1], w.shape[2]
        pad = K // 2
        xp = np.concatenate([np.zeros((pad, d)), x, np.zeros((pad, d))], 0)
        y = np.zeros((T, d))
        for g in range(d // Pg):
            s = slice(g * Pg, (g + 1) * Pg)
            y[:, s] = conv_valid(xp[:, s], w[s], 1, b[s])[:T]
        x = x + gelu_tanh(y)
    heads = kv[P + "n_heads"]
    for layer in range(kv[P + "n_enc_layers"]):
        p = "enc.%d." % layer

        def ln(v, name):
            return rk.layer_norm(v, t[p + name + ".weight"], t.get(p + name + ".bias"))

        a = ln(x, "attn_ln")
        q, k, v = (rk.linear(a, t[p + "attn.%s_proj.weight" % n], t.get(p + "attn.%s_proj.bias" % n)) for n in "qkv")
        x = x + rk.linear(rk.attention(q, k, v, heads), t[p + "attn.out.weight"], t.get(p + "attn.out.bias"))
        f = gelu_tanh(rk.linear(ln(x, "ffn_ln"), t[p + "ffn.up.weight"], t.get(p + "ffn.up.bias")))
        x = x + rk.linear(f, t[p + "ffn.down.weight"], t.get(p + "ffn.down.bias"))
    return rk.layer_norm(x, t["enc_ln.weight"], t.get("enc_ln.bias"))


def omniasr_text(kv, vocab, ids):
    """Pieces of the ids that are neither special nor beyond the vocabulary,
    U+2581 made a space, spaces trimmed."""
    P = "omniasr."
    special = {kv.get(P + "bos_id", 0), kv.get(P + "eos_id", 2), kv.get(P + "pad_id", 1), kv.get(P + "unk_id", 3)}
    kept = [i for i in ids if i not in special and i < len(vocab)]
    return kept, "".join(vocab[i].replace("\u2581", " ") for i in kept).strip(" ")


def omniasr_ctc(model, pcm):
    kv, t = rk.read_gguf(model)
    logits = rk.linear(omniasr_encoder(kv, t, pcm), t["ctc.weight"], t.get("ctc.bias"))
    stage_rows["audio"] = logits
    margin = Margin()
    best = [margin.logits(row) for row in logits]
    _, text = omniasr_text(kv, kv["tokenizer.ggml.tokens"], rk.ctc_greedy(best, 0))
    return text, [], margin


def omniasr_llm(model, pcm):
    kv, t = rk.read_gguf(model)
    P = "omniasr."
    vocab = kv["tokenizer.ggml.tokens"]
    enc = omniasr_encoder(kv, t, pcm)
    H, hd, n_langs = kv[P + "n_heads_dec"], kv[P + "head_dim_dec"], kv.get(P + "n_langs", 0)
    emb = t["tok_emb.weight"]
    V = kv[P + "vocab_size"]
    # No language named: the fallback id, used when the language table has it.
    lang = 417
    rows = [rk.linear(enc, t["enc_proj.weight"], t.get("enc_proj.bias"))]
    if n_langs >= 1 and "lang_emb.weight" in t and lang < n_langs and V < emb.shape[0]:
        rows += [emb[V:V + 1], t["lang_emb.weight"][lang:lang + 1]]
    if emb.shape[0] == V + 3:  # the streaming variant marks its one (last) segment
        rows.append(emb[V + 1:V + 2])
    rows.append(emb[kv.get(P + "bos_id", 0)][None])
    # The decoder turns adjacent pairs of each head; the shared pass turns
    # dimension i with i + hd/2. The same permutation of the query and key
    # rows of every head maps one onto the other and leaves q.k unchanged.
    perm = np.concatenate([np.arange(0, hd, 2), np.arange(1, hd, 2)])
    perm = (np.arange(H)[:, None] * hd + perm[None, :]).reshape(-1)
    tp = dict(t)
    for layer in range(kv[P + "n_dec_layers"]):
        for n in ("q", "k"):
            name = "dec.%d.attn.%s_proj.weight" % (layer, n)
            tp[name] = t[name][perm]
    names = {"layer": "dec.%d.", "attn_norm": "attn_ln.weight", "q": "attn.q_proj.weight", "k": "attn.k_proj.weight",
             "v": "attn.v_proj.weight", "o": "attn.out.weight", "ffn_norm": "ffn_ln.weight",
             "gate": "ffn.gate.weight", "up": "ffn.up.weight", "down": "ffn.down.weight",
             "out_norm": "dec_ln.weight", "output": "lm_head.weight"}
    dec = MistralDecoder(tp, kv[P + "n_dec_layers"], H, H, hd, 1e-5, 10000.0, names)
    margin = Margin()
    logits, ids, probs = dec(np.concatenate(rows, 0)), [], []
    eos = kv.get(P + "eos_id", 2)
    while len(ids) < 512:
        tok = margin.logits(logits)
        if tok == eos:
            break
        ids.append(tok)
        probs.append(float(rk.softmax(logits)[tok]))
        if len(ids) < 512:
            logits = dec(emb[tok:tok + 1])
    kept, text = omniasr_text(kv, vocab, ids)
    kept_probs = [p for i, p in zip(ids, probs) if i in kept]
    return text, words_of([vocab[i].replace("\u2581", " ") for i in kept], kept_probs), margin


# --- Moonshine streaming: causal front end, windowed encoder, rotary decoder --


def rope_pairs_odd(x, pos, n_rot, base):
    """Adjacent pairs from the first dimension on; an odd n_rot turns
    (n_rot + 1) / 2 pairs, still at the frequencies of n_rot."""
    n = (n_rot + 1) // 2
    inv = base ** (-2.0 * np.arange(n) / n_rot)
    ang = np.asarray(pos, dtype=np.float64)[:, None] * inv[None, :]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    y = x.copy()
    a, b = x[..., 0:2 * n:2], x[..., 1:2 * n:2]
    y[..., 0:2 * n:2] = a * c - b * s
    y[..., 1:2 * n:2] = a * s + b * c
    return y


def moonshine_streaming(model, pcm):
    kv, t = rk.read_gguf(model)
    P = "moonshine_streaming."
    eps = 1e-5

    def ln(x, name):
        return rk.layer_norm(x, t[name], None, eps)

    # Front end: 5 ms frames, each normalised, gained and compressed by
    # asinh, projected, then two causal stride-2 convolutions.
    L = int(np.float32(kv.get(P + "audio.frame_ms", 5.0)) * np.float32(kv.get(P + "audio.sample_rate", 16000)) /
            np.float32(1000))
    n = len(pcm) // L
    fr = pcm[:n * L].reshape(n, L)
    m = fr.mean(1, keepdims=True)
    k = np.exp(t["encoder.embedder.log_k"].reshape(-1)[0])
    y = k * (fr - m) / np.sqrt(((fr - m) ** 2).mean(1, keepdims=True) + 1e-8)
    x = swish(rk.linear(np.arcsinh(y), t["encoder.embedder.linear.weight"]))

    def causal(v, w, b):
        return conv_valid(np.concatenate([np.zeros((4, v.shape[1])), v], 0), w, 2, b)

    x = swish(causal(x, t["encoder.embedder.conv1.weight"], t["encoder.embedder.conv1.bias"]))
    x = causal(x, t["encoder.embedder.conv2.weight"], t["encoder.embedder.conv2.bias"])

    T, de = x.shape
    He = kv[P + "encoder.attention.head_count"]
    KVe = kv.get(P + "encoder.attention.head_count_kv", He)
    hde = kv.get(P + "encoder.attention.head_dim", de // He)
    j = np.arange(T)
    for layer in range(kv[P + "encoder.block_count"]):
        p = "encoder.layers.%d." % layer
        left = kv.get(P + "encoder.layers.%d.window_left" % layer, 16)
        right = kv.get(P + "encoder.layers.%d.window_right" % layer, 4)
        mask = np.where((j[None, :] >= j[:, None] - left) & (j[None, :] <= j[:, None] + right), 0.0, -np.inf)
        a = ln(x, p + "attn_norm.weight")
        q = rk.linear(a, t[p + "attn.q.weight"]).reshape(T, He, hde)
        k = rk.linear(a, t[p + "attn.k.weight"]).reshape(T, KVe, hde)
        v = rk.linear(a, t[p + "attn.v.weight"]).reshape(T, KVe, hde)
        att = np.zeros((T, He, hde))
        for h in range(He):
            g = h * KVe // He
            att[:, h] = rk.softmax(q[:, h] @ k[:, g].T / np.sqrt(hde) + mask) @ v[:, g]
        x = x + rk.linear(att.reshape(T, -1), t[p + "attn.o.weight"])
        f = gelu_erf(rk.linear(ln(x, p + "ffn_norm.weight"), t[p + "ffn.fc1.weight"], t.get(p + "ffn.fc1.bias")))
        x = x + rk.linear(f, t[p + "ffn.fc2.weight"], t.get(p + "ffn.fc2.bias"))
    enc = ln(x, "encoder.output_norm.weight")

    # The frames the cross-attention reads: the position rows added, projected.
    if "decoder.pos_emb.weight" in t:
        enc = enc + t["decoder.pos_emb.weight"][:T]
    if "decoder.enc_proj.weight" in t:
        enc = rk.linear(enc, t["decoder.enc_proj.weight"])
    dd = kv[P + "decoder.embedding_length"]
    H = kv[P + "decoder.attention.head_count"]
    Hkv = kv.get(P + "decoder.attention.head_count_kv", H)
    hd = kv.get(P + "decoder.attention.head_dim", dd // H)
    n_rot = int(np.float32(kv.get(P + "decoder.partial_rotary_factor", 0.8)) * np.float32(hd))
    base = kv.get(P + "rope.freq_base", 10000.0)
    Ld = kv[P + "decoder.block_count"]
    cross = [(rk.linear(enc, t["decoder.layers.%d.cross_attn.k.weight" % i]).reshape(T, Hkv, hd),
              rk.linear(enc, t["decoder.layers.%d.cross_attn.v.weight" % i]).reshape(T, Hkv, hd)) for i in range(Ld)]
    selfk = [np.zeros((0, Hkv, hd)) for _ in range(Ld)]
    selfv = [np.zeros((0, Hkv, hd)) for _ in range(Ld)]
    emb = t["decoder.embed_tokens.weight"]

    def step(tok, at):
        x = emb[tok][None]
        for layer in range(Ld):
            p = "decoder.layers.%d." % layer
            a = ln(x, p + "attn_norm.weight")
            q = rope_pairs_odd(rk.linear(a, t[p + "attn.q.weight"]).reshape(1, H, hd), [at], n_rot, base)
            k = rope_pairs_odd(rk.linear(a, t[p + "attn.k.weight"]).reshape(1, Hkv, hd), [at], n_rot, base)
            selfk[layer] = np.concatenate([selfk[layer], k], 0)
            selfv[layer] = np.concatenate([selfv[layer], rk.linear(a, t[p + "attn.v.weight"]).reshape(1, Hkv, hd)], 0)
            x = x + rk.linear(gqa(q, selfk[layer], selfv[layer], H, Hkv, hd), t[p + "attn.o.weight"])
            q2 = rk.linear(ln(x, p + "cross_attn_norm.weight"), t[p + "cross_attn.q.weight"]).reshape(1, H, hd)
            x = x + rk.linear(gqa(q2, cross[layer][0], cross[layer][1], H, Hkv, hd), t[p + "cross_attn.o.weight"])
            u = rk.linear(ln(x, p + "ffn_norm.weight"), t[p + "ffn.fc1.weight"], t.get(p + "ffn.fc1.bias"))
            F = u.shape[1] // 2
            x = x + rk.linear(swish(u[:, F:]) * u[:, :F], t[p + "ffn.fc2.weight"], t.get(p + "ffn.fc2.bias"))
        return rk.linear(ln(x, "decoder.output_norm.weight"), t["decoder.output.weight"])[0]

    budget = min(194, int(np.ceil(len(pcm) / 16000.0 * 6.5)))
    pieces = moonshine_pieces(os.path.join(os.path.dirname(model), "tokenizer.bin"))
    margin = Margin()
    ids, probs = [], []
    logits = step(kv.get(P + "bos_token_id", 1), 0)
    while len(ids) < budget:
        tok = margin.logits(logits)
        if tok == kv.get(P + "eos_token_id", 2):
            break
        ids.append(tok)
        probs.append(float(rk.softmax(logits)[tok]))
        if len(ids) < budget:
            logits = step(tok, len(ids))

    return moonshine_text(pieces, ids, probs) + (margin,)


# --- XASR: multi-rate chunked encoder, stateless decoder, greedy transducer --


def xasr_ssp(x, shift, off):
    return np.logaddexp(0.0, x - shift) - (0.08 * x + off)


def xasr_conv2d(x, w, b, stride, pad, depthwise=False):
    """x: C x time x bins, w: C_out x C_in x KT x KF; stride and pad per
    axis (time, bins); the bias added, no activation."""
    st, sf = stride
    xp = np.pad(x, ((0, 0), (pad[0], pad[0]), (pad[1], pad[1])))
    kt, kf = w.shape[2], w.shape[3]
    ho, wo = (xp.shape[1] - kt) // st + 1, (xp.shape[2] - kf) // sf + 1
    out = np.zeros((w.shape[0], ho, wo))
    for i in range(kt):
        for j in range(kf):
            patch = xp[:, i:i + st * (ho - 1) + 1:st, j:j + sf * (wo - 1) + 1:sf]
            out += w[:, 0, i, j][:, None, None] * patch if depthwise else np.einsum("oc,chw->ohw", w[:, :, i, j], patch)
    return out + b.reshape(-1, 1, 1)


def xasr_features(pcm, n_mels, tail_ms):
    """Kaldi filterbank over the samples and the tail's silence without the
    edges snipped: frame k starts at 160 k - 120, the signal mirrored at its ends."""
    x = np.concatenate([pcm, np.zeros(tail_ms * 16)])
    n = len(x)
    frames = (n + 80) // 160
    need = 400 + 160 * (frames - 1)
    right = x[::-1][:max(0, need - 120 - n)]
    y = np.concatenate([x[:120][::-1], x, right])[:need]
    # No scaling to the 16-bit range: the kit's filterbank scales, so undo it.
    return rk.kaldi_fbank(y / 32768.0, n_mels=n_mels, high=-400.0, hamming=False)


def xasr_positions(P, L, C):
    rows = np.zeros((L + 2 * C - 1, max(P, 1)))
    if P < 2:
        return rows + 1.0
    c, s = np.sqrt(P), P / float(np.float32(6.2831855))
    for k in range(L + 2 * C - 1):
        x = k - (L + C - 1)
        a = np.arctan(c * np.sign(x) * (np.log(c + abs(x)) - np.log(c)) / s)
        for i in range(P // 2):
            rows[k, 2 * i], rows[k, 2 * i + 1] = np.cos((i + 1) * a), np.sin((i + 1) * a)
        rows[k, P - 1] = 1.0
    return rows


def xasr(model, pcm):
    kv, t = rk.read_gguf(model)
    X = "xasr."
    dims, dsf, heads = kv[X + "dims"], kv[X + "downsample"], kv[X + "n_heads"]
    qds, vds, pds = kv[X + "query_head_dim"], kv[X + "value_head_dim"], kv[X + "pos_head_dim"]
    kernels = kv[X + "conv_kernel"]
    P, F = kv.get(X + "pos_dim", 48), kv.get(X + "feature_dim", 80)
    chunk = 480
    Lf = [lc for c, lc in zip(kv[X + "chunk_ms"], kv[X + "left_context_frames"]) if c == chunk][-1]
    W, N, step = chunk // 10 + 13, chunk // 20, chunk // 10
    feats = xasr_features(pcm, F, chunk // 10 * 10 + 1130)

    def lin(v, name):
        return rk.linear(v, t[name + ".weight"], t.get(name + ".bias"))

    def bias_rms(v, b, s):
        return v * s / np.sqrt(((v - b.reshape(-1)) ** 2).mean(-1, keepdims=True))

    def softmax_list(v):
        return rk.softmax(v.reshape(-1))

    # Every cache a stream carries, zero at its start.
    n_stacks = len(dims)
    caches = {"emb": None}
    layers = [(S, l) for S in range(n_stacks) for l in range(kv[X + "n_layers"][S])]
    for S, l in layers:
        D, H, K = dims[S], heads[S], kernels[S]
        L = Lf // dsf[S]
        caches[(S, l)] = [np.zeros((L, H * qds[S])), np.zeros((L, 3 * D // 4)), np.zeros((L, H * vds[S])),
                          np.zeros((L, H * vds[S])), np.zeros((K // 2, D)), np.zeros((K // 2, D))]

    def layer(x, S, l, pe, mask):
        p = "z.%d.%d." % (S, l)
        D, H, qd, vd, pd, K = dims[S], heads[S], qds[S], vds[S], pds[S], kernels[S]
        C, L, Dn = x.shape[0], Lf // dsf[S], 3 * dims[S] // 4
        cache = caches[(S, l)]
        new = [None] * 6

        def with_cache(i, v, keep):
            cat = np.concatenate([cache[i], v], 0)
            new[i] = cat[cat.shape[0] - keep:]
            return cat

        a = lin(x, p + "aw.in")
        q = a[:, :H * qd].reshape(C, H, qd)
        keys = with_cache(0, a[:, H * qd:2 * H * qd], L).reshape(L + C, H, qd)
        pq = a[:, 2 * H * qd:].reshape(C, H, pd)
        R = rk.linear(pe, t[p + "aw.pos.weight"]).reshape(-1, H, pd)
        rel = (C - 1) - np.arange(C)[:, None] + np.arange(L + C)[None, :]
        A = np.zeros((H, C, L + C))
        for h in range(H):
            score = q[:, h] @ keys[:, h].T + np.einsum("td,tid->ti", pq[:, h], R[rel, h])
            A[h] = rk.softmax(score + mask[None, :])

        def ffn(v, name):
            return lin(xasr_ssp(lin(v, p + name + ".in"), 4.0, 0.035), p + name + ".out")

        def attend(v, name, i):
            vals = with_cache(i, lin(v, p + name + ".in"), L).reshape(L + C, H, vd)
            return lin(np.einsum("hti,ihc->thc", A, vals).reshape(C, H * vd), p + name + ".out")

        def conv(v, name, i):
            c = p + name + "."
            u = lin(v, c + "in")
            g = u[:, :D] * sigmoid(u[:, D:])
            cat = with_cache(i, g, K // 2)
            wc = t[c + "causal.weight"]  # D x taps
            causal = sum(wc[:, m] * cat[m:m + C] for m in range(wc.shape[1])) + t[c + "causal.bias"].reshape(-1)
            gp = np.concatenate([np.zeros((K // 2, D)), g, np.zeros((K // 2, D))], 0)
            wk = t[c + "chunk.weight"]
            part = sum(wk[:, m] * gp[m:m + C] for m in range(K)) + t[c + "chunk.bias"].reshape(-1)
            cs = t[c + "chunk_scale"]  # 2 x D x K: the left edge, then the right
            if C < K:
                left, right = cs[0][:, :C], cs[1][:, K - C:]
            else:
                left = np.concatenate([cs[0], np.zeros((D, C - K))], 1)
                right = np.concatenate([np.zeros((D, C - K)), cs[1]], 1)
            y = part * (1.0 + left + right).T + causal
            return lin(xasr_ssp(y, 1.0, 0.3132617), c + "out")

        x1 = x + ffn(x, "ff1")
        u = lin(x1, p + "na.in")
        gated = with_cache(1, u[:, Dn:2 * Dn] * np.tanh(u[:, :Dn]), L)
        x2 = x1 + lin((A[0] @ gated) * u[:, 2 * Dn:], p + "na.out")
        x3 = x2 + attend(x2, "sa1", 2)
        x4 = x3 + conv(x3, "cv1", 4)
        x5 = x4 + ffn(x4, "ff2")
        x6 = x + (x5 - x) * t[p + "bypass_mid"].reshape(-1)
        x7 = x6 + attend(x6, "sa2", 3)
        x8 = x7 + conv(x7, "cv2", 5)
        x9 = x8 + ffn(x8, "ff3")
        x10 = bias_rms(x9, t[p + "norm.bias"], np.exp(t[p + "norm.log_scale"].reshape(-1)[0]))
        caches[(S, l)] = new
        return x + (x10 - x) * t[p + "bypass"].reshape(-1)

    out_w = softmax_list(t["z.out_ds_bias"])
    enc, processed, consumed = [], 0, 0
    while consumed + W < feats.shape[0]:
        img = feats[consumed:consumed + W][None]  # one channel x time x bins
        img = xasr_ssp(xasr_conv2d(img, t["emb.conv0.weight"], t["emb.conv0.bias"], (1, 1), (0, 1)), 1.0, 0.3132617)
        img = xasr_ssp(xasr_conv2d(img, t["emb.conv1.weight"], t["emb.conv1.bias"], (2, 2), (0, 0)), 1.0, 0.3132617)
        Xf = xasr_ssp(xasr_conv2d(img, t["emb.conv2.weight"], t["emb.conv2.bias"], (1, 2), (0, 0)), 1.0, 0.3132617)
        Cf, _, Fp = Xf.shape
        cat = np.concatenate([caches["emb"] if caches["emb"] is not None else np.zeros((Cf, 3, Fp)), Xf], 1)
        caches["emb"] = cat[:, N:N + 3]
        y = xasr_conv2d(cat, t["emb.cnx.dw.weight"], t["emb.cnx.dw.bias"], (1, 1), (0, 3), depthwise=True)
        y = y.transpose(1, 2, 0)  # frames x bins x channels
        y = lin(xasr_ssp(lin(y, "emb.cnx.pw1"), 4.0, 0.035), "emb.cnx.pw2") + Xf[:, :N].transpose(1, 2, 0)
        x = lin(y.transpose(0, 2, 1).reshape(N, -1), "emb.out")  # channel-major, the bin fastest
        x = bias_rms(x, t["emb.norm.bias"], np.exp(t["emb.norm.log_scale"].reshape(-1)[0]))
        outs = []
        for S in range(n_stacks):
            D, d = dims[S], dsf[S]
            x0 = x[:, :D] if x.shape[1] >= D else np.concatenate([x, np.zeros((N, D - x.shape[1]))], 1)
            C, L = N // d, Lf // d
            h = x0
            if d >= 2:
                wd = softmax_list(t["z.%d.ds_bias" % S])
                h = sum(wd[i] * x0[i::d][:C] for i in range(d))
            pe = xasr_positions(P, L, C)
            mask = np.concatenate([np.where(np.arange(L) * d < Lf - processed, -np.inf, 0.0), np.zeros(C)])
            for l in range(kv[X + "n_layers"][S]):
                h = layer(h, S, l, pe, mask)
            if d >= 2:
                h = x0 + (np.repeat(h, d, 0) - x0) * t["z.%d.combiner" % S].reshape(-1)
            x = h
            outs.append(h)
        merged, width = outs[-1], dims[-1]
        for S in range(n_stacks - 2, -1, -1):
            if dims[S] > width:
                merged = np.concatenate([merged, outs[S][:, width:dims[S]]], 1)
                width = dims[S]
        f = len(out_w)
        merged = sum(out_w[i] * merged[i::f][:N // f] for i in range(f))
        enc.append(lin(merged, "join.encoder_proj"))
        processed += N
        consumed += step
    enc = np.concatenate(enc, 0)
    stage_rows["audio"] = enc

    # The stateless decoder over the last context_size tokens, and greedy search.
    ctx, blank, unk = kv.get(X + "context_size", 2), kv.get(X + "blank_id", 0), kv.get(X + "unk_id", -1)
    if unk >= 2 ** 31:
        unk -= 2 ** 32
    emb, wconv = t["dec.emb.weight"], t["dec.conv.weight"]  # V x Dd; Dd x g x ctx
    Dd, g = emb.shape[1], wconv.shape[1]

    def decoder(history):
        E = np.stack([emb[i] if i >= 0 else np.zeros(Dd) for i in history[-ctx:]])  # ctx x Dd
        hidden = np.zeros(Dd)
        for o in range(Dd):
            base = (o // g) * g
            hidden[o] = max(0.0, float(np.sum(wconv[o] * E[:, base:base + g].T)))
        return lin(hidden[None], "join.decoder_proj")[0]

    history = [-1] * (ctx - 1) + [blank]
    dec = decoder(history)
    margin, tokens = Margin(), []
    for e in enc:
        best = margin.logits(lin(np.tanh(e + dec)[None], "join.output_linear")[0])
        if best != blank and best != unk:
            tokens.append(best)
            history.append(best)
            dec = decoder(history)
    return xasr_text(kv["tokenizer.ggml.tokens"], tokens), [], margin


def xasr_text(vocab, ids):
    """Pieces joined (the word mark a space), a space dropped between two
    wide characters or before punctuation, leading spaces trimmed."""
    s = "".join(("" if vocab[i] == "<unk>" else " " + vocab[i][1:] if vocab[i].startswith("\u2581") else vocab[i])
                for i in ids)

    def wide(c):
        cp = ord(c)
        return any(a <= cp <= b for a, b in ((0x1100, 0x11FF), (0x2E80, 0xA4CF), (0xA840, 0xD7AF), (0xF900, 0xFAFF),
                                              (0xFE30, 0xFE4F), (0xFF65, 0xFFDC), (0x20000, 0x2FFFF)))

    def punct(c):
        cp = ord(c)
        return any(a <= cp <= b for a, b in ((0x21, 0x2F), (0x3A, 0x40), (0x5B, 0x60), (0x7B, 0x7E), (0xFF01, 0xFF0F),
                                              (0xFF1A, 0xFF20), (0xFF3B, 0xFF40), (0xFF5B, 0xFF65), (0x3000, 0x303F)))

    out = s[:1]
    for k in range(1, len(s)):
        if s[k] == " " and k + 1 < len(s) and (wide(s[k - 1]) and wide(s[k + 1]) or punct(s[k + 1])):
            continue
        out += s[k]
    return out.lstrip(" ")



# --- Granite Speech: block-local conformer, windowed query transformer, Granite decoder


def granite_encoder(kv, t, pcm):
    """Stacked log-mel pairs through the conformer: frames x d_model."""
    G = "granite_speech.enc."
    fb = t["audio.mel_filters"].reshape(257, 80)  # frequency-major
    window = np.zeros(512)
    window[56:456] = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(400) / 400))
    x = np.concatenate([np.zeros(256), pcm, np.zeros(256)])
    F = len(pcm) // 160 + 1
    idx = np.arange(F)[:, None] * 160 + np.arange(512)[None, :]
    power = np.abs(np.fft.rfft(x[idx] * window, 512, axis=1)) ** 2
    mel = np.log10(np.maximum(power @ fb, 1e-10))
    mel = (np.maximum(mel, mel.max() - 8.0) + 4.0) / 4.0
    R = F // 2
    feats = mel[:2 * R].reshape(R, 160)  # frame 2k then frame 2k + 1

    D, H, Dh = kv[G + "d_model"], kv[G + "n_heads"], kv[G + "head_dim"]
    C, P, N = kv[G + "context_size"], kv[G + "max_pos_emb"], kv[G + "n_layers"]

    def ln(v, p):
        return rk.layer_norm(v, t.get(p + ".weight"), t.get(p + ".bias"))

    def lin(v, p):
        return rk.linear(v, t[p + ".weight"].reshape(t[p + ".weight"].shape[0], -1), t.get(p + ".bias"))

    def ff(v, p):
        return lin(swish(lin(ln(v, p + "_norm"), p + "_up")), p + "_down")

    x = lin(feats, "enc.input")
    T = x.shape[0]
    for layer in range(N):
        p = "enc.blk.%d." % layer
        x = x + 0.5 * ff(x, p + "ff1")
        a = ln(x, p + "attn_norm")
        Q = rk.linear(a, t[p + "attn_q.weight"])
        KV = rk.linear(a, t[p + "attn_kv.weight"])
        K, V = KV[:, :H * Dh], KV[:, H * Dh:]
        table = t[p + "attn_rel_pos.weight"]  # distance rows of Dh
        A = np.zeros((T, H * Dh))
        for b0 in range(0, T, C):
            n = min(C, T - b0)
            i, j = np.arange(n)[:, None], np.arange(n)[None, :]
            R_ = table[np.clip(i - j, -C, C) + P]  # query x key x Dh
            for h in range(H):
                sl = slice(h * Dh, (h + 1) * Dh)
                q, k, v = Q[b0:b0 + n, sl], K[b0:b0 + n, sl], V[b0:b0 + n, sl]
                s = q @ k.T + np.einsum("ijd,id->ij", R_, q)
                A[b0:b0 + n, sl] = rk.softmax(s / np.sqrt(Dh)) @ v
        x = x + lin(A, p + "attn_out")
        c = lin(ln(x, p + "conv_norm"), p + "conv_up")
        E = c.shape[1] // 2
        c = c[:, :E] * sigmoid(c[:, E:])
        c = rk.depthwise_centred(c, t[p + "conv_dw.weight"].reshape(E, -1))
        scale = t[p + "conv_bn.weight"] / np.sqrt(t[p + "conv_bn.running_var"] + 1e-5)
        c = c * scale + (t[p + "conv_bn.bias"] - t[p + "conv_bn.running_mean"] * scale)
        x = x + lin(swish(c), p + "conv_down")
        x = x + 0.5 * ff(x, p + "ff2")
        x = ln(x, p + "post_norm")
        if layer == N // 2 - 1 and "enc.ctc_out.weight" in t and "enc.ctc_mid.weight" in t:
            x = x + lin(rk.softmax(lin(x, "enc.ctc_out")), "enc.ctc_mid")
    return x


def granite_projector(kv, t, enc):
    """Learned queries attend to each window of frames: audio rows in the decoder's width."""
    G = "granite_speech."
    Wn, Hp = kv[G + "window_size"], kv[G + "proj.n_heads"]
    nb = -(-enc.shape[0] // Wn)
    frames = np.zeros((nb * Wn, enc.shape[1]))
    frames[:enc.shape[0]] = enc

    def ln(v, p):
        return rk.layer_norm(v, t[p + ".weight"], t.get(p + ".bias"), 1e-12) if p + ".weight" in t else v

    def lin(v, p):
        return rk.linear(v, t[p + ".weight"], t.get(p + ".bias"))

    rows = []
    for b in range(nb):
        win = frames[b * Wn:(b + 1) * Wn]
        q = ln(t["proj.query"].reshape(-1, kv[G + "proj.d_model"]), "proj.ln")
        layer = 0
        while "proj.blk.%d.sa_query.weight" % layer in t:
            p = "proj.blk.%d." % layer
            q = ln(q + lin(rk.attention(lin(q, p + "sa_query"), lin(q, p + "sa_key"), lin(q, p + "sa_value"), Hp),
                           p + "sa_out"), p + "sa_norm")
            q = ln(q + lin(rk.attention(lin(q, p + "ca_query"), lin(win, p + "ca_key"), lin(win, p + "ca_value"), Hp),
                           p + "ca_out"), p + "ca_norm")
            q = ln(q + lin(gelu_erf(lin(q, p + "ffn_up")), p + "ffn_down"), p + "ffn_norm")
            layer += 1
        rows.append(lin(q, "proj.linear"))
    return np.concatenate(rows, 0)


class GraniteDecoder(MistralDecoder):
    """The Mistral-style decoder with Granite's multipliers: embeddings, each
    residual branch, the attention scores (in place of 1/sqrt(head)) and the
    logits (divided)."""

    def __init__(self, kv, t):
        L = "granite_speech.llm."
        super().__init__(t, kv[L + "n_layers"], kv[L + "n_heads"], kv[L + "n_kv_heads"], kv[L + "head_dim"],
                         kv.get(L + "rms_norm_eps", 1e-5), kv.get(L + "rope_theta", 10000.0), MISTRAL_NAMES)
        self.em, self.am = kv.get(L + "embedding_multiplier", 12.0), kv.get(L + "attention_multiplier", 0.0078125)
        self.rm, self.ls = kv.get(L + "residual_multiplier", 0.22), kv.get(L + "logits_scaling", 8.0)

    def __call__(self, x):
        t, hd = self.t, self.hd
        past = self.k[0].shape[0]
        rows = x.shape[0]
        pos = np.arange(past, past + rows)
        r = self.H // self.KV
        x = x * self.em
        for layer in range(self.L):
            p = "blk.%d." % layer
            h = rk.rms_norm(x, t[p + "attn_norm.weight"], self.eps)
            q = rk.linear(h, t[p + "attn_q.weight"]).reshape(rows, self.H, hd)
            k = rk.linear(h, t[p + "attn_k.weight"]).reshape(rows, self.KV, hd)
            v = rk.linear(h, t[p + "attn_v.weight"]).reshape(rows, self.KV, hd)
            if self.theta > 0:
                q, k = rope_neox(q, pos, self.theta), rope_neox(k, pos, self.theta)
            self.k[layer] = np.concatenate([self.k[layer], k], 0)
            self.v[layer] = np.concatenate([self.v[layer], v], 0)
            K, V = self.k[layer], self.v[layer]
            out = np.zeros((rows, self.H, hd))
            mask = np.where(np.arange(K.shape[0])[None, :] <= pos[:, None], 0.0, -np.inf)
            for hh in range(self.H):
                out[:, hh] = rk.softmax(q[:, hh] @ K[:, hh // r].T * self.am + mask) @ V[:, hh // r]
            x = x + self.rm * rk.linear(out.reshape(rows, -1), t[p + "attn_output.weight"])
            h = rk.rms_norm(x, t[p + "ffn_norm.weight"], self.eps)
            x = x + self.rm * rk.linear(swish(rk.linear(h, t[p + "ffn_gate.weight"])) *
                                        rk.linear(h, t[p + "ffn_up.weight"]), t[p + "ffn_down.weight"])
        y = rk.rms_norm(x[-1:], t["output_norm.weight"], self.eps)
        return rk.linear(y, t["output.weight"])[0] / self.ls


def granite_tokenize(tok, text):
    """Role markers anywhere (the longest first) are single ids; the text
    between them splits at blanks, tabs and line feeds, its first word
    without a leading space and every later one with exactly one."""
    marks = sorted((v for v in tok.ids if len(v) >= 4 and v.startswith("<|") and v.endswith("|>")), key=len,
                   reverse=True)
    ids, h, s = [], 0, 0

    def plain(seg):
        words = [w for w in seg.replace("\t", " ").replace("\n", " ").split(" ") if w]
        for n, w in enumerate(words):
            ids.extend(tok.word("".join(chr(tok.enc[b]) for b in ((" " if n else "") + w).encode())))

    while h < len(text):
        m = next((m for m in marks if text.startswith(m, h)), None) if text.startswith("<|", h) else None
        if m is None:
            h += 1
            continue
        plain(text[s:h])
        ids.append(tok.ids[m])
        h = s = h + len(m)
    plain(text[s:])
    return ids


def granite(model, pcm):
    kv, t = rk.read_gguf(model)
    G = "granite_speech."
    audio = granite_projector(kv, t, granite_encoder(kv, t, pcm))
    tok = ByteBpe(kv)
    audio_id, eos = kv[G + "audio_token_index"], kv[G + "llm.eos_token_id"]
    if audio_id >= 50000:
        # The real vocabulary's prompt, as fixed ids.
        prefix = [6584, 25, 220]
        suffix = [4919, 499, 1380, 3191, 279, 8982, 1139, 264, 5439, 3645, 30, 198, 36660, 3931, 2891, 25]
    else:
        prefix = granite_tokenize(tok, "<|start_of_role|>user<|end_of_role|>")
        suffix = granite_tokenize(tok, "can you transcribe the speech into a written format?<|end_of_text|>\n"
                                       "<|start_of_role|>assistant<|end_of_role|>")
    ids = prefix + [audio_id] * audio.shape[0] + suffix
    emb = t["token_embd.weight"]
    x = emb[ids].copy()
    x[len(prefix):len(prefix) + audio.shape[0]] = audio
    dec = GraniteDecoder(kv, t)
    margin, out, probs = Margin(), [], []
    logits = dec(x)
    while len(out) < 200:
        i = margin.logits(logits)
        out.append(i)
        probs.append(float(rk.softmax(logits)[i]))
        if i == eos:
            break
        logits = dec(emb[i:i + 1])
    text = tok.decode([i for i in out if i != eos]).lstrip(" \n")
    text = rk.remove_word_loops(text, 16)
    pieces, piece_p = [], []
    for i, p in zip(out, probs):
        if i == eos:
            break
        pieces.append(tok.decode([i]))
        piece_p.append(p)
    texts = []
    wp = words_of(pieces, piece_p, texts)
    return text, [wp[i] for i in rk.keep_indices(texts)], margin


# --- Hojo ASR: chunked Whisper-style encoder, conformer adapter, Qwen3 decoder


def hojo_audio(kv, t, pcm):
    """The speech embeddings of the PCM: frames x hidden_size."""
    E, A = "hojo_asr.enc.", "hojo_asr.adapter."
    n_fft, hop = kv.get("hojo_asr.mel.n_fft", 400), kv.get("hojo_asr.mel.hop_length", 160)
    n_mels = kv[E + "num_mel_bins"]
    window = t["audio.mel_window"].reshape(-1)
    fb = t["audio.mel_filters"].reshape(n_mels, n_fft // 2 + 1)  # mel-major
    # Centred frames over a mirrored border, normalised over all of them;
    # the last frame (of the padding) is cut afterwards.
    y = np.pad(pcm, n_fft // 2, mode="reflect")
    F = (len(y) - n_fft) // hop + 1
    idx = np.arange(F)[:, None] * hop + np.arange(n_fft)[None, :]
    power = np.abs(np.fft.rfft(y[idx] * window, n_fft, axis=1)) ** 2
    mel = np.log10(np.maximum(power @ fb.T, 1e-10))
    mel = (np.maximum(mel, mel.max() - 8.0) + 4.0) / 4.0  # frames x bands
    keep = len(pcm) // hop
    if 0 < keep < F:
        mel = mel[:keep]
    F = mel.shape[0]

    # Chunks of 2 n_window frames, each through the stem over the longest
    # chunk's width (zeros past its end), positions restarting; the layers
    # attend within a chunk only.
    L, w = 2 * kv[E + "n_window"], kv[E + "n_window_infer"]
    chunks = [(s, min(L, F - s)) for s in range(0, F, L)]
    longest = max(n for _, n in chunks)
    d, H, eps = kv[E + "d_model"], kv[E + "encoder_attention_heads"], kv.get(E + "layer_norm_eps", 1e-5)
    half = d // 2
    inv = np.exp(-np.log(10000.0) / (half - 1) * np.arange(half))
    out = []
    for s, n in chunks:
        e = min((n // w) * (-(-w // 8)) + -(-(n % w) // 8), -(-longest // 8))
        block = np.zeros((n_mels, longest))
        block[:, :n] = mel[s:s + n].T
        x = block[None]
        for i in (1, 2, 3):
            x = gelu_erf(conv2d_s2_pad1(x, t["enc.conv%d.weight" % i], t["enc.conv%d.bias" % i]))
        C, Fq, T = x.shape
        x = rk.linear(x.transpose(2, 0, 1).reshape(T, C * Fq), t["enc.conv_out.weight"])[:e]
        ang = np.arange(e)[:, None] * inv[None, :]
        x = x + np.concatenate([np.sin(ang), np.cos(ang)], 1)
        for layer in range(kv[E + "encoder_layers"]):
            p = "enc.blk.%d." % layer
            h = rk.layer_norm(x, t[p + "attn_norm.weight"], t[p + "attn_norm.bias"], eps)
            att = rk.attention(rk.linear(h, t[p + "attn.q.weight"], t[p + "attn.q.bias"]),
                               rk.linear(h, t[p + "attn.k.weight"], t[p + "attn.k.bias"]),
                               rk.linear(h, t[p + "attn.v.weight"], t[p + "attn.v.bias"]), H)
            x = x + rk.linear(att, t[p + "attn.o.weight"], t[p + "attn.o.bias"])
            h = rk.layer_norm(x, t[p + "ffn_norm.weight"], t[p + "ffn_norm.bias"], eps)
            x = x + rk.linear(gelu_erf(rk.linear(h, t[p + "ffn.fc1.weight"], t[p + "ffn.fc1.bias"])),
                              t[p + "ffn.fc2.weight"], t[p + "ffn.fc2.bias"])
        x = rk.layer_norm(x, t["enc.ln_post.weight"], t["enc.ln_post.bias"], eps)
        out.append(rk.linear(gelu_erf(rk.linear(x, t["enc.proj1.weight"], t["enc.proj1.bias"])),
                             t["enc.proj2.weight"], t["enc.proj2.bias"]))
    x = np.concatenate(out, 0)

    # The conformer adapter: absolute position rows under learned biases.
    eps = kv.get(A + "layer_norm_eps", 1e-5)
    D, H = kv[A + "hidden_size"], kv[A + "attention_heads"]
    hd, T, fs = D // H, x.shape[0], kv.get(A + "ff_scale", 0.5)

    def ln(v, name):
        return rk.layer_norm(v, t[name + ".weight"], t[name + ".bias"], eps)

    def lin(v, name, bias=True):
        wt = t[name + ".weight"]
        return rk.linear(v, wt.reshape(wt.shape[0], -1), t[name + ".bias"] if bias else None)

    def ff(v, p):
        return lin(swish(lin(v, p + ".w1")), p + ".w2")

    x = ln(lin(x, "adapter.embed.proj"), "adapter.embed.norm") * np.sqrt(D)
    pos = t["adapter.pe"][:T, :D]
    for b in range(kv[A + "num_blocks"]):
        p = "adapter.blk.%d." % b
        x = x + fs * ff(ln(x, p + "norm_ff_macaron"), p + "ff_macaron")
        h = ln(x, p + "norm_mha")
        q, k, v = lin(h, p + "attn.q"), lin(h, p + "attn.k"), lin(h, p + "attn.v")
        pp = lin(pos, p + "attn.pos", False)
        qu, qv = q + t[p + "attn.pos_bias_u"].reshape(-1), q + t[p + "attn.pos_bias_v"].reshape(-1)
        o = np.zeros((T, D))
        for hh in range(H):
            sl = slice(hh * hd, (hh + 1) * hd)
            o[:, sl] = rk.softmax((qu[:, sl] @ k[:, sl].T + qv[:, sl] @ pp[:, sl].T) / np.sqrt(hd)) @ v[:, sl]
        x = x + lin(o, p + "attn.o")
        c = lin(ln(x, p + "norm_conv"), p + "conv.pw1")
        c = c[:, :D] * sigmoid(c[:, D:])
        c = rk.depthwise_centred(c, t[p + "conv.dw.weight"].reshape(D, -1)) + t[p + "conv.dw.bias"].reshape(-1)
        c = c * t[p + "conv.norm.scale"].reshape(-1) + t[p + "conv.norm.shift"].reshape(-1)
        x = x + lin(swish(c), p + "conv.pw2")
        x = x + fs * ff(ln(x, p + "norm_ff"), p + "ff")
        x = ln(x, p + "norm_final")
    return ln(ln(x, "adapter.after_norm"), "ln_speech")


def hojo_beam_search(dec, logits, limit, W, eos, a, r, emb, margin):
    """Up to W live hypotheses, each with its own decoder state; the 2W best
    continuations (log-probabilities under the repetition penalty, ties to
    the earlier beam and the lower id) feed a pool of W finished hypotheses
    ranked by score / length^a; stops when no live beam can beat the pool.
    Every cut the search makes is noted in the margin."""
    beams = [{"tokens": [], "score": 0.0, "dec": dec, "logits": logits}]
    pool = [{"tokens": [], "score": -1e9, "finished": False} for _ in range(W)]
    s = 0
    while True:
        cands = []
        for bi, b in enumerate(beams):
            x = np.asarray(b["logits"], dtype=np.float64)
            margin.note(np.inf, x)
            m = x.max()
            lp = x - (m + np.log(np.exp(x - m).sum()))
            if r != 1.0 and b["tokens"]:
                u = np.array(sorted(set(b["tokens"])))
                lp[u] = np.where(lp[u] < 0, lp[u] * r, lp[u] / r)
            cands.extend((b["score"] + lp[j], bi, j) for j in range(len(lp)))
        order = sorted(range(len(cands)), key=lambda k: -cands[k][0])
        if len(order) > 2 * W:
            margin.note(cands[order[2 * W - 1]][0] - cands[order[2 * W]][0])
        cands = [cands[k] for k in order[:2 * W]]
        done = [tok == eos or s + 1 >= limit for _, _, tok in cands]
        for k, (score, bi, tok) in enumerate(cands):
            fin = done[k] and k < W
            pool.append({"tokens": beams[bi]["tokens"] + [tok], "finished": fin,
                         "score": score / (s + 1) ** a - (0.0 if fin else 1e9)})
        pool.sort(key=lambda p: -p["score"])
        if pool[W - 1]["score"] > -1e8:
            margin.note(pool[W - 1]["score"] - pool[W]["score"])
        pool = pool[:W]
        adj = [c[0] + (-1e9 if d else 0.0) for c, d in zip(cands, done)]
        nxt = sorted(range(len(cands)), key=lambda k: -adj[k])
        if len(nxt) > W and adj[nxt[W - 1]] > -1e8:
            margin.note(adj[nxt[W - 1]] - adj[nxt[W]])
        new = []
        for k in nxt[:W]:
            parent = beams[cands[k][1]]
            fork = copy.copy(parent["dec"])
            fork.k, fork.v = list(parent["dec"].k), list(parent["dec"].v)
            new.append({"tokens": parent["tokens"] + [cands[k][2]], "score": adj[k], "dec": fork})
        s += 1
        best = new[0]["score"] / s ** a if new else -1e9
        worst = min(p["score"] for p in pool)
        if all(p["finished"] for p in pool) and best > -1e8:
            margin.note(abs(best - worst))
        improvable = any((worst if p["finished"] else -1e9) < best for p in pool)
        beams = new
        if not new or not improvable or all(done):
            break
        for b in beams:
            t = b["tokens"][-1]
            b["logits"] = b["dec"](emb[t:t + 1])
    if pool[0]["score"] > -1e8:
        margin.note(pool[0]["score"] - pool[1]["score"] if W > 1 else np.inf)
    ids = list(pool[0]["tokens"])
    if ids and ids[-1] == eos:
        ids.pop()
    return ids


def hojo(model, pcm):
    kv, t = rk.read_gguf(model)
    L, G = "hojo_asr.llm.", "hojo_asr.gen."
    audio = hojo_audio(kv, t, pcm)
    stage_rows["audio"] = audio
    T = audio.shape[0]
    # The Qwen3 decoder under this file's names.
    names = {"attn_norm.weight": "attn_norm.weight", "attn_q.weight": "attn.q.weight", "attn_k.weight": "attn.k.weight",
             "attn_v.weight": "attn.v.weight", "attn_output.weight": "attn.o.weight",
             "attn_q_norm.weight": "attn.q_norm.weight", "attn_k_norm.weight": "attn.k_norm.weight",
             "ffn_norm.weight": "ffn_norm.weight", "ffn_gate.weight": "ffn.gate.weight",
             "ffn_up.weight": "ffn.up.weight", "ffn_down.weight": "ffn.down.weight"}
    n_layers = kv[L + "num_layers"]
    q = {"blk.%d.%s" % (i, a): t["llm.blk.%d.%s" % (i, b)] for i in range(n_layers) for a, b in names.items()}
    q["output_norm.weight"] = t["llm.final_norm.weight"]
    q["output.weight"] = t.get("llm.lm_head.weight", t["llm.embed.weight"])
    dec = QwenDecoder(q, n_layers, kv[L + "num_heads"], kv[L + "num_kv_heads"], kv[L + "head_dim"],
                      kv.get(L + "rms_norm_eps", 1e-6), kv.get(L + "rope_theta", 5e6), None)
    emb = t["llm.embed.weight"]
    bos, eos = kv["hojo_asr.bos_token_id"], kv["hojo_asr.eos_token_id"]
    logits = dec(np.concatenate([emb[bos:bos + 1], audio], 0))
    budget = max(kv.get(G + "max_new_tokens", 200), int(np.ceil(T / 12.5 * 8.0)) + 10)
    limit = max(10, min(2 * T + 10, budget))
    r = kv.get(G + "repetition_penalty", 2.0)
    margin, ids = Margin(), []
    W = max(1, kv.get(G + "num_beams", 4))
    if W >= 2:
        ids = hojo_beam_search(dec, logits, limit, W, eos, kv.get(G + "length_penalty", 1.0), r, emb, margin)
    while W < 2:
        if r != 1.0 and ids:
            u = np.array(sorted(set(ids)))
            logits = logits.copy()
            logits[u] = np.where(logits[u] < 0, logits[u] * r, logits[u] / r)
        i = margin.logits(logits)
        if i == eos:
            break
        ids.append(i)
        if len(ids) == limit:
            break
        logits = dec(emb[i:i + 1])
    tok = ByteBpe(kv)
    text = tok.decode(ids).replace("<|im_end|>", "").replace("<|endoftext|>", "").strip(" \t\n\r")
    return rk.remove_word_loops(text, 16), [], margin


# --- LFM2 audio: FastConformer, adapter, LFM2 hybrid of short convolutions and attention


class Lfm2Decoder:
    """Layers of gated short convolutions ("c") or grouped-query attention
    with per-head RMS norms and RoPE ("a"), each followed by a SwiGLU feed-
    forward; the embedding table is the output head. Keeps every layer's
    history, so that a step sees what the prefill saw."""

    def __init__(self, kv, t):
        P = "lfm2audio."
        self.t, self.types = t, kv.get(P + "lfm_layer_types", "ccaccaccacacacac")
        self.L, self.H, self.KV = kv[P + "lfm_n_layers"], kv[P + "lfm_n_heads"], kv[P + "lfm_n_kv_heads"]
        self.hd, self.theta = kv[P + "lfm_head_dim"], kv.get(P + "lfm_rope_theta", 1e6)
        self.Kc = kv.get(P + "lfm_conv_kernel", 3)
        self.hist = [None] * self.L  # conv: Bx rows; attention: (K, V)
        self.past = 0

    def __call__(self, x):
        t, hd, eps = self.t, self.hd, 1e-5
        rows = x.shape[0]
        pos = np.arange(self.past, self.past + rows)
        for layer in range(self.L):
            p = "lfm.layers.%d." % layer
            h = rk.rms_norm(x, t[p + "operator_norm.weight"], eps)
            if layer < len(self.types) and self.types[layer] == "a":
                q = rk.linear(h, t[p + "attn.q_proj.weight"]).reshape(rows, self.H, hd)
                k = rk.linear(h, t[p + "attn.k_proj.weight"]).reshape(rows, self.KV, hd)
                v = rk.linear(h, t[p + "attn.v_proj.weight"]).reshape(rows, self.KV, hd)
                q = rk.rms_norm(q, t.get(p + "attn.q_layernorm.weight"), eps)
                k = rk.rms_norm(k, t.get(p + "attn.k_layernorm.weight"), eps)
                if self.theta > 0:
                    q, k = rope_neox(q, pos, self.theta), rope_neox(k, pos, self.theta)
                if self.hist[layer] is not None:
                    k = np.concatenate([self.hist[layer][0], k], 0)
                    v = np.concatenate([self.hist[layer][1], v], 0)
                self.hist[layer] = (k, v)
                mask = np.where(np.arange(k.shape[0])[None, :] <= pos[:, None], 0.0, -np.inf)
                r = self.H // self.KV
                o = np.zeros((rows, self.H, hd))
                for hh in range(self.H):
                    o[:, hh] = rk.softmax(q[:, hh] @ k[:, hh // r].T / np.sqrt(hd) + mask) @ v[:, hh // r]
                o = rk.linear(o.reshape(rows, -1), t[p + "attn.out_proj.weight"])
            else:
                D = x.shape[1]
                u = rk.linear(h, t[p + "conv.in_proj.weight"])
                B, Cg, X = u[:, :D], u[:, D:2 * D], u[:, 2 * D:]
                bx = B * X
                prev = self.hist[layer] if self.hist[layer] is not None else np.zeros((self.Kc - 1, D))
                self.hist[layer] = np.concatenate([prev, bx], 0)
                w = t[p + "conv.conv.weight"].reshape(D, self.Kc)
                y = causal_depthwise(self.hist[layer][-(rows + self.Kc - 1):], w, np.zeros(D))
                o = rk.linear(Cg * y, t[p + "conv.out_proj.weight"])
            x = x + o
            h2 = rk.rms_norm(x, t[p + "ffn_norm.weight"], eps)
            x = x + rk.linear(swish(rk.linear(h2, t[p + "ff.w1.weight"])) * rk.linear(h2, t[p + "ff.w3.weight"]),
                              t[p + "ff.w2.weight"])
        self.past += rows
        y = rk.rms_norm(x[-1:], t["lfm.embedding_norm.weight"], eps)
        return rk.linear(y, t["lfm.embed_tokens.weight"])[0]


def lfm2_audio_embeddings(kv, t, pcm):
    P = "lfm2audio."
    d, H = kv[P + "enc_d_model"], kv[P + "enc_n_heads"]
    x = fastconformer(t, pcm, kv.get(P + "n_fft", 512), kv.get(P + "win_length", 400), kv.get(P + "hop_length", 160),
                      H, d // H, kv[P + "enc_n_layers"], False)
    x = rk.layer_norm(x, t["adapter.norm.weight"], t["adapter.norm.bias"])
    x = gelu_tanh(rk.linear(x, t["adapter.linear0.weight"], t["adapter.linear0.bias"]))
    return rk.linear(x, t["adapter.linear1.weight"], t["adapter.linear1.bias"])


def lfm2_audio(model, pcm):
    kv, t = rk.read_gguf(model)
    audio = lfm2_audio_embeddings(kv, t, pcm)
    stage_rows["audio"] = audio
    # No prompt text: the default prefix.
    prefix = [1, 6, 24131, 708, 8173, 1199, 11866, 559, 797, 41035, 3391, 523, 7, 708, 6, 6423, 708]
    suffix = [7, 708]
    emb = t["lfm.embed_tokens.weight"]
    dec = Lfm2Decoder(kv, t)
    logits = dec(np.concatenate([emb[prefix], audio, emb[suffix]], 0))
    tok = ByteBpe(kv)
    margin, text = Margin(), b""
    for _ in range(512):
        i = margin.logits(logits)
        if i in (2, 7):
            break
        piece = tok.vocab[i] if i < len(tok.vocab) else ""
        if not (piece.startswith("<") and piece.endswith(">")):
            text += bytes(tok.dec[ord(c)] for c in piece if ord(c) in tok.dec)
        logits = dec(emb[i:i + 1])
    return text.decode("utf-8", "replace"), [], margin


# --- Mini-Omni2: Whisper-style encoder, gated adapter, Qwen2 decoder over eight averaged streams


# The Qwen2 decoder of Mini-Omni2: biases on the query, key and value
# projections, the output tied to the embedding when the file has no head.
MINI_OMNI2_NAMES = {"layer": "llm.blk.%d.", "attn_norm": "attn_norm.weight", "q": "attn_q.weight",
                    "k": "attn_k.weight", "v": "attn_v.weight", "q_bias": "attn_q.bias", "k_bias": "attn_k.bias",
                    "v_bias": "attn_v.bias", "o": "attn_out.weight", "ffn_norm": "ffn_norm.weight",
                    "gate": "ffn.gate.weight", "up": "ffn.up.weight", "down": "ffn.down.weight",
                    "out_norm": "llm.output_norm.weight", "output": ("lm_head.weight", "llm.token_embd.weight")}


class MiniOmni2Decoder(MistralDecoder):
    def __init__(self, t, n_layers, heads, kv_heads, hd, eps, theta, names=None):
        super().__init__(t, n_layers, heads, kv_heads, hd, eps, theta, MINI_OMNI2_NAMES)


def mini_omni2(model, pcm):
    kv, t = rk.read_gguf(model)
    A, L = "mini_omni2.audio.", "mini_omni2.llm."
    # The 30 s window: centred frames over a mirrored border, the last frame
    # cut after the normalisation over the whole block.
    n_mels = kv.get(A + "num_mel_bins", 80)
    window = np.zeros(480000)
    window[:min(len(pcm), 480000)] = pcm[:480000]
    fb = t["audio.mel_filters"].reshape(n_mels, 201)  # mel-major
    y = np.pad(window, 200, mode="reflect")
    F = (len(y) - 400) // 160 + 1
    idx = np.arange(F)[:, None] * 160 + np.arange(400)[None, :]
    power = np.abs(np.fft.rfft(y[idx] * t["audio.mel_window"].reshape(-1), 400, axis=1)) ** 2
    mel = np.log10(np.maximum(power @ fb.T, 1e-10))
    mel = ((np.maximum(mel, mel.max() - 8.0) + 4.0) / 4.0)[:480000 // 160]  # frames x bands
    x = gelu_erf(conv1d(mel, t["audio.conv1.weight"], t["audio.conv1.bias"], 1))
    x = gelu_erf(conv1d(x, t["audio.conv2.weight"], t["audio.conv2.bias"], 2))
    x = x[:kv.get(A + "max_position_embeddings", 1500)]
    x = x + t["audio.positional_embedding"][:x.shape[0]]
    x = whisper_style_encoder({k.replace("ffn.up", "ffn_up").replace("ffn.down", "ffn_down"): v for k, v in t.items()},
                              x, kv[A + "num_heads"])
    x = rk.layer_norm(x, t["audio.norm.weight"], t.get("audio.norm.bias"))
    T = min(x.shape[0], int(len(pcm) / 16000 * 1000 / 20) + 1)
    x = x[:T]
    audio = rk.linear(swish(rk.linear(x, t["adapter.fc_1.weight"])) * rk.linear(x, t["adapter.fc_2.weight"]),
                      t["adapter.proj.weight"])
    stage_rows["audio"] = audio

    # Seven audio streams carrying the adapter rows and the text stream,
    # their embeddings averaged.
    emb = t["llm.token_embd.weight"]
    prompt = np.zeros((T + 3, emb.shape[1]))
    for j in range(7):
        a = 4160 * j
        rows = emb[[156098 + a] + [156097 + a] * T + [156096 + a, 156097 + a]].copy()
        rows[1:T + 1] = audio
        prompt += rows
    prompt += emb[[151938] + [151937] * T + [151936, 151940]]
    step_in = (emb[[156097 + 4160 * j for j in range(7)]].sum(0)) * 0.125
    H = kv[L + "num_heads"]
    dec = MiniOmni2Decoder(t, kv[L + "num_layers"], H, kv[L + "num_kv_heads"], kv[L + "hidden_size"] // H,
                           kv.get(L + "rms_norm_eps", 1e-6), kv.get(L + "rope_base", 1000000), None)
    text_n = kv.get("mini_omni2.text_vocab_size", 152000)
    logits = dec(prompt * 0.125)[:text_n]
    margin, ids = Margin(), []
    while True:
        # The arg-max (the lowest id on ties) and its lead over the runner-up,
        # without sorting the whole text head.
        i = int(np.argmax(logits))
        margin.note(float(logits[i] - np.partition(logits, -2)[-2]), logits)
        ids.append(i)
        if i == 151936 or len(ids) >= 512:
            break
        logits = dec((step_in + emb[i] * 0.125)[None])[:text_n]
    tok = ByteBpe(kv)
    return tok.decode(ids[:ids.index(151936)] if 151936 in ids else ids), [], margin

# --- Nemotron: cache-aware FastConformer, language prompt, RNN-T -----------


def lstm_predictor(t, layers, H):
    """The transducer's prediction network: a step function (embedding row
    of a token, or zeros for None) -> the top layer's output, with its
    state carried between calls (gates in the order input, forget, cell,
    output)."""
    state = [[np.zeros(H), np.zeros(H)] for _ in range(layers)]

    def step(token):
        x = np.zeros(H) if token is None else t["decoder.embed.weight"][token]
        for layer in range(layers):
            q = "decoder.lstm.%d." % layer
            g = t[q + "w_ih"] @ x + t[q + "w_hh"] @ state[layer][0] + t[q + "b_ih"] + t[q + "b_hh"]
            i, f, c, o = sigmoid(g[:H]), sigmoid(g[H:2 * H]), np.tanh(g[2 * H:3 * H]), sigmoid(g[3 * H:])
            state[layer][1] = f * state[layer][1] + i * c
            state[layer][0] = o * np.tanh(state[layer][1])
            x = state[layer][0]
        return x

    return step


def rnnt_greedy(t, enc, blank, predict, first, max_symbols=10):
    """Greedy transducer search: per frame the joint's arg-max over all its
    outputs, a token feeding the predictor back, a blank or the symbol cap
    moving to the next frame. Returns ids, their softmax probabilities and
    the margin."""
    pred = predict(first)
    proj = rk.linear(enc, t["joint.enc.weight"], t["joint.enc.bias"])
    margin, ids, probs = Margin(), [], []
    for frame in range(enc.shape[0]):
        for _ in range(max_symbols):
            hidden = np.maximum(rk.linear(pred[None], t["joint.pred.weight"], t["joint.pred.bias"])[0] + proj[frame], 0)
            logits = rk.linear(hidden[None], t["joint.out.weight"], t["joint.out.bias"])[0]
            tok = margin.logits(logits)
            if tok == blank:
                break
            ids.append(tok)
            probs.append(float(rk.softmax(logits)[tok]))
            pred = predict(tok)
    return ids, probs, margin


def nemotron(model, pcm, prompt_id=0):
    kv, t = rk.read_gguf(model)
    P = "nemotron."
    left, right = 56, 3  # the default attention context, in encoder frames
    enc = fastconformer(t, pcm, kv.get(P + "n_fft", 512), kv.get(P + "win_length", 400), kv.get(P + "hop_length", 160),
                        kv[P + "n_heads"], kv[P + "head_dim"], kv[P + "n_layers"], False, extra_frame=True,
                        normalise=False, causal=True, att_window=(right + 1, left // (right + 1)))
    if "prompt_kernel.0.weight" in t:
        n_prompts = kv.get(P + "num_prompts", 128)
        hot = np.zeros((enc.shape[0], n_prompts))
        if 0 <= prompt_id < n_prompts:
            hot[:, prompt_id] = 1.0
        h = np.maximum(rk.linear(np.concatenate([enc, hot], 1), t["prompt_kernel.0.weight"], t["prompt_kernel.0.bias"]),
                       0.0)
        enc = rk.linear(h, t["prompt_kernel.2.weight"], t["prompt_kernel.2.bias"])
    blank, H = kv[P + "blank_id"], kv[P + "pred_hidden"]
    layers = 2 if kv.get(P + "pred_layers", 2) >= 2 else 1
    ids, probs, margin = rnnt_greedy(t, enc, blank, lstm_predictor(t, layers, H), blank)
    vocab = kv.get("tokenizer.ggml.tokens", [])
    text = "".join(vocab[i].replace("\u2581", " ") for i in ids if i < len(vocab))
    words = []
    for i, p in zip(ids, probs):
        if i >= len(vocab):
            continue
        if not words or vocab[i].startswith("\u2581"):
            words.append([])
        words[-1].append(p)
    return (text[1:] if text.startswith(" ") else text), [sum(w) / len(w) for w in words], margin


# --- GigaAM: uncentred log-mel, strided 1-D convolutions, rotary conformer -


def conv1d_strided(x, w, b, stride, pad):
    """x: frames x C_in, w: C_out x C_in x K, zero padding `pad` both sides."""
    K = w.shape[2]
    xp = np.concatenate([np.zeros((pad, x.shape[1])), x, np.zeros((pad, x.shape[1]))], 0)
    n = (x.shape[0] + 2 * pad - K) // stride + 1
    y = np.zeros((n, w.shape[0]))
    for k in range(K):
        y += xp[k:k + stride * (n - 1) + 1:stride] @ w[:, :, k].T
    return y + b.reshape(-1)


def gigaam_encoder(kv, t, pcm):
    P = "gigaam."
    n_fft, win, hop = kv.get(P + "n_fft", 320), kv.get(P + "win_length", 320), kv.get(P + "hop_length", 160)
    n = 1 + (len(pcm) - n_fft) // hop
    window = np.zeros(n_fft)
    window[(n_fft - win) // 2:(n_fft - win) // 2 + win] = t["preprocessor.window"].reshape(-1)
    idx = np.arange(n)[:, None] * hop + np.arange(n_fft)[None, :]
    power = np.abs(np.fft.rfft(pcm[idx] * window, n_fft, axis=1)) ** 2
    mel = np.log(np.maximum(power @ t["preprocessor.fb"].reshape(-1, n_fft // 2 + 1).T, 1e-9))  # frames x bins
    pad = (kv.get(P + "subs_kernel", 5) - 1) // 2
    x = np.maximum(conv1d_strided(mel, t["encoder.pre.conv.0.weight"], t["encoder.pre.conv.0.bias"], 2, pad), 0.0)
    x = np.maximum(conv1d_strided(x, t["encoder.pre.conv.2.weight"], t["encoder.pre.conv.2.bias"], 2, pad), 0.0)
    T, d = x.shape
    H, hd, base = kv[P + "n_heads"], kv[P + "head_dim"], kv.get(P + "rope_base", 5000.0)

    def ln(v, name):
        return rk.layer_norm(v, t[name + ".weight"], t[name + ".bias"])

    def lin(v, name, shape=None):
        w = t[name + ".weight"]
        return rk.linear(v, w if shape is None else w.reshape(shape), t[name + ".bias"])

    def ff(v, p):
        return lin(swish(lin(v, p + "linear1")), p + "linear2")

    for layer in range(kv[P + "n_layers"]):
        p = "encoder.layers.%d." % layer
        x = x + 0.5 * ff(ln(x, p + "norm_ff1"), p + "ff1.")
        a = ln(x, p + "norm_attn")
        r = rope_neox(a.reshape(T, H, hd), np.arange(T), base).reshape(T, d)
        x = x + lin(rk.attention(lin(r, p + "attn.q"), lin(r, p + "attn.k"), lin(a, p + "attn.v"), H), p + "attn.out")
        c = lin(ln(x, p + "norm_conv"), p + "conv.pw1", (2 * d, d))
        c = c[:, :d] * sigmoid(c[:, d:])
        c = rk.depthwise_centred(c, t[p + "conv.dw.weight"].reshape(d, -1)) + t[p + "conv.dw.bias"].reshape(-1)
        c = lin(swish(ln(c, p + "conv.ln")), p + "conv.pw2", (d, d))
        x = x + c
        x = x + 0.5 * ff(ln(x, p + "norm_ff2"), p + "ff2.")
        x = ln(x, p + "norm_out")
    return x


def gigaam(model, pcm, max_symbols=10):
    kv, t = rk.read_gguf(model)
    P = "gigaam."
    enc = gigaam_encoder(kv, t, pcm)
    if kv.get(P + "head_type", "rnnt") == "rnnt":
        blank = kv.get(P + "blank_id", t["joint.out.bias"].size - 1)
        ids, probs, margin = rnnt_greedy(t, enc, blank, lstm_predictor(t, 1, kv[P + "pred_hidden"]), None,
                                         max_symbols)
    else:
        W, b = t["head.ctc.weight"], t["head.ctc.bias"].reshape(-1)
        blank = kv.get(P + "blank_id", b.size - 1)
        logits = rk.linear(enc, W.reshape(b.size, -1), b)
        ids, probs, margin, prev = [], [], Margin(), -1
        for row in logits:
            k = margin.logits(row)
            if k != blank and k != prev:
                ids.append(k)
                probs.append(float(rk.softmax(row)[k]))
            prev = k
    vocab = kv.get("tokenizer.ggml.tokens", [])
    spm = kv.get(P + "tokenizer_type", "spm") == "spm"
    pieces = [(vocab[i].replace("\u2581", " ") if spm else vocab[i]) if 0 <= i < len(vocab) else "" for i in ids]
    words, text, cur = [], "", None
    for piece, p in zip(pieces, probs):
        if (piece.startswith(" ") if spm else piece == " ") and cur:
            words.append(sum(cur) / len(cur))
            cur = None
        rest = piece[1:] if piece.startswith(" ") else piece
        if rest:
            cur = (cur or []) + [p]
    if cur:
        words.append(sum(cur) / len(cur))
    return "".join(pieces).strip(" "), words, margin


# --- Canary-CTC: FastConformer, linear CTC head ----------------------------


def canary_ctc(model, pcm):
    kv, t = rk.read_gguf(model)
    P = "canary_ctc."
    enc = fastconformer(t, pcm, kv.get(P + "n_fft", 512), kv.get(P + "win_length", 400), kv.get(P + "hop_length", 160),
                        kv[P + "n_heads"], kv[P + "head_dim"], kv[P + "n_layers"], kv.get(P + "xscaling", 0) != 0,
                        extra_frame=True, conv_ln="conv.bn" if kv.get(P + "conv_norm_layer", 0) != 0 else None)
    logits = rk.linear(enc, t["ctc.weight"], t["ctc.bias"])
    blank, vocab, margin = kv.get(P + "blank_id", 16384), kv.get("tokenizer.ggml.tokens", []), Margin()
    best = [margin.logits(row) for row in logits]
    pieces, probs = [], []
    for f, k in enumerate(best):
        if (f > 0 and best[f - 1] == k) or k == blank or k >= len(vocab):
            continue  # inside a run, or no token
        s = vocab[k]
        if s.startswith("\u2581"):
            s = " " + s[1:]
        elif len(s.encode()) >= 2 and s.startswith("<") and s.endswith(">"):
            continue
        pieces.append(s)
        probs.append(float(rk.softmax(logits[f])[k]))
    text = "".join(pieces)
    lead = len(text) - len(text.lstrip(" "))
    trimmed = text.strip(" ")
    # The session's word records are the tokens' byte ranges of the trimmed text.
    shown, at = [], 0
    for s in pieces:
        lo, hi = max(at, lead), min(at + len(s), lead + len(trimmed))
        shown.append(text[lo:hi] if hi > lo else "")
        at += len(s)
    return trimmed, words_of(shown, probs), margin


# --- FunASR: SANM encoder, adaptor, Qwen decoder after a chat prompt -------


def sanm_block(t, p, x, heads, residual):
    """Layer norm, joint projection, FSMN memory (centred depthwise filter
    over the values, added to them) beside full attention, the optional
    attention residual, and the feed-forward with its residual."""
    a = rk.layer_norm(x, t[p + "norm1.w"], t[p + "norm1.b"])
    qkv = rk.linear(a, t[p + "attn.qkv.w"], t.get(p + "attn.qkv.b"))
    D = qkv.shape[1] // 3
    q, k, v = qkv[:, :D], qkv[:, D:2 * D], qkv[:, 2 * D:]
    memory = v + rk.depthwise_centred(v, t[p + "attn.fsmn.w"].reshape(D, -1))
    y = rk.linear(rk.attention(q, k, v, heads), t[p + "attn.out.w"], t.get(p + "attn.out.b")) + memory
    if residual:
        y = x + y
    z = rk.layer_norm(y, t[p + "norm2.w"], t[p + "norm2.b"])
    return y + rk.linear(np.maximum(rk.linear(z, t[p + "ffn.l1.w"], t.get(p + "ffn.l1.b")), 0.0), t[p + "ffn.l2.w"],
                         t.get(p + "ffn.l2.b"))


def funasr(model, pcm, language=""):
    kv, t = rk.read_gguf(model)
    P = "funasr."
    fbank = rk.kaldi_fbank(pcm, n_mels=kv.get(P + "n_mels", 80), frame_ms=kv.get(P + "frame_length_ms", 25),
                           shift_ms=kv.get(P + "frame_shift_ms", 10))
    x = rk.lfr(fbank, kv.get(P + "lfr_m", 7), kv.get(P + "lfr_n", 6))
    T, D, heads = x.shape[0], kv[P + "d_model"], kv[P + "n_heads"]
    x = x * np.sqrt(D) + rk.sinusoids_from_one(x.shape[1], T)
    base, tp = kv.get(P + "n_blocks_base", 50), kv.get(P + "n_blocks_tp", 20)
    for i in range(base + tp):
        x = sanm_block(t, P + "enc.blk.%d." % i, x, heads, i > 0 or x.shape[1] == D)
        if i == base - 1:
            x = rk.layer_norm(x, t[P + "enc.after_norm.w"], t[P + "enc.after_norm.b"])
    x = rk.layer_norm(x, t[P + "enc.tp_norm.w"], t[P + "enc.tp_norm.b"])
    h = rk.linear(np.maximum(rk.linear(x, t[P + "adaptor.linear1.w"], t.get(P + "adaptor.linear1.b")), 0.0),
                  t[P + "adaptor.linear2.w"], t.get(P + "adaptor.linear2.b"))
    for i in range(kv.get(P + "ada_n_layers", 2)):
        p = P + "adaptor.blk.%d." % i

        def lin(v, name):
            return rk.linear(v, t[p + name + ".w"], t.get(p + name + ".b"))

        a = rk.layer_norm(h, t[p + "norm1.w"], t[p + "norm1.b"], 1e-12)
        h = h + lin(rk.attention(lin(a, "attn.q"), lin(a, "attn.k"), lin(a, "attn.v"), 8), "attn.out")
        z = rk.layer_norm(h, t[p + "norm2.w"], t[p + "norm2.b"], 1e-12)
        h = h + lin(np.maximum(lin(z, "ffn.l1"), 0.0), "ffn.l2")

    tok = ByteBpe(kv)
    prefix = tok.encode("<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
                        "\u8bed\u97f3\u8f6c\u5199" + ("\u6210" + language if language else "") + "\uff1a")
    suffix = tok.encode("<|im_end|>\n<|im_start|>assistant\n")
    n_audio = (T - 1) // 8 + 1 if kv.get(P + "use_low_frame_rate", True) else T
    emb = t["token_embd.weight"]
    rows = emb[prefix + [0] * n_audio + suffix].copy()
    used = min(n_audio, T)
    rows[len(prefix):len(prefix) + used] = h[:used]
    L = P + "llm."
    dec = QwenDecoder(t, kv[L + "n_layers"], kv[L + "n_heads"], kv[L + "n_kv_heads"], kv[L + "head_dim"],
                      kv.get(L + "rms_norm_eps", 1e-6), kv.get(L + "rope_theta", 1e6), None)
    V, eos, margin = kv[L + "vocab_size"], kv.get(P + "eos_token_id", 151645), Margin()
    token, ids, prev, run = margin.logits(dec(rows)[:V]), [], None, 0
    while token != eos:
        if token == prev:
            if run == 19:
                break  # the 21st choice of one token in a row ends decoding
            run += 1
        else:
            prev, run = token, 0
        ids.append(token)
        token = margin.logits(dec(emb[token:token + 1])[:V])
        if len(ids) >= 512:
            break
    kept = [i for i in ids if 0 <= i < len(tok.vocab) and not (len(tok.vocab[i].encode()) >= 2 and
                                                                tok.vocab[i].startswith("<|"))]
    return tok.decode(kept), [], margin


# --- GLM-ASR: 30 s windows, partly rotary Whisper-style encoder, GLM decoder --


GLM_NAMES = {"layer": "llm.blk.%d.", "attn_norm": "attn_norm.weight", "q": "attn_q.weight", "k": "attn_k.weight",
             "v": "attn_v.weight", "o": "attn_out.weight", "ffn_norm": "ffn_norm.weight",
             "gate": "ffn.gate.weight", "up": "ffn.up.weight", "down": "ffn.down.weight",
             "out_norm": "llm.norm.weight", "output": "lm_head.weight"}


def glm_asr_mel(t, pcm, n_mels):
    """Centred frames over a mirrored border, none dropped, Whisper's log and
    normalisation over the real frames, then zero-filled to 3000 frames.
    Frames x bands, and the count of real frames."""
    window = t["audio.mel_window"].reshape(-1)
    fb = t["audio.mel_filters"].reshape(201, n_mels)  # frequency-major
    y = np.pad(pcm, 200, mode="reflect") if len(pcm) > 200 else \
        np.concatenate([pcm[np.clip(np.arange(200, 0, -1), 0, len(pcm) - 1)], pcm,
                        pcm[np.clip(len(pcm) - 2 - np.arange(200), 0, len(pcm) - 1)]])
    F = len(pcm) // 160 + 1
    idx = np.arange(F)[:, None] * 160 + np.arange(400)[None, :]
    power = np.abs(np.fft.rfft(y[idx] * window, 400, axis=1)) ** 2
    mel = np.log10(np.maximum(power @ fb, 1e-10))
    mel = (np.maximum(mel, mel.max() - 8.0) + 4.0) / 4.0
    h = min(F, 3000)
    out = np.zeros((3000, n_mels))
    out[:h] = mel[:h]
    return out, h


def glm_asr_encoder(kv, t, mel):
    """The two-convolution stem, pre-norm blocks whose attention rotates the
    first share of every head (NEOX pairs, base 10000), the final norm, and the
    adapter over four frames side by side."""
    A = "glmasr.audio."
    H = kv[A + "num_heads"]
    x = gelu_erf(conv1d(mel, t["audio.conv1.weight"], t["audio.conv1.bias"], 1))
    x = gelu_erf(conv1d(x, t["audio.conv2.weight"], t["audio.conv2.bias"], 2))
    T, D = x.shape
    hd = D // H
    R = int(kv.get(A + "partial_rotary_factor", 0.5) * hd)
    pos = np.arange(T)

    def rotate(z):
        z = z.reshape(T, H, hd)
        return np.concatenate([rope_neox(z[..., :R], pos, 10000.0), z[..., R:]], -1).reshape(T, D)

    for layer in range(kv[A + "num_layers"]):
        p = "audio.blk.%d." % layer
        h = rk.layer_norm(x, t[p + "attn_norm.weight"], t.get(p + "attn_norm.bias"))
        q = rotate(rk.linear(h, t[p + "attn_q.weight"], t.get(p + "attn_q.bias")))
        k = rotate(rk.linear(h, t[p + "attn_k.weight"]))
        v = rk.linear(h, t[p + "attn_v.weight"], t.get(p + "attn_v.bias"))
        x = x + rk.linear(rk.attention(q, k, v, H), t[p + "attn_out.weight"], t.get(p + "attn_out.bias"))
        h = rk.layer_norm(x, t[p + "ffn_norm.weight"], t.get(p + "ffn_norm.bias"))
        x = x + rk.linear(gelu_erf(rk.linear(h, t[p + "ffn.up.weight"], t.get(p + "ffn.up.bias"))),
                          t[p + "ffn.down.weight"], t.get(p + "ffn.down.bias"))
    x = rk.layer_norm(x, t["audio.norm.weight"], t.get("audio.norm.bias"))
    n = (mel.shape[0] + 1) // 8
    x = x[:4 * n].reshape(n, 4 * D)
    return rk.linear(gelu_erf(rk.linear(x, t["proj.linear_1.weight"], t.get("proj.linear_1.bias"))),
                     t["proj.linear_2.weight"], t.get("proj.linear_2.bias"))


def glm_asr(model, pcm):
    kv, t = rk.read_gguf(model)
    A, L = "glmasr.audio.", "glmasr.llm."
    # Every 30 s window becomes 3000 frames; only the rows over real audio stay.
    blocks = []
    for start in range(0, len(pcm), 480000):
        mel, h = glm_asr_mel(t, pcm[start:start + 480000], kv.get(A + "num_mel_bins", 128))
        rows = glm_asr_encoder(kv, t, mel)
        blocks.append(rows[:min(rows.shape[0], ((h - 1) // 2 - 3) // 4 + 1)])
    # The user turn, the audio blocks, the default instruction, the assistant turn.
    user, lf, audio_open, pad, audio_close, assistant = 59253, 10, 59261, 59260, 59262, 59254
    prompt = [user, lf]
    for b in blocks:
        prompt += [audio_open] + [pad] * b.shape[0] + [audio_close]
    prompt += [user, 10, 14215, 1700, 8091, 643, 14812, 1636, 2815, assistant, lf]
    emb = t["llm.token_embd.weight"]
    x = emb[prompt].copy()
    x[np.array(prompt) == pad] = np.concatenate(blocks, 0)
    dec = MistralDecoder(t, kv[L + "num_layers"], kv[L + "num_heads"], kv[L + "num_kv_heads"],
                         kv[L + "hidden_size"] // kv[L + "num_heads"], kv.get(L + "rms_norm_eps", 1e-5), 10000.0,
                         GLM_NAMES)
    n_end = min(kv.get("glmasr.num_eos_tokens", 3), 4)
    ends = {kv.get("glmasr.eos_token_id_%d" % i, d) for i, d in zip(range(n_end), (59246, 59253, 59255, -1))}
    margin, ids, probs = Margin(), [], []
    logits = dec(x)
    while len(ids) < 512:
        i = margin.logits(logits)
        ids.append(i)
        probs.append(float(rk.softmax(logits)[i]))
        if i in ends:
            break
        logits = dec(emb[i:i + 1])

    # Pieces up to the first end id, control pieces skipped; the clean-up of
    # the model's preambles, a final full stop and enclosing quotes.
    tok = ByteBpe(kv)
    text, pieces, piece_p = b"", [], []
    for i, p in zip(ids, probs):
        if i in ends:
            break
        piece = tok.vocab[i] if i < len(tok.vocab) else ""
        if piece.startswith("<|"):
            continue
        b = bytes(tok.dec[ord(ch)] for ch in piece if ord(ch) in tok.dec)
        text += b
        pieces.append(b.decode("utf-8", "replace"))
        piece_p.append(p)
    ws = b" \t\n\r"
    text = text.strip(ws)
    for pre in (b"The spoken content of the audio is", b"The transcription of the audio is",
                b"The content of the input audio is"):
        if text.startswith(pre):
            text = text[len(pre):].strip(ws)
            break
    if text.endswith(b"."):
        text = text[:-1].strip(ws)
    if len(text) >= 2 and text[:1] == text[-1:] and text[:1] in (b'"', b"'"):
        text = text[1:-1].strip(ws)
    text = rk.remove_word_loops(text.decode("utf-8", "replace"), 16)
    texts = []
    wp = words_of(pieces, piece_p, texts)
    return text, [wp[i] for i in rk.keep_indices(texts)], margin


# --- Gemma-4 E2B: HTK log-mel, chunked conformer, Gemma decoder with PLE ---


def gemma4_mel(pcm):
    """Periodic Hann frames of 320 samples every 160 over 160 leading zeros,
    512-point magnitudes, the HTK filterbank up to 8 kHz, ln(x + 0.001).
    Frames x 128."""
    win = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(320) / 320.0))
    f = 700.0 * (10.0 ** (2840.023046708319 * np.arange(130) / 129.0 / 2595.0) - 1.0)
    bins = np.arange(257) * 16000.0 / 512.0
    fb = np.zeros((257, 128))
    for i in range(128):
        lo, ce, hi = f[i], f[i + 1], f[i + 2]
        up, down = (bins >= lo) & (bins <= ce), (bins > ce) & (bins <= hi)
        fb[up, i] = (bins[up] - lo) / (ce - lo)
        fb[down, i] = (hi - bins[down]) / (hi - ce)
    n = (len(pcm) - 161) // 160 + 1
    x = np.concatenate([np.zeros(160), pcm, np.zeros(320)])
    idx = np.arange(n)[:, None] * 160 + np.arange(320)[None, :]
    mag = np.abs(np.fft.rfft(x[idx] * win, 512, axis=1))
    return np.log(mag @ fb + 0.001)[:3000]


def gemma4_clamped(x, w, t, name):
    """A linear layer between its optional input and output clamps."""
    lo, hi = t.get(name + ".input_min"), t.get(name + ".input_max")
    if lo is not None or hi is not None:
        x = np.clip(x, -np.inf if lo is None else lo.item(), np.inf if hi is None else hi.item())
    y = rk.linear(x, w)
    lo, hi = t.get(name + ".output_min"), t.get(name + ".output_max")
    if lo is not None or hi is not None:
        y = np.clip(y, -np.inf if lo is None else lo.item(), np.inf if hi is None else hi.item())
    return y


def gemma4_encoder(kv, t, mel):
    A = "gemma4e2b.audio."
    eps = kv.get("gemma4e2b.llm.rms_norm_eps", 1e-6)
    C, H = kv[A + "hidden_size"], kv[A + "num_heads"]
    d = C // H
    g, h = kv.get(A + "chunk_size", 12), kv.get(A + "context_left", 13)
    Lc, R = h - 1, h - 1 + g
    cap, res = kv.get(A + "attention_logit_cap", 50.0), kv.get(A + "residual_weight", 0.5)
    # Stem: two stride-2 3x3 convolutions (time x frequency), channel norms, ReLU.
    x = mel[None]
    for i in (0, 1):
        x = conv2d(x, t["audio.subsample.conv%d.weight" % i], np.zeros(1), 2, 1)
        y = np.moveaxis(x, 0, -1)
        y = (y - y.mean(-1, keepdims=True)) / np.sqrt(y.var(-1, keepdims=True) + eps)
        x = np.maximum(np.moveaxis(y * t["audio.subsample.norm%d.weight" % i], -1, 0), 0.0)
    Ch, T, Fq = x.shape
    x = rk.linear(x.transpose(1, 2, 0).reshape(T, Fq * Ch), t["audio.subsample.input_proj.weight"])
    # Sinusoids of the relative positions g .. 0.
    half = C // 2
    ang = np.arange(g, -1, -1)[:, None] * np.exp(-np.arange(half) * 9.2103405 / max(half - 1, 1))[None, :]
    pos_enc = np.zeros((g + 1, C))
    pos_enc[:, :half], pos_enc[:, half:2 * half] = np.sin(ang), np.cos(ang)
    B = -(-T // g)
    layer = 0
    while "audio.layers.%d.attn.q.weight" % layer in t:
        p = "audio.layers.%d." % layer

        def ffn(x, n):
            y = rk.rms_norm(x, t[p + n + ".pre_ln.weight"], eps)
            y = swish(gemma4_clamped(y, t[p + n + ".up.weight"], t, p + n + ".up"))
            y = gemma4_clamped(y, t[p + n + ".down.weight"], t, p + n + ".down")
            return x + res * rk.rms_norm(y, t[p + n + ".post_ln.weight"], eps)

        x = ffn(x, "ffn1")
        xn = rk.rms_norm(x, t[p + "attn_pre_ln.weight"], 1e-6)
        q, k, v = (gemma4_clamped(xn, t[p + "attn.%s.weight" % n], t, p + "attn." + n).reshape(T, H, d)
                   for n in "qkv")
        sc = t[p + "attn.per_dim_scale"]
        q = q * (np.where(sc > 20, sc, np.where(sc < -20, np.exp(sc), np.log1p(np.exp(sc)))) / np.sqrt(d) / 0.6931472)
        k = k * (np.log1p(2.7182817) / 0.6931472)
        P = rk.linear(pos_enc, t[p + "attn.rel_k.weight"]).reshape(g + 1, H, d)
        kp = np.zeros((B * g + Lc, H, d))
        vp = np.zeros((B * g + Lc, H, d))
        kp[Lc:Lc + T], vp[Lc:Lc + T] = k, v
        out = np.zeros((B * g, H, d))
        for b in range(B):
            qb = np.zeros((g, H, d))
            n = min(g, T - b * g)
            qb[:n] = q[b * g:b * g + n]
            kb, vb = kp[b * g:b * g + R], vp[b * g:b * g + R]
            s = np.einsum("qhd,jhd->hqj", qb, kb)
            rel = np.einsum("qhd,khd->hqk", qb, P)  # relative position j - q = k
            jq = np.arange(R)[None, :] - np.arange(g)[:, None]
            ok = (jq >= 0) & (jq <= g)
            s = s + np.where(ok, np.take_along_axis(rel, np.clip(jq, 0, g)[None].repeat(H, 0), 2), 0.0)
            s = cap * np.tanh(s / cap)
            tk = b * g - Lc + np.arange(R)
            s = s + np.where((tk >= 0) & (tk < T), 0.0, -np.inf)[None, None, :]
            out[b * g:(b + 1) * g] = np.einsum("hqj,jhd->qhd", rk.softmax(s), vb)
        o = gemma4_clamped(out[:T].reshape(T, C), t[p + "attn.o.weight"], t, p + "attn.o")
        x = x + rk.rms_norm(o, t[p + "attn_post_ln.weight"], 1e-6)
        # Gated causal depthwise convolution.
        y = gemma4_clamped(rk.rms_norm(x, t[p + "conv.pre_ln.weight"], eps), t[p + "conv.gate_proj.weight"], t,
                           p + "conv.gate_proj")
        y = y[:, :C] * sigmoid(y[:, C:])
        w = t[p + "conv.dw_conv.weight"]  # C x K
        yp = np.concatenate([np.zeros((4, C)), y], 0)
        y = sum(yp[j:j + T] * w[:, j] for j in range(w.shape[1]))
        y = swish(rk.rms_norm(y, t[p + "conv.conv_ln.weight"], eps))
        x = x + gemma4_clamped(y, t[p + "conv.out_proj.weight"], t, p + "conv.out_proj")
        x = ffn(x, "ffn2")
        x = rk.rms_norm(x, t[p + "out_ln.weight"], eps)
        layer += 1
    x = rk.linear(x, t["audio.output_proj.weight"], t.get("audio.output_proj.bias"))
    return rk.linear(rk.rms_norm(x, np.ones(x.shape[1]), eps), t["audio.embed_proj.weight"])


class Gemma4Decoder:
    """Local and full layers (own head sizes, rotary bases and rotated
    shares), the last layers reading an earlier layer's keys and values,
    per-layer token embeddings, tied and soft-capped output."""

    def __init__(self, kv, t):
        L = "gemma4e2b.llm."
        self.t, self.eps = t, kv.get(L + "rms_norm_eps", 1e-6)
        self.n, self.H, self.KV = kv[L + "num_layers"], kv[L + "num_heads"], kv[L + "num_kv_heads"]
        self.D = kv[L + "hidden_size"]
        self.hd = kv.get(L + "head_dim", 256)
        self.ghd = kv.get(L + "global_head_dim", self.hd)
        mask = kv.get(L + "layer_full_mask", [])
        self.full = [bool(mask[i]) if i < len(mask) else False for i in range(self.n)]
        self.theta, self.theta_full = kv.get(L + "rope_theta", 10000.0), kv.get(L + "rope_theta_full", 1e6)
        self.prf, self.cap = kv.get(L + "partial_rotary_factor", 0.25), kv.get(L + "final_logit_softcapping", 30.0)
        S = kv.get(L + "num_kv_shared_layers", 0)
        self.donor = [-1] * self.n
        if 1 <= S < self.n:
            first = self.n - S
            for i in range(first, self.n):
                same = [j for j in range(first) if self.full[j] == self.full[i]]
                self.donor[i] = same[-1] if same else -1
        self.k = [None] * self.n
        self.v = [None] * self.n

    def rope(self, x, pos, full):
        n_rot = max(1, int(round(self.prf * self.ghd))) if full else self.hd
        base = self.theta_full if full else self.theta
        return np.concatenate([rope_neox(x[..., :n_rot], pos, base), x[..., n_rot:]], -1)

    def embed(self, ids):
        return self.t["llm.embed_tokens.weight"][ids] * np.float32(np.sqrt(self.D))

    def __call__(self, x, ple_ids):
        t, eps, rows = self.t, self.eps, x.shape[0]
        past = 0 if self.k[0] is None else self.k[0].shape[0]
        pos = np.arange(past, past + rows)
        E = t["llm.embed_tokens_per_layer.weight"][ple_ids].reshape(rows, self.n, 256) * 16.0
        M = rk.linear(x, t["llm.per_layer_model_projection.weight"]).reshape(rows, self.n, 256) / np.sqrt(self.D)
        E = (rk.rms_norm(M, t["llm.per_layer_projection_norm.weight"], eps) + E) * 0.70710677
        mask = np.where(np.arange(past + rows)[None, :] <= pos[:, None], 0.0, -np.inf)
        for i in range(self.n):
            p = "llm.layers.%d." % i
            full = self.full[i]
            a = self.ghd if full else self.hd
            xn = rk.rms_norm(x, t[p + "attn_norm.weight"], eps)
            q = rk.rms_norm(rk.linear(xn, t[p + "attn.q.weight"]).reshape(rows, self.H, a), t[p + "attn.q_norm.weight"],
                            eps)
            q = self.rope(q, pos, full)
            if self.donor[i] < 0:
                k = rk.rms_norm(rk.linear(xn, t[p + "attn.k.weight"]).reshape(rows, self.KV, a),
                                t[p + "attn.k_norm.weight"], eps)
                v = rk.rms_norm(rk.linear(xn, t[p + "attn.v.weight"]).reshape(rows, self.KV, a), np.ones(a), eps)
                k = self.rope(k, pos, full)
                self.k[i] = k if self.k[i] is None else np.concatenate([self.k[i], k], 0)
                self.v[i] = v if self.v[i] is None else np.concatenate([self.v[i], v], 0)
                K, V = self.k[i], self.v[i]
            else:
                K, V = self.k[self.donor[i]], self.v[self.donor[i]]
            r = self.H // self.KV
            out = np.zeros((rows, self.H, a))
            for hh in range(self.H):
                out[:, hh] = rk.softmax(q[:, hh] @ K[:, hh // r].T + mask) @ V[:, hh // r]
            o = rk.linear(out.reshape(rows, -1), t[p + "attn.o_proj.weight"])
            o = rk.rms_norm(o, t[p + "post_attn_norm.weight"], eps)
            hid = x + o
            f = rk.rms_norm(hid, t[p + "pre_ffn_norm.weight"], eps)
            f = rk.linear(gelu_tanh(rk.linear(f, t[p + "ffn.gate.weight"])) * rk.linear(f, t[p + "ffn.up.weight"]),
                          t[p + "ffn.down.weight"])
            x = hid + rk.rms_norm(f, t[p + "post_ffn_norm.weight"], eps)
            u = gelu_tanh(rk.linear(x, t[p + "ple_gate.weight"])) * E[:, i]
            x = x + rk.rms_norm(rk.linear(u, t[p + "ple_proj.weight"]), t[p + "post_ple_norm.weight"], eps)
            x = x * t[p + "layer_scalar"].item()
        y = rk.rms_norm(x[-1:], t["llm.norm.weight"], eps)
        logits = rk.linear(y, t["llm.embed_tokens.weight"])[0]
        return self.cap * np.tanh(logits / self.cap) if self.cap > 0 else logits


def gemma4_e2b(model, pcm):
    kv, t = rk.read_gguf(model)
    audio = gemma4_encoder(kv, t, gemma4_mel(pcm))
    tok = ByteBpe(kv)
    sid = {}
    for i, piece in enumerate(tok.vocab):  # a later match wins
        for name, texts in (("pad", ("<pad>",)), ("bos", ("<bos>",)), ("eos", ("<eos>", "</s>")),
                            ("sot", ("<|turn>", "<start_of_turn>")), ("eot", ("<turn|>", "<end_of_turn>")),
                            ("audio", ("<|audio|>", "<audio_soft_token>", "<audio>"))):
            if piece in texts:
                sid[name] = i
    bos, eos, pad = sid.get("bos", 2), sid.get("eos", 1), sid.get("pad", 0)
    sot, eot, soft = sid.get("sot", -1), sid.get("eot", -1), sid.get("audio", -1)

    def piece(text):
        return [tok.ids[text]] if text in tok.ids else []

    # The default instruction, words joined by one byte-level space each.
    instruction = ("Transcribe the following speech segment in its original language into its original language "
                   "text.\n\nFollow these specific instructions for formatting the answer:\n* Only output the "
                   "transcription, with no newlines.\n* When transcribing numbers, write the digits, i.e. write 1.7 "
                   "and not one point seven, and write 3 instead of three.")
    enc = tok.enc
    words = instruction.split()
    ins = []
    for n, w in enumerate(words):
        ins += tok.word(("" if n == 0 else chr(enc[32])) + "".join(chr(enc[b]) for b in w.encode()))
    head = [bos] + ([sot] if sot >= 0 else []) + piece("user") + piece("\n") + piece("<|audio>")
    prompt = head + [soft if soft >= 0 else pad] * audio.shape[0] + piece("<audio|>") + ins + \
        ([eot] if eot >= 0 else []) + ([sot] if sot >= 0 else []) + piece("model") + piece("\n")
    a = len(head)
    dec = Gemma4Decoder(kv, t)
    x = dec.embed(prompt)
    x[a:a + audio.shape[0]] = audio
    ple = list(prompt)
    ple[a:a + audio.shape[0]] = [pad] * audio.shape[0]
    stop = eot if eot >= 0 else eos
    margin, ids, probs = Margin(), [], []
    logits = dec(x, ple)
    while True:
        i = margin.logits(logits)
        ids.append(i)
        probs.append(float(rk.softmax(logits)[i]))
        if i == stop or len(ids) >= 256:
            break
        logits = dec(dec.embed([i]), [i])
    text, pieces, piece_p = "", [], []
    for i, p in zip(ids, probs):
        if i in (bos, eos, sot, eot):
            continue
        s = tok.vocab[i].replace("\u2581", " ") if 0 <= i < len(tok.vocab) else ""
        text += s
        pieces.append(s)
        piece_p.append(p)
    if text.strip(" \n\t\r"):
        text = text.strip(" \n\t\r")
    return text, words_of(pieces, piece_p), margin


# --- Granite NLE: conformer with a CTC draft, windowed projector, one editing pass --


def granite_features(t, pcm):
    """Whisper-style log-mel over 512-point frames holding the 400-sample
    window in their middle, 256 zeros at both ends, frames stacked in pairs.
    Rows x 160."""
    win = np.zeros(512)
    win[56:456] = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(400) / 400.0))
    fb = t["audio.mel_filters"].reshape(257, 80)  # frequency-major
    x = np.concatenate([np.zeros(256), pcm, np.zeros(256)])
    n = len(pcm) // 160 + 1
    idx = np.arange(n)[:, None] * 160 + np.arange(512)[None, :]
    mel = np.log10(np.maximum((np.abs(np.fft.rfft(x[idx] * win, 512, axis=1)) ** 2) @ fb, 1e-10))
    mel = (np.maximum(mel, mel.max() - 8.0) + 4.0) / 4.0
    return mel[:n // 2 * 2].reshape(n // 2, 160)


def granite_conformer_layer(kv, t, p, x, pre):
    """One macaron conformer layer: half feed-forwards, attention in blocks
    with relative positions, the gated depthwise convolution with its folded
    batch norm, the post norm."""
    g = lambda k, d=None: kv.get(pre + k, d)  # noqa: E731
    H, Dh, C, M = g("enc.n_heads"), g("enc.head_dim"), g("enc.context_size"), g("enc.max_pos_emb")
    T = x.shape[0]

    def ln(v, n):
        return rk.layer_norm(v, t.get(p + n + ".weight", np.ones(v.shape[1])), t.get(p + n + ".bias"), 1e-5)

    def ffn(v, f):
        h = swish(rk.linear(ln(v, f + "_norm"), t[p + f + "_up.weight"], t.get(p + f + "_up.bias")))
        return v + 0.5 * rk.linear(h, t[p + f + "_down.weight"], t.get(p + f + "_down.bias"))

    x = ffn(x, "ff1")
    a = ln(x, "attn_norm")
    q = rk.linear(a, t[p + "attn_q.weight"]).reshape(T, H, Dh)
    kvp = rk.linear(a, t[p + "attn_kv.weight"])
    k, v = kvp[:, :H * Dh].reshape(T, H, Dh), kvp[:, H * Dh:2 * H * Dh].reshape(T, H, Dh)
    rel = t[p + "attn_rel_pos.weight"]  # (2M + 1) x Dh
    out = np.zeros((T, H, Dh))
    for b0 in range(0, T, C):
        L = min(C, T - b0)
        Rp = rel[(np.arange(L)[:, None] - np.arange(L)[None, :]) + M]  # query x key x Dh
        qb, kb, vb = q[b0:b0 + L], k[b0:b0 + L], v[b0:b0 + L]
        s = (np.einsum("ihd,jhd->hij", qb, kb) + np.einsum("ihd,ijd->hij", qb, Rp)) / np.sqrt(Dh)
        out[b0:b0 + L] = np.einsum("hij,jhd->ihd", rk.softmax(s), vb)
    x = x + rk.linear(out.reshape(T, -1), t[p + "attn_out.weight"], t.get(p + "attn_out.bias"))
    c = rk.linear(ln(x, "conv_norm"), t[p + "conv_up.weight"].reshape(-1, x.shape[1]), t.get(p + "conv_up.bias"))
    E = c.shape[1] // 2
    c = c[:, :E] * sigmoid(c[:, E:])
    w = t[p + "conv_dw.weight"].reshape(E, -1)  # channels x taps
    K = w.shape[1]
    cp = np.concatenate([np.zeros((K // 2, E)), c, np.zeros((K // 2, E))], 0)
    c = sum(cp[j:j + T] * w[:, j] for j in range(K))
    scale = t[p + "conv_bn.weight"] / np.sqrt(t[p + "conv_bn.running_var"] + 1e-5)
    c = swish(c * scale + (t[p + "conv_bn.bias"] - t[p + "conv_bn.running_mean"] * scale))
    x = x + rk.linear(c, t[p + "conv_down.weight"].reshape(x.shape[1], -1), t.get(p + "conv_down.bias"))
    x = ffn(x, "ff2")
    return ln(x, "post_norm")


def bpe_text(tok, ids):
    return bytes(b for i in ids if 0 <= i < len(tok.vocab) for b in tok.decode([i]).encode("utf-8"))


def granite_nle(model, pcm):
    kv, t = rk.read_gguf(model)
    P = "granite_nle."
    g = lambda k, d=None: kv.get(P + k, d)  # noqa: E731
    n_layers = g("enc.n_layers", 16)
    x = rk.linear(granite_features(t, pcm), t["enc.input.weight"], t.get("enc.input.bias"))
    taps = []
    for piece in g("proj.encoder_layer_indices", "4,8,12,-1").split(","):
        piece = piece.strip(" \t")
        if piece:
            v = int(piece)
            taps.append(v + n_layers + 1 if v < 0 else v)
    tapped = {0: x} if 0 in taps else {}
    margin = Margin()
    for layer in range(1, n_layers + 1):
        x = granite_conformer_layer(kv, t, "enc.blk.%d." % (layer - 1), x, P)
        if layer == g("enc.self_conditioning_layer", 8):
            mid = rk.softmax(rk.linear(x, t["enc.ctc_out.weight"], t.get("enc.ctc_out.bias")))
            x = x + rk.linear(mid, t["enc.ctc_mid.weight"], t.get("enc.ctc_mid.bias"))
        tapped[layer] = x
    enc = np.concatenate([tapped.get(k, x) for k in taps], 1)
    T = x.shape[0]

    # The draft: frames pooled by their non-blank weight, arg-maxes collapsed,
    # blanks dropped, the pieces' text trimmed and lower-cased.
    tok = ByteBpe(kv)
    W = g("enc.bpe_pooling_window", 4)
    u = 1.0 - mid[:, 0]
    pooled = np.stack([(u[a:a + W] / (u[a:a + W].sum() + 1e-8)) @ x[a:a + W] for a in range(0, T, W)])
    classes = [margin.logits(r) for r in rk.linear(pooled, t["enc.bpe_out.weight"], t.get("enc.bpe_out.bias"))]
    ids = [c - 1 for n, c in enumerate(classes) if (n == 0 or c != classes[n - 1]) and c != 0]
    draft = bpe_text(tok, ids).strip(b" \t\n\r").lower() if ids else b""
    draft = draft.decode("utf-8", "replace") if draft else " "
    words = draft.split()
    drafted = []
    for n, wd in enumerate(words):
        drafted += tok.word(("" if n == 0 else chr(tok.enc[32])) + "".join(chr(tok.enc[b]) for b in wd.encode()))
    eos = g("llm.eos_token_id", 100257)
    slots = [eos] * max(2 * len(drafted) + 1, 8)
    slots[1:2 * len(drafted):2] = drafted

    # The projector: normalised taps, windows of block frames with pooled
    # queries attending to the window and its position rows.
    De, eps = g("proj.encoder_dim", 1024), g("proj.layernorm_eps", 1e-6)

    def ln(v, p):
        return rk.layer_norm(v, t.get(p + "weight", np.ones(v.shape[1])), t.get(p + "bias"), eps)

    h = np.concatenate([ln(enc[:, k * De:(k + 1) * De], "proj.layer_norm.%d." % k) for k in range(len(taps))], 1)
    h = gelu_erf(rk.linear(h, t["proj.layer_proj.weight"], t.get("proj.layer_proj.bias")))
    B, down = g("proj.block_size", 15), g("proj.downsample_rate", 5)
    nq, nb, Hp = B // down, -(-T // B), g("proj.n_heads", 32)
    h = np.concatenate([h, np.zeros((nb * B - T, h.shape[1]))], 0)
    rows = []
    for j in range(nb):
        win = h[j * B:(j + 1) * B]
        Q = t["proj.query"].reshape(nq, -1) + win[:nq * down].reshape(nq, down, -1).mean(1)
        S = win + t["proj.window_positions"].reshape(B, -1)
        for blk in range(g("proj.n_layers", 2)):
            p = "proj.blk.%d." % blk
            lin = lambda v, n: rk.linear(v, t[p + n + ".weight"], t.get(p + n + ".bias"))  # noqa: E731
            att = rk.attention(lin(ln(Q, p + "attn_norm."), "attn_q"), lin(S, "attn_k"), lin(S, "attn_v"), Hp)
            Q = Q + lin(att, "attn_o")
            Q = Q + lin(swish(lin(ln(Q, p + "mlp_norm."), "mlp_fc1")), "mlp_fc2")
        rows.append(rk.linear(ln(Q, "proj.out_norm."), t["proj.out_linear.weight"], t.get("proj.out_linear.bias")))
    stage_rows["audio"] = np.concatenate(rows, 0)
    audio = stage_rows["audio"][:T // down]

    # One bidirectional pass of the editing model over the audio rows and the slots.
    L = "llm."
    Hl, KVl, hd = g(L + "n_heads"), g(L + "n_kv_heads"), g(L + "head_dim")
    leps, res = g(L + "rms_norm_eps", 1e-5), g(L + "residual_multiplier", 0.22)
    emb = t["llm.token_embd.weight"]
    y = np.concatenate([audio, emb[slots] * g(L + "embedding_multiplier", 12.0)], 0)
    N = y.shape[0]
    pos = np.arange(N)
    for layer in range(g(L + "n_layers", 40)):
        p = "llm.blk.%d." % layer
        a = rk.rms_norm(y, t[p + "attn_norm.weight"], leps)
        q = rope_neox(rk.linear(a, t[p + "attn_q.weight"]).reshape(N, Hl, hd), pos, g(L + "rope_theta", 10000.0))
        k = rope_neox(rk.linear(a, t[p + "attn_k.weight"]).reshape(N, KVl, hd), pos, g(L + "rope_theta", 10000.0))
        v = rk.linear(a, t[p + "attn_v.weight"]).reshape(N, KVl, hd)
        out = np.zeros((N, Hl, hd))
        for hh in range(Hl):
            kk = hh // (Hl // KVl)
            out[:, hh] = rk.softmax(q[:, hh] @ k[:, kk].T * g(L + "attention_multiplier", 0.0078125)) @ v[:, kk]
        y = y + res * rk.linear(out.reshape(N, -1), t[p + "attn_o.weight"])
        a = rk.rms_norm(y, t[p + "ffn_norm.weight"], leps)
        y = y + res * rk.linear(swish(rk.linear(a, t[p + "ffn_gate.weight"])) * rk.linear(a, t[p + "ffn_up.weight"]),
                                t[p + "ffn_down.weight"])
    logits = rk.linear(rk.rms_norm(y[-len(slots):], t["llm.norm.weight"], leps), emb)
    best = [margin.logits(r) for r in logits]
    out_ids = [i for n, i in enumerate(best) if (n == 0 or i != best[n - 1]) and i != eos]
    return bpe_text(tok, out_ids).decode("utf-8", "replace"), [], margin


FAMILIES = {"dolphin": dolphin, "qwen3-asr": qwen3_asr, "whisper": whisper, "canary-qwen": canary_qwen, "firered-asr": firered, "voxtral": voxtral, "moonshine": moonshine, "voxtral4b": voxtral4b,
            "higgs-stt": higgs, "ark-asr": ark, "parakeet": parakeet, "canary": canary, "wav2vec2": wav2vec2, "cohere": cohere}
FAMILIES.update({"granite": granite, "granite-real-ids": granite})
FAMILIES.update({"hojo-asr": hojo, "hojo-asr-beam": hojo})
FAMILIES.update({"lfm2-audio": lfm2_audio})
FAMILIES.update({"mini-omni2": mini_omni2})

# The passes of the streaming and CTC recognisers.
FAMILIES.update({"omniasr-ctc": omniasr_ctc, "omniasr-llm": omniasr_llm, "moonshine-streaming": moonshine_streaming,
                 "xasr": xasr})

# The FastConformer-family recognisers' passes.
FAMILIES.update({"nemotron": nemotron, "gigaam": gigaam, "gigaam-ctc": gigaam, "canary-ctc": canary_ctc,
                 "canary-ctc-ln": canary_ctc, "funasr": funasr})


# --- Kyutai STT: Mimi codec encoder, residual quantiser, one LM step a frame -


def nearest_codes(r, books, rel):
    """Residual quantisation of the rows of r through the codebooks in turn
    (codes x width each; the lowest index wins a tie); rel[0] receives the
    smallest gap between a row's two nearest codes, relative to the size of
    the distances."""
    streams = []
    for book in books:
        d = ((r[:, None, :] - book[None]) ** 2).sum(-1)
        codes = np.argmin(d, axis=1)
        near = np.sort(d, axis=1)
        size = (r * r).sum(1) + (book * book).sum(1).max()
        rel[0] = min(rel[0], float(((near[:, 1] - near[:, 0]) / size).min()))
        r = r - book[codes]
        streams.append([int(c) for c in codes])
    return streams


def note_codes(margin, rel):
    """A code chosen the other way would change what the decoder reads. The
    codes come from single-precision arithmetic alone, whatever the cache,
    which moves a distance by about 1e-6 of its size: their relative gap
    counts ten times against the share of the logits' scale a case asks for."""
    margin.note(10.0 * rel * margin.scale)


def elu(x):
    return np.where(x > 0, x, np.expm1(np.minimum(x, 0.0)))


def causal_conv(x, t, name, stride):
    """x: frames x C_in; kernel - stride zeros in front, none behind."""
    w = t[name + ".weight"]
    pad = max(w.shape[2] - stride, 0)
    return conv_valid(np.concatenate([np.zeros((pad, x.shape[1])), x], 0), w, stride, t.get(name + ".bias"))


def linear_resample(x, rate, to_rate):
    """Linear interpolation between the first and last sample, rounded to float32."""
    n = len(x)
    m = int(n * float(to_rate) / float(rate))
    if m <= 1:
        return x[:m].astype(np.float32).astype(np.float64)
    u = np.arange(m) * ((n - 1) / (m - 1))
    i = np.floor(u).astype(np.int64)
    nxt = np.minimum(i + 1, n - 1)
    f = u - i
    y = np.where(i + 1 >= n, x[n - 1], x[i] * (1.0 - f) + f * x[nxt])
    return y.astype(np.float32).astype(np.float64)


def mimi_codes(kv, t, pcm, margin_rel):
    """The code streams (semantic first) of the 16 kHz pcm; margin_rel[0]
    receives the smallest gap between a frame's two nearest codes, relative
    to the size of the distances."""
    M = "kyutai.mimi."
    rate = kv[M + "sample_rate"]
    x = linear_resample(pcm, 16000, rate) if rate != 16000 else pcm.copy()
    silence = int(np.float32(kv.get("kyutai.stt.audio_silence_prefix_seconds", 0.0)) * np.float32(rate))
    x = np.concatenate([np.zeros(max(silence, 0)), x])[:, None]
    x = causal_conv(x, t, "mimi.encoder.model.0.conv2", 1)
    for block, down, stride in ((1, 3, 4), (4, 6, 5), (7, 9, 6), (10, 12, 8)):
        b = "mimi.encoder.model.%d." % block
        x = x + causal_conv(elu(causal_conv(elu(x), t, b + "blk1", 1)), t, b + "blk3", 1)
        x = causal_conv(elu(x), t, "mimi.encoder.model.%d.conv2" % down, stride)
    x = causal_conv(elu(x), t, "mimi.encoder.model.14.conv2", 1)
    Te, C = x.shape
    H = kv[M + "encoder_num_heads"]
    hd = C // H
    window = kv[M + "encoder_context"] if kv[M + "encoder_context"] >= 1 else Te
    i, j = np.arange(Te)[:, None], np.arange(Te)[None, :]
    mask = np.where((j <= i) & (i - j < window), 0.0, -np.inf)
    pos = np.arange(Te)
    for layer in range(kv[M + "encoder_num_layers"]):
        p = "mimi.enc_tfm.layers.%d." % layer
        h = rk.layer_norm(x, t[p + "norm1.weight"], t.get(p + "norm1.bias"))
        qkv = rk.linear(h, t[p + "attn.qkv_w"])
        q, k = (rope_pairs(qkv[:, n * C:(n + 1) * C].reshape(Te, H, hd), pos, hd, 10000.0).reshape(Te, C)
                for n in range(2))
        o = rk.linear(rk.attention(q, k, qkv[:, 2 * C:], H, mask), t[p + "attn.out_w"])
        x = x + (o * t[p + "ls1"] if p + "ls1" in t else o)
        h = rk.layer_norm(x, t[p + "norm2.weight"], t.get(p + "norm2.bias"))
        f = rk.linear(gelu_tanh(rk.linear(h, t[p + "ffn_up_w"])), t[p + "ffn_down_w"])
        x = x + (f * t[p + "ls2"] if p + "ls2" in t else f)
    x = causal_conv(x, t, "mimi.downsample.conv3", 2)
    streams = []
    for group, stages in (("rvq_first", kv[M + "n_q_semantic"]), ("rvq_rest", kv[M + "n_q_acoustic"])):
        books = [t["mimi.quantizer.%s.vq.layers.%d._codebook.embedding" % (group, s)] for s in range(stages)]
        streams += nearest_codes(causal_conv(x, t, "mimi.quantizer.%s.input_proj" % group, 1), books, margin_rel)
    return streams


def kyutai(model, pcm):
    kv, t = rk.read_gguf(model)
    P = "kyutai."
    rel = [np.inf]
    streams = mimi_codes(kv, t, pcm, rel)
    D, H, L = kv[P + "dim"], kv[P + "num_heads"], kv[P + "num_layers"]
    hd, card, text_card, pad = D // H, kv[P + "card"], kv[P + "text_card"], kv[P + "existing_text_padding_id"]
    base = kv[P + "max_period"]
    keys = [np.zeros((0, H, hd)) for _ in range(L)]
    values = [np.zeros((0, H, hd)) for _ in range(L)]

    def step(tok, f):
        # The text token and every stream's code of the frame (the initial
        # code at frame 0), at position f.
        x = t["lm.text_emb.weight"][tok].copy()
        for i in range(kv[P + "n_q"]):
            x = x + t["lm.emb.%d.weight" % i][card if f == 0 else streams[i][f]]
        x = x[None]
        for layer in range(L):
            p = "lm.transformer.layers.%d." % layer
            qkv = rk.linear(rk.rms_norm(x, t[p + "norm1.alpha"], 1e-5), t[p + "attn.qkv_w"])
            q, k, v = (qkv[:, n * D:(n + 1) * D].reshape(1, H, hd) for n in range(3))
            q, k = rope_pairs(q, [f], hd, base), rope_pairs(k, [f], hd, base)
            keys[layer] = np.concatenate([keys[layer], k], 0)
            values[layer] = np.concatenate([values[layer], v], 0)
            x = x + rk.linear(gqa(q, keys[layer], values[layer], H, H, hd), t[p + "attn.out_w"])
            g = rk.linear(rk.rms_norm(x, t[p + "norm2.alpha"], 1e-5), t[p + "gating_in_w"])
            half = g.shape[1] // 2
            x = x + rk.linear(swish(g[:, :half]) * g[:, half:], t[p + "gating_out_w"])
        return rk.linear(rk.rms_norm(x, t["lm.out_norm.alpha"], 1e-5), t["lm.text_linear.weight"])[0]

    vocab = kv["tokenizer.ggml.tokens"]
    margin = Margin()
    pieces, probs, prev = [], [], text_card
    for f in range(len(streams[0])):
        logits = step(prev, f)
        tok = margin.logits(logits)
        if tok != 0 and tok != pad:
            pieces.append(vocab[tok].replace("\u2581", " ") if tok < len(vocab) else "")
            probs.append(float(rk.softmax(logits)[tok]))
        prev = tok
    note_codes(margin, rel[0])
    # The session keeps the text as the family builds it: a word-start
    # mark at the front leaves a leading space.
    return "".join(pieces), words_of(pieces, probs), margin


FAMILIES["kyutai-stt"] = kyutai


# --- MiMo ASR: audio tokenizer (log-mel, encoder, pooling, RVQ), input local
# transformer over code groups, Qwen2 decoder after the chat prompt ---------


def sinc_resample(x, rate, to_rate):
    """Polyphase windowed-sinc conversion: 12 K + 1 Hann-tapered taps whose
    phases sum to the up factor, zeros outside the input."""
    from math import gcd
    g = gcd(rate, to_rate)
    U, Dn = to_rate // g, rate // g
    K = max(U, Dn)
    n_taps, c = 12 * K + 1, 6 * K
    f = (min(rate, to_rate) * 0.5 * 0.99) / (U * rate * 0.5)
    k = np.arange(n_taps)
    w = (0.5 - 0.5 * np.cos(np.float32(2 * np.pi) * k.astype(np.float32) / np.float32(12 * K))).astype(np.float64)
    arg = np.pi * f * (k - c)
    s = np.where(k == c, 1.0, np.sin(arg.astype(np.float32)).astype(np.float64) / np.where(k == c, 1.0, arg))
    h = w * f * s
    h = h * (U / h.sum())
    n = len(x)
    n_out = -(-n * U // Dn)
    out = np.zeros(n_out)
    base = Dn * np.arange(n_out) - c
    for j in range(n_taps):
        p = base + j
        ok = (p >= 0) & (p < U * n) & (p % U == 0)
        out[ok] += h[j] * x[p[ok] // U]
    return out.astype(np.float32).astype(np.float64)


def htk_filterbank(rate, n_fft, n_mels):
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)  # noqa: E731
    edges = 700.0 * (10.0 ** (np.linspace(mel(0.0), mel(rate / 2.0), n_mels + 2) / 2595.0) - 1.0)
    freqs = rate * np.arange(n_fft // 2 + 1) / n_fft
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))


def mimo_tokenizer_codes(path, pcm, rel):
    """Frame-major codes (frames x 8) of the 16 kHz pcm."""
    kv, t = rk.read_gguf(path)
    P = "mimo_tok."
    rate, hop, n_fft = kv.get(P + "sampling_rate", 24000), kv.get(P + "hop_length", 240), 960
    x = sinc_resample(pcm, 16000, rate) if rate != 16000 else pcm.copy()
    xp = np.concatenate([np.zeros(n_fft // 2), x, np.zeros(n_fft // 2)])
    T = (len(xp) - n_fft) // hop + 1
    win = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(n_fft) / n_fft))
    frames = np.stack([xp[i * hop:i * hop + n_fft] * win for i in range(T)])
    mel = np.log(np.maximum(np.abs(np.fft.rfft(frames, axis=1)) @ htk_filterbank(rate, n_fft, 128).T, 1e-7))
    x = gelu_erf(conv1d(mel, t["encoder.conv1.weight"], t["encoder.conv1.bias"], 1))
    x = gelu_erf(conv1d(x, t["encoder.conv2.weight"], t["encoder.conv2.bias"], 2))
    T2, D = x.shape
    H = kv[P + "encoder_heads"]
    hd = D // H
    pos = np.arange(T2)
    skip = None
    for layer in range(kv[P + "encoder_layers"]):
        p = "enc.blk.%d." % layer
        h = rk.layer_norm(x, t[p + "attn_norm.weight"], t[p + "attn_norm.bias"])
        q = rope_neox(rk.linear(h, t[p + "attn.q.weight"], t[p + "attn.q.bias"]).reshape(T2, H, hd), pos, 10000.0)
        k = rope_neox(rk.linear(h, t[p + "attn.k.weight"]).reshape(T2, H, hd), pos, 10000.0)
        v = rk.linear(h, t[p + "attn.v.weight"], t[p + "attn.v.bias"]).reshape(T2, H, hd)
        x = x + rk.linear(gqa(q, k, v, H, H, hd), t[p + "attn.o.weight"], t[p + "attn.o.bias"])
        h = rk.layer_norm(x, t[p + "ffn_norm.weight"], t[p + "ffn_norm.bias"])
        x = x + rk.linear(gelu_erf(rk.linear(h, t[p + "fc1.weight"], t[p + "fc1.bias"])), t[p + "fc2.weight"],
                          t[p + "fc2.bias"])
        if layer == 2:
            skip = x.copy()
    if skip is not None:
        x = x + skip
    x = rk.layer_norm(x, t["enc.norm.weight"], t["enc.norm.bias"])
    n_pool = -(-T2 // 2)
    x = np.concatenate([x, np.zeros((2 * n_pool - T2, D))], 0)
    x = gelu_erf(conv_valid(x, t["encoder.down_sample_layer.0.weight"], 2))
    x = rk.layer_norm(x, t["encoder.down_sample_norm.weight"], t["encoder.down_sample_norm.bias"])
    books = [t["encoder.quant.vq.layers.%d._codebook.embed" % s] for s in range(8)]
    return np.array(nearest_codes(x, books, rel)).T


# The suffixes of a decoder block's tensors after its prefix and a dot.
LLM_BLOCK_NAMES = {"attn_norm": "attn_norm.weight", "q": "attn.q", "k": "attn.k", "v": "attn.v", "o": "attn.o",
                   "q_norm": "attn.q_norm.weight", "k_norm": "attn.k_norm.weight", "ffn_norm": "ffn_norm.weight",
                   "gate": "ffn.gate.weight", "up": "ffn.up.weight", "down": "ffn.down.weight"}


def llm_block(t, p, x, pos, H, KV, hd, eps, theta, keys=None, values=None, names=LLM_BLOCK_NAMES, inject=None):
    """A pre-norm block of grouped-query attention (query, key and value
    biases and per-head query and key RMS norms where the file has them,
    NEOX rotation) and SwiGLU; with keys and values (earlier rows) attention
    is causal over them and the new rows; without, bidirectional. `inject`
    (rows like x) is added between the two halves. Returns x and the rows'
    k, v."""
    n = {key: p + "." + suffix for key, suffix in names.items()}
    rows = x.shape[0]
    h = rk.rms_norm(x, t[n["attn_norm"]], eps)
    q = rk.linear(h, t[n["q"] + ".weight"], t.get(n["q"] + ".bias")).reshape(rows, H, hd)
    k = rk.linear(h, t[n["k"] + ".weight"], t.get(n["k"] + ".bias")).reshape(rows, KV, hd)
    v = rk.linear(h, t[n["v"] + ".weight"], t.get(n["v"] + ".bias")).reshape(rows, KV, hd)
    if n["q_norm"] in t:
        q = rk.rms_norm(q, t[n["q_norm"]], eps)
        k = rk.rms_norm(k, t[n["k_norm"]], eps)
    if theta > 0:
        q, k = rope_neox(q, pos, theta), rope_neox(k, pos, theta)
    K = k if keys is None else np.concatenate([keys, k], 0)
    V = v if values is None else np.concatenate([values, v], 0)
    mask = 0.0 if keys is None else np.where(np.arange(K.shape[0])[None, :] <= np.asarray(pos)[:, None], 0.0, -np.inf)
    out = np.zeros((rows, H, hd))
    for hh in range(H):
        g = hh * KV // H
        out[:, hh] = rk.softmax(q[:, hh] @ K[:, g].T / np.sqrt(hd) + mask) @ V[:, g]
    x = x + rk.linear(out.reshape(rows, -1), t[n["o"] + ".weight"])
    if inject is not None:
        x = x + inject
    h = rk.rms_norm(x, t[n["ffn_norm"]], eps)
    x = x + rk.linear(swish(rk.linear(h, t[n["gate"]])) * rk.linear(h, t[n["up"]]), t[n["down"]])
    return x, K, V


MIMO_EMPTY_CODES = [1024, 1024, 128, 128, 128, 128, 128, 128]


def mimo_asr(model, pcm):
    kv, t = rk.read_gguf(model)
    L, A = "mimo_asr.llm.", "mimo_asr.audio."
    rel = [np.inf]
    codes = mimo_tokenizer_codes(os.path.join(os.path.dirname(model), "codec.gguf"), pcm, rel)
    G, eps, theta = kv[A + "group_size"], kv[L + "rms_norm_eps"], kv[L + "rope_theta"]
    F = codes.shape[0] // G * G
    codes = codes[:F]
    tok = ByteBpe(kv)
    sid = lambda s: tok.ids[s]  # noqa: E731
    empty = sid("<|empty|>")
    # The prompt: one text token per group, or an audio group of G frames.
    items = [("t", i) for i in tok.encode("<|im_start|>user\n")] + [("t", sid("<|sosp|>"))]
    items += [("a", codes[g * G:(g + 1) * G]) for g in range(F // G)]
    items += [("t", i) for i in [sid("<|eosp|>")] + tok.encode("Please transcribe this audio file") +
              tok.encode("<|im_end|>\n") + tok.encode("<|im_start|>assistant\n") +
              tok.encode("<think>\n\n</think>\n<english>")]

    def audio_group(frames):
        Ah, Ahd = kv[A + "input_heads"], kv[A + "input_head_dim"]
        x = np.zeros((G, kv[A + "input_dim"]))
        for c in range(kv[A + "channels"]):
            for j in range(G):
                if frames[j][c] != MIMO_EMPTY_CODES[c]:
                    x[j] += t["audio.emb.%d.weight" % c][frames[j][c]]
        for layer in range(kv[A + "input_layers"]):
            x, _, _ = llm_block(t, "audio.blk.%d" % layer, x, np.arange(G), Ah, Ah, Ahd, eps, theta)
        return rk.linear(rk.rms_norm(x, t["audio.norm.weight"], eps).reshape(1, -1), t["audio.group_proj.weight"])[0]

    emb = t["llm.embed.weight"]
    x = np.stack([emb[v] if kind == "t" else audio_group(v) for kind, v in items])
    H, KV, n_layers = kv[L + "num_heads"], kv[L + "num_kv_heads"], kv[L + "num_layers"]
    keys, values = [np.zeros((0, KV, 128)) for _ in range(n_layers)], [np.zeros((0, KV, 128)) for _ in range(n_layers)]

    def run(x):
        past = keys[0].shape[0]
        pos = np.arange(past, past + x.shape[0])
        for layer in range(n_layers):
            x, keys[layer], values[layer] = llm_block(t, "model.layers.%d" % layer, x, pos, H, KV, 128, eps, theta,
                                                        keys[layer], values[layer])
        return rk.linear(rk.rms_norm(x[-1:], t["llm.final_norm.weight"], eps), t["llm.lm_head.weight"])[0]

    # The session opens the family with its GPU choice on, so each step runs
    # one group through the input embedding: a generated placeholder takes
    # the audio path with every code masked, any other token its embedding.
    silent = audio_group([MIMO_EMPTY_CODES] * G)
    stops = (sid("<|im_end|>"), sid("<|endoftext|>"))
    margin = Margin()
    logits, ids, probs = run(x), [], []
    while True:
        ids.append(margin.logits(logits))
        probs.append(float(rk.softmax(logits)[ids[-1]]))
        if ids[-1] in stops or len(ids) >= 256:
            break
        logits = run((silent if ids[-1] == empty else emb[ids[-1]])[None])
    if ids[-1] in stops:
        ids.pop()
        probs.pop()
    note_codes(margin, rel[0])
    text = tok.decode(ids)
    for s in ("<|empty|>", "<|eot|>", "<|eostm|>", "<english>", "<chinese>"):
        while s in text:
            text = text.replace(s, "")
    pieces = [tok.decode([i]) for i in ids]
    return text.lstrip(" \t\n"), words_of(pieces, probs), margin


FAMILIES["mimo-asr"] = mimo_asr


# --- MOSS transcription: Whisper-style log-mel, chunked convolution tower and
# windowed encoder, gated adapter, Qwen3-style decoder after a fixed prompt --


def slaney_filterbank(rate, n_fft, n_mels):
    """Area-normalised triangles on the Slaney scale (linear to 1 kHz, then
    logarithmic), from 0 Hz to half the rate."""
    step = np.log(6.4) / 27.0

    def mel(f):
        return np.where(f < 1000.0, f / (200.0 / 3.0), 15.0 + np.log(np.maximum(f, 1e-9) / 1000.0) / step)

    def hz(m):
        return np.where(m < 15.0, m * (200.0 / 3.0), 1000.0 * np.exp((m - 15.0) * step))

    edges = hz(mel(0.0) + (mel(rate / 2.0) - mel(0.0)) * np.arange(n_mels + 2) / (n_mels + 1))
    freqs = rate * np.arange(n_fft // 2 + 1) / n_fft
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    fb = np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
    return fb * (2.0 / (hi - lo))


def moss_log_mel(pcm, n_mels, drop_last=True):
    """Frames x bands: centred frames over a mirrored border of 200 samples,
    the last frame dropped unless told otherwise; power, log10, the Whisper
    clamp at the maximum less 8."""
    y = np.pad(pcm, 200, mode="reflect")
    T = (len(y) - 400) // 160 + 1
    if drop_last and 0 < len(pcm) // 160 < T:
        T = len(pcm) // 160
    idx = np.arange(T)[:, None] * 160 + np.arange(400)[None, :]
    window = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(400) / 400))
    power = np.abs(np.fft.rfft(y[idx] * window, axis=1)) ** 2
    mel = np.log10(np.maximum(power @ slaney_filterbank(16000, 400, n_mels).T, 1e-10))
    return (np.maximum(mel, mel.max() - 8.0) + 4.0) / 4.0


def moss_decode(kv, t, x, g, prefix, eos, budget, names=LLM_BLOCK_NAMES, inject=()):
    """The prompt rows x through the decoder, then greedy steps until the end
    token (not kept) or the budget; the ids and the margin. g names the keys
    (their prefix and the family's key names) and the global tensors;
    `prefix` is the layers' ("%d" pattern), `names` their tensors'. The
    prompt pass adds inject[i] (rows like x) after layer i's attention."""
    L = g["keys"]
    H, KV, hd, n_layers = kv[L + g["heads"]], kv[L + g["kv_heads"]], kv[L + "head_dim"], kv[L + g["layers"]]
    eps, theta = kv[L + g["eps"]], kv[L + "rope_theta"]
    emb = t[g["embed"]]
    # Laid out once for the row-times-matrix product of every step.
    out_t = np.ascontiguousarray(t.get(g["output"], emb)[:kv[L + "vocab_size"]].T)
    keys, values = [np.zeros((0, KV, hd)) for _ in range(n_layers)], [np.zeros((0, KV, hd)) for _ in range(n_layers)]

    def run(x, inject=()):
        pos = np.arange(keys[0].shape[0], keys[0].shape[0] + x.shape[0])
        for layer in range(n_layers):
            add = inject[layer] if layer < len(inject) else None
            x, keys[layer], values[layer] = llm_block(t, prefix % layer, x, pos, H, KV, hd, eps, theta, keys[layer],
                                                      values[layer], names, add)
        return (rk.rms_norm(x[-1:], t[g["final_norm"]], eps) @ out_t)[0]

    def choose(row):
        # The arg-max and its lead over the runner-up, without sorting the
        # whole vocabulary.
        top = np.partition(row, -2)[-2:]
        margin.note(float(top[1] - top[0]), row)
        return int(np.argmax(row))

    margin, ids = Margin(), []
    logits = run(x, inject)
    while len(ids) < budget:
        i = choose(logits)
        if i == eos:
            break
        ids.append(i)
        if len(ids) == budget:
            break
        logits = run(emb[i:i + 1])
    return ids, margin


def moss_text(kv, ids, specials, loop_fix=True):
    """The bytes of the ids' pieces, the loader's special texts written over
    their entries, through the loop fix unless told otherwise."""
    tok = ByteBpe(kv)
    vocab = list(tok.vocab)
    for i, s in specials:
        if i < len(vocab):
            vocab[i] = s
    text = b"".join(bytes(tok.dec[ord(c)] for c in vocab[i] if ord(c) in tok.dec) for i in ids if 0 <= i < len(vocab))
    text = text.decode("utf-8", "replace")
    return rk.remove_word_loops(text, 16) if loop_fix else text


MOSS_SPECIALS = ((151643, "<|endoftext|>"), (151644, "<|im_start|>"), (151645, "<|im_end|>"))


def moss_tokenizer(kv, specials):
    """The byte-level BPE of the file, a repeated piece mapping to its later
    id, with the loader's special texts written over their entries."""
    tok = ByteBpe(kv)
    tok.ids = {v: i for i, v in enumerate(tok.vocab)}
    for i, s in specials:
        if i < len(tok.vocab):
            if tok.ids.get(tok.vocab[i]) == i:
                del tok.ids[tok.vocab[i]]
            tok.vocab[i] = s
            tok.ids[s] = i
    return tok


def moss_transcribe(model, pcm):
    kv, t = rk.read_gguf(model)
    E = "moss_transcribe.enc."
    n_mels, d = kv[E + "num_mel_bins"], kv[E + "d_model"]
    mel = moss_log_mel(pcm, n_mels)
    T = mel.shape[0]

    # Chunks of 2 n_window frames through the three stride-2 convolutions,
    # positions restarting in every chunk; the tokens over real frames kept.
    chunk = 2 * kv[E + "n_window"]
    cap = (chunk - 1) // 8 + 1
    half = d // 2
    inv = np.exp(-np.log(10000.0) / (half - 1) * np.arange(half))
    rows = []
    for c in range(max(1, -(-T // chunk))):
        n = min(chunk, T - c * chunk)
        block = np.zeros((n_mels, chunk))
        block[:, :n] = mel[c * chunk:c * chunk + n].T
        x = block[None]  # 1 x bands x frames
        for i in (1, 2, 3):
            x = gelu_erf(conv2d_s2_pad1(x, t["enc.conv%d.weight" % i], t["enc.conv%d.bias" % i]))
        Cs, Fq, Tq = x.shape
        h = rk.linear(x.transpose(2, 0, 1).reshape(Tq, Cs * Fq), t["enc.conv_out.weight"])
        ang = np.arange(Tq)[:, None] * inv[None, :]
        h = h + np.concatenate([np.sin(ang), np.cos(ang)], 1)
        tokens = min(cap, int(((n % 100) - 1) / 8) + 13 * (n // 100) + 1)
        rows.append(h[:tokens])
    x = np.concatenate(rows, 0)
    N = x.shape[0]
    W = (kv[E + "n_window_infer"] // chunk) * cap
    block_of = np.arange(N) // W if W >= 1 else np.zeros(N, dtype=np.int64)
    mask = np.where(block_of[:, None] == block_of[None, :], 0.0, -np.inf)
    eps = kv[E + "layer_norm_eps"]
    H = kv[E + "encoder_attention_heads"]
    for layer in range(kv[E + "encoder_layers"]):
        p = "enc.blk.%d." % layer
        h = rk.layer_norm(x, t[p + "attn_norm.weight"], t[p + "attn_norm.bias"], eps)
        att = rk.attention(rk.linear(h, t[p + "attn.q.weight"], t[p + "attn.q.bias"]),
                           rk.linear(h, t[p + "attn.k.weight"], t[p + "attn.k.bias"]),
                           rk.linear(h, t[p + "attn.v.weight"], t[p + "attn.v.bias"]), H, mask)
        x = x + rk.linear(att, t[p + "attn.o.weight"], t[p + "attn.o.bias"])
        h = rk.layer_norm(x, t[p + "ffn_norm.weight"], t[p + "ffn_norm.bias"], eps)
        x = x + rk.linear(gelu_erf(rk.linear(h, t[p + "ffn.fc1.weight"], t[p + "ffn.fc1.bias"])),
                          t[p + "ffn.fc2.weight"], t[p + "ffn.fc2.bias"])
    x = rk.layer_norm(x, t["enc.ln_post.weight"], t["enc.ln_post.bias"], eps)
    x = rk.linear(gelu_erf(rk.linear(x, t["enc.proj1.weight"], t["enc.proj1.bias"])), t["enc.proj2.weight"],
                  t["enc.proj2.bias"])
    audio = rk.linear(swish(rk.linear(x, t["adapter.gate.weight"])) * rk.linear(x, t["adapter.up.weight"]),
                      t["adapter.down.weight"])
    stage_rows["audio"] = audio

    P = "moss_transcribe."
    start, eos = kv.get(P + "start_token_id", 151644), kv.get(P + "eos_token_id", 151645)
    prompt = [start, 872, 198, kv.get(P + "audio_start_id", 151669)] + [0] * N + \
        [kv.get(P + "audio_end_id", 151670), eos, 198, start, 77091, 198]
    x = t["llm.embed.weight"][prompt].copy()
    x[4:4 + N] = audio
    g = {"keys": "moss_transcribe.llm.", "heads": "num_heads", "kv_heads": "num_kv_heads", "layers": "num_layers",
         "eps": "rms_norm_eps", "embed": "llm.embed.weight", "output": "llm.lm_head.weight",
         "final_norm": "llm.final_norm.weight"}
    ids, margin = moss_decode(kv, t, x, g, "llm.blk.%d", eos, 512)
    text = moss_text(kv, ids, MOSS_SPECIALS + ((151669, "<|audio_bos|>"), (151670, "<|audio_eos|>")))
    return text, [], margin


FAMILIES["moss-transcribe"] = moss_transcribe


# --- MOSS diarisation: 30 s windows through a Whisper-style encoder, merging
# adaptor, time markers among the audio placeholders, the MOSS decoder -----

MOSS_DIARIZE_ASK = ("\u8bf7\u5c06\u97f3\u9891\u8f6c\u5199\u4e3a\u6587\u672c\uff0c\u6bcf\u4e00\u6bb5\u9700\u4ee5"
                    "\u8d77\u59cb\u65f6\u95f4\u6233\u548c\u8bf4\u8bdd\u4eba\u7f16\u53f7\uff08[S01]\u3001[S02]"
                    "\u3001[S03]\u2026\uff09\u5f00\u5934\uff0c\u6b63\u6587\u4e3a\u5bf9\u5e94\u7684\u8bed\u97f3"
                    "\u5185\u5bb9\uff0c\u5e76\u5728\u6bb5\u672b\u6807\u6ce8\u7ed3\u675f\u65f6\u95f4\u6233\uff0c"
                    "\u4ee5\u6e05\u6670\u6807\u660e\u8be5\u6bb5\u8bed\u97f3\u8303\u56f4\u3002")

MOSS_DIARIZE_NAMES = {"attn_norm": "attn_norm.weight", "q": "attn_q", "k": "attn_k", "v": "attn_v", "o": "attn_o",
                      "q_norm": "q_norm.weight", "k_norm": "k_norm.weight", "ffn_norm": "ffn_norm.weight",
                      "gate": "ffn_gate.weight", "up": "ffn_up.weight", "down": "ffn_down.weight"}


def moss_diarize(model, pcm):
    kv, t = rk.read_gguf(model)
    E = "moss_diarize.enc."
    n_mels, d, H, merge = kv[E + "n_mels"], kv[E + "d_model"], kv[E + "n_heads"], kv["moss_diarize.audio_merge_size"]
    S = 30 * 16000
    frames = []
    for start in range(0, len(pcm), S):
        valid = min(len(pcm) - start, S)
        buf = np.zeros(S)
        buf[:valid] = pcm[start:start + valid]
        mel = moss_log_mel(buf, n_mels)
        if mel.shape[0] < 3000:
            mel = np.concatenate([mel, np.zeros((3000 - mel.shape[0], n_mels))], 0)
        x = gelu_erf(conv1d(mel, t["enc.conv1.weight"], t["enc.conv1.bias"], 1))
        x = gelu_erf(conv1d(x, t["enc.conv2.weight"], t["enc.conv2.bias"], 2))
        x = x + t["enc.pos_embed.weight"][:x.shape[0]]
        for layer in range(kv[E + "n_layers"]):
            p = "enc.blk.%d." % layer
            h = rk.layer_norm(x, t[p + "attn_norm.weight"], t[p + "attn_norm.bias"])
            att = rk.attention(rk.linear(h, t[p + "attn_q.weight"], t[p + "attn_q.bias"]),
                               rk.linear(h, t[p + "attn_k.weight"]),
                               rk.linear(h, t[p + "attn_v.weight"], t[p + "attn_v.bias"]), H)
            x = x + rk.linear(att, t[p + "attn_out.weight"], t[p + "attn_out.bias"])
            h = rk.layer_norm(x, t[p + "ffn_norm.weight"], t[p + "ffn_norm.bias"])
            x = x + rk.linear(gelu_erf(rk.linear(h, t[p + "ffn_up.weight"], t[p + "ffn_up.bias"])),
                              t[p + "ffn_down.weight"], t[p + "ffn_down.bias"])
        x = rk.layer_norm(x, t["enc.ln_post.weight"], t["enc.ln_post.bias"])
        keep = 4 * ((valid - 1) // (merge * 320) + 1)
        frames.append(x[:keep])
    x = np.concatenate(frames, 0)
    c = max(1, x.shape[0] // merge)
    rows = np.zeros((c, merge * d))
    for r in range(c):
        got = x[r * merge:(r + 1) * merge].reshape(-1)
        rows[r, :got.shape[0]] = got
    y = rk.linear(swish(rk.linear(rows, t["adaptor.fc1.weight"], t["adaptor.fc1.bias"])), t["adaptor.fc2.weight"],
                  t["adaptor.fc2.bias"])
    audio = rk.layer_norm(y, t["adaptor.norm.weight"], t["adaptor.norm.bias"])
    stage_rows["audio"] = audio

    # The placeholders with the seconds spoken out every M seconds, then the
    # built-in instruction (the session sets none), tokenized over the
    # vocabulary with the loader's special texts.
    specials = MOSS_SPECIALS + ((151669, "<|audio_start|>"), (151670, "<|audio_end|>"), (151671, "<|audio_pad|>"))
    tok = moss_tokenizer(kv, specials)
    A = kv["moss_diarize.audio_token_id"]
    M, rate = kv["moss_diarize.time_marker_every_seconds"], np.float32(kv["moss_diarize.audio_tokens_per_second"])
    step, Z = int(rate * np.float32(M)), int(np.float32(c) / rate)
    digit = {ch: (tok.encode(ch) or [ord(ch)])[0] for ch in "0123456789"}
    section, done = [], 0
    if M >= 1 and step >= 1 and Z >= M:
        for O in range(M, Z + 1, M):
            if done < c:
                n = O // M * step - done
                if n > 0:
                    section += [A] * min(n, c - done)
                    done += min(n, c - done)
            section += [digit[ch] for ch in str(O)]
    section += [A] * (c - done)
    prompt = [151644, 872, 198, 151669] + section + [151670, 198] + tok.encode(MOSS_DIARIZE_ASK) + \
        [151645, 198, 151644, 77091, 198]
    x = t["token_embd.weight"][prompt].copy()
    x[np.array(prompt) == A] = audio
    g = {"keys": "moss_diarize.llm.", "heads": "n_heads", "kv_heads": "n_kv_heads", "layers": "n_layers",
         "eps": "rms_eps", "embed": "token_embd.weight", "output": "output.weight", "final_norm": "output_norm.weight"}
    ids, margin = moss_decode(kv, t, x, g, "blk.%d", 151645, 1024, MOSS_DIARIZE_NAMES)
    return moss_text(kv, ids, specials), [], margin


FAMILIES["moss-diarize"] = moss_diarize


# --- MOSS audio: the MOSS log-mel padded to 3000 frames, 400-frame chunks
# through the stem and encoder with deepstack taps, adapter and tap
# projections, a chat prompt with time markers, taps injected into the
# first decoder layers --------------------------------------------------------


def moss_audio(model, pcm, prompt_text="Transcribe this audio."):
    kv, t = rk.read_gguf(model)
    E, D = "moss_audio.enc.", "moss_audio.deepstack."
    n_mels, d, H = kv[E + "num_mel_bins"], kv[E + "d_model"], kv[E + "encoder_attention_heads"]
    eps = kv[E + "layer_norm_eps"]
    mel = moss_log_mel(pcm, n_mels, drop_last=False)
    if mel.shape[0] < 3000:
        mel = np.concatenate([mel, np.zeros((3000 - mel.shape[0], n_mels))], 0)
    taps = [kv[D + "tap.%d" % u] for u in range(kv[D + "num_taps"])]
    half = d // 2
    inv = np.exp(-np.log(10000.0) / (half - 1) * np.arange(half))
    ang = np.arange(50)[:, None] * inv[None, :]
    pos_table = np.concatenate([np.sin(ang), np.cos(ang)], 1)
    frames, tapped = [], [[] for _ in taps]
    for start in range(0, mel.shape[0], 400):
        v = min(400, mel.shape[0] - start)
        block = np.zeros((n_mels, 400))
        block[:, :v] = mel[start:start + v].T
        x = block[None]
        for i in (1, 2, 3):
            x = gelu_erf(conv2d_s2_pad1(x, t["enc.conv%d.weight" % i], t["enc.conv%d.bias" % i]))
        Cs, Fq, Tq = x.shape
        x = rk.linear(x.transpose(2, 0, 1).reshape(Tq, Cs * Fq), t["enc.stem_proj.weight"], t["enc.stem_proj.bias"])
        x = x + pos_table
        valid = -(-v // 8)
        # Rows over real frames see only real frames; padding rows see all.
        mask = np.zeros((50, 50))
        mask[:valid, valid:] = -np.inf
        for layer in range(kv[E + "encoder_layers"]):
            p = "enc.blk.%d." % layer
            h = rk.layer_norm(x, t[p + "attn_norm.weight"], t[p + "attn_norm.bias"], eps)
            att = rk.attention(rk.linear(h, t[p + "attn.q.weight"], t.get(p + "attn.q.bias")),
                               rk.linear(h, t[p + "attn.k.weight"]),
                               rk.linear(h, t[p + "attn.v.weight"], t.get(p + "attn.v.bias")), H, mask)
            x = x + rk.linear(att, t[p + "attn.o.weight"], t.get(p + "attn.o.bias"))
            h = rk.layer_norm(x, t[p + "ffn_norm.weight"], t[p + "ffn_norm.bias"], eps)
            x = x + rk.linear(gelu_erf(rk.linear(h, t[p + "ffn.fc1.weight"], t[p + "ffn.fc1.bias"])),
                              t[p + "ffn.fc2.weight"], t[p + "ffn.fc2.bias"])
            for u, at in enumerate(taps):
                if at == layer:
                    tapped[u].append(x[:valid])
        frames.append(rk.layer_norm(x, t["enc.norm.weight"], t["enc.norm.bias"], eps)[:valid])
    x = np.concatenate(frames, 0)
    N = x.shape[0]

    def gated(prefix, rows):
        return rk.linear(swish(rk.linear(rows, t[prefix + ".gate.weight"])) * rk.linear(rows, t[prefix + ".up.weight"]),
                         t[prefix + ".down.weight"])

    audio = gated("adapter", x)
    stage_rows["audio"] = audio
    projections = [gated("deepstack.%d" % u, np.concatenate(rows, 0)) for u, rows in enumerate(tapped) if rows]

    P = "moss_audio."
    eos, A = kv[P + "eos_token_id"], kv[P + "audio_token_id"]
    specials = MOSS_SPECIALS + ((151654, "<|AUDIO|>"), (151669, "<|audio_bos|>"), (151670, "<|audio_eos|>"))
    tok = moss_tokenizer(kv, specials)
    # N placeholders with the seconds spoken out every 25 of them, each digit
    # as its character code less 33.
    section, done = [], 0
    S = int(np.float32(N) / np.float32(12.5))
    for sec in range(2, S + 1, 2):
        n = min(sec // 2 * 25, N) - done
        section += [A] * max(n, 0)
        done += max(n, 0)
        section += [ord(ch) - 33 for ch in str(sec)]
    section += [A] * (N - done)
    prompt = [151644] + tok.encode("system\nYou are a helpful assistant.") + [eos] + tok.encode("\n") + [151644] + \
        tok.encode("user\n") + [kv[P + "audio_start_id"]] + section + [kv[P + "audio_end_id"]] + tok.encode("\n") + \
        tok.encode(prompt_text) + [eos] + tok.encode("\n") + [151644] + tok.encode("assistant\n")
    x = t["llm.embed.weight"][prompt].copy()
    at = np.array(prompt) == A
    x[at] = audio
    inject = []
    for u in range(min(kv[D + "num_inject_layers"], len(projections))):
        full = np.zeros_like(x)
        full[at] = projections[u]
        inject.append(full)
    g = {"keys": "moss_audio.llm.", "heads": "num_heads", "kv_heads": "num_kv_heads", "layers": "num_layers",
         "eps": "rms_norm_eps", "embed": "llm.embed.weight", "output": "llm.lm_head.weight",
         "final_norm": "llm.final_norm.weight"}
    ids, margin = moss_decode(kv, t, x, g, "llm.blk.%d", eos, 512, inject=inject)
    return moss_text(kv, ids, specials, loop_fix=False), [], margin


FAMILIES["moss-audio"] = moss_audio

# The passes of the audio-LLM recognisers with fixed prompt ids and their own encoders.
FAMILIES.update({"glm-asr": glm_asr, "gemma4-e2b": gemma4_e2b, "granite-nle": granite_nle})


# --- VibeVoice: two causal convolution encoders, connectors, Qwen2 decoder ---


def vv_causal_conv(x, w, b, s):
    """x: frames x C_in, w: C_out x C_in x K; left padding K - s, right
    padding up to the last whole frame when s > 1."""
    C_out, C_in, K = w.shape
    T = x.shape[0]
    p = max(K - s, 0)
    e = 0
    if s > 1:
        e = max(0, (int(np.ceil((p + T - K) / s + 1)) - 1) * s + K - T - p)
    xp = np.concatenate([np.zeros((p, C_in)), x, np.zeros((e, C_in))], 0)
    n = (xp.shape[0] - K) // s + 1
    y = np.zeros((n, C_out))
    for k in range(K):
        y += xp[k:k + s * (n - 1) + 1:s] @ w[:, :, k].T
    return y + b.reshape(-1) if b is not None else y


def vv_encoder(kv, t, prefix, x):
    """The tokenizer encoder over samples x: frames x output width."""
    g = t.get
    ratios = list(reversed(kv.get("vibevoice.encoder_ratios", [])))
    depths = kv.get("vibevoice.encoder_depths", [])
    h = x[:, None]
    for s in range(kv.get("vibevoice.n_encoder_stages", 7)):
        w = g("%s.ds.%d.0.conv.weight" % (prefix, s))
        if w is not None:
            h = vv_causal_conv(h, w, g("%s.ds.%d.0.conv.bias" % (prefix, s)), 1 if s == 0 else ratios[s - 1])
        for j in range(depths[s] if s < len(depths) else 3):
            p = "%s.s.%d.%d" % (prefix, s, j)
            y = rk.rms_norm(h, g(p + ".norm.weight"), 1e-5)
            dw = g(p + ".dw_conv.weight")
            if dw is not None:
                K = dw.shape[-1]
                yp = np.concatenate([np.zeros((K - 1, y.shape[1])), y], 0)
                y = sum(yp[k:k + y.shape[0]] * dw[:, 0, k] for k in range(K))
                if g(p + ".dw_conv.bias") is not None:
                    y = y + t[p + ".dw_conv.bias"]
            if g(p + ".gamma") is not None:
                y = y * t[p + ".gamma"]
            h = h + y
            y = rk.rms_norm(h, g(p + ".ffn_ln.weight"), 1e-5)
            y = rk.linear(gelu_erf(rk.linear(y, t[p + ".ffn.up.weight"], g(p + ".ffn.up.bias"))),
                          t[p + ".ffn.down.weight"], g(p + ".ffn.down.bias"))
            if g(p + ".ffn_gamma") is not None:
                y = y * t[p + ".ffn_gamma"]
            h = h + y
    if g(prefix + ".norm.weight") is not None:
        h = rk.rms_norm(h, t[prefix + ".norm.weight"], 1e-5)
    if g(prefix + ".head.weight") is not None:
        h = vv_causal_conv(h, t[prefix + ".head.weight"], g(prefix + ".head.bias"), 1)
    return h


def vv_connector(t, prefix, x):
    y = rk.linear(x, t[prefix + ".fc1.weight"], t.get(prefix + ".fc1.bias"))
    y = rk.rms_norm(y, t.get(prefix + ".norm.weight"), 1e-6)
    return rk.linear(y, t[prefix + ".fc2.weight"], t.get(prefix + ".fc2.bias"))


def vv_resample_24k(pcm, rate=16000):
    """Linear interpolation, the last sample repeated at the end."""
    n = len(pcm)
    m = int(n * 24000.0 / rate)
    pos = np.arange(m) * rate / 24000.0
    j0 = np.floor(pos).astype(np.int64)
    j1 = np.minimum(j0 + 1, n - 1)
    frac = (pos - j0).astype(np.float32).astype(np.float64)
    return pcm[j0] * (1.0 - frac) + pcm[j1] * frac


VV_SYSTEM = [151644, 8948, 198, 2610, 525, 264, 10950, 17847, 429, 1356, 55136, 7699, 1946, 1119, 1467, 2550, 304,
             4718, 3561, 13, 151645, 198, 151644, 872, 198]
VV_TEXT_FORM = [6486, 7699, 11, 4486, 1356, 3114, 432, 13]
VV_NAMES = {"layer": "lm.layers.%d.", "attn_norm": "attn_ln.weight", "q": "attn.q_proj.weight",
            "q_bias": "attn.q_proj.bias", "k": "attn.k_proj.weight", "k_bias": "attn.k_proj.bias",
            "v": "attn.v_proj.weight", "v_bias": "attn.v_proj.bias", "o": "attn.o_proj.weight",
            "ffn_norm": "ffn_ln.weight", "gate": "ffn.gate.weight", "up": "ffn.up.weight", "down": "ffn.down.weight",
            "out_norm": "lm.norm.weight", "output": ("lm_head.weight", "lm.tok_emb.weight")}


def vv_json_string(s, i):
    """The string at the quote s[i]: (text, index after the closing quote), or None."""
    if i >= len(s) or s[i] != ord('"'):
        return None
    i += 1
    out = bytearray()
    simple = {ord('"'): b'"', ord('/'): b"/", ord("\\"): b"\\", ord("b"): b"\b", ord("f"): b"\f", ord("n"): b"\n",
              ord("r"): b"\r", ord("t"): b"\t"}

    def hex4(at):
        h = s[at:at + 4]
        if len(h) < 4 or any(c not in b"0123456789abcdefABCDEF" for c in h):
            return None
        return int(h.decode(), 16)

    while i < len(s):
        c = s[i]
        if c == ord('"'):
            return bytes(out), i + 1
        if c != ord("\\"):
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(s):
            return None
        e = s[i + 1]
        i += 2
        if e in simple:
            out += simple[e]
        elif e == ord("u"):
            hi = hex4(i)
            if hi is None:
                return None
            i += 4
            cp = hi
            if 0xD800 <= hi <= 0xDBFF and s[i:i + 2] == b"\\u":
                lo = hex4(i + 2)
                if lo is not None and 0xDC00 <= lo <= 0xDFFF:
                    cp = (hi << 10) + lo - 0x35FDC00
                    i += 6
            out += chr(cp).encode("utf-8", "surrogatepass")
        else:
            out.append(e)
    return None


def vv_number(v):
    """The decimal number at the start of v (strtod), or None."""
    import re
    m = re.match(rb"[ \t\n\v\f\r]*([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)", v)
    return float(m.group(1)) if m else None


def vv_parse_transcript(s):
    """The records of a structured transcript: (start, end, content bytes)."""
    items, i, n = [], 0, len(s)
    while i < n:
        if s[i] != ord("{"):
            i += 1
            continue
        i += 1
        start, end, text, has = -1.0, -1.0, b"", False
        while True:
            while i < n and s[i] <= 0x20:
                i += 1
            if i >= n:
                break
            if s[i] in b",:":
                i += 1
                continue
            if s[i] == ord("}"):
                i += 1
                break
            r = vv_json_string(s, i)
            if r is None:
                return items
            key, i = r[0].lower(), r[1]
            while i < n and (s[i] < 0x21 or s[i] == ord(":")):
                i += 1
            value = b""
            if i < n and s[i] == ord('"'):
                r = vv_json_string(s, i)
                if r is None:
                    return items
                value, i = r
            elif i < n:
                b0 = i
                while i < n and s[i] not in b",}":
                    i += 1
                value = s[b0:i].rstrip(bytes(range(0x21)))
            if key in (b"content", b"text"):
                text, has = value, True
            elif key in (b"start", b"start time", b"starttime"):
                v = vv_number(value) if value else None
                start = v if v is not None else start
            elif key in (b"end", b"end time", b"endtime"):
                v = vv_number(value) if value else None
                end = v if v is not None else end
        if has:
            items.append((start, end, text))
    return items


def vv_non_speech(text):
    t = text.strip(bytes(range(0x21)))
    if len(t) < 2 or t[:1] != b"[" or t[-1:] != b"]":
        return False
    inner = t[1:-1].rstrip(b"." + bytes(range(0x21)))
    return inner.decode("utf-8", "replace").lower() in ("silence", "blank_audio", "blank audio", "no speech",
                                                         "inaudible")


def vibevoice(model, pcm):
    kv, t = rk.read_gguf(model)
    x = vv_resample_24k(pcm)
    n = len(x)
    rms = np.sqrt((x * x).mean())
    x = x * (0.056234132 / (rms + 1e-6))
    peak = np.abs(x).max()
    if peak > 1.0:
        x = x / (peak + 1e-6)
    acoustic, semantic = vv_encoder(kv, t, "at_enc", x), vv_encoder(kv, t, "st_enc", x)
    speech = vv_connector(t, "at_conn", acoustic) + vv_connector(t, "se_conn", semantic)
    T = speech.shape[0]
    seconds = ("%.2f" % (n / 24000.0))
    duration = [15 + int(c) if c.isdigit() else 13 for c in seconds if c.isdigit() or c == "."]
    d_lm = kv["vibevoice.d_lm"]
    user = [198, 1986, 374, 264, 220] + duration + (VV_TEXT_FORM if d_lm <= 2048 else None)
    prompt = VV_SYSTEM + [151646] + [151648] * T + [151647] + user + [151645, 198] + [151644, 77091, 198]
    rows = t["lm.tok_emb.weight"][prompt]
    rows[len(VV_SYSTEM) + 1:len(VV_SYSTEM) + 1 + T] = speech
    dec = MistralDecoder(t, kv["vibevoice.n_lm_layers"], kv["vibevoice.n_heads"], kv["vibevoice.n_kv_heads"],
                         kv["vibevoice.head_dim"], 1e-6, kv.get("vibevoice.rope_theta", 1e6), VV_NAMES)
    margin = Margin()
    limit = max(512, 8 * -(-n // 24000))
    logits, ids, probs = dec(rows), [], []
    while True:
        tok = margin.logits(logits)
        if tok in (151643, 151645):
            break
        ids.append(tok)
        probs.append(float(rk.softmax(logits)[tok]))
        if len(ids) > limit:
            break
        logits = dec(t["lm.tok_emb.weight"][tok][None, :])
    vocab = kv["tokenizer.ggml.tokens"]
    dec_bytes = {c: b for b, c in byte_encoder().items()}

    def piece_bytes(i):
        p = vocab[i] if 0 <= i < len(vocab) else ""
        if len(p.encode()) >= 4 and p.startswith("<|"):
            return b""
        return bytes(dec_bytes[ord(c)] for c in p if ord(c) in dec_bytes)

    pieces = [piece_bytes(i) for i in ids]
    text = b"".join(pieces)
    # The session's segments from the transcript (in 16 kHz centiseconds).
    Dl = int(len(pcm) * 100 / 16000)
    items = vv_parse_transcript(text)
    segments = []
    if not items:
        segments.append((text, 0, Dl, list(range(len(ids)))))
    else:
        starts = np.cumsum([0] + [len(p) for p in pieces])
        cursor = 0
        for start, end, content in items:
            group = []
            if content:
                at = text.find(content, cursor)
                if at < 0:
                    at = text.find(content)
                if at >= 0:
                    group = [j for j in range(len(pieces))
                             if starts[j] < at + len(content) and at < starts[j] + len(pieces[j])]
                    cursor = at + len(content)
            if vv_non_speech(content):
                continue
            body = content.strip(bytes(range(0x21)))
            if not body:
                continue
            t0 = 0 if start < 0 else min(max(int(start * 100 + 0.5), 0), Dl)
            t1 = max(t0, Dl) if end < 0 else max(t0, min(max(int(end * 100 + 0.5), 0), Dl))
            segments.append((body, t0, t1, group))
    out_text, word_probs = "", []
    segment_times.clear()
    for body, t0, t1, group in segments:
        out_text += body.decode("utf-8", "replace")
        segment_times.extend([t0, t1])
        word_probs += words_of([pieces[j].decode("utf-8", "replace") for j in group], [probs[j] for j in group])
    return out_text, word_probs, margin


FAMILIES["vibevoice"] = vibevoice


def main():
    family, model, pcm, out = sys.argv[1], sys.argv[2], rk.read_pcm(sys.argv[3]), sys.argv[4]
    if family not in FAMILIES:
        raise SystemExit("unknown family " + family)
    text, probs, margin = FAMILIES[family](model, pcm)
    with open(out, "w", encoding="utf-8") as f:
        f.write("text " + text.replace("\\", "\\\\").replace("\n", "\\n") + "\n")
        f.write("probs" + "".join(" %.9g" % p for p in probs) + "\n")
        f.write("margin %.9g %.9g\n" % (margin.gap, margin.scale))
        if segment_times:
            f.write("times" + "".join(" %d" % v for v in segment_times) + "\n")
    for name, rows in stage_rows.items():
        rows.astype(np.float32).tofile(os.path.join(os.path.dirname(out), name + ".f32"))


if __name__ == "__main__":
    main()
