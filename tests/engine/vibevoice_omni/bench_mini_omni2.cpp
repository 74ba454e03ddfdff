// Speed of Mini-Omni2 at its published widths (a 12-layer 768-wide audio
// encoder with 80 mel bins and 1500 positions, a 4864-wide gated adapter, a
// 24-layer 896-wide decoder with 14/2 heads of 64, a 4864 feed-forward,
// 181120 embedding rows and a tied head), random Q8_0 matrices (not run by
// ctest):
// - the direct-DFT mel of 30 s on 1 and 8 threads, beside its FLOPs (double
//   precision, direct sums) divided by the measured sgemm rate;
// - the encoder on the 30 s window (3000 frames, 1500 positions), beside its
//   FLOPs divided by the measured sgemm rate at the shape of its feed-forward;
// - one decoder step, milliseconds per token, beside the weight bytes a step
//   reads divided by the measured read bandwidth.
//
// The model file (about 650 MB) is written to a temporary folder and removed
// at the end.
//
//   cmake --build build --target mini_omni2_bench && build/tests/engine/vibevoice_omni/mini_omni2_bench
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

#include "families/mini_omni2/mini_omni2.h"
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

constexpr int64_t kMels = 80, kA = 768, kAFfn = 3072, kALayers = 12, kPos = 1500;
constexpr int64_t kInter = 4864, kD = 896, kLayers = 24, kHeads = 14, kKv = 2, kHd = 64, kFfn = 4864;
constexpr int64_t kRows = 181120;

std::vector<Tensor> tensors() {
  std::vector<Tensor> t;
  const auto q8 = GGML_TYPE_Q8_0, f32 = GGML_TYPE_F32, f16 = GGML_TYPE_F16;
  auto vec = [&](const std::string& n, int64_t len, float scale) { t.push_back({n, {len}, f32, scale}); };
  t.push_back({"audio.mel_filters", {201, kMels}, f32, 0.01f});
  t.push_back({"audio.mel_window", {400}, f32, 0.0f});
  t.push_back({"audio.conv1.weight", {3, kMels, kA}, f16, 0.05f});
  vec("audio.conv1.bias", kA, 0.02f);
  t.push_back({"audio.conv2.weight", {3, kA, kA}, f16, 0.02f});
  vec("audio.conv2.bias", kA, 0.02f);
  t.push_back({"audio.positional_embedding", {kA, kPos}, f32, 0.1f});
  for (int64_t l = 0; l < kALayers; ++l) {
    const std::string p = "audio.blk." + std::to_string(l) + ".";
    for (const char* n : {"attn_norm", "ffn_norm"}) {
      vec(p + n + ".weight", kA, 0.0f);
      vec(p + n + ".bias", kA, 0.02f);
    }
    for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_out"}) t.push_back({p + n + ".weight", {kA, kA}, q8, 0.0f});
    for (const char* n : {"attn_q", "attn_v", "attn_out"}) vec(p + n + ".bias", kA, 0.02f);
    t.push_back({p + "ffn.up.weight", {kA, kAFfn}, q8, 0.0f});
    vec(p + "ffn.up.bias", kAFfn, 0.02f);
    t.push_back({p + "ffn.down.weight", {kAFfn, kA}, q8, 0.0f});
    vec(p + "ffn.down.bias", kA, 0.02f);
  }
  vec("audio.norm.weight", kA, 0.0f);
  vec("audio.norm.bias", kA, 0.02f);
  t.push_back({"adapter.fc_1.weight", {kA, kInter}, q8, 0.0f});
  t.push_back({"adapter.fc_2.weight", {kA, kInter}, q8, 0.0f});
  t.push_back({"adapter.proj.weight", {kInter, kD}, q8, 0.0f});
  t.push_back({"llm.token_embd.weight", {kD, kRows}, q8, 0.0f});
  vec("llm.output_norm.weight", kD, 0.0f);
  for (int64_t l = 0; l < kLayers; ++l) {
    const std::string p = "llm.blk." + std::to_string(l) + ".";
    vec(p + "attn_norm.weight", kD, 0.0f);
    vec(p + "ffn_norm.weight", kD, 0.0f);
    t.push_back({p + "attn_q.weight", {kD, kHeads * kHd}, q8, 0.0f});
    vec(p + "attn_q.bias", kHeads * kHd, 0.02f);
    t.push_back({p + "attn_k.weight", {kD, kKv * kHd}, q8, 0.0f});
    vec(p + "attn_k.bias", kKv * kHd, 0.02f);
    t.push_back({p + "attn_v.weight", {kD, kKv * kHd}, q8, 0.0f});
    vec(p + "attn_v.bias", kKv * kHd, 0.02f);
    t.push_back({p + "attn_out.weight", {kHeads * kHd, kD}, q8, 0.0f});
    t.push_back({p + "ffn.gate.weight", {kD, kFfn}, q8, 0.0f});
    t.push_back({p + "ffn.up.weight", {kD, kFfn}, q8, 0.0f});
    t.push_back({p + "ffn.down.weight", {kFfn, kD}, q8, 0.0f});
  }
  return t;
}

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
      const float f = t.scale == 0.0f ? 1.0f : t.scale * std::fabs(u(rng));
      std::memcpy(&bytes[i], &f, 4);
    }
  }
}

