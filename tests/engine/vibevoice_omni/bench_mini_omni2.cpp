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
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "families/mini_omni2/mini_omni2.h"
#include "ggml.h"
#include "gguf.h"
#include "read_bandwidth.hpp"
#include "sgemm_limit.hpp"

namespace {

using engine_bench::BenchTensors;

constexpr int64_t kMels = 80, kA = 768, kAFfn = 3072, kALayers = 12, kPos = 1500;
constexpr int64_t kInter = 4864, kD = 896, kLayers = 24, kHeads = 14, kKv = 2, kHd = 64, kFfn = 4864;
constexpr int64_t kRows = 181120;

BenchTensors tensors() {
  BenchTensors t;
  const auto q8 = GGML_TYPE_Q8_0, f32 = GGML_TYPE_F32, f16 = GGML_TYPE_F16;
  auto vec = [&](const std::string& n, int64_t len, float scale) { t.push_back({n, {len}, f32, scale}); };
  t.push_back({"audio.mel_filters", {201, kMels}, f32, 0.01f});
  t.push_back({"audio.mel_window", {400}, f32, 0.0f});
  t.push_back({"audio.conv1.weight", {3, kMels, kA}, f16, 0.05f});
  vec("audio.conv1.bias", kA, 0.02f);
  t.push_back({"audio.conv2.weight", {3, kA, kA}, f16, 0.02f});
  vec("audio.conv2.bias", kA, 0.02f);
  t.push_back({"audio.positional_embedding", {kA, kPos}, f32, 0.1f});
  orvikasr_testkit::encoder_layers(engine_bench::bench_sink(t), "audio.blk.", kALayers,
                                   {.up = "ffn.up", .down = "ffn.down"}, kA, kAFfn);
  vec("audio.norm.weight", kA, 0.0f);
  vec("audio.norm.bias", kA, 0.02f);
  t.push_back({"adapter.fc_1.weight", {kA, kInter}, q8, 0.0f});
  t.push_back({"adapter.fc_2.weight", {kA, kInter}, q8, 0.0f});
  t.push_back({"adapter.proj.weight", {kInter, kD}, q8, 0.0f});
  t.push_back({"llm.token_embd.weight", {kD, kRows}, q8, 0.0f});
  vec("llm.output_norm.weight", kD, 0.0f);
  orvikasr_testkit::gated_decoder_layers(
      engine_bench::bench_sink(t), "llm.blk.", kLayers,
      {.o = "attn_out", .gate = "ffn.gate", .up = "ffn.up", .down = "ffn.down", .qkv_bias = true},
      {kD, kHeads, kKv, kHd, kFfn});
  return t;
}

// Positive F32 values: the mel filters and window the file carries.
bool write_model(const std::string& path) {
  return engine_bench::write_random_model(
      path, tensors(), [](gguf_context* g) { gguf_set_val_str(g, "general.architecture", "mini-omni2"); },
      engine_bench::F32Signs::kPositive);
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
  return engine_bench::q8_step_bytes(kLayers, engine_bench::decoder_layer_params(kD, kHeads, kKv, kHd, kFfn), kD,
                                     kRows);
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  const engine_bench::BenchDir dir("mini_omni2_bench");
  const std::string path = dir.file("mini_omni2.gguf");
  std::fprintf(stderr, "writing the benchmark model...\n");
  if (!write_model(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  const std::vector<float> pcm = engine_bench::tone_with_noise(30 * 16000);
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
    Floats mel(nullptr, &std::free);
    const double mel_s = engine_bench::best_of(2, [&] {
      mel.reset(mini_omni2_compute_mel(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames));
    });
    unsetenv("ORVIKASR_MEL_SERIAL");
    if (mel == nullptr) break;
    int32_t n_out = 0, width = 0;
    Floats enc(nullptr, &std::free);
    const double enc_s = engine_bench::best_of(
        2, [&] { enc.reset(mini_omni2_run_encoder(c.get(), mel.get(), n_mels, n_frames, &n_out, &width)); });
    if (enc == nullptr) break;
    const double sgemm_rate = 2.0 * 1500 * kAFfn * kA / engine_bench::sgemm_seconds(1500, kAFfn, kA, threads);
    const double bw = engine_bench::read_bandwidth(threads);

    // A prompt of 64 adapter rows, then single steps.
    int32_t n_rows = 0, hidden = 0;
    Floats rows(mini_omni2_run_adapter(c.get(), enc.get(), 64, width, &n_rows, &hidden), &std::free);
    if (rows == nullptr || mini_omni2_kv_init(c.get(), 4096) == 0) break;
    Floats logits(mini_omni2_run_llm_kv(c.get(), rows.get(), n_rows, 0, nullptr, nullptr), &std::free);
    if (logits == nullptr) break;
    const double step_s = engine_bench::per_step(
        16, [&](int s) { std::free(mini_omni2_run_llm_kv(c.get(), rows.get(), 1, n_rows + s, nullptr, nullptr)); });
    std::printf("%4d %s | %s | %s\n", threads,
                engine_bench::beside(mel_s * 1e3, mflops / sgemm_rate * 1e3, 10, 1, 7).c_str(),
                engine_bench::beside(enc_s * 1e3, eflops / sgemm_rate * 1e3, 12, 1, 7).c_str(),
                engine_bench::beside(step_s * 1e3, bytes / bw * 1e3, 10, 2, 7).c_str());
  }
  engine_bench::print_kernel_note();
  std::printf("mel %.2f GFLOP (double) and encoder %.0f GFLOP per 30 s; a decoder step reads %.2f GB\n", mflops * 1e-9,
              eflops * 1e-9, bytes * 1e-9);
  return 0;
}
