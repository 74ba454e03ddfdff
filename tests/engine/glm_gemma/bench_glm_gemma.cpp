// Speed of GLM-ASR and Gemma-4 E2B at their published widths, random Q8_0
// matrices, on 2 and 8 threads (not run by ctest):
// - the encoder on one 30 s window, beside its FLOPs divided by the measured
//   sgemm rate at the shape of its feed-forward products;
// - the prefill of a 400-row prompt, beside its FLOPs divided by the sgemm
//   rate;
// - milliseconds per greedy decoder step, beside the weight bytes a step
//   reads divided by the measured read bandwidth.
//
// GLM-ASR: a 32-layer 1280-wide encoder (20 heads, 5120 feed-forward), a
// 28-layer 2048-wide decoder (16/4 heads, 6144 feed-forward, 59264 logits).
// Gemma-4 E2B: a 12-layer 1024-wide conformer (8 heads, 4096 feed-forward),
// a 35-layer 1536-wide decoder (8/1 heads, local head 256 and full head 512,
// every fifth layer full, the last 15 sharing keys and values, 6144
// feed-forward, per-layer embeddings of 256 values, 262144 logits).
// The model files (about 2.3 GB and 3.9 GB) are written to a temporary
// folder, their tensors streamed, and removed at the end.
//
//   cmake --build build --target glm_gemma_bench && build/tests/engine/glm_gemma/glm_gemma_bench
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "families/gemma4_e2b/gemma4_e2b.h"
#include "families/glm_asr/glm_asr.h"
#include "ggml.h"
#include "gguf.h"
#include "read_bandwidth.hpp"
#include "sgemm_limit.hpp"

