#!/usr/bin/python3
# Independent numpy passes of the loader frame's weight preparations.
#   upsample K C_OUT C_IN SRC OUT   source in ggml order [K, C_out, C_in]
#   weight_norm N_OUT G V OUT       v with N_OUT rows, g one value per row
#   snake CHANNELS LOG X ALPHA OUT  x channel-major, LOG 1: alpha is log-scale
import sys

import numpy as np


def load(p):
    return np.fromfile(p, dtype=np.float32)


def main():
    op = sys.argv[1]
    if op == "upsample":
        k, c_out, c_in = (int(a) for a in sys.argv[2:5])
        # ggml's fastest dimension is K: as a C array the shape is [C_in, C_out, K].
        src = load(sys.argv[5]).reshape(c_in, c_out, k)
        # Output rows (o, t), columns c: element (o * K + t) * C_in + c.
        out = np.transpose(src, (1, 2, 0)).reshape(c_out * k, c_in)
        out.astype(np.float32).tofile(sys.argv[6])
    elif op == "weight_norm":
        n_out = int(sys.argv[2])
        g = load(sys.argv[3]).astype(np.float64)
        v = load(sys.argv[4]).astype(np.float64).reshape(n_out, -1)
        norm = np.linalg.norm(v, axis=1, keepdims=True)
        with np.errstate(invalid="ignore", divide="ignore"):
            w = np.where(norm > 0, g.reshape(-1, 1) * v / norm, 0.0)
        w.astype(np.float32).tofile(sys.argv[5])
    elif op == "snake":
        ch = int(sys.argv[2])
        log_scale = sys.argv[3] == "1"
        x = load(sys.argv[4]).astype(np.float64).reshape(ch, -1)
        a = load(sys.argv[5]).astype(np.float64).reshape(ch, 1)
        if log_scale:
            a = np.exp(a)
        y = x + np.sin(a * x) ** 2 / (a + 1e-9)
        y.astype(np.float32).tofile(sys.argv[6])
    else:
        sys.exit("unknown op " + op)


if __name__ == "__main__":
    main()
