/*
 * Builds small synthetic GGUF models for two speaker-embedding networks, TitaNet and WeSpeaker,
 * and computes their embeddings with slow, direct double-precision arithmetic. For each network a
 * shape struct drives both a model builder, which writes randomly drawn tensors and metadata, and
 * a reference function, which reads those tensors back by name and runs the front end, the
 * encoder, the pooling and the final projection. Builder and reference therefore have to agree on
 * tensor names, dimension order and fixed sizes, and a change to one needs the same change in the
 * other. Helpers supply a deterministic test signal and comparisons between float and double
 * vectors.
 */
#include "speaker_models.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace speaker_test {
namespace {

using orvikasr_testkit::GgufModel;

constexpr double kPi = 3.14159265358979323846;

// One generator feeds all the draws of a model, so the values depend on the seed and on the order
// of calls: a tensor inserted early changes those drawn after it.
struct Rng {
  std::mt19937 gen;
  explicit Rng(uint32_t seed) : gen(seed) {}
  std::vector<float> uniform(size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
  }
  // Uniform values with variance gain / fan_in.
  std::vector<float> weights(size_t n, size_t fan_in, float gain = 1.0f) {
    // A uniform value on [-a, a] has variance a * a / 3, which is solved here for a. With gain 1
    // and fan_in 3, a is 1 and the variance 1/3.
    const float a = std::sqrt(3.0f * gain / static_cast<float>(fan_in));
    return uniform(n, -a, a);
  }
};

// Stores running mean, variance, scale and offset as four vectors that fold() reads by the same
// suffixes. The variances start at 0.5, which keeps the division in fold() well away from zero.
void batch_norm(GgufModel& m, Rng& r, const std::string& prefix, int64_t n, ggml_type type) {
  const size_t count = static_cast<size_t>(n);
  m.add_tensor(prefix + ".m", {n}, type, r.uniform(count, -0.1f, 0.1f));
  m.add_tensor(prefix + ".v", {n}, type, r.uniform(count, 0.5f, 1.5f));
  m.add_tensor(prefix + ".w", {n}, type, r.uniform(count, 0.8f, 1.2f));
  m.add_tensor(prefix + ".b", {n}, type, r.uniform(count, -0.1f, 0.1f));
}

// Triangular bands evenly spread over the bins above DC.
std::vector<float> triangles(int32_t n_mels, int32_t n_freq) {
  std::vector<float> fb(static_cast<size_t>(n_mels) * n_freq, 0.0f);
  // n_mels bands need n_mels + 2 edges, hence the division by n_mels + 1. With 3 bands and 9 bins
  // the step is 2, and band 0 gets weights 0.5, 1, 0.5 on bins 1, 2, 3.
  const double step = static_cast<double>(n_freq - 1) / (n_mels + 1);
  for (int32_t m = 0; m < n_mels; ++m) {
    const double l = step * m, c = step * (m + 1), r = step * (m + 2);
    for (int32_t k = 0; k < n_freq; ++k) {
      double w = 0.0;
      if (k > l && k <= c) w = (k - l) / (c - l);
      if (k > c && k < r) w = (r - k) / (r - c);
      // One row of n_freq weights per band, which in ggml order, fastest dimension first, is the
      // shape {n_freq, n_mels}.
      fb[static_cast<size_t>(m) * n_freq + k] = static_cast<float>(w);
    }
  }
  return fb;
}

// Direct DFT power of an n_fft frame, bins 0 .. n_fft/2.
std::vector<double> power(const std::vector<double>& frame, int32_t n_fft) {
  const int32_t n_freq = n_fft / 2 + 1;
  std::vector<double> p(static_cast<size_t>(n_freq));
  for (int32_t k = 0; k < n_freq; ++k) {
    double re = 0.0, im = 0.0;
    for (int32_t i = 0; i < n_fft; ++i) {
      // Frames are zero outside the window, so skipping those samples saves the trigonometry
      // without changing the sums.
      if (frame[static_cast<size_t>(i)] == 0.0) continue;
      // Reducing k * i modulo n_fft keeps the angle within one turn, where sin and cos lose the
      // least precision. For n_fft 512, k 256 and i 511 the product 130816 reduces to 256, an
      // angle of -pi. The product is formed in 64 bits so that it cannot overflow.
      const double a = -2.0 * kPi * static_cast<double>((static_cast<int64_t>(k) * i) % n_fft) / n_fft;
      re += frame[static_cast<size_t>(i)] * std::cos(a);
      im += frame[static_cast<size_t>(i)] * std::sin(a);
    }
    p[static_cast<size_t>(k)] = re * re + im * im;
  }
  return p;
}

// A batch norm collapsed to y = x * scale + shift, with one pair of numbers per channel.
struct Fold {
  std::vector<double> scale, shift;
};

// Expands (x - mu) / sqrt(var + eps) * w + b into a scale and a shift. The caller supplies eps
// because the encoder norms use 1e-3 and the pooling norms 1e-5.
Fold fold(const GgufModel& m, const std::string& prefix, size_t n, double eps) {
  Fold f{std::vector<double>(n, 1.0), std::vector<double>(n, 0.0)};
  const auto& all = m.tensors();
  // Without a stored mean the result is the identity, scale 1 and shift 0, so a model that has no
  // such norm runs through the same reference code.
  if (std::none_of(all.begin(), all.end(), [&](const auto& t) { return t.name == prefix + ".m"; })) return f;
  const auto mu = m.values(prefix + ".m"), var = m.values(prefix + ".v"), w = m.values(prefix + ".w"),
             b = m.values(prefix + ".b");
  for (size_t i = 0; i < n; ++i) {
    f.scale[i] = w[i] / std::sqrt(static_cast<double>(var[i]) + eps);
    // The mean is multiplied by the finished scale, so scale has to be set first. Mean 0.1, scale
    // 1.2 and offset 0.05 give a shift of 0.05 - 0.12 = -0.07.
    f.shift[i] = b[i] - mu[i] * f.scale[i];
  }
  return f;
}

// rows x k matrix W (row-major floats) times k x T x.
std::vector<double> matmul(const std::vector<float>& W, const std::vector<double>& x, size_t rows, size_t k, size_t T) {
  std::vector<double> y(rows * T, 0.0);
  for (size_t o = 0; o < rows; ++o) {
    for (size_t c = 0; c < k; ++c) {
      // Row-major indexing with k as the fast dimension matches tensors added with the shape {k,
      // rows}.
      const double w = W[o * k + c];
      for (size_t t = 0; t < T; ++t) y[o * T + t] += w * x[c * T + t];
    }
  }
  return y;
}

}  // namespace

