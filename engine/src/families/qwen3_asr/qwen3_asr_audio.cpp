// Qwen3-ASR audio steps: mel features and encoding handed to the shared
// audio tower (opened with the model on the same file), and the raon
// waveform path.
#include "qwen3_asr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/env.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "orvik_audio/src/audio_tower.h"
#include "qwen3_asr_impl.h"

namespace orvikasr {

// ---------------------------------------------------------------------------
// Audio: the shared tower, opened with the model.

extern "C" float* qwen3_asr_compute_mel(qwen3_asr_context* ctx, const float* pcm, int32_t n_samples,
                                        int32_t* out_n_mels, int32_t* out_n_frames) {
  if (ctx == nullptr) return nullptr;
  return orvik_audio_compute_mel(ctx->tower, pcm, n_samples, out_n_mels, out_n_frames);
}

// ORVIKASR_QWEN3ASR_FOLD_BCAST, read at every encoding: the tower's stem
// projection over several chunks becomes one 2-D product.
bool qwen3_asr_detail::fold_bcast_enabled() {
  return orvikasr_env::flag("ORVIKASR_QWEN3ASR_FOLD_BCAST", orvikasr_env::Rule::kFirstCharNotZero);
}

// The raon path also comes through here once per chunk, so the options are set and the environment
// switch is read again for each chunk of one recording.
extern "C" float* qwen3_asr_run_encoder(qwen3_asr_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                                        int32_t* out_n_tokens, int32_t* out_dim) {
  if (ctx == nullptr || mel == nullptr) return nullptr;
  AudioTowerGraphOptions options;
  options.fold_chunks = qwen3_asr_detail::fold_bcast_enabled();
  options.audit_tag = "qwen3-asr";
  // Has to come before the encode call, which takes no options argument of its own.
  audio_tower_set_graph_options(ctx->tower, options);
  return orvik_audio_encode(ctx->tower, mel, n_mels, n_frames, out_n_tokens, out_dim);
}

// ---------------------------------------------------------------------------
// Raon speech: 24 kHz chunking, encoding at 16 kHz, adaptor.

qwen3_asr_detail::Resampler qwen3_asr_detail::make_resampler(int32_t from_rate, int32_t to_rate) {
  Resampler r;
  // A rate below 1 yields the default 1:1 resampler with no kernels, which resample() treats as a
  // plain copy.
  if (from_rate < 1 || to_rate < 1) return r;
  // Reducing by the gcd keeps the kernel table small: 16000 to 24000 gives orig 2 and dest 3, so
  // every 2 input samples produce 3 outputs from 3 kernel rows.
  const int32_t gcd = std::gcd(from_rate, to_rate);
  r.orig = from_rate / gcd;
  r.dest = to_rate / gcd;
  constexpr float kZeros = 6.0f;
  // The cutoff follows the lower of the two rates, so downsampling also filters out what the new
  // rate cannot hold. For 2:3 base is 1.98, width is ceil(6 * 2 / 1.98) = 7 and a row has 2 + 14 =
  // 16 taps; for 3:2 width is 10 and a row has 23 taps.
  const float base = static_cast<float>(std::min(r.orig, r.dest)) * 0.99f;
  r.width = static_cast<int32_t>(std::ceil(static_cast<double>(kZeros) * r.orig / static_cast<double>(base)));
  const int32_t taps = r.orig + 2 * r.width;
  r.kernels.assign(static_cast<size_t>(r.dest) * taps, 0.0f);
  constexpr float kPi = 3.1415927f;
  for (int32_t j = 0; j < r.dest; ++j) {
    for (int32_t k = 0; k < taps; ++k) {
      // Distance of tap k from output phase j, counted in zero crossings of the sinc. Taps beyond
      // six crossings are clamped to the edge, where the squared cosine window falls to
      // practically zero, so they add nothing.
      float t = base * (-static_cast<float>(j) / static_cast<float>(r.dest) +
                        static_cast<float>(k - r.width) / static_cast<float>(r.orig));
      t = std::clamp(t, -kZeros, kZeros);
      const float a = t * kPi;
      const float w = std::cos(a / kZeros * 0.5f);
      const float sinc = a == 0.0f ? 1.0f : std::sin(a) / a;
      // Neighbouring taps lie base / orig apart in t, so this factor makes each row sum to about 1
      // and keeps the signal level.
      r.kernels[static_cast<size_t>(j) * taps + k] = sinc * w * w * base / static_cast<float>(r.orig);
    }
  }
  return r;
}

std::vector<float> qwen3_asr_detail::resample(const Resampler& r, const float* x, int64_t n) {
  if (n < 1 || x == nullptr) return {};
  if (r.orig == r.dest) return std::vector<float>(x, x + n);
  const int64_t taps = r.orig + 2 * r.width;
  // Zeros on both sides let the filter run over the edges. The last block starts at most at n and
  // reads orig + 2 * width values, which is exactly the size of this buffer.
  std::vector<float> ext(static_cast<size_t>(n + 2 * r.width + r.orig), 0.0f);
  std::memcpy(ext.data() + r.width, x, sizeof(float) * static_cast<size_t>(n));
  // A partial last block still yields its share: n = 5 at 2:3 gives ceil(7.5) = 8 outputs, and the
  // third block stops after two of its three phases.
  const auto L = static_cast<int64_t>(std::ceil(static_cast<double>(n) * r.dest / r.orig));
  std::vector<float> out(static_cast<size_t>(L), 0.0f);
  for (int64_t i = 0; i <= n / r.orig; ++i) {
    const float* src = ext.data() + i * r.orig;
    for (int32_t j = 0; j < r.dest; ++j) {
      const int64_t o = static_cast<int64_t>(r.dest) * i + j;
      if (o >= L) break;
      const float* kern = r.kernels.data() + static_cast<size_t>(j) * taps;
      float acc = 0.0f;
      for (int64_t k = 0; k < taps; ++k) acc += kern[k] * src[k];
      out[static_cast<size_t>(o)] = acc;
    }
  }
  return out;
}

namespace {

// Projects the encoder rows of all chunks in one graph: linear, GELU, linear, then RMS norm with a
// learned scale. rows must hold width * n_rows floats, row after row. On failure the out
// parameters stay untouched.
float* run_adaptor(qwen3_asr_context& c, const std::vector<float>& rows, int64_t width, int64_t n_rows,
                   int32_t* out_n_tokens, int32_t* out_dim) {
  ggml_init_params ip{};
  ip.mem_size = c.compute_meta.size();
  ip.mem_buffer = c.compute_meta.data();
  // compute_meta holds only tensor and graph descriptions; the scheduler provides the data memory.
  ip.no_alloc = true;
  const ggml_context_ptr graph_ctx(ggml_init(ip));
  ggml_context* g = graph_ctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, 64, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, width, n_rows);
  ggml_set_name(in, "adaptor_in");
  ggml_set_input(in);
  ggml_tensor* x = ggml_gelu_erf(g, ggml_mul_mat(g, c.adaptor_fc1, in));
  x = ggml_mul_mat(g, c.adaptor_fc2, x);
  x = ggml_mul(g, ggml_rms_norm(g, x, c.adaptor_norm_eps), c.adaptor_norm);
  ggml_set_name(x, "adaptor_out");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  // Drops the allocation of the graph that last used this scheduler; without it the new graph
  // could not be allocated cleanly.
  ggml_backend_sched_reset(c.sched.get());
  if (!orvikasr::core_sched::alloc_graph(c.sched.get(), gf)) {
    std::fprintf(stderr, "qwen3_asr: failed to alloc adaptor graph\n");
    return nullptr;
  }
  // Possible only after allocation, since the input tensor has no storage before it.
  ggml_backend_tensor_set(in, rows.data(), 0, rows.size() * sizeof(float));
  // The decoder's passes share the scheduler and set its threads each time.
  orvikasr::core_threads::set_sched_threads(c.sched.get(), c.n_threads, orvikasr::core_threads::kEncodeFloor);
  if (ggml_backend_sched_graph_compute(c.sched.get(), gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "qwen3_asr: adaptor graph compute failed\n");
    return nullptr;
  }
  const size_t n = static_cast<size_t>(ggml_nelements(x));
  auto* out = static_cast<float*>(std::malloc(n * sizeof(float)));
  if (out != nullptr) {
    ggml_backend_tensor_get(x, out, 0, n * sizeof(float));
    if (out_n_tokens != nullptr) *out_n_tokens = static_cast<int32_t>(n_rows);
    if (out_dim != nullptr) *out_dim = n_rows > 0 ? static_cast<int32_t>(n / static_cast<size_t>(n_rows)) : 0;
  }
  return out;
}

// Rounds up for a >= 0 and b > 0, e.g. 7 over 3 gives 3.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

extern "C" float* qwen3_asr_raon_encode_stages(qwen3_asr_context* ctx, const float* pcm, int32_t n_samples,
                                               int32_t dump_chunk, float** out_mel, int32_t* out_mel_frames,
                                               float** out_encoder_rows, int32_t* out_encoder_width,
                                               int32_t* out_n_tokens, int32_t* out_dim) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1 || !ctx->raon) return nullptr;
  qwen3_asr_context& c = *ctx;
  // Both values are divisors below.
  if (c.raon_chunk_samples == 0 || c.raon_samples_per_frame == 0) return nullptr;
  // Built on the first call and then shared by all contexts, as the tables depend only on the
  // fixed rates.
  static const qwen3_asr_detail::Resampler up = qwen3_asr_detail::make_resampler(16000, 24000);
  static const qwen3_asr_detail::Resampler down = qwen3_asr_detail::make_resampler(24000, 16000);
  const std::vector<float> y24 = qwen3_asr_detail::resample(up, pcm, n_samples);
  const auto total = static_cast<int64_t>(y24.size());
  const int64_t cs = c.raon_chunk_samples;
  const int64_t n_chunks = ceil_div(total, cs);
  // Working length of a chunk at 24 kHz. With several chunks each is padded to the full chunk
  // size; a single one keeps its own length.
  const int64_t U = n_chunks > 1 ? cs : total;
  std::vector<int64_t> lens(static_cast<size_t>(n_chunks));
  std::vector<int64_t> cut(static_cast<size_t>(n_chunks));
  int64_t F = 0;
  for (int64_t i = 0; i < n_chunks; ++i) {
    lens[static_cast<size_t>(i)] = std::min(cs, total - i * cs);
    const auto scaled =
        static_cast<int64_t>(std::floor(static_cast<float>(lens[static_cast<size_t>(i)]) * 16000.0f / 24000.0f));
    // Length of the chunk's real audio at 16 kHz, e.g. 36000 samples become 24000, but at least
    // one FFT window. F, the largest of these, is the common length handed to the mel step.
    cut[static_cast<size_t>(i)] = std::max<int64_t>(scaled, c.n_fft);
    F = std::max(F, cut[static_cast<size_t>(i)]);
  }
  const int64_t V = ceil_div(U, c.raon_samples_per_frame);
  const int64_t W = F / c.hop_length;
  // An index past the last chunk is never reached, so out_mel then stays unwritten.
  const int64_t wanted = dump_chunk < 0 ? n_chunks - 1 : dump_chunk;

  std::vector<float> rows;
  int64_t width = 0;
  int64_t I = 0;
  bool failed = false;
  std::vector<float> buf(static_cast<size_t>(U));
  for (int64_t i = 0; i < n_chunks && !failed; ++i) {
    // The last chunk may be shorter, and the tail of the previous one would otherwise remain
    // behind it.
    std::fill(buf.begin(), buf.end(), 0.0f);
    std::memcpy(buf.data(), y24.data() + i * cs, sizeof(float) * static_cast<size_t>(lens[static_cast<size_t>(i)]));
    std::vector<float> y16 = qwen3_asr_detail::resample(down, buf.data(), U);
    y16.resize(static_cast<size_t>(F), 0.0f);
    // Clears what the resampling filter smeared past the end of the chunk's real audio.
    std::fill(y16.begin() + std::min<int64_t>(cut[static_cast<size_t>(i)], F), y16.end(), 0.0f);

    int32_t mels = 0;
    int32_t frames = 0;
    float* mel = qwen3_asr_compute_mel(&c, y16.data(), static_cast<int32_t>(F), &mels, &frames);
    if (mel == nullptr) {
      failed = true;
      break;
    }
    // Keeps only frames that cover real audio. With a hop of 160 and cut = F = 24100, rounding up
    // gives 151, but W = 150 limits it.
    const int64_t K = std::min({ceil_div(cut[static_cast<size_t>(i)], c.hop_length), W, static_cast<int64_t>(frames)});
    std::vector<float> block(static_cast<size_t>(mels) * static_cast<size_t>(K));
    // The bands lie frames apart in mel but K apart in block, so each band is copied separately.
    for (int32_t m = 0; m < mels; ++m) {
      std::memcpy(block.data() + static_cast<size_t>(m) * K, mel + static_cast<size_t>(m) * frames,
                  sizeof(float) * static_cast<size_t>(K));
    }
    std::free(mel);
    // The copy belongs to the caller from here on, even when a later chunk fails and the function
    // returns null.
    if (out_mel != nullptr && i == wanted) {
      auto* copy = static_cast<float*>(std::malloc(std::max<size_t>(1, block.size()) * sizeof(float)));
      if (copy != nullptr) {
        std::memcpy(copy, block.data(), block.size() * sizeof(float));
        *out_mel = copy;
        if (out_mel_frames != nullptr) *out_mel_frames = static_cast<int32_t>(K);
      }
    }
    int32_t n_enc = 0;
    int32_t dim = 0;
    float* enc = qwen3_asr_run_encoder(&c, block.data(), mels, static_cast<int32_t>(K), &n_enc, &dim);
    if (enc == nullptr) {
      failed = true;
      break;
    }
    width = dim;
    // The row count follows from the 24 kHz length, not from what the encoder returned: surplus
    // encoder rows are dropped and absent ones stay zero. With 1920 samples per frame, 36000
    // samples give 19 rows.
    const int64_t O = std::min(ceil_div(lens[static_cast<size_t>(i)], c.raon_samples_per_frame), V);
    const size_t at = rows.size();
    rows.resize(at + static_cast<size_t>(O * width), 0.0f);
    const int64_t take = std::min<int64_t>(n_enc, O);
    std::memcpy(rows.data() + at, enc, sizeof(float) * static_cast<size_t>(take * width));
    std::free(enc);
    I += O;
  }
  // One failed chunk discards the whole result; no partial transcript input is returned.
  if (failed || I == 0) return nullptr;
  if (out_encoder_rows != nullptr) {
    auto* copy = static_cast<float*>(std::malloc(rows.size() * sizeof(float)));
    if (copy != nullptr) {
      std::memcpy(copy, rows.data(), rows.size() * sizeof(float));
      *out_encoder_rows = copy;
    }
  }
  if (out_encoder_width != nullptr) *out_encoder_width = static_cast<int32_t>(width);
  return run_adaptor(c, rows, width, I, out_n_tokens, out_dim);
}

extern "C" float* qwen3_asr_raon_encode(qwen3_asr_context* ctx, const float* pcm, int32_t n_samples,
                                        int32_t* out_n_tokens, int32_t* out_dim) {
  // The chunk index 0 has no effect here, because no mel output is requested.
  return qwen3_asr_raon_encode_stages(ctx, pcm, n_samples, 0, nullptr, nullptr, nullptr, nullptr, out_n_tokens,
                                      out_dim);
}

}  // namespace orvikasr
