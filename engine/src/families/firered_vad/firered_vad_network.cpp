// The FireRed VAD front end and DFSMN forward pass on host float arrays.
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/audio/kaldi.h"
#include "core/kernels/gemm.h"
#include "core/runtime/env.h"
#include "families/firered_vad/firered_vad_impl.h"

namespace orvikasr::firered_vad {
namespace {

std::atomic<int32_t> g_force_scalar_hook{-1};

bool force_scalar() {
  const int32_t hook = g_force_scalar_hook.load(std::memory_order_relaxed);
  if (hook >= 0) return hook == 1;
  // Any value counts, an empty one and "0" included.
  static const bool forced = orvikasr_env::flag("FIRERED_VAD_FORCE_SCALAR", orvikasr_env::Rule::kPresent);
  return forced;
}

// Dense layers of a pass run over blocks of kRowBlock frames whose starts are
// multiples of kRowBlock in the recording: BLAS rounds a row the same way
// whenever it sits at the same place in a block of the same size, so every
// frame gets the same bits in a chunk as in one pass over the whole.
constexpr int64_t kRowBlock = 512;

void dense(const float* x, const float* W, const float* b, float* y, int64_t T, int32_t in, int32_t out) {
  for (int64_t r = 0; r < T; r += kRowBlock) {
    const int64_t rows = std::min(kRowBlock, T - r);
    linear(x + r * in, W, b, y + r * out, rows, in, out);
  }
}

int64_t align_down(int64_t v) { return v / kRowBlock * kRowBlock; }

void relu(std::vector<float>& v) {
  for (float& x : v) x = x > 0.0f ? x : 0.0f;
}

}  // namespace

int64_t frame_count(int64_t n) {
  if (n <= 240) return 0;
  return (n - kFrameLength) / kFrameShift + 1;  // truncates toward zero for 241 .. 399
}

std::vector<float> features(const float* pcm, int64_t n, int64_t first, int64_t count) {
  if (count <= 0) return {};
  core_kaldi::FbankParams p;   // 16 kHz, 80 bands from 20 Hz, 25/10 ms, Povey window, no dither
  p.mel_domain_banks = false;  // triangles linear in Hz
  const int64_t begin = first * kFrameShift;
  const int64_t length = (count - 1) * kFrameShift + kFrameLength;
  std::vector<float> padded;
  const float* src = pcm + begin;
  if (begin + length > n) {
    padded.assign(static_cast<size_t>(length), 0.0f);
    if (n > begin) std::memcpy(padded.data(), pcm + begin, static_cast<size_t>(n - begin) * sizeof(float));
    src = padded.data();
  }
  int frames = 0;
  std::vector<float> out = core_kaldi::compute_fbank(src, static_cast<int>(length), p, frames);
  if (frames != count) return {};
  return out;
}

void linear_blas(const float* x, const float* W, const float* b, float* y, int64_t T, int32_t in, int32_t out) {
  if (T <= 0 || out <= 0) return;
  if (in <= 0) {
    linear_scalar(x, W, b, y, T, in, out);
    return;
  }
  core_gemm::blas_on_calling_thread();
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(T), out, in, 1.0f, x, in, W, in, 0.0f, y,
              out);
  if (b != nullptr) {
    for (int64_t t = 0; t < T; ++t) {
      float* row = y + t * out;
      for (int32_t o = 0; o < out; ++o) row[o] += b[o];
    }
  }
}

void linear_scalar(const float* x, const float* W, const float* b, float* y, int64_t T, int32_t in, int32_t out) {
  if (T <= 0 || out <= 0) return;
  for (int64_t t = 0; t < T; ++t) {
    const float* xr = x + t * (in > 0 ? in : 0);
    float* yr = y + t * out;
    for (int32_t o = 0; o < out; ++o) {
      double acc = 0.0;
      const float* wr = W + static_cast<int64_t>(o) * (in > 0 ? in : 0);
      for (int32_t i = 0; i < in; ++i) acc += static_cast<double>(xr[i] * wr[i]);
      float v = static_cast<float>(acc);
      if (b != nullptr) v += b[o];
      yr[o] = v;
    }
  }
}

void linear(const float* x, const float* W, const float* b, float* y, int64_t T, int32_t in, int32_t out) {
  if (force_scalar()) {
    linear_scalar(x, W, b, y, T, in, out);
  } else {
    linear_blas(x, W, b, y, T, in, out);
  }
}

