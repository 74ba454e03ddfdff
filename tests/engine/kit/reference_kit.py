"""Numpy pieces the engine's end-to-end references share: a reader of the
GGUF files the tests write, the Kaldi filterbank, low-frame-rate stacking,
the sinusoidal input table, layer norm, attention and the greedy helpers.

Everything computes in float64 from the float32 values the file holds, so a
reference is a rounding-free statement of what the model computes; the
tests bound the engine's single-precision distance from it. The passes of
each family import this file (sys.path) and keep only what differs.
"""
import struct

import numpy as np


def read_gguf(path):
    """(keys, tensors): tensors in numpy order (the reverse of ggml's), float64."""
    data = open(path, "rb").read()
    at = [4]

    def take(fmt):
        v = struct.unpack_from("<" + fmt, data, at[0])
        at[0] += struct.calcsize("<" + fmt)
        return v[0]

    def string():
        n = take("Q")
        s = data[at[0]:at[0] + n].decode("utf-8")
        at[0] += n
        return s

    scalar = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(t):
        if t in scalar:
            return take(scalar[t])
        if t == 8:
            return string()
        et = take("I")
        n = take("Q")
        return [value(et) for _ in range(n)]

    take("I")
    n_tensors = take("Q")
    n_kv = take("Q")
    kv = {}
    for _ in range(n_kv):
        k = string()
        kv[k] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = string()
        nd = take("I")
        dims = [take("Q") for _ in range(nd)]
        infos.append((name, dims, take("I"), take("Q")))
    align = kv.get("general.alignment", 32)
    base = (at[0] + align - 1) // align * align
    tensors = {}
    for name, dims, t, off in infos:
        n = int(np.prod(dims))
        if t == 0:
            a = np.frombuffer(data, np.float32, n, base + off)
        elif t == 1:
            a = np.frombuffer(data, np.float16, n, base + off).astype(np.float32)
        else:
            raise SystemExit("unsupported tensor type %d in %s" % (t, name))
        tensors[name] = a.astype(np.float64).reshape(list(reversed(dims)))
    return kv, tensors


def read_pcm(path):
    return np.fromfile(path, dtype=np.float32).astype(np.float64)


# --- front ends -----------------------------------------------------------


