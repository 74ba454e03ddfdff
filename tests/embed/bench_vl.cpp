// Prefill and decode rates of the vision-language model's language model at
// an LFM2-350M-like shape (16 layers of width 1024: 10 short convolutions and
// 6 grouped-query attention layers of 16 heads over 8 key/value heads,
// feed-forward 4608, an 8192-token vocabulary) with random Q8_0 weights:
// prefill of 512 tokens beside FLOPs / measured sgemm, decode beside the
// weight bytes one token reads / measured read bandwidth.
//   cmake --build build --target embed_bench && build/tests/embed/embed_bench --benchmark_filter=Lfm2
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <string>
#include <vector>

#include "embed_fixture.hpp"
#include "read_bandwidth.hpp"
#include "sgemm_rate.hpp"
#include "vl_model.h"

namespace {

constexpr int32_t kVlThreads = 3;
// kKv * kHd = 512 is the key and value width, and the 16 heads written below times kHd give kD
// back, so kD, kHd and the head count must change together.
constexpr int64_t kD = 1024, kFf = 4608, kHd = 64, kKv = 8, kVocab = 8192;
// One entry per layer: 0 makes it a short convolution, anything else is that layer's key/value
// head count. Nonzero entries must equal kKv, because the tensors are sized from kKv while
// matrix_params() uses the entry itself.
const std::vector<int32_t> kKinds{0, 0, 8, 0, 0, 8, 0, 0, 8, 0, 8, 0, 8, 0, 8, 0};

double vl_sgemm_gflops() { return embed_bench::sgemm_gflops(); }

// Weights multiplied per token (the matrices; the embedding row is read, not multiplied).
double matrix_params() {
  double p = kD * kVocab;  // output
  for (int32_t k : kKinds) {
    p += 3.0 * kD * kFf;
    // A convolution layer counts in_proj (3 kD²) and out_proj (kD²), 4,194,304 weights; the small
    // 3-tap kernel is left out. An attention layer counts query and output (2 kD²) plus key and
    // value (1024 x 512 each), 3,145,728. With feed-forward and output the total is 295,698,432.
    p += k == 0 ? (3.0 * kD * kD + kD * kD) : (2.0 * kD * kD + 2.0 * kD * k * kHd);
  }
  return p;
}

// Writes both model files once, in the constructor; callers must check ok before using the paths.
struct Files {
  embed_test::TempDir dir;
  std::filesystem::path lm, mm;
  bool ok = false;
  Files() {
    embed_test::GgufModel m("lfm2", 99);
    m.set_u32("lfm2.block_count", static_cast<uint32_t>(kKinds.size())).set_u32("lfm2.embedding_length", kD);
    m.set_u32("lfm2.attention.head_count", 16).set_i32_array("lfm2.attention.head_count_kv", kKinds);
    m.set_u32("lfm2.context_length", 4096).set_u32("lfm2.shortconv.l_cache", 3);
    std::vector<std::string> tokens;
    // 256 byte tokens, fillers w256 to w8189 and two markers make exactly kVocab entries, matching
    // the second dimension of token_embd.weight. The markers take the last two ids, 8190 and 8191.
    for (int b = 0; b < 256; ++b) tokens.push_back(embed_test::byte_level_token(std::string(1, static_cast<char>(b))));
    while (tokens.size() < kVocab - 2) tokens.push_back("w" + std::to_string(tokens.size()));
    tokens.push_back("<|im_start|>");
    tokens.push_back("<|im_end|>");
    m.set_str_array("tokenizer.ggml.tokens", tokens).set_str_array("tokenizer.ggml.merges", {});
    m.add_tensor("token_embd.weight", {kD, kVocab}, GGML_TYPE_Q8_0, 0.5f);
    m.add_tensor("token_embd_norm.weight", {kD}, GGML_TYPE_F32, 1.0f);
    for (size_t i = 0; i < kKinds.size(); ++i) {
      const std::string p = "blk." + std::to_string(i) + ".";
      m.add_tensor(p + "attn_norm.weight", {kD}, GGML_TYPE_F32, 1.0f);
      m.add_tensor(p + "ffn_norm.weight", {kD}, GGML_TYPE_F32, 1.0f);
      m.add_tensor(p + "ffn_gate.weight", {kD, kFf}, GGML_TYPE_Q8_0, 0.05f);
      m.add_tensor(p + "ffn_up.weight", {kD, kFf}, GGML_TYPE_Q8_0, 0.05f);
      m.add_tensor(p + "ffn_down.weight", {kFf, kD}, GGML_TYPE_Q8_0, 0.05f);
      if (kKinds[i] == 0) {
        m.add_tensor(p + "shortconv.in_proj.weight", {kD, 3 * kD}, GGML_TYPE_Q8_0, 0.05f);
        m.add_tensor(p + "shortconv.conv.weight", {3, kD}, GGML_TYPE_F32, 0.5f);
        m.add_tensor(p + "shortconv.out_proj.weight", {kD, kD}, GGML_TYPE_Q8_0, 0.05f);
      } else {
        m.add_tensor(p + "attn_q.weight", {kD, kD}, GGML_TYPE_Q8_0, 0.05f);
        m.add_tensor(p + "attn_k.weight", {kD, kKv * kHd}, GGML_TYPE_Q8_0, 0.05f);
        m.add_tensor(p + "attn_v.weight", {kD, kKv * kHd}, GGML_TYPE_Q8_0, 0.05f);
        m.add_tensor(p + "attn_output.weight", {kD, kD}, GGML_TYPE_Q8_0, 0.05f);
        m.add_tensor(p + "attn_q_norm.weight", {kHd}, GGML_TYPE_F32, 1.0f);
        m.add_tensor(p + "attn_k_norm.weight", {kHd}, GGML_TYPE_F32, 1.0f);
      }
    }
    lm = dir.path / "lm.gguf";
    mm = dir.path / "mm.gguf";
    embed_test::GgufModel proj = embed_test::siglip_projector_model();
    // The projector's output has to be as wide as the language model's embeddings, so its declared
    // dimension and both of its layers are resized to kD together.
    proj.set_u32("siglip-vision.projection_dim", kD);
    proj.reshape_tensor("mm.1.weight", {16 * 4, kD}).reshape_tensor("mm.1.bias", {kD});
    proj.reshape_tensor("mm.2.weight", {kD, kD}).reshape_tensor("mm.2.bias", {kD});
    ok = m.write(lm) && proj.write(mm);
  }
};

// The function-local static delays writing until a benchmark first runs, then shares the same
// files between both.
Files& files() {
  static Files f;
  return f;
}

std::vector<int32_t> ids(size_t n) {
  std::vector<int32_t> v(n);
  // 7919 and 8190 have no common factor, so ids do not repeat for n up to 8190 (0, 7919, 7648,
  // ...), and the modulus keeps the two marker tokens out.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int32_t>((i * 7919) % (kVocab - 2));
  return v;
}

void BM_Lfm2Prefill512(benchmark::State& state) {
  if (!files().ok) return state.SkipWithError("write failed");
  auto m = orvikembed::VlModel::load(files().lm.c_str(), files().mm.c_str(), kVlThreads);
  if (m == nullptr) return state.SkipWithError("load failed");
  const std::vector<int32_t> prompt = ids(512);
  std::vector<std::vector<float>> out;
  // Loading stays outside the timed loop. The whole prompt length is passed as the second argument
  // here, against 1 in the decode run.
  for (auto _ : state) benchmark::DoNotOptimize(m->logits(prompt, prompt.size(), out));
  // Each weight costs a multiply and an add. The second term covers the 6 attention layers: scores
  // and weighted sums take 2 n² kD each, halved because a token attends only to earlier ones and
  // itself. That is about 302.8e9 + 3.2e9, or 598e6 per token, so 100 GFLOP/s would cap prefill
  // near 167 tokens/s.
  const double flops = 2.0 * matrix_params() * 512 + 6 * 4.0 * 512 * 512 * kD / 2;
  state.counters["tokens_per_s"] = benchmark::Counter(512.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["limit_tokens_per_s"] = vl_sgemm_gflops() * 1e9 / (flops / 512);
  state.counters["sgemm_gflops"] = vl_sgemm_gflops();
}
// Real time matters because the model runs on several threads: rate counters would otherwise
// divide by the main thread's CPU time alone.
BENCHMARK(BM_Lfm2Prefill512)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Lfm2Decode64(benchmark::State& state) {
  if (!files().ok) return state.SkipWithError("write failed");
  auto m = orvikembed::VlModel::load(files().lm.c_str(), files().mm.c_str(), kVlThreads);
  if (m == nullptr) return state.SkipWithError("load failed");
  // 65 ids are run per iteration, and the rate below counts 65 as well; change both together.
  const std::vector<int32_t> steps = ids(65);
  std::vector<std::vector<float>> out;
  for (auto _ : state) benchmark::DoNotOptimize(m->logits(steps, 1, out));
  // Q8_0 stores 34 bytes per 32 weights.
  const double bytes = matrix_params() * 34.0 / 32.0;
  // Measured with the model's own thread count so the limit is comparable. At about 314 MB per
  // token, 31.4 GB/s would allow roughly 100 tokens/s.
  const double bw = engine_bench::read_bandwidth(kVlThreads);
  state.counters["tokens_per_s"] = benchmark::Counter(65.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["limit_tokens_per_s"] = bw / bytes;
  state.counters["read_gb_per_s"] = bw / 1e9;
}
BENCHMARK(BM_Lfm2Decode64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
