#include "core/kernels/conv2d.h"

#include <cblas.h>

#if defined(__x86_64__)
#include "core/kernels/intrinsics.h"
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/kernels/gemm.h"
#include "core/kernels/simd_math.h"
#include "ggml.h"

namespace orvikasr {

namespace core_conv2d {
namespace {

// Below this many taps per output (IC x KH x KW) a dot product is too short
// to pay for itself; the outer-product form streams whole output rows.
constexpr int64_t kShortPatch = 32;

// Output positions per tile of the direct form, about: whole output rows,
// or blocks of kTilePositions / 2 columns of one row where a row holds more
// (a 1-D convolution's one row of outputs), so that such a row is cut into
// tiles for every thread, not one.
constexpr int64_t kTilePositions = 256;

// Parameter words of the direct node (after ggml's 24-byte custom-op
// record): strides, paddings, dilations, the epilogue flag; then the work
// queue.
constexpr int kGeomWord = 6;
constexpr int kNextWord = 12;
constexpr int kDoneWord = 13;
constexpr int kChannelsFirstWord = 14;  // 1: dst is [OC, OW, OH, N]
constexpr int kReluWord = 15;           // 1: the bias's epilogue is ReLU, not the erf-GELU

// The panel's positions' source rows and columns before a tap's offsets
// (a position past the tile's reads as zero: a row far outside the image).
struct PanelSources {
  int64_t sy[core_gemm::kPanelCols];
  int64_t sx[core_gemm::kPanelCols];
};

#if defined(__x86_64__)

using core_simd_math::lanes_between;

// Columns at .. at + 15 of a row of iw values, zero outside the row: the
// masked-off lanes touch no memory (the run's address is formed as an
// integer, since it may lie before the row).
__attribute__((target("avx512f"))) inline __m512 row_run(const float* row, int64_t iw, int64_t at) {
  const auto* p = reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(row) +
                                                 static_cast<uintptr_t>(at * static_cast<int64_t>(sizeof(float))));
  return _mm512_maskz_loadu_ps(lanes_between(-at, iw - at), p);
}

// The panel rows (taps x 32 values, a tap's row of each position) of one
// image's `ic` planes (ih x iw). At stride s0 of 1 or 2 each half of the
// positions (16 lanes) is read as the runs of the output rows it holds: a
// tap's values for one such run are one run of the tap's source row (a
// load, or at stride 2 two loads and their even lanes), the columns outside
// the image masked to zero, merged into the run's lanes. At other strides
// the values are read one by one. The values are the same either way.
__attribute__((target("avx512f"))) void gather_panel_avx512(const float* planes, int64_t ic, int64_t ih, int64_t iw,
                                                            int64_t kh, int64_t kw, int64_t s0, int64_t d0, int64_t d1,
                                                            const PanelSources& src, float* pp) {
  constexpr int kLanes = 16;
  constexpr int64_t kAhead = 8;
  // A run: lanes [lo, hi) of a half, from source row sy, lane 0 at column
  // sx (as though the run began there).
  struct Run {
    __mmask16 lanes;
    int64_t sy, sx;
  };
  Run runs[2][kLanes];
  int count[2] = {0, 0};
  const bool by_runs = s0 <= 2;
  for (int h = 0; by_runs && h < 2; ++h) {
    for (int j = 0; j < kLanes;) {
      const int first = h * kLanes + j;
      int end = j + 1;
      while (end < kLanes && src.sy[h * kLanes + end] == src.sy[first]) ++end;
      // (Positions past the tile read a row far outside the image: no run.)
      if (src.sy[first] > -(int64_t{1} << 39)) {
        runs[h][count[h]++] = Run{lanes_between(j, end), src.sy[first], src.sx[first] - s0 * j};
      }
      j = end;
    }
  }
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  for (int64_t c = 0; c < ic; ++c) {
    const float* plane = planes + c * ih * iw;
    for (int64_t ky = 0; ky < kh; ++ky) {
      // The planes lie a plane's size apart, each run's row in another page
      // from the last: too many streams for the prefetcher, so the rows of
      // the plane kAhead on are fetched while this one's are read.
      if (by_runs && c + kAhead < ic) {
        const float* ahead = plane + kAhead * ih * iw;
        for (int h = 0; h < 2; ++h) {
          for (int r = 0; r < count[h]; ++r) {
            const int64_t sy = runs[h][r].sy + ky * d1;
            if (sy < 0 || sy >= ih) continue;
            const int64_t first = std::clamp<int64_t>(runs[h][r].sx, 0, iw - 1);
            const int64_t last = std::clamp<int64_t>(runs[h][r].sx + s0 * kLanes + kw * d0, 0, iw - 1);
            for (int64_t at = first; at <= last; at += 16) _mm_prefetch(ahead + sy * iw + at, _MM_HINT_T0);
            _mm_prefetch(ahead + sy * iw + last, _MM_HINT_T0);
          }
        }
      }
      for (int64_t kx = 0; kx < kw; ++kx) {
        if (!by_runs) {
          for (int j = 0; j < 2 * kLanes; ++j) {
            const int64_t sy = src.sy[j] + ky * d1, sx = src.sx[j] + kx * d0;
            pp[j] = sy >= 0 && sy < ih && sx >= 0 && sx < iw ? plane[sy * iw + sx] : 0.0f;
          }
          pp += core_gemm::kPanelCols;
          continue;
        }
        for (int h = 0; h < 2; ++h) {
          __m512 v = _mm512_setzero_ps();
          for (int r = 0; r < count[h]; ++r) {
            const Run& run = runs[h][r];
            const int64_t sy = run.sy + ky * d1, sx = run.sx + kx * d0;
            if (sy < 0 || sy >= ih) continue;
            const float* row = plane + sy * iw;
            const __m512 t = s0 == 1 ? row_run(row, iw, sx)
                                     : _mm512_permutex2var_ps(row_run(row, iw, sx), even, row_run(row, iw, sx + 16));
            v = _mm512_mask_mov_ps(v, run.lanes, t);
          }
          _mm512_storeu_ps(pp + kLanes * h, v);
        }
        pp += core_gemm::kPanelCols;
      }
    }
  }
}

#else

void gather_panel_avx512(const float*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                         const PanelSources&, float*) {}

#endif

// dst [OW, OH, OC, N] = kernel [KW, KH, IC, OC] (F32) over input [W, H, IC,
// N] (F32). Tiles of (image, block of output rows): each gathers its patches
// into a buffer of its thread, taps-major ([IC * KH * KW, positions], the
// order of the kernel's rows), and runs one single-threaded sgemm that
// writes the output channels of its rows in place (on AVX-512, 32
// positions at a time through core_gemm's panel kernel); with a bias (src[2]) the
// tile adds it and applies the erf-GELU (or ReLU) to its rows while they are in
// cache. No patch matrix of the whole input is ever made.
void direct_tiles(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const int32_t* g = dst->op_params + kGeomWord;
  const int64_t s0 = g[0], s1 = g[1], p0 = g[2], p1 = g[3], d0 = g[4], d1 = g[5];
  const int64_t kw = w->ne[0], kh = w->ne[1], ic = w->ne[2], oc = w->ne[3];
  const int64_t iw = x->ne[0], ih = x->ne[1];
  const bool channels_first = dst->op_params[kChannelsFirstWord] == 1;
  const int64_t ow = dst->ne[channels_first ? 1 : 0], oh = dst->ne[channels_first ? 2 : 1], n = dst->ne[3];
  const int64_t taps = ic * kh * kw;
  const float* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const bool relu = dst->op_params[kReluWord] == 1;
  // One output channel's run of n values: its bias added, then the activation.
  auto finish = [relu](float* y, int64_t n, float b) {
    if (relu) {
      core_simd_math::bias_relu(y, n, b);
    } else {
      core_simd_math::bias_gelu_erf(y, n, b);
    }
  };
  const int64_t rows = ow >= kTilePositions ? 1 : kTilePositions / ow;
  const int64_t row_blocks = (oh + rows - 1) / rows;
  const int64_t cols = ow >= kTilePositions ? kTilePositions / 2 : ow;  // columns per tile
  const int64_t col_blocks = (ow + cols - 1) / cols;
  const int64_t tiles = n * row_blocks * col_blocks;
  // The panels of the F32 tiles' kernel where it runs, else one sgemm of
  // the tile's patches.
  const bool panels = core_gemm::panel_products() && !channels_first;
  thread_local std::vector<float> patches;
  thread_local std::vector<float> panel;
  if (panels) {
    panel.resize(static_cast<size_t>(taps * core_gemm::kPanelCols));
  } else {
    patches.resize(static_cast<size_t>(taps * rows * cols));
  }
  core_gemm::blas_on_calling_thread();
  const auto* xs = static_cast<const float*>(x->data);
  auto* ys = static_cast<float*>(dst->data);
  std::atomic_ref<int32_t> next(dst->op_params[kNextWord]);
  std::atomic_ref<int32_t> done(dst->op_params[kDoneWord]);
  for (int64_t t = ith; t < tiles; t = nth + next.fetch_add(1, std::memory_order_relaxed)) {
    const int64_t b = t / (row_blocks * col_blocks);
    const int64_t y0 = (t / col_blocks % row_blocks) * rows;
    const int64_t x0 = (t % col_blocks) * cols;
    const int64_t ny = y0 + rows < oh ? rows : oh - y0;
    const int64_t nx = x0 + cols < ow ? cols : ow - x0;
    const int64_t npos = ny * nx;  // whole rows, or columns x0 .. x0 + nx - 1 of one row
    if (panels) {
      // 32 positions at a time: their patches gathered as a panel (taps
      // rows of 32 values), then every output channel's kernel row against
      // it, writing the channel's 32 outputs in place.
      constexpr int64_t kCols = core_gemm::kPanelCols;
      float* out0 = ys + b * oc * oh * ow + y0 * ow + x0;
      for (int64_t first = 0; first < npos; first += kCols) {
        const int64_t count = std::min(kCols, npos - first);
        PanelSources src;
        for (int64_t j = 0; j < kCols; ++j) {
          const int64_t pos = first + j;
          src.sy[j] = j < count ? (y0 + pos / nx) * s1 - p1 : -(int64_t{1} << 40);
          src.sx[j] = j < count ? (x0 + pos % nx) * s0 - p0 : 0;
        }
        gather_panel_avx512(xs + b * ic * ih * iw, ic, ih, iw, kh, kw, s0, d0, d1, src, panel.data());
        core_gemm::panel_product(panel.data(), taps, static_cast<const float*>(w->data), taps, oc, out0 + first,
                                 oh * ow, count);
      }
      if (bias != nullptr) {
        for (int64_t o = 0; o < oc; ++o) finish(out0 + o * oh * ow, npos, bias[o]);
      }
      continue;
    }
    float* pp = patches.data();
    for (int64_t c = 0; c < ic; ++c) {
      const float* plane = xs + (b * ic + c) * ih * iw;
      for (int64_t ky = 0; ky < kh; ++ky) {
        for (int64_t kx = 0; kx < kw; ++kx) {
          for (int64_t oy = y0; oy < y0 + ny; ++oy) {
            const int64_t sy = oy * s1 - p1 + ky * d1;
            if (sy < 0 || sy >= ih) {
              for (int64_t ox = x0; ox < x0 + nx; ++ox) *pp++ = 0.0f;
              continue;
            }
            const float* src = plane + sy * iw;
            for (int64_t ox = x0; ox < x0 + nx; ++ox) {
              const int64_t sx = ox * s0 - p0 + kx * d0;
              *pp++ = sx >= 0 && sx < iw ? src[sx] : 0.0f;
            }
          }
        }
      }
    }
    if (channels_first) {
      // [positions, OC]: each position's channels side by side.
      float* out = ys + (b * oh * ow + y0 * ow + x0) * oc;
      cblas_sgemm(CblasRowMajor, CblasTrans, CblasTrans, static_cast<int>(npos), static_cast<int>(oc),
                  static_cast<int>(taps), 1.0f, patches.data(), static_cast<int>(npos),
                  static_cast<const float*>(w->data), static_cast<int>(taps), 0.0f, out, static_cast<int>(oc));
      if (bias != nullptr) {
        for (int64_t p = 0; p < npos; ++p) core_simd_math::bias_gelu_erf_row(out + p * oc, bias, oc);
      }
      continue;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(oc), static_cast<int>(npos),
                static_cast<int>(taps), 1.0f, static_cast<const float*>(w->data), static_cast<int>(taps),
                patches.data(), static_cast<int>(npos), 0.0f, ys + b * oc * oh * ow + y0 * ow + x0,
                static_cast<int>(oh * ow));
    if (bias != nullptr) {
      for (int64_t o = 0; o < oc; ++o) finish(ys + (b * oc + o) * oh * ow + y0 * ow + x0, npos, bias[o]);
    }
  }
  if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
    next.store(0, std::memory_order_relaxed);
    done.store(0, std::memory_order_release);
  }
}

}  // namespace

