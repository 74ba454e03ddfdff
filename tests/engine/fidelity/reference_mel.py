#!/usr/bin/python3
"""Numpy log-mel spectrogram of the Whisper family, from the model file's own
filterbank.

    reference_mel.py MODEL PCM OUT

MODEL is the engine's "lmgg" model file (the filterbank follows the magic and
the eleven header fields); PCM the input as float32 samples at 16 kHz; OUT
receives the normalised spectrogram as float32, band-major n_mel x frames.
float64 throughout, numpy's real FFT; no part of the engine is used.
"""
import struct
import sys

import numpy as np

N_FFT, HOP, PAD = 400, 160, 30 * 16000


def log_mel(filters, x):
    """The normalised spectrogram of samples x (float64) under filters
    (n_mel x n_fft), band-major n_mel x frames, the 30 s of padding included."""
    n_mel = filters.shape[0]
    n_fft = filters.shape[1]
    n = len(x)
    assert n > 200, "the reflection needs 201 samples"
    padded = np.zeros(n + PAD + N_FFT)
    padded[:200] = x[200:0:-1]
    padded[200:200 + n] = x
    frames = (n + PAD) // HOP
    computed = min(frames, (n + 200) // HOP + 1)
    # Periodic Hann window; samples past the input and its reflection are zero.
    window = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(N_FFT) / N_FFT))
    starts = np.arange(computed) * HOP
    idx = starts[:, None] + np.arange(N_FFT)[None, :]
    segs = padded[idx] * window
    segs[idx >= n + 200] = 0.0
    power = np.abs(np.fft.rfft(segs, axis=1)[:, :n_fft]) ** 2  # frames x n_fft
    mel = np.full((n_mel, frames), -10.0)
    mel[:, :computed] = np.log10(np.maximum(filters @ power.T, 1e-10))
    mel = np.maximum(mel, mel.max() - 8.0)
    return (mel + 4.0) / 4.0


def main():
    data = open(sys.argv[1], "rb").read()
    n_mel, n_fft = struct.unpack_from("<ii", data, 4 + 11 * 4)
    filters = np.frombuffer(data, dtype="<f4", count=n_mel * n_fft, offset=4 + 13 * 4).astype(np.float64)
    filters = filters.reshape(n_mel, n_fft)
    x = np.fromfile(sys.argv[2], dtype="<f4").astype(np.float64)
    log_mel(filters, x).astype("<f4").tofile(sys.argv[3])


if __name__ == "__main__":
    main()
