// Speed of the MOSS recognisers at their published widths, random Q8_0
// matrices, on 2 and 8 threads (not run by ctest).
//
// MOSS transcription (the default): a 32-layer 1280-wide encoder with a
// 480-channel stem and 2048-wide output, an 8192-wide gated adapter, a
// 28-layer 2048-wide decoder with 16/8 heads of 128, a 6144 feed-forward and
// 151936 logits. With the argument "audio", MOSS audio: the same encoder
// widths over 400-frame chunks with a 1280-wide output, three layer taps
// with their 8192-wide projectors, and a 36-layer 2560-wide decoder with
// 32/8 heads of 128 and a 9728 feed-forward.
// - the encoder on 30 s of audio, beside its FLOPs divided by the measured
//   sgemm rate at the shape of its feed-forward products;
// - one greedy decoder step, milliseconds per token, beside the weight bytes
//   a step reads divided by the measured read bandwidth.
//
// The model file (about 2.6 GB, 4.4 GB for MOSS audio) is written to a
// temporary folder beside the system's temporary files, its tensors
// streamed, and removed at the end.
//
//   cmake --build build --target moss_asr_bench && build/tests/engine/moss_asr/moss_asr_bench [audio]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "families/moss_audio/moss_audio.h"
#include "families/moss_transcribe/moss_transcribe.h"
#include "ggml.h"
#include "gguf.h"
#include "read_bandwidth.hpp"
#include "sgemm_limit.hpp"

namespace {

struct Tensor {
  std::string name;
  std::vector<int64_t> shape;
  ggml_type type;
  float scale;  // random magnitude; 0 writes ones (norm weights)
};

constexpr int64_t kMels = 128, kD = 1280, kFfn = 5120, kCh = 480, kOut = 2048, kEncLayers = 32;
constexpr int64_t kAd = 8192, kH = 2048, kLayers = 28, kQHeads = 16, kKvHeads = 8, kHd = 128, kInter = 6144;
constexpr int64_t kVocab = 151936;

std::vector<Tensor> transcribe_tensors() {
  std::vector<Tensor> t;
  const auto q8 = GGML_TYPE_Q8_0, f32 = GGML_TYPE_F32, f16 = GGML_TYPE_F16;
  auto vec = [&](const std::string& n, int64_t len, float scale) { t.push_back({n, {len}, f32, scale}); };
  t.push_back({"enc.conv1.weight", {3, 3, 1, kCh}, f16, 0.3f});
  t.push_back({"enc.conv2.weight", {3, 3, kCh, kCh}, f16, 0.02f});
  t.push_back({"enc.conv3.weight", {3, 3, kCh, kCh}, f16, 0.02f});
  for (int i = 1; i <= 3; ++i) vec("enc.conv" + std::to_string(i) + ".bias", kCh, 0.02f);
  t.push_back({"enc.conv_out.weight", {kCh * ((kMels + 7) / 8), kD}, q8, 0.0f});
  for (int64_t l = 0; l < kEncLayers; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    for (const char* n : {"attn_norm", "ffn_norm"}) {
      vec(p + n + ".weight", kD, 0.0f);
      vec(p + n + ".bias", kD, 0.02f);
    }
    for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.o"}) {
      t.push_back({p + n + ".weight", {kD, kD}, q8, 0.0f});
      vec(p + n + ".bias", kD, 0.02f);
    }
    t.push_back({p + "ffn.fc1.weight", {kD, kFfn}, q8, 0.0f});
    vec(p + "ffn.fc1.bias", kFfn, 0.02f);
    t.push_back({p + "ffn.fc2.weight", {kFfn, kD}, q8, 0.0f});
    vec(p + "ffn.fc2.bias", kD, 0.02f);
  }
  vec("enc.ln_post.weight", kD, 0.0f);
  vec("enc.ln_post.bias", kD, 0.02f);
  t.push_back({"enc.proj1.weight", {kD, kD}, q8, 0.0f});
  vec("enc.proj1.bias", kD, 0.02f);
  t.push_back({"enc.proj2.weight", {kD, kOut}, q8, 0.0f});
  vec("enc.proj2.bias", kOut, 0.02f);
  t.push_back({"adapter.gate.weight", {kOut, kAd}, q8, 0.0f});
  t.push_back({"adapter.up.weight", {kOut, kAd}, q8, 0.0f});
  t.push_back({"adapter.down.weight", {kAd, kH}, q8, 0.0f});
  t.push_back({"llm.embed.weight", {kH, kVocab}, q8, 0.0f});
  t.push_back({"llm.lm_head.weight", {kH, kVocab}, q8, 0.0f});
  vec("llm.final_norm.weight", kH, 0.0f);
  for (int64_t l = 0; l < kLayers; ++l) {
    const std::string p = "llm.blk." + std::to_string(l) + ".";
    vec(p + "attn_norm.weight", kH, 0.0f);
    vec(p + "ffn_norm.weight", kH, 0.0f);
    vec(p + "attn.q_norm.weight", kHd, 0.0f);
    vec(p + "attn.k_norm.weight", kHd, 0.0f);
    t.push_back({p + "attn.q.weight", {kH, kQHeads * kHd}, q8, 0.0f});
    t.push_back({p + "attn.k.weight", {kH, kKvHeads * kHd}, q8, 0.0f});
    t.push_back({p + "attn.v.weight", {kH, kKvHeads * kHd}, q8, 0.0f});
    t.push_back({p + "attn.o.weight", {kQHeads * kHd, kH}, q8, 0.0f});
    t.push_back({p + "ffn.gate.weight", {kH, kInter}, q8, 0.0f});
    t.push_back({p + "ffn.up.weight", {kH, kInter}, q8, 0.0f});
    t.push_back({p + "ffn.down.weight", {kInter, kH}, q8, 0.0f});
  }
  return t;
}