def kaldi_mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def kaldi_fbank(pcm, sr=16000, n_mels=80, frame_ms=25, shift_ms=10, low=20.0, high=0.0, preemph=0.97,
                hamming=True, floor=1.1920929e-07):
    """Kaldi's fbank without dither: int16 scale, snipped edges, DC removal,
    pre-emphasis, window, power spectrum, mel-domain triangles (the Nyquist
    bin unused), natural log with a floor. Frames x n_mels."""
    L = sr * frame_ms // 1000
    H = sr * shift_ms // 1000
    if len(pcm) < L:
        return np.zeros((0, n_mels))
    n_fft = 1
    while n_fft < L:
        n_fft *= 2
    n_frames = 1 + (len(pcm) - L) // H
    x = pcm * 32768.0
    i = np.arange(L)
    if hamming:
        win = 0.54 - 0.46 * np.cos(2.0 * np.pi * i / (L - 1))
    else:
        win = (0.5 - 0.5 * np.cos(2.0 * np.pi * i / (L - 1))) ** 0.85
    hi = high if high > 0.0 else sr / 2.0 + high
    ml, mh = kaldi_mel(low), kaldi_mel(hi)
    delta = (mh - ml) / (n_mels + 1)
    bins = kaldi_mel(sr * np.arange(n_fft // 2) / n_fft)
    banks = np.zeros((n_mels, n_fft // 2 + 1))
    for m in range(n_mels):
        left, centre, right = ml + m * delta, ml + (m + 1) * delta, ml + (m + 2) * delta
        up = (bins > left) & (bins <= centre)
        down = (bins > centre) & (bins < right)
        banks[m, :n_fft // 2][up] = (bins[up] - left) / (centre - left)
        banks[m, :n_fft // 2][down] = (right - bins[down]) / (right - centre)
    idx = np.arange(n_frames)[:, None] * H + i[None, :]
    f = x[idx]
    f = f - f.mean(axis=1, keepdims=True)
    if preemph > 0.0:
        f = np.concatenate([f[:, :1] * (1.0 - preemph), f[:, 1:] - preemph * f[:, :-1]], axis=1)
    spec = np.abs(np.fft.rfft(f * win, n_fft, axis=1)) ** 2
    out = np.log(np.maximum(spec @ banks.T, floor))
    return out


def lfr(frames, m, n):
    """Low-frame-rate rows: every n frames, m frames side by side, the first
    frame repeated (m-1)//2 times in front and the last as often as needed."""
    T = frames.shape[0]
    rows = (T + n - 1) // n
    left = (m - 1) // 2
    need = m + n * (rows - 1)
    padded = np.concatenate([np.repeat(frames[:1], left, 0), frames], 0)
    if need > padded.shape[0]:
        padded = np.concatenate([padded, np.repeat(frames[-1:], need - padded.shape[0], 0)], 0)
    return np.stack([padded[i * n:i * n + m].reshape(-1) for i in range(rows)])


def sinusoids_from_one(d, rows):
    """Row t: sin((t+1) w_i) then cos((t+1) w_i), w_i = 10000^(-i/(d/2-1))."""
    half = d // 2
    inv = np.exp(-np.log(10000.0) * np.arange(half) / (half - 1))
    ang = np.arange(1, rows + 1)[:, None] * inv[None, :]
    pe = np.zeros((rows, d))
    pe[:, :half] = np.sin(ang)
    pe[:, half:2 * half] = np.cos(ang)
    return pe


# --- layers ---------------------------------------------------------------


def layer_norm(x, w, b, eps=1e-5):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    y = (x - m) / np.sqrt(v + eps)
    if w is not None:
        y = y * w.reshape(-1)
    if b is not None:
        y = y + b.reshape(-1)
    return y


def rms_norm(x, w, eps=1e-6):
    y = x / np.sqrt((x * x).mean(-1, keepdims=True) + eps)
    return y * w.reshape(-1) if w is not None else y


def linear(x, w, b=None):
    """x (rows x in) times w (out x in, numpy order of a ggml [in, out])."""
    y = x @ w.T
    return y + b.reshape(-1) if b is not None else y


def softmax(x, axis=-1):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def attention(q, k, v, heads, mask=None):
    """Multi-head attention of q (Tq x d) over k, v (Tk x d), scale
    1/sqrt(head); mask (Tq x Tk) of 0 and -inf added to the scores."""
    d = q.shape[1]
    hd = d // heads
    out = np.zeros((q.shape[0], v.shape[1]))
    vd = v.shape[1] // heads
    for h in range(heads):
        s = q[:, h * hd:(h + 1) * hd] @ k[:, h * hd:(h + 1) * hd].T / np.sqrt(hd)
        if mask is not None:
            s = s + mask
        out[:, h * vd:(h + 1) * vd] = softmax(s) @ v[:, h * vd:(h + 1) * vd]
    return out


def depthwise_centred(x, w):
    """Per channel c: y[t][c] = sum_j w[c][j] x[t + j - (K-1)/2][c], zero outside (x: T x d, w: d x K)."""
    T, d = x.shape
    K = w.shape[-1]
    w = w.reshape(d, K)
    pad = (K - 1) // 2
    xp = np.concatenate([np.zeros((pad, d)), x, np.zeros((K - 1 - pad, d))], 0)
    y = np.zeros_like(x)
    for j in range(K):
        y += xp[j:j + T] * w[:, j]
    return y


# --- greedy rules ---------------------------------------------------------


def argmax_margin(row):
    """(id, gap to the runner-up, scale of the row): the lowest id wins a tie."""
    order = np.argsort(-row, kind="stable")
    return int(order[0]), float(row[order[0]] - row[order[1]]), float(np.abs(row).max())


def ctc_greedy(ids, blank):
    out = []
    prev = None
    for i in ids:
        if i != prev and i != blank:
            out.append(i)
        prev = i
    return out


# --- text clean-up --------------------------------------------------------


def keep_indices(items, max_n=16):
    """The items that survive the n-gram loop fix: passes for n = max_n down
    to 1, each dropping a block that would make more than 2 back-to-back
    copies of an n-gram (more than 3 of a single item)."""
    idx = list(range(len(items)))
    for n in range(max_n, 0, -1):
        limit = 3 if n == 1 else 2
        out, i = [], 0
        while i < len(idx):
            if len(out) >= n and len(idx) - i >= n and \
                    [items[j] for j in idx[i:i + n]] == [items[j] for j in out[-n:]]:
                block = [items[j] for j in out[-n:]]
                copies = 1
                while len(out) >= (copies + 1) * n and \
                        [items[j] for j in out[len(out) - (copies + 1) * n:len(out) - copies * n]] == block:
                    copies += 1
                if copies >= limit:
                    i += n
                    continue
            out.append(idx[i])
            i += 1
        idx = out
    return idx


def _cjk(cp):
    return any(a <= cp <= b for a, b in ((0x3000, 0x303F), (0x3040, 0x30FF), (0x3400, 0x4DBF), (0x4E00, 0x9FFF),
                                          (0xF900, 0xFAFF), (0xFF01, 0xFF9F), (0x20000, 0x2A6DF)))


def remove_word_loops(text, max_n=16):
    """Words split at white space, loops dropped, CJK words fixed character
    by character, joined with single spaces."""
    words = text.split()
    out = []
    for i in keep_indices(words, max_n):
        w = words[i]
        if len(w) >= 8 and sum(_cjk(ord(c)) for c in w) >= 0.6 * len(w):
            w = "".join(w[j] for j in keep_indices(list(w), 8))
        out.append(w)
    return " ".join(out)