namespace {

// The direct node, with the bias-and-GELU epilogue (bias-and-ReLU with
// `relu`; not with channels first) when `bias` is given.
ggml_tensor* direct_node(ggml_context* ctx, ggml_tensor* w, ggml_tensor* bias, ggml_tensor* input, int s0, int s1,
                         int p0, int p1, int d0, int d1, bool channels_first = false, bool relu = false) {
  const int64_t ow = (input->ne[0] + 2 * p0 - d0 * (w->ne[0] - 1) - 1) / s0 + 1;
  const int64_t oh = (input->ne[1] + 2 * p1 - d1 * (w->ne[1] - 1) - 1) / s1 + 1;
  ggml_tensor* args[3] = {w, input, bias};
  const int64_t oc = w->ne[3];
  ggml_tensor* y =
      ggml_custom_4d(ctx, GGML_TYPE_F32, channels_first ? oc : ow, channels_first ? ow : oh, channels_first ? oh : oc,
                     input->ne[3], args, bias != nullptr ? 3 : 2, direct_tiles, GGML_N_TASKS_MAX, nullptr);
  const int32_t geom[6] = {s0, s1, p0, p1, d0, d1};
  std::memcpy(y->op_params + kGeomWord, geom, sizeof(geom));
  y->op_params[kChannelsFirstWord] = channels_first ? 1 : 0;
  y->op_params[kReluWord] = relu ? 1 : 0;
  return y;
}

bool direct_applies(const ggml_tensor* w, const ggml_tensor* input) {
  return input->type == GGML_TYPE_F32 && ggml_is_contiguous(input) && ggml_is_contiguous(w);
}

}  // namespace