// MOSS audio at its published widths.
constexpr int64_t kAudioOut = 2560, kAudioLayers = 36, kAudioQHeads = 32, kAudioInter = 9728;

std::vector<Tensor> audio_tensors() {
  std::vector<Tensor> t;
  const auto q8 = GGML_TYPE_Q8_0, f32 = GGML_TYPE_F32, f16 = GGML_TYPE_F16;
  auto vec = [&](const std::string& n, int64_t len, float scale) { t.push_back({n, {len}, f32, scale}); };
  t.push_back({"enc.conv1.weight", {3, 3, 1, kCh}, f16, 0.3f});
  t.push_back({"enc.conv2.weight", {3, 3, kCh, kCh}, f16, 0.02f});
  t.push_back({"enc.conv3.weight", {3, 3, kCh, kCh}, f16, 0.02f});
  for (int i = 1; i <= 3; ++i) vec("enc.conv" + std::to_string(i) + ".bias", kCh, 0.02f);
  t.push_back({"enc.stem_proj.weight", {kCh * ((kMels + 7) / 8), kD}, q8, 0.0f});
  vec("enc.stem_proj.bias", kD, 0.02f);
  for (int64_t l = 0; l < kEncLayers; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    for (const char* n : {"attn_norm", "ffn_norm"}) {
      vec(p + n + ".weight", kD, 0.0f);
      vec(p + n + ".bias", kD, 0.02f);
    }
    for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.o"}) t.push_back({p + n + ".weight", {kD, kD}, q8, 0.0f});
    for (const char* n : {"attn.q", "attn.v", "attn.o"}) vec(p + n + ".bias", kD, 0.02f);
    t.push_back({p + "ffn.fc1.weight", {kD, kFfn}, q8, 0.0f});
    vec(p + "ffn.fc1.bias", kFfn, 0.02f);
    t.push_back({p + "ffn.fc2.weight", {kFfn, kD}, q8, 0.0f});
    vec(p + "ffn.fc2.bias", kD, 0.02f);
  }
  vec("enc.norm.weight", kD, 0.0f);
  vec("enc.norm.bias", kD, 0.02f);
  for (const std::string p : {"adapter.", "deepstack.0.", "deepstack.1.", "deepstack.2."}) {
    t.push_back({p + "gate.weight", {kD, kAd}, q8, 0.0f});
    t.push_back({p + "up.weight", {kD, kAd}, q8, 0.0f});
    t.push_back({p + "down.weight", {kAd, kAudioOut}, q8, 0.0f});
  }
  t.push_back({"llm.embed.weight", {kAudioOut, kVocab}, q8, 0.0f});
  t.push_back({"llm.lm_head.weight", {kAudioOut, kVocab}, q8, 0.0f});
  vec("llm.final_norm.weight", kAudioOut, 0.0f);
  for (int64_t l = 0; l < kAudioLayers; ++l) {
    const std::string p = "llm.blk." + std::to_string(l) + ".";
    vec(p + "attn_norm.weight", kAudioOut, 0.0f);
    vec(p + "ffn_norm.weight", kAudioOut, 0.0f);
    vec(p + "attn.q_norm.weight", kHd, 0.0f);
    vec(p + "attn.k_norm.weight", kHd, 0.0f);
    t.push_back({p + "attn.q.weight", {kAudioOut, kAudioQHeads * kHd}, q8, 0.0f});
    t.push_back({p + "attn.k.weight", {kAudioOut, kKvHeads * kHd}, q8, 0.0f});
    t.push_back({p + "attn.v.weight", {kAudioOut, kKvHeads * kHd}, q8, 0.0f});
    t.push_back({p + "attn.o.weight", {kAudioQHeads * kHd, kAudioOut}, q8, 0.0f});
    t.push_back({p + "ffn.gate.weight", {kAudioOut, kAudioInter}, q8, 0.0f});
    t.push_back({p + "ffn.up.weight", {kAudioOut, kAudioInter}, q8, 0.0f});
    t.push_back({p + "ffn.down.weight", {kAudioInter, kAudioOut}, q8, 0.0f});
  }
  return t;
}

