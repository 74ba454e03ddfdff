#!/usr/bin/python3
# Independent numpy passes of the KV-cache synthesis loaders' host copies.
#   mt19937 SEED N OUT      the first N raw 32-bit outputs of the Mersenne Twister seeded with SEED
#   sqrt SRC OUT            element-wise square root of F32 values
#   dequant_q8_0 N SRC OUT  N values of Q8_0 blocks (F16 scale, 32 int8) -> F32 values
#   xorshift_normal SEED N OUT  N standard-normal F32 values by Box-Muller over xorshift64* draws
#   tconv K C_OUT C_IN SRC OUT  kernel in ggml order [K, C_out, C_in] -> [C_in, K * C_out]
import sys

import numpy as np


def main():
    op = sys.argv[1]
    if op == "mt19937":
        seed, n = int(sys.argv[2]), int(sys.argv[3])
        # The legacy seeding of an integer is the standard init_genrand rule.
        rs = np.random.RandomState(seed)
        raw = rs._bit_generator.random_raw(n).astype(np.uint32)
        raw.tofile(sys.argv[4])
    elif op == "sqrt":
        v = np.fromfile(sys.argv[2], dtype=np.float32)
        np.sqrt(v).astype(np.float32).tofile(sys.argv[3])
    elif op == "dequant_q8_0":
        n = int(sys.argv[2])
        raw = np.fromfile(sys.argv[3], dtype=np.uint8)
        blocks = raw.reshape(n // 32, 34)
        scale = blocks[:, :2].copy().view(np.float16).astype(np.float32)
        q = blocks[:, 2:].copy().view(np.int8).astype(np.float32)
        (q * scale).reshape(-1).astype(np.float32).tofile(sys.argv[4])
    elif op == "xorshift_normal":
        x, n = int(sys.argv[2], 0), int(sys.argv[3])
        mask = (1 << 64) - 1

        def draw():
            nonlocal x
            x ^= x >> 12
            x ^= (x << 25) & mask
            x ^= x >> 27
            return np.float32((x * 0x2545F4914F6CDD1D & mask) >> 11) * np.float32(2.0 ** -53)

        out = np.zeros(n, dtype=np.float32)
        for i in range(n):
            u1, u2 = draw(), draw()
            r = np.sqrt(np.float32(-2.0) * np.log(np.maximum(u1, np.float32(1e-7))))
            out[i] = np.float32(r * np.cos(np.float32(2.0 * np.pi) * u2))
        out.tofile(sys.argv[4])
    elif op == "tconv":
        k, c_out, c_in = (int(a) for a in sys.argv[2:5])
        w = np.fromfile(sys.argv[5], dtype=np.float32).reshape(c_in, c_out, k)  # W[c_in][c_out][k]
        out = np.transpose(w, (1, 2, 0)).reshape(c_out * k, c_in)  # row o * K + t, column c_in
        out.astype(np.float32).tofile(sys.argv[6])
    else:
        sys.exit("unknown op " + op)


if __name__ == "__main__":
    main()
