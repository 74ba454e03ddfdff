// Speed of Granite Speech's encoder and Voxtral at their published widths,
// random Q8_0 matrices, on 2 and 8 threads (not run by ctest):
// - Granite Speech: the conformer encoder on 30 s (1500 feature rows, the
//   relative-position rows of every layer uploaded with the graph), and the
//   upload of those rows alone, beside the FLOPs of its products divided by
//   the measured sgemm rate and the rows' bytes divided by the measured
//   bandwidth;
// - Voxtral: the encoder on one 30 s window beside its FLOPs divided by the
//   sgemm rate, and milliseconds per decoder step at n_past 0, 512 and 2048
//   beside the weight bytes a step reads divided by the read bandwidth;
// - Voxtral streaming: milliseconds per feed of 240 ms (one encoder chunk
//   of 12 frames through the causal encoder over its ring cache, and the
//   adapter) beside the chunk's FLOPs divided by the sgemm rate.
//
// Granite Speech: 16 encoder layers of 1024 (8 heads of 128, 4096
// feed-forward, blocks of 200, positions up to 512). Voxtral: a 32-layer
// 1280-wide encoder (20 heads, 5120 feed-forward), a 30-layer 3072-wide
// decoder (32/8 heads of 128, 8192 feed-forward, 131072 logits). Voxtral
// streaming: a 32-layer 1280-wide causal encoder (20 heads of 64, 5120
// gated feed-forward, a 750-frame window) and a one-layer decoder (feeds do
// not decode by default). The files (about 0.3 GB, 4.3 GB and
// 1 GB) are written to a temporary folder and removed.
//
//   cmake --build build --target granite_voxtral_bench && build/tests/engine/granite_voxtral/granite_voxtral_bench
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "families/granite_speech/granite_speech.h"
#include "families/voxtral/voxtral.h"
#include "families/voxtral4b/voxtral4b.h"
#include "ggml.h"
#include "gguf.h"
#include "read_bandwidth.hpp"
#include "sgemm_limit.hpp"

