// Speed of Hojo ASR at its published widths (a 32-layer 1280-wide encoder
// with a 480-channel stem, two 2560-wide conformer adapter blocks, a 36-layer
// 2560-wide decoder with 32/8 heads, a 9728 feed-forward and 151670 logits),
// random Q8_0 matrices, on 2 and 8 threads (not run by ctest):
// - the encoder on 30 s of audio, beside its FLOPs divided by the measured
//   sgemm rate at the shape of its feed-forward products;
// - one greedy decoder step, tokens per second, beside the weight bytes a
//   step reads divided by the measured read bandwidth;
// - beam search at 4 beams, milliseconds per step (four single-token passes
//   and the cache copies of the step), beside four times the bytes of a step
//   divided by the bandwidth.
//
// The model file (about 3.9 GB) is written to a temporary folder beside the
// system's temporary files, its tensors streamed, and removed at the end.
//
//   cmake --build build --target hojo_asr_bench && build/tests/engine/audio_llm/hojo_asr_bench
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "families/hojo_asr/hojo_asr.h"
#include "ggml.h"
#include "gguf.h"
#include "read_bandwidth.hpp"
#include "sgemm_limit.hpp"

namespace {

using engine_bench::BenchTensors;

// The encoder's layer names after each layer's prefix, the key's bias as
// `k_bias` says.
orvikasr_testkit::EncoderLayerNames encoder_names(bool k_bias) {
  return {
      .q = "attn.q", .k = "attn.k", .v = "attn.v", .o = "attn.o", .up = "ffn.fc1", .down = "ffn.fc2", .k_bias = k_bias};
}

constexpr int64_t kMels = 128, kD = 1280, kHeads = 20, kFfn = 5120, kCh = 480, kOut = 2048, kEncLayers = 32;
constexpr int64_t kA = 2560, kAdHeads = 4, kUnits = 640, kKernel = 15, kBlocks = 2;
constexpr int64_t kLayers = 36, kQHeads = 32, kKvHeads = 8, kHd = 128, kInter = 9728, kVocab = 151670;

BenchTensors tensors() {
  BenchTensors t;
  const auto q8 = GGML_TYPE_Q8_0, f32 = GGML_TYPE_F32, f16 = GGML_TYPE_F16;
  auto vec = [&](const std::string& n, int64_t len, float scale) { t.push_back({n, {len}, f32, scale}); };
  engine_bench::add_conv2d_stem(t, "enc.", kCh, kMels, kD);
  orvikasr_testkit::encoder_layers(engine_bench::bench_sink(t), "enc.blk.", kEncLayers, encoder_names(true), kD, kFfn);
  vec("enc.ln_post.weight", kD, 0.0f);
  vec("enc.ln_post.bias", kD, 0.02f);
  t.push_back({"enc.proj1.weight", {kD, kD}, q8, 0.0f});
  vec("enc.proj1.bias", kD, 0.02f);
  t.push_back({"enc.proj2.weight", {kD, kOut}, q8, 0.0f});
  vec("enc.proj2.bias", kOut, 0.02f);
  t.push_back({"adapter.embed.proj.weight", {kOut, kA}, q8, 0.0f});
  vec("adapter.embed.proj.bias", kA, 0.02f);
  t.push_back({"adapter.pe", {kA, 5000}, f32, 0.5f});
  for (int64_t b = 0; b < kBlocks; ++b) {
    const std::string p = "adapter.blk." + std::to_string(b) + ".";
    for (const char* n : {"norm_ff_macaron", "norm_mha", "norm_conv", "norm_ff", "norm_final"}) {
      vec(p + n + ".weight", kA, 0.0f);
      vec(p + n + ".bias", kA, 0.02f);
    }
    for (const char* n : {"ff_macaron", "ff"}) {
      t.push_back({p + n + ".w1.weight", {kA, kUnits}, q8, 0.0f});
      vec(p + n + ".w1.bias", kUnits, 0.02f);
      t.push_back({p + n + ".w2.weight", {kUnits, kA}, q8, 0.0f});
      vec(p + n + ".w2.bias", kA, 0.02f);
    }
    for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.o"}) {
      t.push_back({p + n + ".weight", {kA, kA}, q8, 0.0f});
      vec(p + n + ".bias", kA, 0.02f);
    }
    t.push_back({p + "attn.pos.weight", {kA, kA}, q8, 0.0f});
    t.push_back({p + "attn.pos_bias_u", {kA / kAdHeads, kAdHeads}, f32, 0.02f});
    t.push_back({p + "attn.pos_bias_v", {kA / kAdHeads, kAdHeads}, f32, 0.02f});
    t.push_back({p + "conv.pw1.weight", {1, kA, 2 * kA}, f16, 0.02f});  // rows of one value: no blocks
    vec(p + "conv.pw1.bias", 2 * kA, 0.02f);
    t.push_back({p + "conv.dw.weight", {kKernel, kA}, f32, 0.1f});
    vec(p + "conv.dw.bias", kA, 0.02f);
    vec(p + "conv.norm.scale", kA, 0.0f);
    vec(p + "conv.norm.shift", kA, 0.02f);
    t.push_back({p + "conv.pw2.weight", {1, kA, kA}, f16, 0.02f});
    vec(p + "conv.pw2.bias", kA, 0.02f);
  }
  for (const char* n : {"adapter.embed.norm", "adapter.after_norm", "ln_speech"}) {
    vec(std::string(n) + ".weight", kA, 0.0f);
    vec(std::string(n) + ".bias", kA, 0.02f);
  }
  t.push_back({"llm.embed.weight", {kA, kVocab}, q8, 0.0f});
  t.push_back({"llm.lm_head.weight", {kA, kVocab}, q8, 0.0f});
  vec("llm.final_norm.weight", kA, 0.0f);
  orvikasr_testkit::gated_decoder_layers(engine_bench::bench_sink(t), "llm.blk.", kLayers,
                                         orvikasr_testkit::dotted_layer_names(true),
                                         {kA, kQHeads, kKvHeads, kHd, kInter});
  return t;
}