void fsmn_memory(const float* x, float* y, const float* lb, const float* la, int64_t T, int32_t P, int32_t N1,
                 int32_t S1, int32_t N2, int32_t S2) {
  const int64_t p = P;
  // Taps laid out tap-major, so that the loop over channels runs over
  // contiguous values.
  std::vector<float> lbt(static_cast<size_t>(std::max(N1, 0)) * static_cast<size_t>(p));
  std::vector<float> lat(static_cast<size_t>(std::max(N2, 0)) * static_cast<size_t>(p));
  for (int64_t c = 0; c < p; ++c) {
    for (int32_t k = 0; k < N1; ++k) lbt[static_cast<size_t>(k * p + c)] = lb[c * N1 + k];
    for (int32_t k = 0; k < N2; ++k) lat[static_cast<size_t>(k * p + c)] = la[c * N2 + k];
  }
  for (int64_t t = 0; t < T; ++t) {
    float* __restrict yr = y + t * p;
    std::memcpy(yr, x + t * p, static_cast<size_t>(p) * sizeof(float));
    // Taps in the order of the sum: look-back oldest first, then look-ahead
    // nearest first; a frame outside the input contributes nothing. Plain
    // multiply-adds: std::fma is a library call on builds without FMA code
    // generation and would cost more than the dense layers.
    for (int32_t k = 0; k < N1; ++k) {
      const int64_t src = t - static_cast<int64_t>(S1) * (N1 - 1 - k);
      if (src < 0) continue;
      const float* __restrict xr = x + src * p;
      const float* __restrict w = lbt.data() + k * p;
      for (int64_t c = 0; c < p; ++c) yr[c] += w[c] * xr[c];
    }
    for (int32_t k = 0; k < N2; ++k) {
      const int64_t src = t + static_cast<int64_t>(S2) * (k + 1);
      if (src >= T) break;
      const float* __restrict xr = x + src * p;
      const float* __restrict w = lat.data() + k * p;
      for (int64_t c = 0; c < p; ++c) yr[c] += w[c] * xr[c];
    }
  }
}

int64_t context_back(const firered_vad_context& c) { return static_cast<int64_t>(c.R) * c.S1 * std::max(c.N1 - 1, 0); }

int64_t context_ahead(const firered_vad_context& c) { return static_cast<int64_t>(c.R) * c.S2 * std::max(c.N2, 0); }

std::vector<float> forward(const firered_vad_context& c, const float* feats, int64_t T, const Milestone& report) {
  Scratch scratch;
  return forward(c, feats, T, report, scratch);
}

std::vector<float> forward(const firered_vad_context& c, const float* feats, int64_t T, const Milestone& report,
                           Scratch& s) {
  auto milestone = [&](int32_t m) {
    if (report) report(m);
  };
  const size_t t = static_cast<size_t>(T);
  // Every element is written before it is read; the arrays keep their
  // capacity from chunk to chunk.
  std::vector<float>& h = s.h;
  std::vector<float>& p = s.p;
  std::vector<float>& x = s.x;
  std::vector<float>& mem = s.mem;
  h.resize(t * static_cast<size_t>(c.H));
  p.resize(t * static_cast<size_t>(c.P));
  x.resize(t * static_cast<size_t>(c.P));
  mem.resize(t * static_cast<size_t>(c.P));

  dense(feats, c.fc1_w.data(), c.fc1_b.data(), h.data(), T, c.idim, c.H);
  relu(h);
  milestone(20);
  dense(h.data(), c.fc2_w.data(), c.fc2_b.data(), p.data(), T, c.H, c.P);
  relu(p);
  milestone(28);
  fsmn_memory(p.data(), x.data(), c.fsmn1_lookback.data(), c.fsmn1_lookahead.data(), T, c.P, c.N1, c.S1, c.N2, c.S2);
  milestone(36);
  const uint32_t n_blocks = static_cast<uint32_t>(std::max(1, c.R - 1));
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    const Block& b = c.blocks[i];
    dense(x.data(), b.dense_w.data(), b.dense_b.data(), h.data(), T, c.P, c.H);
    relu(h);
    dense(h.data(), b.proj_w.data(), nullptr, p.data(), T, c.H, c.P);
    fsmn_memory(p.data(), mem.data(), b.lookback.data(), b.lookahead.data(), T, c.P, c.N1, c.S1, c.N2, c.S2);
    for (size_t k = 0; k < x.size(); ++k) x[k] += mem[k];
    milestone(36 + static_cast<int32_t>((48u * static_cast<uint32_t>(i + 1)) / n_blocks));
  }
  dense(x.data(), c.dnns_w.data(), c.dnns_b.data(), h.data(), T, c.P, c.H);
  relu(h);
  milestone(90);
  std::vector<float> prob(t, 0.0f);
  // One output whatever odim says: the first row of the output layer.
  dense(h.data(), c.out_w.data(), c.out_b.data(), prob.data(), T, c.H, 1);
  for (float& v : prob) v = 1.0f / (1.0f + std::exp(-v));
  milestone(96);
  return prob;
}