namespace {

using engine_bench::BenchTensors;
using Floats = std::unique_ptr<float, decltype(&std::free)>;

// Writes two random models to disk, then for each thread count loads them in turn and prints
// measured times beside computed lower bounds. One set of constants per model drives the tensor
// list, the metadata and the FLOP and byte formulas, so a changed width must be followed through
// all three. Within a model's block the order matters: the prefill fills the key/value cache that
// the single steps then extend. The block ends by freeing the context, so the two models are not
// in memory together.
constexpr double kQ8 = 34.0 / 32.0;

// ---- GLM-ASR
constexpr int64_t gMels = 128, gE = 1280, gEHeads = 20, gEFfn = 5120, gELayers = 32;
constexpr int64_t gD = 2048, gLayers = 28, gHeads = 16, gKv = 4, gHd = 128, gFfn = 6144, gVocab = 59264;

BenchTensors glm_tensors() {
  BenchTensors t;
  const auto q8 = GGML_TYPE_Q8_0, f32 = GGML_TYPE_F32;
  auto vec = [&](const std::string& n, int64_t len, float s) { t.push_back({n, {len}, f32, s}); };
  // 201 is the number of frequency bins of a 400-point real transform, 400 / 2 + 1, and so goes
  // with the window length below.
  t.push_back({"audio.mel_filters", {201, gMels}, f32, 0.05f});
  vec("audio.mel_window", 400, 0.0f);
  t.push_back({"audio.conv1.weight", {3, gMels, gE}, f32, 0.05f});
  vec("audio.conv1.bias", gE, 0.02f);
  t.push_back({"audio.conv2.weight", {3, gE, gE}, f32, 0.02f});
  vec("audio.conv2.bias", gE, 0.02f);
  orvikasr_testkit::encoder_layers(engine_bench::bench_sink(t), "audio.blk.", gELayers,
                                   {.up = "ffn.up", .down = "ffn.down"}, gE, gEFfn);
  vec("audio.norm.weight", gE, 0.0f);
  vec("audio.norm.bias", gE, 0.02f);
  // The input is four encoder frames side by side, 4 * 1280 = 5120 values, so 1500 frames become
  // 375 rows. The FLOP formula uses the same 375.
  t.push_back({"proj.linear_1.weight", {4 * gE, 4096}, q8, 0});
  vec("proj.linear_1.bias", 4096, 0.02f);
  t.push_back({"proj.linear_2.weight", {4096, gD}, q8, 0});
  vec("proj.linear_2.bias", gD, 0.02f);
  t.push_back({"llm.token_embd.weight", {gD, gVocab}, q8, 0});
  // The output head is a matrix of its own here, apart from the token embedding. The byte count of
  // a step therefore includes one gD by gVocab matrix: the head is read whole, the embedding by
  // row.
  t.push_back({"lm_head.weight", {gD, gVocab}, q8, 0});
  vec("llm.norm.weight", gD, 0.0f);
  orvikasr_testkit::gated_decoder_layers(engine_bench::bench_sink(t), "llm.blk.", gLayers,
                                         {.o = "attn_out", .gate = "ffn.gate", .up = "ffn.up", .down = "ffn.down"},
                                         {gD, gHeads, gKv, gHd, gFfn});
  return t;
}

double glm_layer_params() { return engine_bench::decoder_layer_params(gD, gHeads, gKv, gHd, gFfn); }
// Counts two FLOPs per multiply-add. The first convolution runs over 3000 mel frames, the second
// leaves 1500. A layer costs 2T(4E² + 2EF) for its matrices, about 59.0 GFLOP, and 4T²E for the
// attention scores and the weighted sum, about 11.5. Thirty-two layers give 2256 GFLOP;
// convolutions and projector bring the total to about 2296.
double glm_encoder_flops() {
  const double T = 1500, M = 3000;
  return 2.0 * M * gMels * gE * 3 + 2.0 * T * gE * gE * 3 +
         gELayers * (2.0 * T * (4.0 * gE * gE + 2.0 * gE * gEFfn) + 4.0 * T * T * gE) +
         2.0 * 375 * (4.0 * gE * 4096 + 4096.0 * gD);
}

// ---- Gemma-4 E2B
constexpr int64_t mC = 1024, mEHeads = 8, mEFfn = 4096, mELayers = 12, mCh0 = 128, mCh1 = 32;
constexpr int64_t mD = 1536, mLayers = 35, mHeads = 8, mKv = 1, mHd = 256, mFullHd = 512, mFfn = 6144, mVocab = 262144,
                  mShared = 15;

// True for layers 4, 9, 14, 19, 24, 29 and 34, seven of the 35. The tensor shapes, the parameter
// count and the mask in the metadata all ask this function, so the pattern is changed here alone.
bool gemma_full(int64_t l) { return l % 5 == 4; }

BenchTensors gemma_tensors() {
  BenchTensors t;
  const auto q8 = GGML_TYPE_Q8_0, f32 = GGML_TYPE_F32;
  auto vec = [&](const std::string& n, int64_t len, float s) { t.push_back({n, {len}, f32, s}); };
  t.push_back({"audio.subsample.conv0.weight", {3, 3, 1, mCh0}, f32, 0.1f});
  vec("audio.subsample.norm0.weight", mCh0, 0.0f);
  t.push_back({"audio.subsample.conv1.weight", {3, 3, mCh0, mCh1}, f32, 0.02f});
  vec("audio.subsample.norm1.weight", mCh1, 0.0f);
  // The convolutions leave 32 channels of 32 frequency bands, flattened to 1024 inputs per frame.
  t.push_back({"audio.subsample.input_proj.weight", {mCh1 * 32, mC}, q8, 0});
  for (int64_t l = 0; l < mELayers; ++l) {
    const std::string p = "audio.layers." + std::to_string(l) + ".";
    for (const char* f : {"ffn1", "ffn2"}) {
      vec(p + f + ".pre_ln.weight", mC, 0.0f);
      vec(p + f + ".post_ln.weight", mC, 0.0f);
      t.push_back({p + f + ".up.weight", {mC, mEFfn}, q8, 0});
      t.push_back({p + f + ".down.weight", {mEFfn, mC}, q8, 0});
    }
    for (const char* n : {"attn_pre_ln", "attn_post_ln", "conv.pre_ln", "conv.conv_ln", "out_ln"}) {
      vec(p + n + ".weight", mC, 0.0f);
    }
    for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.o", "attn.rel_k", "conv.out_proj"}) {
      t.push_back({p + n + ".weight", {mC, mC}, q8, 0});
    }
    // One value per dimension of a head, 1024 / 8 = 128, shared by the heads.
    vec(p + "attn.per_dim_scale", mC / mEHeads, 0.1f);
    t.push_back({p + "conv.gate_proj.weight", {mC, 2 * mC}, q8, 0});
    t.push_back({p + "conv.dw_conv.weight", {5, mC}, f32, 0.1f});
  }
  t.push_back({"audio.output_proj.weight", {mC, mD}, q8, 0});
  vec("audio.output_proj.bias", mD, 0.02f);
  t.push_back({"audio.embed_proj.weight", {mD, mD}, q8, 0});
  t.push_back({"llm.embed_tokens.weight", {mD, mVocab}, q8, 0});
  // A row holds 256 values for each of the 35 layers, 8960 in all. Over 262144 tokens that is
  // about 2.5 GB, more than half of the file, yet one token needs a single row of 9520 bytes.
  t.push_back({"llm.embed_tokens_per_layer.weight", {256 * mLayers, mVocab}, q8, 0});
  t.push_back({"llm.per_layer_model_projection.weight", {mD, 256 * mLayers}, q8, 0});
  vec("llm.per_layer_projection_norm.weight", 256, 0.0f);
  vec("llm.norm.weight", mD, 0.0f);
  for (int64_t l = 0; l < mLayers; ++l) {
    const std::string p = "llm.layers." + std::to_string(l) + ".";
    // The heads' total width is not the model width: 8 * 256 = 2048 in a local layer and 8 * 512 =
    // 4096 in a full one, against 1536. The query and output matrices are therefore not square.
    const int64_t hd = gemma_full(l) ? mFullHd : mHd;
    for (const char* n : {"attn_norm", "post_attn_norm", "pre_ffn_norm", "post_ffn_norm", "post_ple_norm"}) {
      vec(p + n + ".weight", mD, 0.0f);
    }
    vec(p + "attn.q_norm.weight", hd, 0.0f);
    t.push_back({p + "attn.q.weight", {mD, mHeads * hd}, q8, 0});
    // Layers 0 to 19 own keys and values; 20 to 34 get no such tensors. The shared-layer count
    // written to the metadata comes from the same constant and must match what is left out here.
    if (l < mLayers - mShared) {
      vec(p + "attn.k_norm.weight", hd, 0.0f);
      t.push_back({p + "attn.k.weight", {mD, mKv * hd}, q8, 0});
      t.push_back({p + "attn.v.weight", {mD, mKv * hd}, q8, 0});
    }
    t.push_back({p + "attn.o_proj.weight", {mHeads * hd, mD}, q8, 0});
    t.push_back({p + "ffn.gate.weight", {mD, mFfn}, q8, 0});
    t.push_back({p + "ffn.up.weight", {mD, mFfn}, q8, 0});
    t.push_back({p + "ffn.down.weight", {mFfn, mD}, q8, 0});
    t.push_back({p + "ple_gate.weight", {mD, 256}, q8, 0});
    t.push_back({p + "ple_proj.weight", {256, mD}, q8, 0});
    vec(p + "layer_scalar", 1, 0.0f);
  }
  return t;
}

