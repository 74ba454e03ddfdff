#!/usr/bin/python3
"""WeMM's picture preparation as its published pipeline does it, in numpy:
qwen-vl-utils' fetch_image (an RGBA picture pasted on white through its
alpha, any other picture converted to RGB with its transparency dropped,
smart_resize to whole 32-pixel tokens within 4 ... 16384 tokens, PIL's
default resize) and then Qwen's image processor (its own smart_resize
within 65,536 ... 16,777,216 pixels, PIL bicubic). PIL's bicubic filter on
8-bit pictures: a = -0.5, the support widened by the scale when shrinking,
taps from (int)(centre -/+ support + 0.5), weights normalised and held in
22-bit fixed point, the horizontal pass first, each pass rounded and clamped
to 8 bits; a size left as it is takes no pass. The upper bound is the
library's (max_tokens), as a caller passes max_pixels to the reader.

    wemm_picture_reference.py OUT SIDE MAX_TOKENS NAME:WIDTH:HEIGHT:KIND ...

writes OUT/NAME.png (KIND: rgb, rgba, grey, grey_alpha, palette with a
transparent entry) and OUT/NAME.want (the prepared pixels, RGB rows) with
OUT/NAME.size ("height width"), or OUT/NAME.refused for a picture the
pipeline refuses.
"""
import math
import os
import struct
import sys
import zlib

import numpy as np

PRECISION_BITS = 22
MAX_RATIO = 200
READER_MIN_TOKENS = 4
PROCESSOR_MIN_PIXELS_PER_TOKEN = 65536 / (32 * 32)  # the processor's bound, in tokens of the published side


def smart_resize_reader(height, width, factor, min_pixels, max_pixels):
    """qwen-vl-utils' smart_resize."""
    if max(height, width) / min(height, width) > MAX_RATIO:
        raise ValueError("aspect")
    h_bar = max(factor, round(height / factor) * factor)
    w_bar = max(factor, round(width / factor) * factor)
    if h_bar * w_bar > max_pixels:
        beta = math.sqrt((height * width) / max_pixels)
        h_bar = math.floor(height / beta / factor) * factor
        w_bar = math.floor(width / beta / factor) * factor
    elif h_bar * w_bar < min_pixels:
        beta = math.sqrt(min_pixels / (height * width))
        h_bar = math.ceil(height * beta / factor) * factor
        w_bar = math.ceil(width * beta / factor) * factor
    return h_bar, w_bar


def smart_resize_processor(height, width, factor, min_pixels, max_pixels):
    """The image processor's smart_resize."""
    if max(height, width) / min(height, width) > MAX_RATIO:
        raise ValueError("aspect")
    h_bar = round(height / factor) * factor
    w_bar = round(width / factor) * factor
    if h_bar * w_bar > max_pixels:
        beta = math.sqrt((height * width) / max_pixels)
        h_bar = max(factor, math.floor(height / beta / factor) * factor)
        w_bar = max(factor, math.floor(width / beta / factor) * factor)
    elif h_bar * w_bar < min_pixels:
        beta = math.sqrt(min_pixels / (height * width))
        h_bar = math.ceil(height * beta / factor) * factor
        w_bar = math.ceil(width * beta / factor) * factor
    return h_bar, w_bar


def cubic(x):
    a = -0.5
    x = np.abs(x)
    return np.where(x < 1.0, ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0,
                    np.where(x < 2.0, (((x - 5.0) * x + 8.0) * x - 4.0) * a, 0.0))


def taps(n_in, n_out):
    """Every output sample's first input sample and fixed-point weights
    (n_out x taps, zero past an output's own taps)."""
    scale = n_in / n_out
    fs = max(scale, 1.0)
    support = 2.0 * fs
    ksize = int(math.ceil(support)) * 2 + 1
    first = np.zeros(n_out, dtype=np.int64)
    weights = np.zeros((n_out, ksize), dtype=np.int64)
    for o in range(n_out):
        centre = (o + 0.5) * scale
        lo = max(int(centre - support + 0.5), 0)
        hi = min(int(centre + support + 0.5), n_in)
        k = cubic((np.arange(lo, hi) - centre + 0.5) * (1.0 / fs))
        if k.sum() != 0.0:
            k = k / k.sum()
        k = k * (1 << PRECISION_BITS)
        first[o] = lo
        weights[o, :hi - lo] = np.where(k < 0, np.trunc(k - 0.5), np.trunc(k + 0.5)).astype(np.int64)
    return first, weights