// Mixes two steady tones, a rising sweep and seeded noise at 16 kHz. The sweep has phase 400t +
// 900t², so its frequency is 400 + 1800t, reaching 2200 Hz after one second, and frames differ
// over time. The amplitudes add up to at most 0.7, which stays inside [-1, 1].
std::vector<float> signal(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    v[i] = static_cast<float>(0.3 * std::sin(2 * kPi * 220.0 * t) + 0.2 * std::sin(2 * kPi * 1250.0 * t) +
                              0.15 * std::sin(2 * kPi * (400.0 + 900.0 * t) * t)) +
           noise(gen);
  }
  return v;
}

// Takes its argument by value and scales that copy to unit length; the norm is a divisor, so the
// input must have a non-zero element.
std::vector<double> normalised(std::vector<double> v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  s = std::sqrt(s);
  for (double& x : v) x /= s;
  return v;
}

// Compares the common prefix, so a difference in length does not show in the result and an empty
// input gives 0. Lengths need their own check.
double max_diff(const std::vector<float>& a, const std::vector<double>& b) {
  double d = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// Sums in double to limit rounding; for two unit-length vectors the result is their cosine
// similarity.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double d = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) d += static_cast<double>(a[i]) * b[i];
  return d;
}

// ---------------------------------------------------------------------------
// TitaNet

TitanetShape titanet_published() {
  // Fields not assigned below keep the defaults of TitanetShape. repeats and kernels run in
  // parallel: block 1 has 3 sub-blocks with kernel 7.
  TitanetShape s;
  s.n_mels = 80;
  s.channels = 1024;
  s.se_channels = 128;
  s.last_se = 128;
  s.repeats = {1, 3, 3, 3, 1};
  s.kernels = {3, 7, 11, 15, 1};
  return s;
}

