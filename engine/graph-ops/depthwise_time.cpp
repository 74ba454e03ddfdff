#include <algorithm>
#include <cmath>

#include "core/kernels/simd_math.h"
#include "graph-ops/extra_ops.h"
#include "graph-ops/op_params.h"

namespace orvikasr {

namespace {

// Channels a thread takes at a time: the block's taps, gathered tap by tap
// (at most kTapFloats of them, 16 KB on the stack), stay in the first-level
// cache while the block's frames pass through them. Up to 64 channels, fewer
// for long kernels; a kernel of over 512 taps is read where it is.
constexpr int64_t kBlock = 64;
constexpr int64_t kTapFloats = 4096;

int64_t block_of(int64_t K) { return std::min(kBlock, kTapFloats / K / 8 * 8); }

struct Shape {
  int64_t C, T, K, T_out;
  int left;
};

// The taps of channels c0 .. c0 + n - 1 laid out tap by tap: wt[k * n + j]
// is tap k of channel c0 + j.
void gather_taps(const float* taps, int64_t K, int64_t c0, int64_t n, float* wt) {
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t k = 0; k < K; ++k) wt[k * n + j] = taps[(c0 + j) * K + k];
  }
}

// The frames that tap k reaches inside x for output frame t: t + k - left.
inline bool inside(const Shape& s, int64_t t, int64_t k, int64_t& src) {
  src = t + k - s.left;
  return src >= 0 && src < s.T;
}

#if defined(__x86_64__)
// The same sums as the plain form below, eight channels to a vector: every
// output is fma(tap, frame, sum) over the taps in order from zero, then the
// bias added, so both forms give the same bits.
__attribute__((target("avx2,fma"))) void block_avx2(const Shape& s, const float* x, const float* wt, const float* bias,
                                                    float* y, int64_t c0, int64_t n, int64_t t0, int64_t t1) {
  for (int64_t t = t0; t < t1; ++t) {
    float* yr = y + t * s.C + c0;
    int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
      __m256 acc = _mm256_setzero_ps();
      for (int64_t k = 0; k < s.K; ++k) {
        int64_t src;
        if (!inside(s, t, k, src)) continue;
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(wt + k * n + j), _mm256_loadu_ps(x + src * s.C + c0 + j), acc);
      }
      if (bias != nullptr) acc = _mm256_add_ps(acc, _mm256_loadu_ps(bias + c0 + j));
      _mm256_storeu_ps(yr + j, acc);
    }
    for (; j < n; ++j) {
      float acc = 0.0f;
      for (int64_t k = 0; k < s.K; ++k) {
        int64_t src;
        if (inside(s, t, k, src)) acc = std::fma(wt[k * n + j], x[src * s.C + c0 + j], acc);
      }
      yr[j] = bias != nullptr ? acc + bias[c0 + j] : acc;
    }
  }
}
#endif

void block_plain(const Shape& s, const float* x, const float* wt, const float* bias, float* y, int64_t c0, int64_t n,
                 int64_t t0, int64_t t1) {
  float acc[kBlock];
  for (int64_t t = t0; t < t1; ++t) {
    std::fill(acc, acc + n, 0.0f);
    for (int64_t k = 0; k < s.K; ++k) {
      int64_t src;
      if (!inside(s, t, k, src)) continue;
      const float* xr = x + src * s.C + c0;
      const float* w = wt + k * n;
      for (int64_t j = 0; j < n; ++j) acc[j] = std::fma(w[j], xr[j], acc[j]);
    }
    float* yr = y + t * s.C + c0;
    for (int64_t j = 0; j < n; ++j) yr[j] = bias != nullptr ? acc[j] + bias[c0 + j] : acc[j];
  }
}

// Kernels too long to gather: each channel's taps read in place, in the same
// order and arithmetic.
void direct(const Shape& s, const float* x, const float* taps, const float* bias, float* y, int64_t t0, int64_t t1) {
  for (int64_t t = t0; t < t1; ++t) {
    for (int64_t c = 0; c < s.C; ++c) {
      float acc = 0.0f;
      for (int64_t k = 0; k < s.K; ++k) {
        int64_t src;
        if (inside(s, t, k, src)) acc = std::fma(taps[c * s.K + k], x[src * s.C + c], acc);
      }
      y[t * s.C + c] = bias != nullptr ? acc + bias[c] : acc;
    }
  }
}

void forward(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* xt = dst->src[0];
  const ggml_tensor* taps = dst->src[1];
  const ggml_tensor* bt = dst->src[2];
  Shape s{xt->ne[0], xt->ne[1], taps->ne[0], dst->ne[1], orvik_graph_ops::get_i32(dst, 0)};
  const auto* x = static_cast<const float*>(xt->data);
  const auto* w = static_cast<const float*>(taps->data);
  const float* bias = bt != nullptr ? static_cast<const float*>(bt->data) : nullptr;
  auto* y = static_cast<float*>(dst->data);
  // Each thread its own run of output frames, every channel block of them.
  const int64_t per = (s.T_out + nth - 1) / nth;
  const int64_t t0 = std::min(s.T_out, per * ith);
  const int64_t t1 = std::min(s.T_out, t0 + per);
  if (t0 >= t1) return;
  const int64_t block = block_of(s.K);
  if (block == 0) {
    direct(s, x, w, bias, y, t0, t1);
    return;
  }
  [[maybe_unused]] const bool avx2 = core_simd_math::cpu_has_avx2_fma();
  float wt[kTapFloats];
  for (int64_t c0 = 0; c0 < s.C; c0 += block) {
    const int64_t n = std::min(block, s.C - c0);
    gather_taps(w, s.K, c0, n, wt);
#if defined(__x86_64__)
    if (avx2) {
      block_avx2(s, x, wt, bias, y, c0, n, t0, t1);
      continue;
    }
#endif
    block_plain(s, x, wt, bias, y, c0, n, t0, t1);
  }
}

}  // namespace

ggml_tensor* op_depthwise_time(ggml_context* ctx, ggml_tensor* x, ggml_tensor* taps, ggml_tensor* bias, int left,
                               int right) {
  GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[2] == 1 && x->ne[3] == 1);
  GGML_ASSERT(taps->type == GGML_TYPE_F32 && ggml_is_contiguous(taps));
  const int64_t K = taps->ne[0];
  GGML_ASSERT(K >= 1 && ggml_nelements(taps) == K * x->ne[0]);
  GGML_ASSERT(bias == nullptr ||
              (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == x->ne[0]));
  GGML_ASSERT(left >= 0 && right >= 0);
  const int64_t t_out = x->ne[1] + left + right - K + 1;
  GGML_ASSERT(t_out >= 0);
  ggml_tensor* args[3] = {x, taps, bias};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], t_out, 1, 1, args, bias != nullptr ? 3 : 2, forward,
                                  GGML_N_TASKS_MAX, nullptr);
  orvik_graph_ops::set_i32(y, 0, left);
  return y;
}

}  // namespace orvikasr
