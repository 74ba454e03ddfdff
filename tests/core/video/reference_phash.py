"""The 64-bit perceptual hash of packed BGR frames, from its definition: a
32 x 32 grid of lumas sampled at floor(h*i/32), floor(w*j/32), the 8 x 8
low-frequency cosine coefficients (no normalisation), and bit 8u+v set when
its coefficient is above the 32nd smallest of the 63 values other than
D[0][0]. Arguments: a raw file, width, height; prints the hash in decimal."""
import sys

import numpy as np

raw = open(sys.argv[1], "rb").read()
w, h = int(sys.argv[2]), int(sys.argv[3])
px = np.frombuffer(raw, dtype=np.uint8).reshape(h, w, 3).astype(np.float64)
rows = [h * i // 32 for i in range(32)]
cols = [w * j // 32 for j in range(32)]
grid = np.array([[0.299 * px[r, c, 2] + 0.587 * px[r, c, 1] + 0.114 * px[r, c, 0] for c in cols] for r in rows])
x = np.arange(32)
C = np.array([np.cos(np.pi * u * (2 * x + 1) / 64.0) for u in range(8)])
D = C @ grid @ C.T
rest = sorted(D.flatten()[1:])
m = rest[31]
value = 0
for u in range(8):
    for v in range(8):
        if D[u, v] > m:
            value |= 1 << (8 * u + v)
print(value)