bool write_model(const std::string& path, uint32_t beams) {
  return engine_bench::write_random_model(path, tensors(), [beams](gguf_context* g) {
    gguf_set_val_str(g, "general.architecture", "hojo_asr");
    gguf_set_val_u32(g, "hojo_asr.gen.num_beams", beams);
    engine_bench::set_token_list(g, kVocab);
  });
}

struct Free {
  void operator()(hojo_asr_context* c) const { hojo_asr_free(c); }
};
using Ctx = std::unique_ptr<hojo_asr_context, Free>;
using Floats = std::unique_ptr<float, decltype(&std::free)>;

// FLOPs of the encoder's products on 30 s (375 frames from 3000 mel frames).
double encoder_flops() {
  const double T = 375;
  double f = 0;
  // Stem: conv1 at 1500 x 64 outputs (1 input channel), conv2 at 750 x 32,
  // conv3 at 375 x 16, each 9 taps; then the projection.
  f += 2.0 * 1500 * 64 * kCh * 9;
  f += 2.0 * 750 * 32 * kCh * kCh * 9;
  f += 2.0 * 375 * 16 * kCh * kCh * 9;
  f += 2.0 * T * kCh * 16 * kD;
  // Layers: four D x D projections, the feed-forward, the attention products.
  f += kEncLayers * (2.0 * T * (4.0 * kD * kD + 2.0 * kD * kFfn) + 2.0 * 2.0 * T * T * kD);
  f += 2.0 * T * (kD * kD + kD * kOut);
  return f;
}

