// The TitaNet network on host arrays: encoder blocks (depthwise and
// pointwise convolutions, squeeze-excitation, residual branch) and attentive
// statistics pooling, with BLAS for the large products unless scalar
// execution is forced.
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "core/runtime/env.h"
#include "families/titanet/titanet_impl.h"

namespace orvikasr {

namespace titanet {
namespace {

// Runs the whole network on plain float vectors, stored row-major with one row of T frames per
// channel. host_embed turns the frame-major mel input round, passes it through run_block for each
// block in order, then pools over time with attention weights and projects to the embedding.
// Matrix products go through gemm, and the two attention layers through layer; both ask
// force_scalar whether to use BLAS or plain loops. The switches are shared by the process and read
// on first use, and bench_on also serves the graph code.
std::atomic<int> g_force_scalar{-1};
std::atomic<int> g_bench{-1};

void rectify(std::vector<float>& v) {
  for (float& x : v) x = std::max(x, 0.0f);
}

// out[c][t] = sum_k w[c][k] * v[c][t + k - (K-1)/2], taps outside 0..T-1 left out.
std::vector<float> depthwise(const std::vector<float>& v, const sub_layer& sl, int32_t T) {
  std::vector<float> out(static_cast<size_t>(sl.C) * T, 0.0f);
  const int32_t half = (sl.K - 1) / 2;
  for (int32_t c = 0; c < sl.C; ++c) {
    const float* w = sl.dw.data() + static_cast<size_t>(c) * sl.K;
    const float* in = v.data() + static_cast<size_t>(c) * T;
    float* o = out.data() + static_cast<size_t>(c) * T;
    for (int32_t t = 0; t < T; ++t) {
      float acc = 0.0f;
      // The bounds drop taps that fall outside the signal, which equals zero padding. With K = 5
      // and T = 10, frame 0 uses taps 2 to 4 on samples 0 to 2, and frame 9 uses taps 0 to 2 on
      // samples 7 to 9.
      const int32_t k0 = std::max(0, half - t);
      const int32_t k1 = std::min(sl.K, T - t + half);
      for (int32_t k = k0; k < k1; ++k) acc += w[k] * in[t + k - half];
      o[t] = acc;
    }
  }
  return out;
}

void scale_shift(std::vector<float>& y, const std::vector<float>& scale, const std::vector<float>& shift, int32_t rows,
                 int32_t T) {
  for (int32_t o = 0; o < rows; ++o) {
    float* row = y.data() + static_cast<size_t>(o) * T;
    for (int32_t t = 0; t < T; ++t) row[t] = row[t] * scale[static_cast<size_t>(o)] + shift[static_cast<size_t>(o)];
  }
}

// Works on a copy, v, because the residual branch at the end still needs the unchanged input x.
// The result has b.out rows of T frames.
std::vector<float> run_block(const block& b, std::vector<float> x, int32_t T) {
  std::vector<float> v = x;
  for (size_t s = 0; s < b.subs.size(); ++s) {
    const sub_layer& sl = b.subs[s];
    const std::vector<float> d = depthwise(v, sl, T);
    // A convolution with a one-frame kernel is a matrix product: (out x in) times (in x T).
    std::vector<float> y = gemm(sl.pw.data(), d.data(), sl.pw_out, sl.pw_in, T);
    scale_shift(y, sl.scale, sl.shift, sl.pw_out, T);
    // The last sub-layer is left signed; rectification waits until the gate and the residual have
    // been applied.
    if (s + 1 < b.subs.size()) rectify(y);
    v = std::move(y);
  }
  const int32_t C = b.out;
  // An empty se1 means that the block has no squeeze-excitation. Otherwise the time means pass
  // through S hidden units and come back as one factor per channel.
  if (!b.se1.empty()) {
    std::vector<float> mean(static_cast<size_t>(C)), h(static_cast<size_t>(b.S));
    for (int32_t c = 0; c < C; ++c) {
      float sum = 0.0f;
      for (int32_t t = 0; t < T; ++t) sum += v[static_cast<size_t>(c) * T + t];
      mean[static_cast<size_t>(c)] = sum / static_cast<float>(T);
    }
    for (int32_t j = 0; j < b.S; ++j) {
      float acc = 0.0f;
      for (int32_t c = 0; c < C; ++c) acc += b.se1[static_cast<size_t>(j) * C + c] * mean[static_cast<size_t>(c)];
      h[static_cast<size_t>(j)] = std::max(acc, 0.0f);
    }
    for (int32_t c = 0; c < C; ++c) {
      float acc = 0.0f;
      for (int32_t j = 0; j < b.S; ++j) acc += b.se2[static_cast<size_t>(c) * b.S + j] * h[static_cast<size_t>(j)];
      // The sigmoid lies between 0 and 1, so the gate can only weaken a channel, by the same
      // factor in every frame.
      const float g = 1.0f / (1.0f + std::exp(-acc));
      for (int32_t t = 0; t < T; ++t) v[static_cast<size_t>(c) * T + t] *= g;
    }
  }
  if (b.has_residual) {
    std::vector<float> r = gemm(b.res.data(), x.data(), b.res_out, b.res_in, T);
    scale_shift(r, b.rscale, b.rshift, b.res_out, T);
    // Both arrays are b.out x T, since the loader gives the last pointwise layer and the residual
    // the same output width.
    for (size_t i = 0; i < v.size(); ++i) v[i] += r[i];
  }
  rectify(v);
  return v;
}

// h = W (rows x k) . in (k x T) + bias, in double precision from the bias.
std::vector<float> scalar_layer(const std::vector<float>& W, const std::vector<float>& bias, const float* in,
                                int32_t rows, int32_t k, int32_t T) {
  std::vector<float> out(static_cast<size_t>(rows) * T);
  for (int32_t l = 0; l < rows; ++l) {
    for (int32_t t = 0; t < T; ++t) {
      double acc = bias.empty() ? 0.0 : bias[static_cast<size_t>(l)];
      for (int32_t c = 0; c < k; ++c) {
        acc += static_cast<double>(W[static_cast<size_t>(l) * k + c]) * in[static_cast<size_t>(c) * T + t];
      }
      out[static_cast<size_t>(l) * T + t] = static_cast<float>(acc);
    }
  }
  return out;
}

// The BLAS path adds the bias in single precision after the product, while the scalar path sums in
// double from the bias on, so the two can differ in the last digits.
std::vector<float> layer(const std::vector<float>& W, const std::vector<float>& bias, const float* in, int32_t rows,
                         int32_t k, int32_t T) {
  if (force_scalar()) return scalar_layer(W, bias, in, rows, k, T);
  std::vector<float> out = gemm(W.data(), in, rows, k, T);
  if (!bias.empty()) {
    for (int32_t l = 0; l < rows; ++l) {
      for (int32_t t = 0; t < T; ++t) out[static_cast<size_t>(l) * T + t] += bias[static_cast<size_t>(l)];
    }
  }
  return out;
}

}  // namespace

bool force_scalar() {
  int v = g_force_scalar.load(std::memory_order_acquire);
  if (v < 0) {
    // Only the presence of a value counts, so setting the variable to 0 also forces scalar
    // execution.
    v = orvikasr_env::get("ORVIKASR_TITANET_FORCE_SCALAR", nullptr) != nullptr ? 1 : 0;
    g_force_scalar.store(v, std::memory_order_release);
  }
  return v == 1;
}

bool bench_on() {
  int v = g_bench.load(std::memory_order_acquire);
  if (v < 0) {
    v = orvikasr_env::get_flag("ORVIKASR_TITANET_BENCH", nullptr) ? 1 : 0;
    g_bench.store(v, std::memory_order_release);
  }
  return v == 1;
}

std::vector<float> gemm(const float* A, const float* B, int32_t n, int32_t k, int32_t a) {
  std::vector<float> C(static_cast<size_t>(n) * a, 0.0f);
  // An empty product is all zeros. Returning early also keeps zero leading dimensions away from
  // BLAS, which rejects them.
  if (k == 0 || n == 0 || a == 0) return C;
  if (!force_scalar()) {
    // Row-major leading dimensions are the row lengths: k for A, a for B and C.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, a, k, 1.0f, A, k, B, a, 0.0f, C.data(), a);
    return C;
  }
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < a; ++j) {
      float acc = 0.0f;
      for (int32_t p = 0; p < k; ++p)
        acc = std::fma(A[static_cast<size_t>(i) * k + p], B[static_cast<size_t>(p) * a + j], acc);
      C[static_cast<size_t>(i) * a + j] = acc;
    }
  }
  return C;
}