// Adds the tensors under the names titanet_reference looks up. Shapes list the fastest dimension
// first, so a weight matrix is {inputs, outputs}.
GgufModel titanet_model(const TitanetShape& s, uint32_t seed) {
  GgufModel m("titanet", seed);
  Rng r(seed);
  const int32_t nb = static_cast<int32_t>(s.repeats.size());
  // titanet_reference repeats this width as its own constant, so the two must change together.
  const int64_t E = 3072;
  m.set_u32("titanet.n_mels", static_cast<uint32_t>(s.n_mels))
      .set_u32("titanet.n_fft", static_cast<uint32_t>(s.n_fft))
      .set_u32("titanet.channels", static_cast<uint32_t>(s.channels))
      .set_u32("titanet.epilog_channels", static_cast<uint32_t>(E))
      .set_u32("titanet.emb_dim", static_cast<uint32_t>(s.emb_dim))
      .set_u32("titanet.n_blocks", static_cast<uint32_t>(nb))
      .set_u32("titanet.se_channels", static_cast<uint32_t>(s.se_channels))
      .set_i32_array("titanet.block_repeats", s.repeats)
      .set_i32_array("titanet.block_kernels", s.kernels);
  const int32_t n_freq = s.n_fft / 2 + 1;
  // Stored as F32 whatever s.type says, unlike the weights that follow.
  m.add_tensor("mel_filterbank", {n_freq, s.n_mels}, GGML_TYPE_F32, triangles(s.n_mels, n_freq));
  for (int32_t b = 0; b < nb; ++b) {
    const bool last = b == nb - 1;
    // Blocks chain their widths: the first takes the mel bands, the last widens to E, and the
    // others stay at s.channels. The published shape goes from 80 to 1024 and ends at 3072.
    const int64_t in_b = b == 0 ? s.n_mels : s.channels;
    const int64_t out_b = last ? E : s.channels;
    const std::string p = "enc.b" + std::to_string(b);
    for (int32_t sl = 0; sl < s.repeats[static_cast<size_t>(b)]; ++sl) {
      const std::string sp = p + ".s" + std::to_string(sl);
      // Later sub-blocks take s.channels inputs. This holds for the last block as long as it has a
      // single repeat, since its first pointwise step already widens to E.
      const int64_t C = sl == 0 ? in_b : s.channels;
      const int64_t K = s.kernels[static_cast<size_t>(b)];
      // The depthwise filter mixes K taps of one channel and no other channel, so its fan-in is K
      // rather than C * K.
      m.add_tensor(sp + ".dw.w", {K, C}, s.type, r.weights(static_cast<size_t>(C * K), static_cast<size_t>(K)));
      batch_norm(m, r, sp + ".bn", out_b, s.type);
      m.add_tensor(sp + ".pw.w", {C, out_b}, s.type,
                   r.weights(static_cast<size_t>(out_b * C), static_cast<size_t>(C), 2.0f));
    }
    if (s.se) {
      const int64_t S = last ? s.last_se : s.se_channels;
      m.add_tensor(p + ".se.fc1.w", {out_b, S}, s.type,
                   r.weights(static_cast<size_t>(S * out_b), static_cast<size_t>(out_b)));
      m.add_tensor(p + ".se.fc2.w", {S, out_b}, s.type,
                   r.weights(static_cast<size_t>(out_b * S), static_cast<size_t>(S)));
    }
    // The residual projection reads the input of the whole block, so it maps in_b to out_b
    // regardless of the number of sub-blocks.
    if (s.residual) {
      m.add_tensor(p + ".res.conv.w", {in_b, out_b}, s.type,
                   r.weights(static_cast<size_t>(out_b * in_b), static_cast<size_t>(in_b)));
      batch_norm(m, r, p + ".res.bn", out_b, s.type);
    }
  }
  // The attention input stacks the features, their means and their deviations, which makes 3 * E
  // channels.
  m.add_tensor("dec.asp.tdnn.w", {3 * E, 128}, s.type,
               r.weights(static_cast<size_t>(128 * 3 * E), static_cast<size_t>(3 * E)));
  m.add_tensor("dec.asp.tdnn.b", {128}, s.type, r.uniform(128, -0.1f, 0.1f));
  batch_norm(m, r, "dec.asp.bn", 128, s.type);
  // Gain 4 doubles the amplitude of these weights compared with gain 1, which spreads the
  // attention logits further apart.
  m.add_tensor("dec.asp.conv.w", {128, E}, s.type, r.weights(static_cast<size_t>(E * 128), 128, 4.0f));
  m.add_tensor("dec.asp.conv.b", {E}, s.type, r.uniform(static_cast<size_t>(E), -0.1f, 0.1f));
  // Twice E because pooling yields a weighted mean and a weighted deviation per channel.
  batch_norm(m, r, "dec.pool_bn", 2 * E, s.type);
  m.add_tensor("dec.fc.w", {2 * E, s.emb_dim}, s.type,
               r.weights(static_cast<size_t>(s.emb_dim * 2 * E), static_cast<size_t>(2 * E)));
  m.add_tensor("dec.fc.b", {s.emb_dim}, s.type, r.uniform(static_cast<size_t>(s.emb_dim), -0.1f, 0.1f));
  return m;
}