ggml_tensor* conv2d_f32_bias_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* input, int s0,
                                  int s1, int p0, int p1, int d0, int d1) {
  ggml_tensor* w = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
  ggml_tensor* b = bias->type == GGML_TYPE_F32 ? bias : ggml_cast(ctx, bias, GGML_TYPE_F32);
  if (direct_applies(w, input) && ggml_is_contiguous(b) && ggml_nelements(b) == w->ne[3]) {
    return direct_node(ctx, w, b, input, s0, s1, p0, p1, d0, d1);
  }
  ggml_tensor* y = conv2d_f32(ctx, kernel, input, s0, s1, p0, p1, d0, d1);
  return ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1)));
}

ggml_tensor* conv2d_f32_bias_relu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* input, int s0,
                                  int s1, int p0, int p1) {
  ggml_tensor* w = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
  ggml_tensor* b = bias->type == GGML_TYPE_F32 ? bias : ggml_cast(ctx, bias, GGML_TYPE_F32);
  if (w->ne[0] * w->ne[1] * w->ne[2] >= kShortPatch && direct_applies(w, input) && ggml_is_contiguous(b) &&
      ggml_nelements(b) == w->ne[3]) {
    return direct_node(ctx, w, b, input, s0, s1, p0, p1, 1, 1, false, true);
  }
  ggml_tensor* y = conv2d_f32(ctx, kernel, input, s0, s1, p0, p1);
  return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1)));
}

