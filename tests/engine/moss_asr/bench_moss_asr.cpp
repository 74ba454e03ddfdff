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
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "families/moss_audio/moss_audio.h"
#include "families/moss_transcribe/moss_transcribe.h"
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

constexpr int64_t kMels = 128, kD = 1280, kFfn = 5120, kCh = 480, kOut = 2048, kEncLayers = 32;
constexpr int64_t kAd = 8192, kH = 2048, kLayers = 28, kQHeads = 16, kKvHeads = 8, kHd = 128, kInter = 6144;
constexpr int64_t kVocab = 151936;

BenchTensors transcribe_tensors() {
  BenchTensors t;
  const auto q8 = GGML_TYPE_Q8_0, f32 = GGML_TYPE_F32;
  auto vec = [&](const std::string& n, int64_t len, float scale) { t.push_back({n, {len}, f32, scale}); };
  engine_bench::add_conv2d_stem(t, "enc.", kCh, kMels, kD);
  orvikasr_testkit::encoder_layers(engine_bench::bench_sink(t), "enc.blk.", kEncLayers, encoder_names(true), kD, kFfn);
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
  orvikasr_testkit::gated_decoder_layers(engine_bench::bench_sink(t), "llm.blk.", kLayers,
                                         orvikasr_testkit::dotted_layer_names(true),
                                         {kH, kQHeads, kKvHeads, kHd, kInter});
  return t;
}

// MOSS audio at its published widths.
constexpr int64_t kAudioOut = 2560, kAudioLayers = 36, kAudioQHeads = 32, kAudioInter = 9728;

BenchTensors audio_tensors() {
  BenchTensors t;
  const auto q8 = GGML_TYPE_Q8_0, f32 = GGML_TYPE_F32;
  auto vec = [&](const std::string& n, int64_t len, float scale) { t.push_back({n, {len}, f32, scale}); };
  engine_bench::add_conv2d_stem(t, "enc.", kCh, kMels, kD, "stem_proj");
  vec("enc.stem_proj.bias", kD, 0.02f);
  orvikasr_testkit::encoder_layers(engine_bench::bench_sink(t), "enc.blk.", kEncLayers, encoder_names(false), kD, kFfn);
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
  orvikasr_testkit::gated_decoder_layers(engine_bench::bench_sink(t), "llm.blk.", kAudioLayers,
                                         orvikasr_testkit::dotted_layer_names(true),
                                         {kAudioOut, kAudioQHeads, kKvHeads, kHd, kAudioInter});
  return t;
}

bool write_model(const std::string& path, const char* arch, const BenchTensors& ts) {
  return engine_bench::write_random_model(path, ts, [arch](gguf_context* g) {
    gguf_set_val_str(g, "general.architecture", arch);
    engine_bench::set_token_list(g, kVocab);
  });
}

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
  return engine_bench::q8_step_bytes(layers, engine_bench::decoder_layer_params(h, q_heads, kKvHeads, kHd, inter), h,
                                     kVocab);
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

using Floats = std::unique_ptr<float, decltype(&std::free)>;

// The calls of MOSS transcription and MOSS audio the table times.
struct TranscribeCalls {
  using Context = moss_transcribe_context;
  static moss_transcribe_context* open(const std::string& path, int threads) {
    moss_transcribe_context_params p = moss_transcribe_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    return moss_transcribe_init_from_file(path.c_str(), p);
  }
  static void close(moss_transcribe_context* c) { moss_transcribe_free(c); }
  static float* mel(moss_transcribe_context* c, const std::vector<float>& pcm, int32_t* n_mels, int32_t* n_frames) {
    return moss_transcribe_compute_mel(c, pcm.data(), static_cast<int32_t>(pcm.size()), n_mels, n_frames);
  }
  static float* encoder(moss_transcribe_context* c, const float* mel, int32_t n_mels, int32_t n_frames, int32_t* n_tok,
                        int32_t* dim) {
    return moss_transcribe_run_encoder(c, mel, n_mels, n_frames, n_tok, dim);
  }
  static float* adapter(moss_transcribe_context* c, const float* enc, int32_t n, int32_t dim, int32_t* rows,
                        int32_t* hidden) {
    return moss_transcribe_run_adapter(c, enc, n, dim, rows, hidden);
  }
  static bool kv_init(moss_transcribe_context* c, int32_t n) { return moss_transcribe_kv_init(c, n) != 0; }
  static float* llm_kv(moss_transcribe_context* c, const float* rows, int32_t n, int32_t past) {
    return moss_transcribe_run_llm_kv(c, rows, n, past, nullptr, nullptr);
  }
  static float* embed(moss_transcribe_context* c, const int32_t* id) { return moss_transcribe_embed_tokens(c, id, 1); }
};