namespace {

using engine_bench::BenchTensors;
using Floats = std::unique_ptr<float, decltype(&std::free)>;

// Bytes per weight in ggml's Q8_0 format: a block holds 32 one-byte values and a two-byte scale,
// so 34 bytes for 32 weights, or 1.0625 each. It turns a parameter count into the bytes a decoder
// step has to read.
constexpr double kQ8 = 34.0 / 32.0;
const auto q8 = GGML_TYPE_Q8_0;
const auto f32 = GGML_TYPE_F32;

// ---- Granite Speech encoder
constexpr int64_t sD = 1024, sH = 8, sHd = 128, sFf = 4096, sLayers = 16, sC = 200, sP = 512, sT = 1500;

// Shapes are in ggml order, with the input width first: {sD, sFf} maps 1024 values to 4096. The
// encoder has its full width because it is what gets timed. The decoder behind it is one layer of
// width 64, just enough to complete the file, and its sizes have to agree with the llm keys that
// main writes.
BenchTensors granite_tensors() {
  BenchTensors t;
  auto vec = [&](const std::string& n, int64_t len, float s) { t.push_back({n, {len}, f32, s}); };
  t.push_back({"audio.mel_filters", {80, 257}, f32, 0.05f});
  t.push_back({"enc.input.weight", {160, sD}, f32, 0.05f});
  vec("enc.input.bias", sD, 0.02f);
  for (int64_t l = 0; l < sLayers; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    for (const char* n : {"attn_norm", "conv_norm", "ff1_norm", "ff2_norm", "post_norm"}) {
      vec(p + n + ".weight", sD, 0.0f);
      vec(p + n + ".bias", sD, 0.02f);
    }
    t.push_back({p + "attn_q.weight", {sD, sD}, q8, 0});
    // Keys and values share one matrix, hence the output of 2 * sD = 2048.
    t.push_back({p + "attn_kv.weight", {sD, 2 * sD}, q8, 0});
    t.push_back({p + "attn_out.weight", {sD, sD}, q8, 0});
    // One row of head width for each relative distance from -512 to 512, which makes 2 * 512 + 1 =
    // 1025 rows.
    t.push_back({p + "attn_rel_pos.weight", {sHd, 2 * sP + 1}, f32, 0.05f});
    // The up projection gives 4 * sD = 4096 channels, while the depthwise kernel and the batch
    // norm below have 2048. The halving between them is that of a gated linear unit, so these
    // widths must change together.
    t.push_back({p + "conv_up.weight", {1, sD, 4 * sD}, q8, 0});
    t.push_back({p + "conv_dw.weight", {15, 1, 2 * sD}, f32, 0.05f});
    for (const char* n : {"conv_bn.weight", "conv_bn.bias", "conv_bn.running_mean"}) vec(p + n, 2 * sD, 0.05f);
    vec(p + "conv_bn.running_var", 2 * sD, 0.0f);
    t.push_back({p + "conv_down.weight", {1, 2 * sD, sD}, q8, 0});
    for (const char* f : {"ff1", "ff2"}) {
      t.push_back({p + f + "_up.weight", {sD, sFf}, q8, 0});
      vec(p + f + "_up.bias", sFf, 0.02f);
      t.push_back({p + f + "_down.weight", {sFf, sD}, q8, 0});
      vec(p + f + "_down.bias", sD, 0.02f);
    }
  }
  // With proj.n_layers set to 0 in main, the projector needs no block tensors, only its queries
  // and the linear map down to the decoder's width of 64.
  t.push_back({"proj.query", {sD, 3}, f32, 0.05f});
  t.push_back({"proj.linear.weight", {sD, 64}, f32, 0.05f});
  t.push_back({"token_embd.weight", {64, 64}, f32, 0.05f});
  vec("output_norm.weight", 64, 0.0f);
  t.push_back({"output.weight", {64, 64}, f32, 0.05f});
  const std::string b = "blk.0.";
  vec(b + "attn_norm.weight", 64, 0.0f);
  vec(b + "ffn_norm.weight", 64, 0.0f);
  for (const char* n : {"attn_q.weight", "attn_output.weight"}) t.push_back({b + n, {64, 64}, f32, 0.05f});
  for (const char* n : {"attn_k.weight", "attn_v.weight"}) t.push_back({b + n, {64, 64}, f32, 0.05f});
  for (const char* n : {"ffn_gate.weight", "ffn_up.weight"}) t.push_back({b + n, {64, 128}, f32, 0.05f});
  t.push_back({b + "ffn_down.weight", {128, 64}, f32, 0.05f});
  return t;
}

// Counts two FLOPs per multiply-add. In units of sD * sD a frame costs 16 for the four
// feed-forward matrices, 4 for q, kv and out, 4 for conv_up and 2 for conv_down: 26 * 1024 * 1024,
// about 27.3 million. Over 1500 frames and 16 layers that is about 1.31e12 FLOPs. The second term
// is attention inside blocks, about 3.7e10; sT / sC is an integer division, so it counts 7 whole
// blocks.
double granite_encoder_flops() {
  const double per_frame = 4.0 * sD * sFf + sD * sD * 4 + 4.0 * sD * sD + 2.0 * sD * sD;  // ffns, q/kv/out, conv
  return 2.0 * sT * sLayers * per_frame + 2.0 * sLayers * (sT / sC) * sH * 2.0 * sC * sC * sHd * 2.0;
}

// ---- Voxtral
constexpr int64_t vMels = 128, vE = 1280, vEHeads = 20, vEFfn = 5120, vELayers = 32;
// The heads together are 32 * 128 = 4096 wide, more than the model width of 3072, so vD cannot
// stand in for vHeads * vHd when attention matrices are sized.
constexpr int64_t vD = 3072, vLayers = 30, vHeads = 32, vKv = 8, vHd = 128, vFfn = 8192, vVocab = 131072;

// Both the encoder and the decoder have full width here, since both are timed. The embedding and
// the output matrix are separate tensors of 3072 x 131072, but a decoder step multiplies by the
// output matrix only and looks up a single embedding row.
BenchTensors voxtral_tensors() {
  BenchTensors t;
  auto vec = [&](const std::string& n, int64_t len, float s) { t.push_back({n, {len}, f32, s}); };
  t.push_back({"audio.mel_filters", {vMels, 201}, f32, 0.05f});
  vec("audio.mel_window", 400, 0.0f);
  t.push_back({"audio.conv.1.weight", {3, vMels, vE}, f32, 0.05f});
  vec("audio.conv.1.bias", vE, 0.02f);
  t.push_back({"audio.conv.2.weight", {3, vE, vE}, f32, 0.02f});
  vec("audio.conv.2.bias", vE, 0.02f);
  t.push_back({"audio.embed_positions", {vE, 1500}, f32, 0.02f});
  vec("audio.ln_post.weight", vE, 0.0f);
  vec("audio.ln_post.bias", vE, 0.02f);
  orvikasr_testkit::encoder_layers(engine_bench::bench_sink(t), "audio.blk.", vELayers, {}, vE, vEFfn);
  // The projector takes four encoder frames side by side, 4 * 1280 = 5120 values, so 1500 frames
  // become the 375 rows counted in voxtral_encoder_flops.
  t.push_back({"proj1.weight", {4 * vE, vD}, q8, 0});
  t.push_back({"proj2.weight", {vD, vD}, q8, 0});
  t.push_back({"token_embd.weight", {vD, vVocab}, q8, 0});
  vec("output_norm.weight", vD, 0.0f);
  t.push_back({"output.weight", {vD, vVocab}, q8, 0});
  orvikasr_testkit::gated_decoder_layers(engine_bench::bench_sink(t), "blk.", vLayers,
                                         orvikasr_testkit::llama_layer_names(), {vD, vHeads, vKv, vHd, vFfn});
  return t;
}

// This is a count of parameters, not bytes; main multiplies it by kQ8.
double voxtral_layer_params() { return engine_bench::decoder_layer_params(vD, vHeads, vKv, vHd, vFfn); }

// Per frame and layer, q, k, v and out cost 4 * vE * vE and the two feed-forward matrices 2 * vE *
// vEFfn, together about 19.7 million multiply-adds, or 1.89e12 FLOPs for the window. The two
// attention products over 1500 x 1500 positions add about 3.7e11 and the projector about 1.9e10.
// The convolutions are not counted, so the limit is slightly low.
double voxtral_encoder_flops() {
  const double T = 1500;
  return 2.0 * T * vELayers * (4.0 * vE * vE + 2.0 * vE * vEFfn) + 2.0 * vELayers * 2.0 * T * T * vE +
         2.0 * 375 * (4.0 * vE * vD + static_cast<double>(vD) * vD);
}

// ---- Voxtral streaming: the causal encoder at Voxtral's widths, a small decoder
constexpr int64_t sbD = 3072, sbVocab = 1100;

// Differs from voxtral_tensors in its encoder layers, which have a gate matrix and so three
// feed-forward products, and in having no table of positions. The decoder is a single layer with a
// feed-forward width of 256, which keeps the file small. Its vocabulary size is also written as a
// key in main, and the two must match.
BenchTensors stream_tensors() {
  BenchTensors t;
  auto vec = [&](const std::string& n, int64_t len, float s) { t.push_back({n, {len}, f32, s}); };
  t.push_back({"audio.mel_filters", {vMels, 201}, f32, 0.05f});
  vec("audio.mel_window", 400, 0.0f);
  t.push_back({"audio.conv.1.weight", {3, vMels, vE}, f32, 0.05f});
  vec("audio.conv.1.bias", vE, 0.02f);
  t.push_back({"audio.conv.2.weight", {3, vE, vE}, f32, 0.02f});
  vec("audio.conv.2.bias", vE, 0.02f);
  vec("audio.ln_post.weight", vE, 0.0f);
  for (int64_t l = 0; l < vELayers; ++l) {
    const std::string p = "audio.blk." + std::to_string(l) + ".";
    vec(p + "attn_norm.weight", vE, 0.0f);
    vec(p + "ffn_norm.weight", vE, 0.0f);
    for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_out"}) t.push_back({p + n + ".weight", {vE, vE}, q8, 0});
    for (const char* n : {"attn_q.bias", "attn_v.bias", "attn_out.bias", "ffn_down.bias"}) vec(p + n, vE, 0.02f);
    t.push_back({p + "ffn_gate.weight", {vE, vEFfn}, q8, 0});
    t.push_back({p + "ffn_up.weight", {vE, vEFfn}, q8, 0});
    t.push_back({p + "ffn_down.weight", {vEFfn, vE}, q8, 0});
  }
  t.push_back({"proj1.weight", {4 * vE, sbD}, q8, 0});
  t.push_back({"proj2.weight", {sbD, sbD}, q8, 0});
  t.push_back({"token_embd.weight", {sbD, sbVocab}, q8, 0});
  vec("output_norm.weight", sbD, 0.0f);
  const std::string p = "blk.0.";
  vec(p + "attn_norm.weight", sbD, 0.0f);
  vec(p + "ffn_norm.weight", sbD, 0.0f);
  // The head counts and widths, 32 and 8 heads of 128, are spelled out here: q maps 3072 to 4096,
  // and k and v map 3072 to 1024.
  t.push_back({p + "attn_q.weight", {sbD, 32 * 128}, q8, 0});
  t.push_back({p + "attn_k.weight", {sbD, 8 * 128}, q8, 0});
  t.push_back({p + "attn_v.weight", {sbD, 8 * 128}, q8, 0});
  t.push_back({p + "attn_output.weight", {32 * 128, sbD}, q8, 0});
  t.push_back({p + "ffn_gate.weight", {sbD, 256}, q8, 0});
  t.push_back({p + "ffn_up.weight", {sbD, 256}, q8, 0});
  t.push_back({p + "ffn_down.weight", {256, sbD}, q8, 0});
  return t;
}

// One 240 ms chunk: 12 encoder frames through every layer, attending to at
// most 750 cached frames, and three audio rows.
double stream_chunk_flops() {
  const double n = 12, w = 750;
  // The gated feed-forward gives the factor 3. The layers cost about 2.01e10 FLOPs, attention over
  // the 750-frame window 1.5e9 and the adapter 1.5e8, about 2.18e10 in all. The window is counted
  // as full, although early feeds have fewer cached frames to attend to.
  return 2.0 * n * vELayers * (4.0 * vE * vE + 3.0 * vE * vEFfn) + 2.0 * vELayers * 2.0 * n * w * vE +
         2.0 * 3 * (4.0 * vE * sbD + static_cast<double>(sbD) * sbD);
}

}  // namespace