// The metadata through ggml's writer, then each tensor's bytes streamed
// behind it at its offset.
bool write_model(const std::string& path) {
  const std::vector<Tensor> ts = tensors();
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() * (ts.size() + 8);
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "mini-omni2");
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
  void operator()(mini_omni2_context* c) const { mini_omni2_free(c); }
};
using Ctx = std::unique_ptr<mini_omni2_context, Free>;
using Floats = std::unique_ptr<float, decltype(&std::free)>;

// The direct DFT: 3001 frames of 201 bins over 400 samples, a multiply and
// an add for each of the real and imaginary sums.
double mel_flops() { return 3001.0 * 201 * 400 * 4; }

// The encoder's products on 1500 positions: the two convolutions, four
// projections and the feed-forward per layer, the attention products.
double encoder_flops() {
  const double T = 1500;
  double f = 2.0 * 3000 * kA * kMels * 3 + 2.0 * T * kA * kA * 3;
  f += kALayers * (2.0 * T * (4.0 * kA * kA + 2.0 * kA * kAFfn) + 2.0 * 2.0 * T * T * kA);
  return f;
}

// Bytes a decoder step reads: every layer's matrices and the tied head.
double step_bytes() {
  const double q8 = 34.0 / 32.0;
  const double layer = kD * (kHeads * kHd + 2.0 * kKv * kHd) + kHeads * kHd * kD + 3.0 * kD * kFfn;
  return q8 * (kLayers * layer + static_cast<double>(kD) * kRows);
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mini_omni2_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "mini_omni2.gguf").string();
  std::fprintf(stderr, "writing the benchmark model...\n");
  if (!write_model(path)) {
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
  const double mflops = mel_flops(), eflops = encoder_flops(), bytes = step_bytes();
  std::printf("%4s %10s %12s %7s | %12s %12s %7s | %10s %10s %7s\n", "thr", "mel ms", "FLOPs/sgemm", "ratio",
              "encoder ms", "FLOPs/sgemm", "ratio", "ms/token", "bytes/bw", "ratio");
  for (int threads : {1, 8}) {
    mini_omni2_context_params p = mini_omni2_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    p.use_gpu = false;
    Ctx c(mini_omni2_init_from_file(path.c_str(), p));
    if (!c) break;
    // One thread: the mel runs serially; eight: on its automatic threads.
    if (threads == 1) setenv("ORVIKASR_MEL_SERIAL", "1", 1);
    int32_t n_mels = 0, n_frames = 0;
    double mel_s = 1e30;
    Floats mel(nullptr, &std::free);
    for (int r = 0; r < 2; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      mel.reset(mini_omni2_compute_mel(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames));
      mel_s = std::min(mel_s, seconds_since(t0));
    }
    unsetenv("ORVIKASR_MEL_SERIAL");
    if (mel == nullptr) break;
    int32_t n_out = 0, width = 0;
    double enc_s = 1e30;
    Floats enc(nullptr, &std::free);
    for (int r = 0; r < 2; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      enc.reset(mini_omni2_run_encoder(c.get(), mel.get(), n_mels, n_frames, &n_out, &width));
      enc_s = std::min(enc_s, seconds_since(t0));
    }
    if (enc == nullptr) break;
    const double sgemm_rate = 2.0 * 1500 * kAFfn * kA / engine_bench::sgemm_seconds(1500, kAFfn, kA, threads);
    const double bw = engine_bench::read_bandwidth(threads);

    // A prompt of 64 adapter rows, then single steps.
    int32_t n_rows = 0, hidden = 0;
    Floats rows(mini_omni2_run_adapter(c.get(), enc.get(), 64, width, &n_rows, &hidden), &std::free);
    if (rows == nullptr || mini_omni2_kv_init(c.get(), 4096) == 0) break;
    Floats logits(mini_omni2_run_llm_kv(c.get(), rows.get(), n_rows, 0, nullptr, nullptr), &std::free);
    if (logits == nullptr) break;
    const int steps = 16;
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < steps; ++s) {
      std::free(mini_omni2_run_llm_kv(c.get(), rows.get(), 1, n_rows + s, nullptr, nullptr));
    }
    const double step_s = seconds_since(t0) / steps;
    std::printf("%4d %10.1f %12.1f %7.2f | %12.1f %12.1f %7.2f | %10.2f %10.2f %7.2f\n", threads, mel_s * 1e3,
                mflops / sgemm_rate * 1e3, mel_s / (mflops / sgemm_rate), enc_s * 1e3, eflops / sgemm_rate * 1e3,
                enc_s / (eflops / sgemm_rate), step_s * 1e3, bytes / bw * 1e3, step_s / (bytes / bw));
  }
  engine_bench::print_kernel_note();
  std::printf("mel %.2f GFLOP (double) and encoder %.0f GFLOP per 30 s; a decoder step reads %.2f GB\n",
              mflops * 1e-9, eflops * 1e-9, bytes * 1e-9);
  std::filesystem::remove_all(dir);
  return 0;
}