// Returns the raw projection, not scaled to unit length. pcm must not be empty, because its first
// sample is read unconditionally.
std::vector<double> titanet_reference(const GgufModel& m, const TitanetShape& s, const std::vector<float>& pcm) {
  // Front end.
  const int64_t n = static_cast<int64_t>(pcm.size());
  const int32_t n_fft = s.n_fft, M = s.n_mels, n_freq = n_fft / 2 + 1, r = n_fft / 2;
  // Half a frame of zeros on both sides centres frame l on sample 160 * l.
  std::vector<double> padded(static_cast<size_t>(n + 2 * r), 0.0);
  // The first sample has no predecessor and stands in for it, which leaves 0.03 * pcm[0].
  padded[static_cast<size_t>(r)] = static_cast<double>(pcm[0]) - 0.97 * pcm[0];
  for (int64_t i = 1; i < n; ++i)
    padded[static_cast<size_t>(r + i)] = pcm[static_cast<size_t>(i)] - 0.97 * pcm[static_cast<size_t>(i - 1)];
  // For even n_fft the padding cancels the frame length, leaving n / 160 + 1: 16000 samples give
  // 101 frames.
  const int64_t F = (static_cast<int64_t>(padded.size()) - n_fft) / 160 + 1;
  const std::vector<float> fb = m.values("mel_filterbank");
  std::vector<double> mel(static_cast<size_t>(F * M));
  // Centres the 400-sample window in the frame, at offset 56 for n_fft 512. n_fft must be at least
  // 400 or the offset turns negative.
  const int32_t off = (n_fft - 400) / 2;
  for (int64_t l = 0; l < F; ++l) {
    std::vector<double> frame(static_cast<size_t>(n_fft), 0.0);
    for (int32_t k = 0; k < 400; ++k) {
      // Dividing by 400 rather than 399 gives the periodic Hann window; the WeSpeaker front end
      // uses a symmetric one.
      const double w = 0.5 * (1.0 - std::cos(2.0 * kPi * k / 400.0));
      frame[static_cast<size_t>(off + k)] = padded[static_cast<size_t>(160 * l + off + k)] * w;
    }
    const std::vector<double> p = power(frame, n_fft);
    for (int32_t b = 0; b < M; ++b) {
      double e = 0.0;
      for (int32_t k = 0; k < n_freq; ++k) e += p[static_cast<size_t>(k)] * fb[static_cast<size_t>(b) * n_freq + k];
      // Adding 2^-24 keeps the log of a silent band finite, at about -16.64.
      mel[static_cast<size_t>(l * M + b)] = std::log(e + std::ldexp(1.0, -24));
    }
  }
  for (int32_t b = 0; b < M; ++b) {
    double sum = 0.0, sq = 0.0;
    for (int64_t l = 0; l < F; ++l) {
      sum += mel[static_cast<size_t>(l * M + b)];
      sq += mel[static_cast<size_t>(l * M + b)] * mel[static_cast<size_t>(l * M + b)];
    }
    // Rounding can push the difference slightly below zero, which sqrt would turn into NaN, hence
    // the clamp. The deviation divides by F, not F - 1.
    const double mu = sum / F, sd = std::sqrt(std::max(sq / F - mu * mu, 0.0));
    for (int64_t l = 0; l < F; ++l)
      mel[static_cast<size_t>(l * M + b)] = (mel[static_cast<size_t>(l * M + b)] - mu) / (sd + 1e-5);
  }
  // The count kept is the sample count over 160, rounded up. For 16000 samples that is 100 of 101
  // frames, so the extra frame has shaped the band statistics above but does not enter the
  // encoder.
  const int64_t T = std::min(F, (n + 159) / 160);
  const size_t Tz = static_cast<size_t>(T);

  // Encoder, channel-major.
  std::vector<double> x(static_cast<size_t>(M) * Tz);
  // Transposes from one row per frame to one row per channel, the layout matmul and the encoder
  // loops expect.
  for (size_t t = 0; t < Tz; ++t)
    for (int32_t b = 0; b < M; ++b) x[static_cast<size_t>(b) * Tz + t] = mel[t * M + static_cast<size_t>(b)];
  const size_t nb = s.repeats.size();
  const size_t E = 3072;
  for (size_t b = 0; b < nb; ++b) {
    const bool last = b + 1 == nb;
    const size_t in_b = b == 0 ? static_cast<size_t>(M) : static_cast<size_t>(s.channels);
    const size_t out_b = last ? E : static_cast<size_t>(s.channels);
    const std::string p = "enc.b" + std::to_string(b);
    // The sub-blocks work on a copy because the residual branch below still needs the original x.
    std::vector<double> v = x;
    size_t width = in_b;
    for (int32_t sl = 0; sl < s.repeats[b]; ++sl) {
      const std::string sp = p + ".s" + std::to_string(sl);
      const std::vector<float> dw = m.values(sp + ".dw.w");
      // Half the kernel reaches to either side, so an odd K preserves the length: K 3 reads t - 1
      // to t + 1, and K 1 reads t alone.
      const int64_t K = s.kernels[b], half = (K - 1) / 2;
      std::vector<double> d(width * Tz, 0.0);
      for (size_t c = 0; c < width; ++c)
        for (int64_t t = 0; t < T; ++t)
          for (int64_t k = 0; k < K; ++k) {
            const int64_t u = t + k - half;
            // Taps that fall outside the signal count as zero, which amounts to zero padding.
            if (u >= 0 && u < T)
              d[c * Tz + static_cast<size_t>(t)] +=
                  dw[c * static_cast<size_t>(K) + static_cast<size_t>(k)] * v[c * Tz + static_cast<size_t>(u)];
          }
      std::vector<double> y = matmul(m.values(sp + ".pw.w"), d, out_b, width, Tz);
      const Fold f = fold(m, sp + ".bn", out_b, 1e-3);
      for (size_t o = 0; o < out_b; ++o)
        for (size_t t = 0; t < Tz; ++t) {
          double& e = y[o * Tz + t];
          e = e * f.scale[o] + f.shift[o];
          // The last sub-block skips its ReLU here; its negative values have to survive until the
          // residual has been added.
          if (sl + 1 < s.repeats[b]) e = std::max(e, 0.0);
        }
      v = std::move(y);
      width = out_b;
    }
    if (s.se) {
      const std::vector<float> fc1 = m.values(p + ".se.fc1.w"), fc2 = m.values(p + ".se.fc2.w");
      // Derived from the tensor size, which covers both s.se_channels and s.last_se without a case
      // for the last block.
      const size_t S = fc1.size() / out_b;
      std::vector<double> mean(out_b, 0.0), h(S, 0.0);
      for (size_t c = 0; c < out_b; ++c) {
        for (size_t t = 0; t < Tz; ++t) mean[c] += v[c * Tz + t];
        mean[c] /= static_cast<double>(T);
      }
      for (size_t j = 0; j < S; ++j) {
        for (size_t c = 0; c < out_b; ++c) h[j] += fc1[j * out_b + c] * mean[c];
        h[j] = std::max(h[j], 0.0);
      }
      for (size_t c = 0; c < out_b; ++c) {
        double a = 0.0;
        for (size_t j = 0; j < S; ++j) a += fc2[c * S + j] * h[j];
        // The sigmoid gives one gate between 0 and 1 per channel, applied alike to all its frames.
        const double g = 1.0 / (1.0 + std::exp(-a));
        for (size_t t = 0; t < Tz; ++t) v[c * Tz + t] *= g;
      }
    }
    if (s.residual) {
      // Projects the untouched block input. It is added after the gating, so the
      // squeeze-and-excitation gate does not scale it.
      std::vector<double> rr = matmul(m.values(p + ".res.conv.w"), x, out_b, in_b, Tz);
      const Fold f = fold(m, p + ".res.bn", out_b, 1e-3);
      for (size_t o = 0; o < out_b; ++o)
        for (size_t t = 0; t < Tz; ++t) v[o * Tz + t] += rr[o * Tz + t] * f.scale[o] + f.shift[o];
    }
    // The ReLU postponed from the last sub-block, applied to the sum of both branches.
    for (double& e : v) e = std::max(e, 0.0);
    x = std::move(v);
  }

  // Attentive statistics pooling.
  std::vector<double> cat(3 * E * Tz);
  for (size_t c = 0; c < E; ++c) {
    double sum = 0.0, sq = 0.0;
    for (size_t t = 0; t < Tz; ++t) {
      sum += x[c * Tz + t];
      sq += x[c * Tz + t] * x[c * Tz + t];
    }
    // The floor of 1e-10 keeps the deviation at 1e-5 or more, even for a channel that the ReLU has
    // set to zero throughout.
    const double mu = sum / T, sd = std::sqrt(std::max(sq / T - mu * mu, 1e-10));
    for (size_t t = 0; t < Tz; ++t) {
      cat[c * Tz + t] = x[c * Tz + t];
      // Mean and deviation are repeated on each frame, so the attention score of a frame also sees
      // the whole utterance.
      cat[(E + c) * Tz + t] = mu;
      cat[(2 * E + c) * Tz + t] = sd;
    }
  }
  std::vector<double> h = matmul(m.values("dec.asp.tdnn.w"), cat, 128, 3 * E, Tz);
  const std::vector<float> hb = m.values("dec.asp.tdnn.b");
  const Fold af = fold(m, "dec.asp.bn", 128, 1e-5);
  // The bias is added before the norm, so it gets scaled as well; swapping the two would change
  // the result.
  for (size_t l = 0; l < 128; ++l)
    for (size_t t = 0; t < Tz; ++t) h[l * Tz + t] = std::tanh((h[l * Tz + t] + hb[l]) * af.scale[l] + af.shift[l]);
  std::vector<double> e = matmul(m.values("dec.asp.conv.w"), h, E, 128, Tz);
  const std::vector<float> eb = m.values("dec.asp.conv.b");
  std::vector<double> pooled(2 * E);
  for (size_t c = 0; c < E; ++c) {
    // Subtracting the largest logit keeps exp from overflowing and makes z at least 1. Logits 1000
    // and 999 become 1 and 0.368, which gives weights 0.731 and 0.269.
    double mx = -1e300;
    for (size_t t = 0; t < Tz; ++t) mx = std::max(mx, e[c * Tz + t] + eb[c]);
    double z = 0.0;
    for (size_t t = 0; t < Tz; ++t) z += std::exp(e[c * Tz + t] + eb[c] - mx);
    double mean = 0.0, sq = 0.0;
    for (size_t t = 0; t < Tz; ++t) {
      // The softmax runs over time separately for each channel, so the weights of one channel add
      // up to 1.
      const double a = std::exp(e[c * Tz + t] + eb[c] - mx) / z;
      mean += a * x[c * Tz + t];
      sq += a * x[c * Tz + t] * x[c * Tz + t];
    }
    pooled[c] = mean;
    // Weighted variance as the mean of squares minus the squared mean, with the same floor as
    // above. Means fill the first E slots and deviations the second, the order the following norm
    // and projection rely on.
    pooled[E + c] = std::sqrt(std::max(sq - mean * mean, 1e-10));
  }
  const Fold pf = fold(m, "dec.pool_bn", 2 * E, 1e-5);
  for (size_t k = 0; k < 2 * E; ++k) pooled[k] = pooled[k] * pf.scale[k] + pf.shift[k];
  const std::vector<float> fw = m.values("dec.fc.w"), fbias = m.values("dec.fc.b");
  std::vector<double> out(static_cast<size_t>(s.emb_dim));
  for (size_t j = 0; j < out.size(); ++j) {
    double a = fbias[j];
    for (size_t k = 0; k < 2 * E; ++k) a += fw[j * 2 * E + k] * pooled[k];
    out[j] = a;
  }
  return out;
}