// Random values of `t` in its type, `n` bytes.
void fill(const Tensor& t, std::vector<uint8_t>& bytes, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  if (t.type == GGML_TYPE_Q8_0) {
    // Blocks of a half-precision scale and 32 signed bytes.
    const ggml_fp16_t scale = ggml_fp32_to_fp16(0.002f);
    for (size_t i = 0; i + 34 <= bytes.size(); i += 34) {
      std::memcpy(&bytes[i], &scale, 2);
      for (size_t j = 2; j < 34; ++j) bytes[i + j] = static_cast<uint8_t>(rng());
    }
  } else if (t.type == GGML_TYPE_F16) {
    for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
      const ggml_fp16_t h = ggml_fp32_to_fp16(t.scale * u(rng));
      std::memcpy(&bytes[i], &h, 2);
    }
  } else {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      const float f = t.scale == 0.0f ? 1.0f : t.scale * u(rng);
      std::memcpy(&bytes[i], &f, 4);
    }
  }
}

// The file's metadata through ggml's writer, then each tensor's bytes
// streamed behind it at its offset.
bool write_model(const std::string& path, const char* arch, const std::vector<Tensor>& ts) {
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() * (ts.size() + 8);
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", arch);
  std::vector<std::string> vocab(static_cast<size_t>(kVocab));
  for (int64_t i = 0; i < kVocab; ++i) vocab[static_cast<size_t>(i)] = "t" + std::to_string(i);
  std::vector<const char*> ptrs;
  for (const std::string& s : vocab) ptrs.push_back(s.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));
  for (const Tensor& t : ts) {
    ggml_tensor* x = ggml_new_tensor(ctx, t.type, static_cast<int>(t.shape.size()), t.shape.data());
    ggml_set_name(x, t.name.c_str());
    gguf_add_tensor(g, x);
  }
  bool ok = gguf_write_to_file(g, path.c_str(), true);
  FILE* f = ok ? std::fopen(path.c_str(), "ab") : nullptr;
  ok = f != nullptr;
  std::mt19937 rng(9);
  std::vector<uint8_t> bytes;
  size_t at = 0;
  for (size_t i = 0; ok && i < ts.size(); ++i) {
    const size_t offset = gguf_get_tensor_offset(g, static_cast<int64_t>(i));
    const size_t n = gguf_get_tensor_size(g, static_cast<int64_t>(i));
    if (offset > at) {
      const std::vector<uint8_t> pad(offset - at, 0);
      ok = std::fwrite(pad.data(), 1, pad.size(), f) == pad.size();
    }
    bytes.assign(n, 0);
    fill(ts[i], bytes, rng);
    ok = ok && std::fwrite(bytes.data(), 1, n, f) == n;
    at = offset + n;
  }
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  gguf_free(g);
  ggml_free(ctx);
  return ok;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Free {
  void operator()(moss_transcribe_context* c) const { moss_transcribe_free(c); }
};
using Ctx = std::unique_ptr<moss_transcribe_context, Free>;