ggml_tensor* conv2d_f32_bias_gelu_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias,
                                           ggml_tensor* input, int s0, int s1, int p0, int p1) {
  ggml_tensor* w = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
  ggml_tensor* b = bias->type == GGML_TYPE_F32 ? bias : ggml_cast(ctx, bias, GGML_TYPE_F32);
  if (!direct_applies(w, input) || !ggml_is_contiguous(b) || ggml_nelements(b) != w->ne[3]) return nullptr;
  return direct_node(ctx, w, b, input, s0, s1, p0, p1, 1, 1, true);
}

ggml_tensor* conv2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0, int p1,
                        int d0, int d1) {
  ggml_tensor* w = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
  const int64_t taps_per_output = w->ne[0] * w->ne[1] * w->ne[2];
  if (taps_per_output >= kShortPatch && direct_applies(w, input)) {
    // OpenBLAS's sgemm runs these shapes well over twice as fast as ggml's
    // own F32 product (measured by qwen3_asr_bench on 2 and 8 threads), on
    // ggml's threads tile by tile, over patches gathered per tile.
    return direct_node(ctx, w, nullptr, input, s0, s1, p0, p1, d0, d1);
  }
  // [IC * KH * KW, OW, OH, N]
  ggml_tensor* patches = ggml_im2col(ctx, w, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
  const int64_t taps = patches->ne[0];
  const int64_t ow = patches->ne[1];
  const int64_t oh = patches->ne[2];
  const int64_t n = patches->ne[3];
  const int64_t oc = w->ne[3];
  ggml_tensor* p2 = ggml_reshape_2d(ctx, patches, taps, ow * oh * n);
  ggml_tensor* w2 = ggml_reshape_2d(ctx, w, taps, oc);
  ggml_tensor* y = nullptr;  // [OW * OH * N, OC]
  if (taps < kShortPatch) {
    y = ggml_out_prod(ctx, ggml_cont(ctx, ggml_transpose(ctx, p2)), ggml_cont(ctx, ggml_transpose(ctx, w2)));
  } else {
    // OpenBLAS's sgemm runs these shapes well over twice as fast as ggml's
    // own F32 product (measured by qwen3_asr_bench on 2 and 8 threads), on
    // ggml's threads tile by tile.
    y = core_gemm::product(ctx, p2, ggml_is_contiguous(w2) ? w2 : ggml_cont(ctx, w2));
  }
  y = ggml_reshape_4d(ctx, y, ow, oh, n, oc);
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

ggml_tensor* conv2d_reference(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0,
                              int p1, int d0, int d1) {
  return ggml_conv_2d(ctx, kernel, input, s0, s1, p0, p1, d0, d1);
}

}  // namespace core_conv2d

}  // namespace orvikasr