std::vector<int32_t> milestones(const firered_vad_context& c) {
  std::vector<int32_t> seq = {8, 12, 20, 28, 36};
  const uint32_t n_blocks = static_cast<uint32_t>(std::max(1, c.R - 1));
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    seq.push_back(36 + static_cast<int32_t>((48u * static_cast<uint32_t>(i + 1)) / n_blocks));
  }
  seq.push_back(90);
  seq.push_back(96);
  return seq;
}

int64_t chunk_window_start(const firered_vad_context& c, int64_t k, int64_t chunk) {
  return align_down(std::max<int64_t>(0, k * chunk - context_back(c)));
}

ChunkWindow chunk_window(const firered_vad_context& c, int64_t T, int64_t k, int64_t chunk) {
  const int64_t c0 = k * chunk, c1 = std::min(T, c0 + chunk);
  // The window starts and ends on row blocks of the recording (see dense()).
  return {c0, c1, chunk_window_start(c, k, chunk), std::min(T, align_down(c1 + context_ahead(c) + kRowBlock - 1))};
}

void normalise(const firered_vad_context& c, std::vector<float>& feats, int64_t frames) {
  if (c.cmvn_mean.empty()) return;
  const int64_t d = c.idim;
  for (int64_t f = 0; f < frames; ++f) {
    float* row = feats.data() + f * d;
    for (int64_t j = 0; j < d; ++j) row[j] = (row[j] - c.cmvn_mean[j]) / c.cmvn_std[j];
  }
}

std::vector<float> probabilities(const firered_vad_context& c, const float* pcm, int64_t n, int64_t chunk_frames,
                                 const Milestone& report, float* first_feats, double* feature_ms) {
  const int64_t T = frame_count(n);
  if (T < 1) return {};
  const int64_t chunk = chunk_frames > 0 ? chunk_frames : kDefaultChunkFrames;
  const int64_t n_chunks = (T + chunk - 1) / chunk;
  std::vector<float> prob(static_cast<size_t>(T), 0.0f);
  Scratch scratch;
  // Every chunk passes the steps of the milestone sequence once; milestone j
  // is reported when the steps done over all chunks reach its share of the
  // whole, so the caller sees the one sequence whatever the chunk count.
  const std::vector<int32_t> seq = milestones(c);
  size_t reported = 0;
  int64_t steps = 0;
  auto step = [&](int32_t) {
    ++steps;
    while (reported < seq.size() && static_cast<int64_t>(reported + 1) * n_chunks <= steps) {
      if (report) report(seq[reported]);
      ++reported;
    }
  };
  for (int64_t k = 0; k < n_chunks; ++k) {
    const auto [c0, c1, w0, w1] = chunk_window(c, T, k, chunk);
    const auto f_start = std::chrono::steady_clock::now();
    std::vector<float> feats = features(pcm, n, w0, w1 - w0);
    if (feature_ms != nullptr) {
      *feature_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f_start).count();
    }
    if (feats.empty()) return {};
    step(8);
    normalise(c, feats, w1 - w0);
    if (k == 0 && first_feats != nullptr) std::memcpy(first_feats, feats.data(), 3 * sizeof(float));
    step(12);
    const std::vector<float> p = forward(c, feats.data(), w1 - w0, step, scratch);
    std::memcpy(prob.data() + c0, p.data() + (c0 - w0), static_cast<size_t>(c1 - c0) * sizeof(float));
  }
  while (reported < seq.size()) {
    if (report) report(seq[reported]);
    ++reported;
  }
  return prob;
}

namespace detail {
void set_force_scalar_for_tests(int32_t mode) { g_force_scalar_hook.store(mode, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace orvikasr::firered_vad