def one_pass(n_out, x):
    """x: (n_in, ...) uint8 resampled along its first axis."""
    first, weights = taps(x.shape[0], n_out)
    acc = np.full((n_out,) + x.shape[1:], 1 << (PRECISION_BITS - 1), dtype=np.int64)
    for j in range(weights.shape[1]):
        rows = np.minimum(first + j, x.shape[0] - 1)
        acc += weights[:, j].reshape((-1,) + (1,) * (x.ndim - 1)) * x[rows].astype(np.int64)
    return np.clip(acc >> PRECISION_BITS, 0, 255).astype(np.uint8)


def resize(img, height, width):
    """PIL's Image.resize((width, height), BICUBIC) of an 8-bit RGB array."""
    h, w, _ = img.shape
    out = img
    if width != w:
        out = one_pass(width, out.transpose(1, 0, 2)).transpose(1, 0, 2)
    if height != h:
        out = one_pass(height, out)
    return out


def to_rgb(pixels, alpha, kind):
    """fetch_image's to_rgb: RGBA pasted on white through its alpha; every
    other mode converted to RGB, its transparency dropped."""
    if kind != "rgba":
        return pixels
    a = alpha.astype(np.float64)[..., None]
    return np.floor((255.0 * (255.0 - a) + pixels * a) / 255.0 + 0.5).astype(np.uint8)


def prepare(rgb, side, max_tokens):
    """The reader's and the processor's resizes of an RGB picture."""
    h, w, _ = rgb.shape
    h1, w1 = smart_resize_reader(h, w, side, READER_MIN_TOKENS * side * side, max_tokens * side * side)
    rgb = resize(rgb, h1, w1)
    h2, w2 = smart_resize_processor(h1, w1, side, PROCESSOR_MIN_PIXELS_PER_TOKEN * side * side,
                                    max_tokens * side * side)
    return resize(rgb, h2, w2)


def picture(width, height, kind, seed):
    """A gradient with noise and a sharp edge (so that every filter tap
    counts), with an alpha ramp where the kind has one; (RGB values, alpha,
    palette indices or None)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([x * 255.0 / max(width - 1, 1), y * 255.0 / max(height - 1, 1),
                     np.where((x // 7 + y // 5) % 2 == 0, 40.0, 220.0)], -1)
    rgb = np.clip(base + rng.normal(0, 30, base.shape), 0, 255).astype(np.uint8)
    alpha = np.clip((x + y) * 255.0 / max(width + height - 2, 1) + rng.normal(0, 20, (height, width)),
                    0, 255).astype(np.uint8)
    if kind in ("grey", "grey_alpha"):
        rgb = np.repeat(rgb[..., :1], 3, axis=2)
    index = None
    if kind == "palette":
        table = rng.integers(0, 256, (16, 3)).astype(np.uint8)
        entries = rng.integers(0, 16, (height, width)).astype(np.uint8)
        rgb = table[entries]
        alpha = np.where(entries == 3, 0, 255).astype(np.uint8)
        index = (entries, table)
    return rgb, alpha, index


def write_png(path, rgb, alpha, index, kind):
    height, width, _ = rgb.shape
    if kind == "rgb":
        ct, rows = 2, rgb
    elif kind == "rgba":
        ct, rows = 6, np.concatenate([rgb, alpha[..., None]], 2)
    elif kind == "grey":
        ct, rows = 0, rgb[..., :1]
    elif kind == "grey_alpha":
        ct, rows = 4, np.concatenate([rgb[..., :1], alpha[..., None]], 2)
    else:
        ct, rows = 3, index[0][..., None]
    raw = b"".join(b"\x00" + rows[r].tobytes() for r in range(height))

    def chunk(name, data):
        return struct.pack(">I", len(data)) + name + data + struct.pack(">I", zlib.crc32(name + data) & 0xFFFFFFFF)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, ct, 0, 0, 0))
    if kind == "palette":
        out += chunk(b"PLTE", index[1].tobytes()) + chunk(b"tRNS", bytes([255, 255, 255, 0]))
    out += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(out)


def main(argv):
    out, side, max_tokens = argv[0], int(argv[1]), int(argv[2])
    os.makedirs(out, exist_ok=True)
    for seed, case in enumerate(argv[3:]):
        name, width, height, kind = case.split(":")
        rgb, alpha, index = picture(int(width), int(height), kind, seed)
        write_png(os.path.join(out, name + ".png"), rgb, alpha, index, kind)
        try:
            ready = prepare(to_rgb(rgb, alpha, kind), side, max_tokens)
        except ValueError:
            open(os.path.join(out, name + ".refused"), "w").close()
            continue
        ready.tofile(os.path.join(out, name + ".want"))
        with open(os.path.join(out, name + ".size"), "w") as f:
            f.write(f"{ready.shape[0]} {ready.shape[1]}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