// Bytes a single decoder step reads: every layer's matrices and the head.
double step_bytes() {
  return engine_bench::q8_step_bytes(kLayers, engine_bench::decoder_layer_params(kA, kQHeads, kKvHeads, kHd, kInter),
                                     kA, kVocab);
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  const engine_bench::BenchDir dir("hojo_bench");
  const std::string path = dir.file("hojo.gguf");
  std::fprintf(stderr, "writing the benchmark model...\n");
  if (!write_model(path, 4)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  // 30 s of a tone with a little noise.
  const std::vector<float> pcm = engine_bench::tone_with_noise(30 * 16000);
  const double flops = encoder_flops();
  const double bytes = step_bytes();
  std::printf("%4s %12s %12s %7s | %10s %10s %7s | %12s %12s %7s\n", "thr", "encoder ms", "FLOPs/sgemm", "ratio",
              "tokens/s", "bytes/bw", "ratio", "beam4 ms/st", "4*bytes/bw", "ratio");
  for (int threads : {2, 8}) {
    hojo_asr_context_params p = hojo_asr_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    Ctx c(hojo_asr_init_from_file(path.c_str(), p));
    if (!c) break;
    int32_t n_mels = 0, n_frames = 0;
    Floats mel(hojo_asr_compute_mel(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames),
               &std::free);
    int32_t t_enc = 0, dim = 0;
    Floats enc(nullptr, &std::free);
    const double enc_s = engine_bench::best_of(
        2, [&] { enc.reset(hojo_asr_run_encoder(c.get(), mel.get(), n_mels, n_frames, &t_enc, &dim)); });
    if (enc == nullptr) break;
    // The sgemm rate at the feed-forward's shape (375 frames x 5120 x 1280).
    const double sgemm_rate = 2.0 * 375 * kFfn * kD / engine_bench::sgemm_seconds(375, kFfn, kD, threads);
    const double bw = engine_bench::read_bandwidth(threads);

    // A prompt of 64 speech rows, then greedy single steps.
    int32_t T = 0, hidden = 0;
    Floats speech(hojo_asr_run_adapter(c.get(), enc.get(), 64, dim, &T, &hidden, nullptr), &std::free);
    if (speech == nullptr || !hojo_asr_kv_init(c.get(), 64 + 64)) break;
    int32_t nv = 0;
    Floats logits(hojo_asr_run_llm_kv(c.get(), speech.get(), T, 0, nullptr, &nv), &std::free);
    if (logits == nullptr) break;
    const int32_t id = 11;
    Floats row(hojo_asr_embed_tokens(c.get(), &id, 1), &std::free);
    const double step_s = engine_bench::per_step(
        16, [&](int s) { std::free(hojo_asr_run_llm_kv(c.get(), row.get(), 1, T + s, nullptr, nullptr)); });

    // Beam search at 4 beams over 16 steps from the prefill (an end id the
    // random head never prefers keeps every beam alive).
    if (!hojo_asr_kv_init(c.get(), 64 + 64)) break;
    logits.reset(hojo_asr_run_llm_kv(c.get(), speech.get(), T, 0, nullptr, &nv));
    std::vector<int32_t> ids;
    std::vector<float> probs;
    bool ok = false;
    const double beam_total_s = engine_bench::time_call(
        [&] { ok = orvikasr::hojo_asr_beam_search(c.get(), logits.get(), nv, T, 16, 4, -1, 1.0f, 2.0f, ids, probs); });
    const double beam_s = beam_total_s / static_cast<double>(std::max<size_t>(1, ids.size()));
    if (!ok) break;
    std::printf("%4d %s | %s | %s\n", threads,
                engine_bench::beside(enc_s * 1e3, flops / sgemm_rate * 1e3, 12, 1, 7).c_str(),
                engine_bench::beside(1.0 / step_s, bw / bytes, 10, 2, 7).c_str(),
                engine_bench::beside(beam_s * 1e3, 4.0 * bytes / bw * 1e3, 12, 1, 7).c_str());
  }
  engine_bench::print_kernel_note();
  std::printf("encoder %.0f GFLOP per 30 s; a decoder step reads %.2f GB\n", flops * 1e-9, bytes * 1e-9);
  return 0;
}
