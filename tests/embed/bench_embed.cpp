// Milliseconds per text of the multilingual E5 small shape (12 layers, 384
// wide, 32 tokens) and per 16-token query of CLIP ViT-L/14's text tower (12
// causal layers, 768 wide), with random Q8_0 weights, at 2 and 8 threads:
// the first call after the open, the fastest and the median, one call after
// a second's pause, and the pages faulted in and the context switches of
// the first call and of the later ones (call_counts.hpp), beside the
// limit and ONNX Runtime on the same graph and threads; images per second
// of CLIP ViT-L/14 at 224 (24 layers, 1024 wide, 257 tokens) beside the
// limit its floating-point operations give at the BLAS sgemm rate measured
// here; and 100 reranker pairs of 65 tokens in one call, in the
// mxbai-rerank-xsmall-v1 shape (DeBERTa-v2, 12 layers × 384) and a
// BERT-style one of the same size, at 2 and 8 threads, beside their
// operations at the sgemm rate of as many threads.
//   cmake --build build --target embed_bench && build/tests/embed/embed_bench
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "call_counts.hpp"
#include "core/kernels/gemm_q8.h"
#include "embed_fixture.hpp"
#include "int8_limit.hpp"
#include "onnx_peer.hpp"
#include "orvikembed.h"
#include "read_bandwidth.hpp"

namespace {

constexpr int32_t kThreads = 3;

// One thread count's single-precision product rate, GFLOP/s.
double sgemm_gflops_at(int threads) {
  openblas_set_num_threads(threads);
  const int n = 1024;
  std::vector<float> a(static_cast<size_t>(n) * n, 0.5f), c(a.size());
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, a.data(), n, 0.0f, c.data(), n);
  const auto t0 = std::chrono::steady_clock::now();
  const int reps = 5;
  for (int i = 0; i < reps; ++i) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, a.data(), n, 0.0f, c.data(), n);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 2.0 * n * n * n * reps / s / 1e9;
}

double sgemm_gflops() {
  static const double rate = [] {
    const int n = 1024;
    std::vector<float> a(static_cast<size_t>(n) * n, 0.5f), c(a.size());
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, a.data(), n, 0.0f, c.data(), n);
    const auto t0 = std::chrono::steady_clock::now();
    const int reps = 5;
    for (int i = 0; i < reps; ++i) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, a.data(), n, 0.0f, c.data(),
                  n);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 2.0 * n * n * n * reps / s / 1e9;
  }();
  return rate;
}

// Multiply-adds twice over: projections, feed-forward and attention.
double encoder_flops(double layers, double h, double ff, double t) {
  return layers * (8 * h * h * t + 4 * h * ff * t + 4 * t * t * h);
}

embed_test::TempDir& dir() {
  static embed_test::TempDir d;
  return d;
}

