// The FLOPs of one encoder call, as the engine benchmarks divide them by the
// machine's ceilings (ceilings.hpp): those of the weights' products (8-bit
// with Q8_0 weights) apart from the rest (attention's activations by
// activations, a stem's F32 convolution). Only the work a call does counts:
// the keys each query sees, and no product a session keeps from its open
// (the FastConformer sessions' position products), so that two encoders'
// shares of one ceiling compare.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace engine_bench {

struct Flops {
  double weights = 0;
  double other = 0;
};

// C [m x n] = A [m x k] B [k x n], `count` times.
struct Gemm {
  int64_t m, n, k;
  double count;
  bool weight = false;  // a weight matrix's product (8-bit with Q8_0 weights)
};

inline double gemm_flops(const std::vector<Gemm>& gs) {
  double f = 0;
  for (const Gemm& g : gs) f += 2.0 * static_cast<double>(g.m * g.n * g.k) * g.count;
  return f;
}

// FLOPs of the weights' products (`weights`) or of the others.
inline double gemm_flops(const std::vector<Gemm>& gs, bool weights) {
  double f = 0;
  for (const Gemm& g : gs) f += g.weight == weights ? 2.0 * static_cast<double>(g.m * g.n * g.k) * g.count : 0.0;
  return f;
}

// The shapes of the 0.6B Qwen3-ASR audio tower over 30 s (30 chunks of 100
// mel frames, 13 rows each).
struct TowerShape {
  static constexpr int64_t kD = 896, kFF = 3584, kConv = 480, kLayers = 18, kHeads = 14, kHd = 64, kMels = 128;
  static constexpr int64_t kOut = 1024;
  static constexpr int64_t kChunks = 30, kChunkTokens = 13, kRows = kChunks * kChunkTokens;
};

inline std::vector<Gemm> audio_tower_gemms() {
  using S = TowerShape;
  return {
      {50 * 64 * S::kChunks, S::kConv, 9, 1},                           // conv 1 (one input channel, 3 x 3)
      {25 * 32 * S::kChunks, S::kConv, 9 * S::kConv, 1, true},          // conv 2 (8-bit with Q8_0 matrices)
      {13 * 16 * S::kChunks, S::kConv, 9 * S::kConv, 1, true},          // conv 3
      {S::kRows, S::kD, S::kConv * (S::kMels / 8), 1, true},            // conv_out
      {S::kRows, S::kD, S::kD, 4.0 * S::kLayers, true},                 // q, k, v, out
      {S::kRows, S::kFF, S::kD, 1.0 * S::kLayers, true},                // up
      {S::kRows, S::kD, S::kFF, 1.0 * S::kLayers, true},                // down
      {S::kRows, S::kRows, S::kHd, 1.0 * S::kHeads * S::kLayers},       // scores
      {S::kRows, S::kHd, S::kRows, 1.0 * S::kHeads * S::kLayers},       // weighted values
      {S::kRows, S::kD, S::kD, 1, true},                                // proj1
      {S::kRows, S::kOut, S::kD, 1, true},                              // proj2
  };
}

inline Flops audio_tower_flops() {
  const std::vector<Gemm> gs = audio_tower_gemms();
  return {gemm_flops(gs, true), gemm_flops(gs, false)};
}

// A FastConformer encoder: its width, layers and subsampler.
struct ConformerShape {
  enum class Positions {
    kRelativeKept,  // relative positions, their products kept from the open
    kRelative,      // relative positions projected in each call
    kRotary,        // rotary (no position term in the scores)
  };
  enum class Subsampler {
    kDepthwise,  // three stride-2 stages: a 3 x 3 convolution, then depthwise and pointwise
    kConv1d,     // two stride-2 convolutions over time, kernel `subs_kernel` (8-bit with Q8_0 layers)
  };
  double d = 0, heads = 0, layers = 0, ff = 0, mels = 0;
  double channels = 0;     // the depthwise subsampler's
  double subs_kernel = 0;  // the 1-d subsampler's
  Positions positions = Positions::kRelativeKept;
  Subsampler subsampler = Subsampler::kDepthwise;
  double reach = 0;  // keys a query sees at most (0: all)
};

// The FastConformer shape of the depthwise subsampler, whose session keeps
// its layers' relative-position products from the open; `reach` as above.
inline ConformerShape depthwise_conformer(double d, double heads, double layers, double ff, double mels,
                                          double channels, double reach = 0) {
  ConformerShape s;
  s.d = d;
  s.heads = heads;
  s.layers = layers;
  s.ff = ff;
  s.mels = mels;
  s.channels = channels;
  s.reach = reach;
  return s;
}

// The reach of a streaming encoder's chunked attention: each frame sees its
// chunk of right + 1 frames and the whole chunks of the `left` before it.
inline double chunked_reach(int left, int right) {
  const int chunk = right + 1;
  return static_cast<double>((left / chunk + 1) * chunk);
}

// The rotary shape of the 1-d subsampler (GigaAM's).
inline ConformerShape rotary_conformer(double d, double heads, double layers, double ff, double mels,
                                       double subs_kernel) {
  ConformerShape s = depthwise_conformer(d, heads, layers, ff, mels, 0);
  s.positions = ConformerShape::Positions::kRotary;
  s.subsampler = ConformerShape::Subsampler::kConv1d;
  s.subs_kernel = subs_kernel;
  return s;
}

// One call over T encoder frames: the subsampler (its depthwise stages are
// element-wise work and not counted), each layer's two feed-forwards, four
// attention projections, the convolution module's two pointwise products,
// and the attention's scores, position terms and weighted values over the
// keys each query sees.
inline Flops conformer_flops(const ConformerShape& s, double T) {
  Flops f;
  if (s.subsampler == ConformerShape::Subsampler::kDepthwise) {
    const double ch = s.channels, f2 = s.mels / 2, f8 = s.mels / 8;
    f.other += 2 * (4 * T) * f2 * 9 * ch;
    f.weights += 2 * (2 * T) * (f2 / 2) * ch * ch + 2 * T * f8 * ch * ch + 2 * T * ch * f8 * s.d;
  } else {
    f.weights += 2 * (2 * T) * s.subs_kernel * s.mels * s.d + 2 * T * s.subs_kernel * s.d * s.d;
  }
  const double keys = s.reach > 0 ? std::min(T, s.reach) : T;
  const bool relative = s.positions != ConformerShape::Positions::kRotary;
  double layer_weights = 2 * T * (4 * s.d * s.ff + 4 * s.d * s.d + 3 * s.d * s.d);
  if (s.positions == ConformerShape::Positions::kRelative) layer_weights += 2 * (2 * T - 1) * s.d * s.d;
  f.weights += s.layers * layer_weights;
  f.other += s.layers * 2 * T * keys * s.d * (relative ? 3 : 2);
  return f;
}

}  // namespace engine_bench