// ---------------------------------------------------------------------------
// WeSpeaker

WespeakerShape wespeaker_published() {
  // Sets the mel and channel widths; the block counts and the remaining fields keep the defaults
  // of WespeakerShape.
  WespeakerShape s;
  s.n_mels = 80;
  s.widths = {32, 64, 128, 256};
  return s;
}

namespace {

// Layout of one residual block: channels in and out, stride, and whether the shortcut needs its
// own convolution.
struct WsBlock {
  int32_t cin, cout, stride;
  bool shortcut;
};

// Used by both the builder and the reference, so that block index i has the same tensors and
// stride in both.
std::vector<WsBlock> ws_blocks(const WespeakerShape& s) {
  std::vector<WsBlock> out;
  int32_t c = s.widths[0];
  for (size_t st = 0; st < s.counts.size(); ++st) {
    for (int32_t i = 0; i < s.counts[st]; ++i) {
      // The first block of each stage after stage 0 halves both height and width. Going from width
      // 32 to 64, that block is {32, 64, 2, true}; later ones in the stage are {64, 64, 1, false}.
      const int32_t stride = st > 0 && i == 0 ? 2 : 1;
      const int32_t w = s.widths[st];
      out.push_back({c, w, stride, stride != 1 || c != w});
      c = w;
    }
  }
  return out;
}

// A feature map stored channel by channel, then by row H, the mel axis, then by column W, the time
// axis.
struct DMap {
  int32_t C = 0, H = 0, W = 0;
  std::vector<double> v;
};

// Plain 2-D convolution with a square kernel of size k, stride s and zero padding p. Weights are
// read as output channel, input channel, row, column, which matches the tensor shape {k, k, in,
// out}.
DMap dconv(const std::vector<float>& w, const std::vector<float>& b, int32_t k, int32_t cout, const DMap& in, int32_t s,
           int32_t p) {
  // For height 80 and stride 2, a 3x3 kernel with padding 1 gives 79 / 2 + 1 = 40, and a 1x1
  // kernel without padding gives 40 as well, so main path and shortcut line up.
  DMap o{cout, (in.H + 2 * p - k) / s + 1, (in.W + 2 * p - k) / s + 1, {}};
  o.v.assign(static_cast<size_t>(o.C) * o.H * o.W, 0.0);
  for (int32_t oc = 0; oc < o.C; ++oc)
    for (int32_t j = 0; j < o.H; ++j)
      for (int32_t q = 0; q < o.W; ++q) {
        // An empty b means no bias.
        double a = b.empty() ? 0.0 : b[static_cast<size_t>(oc)];
        for (int32_t c = 0; c < in.C; ++c)
          for (int32_t r = 0; r < k; ++r) {
            const int32_t y = s * j - p + r;
            if (y < 0 || y >= in.H) continue;
            for (int32_t u = 0; u < k; ++u) {
              const int32_t x = s * q - p + u;
              if (x < 0 || x >= in.W) continue;
              a += w[((static_cast<size_t>(oc) * in.C + c) * k + r) * k + u] *
                   in.v[(static_cast<size_t>(c) * in.H + y) * in.W + x];
            }
          }
        o.v[(static_cast<size_t>(oc) * o.H + j) * o.W + q] = a;
      }
  return o;
}

void relu(DMap& m) {
  for (double& v : m.v) v = std::max(v, 0.0);
}

}  // namespace