struct AudioCalls {
  using Context = moss_audio_context;
  static moss_audio_context* open(const std::string& path, int threads) {
    moss_audio_context_params p = moss_audio_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    return moss_audio_init_from_file(path.c_str(), p);
  }
  static void close(moss_audio_context* c) { moss_audio_free(c); }
  static float* mel(moss_audio_context* c, const std::vector<float>& pcm, int32_t* n_mels, int32_t* n_frames) {
    return moss_audio_compute_mel(c, pcm.data(), static_cast<int32_t>(pcm.size()), n_mels, n_frames, nullptr);
  }
  static float* encoder(moss_audio_context* c, const float* mel, int32_t n_mels, int32_t n_frames, int32_t* n_tok,
                        int32_t* dim) {
    float* taps[3] = {};
    float* out = moss_audio_run_encoder(c, mel, n_mels, n_frames, n_frames, taps, n_tok, dim);
    for (float* t : taps) std::free(t);
    return out;
  }
  static float* adapter(moss_audio_context* c, const float* enc, int32_t n, int32_t dim, int32_t* rows,
                        int32_t* hidden) {
    return moss_audio_run_adapter(c, enc, n, dim, rows, hidden);
  }
  static bool kv_init(moss_audio_context* c, int32_t n) { return moss_audio_kv_init(c, n) != 0; }
  static float* llm_kv(moss_audio_context* c, const float* rows, int32_t n, int32_t past) {
    return moss_audio_run_llm_kv(c, rows, n, past, nullptr, nullptr);
  }
  static float* embed(moss_audio_context* c, const int32_t* id) { return moss_audio_embed_tokens(c, id, 1); }
};

// The rows of the table, one per thread count: the encoder beside its FLOPs
// at the sgemm rate of its feed-forward over `enc_rows` tokens, then a
// prompt of 64 adapter rows and single steps beside `bytes` / bandwidth.
template <class Calls>
void bench_rows(const std::string& path, const std::vector<float>& pcm, double flops, double bytes, int64_t enc_rows) {
  for (int threads : {2, 8}) {
    std::unique_ptr<typename Calls::Context, void (*)(typename Calls::Context*)> c(Calls::open(path, threads),
                                                                                   &Calls::close);
    if (!c) break;
    int32_t n_mels = 0, n_frames = 0;
    Floats mel(Calls::mel(c.get(), pcm, &n_mels, &n_frames), &std::free);
    if (mel == nullptr) break;
    int32_t n_tok = 0, dim = 0;
    Floats enc(nullptr, &std::free);
    const double enc_s = engine_bench::best_of(
        2, [&] { enc.reset(Calls::encoder(c.get(), mel.get(), n_mels, n_frames, &n_tok, &dim)); });
    if (enc == nullptr) break;
    const double sgemm_rate =
        2.0 * static_cast<double>(enc_rows) * kFfn * kD / engine_bench::sgemm_seconds(enc_rows, kFfn, kD, threads);
    const double bw = engine_bench::read_bandwidth(threads);

    // A prompt of 64 adapter rows, then single steps.
    int32_t n_rows = 0, hidden = 0;
    Floats rows(Calls::adapter(c.get(), enc.get(), 64, dim, &n_rows, &hidden), &std::free);
    if (rows == nullptr || !Calls::kv_init(c.get(), 64 + 64)) break;
    Floats logits(Calls::llm_kv(c.get(), rows.get(), n_rows, 0), &std::free);
    if (logits == nullptr) break;
    const int32_t id = 11;
    Floats row(Calls::embed(c.get(), &id), &std::free);
    const double step_s =
        engine_bench::per_step(16, [&](int s) { std::free(Calls::llm_kv(c.get(), row.get(), 1, n_rows + s)); });
    std::printf("%4d %s | %s\n", threads, engine_bench::beside(enc_s * 1e3, flops / sgemm_rate * 1e3, 12, 1, 7).c_str(),
                engine_bench::beside(step_s * 1e3, bytes / bw * 1e3, 10, 2, 7).c_str());
  }
  engine_bench::print_kernel_note();
  std::printf("encoder %.0f GFLOP per 30 s; a decoder step reads %.2f GB\n", flops * 1e-9, bytes * 1e-9);
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  const engine_bench::BenchDir dir("moss_asr_bench");
  const std::string path = dir.file("moss.gguf");
  const bool audio = argc > 1 && std::strcmp(argv[1], "audio") == 0;
  std::fprintf(stderr, "writing the benchmark model...\n");
  if (!(audio ? write_model(path, "moss_audio", audio_tensors())
              : write_model(path, "moss_transcribe", transcribe_tensors()))) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  const std::vector<float> pcm = engine_bench::tone_with_noise(30 * 16000);
  std::printf("%4s %12s %12s %7s | %10s %10s %7s\n", "thr", "encoder ms", "FLOPs/sgemm", "ratio", "ms/token",
              "bytes/bw", "ratio");
  if (audio) {
    bench_rows<AudioCalls>(path, pcm, audio_encoder_flops(),
                           step_bytes(kAudioOut, kAudioLayers, kAudioQHeads, kAudioInter), 376);
  } else {
    bench_rows<TranscribeCalls>(path, pcm, encoder_flops(), step_bytes(kH, kLayers, kQHeads, kInter), 390);
  }
  return 0;
}
