// Speed of the MiMo audio tokenizer and recogniser at their published
// widths, random Q8_0 matrices, on 2 and 8 threads (not run by ctest):
// - the tokenizer's encode of 30 s, beside its FLOPs divided by the measured
//   sgemm rate at the shape of its feed-forward products;
// - the recogniser's prefill of the 30 s prompt, beside its FLOPs divided by
//   the sgemm rate;
// - milliseconds per greedy token (the CPU step attends over the whole
//   cache), beside the weight and cache bytes a step reads divided by the
//   measured read bandwidth.
//
// Tokenizer: 32 layers 1280 wide (20 heads, 5120 feed-forward), 8 stages of
// 1024 codes. Recogniser: 4096 wide (32/8 heads of 128, 11008 feed-forward,
// 151680 logits), an input local transformer of 6 layers 1024 wide; the
// decoder's layer count is the first argument (default 4; the published 36
// need a 7 GB file), and the figures and limits are for the count run.
//
// Kyutai STT at the widths of its 1B model: the codec (convolutions 64 to
// 1024 channels, 8 Transformer layers 512 wide, 32 codebooks of 2048 codes
// of 256) encoding 30 s, beside its FLOPs divided by the sgemm rate at the
// shape of its widest convolutions; then milliseconds per codec frame of
// the text LM (2048 wide, 16 heads, 5632 gated feed-forward, 8000 logits, 32
// code streams; the same layer count as above), greedy and with 2 beams
// (each frame then also saves a copy of the whole cache per beam), beside
// the bytes a frame reads divided by the read bandwidth.
//
//   cmake --build build --target audio_code_bench && build/tests/engine/audio_code/audio_code_bench [layers
//   [mimo|kyutai]]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "families/kyutai_stt/kyutai_stt.h"
#include "families/mimo_asr/mimo_asr.h"
#include "families/mimo_asr/mimo_tokenizer.h"
#include "ggml.h"
#include "gguf.h"
#include "read_bandwidth.hpp"
#include "sgemm_limit.hpp"