// Tensor names reach the model's metadata as string arrays with one entry per block, next to the
// strides.
GgufModel wespeaker_model(const WespeakerShape& s, uint32_t seed) {
  GgufModel m("wespeaker", seed);
  Rng r(seed);
  const std::vector<WsBlock> blocks = ws_blocks(s);
  std::vector<std::string> c1w, c1b, c2w, c2b, dw, db;
  std::vector<int32_t> strides;
  m.add_tensor("stem.w", {3, 3, 1, s.widths[0]}, s.type, r.weights(static_cast<size_t>(9 * s.widths[0]), 9, 2.0f));
  m.add_tensor("stem.b", {s.widths[0]}, s.type, r.uniform(static_cast<size_t>(s.widths[0]), -0.1f, 0.1f));
  int32_t H = s.n_mels;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const WsBlock& b = blocks[i];
    const std::string p = "layer." + std::to_string(i);
    m.add_tensor(p + ".c1.w", {3, 3, b.cin, b.cout}, s.type,
                 r.weights(static_cast<size_t>(9 * b.cin * b.cout), static_cast<size_t>(9 * b.cin), 2.0f));
    m.add_tensor(p + ".c1.b", {b.cout}, s.type, r.uniform(static_cast<size_t>(b.cout), -0.1f, 0.1f));
    m.add_tensor(p + ".c2.w", {3, 3, b.cout, b.cout}, s.type,
                 r.weights(static_cast<size_t>(9 * b.cout * b.cout), static_cast<size_t>(9 * b.cout), 0.5f));
    m.add_tensor(p + ".c2.b", {b.cout}, s.type, r.uniform(static_cast<size_t>(b.cout), -0.1f, 0.1f));
    c1w.push_back(p + ".c1.w");
    c1b.push_back(p + ".c1.b");
    c2w.push_back(p + ".c2.w");
    c2b.push_back(p + ".c2.b");
    if (b.shortcut) {
      m.add_tensor(p + ".sc.w", {1, 1, b.cin, b.cout}, s.type,
                   r.weights(static_cast<size_t>(b.cin * b.cout), static_cast<size_t>(b.cin)));
      m.add_tensor(p + ".sc.b", {b.cout}, s.type, r.uniform(static_cast<size_t>(b.cout), -0.1f, 0.1f));
      dw.push_back(p + ".sc.w");
      db.push_back(p + ".sc.b");
    } else {
      // Blocks without a shortcut convolution still add an empty name, which keeps entry i of
      // these lists on block i.
      dw.emplace_back();
      db.emplace_back();
    }
    strides.push_back(b.stride);
    // Follows the height the 3x3 convolutions produce: (H + 2 - 3) / stride + 1. Three blocks of
    // stride 2 take 80 to 40, 20 and 10.
    H = (H - 1) / b.stride + 1;
  }
  // A mean and a deviation for each pair of channel and remaining mel row; 256 channels and 10
  // rows give 5120 inputs.
  const int64_t stats = 2LL * blocks.back().cout * H;
  m.add_tensor("model.seg_1.weight", {stats, s.embedding_dim}, s.type,
               r.weights(static_cast<size_t>(stats * s.embedding_dim), static_cast<size_t>(stats)));
  m.add_tensor("model.seg_1.bias", {s.embedding_dim}, s.type,
               r.uniform(static_cast<size_t>(s.embedding_dim), -0.1f, 0.1f));
  if (s.mean_vec) {
    m.add_tensor("mean_vec", {s.embedding_dim}, s.type, r.uniform(static_cast<size_t>(s.embedding_dim), -0.1f, 0.1f));
  }
  m.set_str("voicedetect.arch", "wespeaker_resnet34")
      .set_u32("voicedetect.fbank.sample_rate", 16000)
      .set_u32("voicedetect.fbank.n_mels", static_cast<uint32_t>(s.n_mels))
      .set_u32("voicedetect.fbank.n_fft", static_cast<uint32_t>(s.n_fft))
      .set_u32("voicedetect.fbank.win_length", static_cast<uint32_t>(s.win_length))
      .set_u32("voicedetect.fbank.hop_length", static_cast<uint32_t>(s.hop_length))
      .set_u32("voicedetect.embedding_dim", static_cast<uint32_t>(s.embedding_dim))
      .set_f32("voicedetect.fbank.preemph", 0.97f)
      .set_f32("voicedetect.fbank.low_freq", 20.0f)
      .set_f32("voicedetect.fbank.high_freq", 0.0f)
      .set_bool("voicedetect.fbank.cmn", true)
      .set_bool("voicedetect.l2_normalize", s.l2)
      .set_f32("voicedetect.resnet.var_eps", 1e-8f)
      .set_str("voicedetect.resnet.stem_weight", "stem.w")
      .set_str("voicedetect.resnet.stem_bias", "stem.b")
      .set_str_array("voicedetect.resnet.conv1_weight", c1w)
      .set_str_array("voicedetect.resnet.conv1_bias", c1b)
      .set_str_array("voicedetect.resnet.conv2_weight", c2w)
      .set_str_array("voicedetect.resnet.conv2_bias", c2b)
      .set_str_array("voicedetect.resnet.down_weight", dw)
      .set_str_array("voicedetect.resnet.down_bias", db)
      .set_i32_array("voicedetect.resnet.stride", strides);
  return m;
}