// Weights in the matrices of one layer; norms and the scalar are left out. A local layer with its
// own keys and values has 6291456 for query and output, 786432 for key and value, 28311552 for the
// feed-forward and 786432 for the per-layer embedding, 36175872 together. A full layer doubles the
// first two terms, and a sharing layer drops the second.
double gemma_layer_params(int64_t l) {
  const int64_t hd = gemma_full(l) ? mFullHd : mHd;
  const double kv = l < mLayers - mShared ? 2.0 * mD * mKv * hd : 0.0;
  return mD * mHeads * hd * 2.0 + kv + 3.0 * mD * mFfn + 2.0 * mD * 256;
}
// Summed layer by layer because four sizes occur: local or full, with or without own keys and
// values. The total is 1301544960 weights.
double gemma_decoder_params() {
  double p = 0;
  for (int64_t l = 0; l < mLayers; ++l) p += gemma_layer_params(l);
  return p;
}
// The 3000 mel frames are halved twice, to T = 750. In a layer, 8C² covers the six square matrices
// and the double-width gate projection, and 4CF the two feed-forward blocks. Attention is counted
// against 24 positions per frame instead of all T, so it adds little. The total is about 463
// GFLOP.
double gemma_encoder_flops() {
  const double T = 750;
  return 2.0 * 1500 * 64 * mCh0 * 9 + 2.0 * 750 * 32 * mCh0 * mCh1 * 9 + 2.0 * T * mCh1 * 32 * mC +
         mELayers * (2.0 * T * (8.0 * mC * mC + 4.0 * mC * mEFfn) + 4.0 * T * 24 * mC) + 2.0 * T * (mC * mD + mD * mD);
}