namespace {

using engine_bench::BenchTensors;
using Floats = std::unique_ptr<float, decltype(&std::free)>;

constexpr double kQ8 = 34.0 / 32.0;

constexpr int64_t tD = 1280, tHeads = 20, tFfn = 5120, tLayers = 32, tCodes = 1024;
constexpr int64_t D = 4096, Heads = 32, Kv = 8, Hd = 128, Ffn = 11008, Vocab = 151680;
constexpr int64_t A = 1024, AHeads = 64, AHd = 16, AFfn = 4096, ALayers = 6, Group = 4;

BenchTensors tokenizer_tensors() {
  BenchTensors t;
  const auto f32 = GGML_TYPE_F32;
  auto vec = [&](const std::string& n, int64_t len, float s) { t.push_back({n, {len}, f32, s}); };
  t.push_back({"encoder.conv1.weight", {3, 128, tD}, f32, 0.05f});
  vec("encoder.conv1.bias", tD, 0.02f);
  t.push_back({"encoder.conv2.weight", {3, tD, tD}, f32, 0.02f});
  vec("encoder.conv2.bias", tD, 0.02f);
  orvikasr_testkit::encoder_layers(
      engine_bench::bench_sink(t), "enc.blk.", tLayers,
      {.q = "attn.q", .k = "attn.k", .v = "attn.v", .o = "attn.o", .up = "fc1", .down = "fc2"}, tD, tFfn);
  vec("enc.norm.weight", tD, 0.0f);
  vec("enc.norm.bias", tD, 0.02f);
  t.push_back({"encoder.down_sample_layer.0.weight", {2, tD, tD}, f32, 0.02f});
  vec("encoder.down_sample_norm.weight", tD, 0.0f);
  vec("encoder.down_sample_norm.bias", tD, 0.02f);
  for (int s = 0; s < 8; ++s) {
    t.push_back({"encoder.quant.vq.layers." + std::to_string(s) + "._codebook.embed", {tD, tCodes}, f32, 0.5f});
  }
  return t;
}

BenchTensors recogniser_tensors(int64_t layers) {
  BenchTensors t;
  const auto q8 = GGML_TYPE_Q8_0, f32 = GGML_TYPE_F32;
  auto vec = [&](const std::string& n, int64_t len, float s) { t.push_back({n, {len}, f32, s}); };
  for (int64_t l = 0; l < ALayers; ++l) {
    const std::string p = "audio.blk." + std::to_string(l);
    vec(p + ".attn_norm.weight", A, 0.0f);
    vec(p + ".ffn_norm.weight", A, 0.0f);
    for (const char* n : {".attn.q", ".attn.k", ".attn.v"}) {
      t.push_back({p + n + ".weight", {A, AHeads * AHd}, q8, 0});
      vec(p + n + ".bias", AHeads * AHd, 0.02f);
    }
    t.push_back({p + ".attn.o.weight", {AHeads * AHd, A}, q8, 0});
    t.push_back({p + ".ffn.gate.weight", {A, AFfn}, q8, 0});
    t.push_back({p + ".ffn.up.weight", {A, AFfn}, q8, 0});
    t.push_back({p + ".ffn.down.weight", {AFfn, A}, q8, 0});
  }
  vec("audio.norm.weight", A, 0.0f);
  t.push_back({"audio.group_proj.weight", {A * Group, D}, q8, 0});
  for (int c = 0; c < 8; ++c)
    t.push_back({"audio.emb." + std::to_string(c) + ".weight", {A, c < 2 ? 1025 : 129}, f32, 0.1f});
  t.push_back({"llm.embed.weight", {D, Vocab}, q8, 0});
  vec("llm.final_norm.weight", D, 0.0f);
  t.push_back({"llm.lm_head.weight", {D, Vocab}, q8, 0});
  orvikasr_testkit::GatedLayerNames names = orvikasr_testkit::dotted_layer_names();
  names.qkv_bias = true;
  orvikasr_testkit::gated_decoder_layers(engine_bench::bench_sink(t), "model.layers.", static_cast<int>(layers), names,
                                         {D, Heads, Kv, Hd, Ffn});
  return t;
}

constexpr int64_t kD = 2048, kHeads = 16, kFfn = 5632, kText = 8000, kCard = 2048, kNq = 32;
constexpr int64_t kC = 512, kCFfn = 2048, kCLayers = 8, kCdim = 256;
constexpr int kStrides[4] = {4, 5, 6, 8};

BenchTensors kyutai_tensors(int64_t layers) {
  BenchTensors t;
  const auto q8 = GGML_TYPE_Q8_0, f32 = GGML_TYPE_F32;
  auto vec = [&](const std::string& n, int64_t len, float s) { t.push_back({n, {len}, f32, s}); };
  auto conv = [&](const std::string& n, int64_t k, int64_t cin, int64_t cout) {
    t.push_back({n + ".weight", {k, cin, cout}, f32, 1.0f / std::sqrt(static_cast<float>(k * cin))});
    vec(n + ".bias", cout, 0.02f);
  };
  conv("mimi.encoder.model.0.conv2", 7, 1, 64);
  int64_t c = 64;
  for (int i = 0; i < 4; ++i) {
    const std::string b = "mimi.encoder.model." + std::to_string(1 + 3 * i);
    conv(b + ".blk1", 3, c, c / 2);
    conv(b + ".blk3", 1, c / 2, c);
    conv("mimi.encoder.model." + std::to_string(3 + 3 * i) + ".conv2", 2 * kStrides[i], c, 2 * c);
    c *= 2;
  }
  conv("mimi.encoder.model.14.conv2", 3, c, kC);
  for (int64_t l = 0; l < kCLayers; ++l) {
    const std::string p = "mimi.enc_tfm.layers." + std::to_string(l) + ".";
    vec(p + "norm1.weight", kC, 0.0f);
    vec(p + "norm1.bias", kC, 0.02f);
    vec(p + "norm2.weight", kC, 0.0f);
    vec(p + "norm2.bias", kC, 0.02f);
    vec(p + "ls1", kC, 0.1f);
    vec(p + "ls2", kC, 0.1f);
    t.push_back({p + "attn.qkv_w", {kC, 3 * kC}, q8, 0});
    t.push_back({p + "attn.out_w", {kC, kC}, q8, 0});
    t.push_back({p + "ffn_up_w", {kC, kCFfn}, q8, 0});
    t.push_back({p + "ffn_down_w", {kCFfn, kC}, q8, 0});
  }
  conv("mimi.downsample.conv3", 4, kC, kC);
  conv("mimi.quantizer.rvq_first.input_proj", 1, kC, kCdim);
  conv("mimi.quantizer.rvq_rest.input_proj", 1, kC, kCdim);
  t.push_back({"mimi.quantizer.rvq_first.vq.layers.0._codebook.embedding", {kCdim, kCard}, f32, 0.5f});
  for (int i = 0; i < 31; ++i) {
    t.push_back(
        {"mimi.quantizer.rvq_rest.vq.layers." + std::to_string(i) + "._codebook.embedding", {kCdim, kCard}, f32, 0.5f});
  }
  for (int i = 0; i < kNq; ++i) t.push_back({"lm.emb." + std::to_string(i) + ".weight", {kD, kCard + 1}, q8, 0});
  t.push_back({"lm.text_emb.weight", {kD, kText + 1}, q8, 0});
  vec("lm.out_norm.alpha", kD, 0.0f);
  t.push_back({"lm.text_linear.weight", {kD, kText}, q8, 0});
  for (int64_t l = 0; l < layers; ++l) {
    const std::string p = "lm.transformer.layers." + std::to_string(l) + ".";
    vec(p + "norm1.alpha", kD, 0.0f);
    vec(p + "norm2.alpha", kD, 0.0f);
    t.push_back({p + "attn.qkv_w", {kD, 3 * kD}, q8, 0});
    t.push_back({p + "attn.out_w", {kD, kD}, q8, 0});
    t.push_back({p + "gating_in_w", {kD, 2 * kFfn}, q8, 0});
    t.push_back({p + "gating_out_w", {kFfn, kD}, q8, 0});
  }
  return t;
}

// The codec's multiply-adds for n samples at 24 kHz, twice (FLOPs).
double kyutai_codec_flops(double n) {
  double f = 2.0 * n * 7 * 64, l = n, c = 64;
  for (int s : kStrides) {
    f += 2.0 * l * (3 * c * c / 2 + c / 2 * c);
    l /= s;
    f += 2.0 * l * 2 * s * c * 2 * c;
    c *= 2;
  }
  f += 2.0 * l * 3 * c * kC;
  f += kCLayers * (2.0 * l * (4.0 * kC * kC + 2.0 * kC * kCFfn) + 4.0 * l * std::min(l, 250.0) * kC);
  l /= 2;
  f += 2.0 * l * 4 * kC * kC + 2.0 * 2 * l * kC * kCdim + 2.0 * 32 * l * kCard * kCdim;
  return f;
}

// Milliseconds of one call of `f`, -1 when it failed.
double ms_of(const std::function<bool()>& f) {
  bool ok = false;
  const double s = engine_bench::time_call([&] { ok = f(); });
  return ok ? s * 1e3 : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  const int64_t layers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  // A second argument "mimo" or "kyutai" runs that family alone.
  const bool mimo = argc <= 2 || std::strcmp(argv[2], "kyutai") != 0;
  const bool kyutai = argc <= 2 || std::strcmp(argv[2], "mimo") != 0;
  const engine_bench::BenchDir dir("audio_code_bench");
  const std::string tok_path = dir.file("tok.gguf"), asr_path = dir.file("mimo.gguf");
  std::fprintf(stderr, "writing the benchmark models...\n");
  const bool written =
      !mimo ||
      (engine_bench::write_random_model(tok_path, tokenizer_tensors(), [](gguf_context*) {}) &&
       engine_bench::write_random_model(asr_path, recogniser_tensors(layers), [layers](gguf_context* g) {
         gguf_set_val_u32(g, "mimo_asr.llm.num_layers", static_cast<uint32_t>(layers));
         std::vector<std::string> vocab(static_cast<size_t>(Vocab));
         for (int64_t i = 0; i < Vocab; ++i) vocab[static_cast<size_t>(i)] = "t" + std::to_string(i);
         const char* specials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|sosp|>", "<|eosp|>", "<|empty|>"};
         for (int i = 0; i < 6; ++i) vocab[static_cast<size_t>(151000 + i)] = specials[i];
         std::vector<const char*> ptrs;
         for (const std::string& s : vocab) ptrs.push_back(s.c_str());
         gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));
       }));
  if (!written) {
    std::fprintf(stderr, "cannot write the models in %s\n", dir.path().c_str());
    return 1;
  }
  std::vector<float> pcm(30 * 16000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
  const double T = 3001, T2 = 1501, P = 751;
  const double tok_flops = 2.0 * T * 128 * 3 * tD + 2.0 * T2 * tD * 3 * tD +
                           tLayers * (2.0 * T2 * (4.0 * tD * tD + 2.0 * tD * tFfn) + 4.0 * T2 * T2 * tD) +
                           2.0 * P * 2 * tD * tD + 2.0 * P * 8 * tCodes * tD;
  const double Tg = 187 + 2 + 30;  // audio groups, the two markers and about 30 text tokens
  const double layer_params = D * (Heads * Hd + 2.0 * Kv * Hd) + Heads * Hd * D + 3.0 * D * Ffn;
  const double ilt_params = 4.0 * A * AHeads * AHd + 3.0 * A * AFfn;
  const double prefill_flops = 2.0 * Tg * layers * layer_params + 4.0 * Tg * Tg * Heads * Hd * layers +
                               2.0 * 187 * Group * ALayers * ilt_params + 2.0 * 187 * A * Group * D + 2.0 * D * Vocab;
  const int steps = 32;
  for (int threads : {2, 8}) {
    if (!mimo) break;
    const double sg_tok = engine_bench::sgemm_seconds(static_cast<int64_t>(T2), tFfn, tD, threads);
    const double sg_llm = engine_bench::sgemm_seconds(static_cast<int64_t>(Tg), Ffn, D, threads);
    const double bw = engine_bench::read_bandwidth(threads);
    const double tok_rate = 2.0 * T2 * tFfn * tD / sg_tok, llm_rate = 2.0 * Tg * Ffn * D / sg_llm;

    mimo_tokenizer_context_params tp = mimo_tokenizer_context_default_params();
    tp.n_threads = threads;
    tp.use_gpu = false;
    tp.verbosity = 0;
    mimo_tokenizer_context* tok = mimo_tokenizer_init_from_file(tok_path.c_str(), tp);
    double tok_ms = -1.0;
    if (tok != nullptr) {
      int f = 0;
      std::free(mimo_tokenizer_encode_pcm16k(tok, pcm.data(), static_cast<int>(pcm.size()), &f));  // warm-up
      tok_ms = ms_of([&] {
        int32_t* c = mimo_tokenizer_encode_pcm16k(tok, pcm.data(), static_cast<int>(pcm.size()), &f);
        std::free(c);
        return c != nullptr;
      });
      mimo_tokenizer_free(tok);
    }
    std::printf("threads %d: tokenizer encode %.1f ms per 30 s (limit %.1f ms = %.2f GFLOP / %.1f GFLOP/s sgemm)\n",
                threads, tok_ms, 1e3 * tok_flops / tok_rate, tok_flops * 1e-9, tok_rate * 1e-9);

    setenv("ORVIKASR_MIMO_FORCE_CPU", "1", 1);
    mimo_asr_context_params ap = mimo_asr_context_default_params();
    ap.n_threads = threads;
    ap.use_gpu = false;
    ap.verbosity = 0;
    mimo_asr_context* asr = mimo_asr_init_from_file(asr_path.c_str(), ap);
    if (asr == nullptr) continue;
    mimo_asr_set_tokenizer_path(asr, tok_path.c_str());
    const auto run = [&](int cap) {
      mimo_asr_set_max_new_tokens(asr, cap);
      mimo_asr_result* r = mimo_asr_transcribe_with_probs(asr, pcm.data(), static_cast<int>(pcm.size()));
      const bool ok = r != nullptr;
      mimo_asr_result_free(r);
      return ok;
    };
    run(1);  // warm-up, and the cache for the longer run
    run(steps + 1);
    const double one = ms_of([&] { return run(1); });
    const double many = ms_of([&] { return run(steps + 1); });
    const double prefill_ms = one - tok_ms, per_token = (many - one) / steps;
    const double cache_bytes = 2.0 * layers * Kv * Hd * 2.0 * (Tg + steps + 1 + 16);
    const double step_bytes = kQ8 * (layers * layer_params + D * Vocab) + cache_bytes;
    std::printf("threads %d: prefill %.1f ms over %.0f positions (limit %.1f ms = %.2f GFLOP / %.1f GFLOP/s sgemm)\n",
                threads, prefill_ms, Tg, 1e3 * prefill_flops / llm_rate, prefill_flops * 1e-9, llm_rate * 1e-9);
    std::printf("threads %d: %.2f ms per token, %lld decoder layers (limit %.2f ms = %.1f MB / %.1f GB/s read)\n",
                threads, per_token, static_cast<long long>(layers), 1e3 * step_bytes / bw, step_bytes * 1e-6,
                bw * 1e-9);
    mimo_asr_free(asr);
  }
  unsetenv("ORVIKASR_MIMO_FORCE_CPU");
  if (!kyutai) {
    engine_bench::print_kernel_note();
    return 0;
  }

  const std::string ky_path = dir.file("kyutai.gguf");
  std::fprintf(stderr, "writing the Kyutai STT model...\n");
  if (!engine_bench::write_random_model(ky_path, kyutai_tensors(layers), [layers](gguf_context* g) {
        gguf_set_val_u32(g, "kyutai.num_layers", static_cast<uint32_t>(layers));
        engine_bench::set_token_list(g, kText);
      })) {
    std::fprintf(stderr, "cannot write %s\n", ky_path.c_str());
    return 1;
  }
  const double frames = 375, kv_len = frames + 6 + 64;
  const double codec_flops = kyutai_codec_flops(30.0 * 24000);
  const double lm_params = layers * (4.0 * kD * kD + 3.0 * kD * kFfn) + kD * kText;
  for (int threads : {2, 8}) {
    // The middle stage's downsampling: 36000 positions of 6000 values into 512 channels.
    const double sg = engine_bench::sgemm_seconds(6000, 512, 12 * 256, threads);
    const double rate = 2.0 * 6000 * 512 * 12 * 256 / sg, bw = engine_bench::read_bandwidth(threads);
    kyutai_stt_context_params kp = kyutai_stt_context_default_params();
    kp.n_threads = threads;
    kp.use_gpu = false;
    kp.verbosity = 0;
    kyutai_stt_context* ky = kyutai_stt_init_from_file(ky_path.c_str(), &kp);
    if (ky == nullptr) continue;
    std::vector<std::vector<int32_t>> streams;
    const auto encode = [&] {
      return orvikasr::kyutai_stt_detail::encode(ky, pcm.data(), static_cast<int32_t>(pcm.size()), streams);
    };
    encode();  // warm-up
    const double codec_ms = ms_of(encode);
    std::printf("threads %d: kyutai codec encode %.1f ms per 30 s (limit %.1f ms = %.2f GFLOP / %.1f GFLOP/s sgemm)\n",
                threads, codec_ms, 1e3 * codec_flops / rate, codec_flops * 1e-9, rate * 1e-9);
    const auto transcribe = [&] {
      kyutai_stt_result* r = kyutai_stt_transcribe_with_probs(ky, pcm.data(), static_cast<int32_t>(pcm.size()));
      kyutai_stt_result_free(r);
      return true;
    };
    const double cache = 2.0 * 2.0 * layers * kD * kv_len;  // F16 K and V
    // Greedy: the LM's steps over the frames alone (fed the initial token).
    const std::vector<int32_t> text(static_cast<size_t>(frames), static_cast<int32_t>(kText));
    std::vector<std::vector<float>> logits;
    const double greedy =
        ms_of([&] { return orvikasr::kyutai_stt_detail::lm_logits(ky, text, streams, logits); }) / frames;
    // Beams: what a whole call with them adds to a greedy call.
    kyutai_stt_set_beam_size(ky, 1);
    const double whole = ms_of(transcribe);
    kyutai_stt_set_beam_size(ky, 2);
    const double beam = greedy + (ms_of(transcribe) - whole) / frames;
    for (const auto& [beams, per_frame] : {std::pair{1, greedy}, std::pair{2, beam}}) {
      // Each beam's step reads the weights and the cache; with beams each
      // also restores one saved copy and saves another.
      const double bytes = beams * (kQ8 * lm_params + cache / 2 + (beams > 1 ? 2.0 * cache : 0.0));
      std::printf(
          "threads %d: kyutai LM %.2f ms per frame, %d beam(s), %lld layers (limit %.2f ms = %.1f MB / %.1f "
          "GB/s read)\n",
          threads, per_frame, beams, static_cast<long long>(layers), 1e3 * bytes / bw, bytes * 1e-6, bw * 1e-9);
    }
    kyutai_stt_free(ky);
  }
  engine_bench::print_kernel_note();
  return 0;
}