// unbiased selects the variance divisor used in pooling. The result is not scaled to unit length,
// whatever s.l2 says, so a comparison with a normalised embedding has to go through normalised().
std::vector<double> wespeaker_reference(const GgufModel& m, const WespeakerShape& s, const std::vector<float>& pcm,
                                        bool unbiased) {
  const int32_t n = static_cast<int32_t>(pcm.size()), win = s.win_length, hop = s.hop_length, n_fft = s.n_fft;
  const int32_t M = s.n_mels, n_freq = n_fft / 2 + 1;
  // Counts complete windows without padding: 16000 samples with window 400 and hop 160 give 98
  // frames. pcm must hold at least one window.
  const int32_t T = (n - win) / hop + 1;
  const auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  // The bands end at 8000 Hz, half the sample rate, while the model's high_freq entry holds 0.
  const double lo = mel(20.0), hi = mel(8000.0);
  std::vector<double> fb(static_cast<size_t>(M) * n_freq, 0.0);
  for (int32_t b = 0; b < M; ++b) {
    // Edges are evenly spaced in mel and the slopes are linear in mel, not in Hz. The bank is
    // computed here because the builder stores none in the model.
    const double l = lo + b * (hi - lo) / (M + 1), c = lo + (b + 1) * (hi - lo) / (M + 1),
                 r = lo + (b + 2) * (hi - lo) / (M + 1);
    for (int32_t k = 0; k < n_freq; ++k) {
      const double mk = mel(k * 16000.0 / n_fft);
      double w = 0.0;
      if (mk > l && mk <= c) w = (mk - l) / (c - l);
      if (mk > c && mk < r) w = (r - mk) / (r - c);
      fb[static_cast<size_t>(b) * n_freq + k] = w;
    }
  }
  DMap x{1, M, T, std::vector<double>(static_cast<size_t>(M) * T)};
  for (int32_t t = 0; t < T; ++t) {
    std::vector<double> f(pcm.begin() + static_cast<ptrdiff_t>(t) * hop,
                          pcm.begin() + static_cast<ptrdiff_t>(t) * hop + win);
    // The offset of each frame is removed before pre-emphasis, on the frame alone rather than on
    // the whole signal.
    double mean = 0.0;
    for (double v : f) mean += v;
    mean /= win;
    for (double& v : f) v -= mean;
    // Runs backwards so that each sample subtracts its predecessor's original value; running
    // forwards would feed filtered values back in.
    for (int32_t i = win - 1; i >= 1; --i) f[static_cast<size_t>(i)] -= 0.97 * f[static_cast<size_t>(i - 1)];
    // Has to come after the loop, which still needs the original f[0] for f[1].
    f[0] -= 0.97 * f[0];
    std::vector<double> frame(static_cast<size_t>(n_fft), 0.0);
    for (int32_t i = 0; i < win; ++i) {
      // A symmetric Hann window raised to the power 0.85, known from Kaldi as the Povey window.
      // The samples sit at the start of the frame, with the zeros behind them.
      frame[static_cast<size_t>(i)] =
          f[static_cast<size_t>(i)] * std::pow(0.5 - 0.5 * std::cos(2 * kPi * i / (win - 1)), 0.85);
    }
    const std::vector<double> p = power(frame, n_fft);
    for (int32_t b = 0; b < M; ++b) {
      double e = 0.0;
      for (int32_t k = 0; k < n_freq; ++k) e += fb[static_cast<size_t>(b) * n_freq + k] * p[static_cast<size_t>(k)];
      // Energies below the floor are raised to it, so the log does not fall under about -15.94.
      x.v[static_cast<size_t>(b) * T + t] = std::log(std::max(e, 1.1920929e-7));
    }
  }
  // Subtracts the mean of each band over time but, unlike the TitaNet front end, does not divide
  // by the deviation.
  for (int32_t b = 0; b < M; ++b) {
    double mean = 0.0;
    for (int32_t t = 0; t < T; ++t) mean += x.v[static_cast<size_t>(b) * T + t];
    mean /= T;
    for (int32_t t = 0; t < T; ++t) x.v[static_cast<size_t>(b) * T + t] -= mean;
  }
  x = dconv(m.values("stem.w"), m.values("stem.b"), 3, s.widths[0], x, 1, 1);
  relu(x);
  const std::vector<WsBlock> blocks = ws_blocks(s);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const WsBlock& b = blocks[i];
    const std::string p = "layer." + std::to_string(i);
    DMap a = dconv(m.values(p + ".c1.w"), m.values(p + ".c1.b"), 3, b.cout, x, b.stride, 1);
    relu(a);
    DMap y = dconv(m.values(p + ".c2.w"), m.values(p + ".c2.b"), 3, b.cout, a, 1, 1);
    // Both cases read x, the block's input, and the convolution uses the block's stride so that
    // its shape equals that of y for the sum below.
    const DMap sc = b.shortcut ? dconv(m.values(p + ".sc.w"), m.values(p + ".sc.b"), 1, b.cout, x, b.stride, 0) : x;
    for (size_t k = 0; k < y.v.size(); ++k) y.v[k] += sc.v[k];
    relu(y);
    x = std::move(y);
  }
  // Channel and mel row merge into one index; since time is the fastest dimension, row ch starts
  // at ch * x.W.
  const size_t CH = static_cast<size_t>(x.C) * x.H;
  std::vector<double> stats(2 * CH);
  for (size_t ch = 0; ch < CH; ++ch) {
    double mu = 0.0;
    for (int32_t w = 0; w < x.W; ++w) mu += x.v[ch * x.W + w];
    mu /= x.W;
    double var = 0.0;
    for (int32_t w = 0; w < x.W; ++w) var += (x.v[ch * x.W + w] - mu) * (x.v[ch * x.W + w] - mu);
    // A sum of squares of 6 over 4 frames gives 2 when unbiased and 1.5 otherwise. A single frame
    // falls back to dividing by 1 instead of 0.
    var /= (unbiased && x.W > 1) ? x.W - 1 : x.W;
    stats[ch] = mu;
    // The epsilon goes inside the root, with the value the builder writes as var_eps, so a
    // constant row yields 1e-4 rather than 0.
    stats[CH + ch] = std::sqrt(var + 1e-8);
  }
  const std::vector<float> w = m.values("model.seg_1.weight"), bias = m.values("model.seg_1.bias");
  const std::vector<float> mv = s.mean_vec ? m.values("mean_vec") : std::vector<float>{};
  std::vector<double> out(static_cast<size_t>(s.embedding_dim));
  for (size_t e = 0; e < out.size(); ++e) {
    double a = bias[e];
    for (size_t k = 0; k < 2 * CH; ++k) a += w[e * 2 * CH + k] * stats[k];
    // The optional mean vector is subtracted from the finished projection, after the bias.
    if (!mv.empty()) a -= mv[e];
    out[e] = a;
  }
  return out;
}

}  // namespace speaker_test