// FLOPs of the encoder's products on 30 s: 30 chunks of 100 frames, 13
// tokens each (390 tokens).
double encoder_flops() {
  const double T = 390;
  double f = 0;
  // Stem per chunk: conv1 at 50 x 64 outputs (1 input channel), conv2 at
  // 25 x 32, conv3 at 13 x 16, each 9 taps; then the projection.
  f += 30 * (2.0 * 50 * 64 * kCh * 9 + 2.0 * 25 * 32 * kCh * kCh * 9 + 2.0 * 13 * 16 * kCh * kCh * 9);
  f += 2.0 * T * kCh * 16 * kD;
  // Layers: four D x D projections, the feed-forward, the attention products
  // (blocks of 104 tokens, computed over the whole masked sequence).
  f += kEncLayers * (2.0 * T * (4.0 * kD * kD + 2.0 * kD * kFfn) + 2.0 * 2.0 * T * T * kD);
  f += 2.0 * T * (kD * kD + kD * kOut);
  return f;
}

// Bytes a single decoder step reads: every layer's matrices and the head.
double step_bytes(double h, double layers, double q_heads, double inter) {
  const double q8 = 34.0 / 32.0;
  const double layer = h * (q_heads * kHd + 2.0 * kKvHeads * kHd) + q_heads * kHd * h + 3.0 * h * inter;
  return q8 * (layers * layer + h * kVocab);
}

// FLOPs of MOSS audio's encoder on 30 s: 3001 frames, 8 chunks of 400
// frames whose stems run whole (50 tokens each), 376 tokens kept.
double audio_encoder_flops() {
  const double T = 376;
  double f = 8 * (2.0 * 64 * 200 * kCh * 9 + 2.0 * 32 * 100 * kCh * kCh * 9 + 2.0 * 16 * 50 * kCh * kCh * 9);
  f += 2.0 * 400 * kCh * 16 * kD;
  // Layers: four D x D projections, the feed-forward, the attention products
  // (blocks of 50 tokens, computed over the whole masked sequence).
  f += kEncLayers * (2.0 * T * (4.0 * kD * kD + 2.0 * kD * kFfn) + 2.0 * 2.0 * T * T * kD);
  return f;
}

struct AudioFree {
  void operator()(moss_audio_context* c) const { moss_audio_free(c); }
};
using AudioCtx = std::unique_ptr<moss_audio_context, AudioFree>;
using Floats = std::unique_ptr<float, decltype(&std::free)>;