int main(int argc, char** argv) {
  // Handled ahead of the folder and the gigabytes of model files written below.
  engine_bench::run_probe_if_asked(argc, argv);
  // Lives until main returns, so the files are still there when the second thread count loads them
  // again.
  const engine_bench::BenchDir dir("granite_voxtral_bench");
  const std::string granite_path = dir.file("granite.gguf"), voxtral_path = dir.file("voxtral.gguf");
  // These keys describe the shrunken projector and decoder. No encoder key is set here, so a
  // change to the encoder constants above also needs a look at what the loader takes as its
  // defaults.
  const bool ok_g = engine_bench::write_random_model(granite_path, granite_tensors(), [](gguf_context* g) {
    gguf_set_val_u32(g, "granite_speech.proj.n_layers", 0);
    gguf_set_val_u32(g, "granite_speech.proj.d_model", sD);
    gguf_set_val_u32(g, "granite_speech.llm.n_layers", 1);
    gguf_set_val_u32(g, "granite_speech.llm.d_model", 64);
    gguf_set_val_u32(g, "granite_speech.llm.n_heads", 1);
    gguf_set_val_u32(g, "granite_speech.llm.n_kv_heads", 1);
    gguf_set_val_u32(g, "granite_speech.llm.head_dim", 64);
    gguf_set_val_u32(g, "granite_speech.llm.ff_dim", 128);
    gguf_set_val_u32(g, "granite_speech.llm.vocab_size", 64);
    gguf_set_val_u32(g, "granite_speech.audio_token_index", 63);
    gguf_set_val_u32(g, "granite_speech.llm.eos_token_id", 0);
  });
  const bool ok_v = engine_bench::write_random_model(voxtral_path, voxtral_tensors(), [](gguf_context*) {});
  const std::string stream_path = dir.file("voxtral4b.gguf");
  const bool ok_s = engine_bench::write_random_model(stream_path, stream_tensors(), [](gguf_context* g) {
    gguf_set_val_u32(g, "voxtral4b.audio.n_heads", 20);
    gguf_set_val_u32(g, "voxtral4b.llm.n_layers", 1);
    gguf_set_val_u32(g, "voxtral4b.llm.vocab_size", sbVocab);
  });
  if (!ok_g || !ok_v || !ok_s) {
    std::fprintf(stderr, "cannot write the model files in %s\n", dir.path().c_str());
    return 1;
  }
  // 30 s at 16 kHz. The streaming stage uses only the first 20 * 3840 = 76800 samples.
  const std::vector<float> pcm = engine_bench::tone_with_noise(480000);
  std::printf("%-16s %4s | %10s %10s %6s | %s\n", "stage", "thr", "ms", "limit ms", "ratio", "limit");
  // Takes both times in seconds and prints them in milliseconds.
  auto row = [](const char* what, int thr, double s, double limit, const char* how) {
    std::printf("%-16s %4d | %s | %s\n", what, thr, engine_bench::beside(s * 1e3, limit * 1e3).c_str(), how);
  };
  // Each stage loads its model in its own scope, so one context is freed before the next file is
  // loaded. Bandwidth and sgemm rate are measured again for each thread count, as the limits
  // depend on it.
  for (int threads : {2, 8}) {
    const double bw = engine_bench::read_bandwidth(threads);
    {
      granite_speech_context_params p = granite_speech_context_default_params();
      p.n_threads = threads;
      p.verbosity = 0;
      p.use_gpu = false;
      std::unique_ptr<granite_speech_context, decltype(&granite_speech_free)> c(
          granite_speech_init_from_file(granite_path.c_str(), p), &granite_speech_free);
      // A failed load leaves the loop over thread counts altogether, not just this stage. The rows
      // already printed stand, and main still returns 0.
      if (!c) break;
      int32_t width = 0, rows = 0;
      // The features are computed once, outside the timed call, so the row shows the encoder
      // alone.
      Floats feats(granite_speech_compute_mel(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &width, &rows),
                   &std::free);
      const double enc_s = engine_bench::best_of(2, [&] {
        int32_t t = 0, w = 0;
        std::free(granite_speech_run_encoder(c.get(), feats.get(), width, rows, &t, &w));
      });
      // FLOPs per second of one product shaped like the feed-forward step: 2 * 1500 * 4096 * 1024,
      // about 1.26e10 FLOPs, over its measured seconds. Dividing the encoder's FLOPs by this rate
      // gives seconds.
      const double sg = 2.0 * sT * sFf * sD / engine_bench::sgemm_seconds(sT, sFf, sD, threads);
      row("granite encoder", threads, enc_s, granite_encoder_flops() / sg, "FLOPs / sgemm");
      // The position rows alone: C x C x head_dim floats per layer.
      const double rpe_bytes = static_cast<double>(sLayers) * sC * sC * sHd * 4.0;
      // 16 * 200 * 200 * 128 = 81.92 million floats, about 328 MB. The vector zeroes its memory on
      // construction, so the first touch of its pages falls outside the timed copy.
      std::vector<float> rows_copy(static_cast<size_t>(rpe_bytes / 4.0));
      const double upload_s = engine_bench::time_call([&] {
        for (int64_t l = 0; l < sLayers; ++l) {
          const std::vector<float>* r = orvikasr::granite_speech_detail::rpe_lookup(c.get(), static_cast<int>(l));
          if (r != nullptr && !r->empty()) {
            // The offset assumes that every layer's rows have the same size, and the buffer has
            // room for 200 * 200 * 128 floats per layer. Larger rows would write past its end.
            std::memcpy(rows_copy.data() + static_cast<size_t>(l) * r->size(), r->data(), r->size() * sizeof(float));
          }
        }
      });
      row("rpe rows upload", threads, upload_s, rpe_bytes / bw, "bytes / bandwidth");
    }
    {
      voxtral_context_params p = voxtral_context_default_params();
      p.n_threads = threads;
      p.verbosity = 0;
      p.use_gpu = false;
      std::unique_ptr<voxtral_context, decltype(&voxtral_free)> c(voxtral_init_from_file(voxtral_path.c_str(), p),
                                                                  &voxtral_free);
      if (!c) break;
      int32_t n_mels = 0, frames = 0;
      Floats mel(voxtral_compute_mel(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &frames),
                 &std::free);
      const double enc_s = engine_bench::best_of(2, [&] {
        int32_t n_tok = 0, dim = 0;
        std::free(voxtral_run_encoder(c.get(), mel.get(), n_mels, frames, &n_tok, &dim));
      });
      const double sg = 2.0 * 1500 * vEFfn * vE / engine_bench::sgemm_seconds(1500, vEFfn, vE, threads);
      row("voxtral encoder", threads, enc_s, voxtral_encoder_flops() / sg, "FLOPs / sgemm");
      // Room for the longest n_past, 2048, and 64 further positions. A return of 0 is treated as
      // failure.
      if (voxtral_kv_init(c.get(), 2048 + 64) == 0) break;
      // The output matrix alone is 3072 * 131072 weights, about 428 MB in Q8_0. The token
      // embedding is left out because a step reads just one row of it.
      const double step_bytes = kQ8 * (vLayers * voxtral_layer_params() + static_cast<double>(vD) * vVocab);
      // The positions before n_past are not decoded first. Only the time of a step at that length
      // matters here, and its logits are thrown away.
      for (int32_t n_past : {0, 512, 2048}) {
        const int steps = 8;
        double total = 0.0;
        for (int s = 0; s < steps; ++s) {
          const int32_t id = 1000 + s;
          Floats e(voxtral_embed_tokens(c.get(), &id, 1), &std::free);
          total += engine_bench::time_call([&] {
            // The highest position reached is 2048 + 7 = 2055, so the clamp to 2111, the last slot
            // of the cache, does not take effect with 8 steps. It guards against a larger step
            // count.
            std::free(voxtral_run_llm_kv(c.get(), e.get(), 1, std::min(n_past + s, 2048 + 63), nullptr, nullptr));
          });
        }
        const std::string label = "voxtral step " + std::to_string(n_past);
        row(label.c_str(), threads, total / steps, step_bytes / bw, "weight bytes / bandwidth");
      }
    }
    {
      voxtral4b_context_params p = voxtral4b_context_default_params();
      p.n_threads = threads;
      p.verbosity = 0;
      p.use_gpu = false;
      std::unique_ptr<voxtral4b_context, decltype(&voxtral4b_free)> c(
          voxtral4b_init_from_file(stream_path.c_str(), p), &voxtral4b_free);
      if (!c) break;
      // The stream is a plain pointer opened on c, so it has to be closed before c goes out of
      // scope.
      voxtral4b_stream* s = voxtral4b_stream_open(c.get());
      if (s == nullptr) break;
      // Feeds of 240 ms; the median of 20 leaves out the one that prefills.
      std::vector<double> times;
      for (int i = 0; i < 20; ++i) {
        // 3840 samples are 240 ms at 16 kHz, and consecutive feeds take consecutive audio.
        times.push_back(engine_bench::time_call(
            [&] { voxtral4b_stream_feed(s, pcm.data() + static_cast<size_t>(i) * 3840, 3840); }));
      }
      voxtral4b_stream_close(s);
      std::sort(times.begin(), times.end());
      // The rate comes from a product of 1500 rows, while a chunk has 12, so the limit assumes
      // that small products run as fast as large ones.
      const double sg = 2.0 * 1500 * vEFfn * vE / engine_bench::sgemm_seconds(1500, vEFfn, vE, threads);
      // Index 10 of 20 sorted times is the upper of the two middle values.
      row("voxtral4b feed", threads, times[times.size() / 2], stream_chunk_flops() / sg, "FLOPs / sgemm");
    }
  }
  engine_bench::print_kernel_note();
  return 0;
}
