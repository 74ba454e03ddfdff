#!/usr/bin/python3
"""Independent numpy passes for the music loaders' front ends.

  fft IN OUT                         complex FFT of IN (interleaved re, im float32)
  htkmel N_MELS N_FREQS SR LO HI OUT dense [n_mels][n_freqs] HTK triangles on the mel axis
  cqt SR FMIN N_BINS BPO SCALE OUT   normalised Hann-weighted CQT kernels (re, im per bin)
  crepe DIR OUT                      the CREPE network on DIR/frames.f32 (see crepe())
Outputs are raw float32 files.
"""
import sys
import numpy as np


def fft(src, out):
    v = np.fromfile(src, dtype=np.float32).astype(np.float64)
    z = v[0::2] + 1j * v[1::2]
    f = np.fft.fft(z)
    r = np.empty(2 * len(f))
    r[0::2] = f.real
    r[1::2] = f.imag
    r.astype(np.float32).tofile(out)


def mel(f):
    return 1127.0 * np.log1p(np.asarray(f, dtype=np.float64) / 700.0)


def htkmel(n_mels, n_freqs, sr, lo, hi, out):
    bins = np.arange(n_freqs, dtype=np.float64) * (sr / 2.0) / (n_freqs - 1)
    m = mel(bins)
    edges = np.linspace(mel(lo), mel(hi), n_mels + 2)
    w = np.zeros((n_mels, n_freqs))
    for i in range(n_mels):
        up = (m - edges[i]) / (edges[i + 1] - edges[i])
        down = (edges[i + 2] - m) / (edges[i + 2] - edges[i + 1])
        w[i] = np.maximum(0.0, np.minimum(up, down))
    w[:, 0] = 0.0
    w.astype(np.float32).tofile(out)


def cqt(sr, fmin, n_bins, bpo, scale, out):
    q = scale / (2.0 ** (1.0 / bpo) - 1.0)
    parts = []
    for i in range(n_bins):
        f = float(np.float32(fmin) * np.float32(2.0) ** np.float32(i / bpo))
        n = int(np.ceil(q * sr / f))
        j = np.arange(n, dtype=np.float64)
        w = 0.5 - 0.5 * np.cos(2.0 * np.pi * j / n)
        k = w * np.exp(2j * np.pi * f * j / sr)
        k = k * (np.sqrt(n) / np.sum(np.abs(k)))
        parts.append(np.array([n], dtype=np.float64))
        parts.append(k.real)
        parts.append(k.imag)
    np.concatenate(parts).astype(np.float32).tofile(out)


def crepe(src, out):
    """src holds shapes.txt (name ne0 ne1 ne2 per line) and one NAME.f32 per tensor."""
    import os
    shapes = {}
    for line in open(os.path.join(src, "shapes.txt")):
        f = line.split()
        shapes[f[0]] = [int(v) for v in f[1:]]

    def t(name):
        v = np.fromfile(os.path.join(src, name + ".f32"), dtype=np.float32).astype(np.float64)
        return v.reshape(list(reversed(shapes[name])))

    geometry = [(4, 254, 254)] + [(1, 31, 32)] * 5
    frames = t("frames")  # (batch, 1, window)
    acts = []
    for frame in frames:
        x = frame  # (channels, time)
        for i, (stride, before, after) in enumerate(geometry):
            name = "conv%d" % (i + 1)
            w = t(name + ".weight")  # (out, in, k)
            k = w.shape[2]
            xp = np.pad(x, ((0, 0), (before, after)))
            windows = np.lib.stride_tricks.sliding_window_view(xp, k, axis=1)[:, ::stride, :]
            y = np.einsum("ock,cpk->op", w, windows)
            y = y + t(name + ".bias").reshape(-1, 1)
            y = np.maximum(y, 0.0)
            y = y * t(name + "_BN.scale").reshape(-1, 1) + t(name + "_BN.offset").reshape(-1, 1)
            half = y.shape[1] // 2
            x = y[:, :2 * half].reshape(y.shape[0], half, 2).max(axis=2)
        feat = x.T.reshape(-1)
        z = t("classifier.weight") @ feat + t("classifier.bias").reshape(-1)
        acts.append(1.0 / (1.0 + np.exp(-z)))
    np.array(acts).astype(np.float32).tofile(out)


def melfb(sr, n_fft, n_mels, fmin, fmax, out):
    """HTK triangles in Hz between mel-spaced points (2595 log10), no area norm."""
    to_mel = lambda f: 2595.0 * np.log10(1.0 + np.asarray(f, dtype=np.float64) / 700.0)
    from_mel = lambda m: 700.0 * (10.0 ** (np.asarray(m) / 2595.0) - 1.0)
    pts = from_mel(np.linspace(to_mel(fmin), to_mel(fmax), n_mels + 2))
    fk = sr * np.arange(n_fft // 2 + 1, dtype=np.float64) / n_fft
    w = np.zeros((n_mels, len(fk)))
    for m in range(n_mels):
        l, c, r = pts[m], pts[m + 1], pts[m + 2]
        w[m] = np.maximum(0.0, np.minimum((fk - l) / (c - l), (r - fk) / (r - c)))
    w.astype(np.float32).tofile(out)


def main():
    cmd = sys.argv[1]
    a = sys.argv[2:]
    if cmd == "fft":
        fft(a[0], a[1])
    elif cmd == "htkmel":
        htkmel(int(a[0]), int(a[1]), float(a[2]), float(a[3]), float(a[4]), a[5])
    elif cmd == "melfb":
        melfb(float(a[0]), int(a[1]), int(a[2]), float(a[3]), float(a[4]), a[5])
    elif cmd == "crepe":
        crepe(a[0], a[1])
    elif cmd == "cqt":
        cqt(float(a[0]), float(a[1]), int(a[2]), int(a[3]), float(a[4]), a[5])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