// The MOSS audio rows of the table, one per thread count.
void bench_audio(const std::string& path, const std::vector<float>& pcm) {
  const double flops = audio_encoder_flops();
  const double bytes = step_bytes(kAudioOut, kAudioLayers, kAudioQHeads, kAudioInter);
  for (int threads : {2, 8}) {
    moss_audio_context_params p = moss_audio_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    AudioCtx c(moss_audio_init_from_file(path.c_str(), p));
    if (!c) break;
    int32_t n_mels = 0, n_frames = 0;
    Floats mel(
        moss_audio_compute_mel(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames, nullptr),
        &std::free);
    if (mel == nullptr) break;
    int32_t n_tok = 0, dim = 0;
    double enc_s = 1e30;
    Floats enc(nullptr, &std::free);
    for (int r = 0; r < 2; ++r) {
      float* taps[3] = {};
      const auto t0 = std::chrono::steady_clock::now();
      enc.reset(moss_audio_run_encoder(c.get(), mel.get(), n_mels, n_frames, n_frames, taps, &n_tok, &dim));
      enc_s = std::min(enc_s, seconds_since(t0));
      for (float* t : taps) std::free(t);
    }
    if (enc == nullptr) break;
    const double sgemm_rate = 2.0 * 376 * kFfn * kD / engine_bench::sgemm_seconds(376, kFfn, kD, threads);
    const double bw = engine_bench::read_bandwidth(threads);
    int32_t n_rows = 0, hidden = 0;
    Floats rows(moss_audio_run_adapter(c.get(), enc.get(), 64, dim, &n_rows, &hidden), &std::free);
    if (rows == nullptr || !moss_audio_kv_init(c.get(), 64 + 64)) break;
    Floats logits(moss_audio_run_llm_kv(c.get(), rows.get(), n_rows, 0, nullptr, nullptr), &std::free);
    if (logits == nullptr) break;
    const int32_t id = 11;
    Floats row(moss_audio_embed_tokens(c.get(), &id, 1), &std::free);
    const int steps = 16;
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < steps; ++s)
      std::free(moss_audio_run_llm_kv(c.get(), row.get(), 1, n_rows + s, nullptr, nullptr));
    const double step_s = seconds_since(t0) / steps;
    std::printf("%4d %12.1f %12.1f %7.2f | %10.2f %10.2f %7.2f\n", threads, enc_s * 1e3, flops / sgemm_rate * 1e3,
                enc_s / (flops / sgemm_rate), step_s * 1e3, bytes / bw * 1e3, step_s / (bytes / bw));
  }
  engine_bench::print_kernel_note();
  std::printf("encoder %.0f GFLOP per 30 s; a decoder step reads %.2f GB\n", flops * 1e-9, bytes * 1e-9);
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("moss_asr_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "moss.gguf").string();
  const bool audio = argc > 1 && std::strcmp(argv[1], "audio") == 0;
  std::fprintf(stderr, "writing the benchmark model...\n");
  if (!(audio ? write_model(path, "moss_audio", audio_tensors())
              : write_model(path, "moss_transcribe", transcribe_tensors()))) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::vector<float> pcm(30 * 16000);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = 0.2f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0)) + noise(rng);
  }
  std::printf("%4s %12s %12s %7s | %10s %10s %7s\n", "thr", "encoder ms", "FLOPs/sgemm", "ratio", "ms/token",
              "bytes/bw", "ratio");
  if (audio) {
    bench_audio(path, pcm);
    std::filesystem::remove_all(dir);
    return 0;
  }
  const double flops = encoder_flops();
  const double bytes = step_bytes(kH, kLayers, kQHeads, kInter);
  for (int threads : {2, 8}) {
    moss_transcribe_context_params p = moss_transcribe_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    Ctx c(moss_transcribe_init_from_file(path.c_str(), p));
    if (!c) break;
    int32_t n_mels = 0, n_frames = 0;
    Floats mel(moss_transcribe_compute_mel(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames),
               &std::free);
    if (mel == nullptr) break;
    int32_t n_tok = 0, dim = 0;
    double enc_s = 1e30;
    Floats enc(nullptr, &std::free);
    for (int r = 0; r < 2; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      enc.reset(moss_transcribe_run_encoder(c.get(), mel.get(), n_mels, n_frames, &n_tok, &dim));
      enc_s = std::min(enc_s, seconds_since(t0));
    }
    if (enc == nullptr) break;
    const double sgemm_rate = 2.0 * 390 * kFfn * kD / engine_bench::sgemm_seconds(390, kFfn, kD, threads);
    const double bw = engine_bench::read_bandwidth(threads);

    // A prompt of 64 adapter rows, then single steps.
    int32_t n_rows = 0, hidden = 0;
    Floats rows(moss_transcribe_run_adapter(c.get(), enc.get(), 64, dim, &n_rows, &hidden), &std::free);
    if (rows == nullptr || !moss_transcribe_kv_init(c.get(), 64 + 64)) break;
    Floats logits(moss_transcribe_run_llm_kv(c.get(), rows.get(), n_rows, 0, nullptr, nullptr), &std::free);
    if (logits == nullptr) break;
    const int32_t id = 11;
    Floats row(moss_transcribe_embed_tokens(c.get(), &id, 1), &std::free);
    const int steps = 16;
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < steps; ++s) {
      std::free(moss_transcribe_run_llm_kv(c.get(), row.get(), 1, n_rows + s, nullptr, nullptr));
    }
    const double step_s = seconds_since(t0) / steps;
    std::printf("%4d %12.1f %12.1f %7.2f | %10.2f %10.2f %7.2f\n", threads, enc_s * 1e3, flops / sgemm_rate * 1e3,
                enc_s / (flops / sgemm_rate), step_s * 1e3, bytes / bw * 1e3, step_s / (bytes / bw));
  }
  engine_bench::print_kernel_note();
  std::printf("encoder %.0f GFLOP per 30 s; a decoder step reads %.2f GB\n", flops * 1e-9, bytes * 1e-9);
  std::filesystem::remove_all(dir);
  return 0;
}