bool small_mode() {
  const char* v = std::getenv("BRELVO_BENCH_SMALL");
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

struct EncodeTimes {
  double first = 0, best = 1e30, median = 0;  // seconds
  engine_bench::CallCounter counts;
};

// The first encoding of `text` after the open, then the benchmark's
// iterations: the fastest, and the median (a single first call set beside
// the fastest of many would count this machine's jitter as its cost);
// false when the first encoding fails.
bool time_encodes(benchmark::State& state, orvikembed_ctx* c, const std::string& text, EncodeTimes& t) {
  int32_t n = 0;
  using Clock = std::chrono::steady_clock;
  t.counts.begin();
  auto t0 = Clock::now();
  if (orvikembed_encode(c, text.c_str(), &n) == nullptr) return false;
  t.first = std::chrono::duration<double>(Clock::now() - t0).count();
  t.counts.end();
  std::vector<double> runs;
  for (auto _ : state) {
    t.counts.begin();
    t0 = Clock::now();
    benchmark::DoNotOptimize(orvikembed_encode(c, text.c_str(), &n));
    const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
    t.counts.end();
    runs.push_back(sec);
    state.SetIterationTime(sec);
  }
  if (!t.counts.after_pause([&] { return orvikembed_encode(c, text.c_str(), &n) != nullptr; })) return false;
  if (runs.empty()) return true;
  std::sort(runs.begin(), runs.end());
  t.best = runs.front();
  t.median = runs[runs.size() / 2];
  return true;
}

// The counters of a text encoder's case: the engine's times, the limit
// (the weights' products at the 8-bit dot-product rate, the attention's at
// the sgemm rate, both measured here, and never below the packed weights'
// bytes read once at the read bandwidth) and ONNX Runtime on the same graph
// and threads (as many timed calls as the engine's, so that both minima are
// of as many samples).
void text_counters(benchmark::State& state, const EncodeTimes& t, int threads, double weight_flops,
                   double attention_flops, double weight_bytes, const char* peer) {
  const double sgemm = sgemm_gflops_at(threads) * 1e9;
  const double int8 = engine_bench::int8_ops_per_second(threads);
  const double bandwidth = engine_bench::read_bandwidth(threads);
  const double limit = std::max(weight_flops / int8 + attention_flops / sgemm, weight_bytes / bandwidth);
  state.counters["first_ms"] = t.first * 1e3;
  state.counters["best_ms"] = t.best * 1e3;
  state.counters["median_ms"] = t.median * 1e3;
  state.counters["first_vs_median"] = t.first / t.median;
  t.counts.report(state);
  state.counters["texts_per_s"] = 1.0 / t.best;
  state.counters["GFLOP"] = (weight_flops + attention_flops) * 1e-9;
  state.counters["sgemm_GFLOPS"] = sgemm * 1e-9;
  state.counters["int8_GOPS"] = int8 * 1e-9;
  state.counters["read_GBps"] = bandwidth * 1e-9;
  state.counters["limit_ms"] = limit * 1e3;
  state.counters["pct_limit"] = 100.0 * limit / t.best;
  const engine_bench::PeerTimes onnx = engine_bench::onnx_peer(peer, threads, static_cast<int>(state.iterations()));
  if (onnx.best_ms > 0) {
    state.counters["onnx_ms"] = onnx.best_ms;
    state.counters["onnx_first_ms"] = onnx.first_ms;
    state.counters["vs_onnx"] = onnx.best_ms / (t.best * 1e3);
  }
}

// Bytes of a layer stack's six matrices packed for this machine's 8-bit
// products (per column and block of 32, in place of Q8_0's 34).
double packed_layer_bytes(double layers, double h, double ff) {
  const auto block = static_cast<double>(orvikasr::core_gemm_q8::packed_block_bytes(orvikasr::core_gemm_q8::form()));
  return layers * (4 * h * h + 2 * h * ff) / 32 * block;
}

// 32 tokens through the E5 small shape on range(0) threads, each case on a
// model opened for it: first_ms the first call after the open, best_ms and
// median_ms of the calls after it, limit_ms the FLOPs of the ONNX graph of
// the same shape over the rates measured in the same run (text_counters),
// and ONNX Runtime on that graph and thread count right after (onnx_ms,
// onnx_first_ms, vs_onnx = onnx_ms / best_ms). BRELVO_BENCH_SMALL=1 takes
// width 64 and 2 layers: a quick look that it runs.
void BM_E5SmallText(benchmark::State& state) {
  const auto threads = static_cast<int32_t>(state.range(0));
  const bool small = small_mode();
  embed_test::Shape s;
  s.layers = small ? 2 : 12;
  s.width = small ? 64 : 384;
  s.heads = small ? 4 : 12;
  s.ff = small ? 128 : 1536;
  s.context = 512;
  const auto path = dir().path / "e5.gguf";
  if (!std::filesystem::exists(path) && !embed_test::bert_model("bert", s, GGML_TYPE_Q8_0).write(path)) {
    return state.SkipWithError("write failed");
  }
  orvikembed_ctx* c = orvikembed_init(path.c_str(), threads);
  if (c == nullptr) return state.SkipWithError(orvikembed_last_error());
  // 30 words of the fixture's vocabulary and the two markers: 32 tokens.
  std::string text;
  for (int i = 0; i < 10; ++i) text += "hello world the ";
  EncodeTimes times;
  if (!time_encodes(state, c, text, times)) return state.SkipWithError(orvikembed_last_error());
  orvikembed_free(c);
  const double t = 32, h = s.width, layers = s.layers;
  text_counters(state, times, threads, layers * (8 * h * h * t + 4 * h * s.ff * t), layers * 4 * t * t * h,
                packed_layer_bytes(layers, h, s.ff), small ? "text_encoder_tiny" : "text_encoder");
}
BENCHMARK(BM_E5SmallText)
    ->Arg(2)
    ->Arg(8)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50);

// A 16-token query (14 words and the two markers) through the text tower
// of CLIP ViT-L/14 (12 causal layers, 768 wide, 12 heads, context 77,
// projection 768; random Q8_0 weights) on range(0) threads, each case on a
// model opened for it, with the counters of BM_E5SmallText. At 16 rows the
// products read each weight byte for 16 multiply-adds, so the packed
// weights' bytes at the read bandwidth are a limit of their own.
// BRELVO_BENCH_SMALL=1 takes width 64 and 2 layers.
void BM_ClipText(benchmark::State& state) {
  const auto threads = static_cast<int32_t>(state.range(0));
  const bool small = small_mode();
  embed_test::Shape s;
  s.layers = small ? 2 : 12;
  s.width = small ? 64 : 768;
  s.heads = small ? 4 : 12;
  s.ff = small ? 128 : 3072;
  s.context = 77;
  const uint32_t projection = small ? 64 : 768;
  const auto path = dir().path / "clip-text.gguf";
  if (!std::filesystem::exists(path) &&
      !embed_test::clip_text_model(s, projection, GGML_TYPE_Q8_0).write(path)) {
    return state.SkipWithError("write failed");
  }
  orvikembed_ctx* c = orvikembed_init(path.c_str(), threads);
  if (c == nullptr) return state.SkipWithError(orvikembed_last_error());
  // "abc" is one token of the fixture's vocabulary.
  std::string text;
  for (int i = 0; i < 14; ++i) text += i ? " abc" : "abc";
  EncodeTimes times;
  if (!time_encodes(state, c, text, times)) return state.SkipWithError(orvikembed_last_error());
  orvikembed_free(c);
  // The causal attention's scores and sums over the keys each query sees
  // count as the full square, as ONNX Runtime forms it; the projection of
  // the last token is one row.
  const double t = 16, h = s.width, layers = s.layers;
  text_counters(state, times, threads, layers * (8 * h * h * t + 4 * h * s.ff * t) + 2.0 * h * projection,
                layers * 4 * t * t * h, packed_layer_bytes(layers, h, s.ff), small ? "clip_text_tiny" : "clip_text");
}
BENCHMARK(BM_ClipText)
    ->Arg(2)
    ->Arg(8)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50);