// Times and limits come in as seconds and are printed as milliseconds, each measured value paired
// with its own limit.
void row(const char* model, int threads, double enc_s, double enc_limit, double pre_s, double pre_limit, double step_s,
         double step_limit) {
  std::printf("%-10s %4d | %s | %s | %s\n", model, threads, engine_bench::beside(enc_s * 1e3, enc_limit * 1e3).c_str(),
              engine_bench::beside(pre_s * 1e3, pre_limit * 1e3).c_str(),
              engine_bench::beside(step_s * 1e3, step_limit * 1e3, 9, 2).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  // Declared ahead of the contexts, so it is destroyed after them: on a normal return or the early
  // one below, the folder outlives whatever was loaded from it.
  const engine_bench::BenchDir dir("glm_gemma_bench");
  const std::string glm_path = dir.file("glm.gguf");
  const std::string gemma_path = dir.file("gemma.gguf");
  std::fprintf(stderr, "writing the benchmark models...\n");
  // The && stops at the first failure, so the larger Gemma file is not started when the GLM file
  // could not be written.
  const bool written =
      engine_bench::write_random_model(glm_path, glm_tensors(),
                                       [](gguf_context* g) {
                                         gguf_set_val_str(g, "general.architecture", "glmasr");
                                         engine_bench::set_token_list(g, gVocab);
                                       }) &&
      engine_bench::write_random_model(gemma_path, gemma_tensors(), [](gguf_context* g) {
        gguf_set_val_str(g, "general.architecture", "gemma4e2b");
        gguf_set_val_u32(g, "gemma4e2b.llm.num_kv_shared_layers", mShared);
        gguf_set_val_u32(g, "gemma4e2b.llm.global_head_dim", mFullHd);
        std::vector<int32_t> mask(mLayers);
        // One int32 per layer, 1 for full and 0 for local, so the mask agrees with the head widths
        // chosen for the tensors.
        for (int64_t l = 0; l < mLayers; ++l) mask[static_cast<size_t>(l)] = gemma_full(l) ? 1 : 0;
        gguf_set_arr_data(g, "gemma4e2b.llm.layer_full_mask", GGUF_TYPE_INT32, mask.data(), mask.size());
        engine_bench::set_token_list(g, mVocab);
      });
  if (!written) {
    std::fprintf(stderr, "cannot write the models in %s\n", dir.path().c_str());
    return 1;
  }
  const std::vector<float> pcm = engine_bench::tone_with_noise(30 * 16000 + 1);  // 3000 frames for both front ends
  const int P = 400;
  std::printf("%-10s %4s | %10s %10s %6s | %10s %10s %6s | %9s %9s %6s\n", "model", "thr", "enc ms", "FLOP/sgemm",
              "ratio", "prefill ms", "FLOP/sgemm", "ratio", "ms/token", "bytes/bw", "ratio");
  for (int threads : {2, 8}) {
    // Measured again for each thread count, since the step limits divide by the bandwidth those
    // threads reach together.
    const double bw = engine_bench::read_bandwidth(threads);
    {
      glm_asr_context_params p = glm_asr_context_default_params();
      p.n_threads = threads;
      p.verbosity = 0;
      std::unique_ptr<glm_asr_context, decltype(&glm_asr_free)> c(glm_asr_init_from_file(glm_path.c_str(), &p),
                                                                  &glm_asr_free);
      // This break leaves the thread loop, not just the block: a model that does not load also
      // ends the rows still to come, and the closing lines are printed next.
      if (!c) break;
      int n_mels = 0, frames = 0;
      // The encoder call below is told 3000 frames rather than the count returned here, so the
      // length must go with that number: 480001 - 161 = 479840 samples, which is 2999 * 160.
      Floats mel(glm_asr_compute_mel(c.get(), pcm.data(), static_cast<int>(pcm.size()) - 161, &n_mels, &frames),
                 &std::free);
      int n_tok = 0, dim = 0;
      // The returned buffer is freed inside the timed call, so repeated runs do not pile up
      // memory.
      const double enc_s = engine_bench::best_of(
          2, [&] { std::free(glm_asr_run_encoder(c.get(), mel.get(), n_mels, 3000, &n_tok, &dim)); });
      // A rate in FLOPs per second: one 1500 by 5120 by 1280 product is about 19.7 GFLOP. If it
      // took 0.1 s, the rate would be 197 GFLOP/s and the encoder's limit about 11.7 s.
      const double sg = 2.0 * 1500 * gEFfn * gE / engine_bench::sgemm_seconds(1500, gEFfn, gE, threads);
      std::vector<int> ids(P, 10);
      Floats emb(glm_asr_embed_tokens(c.get(), ids.data(), P), &std::free);
      // The 64 extra positions leave room for the steps, which write from position 400 onwards.
      if (emb == nullptr || !glm_asr_kv_init(c.get(), P + 64)) break;
      Floats logits(nullptr, &std::free);
      // Timed as a single call from position 0, because it leaves the cache in the state the steps
      // start from. The logits are kept in a variable outside the call, so freeing them is not
      // timed.
      const double pre_s = engine_bench::time_call(
          [&] { logits.reset(glm_asr_run_llm_kv(c.get(), emb.get(), P, 0, nullptr, nullptr)); });
      // The head is divided by P and multiplied by it again, so it counts once: logits are
      // reckoned for one row, not for all 400. Attention scores are not in the sum.
      const double pre_flops = 2.0 * P * (gLayers * glm_layer_params() + static_cast<double>(gD) * gVocab / P);
      const double dsg = 2.0 * P * gFfn * gD / engine_bench::sgemm_seconds(P, gFfn, gD, threads);
      // Each step embeds one token and runs it at the next position after the prompt. Both the
      // embedding and the forward pass are inside the measured time.
      const double step_s = engine_bench::per_step(16, [&](int s) {
        const int id = 10 + s;
        Floats row_emb(glm_asr_embed_tokens(c.get(), &id, 1), &std::free);
        std::free(glm_asr_run_llm_kv(c.get(), row_emb.get(), 1, P + s, nullptr, nullptr));
      });
      const double step_bytes = kQ8 * (gLayers * glm_layer_params() + static_cast<double>(gD) * gVocab);
      row("glm-asr", threads, enc_s, glm_encoder_flops() / sg, pre_s, pre_flops / dsg, step_s, step_bytes / bw);
    }
    {
      gemma4_e2b_context_params p = gemma4_e2b_context_default_params();
      p.n_threads = threads;
      p.verbosity = 0;
      std::unique_ptr<gemma4_e2b_context, decltype(&gemma4_e2b_free)> c(
          gemma4_e2b_init_from_file(gemma_path.c_str(), p), &gemma4_e2b_free);
      if (!c) break;
      namespace gd = orvikasr::gemma4_e2b_detail;
      const std::vector<float> window = gd::hann_window(), fb = gd::filterbank();
      int frames = 0;
      const std::vector<float> mel =
          gd::compute_mel(pcm.data(), static_cast<int>(pcm.size()), window.data(), fb.data(), &frames);
      int T = 0, width = 0;
      // The frame count is capped at 3000 because the FLOP formula assumes 750 frames after
      // subsampling; a longer input would make the limit too low.
      const double enc_s = engine_bench::best_of(2, [&] { gd::encode(*c, mel, std::min(frames, 3000), &T, &width); });
      const double sg = 2.0 * 750 * mEFfn * mC / engine_bench::sgemm_seconds(750, mEFfn, mC, threads);
      std::vector<int32_t> ids(P, 2);
      Floats emb(gd::embed_tokens(*c, ids.data(), P), &std::free);
      if (emb == nullptr || !gd::kv_init(*c, P)) break;
      Floats logits(nullptr, &std::free);
      const double pre_s = engine_bench::time_call([&] { logits.reset(gd::run_llm_kv(*c, emb.get(), P, 0)); });
      // The matrices cost 800 * 1301544960, about 1041 GFLOP. The head is added once, for one row
      // of logits, and is under 1 GFLOP.
      const double pre_flops = 2.0 * P * gemma_decoder_params() + 2.0 * mD * mVocab;
      const double dsg = 2.0 * P * mFfn * mD / engine_bench::sgemm_seconds(P, mFfn, mD, threads);
      const double step_s = engine_bench::per_step(16, [&](int s) {
        const int32_t id = 10 + s;
        Floats row_emb(gd::embed_tokens(*c, &id, 1), &std::free);
        std::free(gd::run_llm_kv(*c, row_emb.get(), 1, P + s));
      });
      // A step reads the decoder's matrices, the tied head and one row of
      // each per-layer embedding.
      const double step_bytes = kQ8 * (gemma_decoder_params() + static_cast<double>(mD) * mVocab);
      row("gemma4-e2b", threads, enc_s, gemma_encoder_flops() / sg, pre_s, pre_flops / dsg, step_s, step_bytes / bw);
    }
  }
  engine_bench::print_kernel_note();
  // These figures follow from the constants alone, so they do not depend on the threads or on how
  // many rows were printed.
  std::printf("encoders per 30 s: glm-asr %.0f GFLOP, gemma4-e2b %.0f GFLOP; a step reads %.2f GB and %.2f GB\n",
              glm_encoder_flops() * 1e-9, gemma_encoder_flops() * 1e-9,
              kQ8 * (gLayers * glm_layer_params() + static_cast<double>(gD) * gVocab) * 1e-9,
              kQ8 * (gemma_decoder_params() + static_cast<double>(mD) * mVocab) * 1e-9);
  return 0;
}
