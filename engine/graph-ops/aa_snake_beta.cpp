/*
 * Applies a periodic activation at twice the sample rate, so that harmonics it creates can be
 * filtered out before the signal returns to its own rate. The builder only records the node and
 * its five sources; the kernel runs later, once per thread, on a contiguous range of channels.
 * Each channel passes through four thread-local buffers in turn: padded input, upsampled signal,
 * activated samples and padded decimator input. Threads write to disjoint rows of the output, so
 * they need no lock.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "ggml.h"
#include "graph-ops/extra_ops.h"

namespace orvikasr {

namespace {

constexpr int kTaps = 12;
constexpr int kUpPad = 5;     // replicate padding before upsampling
// Five padded samples at stride 2 account for 10 of these and the 12-tap filter for (12 - 2) / 2 =
// 5 more.
constexpr int kUpCrop = 15;   // samples dropped at the front after upsampling
constexpr int kDownPadL = 5;  // replicate padding before decimation
constexpr int kDownPadR = 6;

struct Scratch {
  std::vector<float> padded, up, down_in, snake;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Never shrinks, so a buffer may be longer than the current signal: loops must use the computed
// lengths, not size().
void grow(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace

ggml_tensor* op_aa_snake_beta(ggml_context* ctx, ggml_tensor* x, ggml_tensor* log_alpha, ggml_tensor* log_beta,
                              ggml_tensor* up_filter, ggml_tensor* down_filter) {
  // The kernel reads these back by position as src[0] to src[4], so both orders must change
  // together.
  ggml_tensor* args[] = {x, log_alpha, log_beta, up_filter, down_filter};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 5,
                        op_compute_forward_aa_snake_beta, GGML_N_TASKS_MAX, nullptr);
}

void op_compute_forward_aa_snake_beta(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* src_x = dst->src[0];
  const ggml_tensor* src_la = dst->src[1];
  const ggml_tensor* src_lb = dst->src[2];
  const ggml_tensor* src_usf = dst->src[3];
  const ggml_tensor* src_dsf = dst->src[4];
  GGML_ASSERT(src_x->type == GGML_TYPE_F32);
  GGML_ASSERT(src_la->type == GGML_TYPE_F32);
  GGML_ASSERT(src_lb->type == GGML_TYPE_F32);
  GGML_ASSERT(src_usf->type == GGML_TYPE_F32);
  GGML_ASSERT(src_dsf->type == GGML_TYPE_F32);
  GGML_ASSERT(dst->type == GGML_TYPE_F32);
  GGML_ASSERT(ggml_is_contiguous(src_x));
  GGML_ASSERT(ggml_is_contiguous(dst));
  GGML_ASSERT(ggml_are_same_shape(src_x, dst));
  const int K = static_cast<int>(src_usf->ne[0]);
  GGML_ASSERT(K == 12 && "aa_snake_beta currently requires K=12 taps");
  const int T = static_cast<int>(src_x->ne[0]);
  const int C = static_cast<int>(src_x->ne[1]);
  GGML_ASSERT((int)src_la->ne[0] == C);
  GGML_ASSERT((int)src_lb->ne[0] == C);
  GGML_ASSERT((int)src_dsf->ne[0] == K);
  // One row per channel: a batch dimension would have no alpha or beta.
  GGML_ASSERT(src_x->ne[2] == 1 && src_x->ne[3] == 1);

  // Multiplying before dividing spreads the remainder: 10 channels on 4 threads split at 0, 2, 5,
  // 7 and 10.
  const int c0 = static_cast<int>(static_cast<int64_t>(C) * ith / nth);
  const int c1 = static_cast<int>(static_cast<int64_t>(C) * (ith + 1) / nth);
  // With more threads than channels some ranges are empty; an empty signal has no edge sample to
  // replicate.
  if (c0 >= c1 || T < 1) return;

  Scratch& s = scratch();
  const size_t n_pad = static_cast<size_t>(T) + 2 * kUpPad;
  // Full length of the stride-2 transposed convolution: (T + 10 - 1) * 2 + 12.
  const size_t n_up = 2 * static_cast<size_t>(T) + 30;
  const size_t n_down = 2 * static_cast<size_t>(T) + kDownPadL + kDownPadR;
  grow(s.padded, n_pad);
  grow(s.up, n_up);
  grow(s.down_in, n_down);
  grow(s.snake, 2 * static_cast<size_t>(T));

  const float* la = static_cast<const float*>(src_la->data);
  const float* lb = static_cast<const float*>(src_lb->data);
  const float* up = static_cast<const float*>(src_usf->data);
  const float* down = static_cast<const float*>(src_dsf->data);

  for (int c = c0; c < c1; ++c) {
    const float* x = static_cast<const float*>(src_x->data) + static_cast<size_t>(c) * T;
    float* out = static_cast<float*>(dst->data) + static_cast<size_t>(c) * T;
    const float alpha = std::exp(la[c]);
    const float inv_beta = 1.0f / std::exp(lb[c]);

    float* q = s.padded.data();
    for (int i = 0; i < kUpPad; ++i) q[i] = x[0];
    for (int i = 0; i < T; ++i) q[kUpPad + i] = x[i];
    for (int i = 0; i < kUpPad; ++i) q[kUpPad + T + i] = x[T - 1];

    float* u = s.up.data();
    // The taps below accumulate into u, which still holds the previous channel's sums.
    std::fill(u, u + n_up, 0.0f);
    for (size_t j = 0; j < n_pad; ++j) {
      // Stride 2 spreads each input over twice as many outputs; the factor 2 restores the level.
      const float g = 2.0f * q[j];
      for (int k = 0; k < kTaps; ++k) u[2 * j + k] += up[k] * g;
    }

    float* v = s.snake.data();
    for (int i = 0; i < 2 * T; ++i) {
      const float a = u[kUpCrop + i];
      const float sn = std::sin(alpha * a);
      v[i] = a + inv_beta * sn * sn;
    }

    float* d = s.down_in.data();
    for (int i = 0; i < kDownPadL; ++i) d[i] = v[0];
    for (int i = 0; i < 2 * T; ++i) d[kDownPadL + i] = v[i];
    for (int i = 0; i < kDownPadR; ++i) d[kDownPadL + 2 * T + i] = v[2 * T - 1];

    // Output i reads d[2i] to d[2i + 11]; with T = 1 that is 12 of the 13 padded values.
    for (int i = 0; i < T; ++i) {
      float acc = 0.0f;
      const float* di = d + 2 * i;
      for (int k = 0; k < kTaps; ++k) acc += di[k] * down[k];
      out[i] = acc;
    }
  }
}

}  // namespace orvikasr
