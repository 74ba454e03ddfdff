// The WeSpeaker ResNet on host arrays: plain convolution loops, statistics
// pooling with the unbiased variance, the embedding layer. It is the
// fallback and reference of the graph path.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "families/wespeaker/wespeaker_impl.h"

namespace orvikasr {

namespace wespeaker {
namespace {

// Computes the embedding with plain loops over the arrays read from the file, needing no graph
// state. host_embed carries one Map through the stem and the residual blocks, pools each channel
// and mel row over time into a mean and a deviation, and multiplies these by the embedding weight.
// conv2d reports bad shapes by an empty Map, which host_embed turns into false once a block ends
// empty. The code relies on check_layout having accepted the model.
void rectify(Map& m) {
  for (float& v : m.v) v = std::max(v, 0.0f);
}

}  // namespace

Map conv2d(const conv_record& r, const Map& in, int32_t s, int32_t p) {
  if (in.C != r.Cin || r.Cout < 1 || s < 1) return {};
  // For 80 rows, padding 1, kernel 3 and stride 2 this is 79 / 2 = 39, so 40 output rows.
  const int32_t dh = (in.H + 2 * p - r.kH) / s, dw = (in.W + 2 * p - r.kW) / s;
  // The undivided sizes are tested too because integer division rounds toward zero: -1 / 2 is 0
  // and would pass as one row.
  if (in.H + 2 * p - r.kH < 0 || in.W + 2 * p - r.kW < 0 || dh < 0 || dw < 0) return {};
  Map out;
  out.C = r.Cout;
  out.H = dh + 1;
  out.W = dw + 1;
  out.v.assign(static_cast<size_t>(out.C) * out.H * out.W, 0.0f);
  for (int32_t o = 0; o < out.C; ++o) {
    const float bias = r.b.empty() ? 0.0f : r.b[static_cast<size_t>(o)];
    for (int32_t j = 0; j < out.H; ++j) {
      for (int32_t k = 0; k < out.W; ++k) {
        float acc = bias;
        for (int32_t c = 0; c < in.C; ++c) {
          const float* w = r.w.data() + (static_cast<size_t>(o) * r.Cin + c) * r.kH * r.kW;
          const float* src = in.v.data() + static_cast<size_t>(c) * in.H * in.W;
          for (int32_t a = 0; a < r.kH; ++a) {
            // Positions outside the input are skipped, which equals zero padding: with stride 2
            // and padding 1, output row 0 starts at source row -1.
            const int32_t y = s * j - p + a;
            if (y < 0 || y >= in.H) continue;
            for (int32_t q = 0; q < r.kW; ++q) {
              const int32_t x = s * k - p + q;
              if (x < 0 || x >= in.W) continue;
              acc = std::fma(w[a * r.kW + q], src[static_cast<size_t>(y) * in.W + x], acc);
            }
          }
        }
        out.v[(static_cast<size_t>(o) * out.H + j) * out.W + k] = acc;
      }
    }
  }
  return out;
}

bool host_embed(const wespeaker_context& c, const std::vector<float>& feats, int32_t T, float* out) {
  Map x{1, c.n_mels, T, feats};
  x = conv2d(c.stem, x, 1, 1);
  rectify(x);
  for (size_t i = 0; i < c.conv1.size(); ++i) {
    const int32_t s = c.strides[i];
    Map a = conv2d(c.conv1[i], x, s, 1);
    rectify(a);
    Map m = conv2d(c.conv2[i], a, 1, 1);
    const Map sc = c.shortcut[i].w.empty() ? x : conv2d(c.shortcut[i], x, s, 0);
    // For a model that passed check_layout the shapes agree; the test keeps k inside sc.v.
    if (m.C == sc.C && m.H == sc.H && m.W == sc.W && !m.v.empty()) {
      for (size_t k = 0; k < m.v.size(); ++k) m.v[k] += sc.v[k];
    }
    rectify(m);
    // x is replaced only here because the shortcut still needed the block's input.
    x = std::move(m);
    if (x.v.empty()) return false;
  }
  const size_t CH = static_cast<size_t>(x.C) * x.H;
  std::vector<float> stats(2 * CH);
  for (size_t ch = 0; ch < CH; ++ch) {
    const float* row = x.v.data() + ch * x.W;
    // A single frame divides by 1 and has variance 0, so its deviation is sqrt(var_eps), 1e-4 by
    // default.
    const double div = x.W < 2 ? 1.0 : x.W;
    double sum = 0.0;
    for (int32_t w = 0; w < x.W; ++w) sum += row[w];
    const double mu = sum / div;
    double sq = 0.0;
    for (int32_t w = 0; w < x.W; ++w) sq += (row[w] - mu) * (row[w] - mu);
    double var = sq / div;
    // Turns the division by W into one by W - 1. A row {1, 3} has mean 2 and squared sum 2: 2 / 2
    // = 1, times 2 / 1 gives 2.
    if (x.W >= 2) var *= static_cast<double>(x.W) / (x.W - 1);
    stats[ch] = static_cast<float>(mu);
    stats[CH + ch] = static_cast<float>(std::sqrt(var + c.var_eps));
  }
  const size_t stats_dim = c.emb_w.size() / static_cast<size_t>(c.embedding_dim);
  // Keeps the dot product below inside stats, whose length comes from the feature map while
  // stats_dim comes from the weight.
  if (stats_dim != 2 * CH) {
    std::fprintf(stderr, "wespeaker: stats dim mismatch, got tensor C=%d H=%d W=%d, stats=%zu\n", x.C, x.H, x.W,
                 stats_dim);
    return false;
  }
  const bool subtract = c.mean_vec.size() == static_cast<size_t>(c.embedding_dim);
  for (int32_t e = 0; e < c.embedding_dim; ++e) {
    double acc = c.emb_b[static_cast<size_t>(e)];
    const float* w = c.emb_w.data() + static_cast<size_t>(e) * stats_dim;
    for (size_t k = 0; k < stats_dim; ++k) acc += w[k] * stats[k];
    if (subtract) acc -= c.mean_vec[static_cast<size_t>(e)];
    out[e] = static_cast<float>(acc);
  }
  return true;
}

}  // namespace wespeaker

}  // namespace orvikasr
