#!/usr/bin/python3
"""Independent numpy passes for the music loaders' front ends.

  fft IN OUT                         complex FFT of IN (interleaved re, im float32)
  htkmel N_MELS N_FREQS SR LO HI OUT dense [n_mels][n_freqs] HTK triangles on the mel axis
  cqt SR FMIN N_BINS BPO SCALE OUT   normalised Hann-weighted CQT kernels (re, im per bin)
  melfb SR N_FFT N_MELS FMIN FMAX OUT HTK filterbank [n_mels][n_fft/2+1], area-free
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


def main():
    cmd = sys.argv[1]
    a = sys.argv[2:]
    if cmd == "fft":
        fft(a[0], a[1])
    elif cmd == "htkmel":
        htkmel(int(a[0]), int(a[1]), float(a[2]), float(a[3]), float(a[4]), a[5])
    elif cmd == "cqt":
        cqt(float(a[0]), float(a[1]), int(a[2]), int(a[3]), float(a[4]), a[5])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