void host_embed(const titanet_context& c, const std::vector<float>& mel, int32_t T, float* out) {
  const int32_t M = c.n_mels;
  std::vector<float> x(static_cast<size_t>(M) * T);
  for (int32_t t = 0; t < T; ++t) {
    // From frame-major to one row per mel bin: with 80 bins, bin 2 of frame 3 moves from index 242
    // to 2 * T + 3.
    for (int32_t m = 0; m < M; ++m) x[static_cast<size_t>(m) * T + t] = mel[static_cast<size_t>(t) * M + m];
  }
  for (const block& b : c.blocks) x = run_block(b, std::move(x), T);

  const int32_t E = c.epilog_channels;
  std::vector<float> mu(static_cast<size_t>(E)), sd(static_cast<size_t>(E));
  for (int32_t ch = 0; ch < E; ++ch) {
    const float* row = x.data() + static_cast<size_t>(ch) * T;
    double sum = 0.0, sq = 0.0;
    for (int32_t t = 0; t < T; ++t) {
      sum += row[t];
      sq += static_cast<double>(row[t]) * row[t];
    }
    const float m = static_cast<float>(sum / T);
    // Rounding can push this difference below zero for a nearly constant channel, hence the floor
    // before the root.
    const float var = static_cast<float>(sq / T) - m * m;
    mu[static_cast<size_t>(ch)] = m;
    sd[static_cast<size_t>(ch)] = std::sqrt(std::max(var, 1e-10f));
  }
  // [features; means; deviations] as a 3E x T input of the attention.
  std::vector<float> cat(static_cast<size_t>(3) * E * T);
  std::copy(x.begin(), x.end(), cat.begin());
  for (int32_t ch = 0; ch < E; ++ch) {
    // Each mean and deviation is repeated over all T frames, so the attention sees the global
    // statistics beside every frame. Rows E to 2E - 1 hold means, rows 2E to 3E - 1 deviations.
    std::fill_n(cat.begin() + static_cast<std::ptrdiff_t>(E + ch) * T, T, mu[static_cast<size_t>(ch)]);
    std::fill_n(cat.begin() + static_cast<std::ptrdiff_t>(2 * E + ch) * T, T, sd[static_cast<size_t>(ch)]);
  }
  std::vector<float> h = layer(c.att_w, c.att_b, cat.data(), kAttention, 3 * E, T);
  for (int32_t l = 0; l < kAttention; ++l) {
    for (int32_t t = 0; t < T; ++t) {
      float& v = h[static_cast<size_t>(l) * T + t];
      v = std::tanh(v * c.att_scale[static_cast<size_t>(l)] + c.att_shift[static_cast<size_t>(l)]);
    }
  }
  std::vector<float> e = layer(c.att_out_w, c.att_out_b, h.data(), E, kAttention, T);

  // Filled up to index 2E - 1, which fits because the loader refuses any epilog width other than
  // kEpilog.
  std::vector<float> p(static_cast<size_t>(kPooled));
  for (int32_t ch = 0; ch < E; ++ch) {
    float* row = e.data() + static_cast<size_t>(ch) * T;
    const float* xr = x.data() + static_cast<size_t>(ch) * T;
    // Taking off the maximum makes the largest exponential exactly 1, so none overflows and z is
    // at least 1. Two scores of 100 would each overflow a float; shifted, they give 1 and 1, and
    // weights of 0.5.
    const float mx = *std::max_element(row, row + T);
    float z = 0.0f;
    for (int32_t t = 0; t < T; ++t) {
      row[t] = std::exp(row[t] - mx);
      z += row[t];
    }
    float m = 0.0f, m2 = 0.0f;
    for (int32_t t = 0; t < T; ++t) {
      const float a = row[t] / z;
      m += a * xr[t];
      m2 += a * xr[t] * xr[t];
    }
    // Weighted means fill the first half and deviations the second, the order that pool_scale,
    // pool_shift and fc_w are indexed in.
    p[static_cast<size_t>(ch)] = m;
    p[static_cast<size_t>(E + ch)] = std::sqrt(std::max(m2 - m * m, 1e-10f));
  }
  for (int32_t k = 0; k < kPooled; ++k) {
    p[static_cast<size_t>(k)] =
        p[static_cast<size_t>(k)] * c.pool_scale[static_cast<size_t>(k)] + c.pool_shift[static_cast<size_t>(k)];
  }
  for (int32_t j = 0; j < c.emb_dim; ++j) {
    double acc = c.fc_b.empty() ? 0.0 : c.fc_b[static_cast<size_t>(j)];
    const float* w = c.fc_w.data() + static_cast<size_t>(j) * kPooled;
    for (int32_t k = 0; k < kPooled; ++k) acc += static_cast<double>(w[k]) * p[static_cast<size_t>(k)];
    out[j] = static_cast<float>(acc);
  }
}

namespace detail {
void reset_switches_for_tests() {
  g_force_scalar.store(-1);
  g_bench.store(-1);
  // The graph switches live in the other source file, so this one hook clears both sets.
  reset_graph_switches_for_tests();
}
}  // namespace detail

}  // namespace titanet

}  // namespace orvikasr