void BM_ClipVitL14Image(benchmark::State& state) {
  // The fixture's tower at 28 pixels is rewritten at 224 with 14-pixel patches.
  embed_test::Shape s;
  s.layers = 24;
  s.width = 1024;
  s.heads = 16;
  s.ff = 4096;
  embed_test::GgufModel m = embed_test::clip_vision_model(s, 768, GGML_TYPE_Q8_0);
  m.set_u32("clip-vision.image_size", 224);
  m.reshape_tensor("v.position_embd.weight", {1024, 257});
  m.retype_tensor("v.patch_embd.weight", GGML_TYPE_F16);  // rows of 588 are not Q8_0 blocks
  const auto path = dir().path / "vit.gguf";
  if (!m.write(path)) return state.SkipWithError("write failed");
  orvikembed_vit* v = orvikembed_vit_init(path.c_str(), kThreads);
  if (v == nullptr) return state.SkipWithError(orvikembed_last_error());
  std::vector<uint8_t> rgb(224 * 224 * 3);
  std::mt19937 rng(3);
  for (auto& b : rgb) b = static_cast<uint8_t>(rng());
  const auto png = dir().path / "frame.png";
  if (!embed_test::write_png(png, 224, 224, rgb)) return state.SkipWithError("png failed");
  int32_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(orvikembed_vit_encode_file(v, png.c_str(), &n));
  orvikembed_vit_free(v);
  const double flops = encoder_flops(24, 1024, 4096, 257) + 2.0 * 588 * 1024 * 256 + 2.0 * 1024 * 768;
  state.counters["images_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["limit_images_per_s"] = sgemm_gflops() * 1e9 / flops;
  state.counters["sgemm_gflops"] = sgemm_gflops();
}
BENCHMARK(BM_ClipVitL14Image)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 100 documents of 60 one-token words against a two-word query: pairs of
// 65 tokens ([CLS] q [SEP] d [SEP]) in one call. range(0) the threads,
// range(1) 1 for DeBERTa-v2, 0 for the BERT-style reranker.
void BM_Rerank100Pairs(benchmark::State& state) {
  const auto threads = static_cast<int32_t>(state.range(0));
  const bool deberta = state.range(1) != 0;
  embed_test::Shape s;
  s.layers = 12;
  s.width = 384;
  s.heads = 6;
  s.ff = 1536;
  s.context = 512;
  const auto path = dir().path / (deberta ? "deberta.gguf" : "bert-rerank.gguf");
  const embed_test::GgufModel m =
      deberta ? embed_test::deberta_model(s, GGML_TYPE_Q8_0) : embed_test::bert_model("bert-rerank", s, GGML_TYPE_Q8_0);
  if (!m.write(path)) return state.SkipWithError("write failed");
  orvikembed_ctx* c = orvikembed_init(path.c_str(), threads);
  if (c == nullptr) return state.SkipWithError(orvikembed_last_error());
  std::string doc;
  for (int i = 0; i < 30; ++i) doc += i ? " hello world" : "hello world";
  std::vector<const char*> docs(100, doc.c_str());
  std::vector<float> scores(docs.size());
  for (auto _ : state) {
    if (orvikembed_rerank_batch(c, "hello world", docs.data(), 100, scores.data()) != 100) {
      state.SkipWithError(orvikembed_last_error());
      break;
    }
  }
  orvikembed_free(c);
  const double t = 65;
  // The relative terms: one more dot of every query and key per term.
  const double per_pair = encoder_flops(12, 384, 1536, t) + (deberta ? 12 * 2 * 2 * t * t * 384 : 0) +
                          2.0 * 384 * 384 + 2.0 * 384;
  const double rate = sgemm_gflops_at(threads);
  const double limit = 100 * per_pair / (rate * 1e9);
  state.counters["s_per_100"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["limit_s_per_100"] = limit;
  state.counters["sgemm_gflops"] = rate;
}
BENCHMARK(BM_Rerank100Pairs)
    ->ArgsProduct({{2, 8}, {0, 1}})
    ->ArgNames({"threads", "deberta"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
