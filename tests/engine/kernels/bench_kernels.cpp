// Speed of the engine kernels (Google Benchmark; not part of ctest):
// - the log-mel front end at Qwen3-ASR settings (n_fft 400, hop 160, 128
//   Slaney bands) on 30 s and 10 min of audio, serial and threaded;
// - kv_self_attn over 28 layers at Qwen3-ASR decoder shapes (width 1024, 16
//   query heads over 8 KV heads of 128, Q8_0 weights) on F16 and Q8_0 caches:
//   a 400-token prefill and one decode step after it. Graph building is part
//   of each iteration, as it is in the decoder;
// - the 8-bit product of a Q8_0 weight (its rows' rounding node and the
//   product node) at encoder shapes on 2 and 8 threads, beside the VNNI
//   ceiling of as many threads measured in the same run (int8_limit.hpp);
// - the same products of weights packed as a model packs them at load, at
//   a FastConformer's feed-forward shapes: one weight that stays in the
//   caches, and eight that stream from memory as a model's layers do;
// - an F32 convolution over channel planes (a FastConformer subsampler's
//   1 x 1 and 3 x 3 stages, a 3 x 3 stride-2 stage of Qwen3-ASR's stem)
//   beside the FMA ceiling, and a FastConformer subsampler whole (Canary's:
//   128 mel bands, 256 channels) on 30 s;
// - a feed-forward of two Q8_0 weights with SiLU between them, its two
//   products apart and fused, at a FastConformer's shapes, and the gated
//   feed-forward of Qwen3-ASR's prefill apart and fused;
// - the encoders' fused attention over every head of a layer (F32, heads
//   of 64, every key seen) at the shapes of Whisper base and small and at
//   410 rows of 16 heads, GigaAM's and the Qwen3-ASR encoder's, and a
//   prefill's causal pass (heads of 128), beside the FMA ceiling of as many
//   threads (ceilings.hpp); and its scores, softmax and weighted values
//   apart, one tile of GigaAM, Qwen3-ASR and FastConformer on one thread;
// - the packed attention of a reranker's batch (100 pairs of 65 tokens),
//   with a DeBERTa-v2 layer's relative terms and without;
// - a decoder layer's RMS norms at Qwen3-ASR's prefill shapes, ggml's
//   nodes against the engine's (the layer's norm, and the norms and
//   rotation of the query and key heads);
// - the pre-norm encoders' residual step (the sum kept, the normalised rows
//   rounded for the product that reads them) at GigaAM's shapes, a stack of
//   such steps in one graph as its layers make them, on 1, 2 and 8 threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ceilings.hpp"
#include "core/audio/mel.h"
#include "core/blocks/fastconformer.h"
#include "core/blocks/text_encoder.h"
#include "core/decoding/kv_cache.h"
#include "core/kernels/attention.h"
#include "core/kernels/bf16_products.h"
#include "core/kernels/conv2d.h"
#include "core/kernels/gemm.h"
#include "core/kernels/gemm_q8.h"
#include "core/kernels/norms.h"
#include "core/kernels/packed_attention.h"
#include "core/kernels/simd_math.h"
#include "decoder_attention.hpp"
#include "engine/kit/bench_kit.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "int8_limit.hpp"
#include "kernel_support.hpp"

namespace {

// ---------------------------------------------------------------------------
// Log-mel front end

void BM_Mel(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));  // 1: calling thread only; 0: automatic
  std::vector<float> x = kernels_test::lcg(7, static_cast<size_t>(seconds) * 16000, 0.5);
  std::vector<float> win(400);
  for (int i = 0; i < 400; ++i) win[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / 400.0));
  const auto fb =
      orvikasr::core_mel::build_slaney_fb(16000, 400, 128, 0.0f, 8000.0f, orvikasr::core_mel::FbLayout::MelsFreqs);
  orvikasr::core_mel::Params p;
  p.n_fft = 400;
  p.hop_length = 160;
  p.n_mels = 128;
  p.log_base = 1;
  p.floor_mode = 1;
  p.norm_mode = 1;
  p.mel_major = 1;
  p.drop_last_frame = true;
  p.n_threads = threads;
  int n_frames = 0;
  for (auto _ : state) {
    auto out = orvikasr::core_mel::compute(x.data(), static_cast<int>(x.size()), win.data(), 400, fb.data(), 201,
                                           kernels_test::fft, p, n_frames);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames"] = n_frames;
  state.SetLabel(threads == 1 ? "serial" : "threaded");
}
BENCHMARK(BM_Mel)->Args({30, 1})->Args({30, 0})->Args({600, 1})->Args({600, 0})->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// kv_self_attn at Qwen3-ASR decoder shapes

constexpr int kLayers = 28;
constexpr int kEmbd = 1024;
constexpr int kHeads = 16;
constexpr int kKvHeads = 8;
constexpr int kHeadDim = 128;
constexpr int kMaxCtx = 1024;
constexpr int kPrefill = 400;

struct Decoder {
  ggml_backend_t backend = nullptr;
  ggml_context* wctx = nullptr;
  ggml_backend_buffer_t wbuf = nullptr;
  ggml_tensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr, *qn = nullptr, *kn = nullptr;
  orvikasr::core_kv_cache::Cache cache;
  ggml_gallocr_t galloc = nullptr;
  std::vector<char> meta;

  void set_q8(ggml_tensor* t, uint64_t seed) {
    const auto v = kernels_test::lcg(seed, static_cast<size_t>(ggml_nelements(t)), 0.03);
    std::vector<char> q(ggml_nbytes(t));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, t->ne[1], t->ne[0], nullptr);
    ggml_backend_tensor_set(t, q.data(), 0, q.size());
  }

  bool init(const char* cache_type) {
    backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend,
                                   static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency()))));
    ggml_init_params ip{};
    ip.mem_size = 16 * ggml_tensor_overhead();
    ip.no_alloc = true;
    wctx = ggml_init(ip);
    // One set of weights serves every layer: the cost under study is the
    // attention's, not the weights' memory traffic.
    wq = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, kEmbd, kHeads * kHeadDim);
    wk = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, kEmbd, kKvHeads * kHeadDim);
    wv = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, kEmbd, kKvHeads * kHeadDim);
    wo = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, kHeads * kHeadDim, kEmbd);
    qn = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, kHeadDim);
    kn = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, kHeadDim);
    wbuf = ggml_backend_alloc_ctx_tensors(wctx, backend);
    if (wbuf == nullptr) return false;
    set_q8(wq, 1);
    set_q8(wk, 2);
    set_q8(wv, 3);
    set_q8(wo, 4);
    const std::vector<float> ones(kHeadDim, 1.0f);
    ggml_backend_tensor_set(qn, ones.data(), 0, sizeof(float) * kHeadDim);
    ggml_backend_tensor_set(kn, ones.data(), 0, sizeof(float) * kHeadDim);
    setenv("ORVIKASR_KV_QUANT", cache_type, 1);
    const bool ok =
        orvikasr::core_kv_cache::init(cache, "bench", backend, nullptr, kHeadDim, kMaxCtx, kKvHeads, kLayers);
    unsetenv("ORVIKASR_KV_QUANT");
    galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    meta.resize(ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false));
    return ok;
  }

  ~Decoder() {
    if (galloc) ggml_gallocr_free(galloc);
    orvikasr::core_kv_cache::free(cache);
    if (wbuf) ggml_backend_buffer_free(wbuf);
    if (wctx) ggml_free(wctx);
    if (backend) ggml_backend_free(backend);
  }

  // All layers over `n` new tokens after `n_past` cached ones.
  void step(int n_past, int n, const std::vector<float>& x_host) {
    ggml_init_params ip{};
    ip.mem_size = meta.size();
    ip.mem_buffer = meta.data();
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEmbd, n);
    ggml_set_input(x);
    ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_set_input(pos);
    ggml_tensor* mask = nullptr;
    if (n > 1) {
      mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_past + n, n);
      ggml_set_input(mask);
    }
    orvikasr::core_attention::KvAttnParams p = kernels_test::decoder_attention(kHeads, kKvHeads, kHeadDim, 1e6f);
    p.n_ctx_orig = 65536;
    p.gqa_mode = 2;
    ggml_tensor* cur = x;
    for (int il = 0; il < kLayers; ++il) {
      cur = ggml_add(ctx, cur,
                     orvikasr::core_attention::kv_self_attn(ctx, gf, cur, wq, wk, wv, wo, pos, mask, cache.k, cache.v,
                                                            il, n_past, p, nullptr, 0, nullptr, qn, kn));
    }
    ggml_build_forward_expand(gf, cur);
    ggml_gallocr_alloc_graph(galloc, gf);
    ggml_backend_tensor_set(x, x_host.data(), 0, ggml_nbytes(x));
    std::vector<int32_t> pv(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pv[i] = n_past + i;
    ggml_backend_tensor_set(pos, pv.data(), 0, ggml_nbytes(pos));
    if (mask != nullptr) {
      const int lk = n_past + n;
      std::vector<ggml_fp16_t> m(static_cast<size_t>(lk) * n);
      for (int t = 0; t < n; ++t)
        for (int j = 0; j < lk; ++j) m[t * lk + j] = ggml_fp32_to_fp16(j <= n_past + t ? 0.0f : -INFINITY);
      ggml_backend_tensor_set(mask, m.data(), 0, ggml_nbytes(mask));
    }
    ggml_backend_graph_compute(backend, gf);
    ggml_free(ctx);
  }
};

const char* cache_name(int64_t arg) { return arg == 0 ? "f16" : "q8_0"; }

void BM_KvSelfAttnPrefill(benchmark::State& state) {
  Decoder d;
  if (!d.init(cache_name(state.range(0)))) {
    state.SkipWithError("set-up failed");
    return;
  }
  const auto x = kernels_test::lcg(9, static_cast<size_t>(kEmbd) * kPrefill);
  for (auto _ : state) d.step(0, kPrefill, x);
  state.SetLabel(std::string(cache_name(state.range(0))) + " cache, 400 tokens");
}
BENCHMARK(BM_KvSelfAttnPrefill)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_KvSelfAttnDecodeStep(benchmark::State& state) {
  Decoder d;
  if (!d.init(cache_name(state.range(0)))) {
    state.SkipWithError("set-up failed");
    return;
  }
  d.step(0, kPrefill, kernels_test::lcg(9, static_cast<size_t>(kEmbd) * kPrefill));
  const auto x = kernels_test::lcg(10, kEmbd);
  // The same position every time: the cache row is rewritten, the attended
  // length stays kPrefill + 1.
  for (auto _ : state) d.step(kPrefill, 1, x);
  state.SetLabel(std::string(cache_name(state.range(0))) + " cache, after 400 tokens");
}
BENCHMARK(BM_KvSelfAttnDecodeStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// 8-bit products at encoder shapes

// A ceiling of `threads` threads (Measure: the VNNI rate, the Q8_0 block
// step's or the FMA rate), measured once per count.
template <double (*Measure)(int)>
double limit_of(int threads) {
  static std::map<int, double> rates;
  auto it = rates.find(threads);
  if (it == rates.end()) it = rates.emplace(threads, Measure(threads)).first;
  return it->second;
}

// Times the graph gf, its tensors in memory, on `threads` threads, one
// compute per iteration.
void time_built_graph(benchmark::State& state, ggml_cgraph* gf, int threads) {
  ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
  ggml_threadpool* pool = ggml_threadpool_new(&tp);
  ggml_cplan plan = ggml_graph_plan(gf, threads, pool);
  std::vector<uint8_t> work(plan.work_size + 1);
  plan.work_data = work.data();
  for (auto _ : state) ggml_graph_compute(gf, &plan);
  ggml_threadpool_free(pool);
}

// Times the graph ending in `out` (its tensors in ctx, which it frees) on
// `threads` threads, one compute per iteration.
void time_graph(benchmark::State& state, ggml_context* ctx, const std::vector<ggml_tensor*>& outs, int threads) {
  ggml_cgraph* gf = ggml_new_graph(ctx);
  for (ggml_tensor* out : outs) ggml_build_forward_expand(gf, out);
  time_built_graph(state, gf, threads);
  ggml_free(ctx);
}
void time_graph(benchmark::State& state, ggml_context* ctx, ggml_tensor* out, int threads) {
  time_graph(state, ctx, std::vector<ggml_tensor*>{out}, threads);
}

// A call's `ops` 8-bit operations per second beside the VNNI and the Q8_0
// blocks' ceilings of as many threads.
void set_q8_counters(benchmark::State& state, double ops, int threads) {
  state.counters["GOPS"] = benchmark::Counter(ops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["limit_GOPS"] = limit_of<engine_bench::int8_ops_per_second>(threads) * 1e-9;
  state.counters["q8_blocks_GOPS"] = limit_of<engine_bench::q8_block_ops_per_second>(threads) * 1e-9;
}

// m rows of width k through a Q8_0 weight of n columns; the graph is built
// once and computed in every iteration.
void BM_Q8Product(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  const int threads = static_cast<int>(state.range(3));
  ggml_init_params ip{};
  ip.mem_size = static_cast<size_t>(k * n + 2 * m * k + m * n) * 4 + 64 * ggml_tensor_overhead() +
                ggml_graph_overhead() + (1 << 20);
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, k, n);
  const auto wv = kernels_test::lcg(1, static_cast<size_t>(k * n), 0.05);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, wv.data(), w->data, 0, n, k, nullptr);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, m);
  const auto xv = kernels_test::lcg(2, static_cast<size_t>(k * m), 1.0);
  std::copy(xv.begin(), xv.end(), static_cast<float*>(x->data));
  time_graph(state, ctx, orvikasr::core_gemm_q8::mul_mat(ctx, w, x, nullptr), threads);
  set_q8_counters(state, 2.0 * static_cast<double>(m * k * n), threads);
}
// Whisper base, GigaAM and Qwen3-ASR's prefill shapes (30 s of audio).
BENCHMARK(BM_Q8Product)
    ->ArgNames({"m", "k", "n", "threads"})
    ->Args({1500, 512, 512, 2})
    ->Args({1500, 512, 2048, 2})
    ->Args({1500, 2048, 512, 2})
    ->Args({750, 768, 3072, 2})
    ->Args({750, 3072, 768, 2})
    ->Args({750, 768, 768, 2})
    ->Args({410, 1024, 3072, 2})
    ->Args({410, 1024, 3072, 8})
    ->Args({750, 768, 3072, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The 8-bit products of `weights` Q8_0 weights packed as a model packs
// them at load (or with `packed` 0, packed by each call's tiles as most
// models' weights are), each over the same rounded rows: one weight stays
// in the caches between calls, eight (about 40 MB packed) stream from
// memory as a model's layers do.
void BM_Q8PackedProducts(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  const int threads = static_cast<int>(state.range(3));
  const int64_t count = state.range(4);
  const bool at_load = state.range(5) != 0;
  ggml_init_params wp{};
  wp.mem_size = static_cast<size_t>(count + 1) * ggml_tensor_overhead();
  wp.no_alloc = true;
  ggml_context* wctx = ggml_init(wp);
  std::vector<ggml_tensor*> ws;
  for (int64_t i = 0; i < count; ++i) ws.push_back(ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, k, n));
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
  bool packed = true;
  {
    orvikasr::core_gemm_q8::Packs packs;
    for (size_t i = 0; i < ws.size(); ++i) {
      const auto wv = kernels_test::lcg(i + 1, static_cast<size_t>(k * n), 0.05);
      ggml_quantize_chunk(GGML_TYPE_Q8_0, wv.data(), ws[i]->data, 0, n, k, nullptr);
      packed = packed && (!at_load || packs.add(ws[i]));
    }
    packed = packed && orvikasr::core_gemm_q8::form() != orvikasr::core_gemm_q8::Form::kNone;
    if (packed) {
      ggml_init_params ip{};
      ip.mem_size = static_cast<size_t>(2 * m * k + count * m * n) * 4 + (count + 64) * ggml_tensor_overhead() +
                    ggml_graph_overhead() + (1 << 20);
      ggml_context* ctx = ggml_init(ip);
      ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, m);
      const auto xv = kernels_test::lcg(1000, static_cast<size_t>(k * m), 1.0);
      std::copy(xv.begin(), xv.end(), static_cast<float*>(x->data));
      std::vector<ggml_tensor*> outs;
      for (ggml_tensor* w : ws) outs.push_back(orvikasr::core_gemm_q8::mul_mat(ctx, w, x, nullptr));
      time_graph(state, ctx, outs, threads);
    }
  }
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
  ggml_free(wctx);
  if (!packed) return state.SkipWithError("no 8-bit form here");
  set_q8_counters(state, 2.0 * static_cast<double>(m * k * n * count), threads);
}
BENCHMARK(BM_Q8PackedProducts)
    ->ArgNames({"m", "k", "n", "threads", "weights", "packed"})
    ->ArgsProduct({{375}, {1024}, {4096}, {1, 2, 8}, {1, 8}, {1}})
    ->ArgsProduct({{375}, {4096}, {1024}, {1, 2, 8}, {8}, {1}})
    ->ArgsProduct({{410}, {1024}, {3072}, {2, 8}, {8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An F32 convolution over channel planes through the engine's direct node:
// a FastConformer subsampler's 1 x 1 stage (256 channels over 750 x 32
// positions, 30 s of audio), a 3 x 3 stage of 256 channels, and a 3 x 3
// stride-2 stage of Qwen3-ASR's audio tower (480 channels, 8 chunks of its
// mel frames), beside the FMA rate.
void BM_F32Conv(benchmark::State& state) {
  const int64_t k = state.range(0), w = state.range(1), h = state.range(2), c = state.range(3);
  const int threads = static_cast<int>(state.range(4));
  const int stride = static_cast<int>(state.range(5));
  const int64_t images = state.range(6);
  ggml_init_params ip{};
  ip.mem_size = static_cast<size_t>(k * k * c * c + 2 * w * h * c * images) * 4 + 64 * ggml_tensor_overhead() +
                ggml_graph_overhead() + (1 << 20);
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* kernel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, k, k, c, c);
  const auto kv = kernels_test::lcg(1, static_cast<size_t>(ggml_nelements(kernel)), 0.05);
  std::copy(kv.begin(), kv.end(), static_cast<float*>(kernel->data));
  ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, w, h, c, images);
  const auto xv = kernels_test::lcg(2, static_cast<size_t>(ggml_nelements(x)), 1.0);
  std::copy(xv.begin(), xv.end(), static_cast<float*>(x->data));
  const int pad = static_cast<int>(k / 2);
  const int64_t ow = (w + 2 * pad - k) / stride + 1, oh = (h + 2 * pad - k) / stride + 1;
  time_graph(state, ctx, orvikasr::core_conv2d::conv2d_f32(ctx, kernel, x, stride, stride, pad, pad, 1, 1), threads);
  const double flops = 2.0 * static_cast<double>(k * k * c * c * ow * oh * images);
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["limit_GFLOPS"] = limit_of<engine_bench::fma_flops_per_second>(threads) * 1e-9;
}
BENCHMARK(BM_F32Conv)
    ->ArgNames({"k", "w", "h", "c", "threads", "s", "n"})
    ->ArgsProduct({{1}, {32}, {750}, {256}, {2, 8}, {1}, {1}})
    ->ArgsProduct({{3}, {32}, {750}, {256}, {2}, {1}, {1}})
    ->ArgsProduct({{3}, {50}, {64}, {480}, {2}, {2}, {8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same 1 x 1 stage on 8-bit products (its kernel packed as a Q8_0
// model's subsampler packs it), beside the VNNI rate.
void BM_Q8Pointwise(benchmark::State& state) {
  const int64_t w = state.range(0), h = state.range(1), c = state.range(2);
  const int threads = static_cast<int>(state.range(3));
  const kernels_test::Q8Weight kernel(GGML_TYPE_F32, {1, 1, c, c},
                                      kernels_test::lcg(1, static_cast<size_t>(c * c), 0.05));
  orvikasr::core_gemm_q8::Packs packs;
  if (!packs.add_conv(kernel.w)) return state.SkipWithError("no 8-bit form here");
  ggml_init_params ip{};
  ip.mem_size =
      static_cast<size_t>(2 * w * h * c + c) * 4 + 64 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20);
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, w, h, c);
  const auto xv = kernels_test::lcg(2, static_cast<size_t>(ggml_nelements(x)), 1.0);
  std::copy(xv.begin(), xv.end(), static_cast<float*>(x->data));
  ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c);
  std::fill_n(static_cast<float*>(bias->data), c, 0.1f);
  time_graph(state, ctx, orvikasr::core_gemm_q8::pointwise_planes(ctx, kernel.w, x, bias, true), threads);
  set_q8_counters(state, 2.0 * static_cast<double>(w * h * c * c), threads);
}
BENCHMARK(BM_Q8Pointwise)
    ->ArgNames({"w", "h", "c", "threads"})
    ->ArgsProduct({{32}, {750}, {256}, {2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A FastConformer subsampler (three stride-2 3 x 3 stages, the last two
// depthwise with a pointwise stage after each, then the projection to the
// model's width) over 30 s of 128 mel bands, its weights F32 in a host
// buffer as a model's are, beside the FMA ceiling; with q8 its pointwise
// stages on 8-bit products, as a Q8_0 model's are.
void BM_FcSubsampler(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int64_t kMels = 128, kFrames = 3000, kC = 256, kWidth = 512;
  auto len = [](int64_t l) { return orvikasr::fc_stride2_len(l, 3); };
  const int64_t w0 = len(kMels), h0 = len(kFrames), w1 = len(w0), h1 = len(h0), w2 = len(w1), h2 = len(h1);
  auto weight = [](uint32_t seed, std::array<int64_t, 4> ne) {
    return std::make_unique<kernels_test::Q8Weight>(
        GGML_TYPE_F32, ne, kernels_test::lcg(seed, static_cast<size_t>(ne[0] * ne[1] * ne[2] * ne[3]), 0.1));
  };
  const auto conv0 = weight(1, {3, 3, 1, kC}), dw1 = weight(2, {3, 3, 1, kC}), dw2 = weight(3, {3, 3, 1, kC});
  const auto pw1 = weight(4, {1, 1, kC, kC}), pw2 = weight(5, {1, 1, kC, kC}), out = weight(6, {kC * w2, kWidth, 1, 1});
  const auto b0 = weight(7, {kC, 1, 1, 1}), b1 = weight(8, {kC, 1, 1, 1}), b2 = weight(9, {kC, 1, 1, 1});
  const auto b3 = weight(10, {kC, 1, 1, 1}), b4 = weight(11, {kC, 1, 1, 1}), b5 = weight(12, {kWidth, 1, 1, 1});
  const orvikasr::fc_subsampler sub{conv0->w, b0->w, dw1->w, b1->w, pw1->w, b2->w,
                                    dw2->w,   b3->w, pw2->w, b4->w, out->w, b5->w};
  orvikasr::core_gemm_q8::Packs packs;
  if (state.range(1) != 0 && (!packs.add_conv(pw1->w) || !packs.add_conv(pw2->w))) {
    return state.SkipWithError("no 8-bit form here");
  }
  ggml_init_params ip{};
  ip.mem_size = static_cast<size_t>(kMels * kFrames + 4 * kC * w1 * h1 + 4 * kC * w2 * h2) * 4 +
                256 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20);
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kMels, kFrames);
  const auto mv = kernels_test::lcg(13, static_cast<size_t>(kMels * kFrames), 2.0);
  std::copy(mv.begin(), mv.end(), static_cast<float*>(mel->data));
  time_graph(state, ctx, orvikasr::fc_build_subsampler(ctx, sub, mel, static_cast<int32_t>(kC)), threads);
  const double flops = 2.0 * (9.0 * kC * w0 * h0 + (9.0 + kC) * kC * (w1 * h1 + w2 * h2) + 1.0 * kC * w2 * kWidth * h2);
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["limit_GFLOPS"] = limit_of<engine_bench::fma_flops_per_second>(threads) * 1e-9;
}
BENCHMARK(BM_FcSubsampler)
    ->ArgNames({"threads", "q8"})
    ->ArgsProduct({{2, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The F32 tiles of an F16 or F32 weight (Qwen3-ASR's audio tower and its
// prefill, 30 s of audio) beside the FMA rate.
void BM_F32Product(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  const int threads = static_cast<int>(state.range(3));
  const auto type = static_cast<ggml_type>(state.range(4));
  ggml_init_params ip{};
  ip.mem_size =
      static_cast<size_t>(k * n + m * k + m * n) * 4 + 64 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20);
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, type, k, n);
  const auto wv = kernels_test::lcg(1, static_cast<size_t>(k * n), 0.05);
  if (type == GGML_TYPE_F32) {
    std::copy(wv.begin(), wv.end(), static_cast<float*>(w->data));
  } else {
    ggml_cpu_fp32_to_fp16(wv.data(), static_cast<ggml_fp16_t*>(w->data), k * n);
  }
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, m);
  const auto xv = kernels_test::lcg(2, static_cast<size_t>(k * m), 1.0);
  std::copy(xv.begin(), xv.end(), static_cast<float*>(x->data));
  time_graph(state, ctx, orvikasr::core_gemm::product(ctx, w, x), threads);
  const double flops = 2.0 * static_cast<double>(m * k * n);
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["limit_GFLOPS"] = limit_of<engine_bench::fma_flops_per_second>(threads) * 1e-9;
}
BENCHMARK(BM_F32Product)
    ->ArgNames({"m", "k", "n", "threads", "type"})
    ->Args({410, 1024, 3072, 2, GGML_TYPE_F16})
    ->Args({390, 896, 3584, 2, GGML_TYPE_F16})
    ->Args({390, 3584, 896, 2, GGML_TYPE_F16})
    ->Args({390, 896, 896, 2, GGML_TYPE_F32})
    ->Args({410, 1024, 3072, 8, GGML_TYPE_F16})
    ->Args({390, 3584, 896, 8, GGML_TYPE_F16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The operands of a feed-forward benchmark in a context of their own
// (time_graph frees it): `count` random Q8_0 weights, the last [hidden, k]
// and the others [k, hidden], and m random rows of k values.
struct Q8FeedForwardOperands {
  ggml_context* ctx = nullptr;
  std::vector<ggml_tensor*> w;
  ggml_tensor* x = nullptr;
  Q8FeedForwardOperands(int64_t m, int64_t k, int64_t hidden, int count) {
    ggml_init_params ip{};
    ip.mem_size = static_cast<size_t>(count * k * hidden + 2 * m * k + 4 * m * hidden) * 4 +
                  64 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20);
    ctx = ggml_init(ip);
    for (int i = 0; i < count; ++i) {
      ggml_tensor* t = i + 1 < count ? ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, k, hidden)
                                     : ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, hidden, k);
      const auto v = kernels_test::lcg(static_cast<uint32_t>(i + 1), static_cast<size_t>(k * hidden), 0.05);
      ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), t->data, 0, t->ne[1], t->ne[0], nullptr);
      w.push_back(t);
    }
    x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, m);
    const auto xv = kernels_test::lcg(static_cast<uint32_t>(count + 1), static_cast<size_t>(k * m), 1.0);
    std::copy(xv.begin(), xv.end(), static_cast<float*>(x->data));
  }
};

// A feed-forward of two Q8_0 weights with SiLU between them (a
// FastConformer's, 30 s of audio): the two products with ggml's SiLU and
// the second product's rounding between them, or the fused form whose
// first product applies the SiLU in its tiles and rounds its rows there
// (on the matrix tiles where the machine and the rows take them).
void BM_Q8FeedForward(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), hidden = state.range(2);
  const bool fused = state.range(3) != 0;
  const int threads = static_cast<int>(state.range(4));
  const Q8FeedForwardOperands in(m, k, hidden, 2);
  ggml_tensor *up = in.w[0], *down = in.w[1], *x = in.x;
  namespace q8 = orvikasr::core_gemm_q8;
  ggml_tensor* out = fused ? q8::feed_forward(in.ctx, up, nullptr, down, nullptr, x, q8::tile_form(m), q8::Gelu::kSilu)
                           : q8::mul_mat(in.ctx, down, ggml_silu(in.ctx, q8::mul_mat(in.ctx, up, x, nullptr)), nullptr);
  time_graph(state, in.ctx, out, threads);
  set_q8_counters(state, 4.0 * static_cast<double>(m * k * hidden), threads);
}
BENCHMARK(BM_Q8FeedForward)
    ->ArgNames({"m", "k", "hidden", "fused", "threads"})
    ->Args({375, 1024, 4096, 0, 2})
    ->Args({375, 1024, 4096, 1, 2})
    ->Args({375, 1024, 4096, 0, 8})
    ->Args({375, 1024, 4096, 1, 8})
    ->Args({750, 768, 3072, 1, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The gated feed-forward of an LLM decoder (Qwen3-ASR's prefill: 410 rows
// of 1,024 through two 3,072-wide Q8_0 weights with SwiGLU between them,
// then the down product): the gate's and the up's products, ggml's SwiGLU
// and the down product's rounding as nodes of their own, or the gated form
// whose tiles sum both weights' columns in one call and round
// silu(gate) x up there.
void BM_Q8GatedFeedForward(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), hidden = state.range(2);
  const bool fused = state.range(3) != 0;
  const int threads = static_cast<int>(state.range(4));
  const Q8FeedForwardOperands in(m, k, hidden, 3);
  ggml_tensor *gate = in.w[0], *up = in.w[1], *down = in.w[2], *x = in.x;
  namespace q8 = orvikasr::core_gemm_q8;
  ggml_tensor* out = fused ? q8::gated_feed_forward(in.ctx, gate, up, down, x) : nullptr;
  if (fused && out == nullptr) {
    state.SkipWithError("no gated form on this machine");
    ggml_free(in.ctx);
    return;
  }
  if (!fused) {
    ggml_tensor* hidden_rows =
        ggml_swiglu_split(in.ctx, q8::mul_mat(in.ctx, gate, x, nullptr), q8::mul_mat(in.ctx, up, x, nullptr));
    out = q8::mul_mat(in.ctx, down, hidden_rows, nullptr);
  }
  time_graph(state, in.ctx, out, threads);
  set_q8_counters(state, 6.0 * static_cast<double>(m * k * hidden), threads);
}
BENCHMARK(BM_Q8GatedFeedForward)
    ->ArgNames({"m", "k", "hidden", "fused", "threads"})
    ->ArgsProduct({{410}, {1024}, {3072}, {0, 1}, {2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// Fused attention at encoder shapes

// A context for `floats` values and a graph's tensors (time_graph frees it).
ggml_context* attention_context(size_t floats) {
  ggml_init_params ip{};
  ip.mem_size = floats * 4 + 64 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20);
  return ggml_init(ip);
}

// `rows` rows of `width` F32 values in [-1, 1] from `seed`.
ggml_tensor* random_rows(ggml_context* ctx, int64_t width, int64_t rows, uint32_t seed) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, rows);
  const auto v = kernels_test::lcg(seed, static_cast<size_t>(width * rows), 1.0);
  std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
  return t;
}

// n query rows over as many keys, `heads` heads of hd, every key seen; or
// (causal) each query its own and the earlier ones, over half as many
// key/value heads in F16.
void BM_EncoderAttention(benchmark::State& state) {
  const int64_t n = state.range(0), heads = state.range(1), hd = state.range(3);
  const int threads = static_cast<int>(state.range(2));
  const bool causal = state.range(4) != 0;
  const bool bf16 = state.range(5) != 0;
  const int64_t width = hd * heads;
  ggml_context* ctx = attention_context(static_cast<size_t>(5 * width * n));
  ggml_tensor* qkv[3];
  for (int i = 0; i < 3; ++i) qkv[i] = random_rows(ctx, width, n, static_cast<uint32_t>(3 + i));
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* out = nullptr;
  if (causal) {
    // A prefill's form: two query heads a key/value head, the keys and
    // values in half precision as a cache holds them.
    ggml_tensor* q = ggml_view_3d(ctx, qkv[0], hd, n, heads, qkv[0]->nb[1], static_cast<size_t>(hd) * sizeof(float), 0);
    ggml_tensor* kv[2];
    for (int i = 0; i < 2; ++i) {
      kv[i] = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, hd, n, heads / 2);
      const auto v = kernels_test::lcg(static_cast<uint32_t>(7 + i), static_cast<size_t>(hd * n * heads / 2), 1.0);
      ggml_cpu_fp32_to_fp16(v.data(), static_cast<ggml_fp16_t*>(kv[i]->data), static_cast<int64_t>(v.size()));
    }
    out = orvikasr::core_attention::fused_attention(ctx, q, kv[0], kv[1], nullptr, scale, true);
  } else {
    out = orvikasr::core_attention::fused_encoder_attention(ctx, qkv[0], qkv[1], qkv[2], nullptr, hd, heads, scale);
  }
  if (bf16) orvikasr::core_attention::bf16_products(out);
  // The BF16 pairs multiply twice as many values an instruction as the F32
  // FMA: their ceiling is twice its rate.
  const double ceiling = orvikasr::core_attention::takes_bf16_products(out) ? 2.0 : 1.0;
  if (bf16 && ceiling == 1.0) state.SetLabel("the F32 form: no BF16 pairs here that outrun it");
  time_graph(state, ctx, out, threads);
  // A causal pass needs the products of n (n + 1) / 2 pairs.
  const double pairs = causal ? 0.5 * static_cast<double>(n * (n + 1)) : static_cast<double>(n * n);
  const double flops = 4.0 * pairs * static_cast<double>(width);
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["limit_GFLOPS"] = ceiling * limit_of<engine_bench::fma_flops_per_second>(threads) * 1e-9;
}
// Whisper base (1500 rows, 8 heads) and small (12 heads); 410 rows of 16
// heads; and a Qwen3-ASR prefill's causal pass (410 rows, 16 query heads of
// 128 over 8 key/value heads); in F32 and on the BF16 pairs of 8-bit layers.
// GigaAM's shape (750 rows, 16 heads of 48) and the Qwen3-ASR encoder's
// (390 rows, 14 heads of 64) on 1, 2 and 8 threads: the rate per core on
// one against the FMA ceiling, which other processes move least, and how
// the node's tiles share out over 2 and 8.
BENCHMARK(BM_EncoderAttention)
    ->ArgNames({"n", "heads", "threads", "hd", "causal", "bf16"})
    ->Args({1500, 8, 2, 64, 0, 0})
    ->Args({1500, 8, 2, 64, 0, 1})
    ->Args({1500, 12, 2, 64, 0, 0})
    ->Args({1500, 12, 2, 64, 0, 1})
    ->Args({410, 16, 2, 64, 0, 0})
    ->Args({1500, 8, 8, 64, 0, 0})
    ->Args({1500, 8, 8, 64, 0, 1})
    ->Args({410, 16, 2, 128, 1, 0})
    ->Args({410, 16, 2, 128, 1, 1})
    ->Args({750, 16, 1, 48, 0, 0})
    ->Args({750, 16, 2, 48, 0, 0})
    ->Args({750, 16, 8, 48, 0, 0})
    ->Args({390, 14, 1, 64, 0, 0})
    ->Args({390, 14, 2, 64, 0, 0})
    ->Args({390, 14, 8, 64, 0, 0})
    ->Args({750, 16, 2, 48, 0, 1})
    ->Args({750, 16, 8, 48, 0, 1})
    ->Args({750, 16, 2, 64, 0, 1})
    ->Args({390, 14, 8, 64, 0, 1})
    ->Args({410, 16, 8, 128, 1, 0})
    ->Args({410, 16, 8, 128, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The fused attention's three stages apart on one thread, as one tile of
// the node runs them (`rows` query rows of one head against its `keys`
// keys, heads of hd): the scores on the F32 tiles against the head's key
// pack, the softmax rows (each row's largest, then its numerators in
// place), the weighted values against its value pack, and (stage 3, on
// AVX-512 BF16) the softmax rows of the BF16 pairs, rounded into pairs.
// The products' GFLOPS stand beside the one-thread FMA ceiling; the
// softmaxes' scores a second beside those the ceiling gives the products
// (their 4 hd FLOPs a score): with the products at the ceiling, the softmax
// would take fma_Gscores_per_s / (Gscores_per_s + fma_Gscores_per_s) of the
// attention's time. Tiles of 66 rows of GigaAM (heads of 48, 750 frames
// over 30 s), 60 of the Qwen3-ASR encoder (64, 390) and 66 of
// FastConformer (128, 375; its position term, a third product of the
// scores' form, left out).
void BM_AttentionStages(benchmark::State& state) {
  namespace bf = orvikasr::core_bf16;
  namespace sm = orvikasr::core_simd_math;
  const int64_t hd = state.range(0), keys = state.range(1), rows = state.range(2);
  const int64_t stage = state.range(3);  // 0 scores, 1 softmax, 2 weighted values, 3 softmax into pairs
  if (!bf::f32_tiles()) {
    state.SkipWithError("no F32 tiles on this machine");
    return;
  }
  if (stage == 3 && !sm::cpu_has_avx512_bf16()) {
    state.SkipWithError("no AVX-512 BF16 on this machine");
    return;
  }
  const auto q = kernels_test::lcg(1, static_cast<size_t>(rows * hd), 1.0);
  const auto k = kernels_test::lcg(2, static_cast<size_t>(keys * hd), 1.0);
  const auto v = kernels_test::lcg(3, static_cast<size_t>(keys * hd), 1.0);
  bf::Pack32 kp, vp;
  bf::pack_keys(k.data(), hd, keys, hd, kp);
  bf::pack_values(v.data(), hd, keys, hd, vp);
  const int64_t blocks = (keys + bf::kKeyBlock - 1) / bf::kKeyBlock;
  const int64_t ls = blocks * bf::kKeyBlock;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  bf::Pack32 scores(static_cast<size_t>(rows * ls));
  std::vector<float> out(static_cast<size_t>(rows * hd));
  bf::scores(q.data(), hd, rows, hd, kp, 0, blocks, scale, scores.data(), ls);
  const int64_t width = (keys + 1) / 2 * 2;
  std::vector<bf::Bf16> weights(static_cast<size_t>(rows * width));
  std::vector<float> inv(static_cast<size_t>(rows));
  float sum = 0.0f;
  for (auto _ : state) {
    if (stage == 0) {
      bf::scores(q.data(), hd, rows, hd, kp, 0, blocks, scale, scores.data(), ls);
    } else if (stage == 1) {
      // (after the first pass the rows hold numerators in (0, 1]: the same
      // work a pass over scores does)
      for (int64_t r = 0; r < rows; ++r) {
        float* row = scores.data() + r * ls;
        sum += sm::exp_row(row, keys, sm::row_max(row, keys));
      }
    } else if (stage == 2) {
      bf::weighted_values(scores.data(), ls, rows, 0, keys, vp, hd, out.data(), hd);
    } else {
      bf::softmax_round_rows(scores.data(), ls, rows, keys, weights.data(), width, 0, width, inv.data());
      benchmark::DoNotOptimize(weights.data());
    }
    benchmark::DoNotOptimize(scores.data());
    benchmark::DoNotOptimize(out.data());
  }
  benchmark::DoNotOptimize(sum);
  const double pairs = static_cast<double>(rows * keys);
  const double fma = limit_of<engine_bench::fma_flops_per_second>(1);
  if (stage == 1 || stage == 3) {
    state.counters["Gscores_per_s"] = benchmark::Counter(pairs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["fma_Gscores_per_s"] = fma / (4.0 * static_cast<double>(hd)) * 1e-9;
  } else {
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * pairs * static_cast<double>(hd) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["limit_GFLOPS"] = fma * 1e-9;
  }
}
BENCHMARK(BM_AttentionStages)
    ->ArgNames({"hd", "keys", "rows", "stage"})
    ->ArgsProduct({{48}, {750}, {66}, {0, 1, 2, 3}})
    ->ArgsProduct({{64}, {390}, {60}, {0, 1, 2}})
    ->ArgsProduct({{128}, {375}, {66}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The relative-position attention of the FastConformer encoders over 30 s
// (n frames, `heads` heads of hd, the projected positions of 2n - 1 rows):
// every key seen (FastConformer, Canary), or a streaming encoder's chunks of
// `chunk` frames with `left` chunks before them (Nemotron). GFLOPS count the
// pairs a query sees (scores, position terms and weighted values); every
// key seen on one thread too, its rate per core against the FMA ceiling.
void BM_RelEncoderAttention(benchmark::State& state) {
  const int64_t n = state.range(0), heads = state.range(1), hd = state.range(2);
  const int32_t chunk = static_cast<int32_t>(state.range(3)), left = static_cast<int32_t>(state.range(4));
  const int threads = static_cast<int>(state.range(5));
  const int64_t width = hd * heads;
  ggml_context* ctx = attention_context(static_cast<size_t>(7 * width * n));
  ggml_tensor* t[4];
  for (int i = 0; i < 4; ++i) t[i] = random_rows(ctx, width, i == 3 ? 2 * n - 1 : n, static_cast<uint32_t>(11 + i));
  const auto heads_of = [&](ggml_tensor* x) {
    return ggml_view_3d(ctx, x, hd, x->ne[1], heads, x->nb[1], static_cast<size_t>(hd) * sizeof(float), 0);
  };
  ggml_tensor *q = heads_of(t[0]), *k = heads_of(t[1]), *v = heads_of(t[2]), *pos = heads_of(t[3]);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  namespace ca = orvikasr::core_attention;
  ggml_tensor* out = chunk > 0 ? ca::fused_rel_attention_chunked(ctx, q, k, v, q, pos, scale, chunk, left)
                               : ca::fused_rel_attention(ctx, q, k, v, nullptr, q, pos, scale, -1, -1);
  time_graph(state, ctx, out, threads);
  const double seen = chunk > 0 ? std::min<double>(static_cast<double>(n), (left + 1.0) * chunk) : static_cast<double>(n);
  const double flops = 6.0 * static_cast<double>(n) * seen * static_cast<double>(width);
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["limit_GFLOPS"] = limit_of<engine_bench::fma_flops_per_second>(threads) * 1e-9;
}
BENCHMARK(BM_RelEncoderAttention)
    ->ArgNames({"n", "heads", "hd", "chunk", "left", "threads"})
    ->ArgsProduct({{375}, {8}, {128}, {0}, {0}, {1, 2, 8}})
    ->ArgsProduct({{376}, {8}, {128}, {4}, {14}, {2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A reranker's batch through the packed attention: `seqs` pairs of `len`
// tokens one after another, 6 heads of 64, with both relative terms of a
// DeBERTa-v2 layer (distance tables of 2 len - 1 rows) or none. GFLOPS count
// each pair's scores and weighted values, and the terms' two more products
// of the scores' form, beside the FMA ceiling of as many threads.
void BM_PackedAttention(benchmark::State& state) {
  const int64_t seqs = state.range(0), len = state.range(1), hd = 64, heads = 6;
  const bool relative = state.range(2) != 0;
  const int threads = static_cast<int>(state.range(3));
  const int64_t width = hd * heads, rows = seqs * len, table = 2 * len - 1;
  namespace pa = orvikasr::core_packed_attention;
  pa::Packing packing;
  for (int64_t s = 0; s <= seqs; ++s) packing.starts.push_back(static_cast<int32_t>(s * len));
  ggml_context* ctx = attention_context(static_cast<size_t>(4 * width * rows + 2 * width * table));
  ggml_tensor* t[3];
  for (int i = 0; i < 3; ++i) t[i] = random_rows(ctx, width, rows, static_cast<uint32_t>(21 + i));
  pa::Relative rel;
  if (relative) {
    for (int32_t d = 0; d < table; ++d) packing.rows.push_back(d);
    rel.pos_k = random_rows(ctx, width, table, 31);
    rel.pos_q = random_rows(ctx, width, table, 32);
  }
  if (!pa::applies(t[0], t[1], t[2], packing, hd, heads, rel)) {
    ggml_free(ctx);
    return state.SkipWithError("the packed attention does not take these tensors");
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd * (relative ? 3 : 1)));
  time_graph(state, ctx, pa::packed_attention(ctx, t[0], t[1], t[2], packing, hd, heads, scale, rel), threads);
  const double flops = (relative ? 8.0 : 4.0) * static_cast<double>(seqs * len * len * width);
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["limit_GFLOPS"] = limit_of<engine_bench::fma_flops_per_second>(threads) * 1e-9;
}
BENCHMARK(BM_PackedAttention)
    ->ArgNames({"seqs", "len", "relative", "threads"})
    ->ArgsProduct({{100}, {65}, {1, 0}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// The norms of a decoder layer at Qwen3-ASR's prefill shapes (410 rows,
// width 1024, 16 query heads over 8 key/value heads of 128): the layer's
// RMS norm times its weight, and the heads' norms and rotary positions of
// q and k read in place from the joined projection rows.
void BM_LlmNorms(benchmark::State& state) {
  const int64_t n = state.range(0), hd = 128, heads = 16, kv_heads = 8, width = 1024;
  const bool nodes = state.range(1) != 0;
  const int threads = static_cast<int>(state.range(2));
  const int64_t joined = (heads + 2 * kv_heads) * hd;
  ggml_init_params ip{};
  ip.mem_size = static_cast<size_t>(4 * joined * n + 2 * width * n) * 4 + 64 * ggml_tensor_overhead() +
                ggml_graph_overhead() + (1 << 20);
  ggml_context* ctx = ggml_init(ip);
  auto filled = [&](int64_t a, int64_t b, uint32_t seed) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
    const auto v = kernels_test::lcg(seed, static_cast<size_t>(a * b), 1.0);
    std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
    return t;
  };
  ggml_tensor* x = filled(width, n, 1);
  ggml_tensor* w = filled(width, 1, 2);
  ggml_tensor* qkv = filled(joined, n, 3);
  ggml_tensor* qw = filled(hd, 1, 4);
  ggml_tensor* kw = filled(hd, 1, 5);
  ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  for (int64_t i = 0; i < n; ++i) static_cast<int32_t*>(pos->data)[i] = static_cast<int32_t>(i);
  const size_t hs = static_cast<size_t>(hd) * sizeof(float);
  ggml_tensor* q = ggml_view_3d(ctx, qkv, hd, heads, n, hs, qkv->nb[1], 0);
  ggml_tensor* k = ggml_view_3d(ctx, qkv, hd, kv_heads, n, hs, qkv->nb[1], heads * hs);
  namespace norms = orvikasr::core_norms;
  norms::HeadRope rope;
  rope.positions = pos;
  rope.mode = GGML_ROPE_TYPE_NEOX;
  rope.n_rot = static_cast<int32_t>(hd);
  rope.base = 1e6f;
  if (nodes) rope.table = norms::rope_table(ctx, pos, rope.n_rot, rope.base, nullptr);
  auto head_norm = [&](ggml_tensor* t, ggml_tensor* tw) {
    if (nodes) return norms::head_norm_rope(ctx, t, tw, 1e-6f, rope);
    t = ggml_mul(ctx, ggml_rms_norm(ctx, t, 1e-6f), tw);
    return ggml_rope_ext(ctx, t, pos, nullptr, rope.n_rot, rope.mode, 0, rope.base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
  };
  ggml_tensor* y = nodes ? norms::rms_norm(ctx, x, w, 1e-6f) : ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-6f), w);
  time_graph(state, ctx, {y, head_norm(q, qw), head_norm(k, kw)}, threads);
}
BENCHMARK(BM_LlmNorms)
    ->ArgNames({"n", "nodes", "threads"})
    ->Args({410, 0, 2})
    ->Args({410, 1, 2})
    ->Args({410, 0, 8})
    ->Args({410, 1, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// `steps` residual steps of a pre-norm encoder one after another, each
// x = x + 0.5 y normalised, the sum kept for the next step and the rows
// rounded for a Q8_0 feed-forward weight (750 rows of width 768: GigaAM on
// 30 s), so that each graph's start is shared by as many nodes as a layer
// stack shares it.
void BM_PreNormResidual(benchmark::State& state) {
  const int64_t rows = state.range(0), n = state.range(1), steps = state.range(2);
  const int threads = static_cast<int>(state.range(3));
  ggml_init_params ip{};
  ip.mem_size = static_cast<size_t>(2 * n * rows) * 4 + 8 * ggml_tensor_overhead() + (1 << 20);
  ggml_context* inputs = ggml_init(ip);
  auto filled = [&](uint32_t seed) {
    ggml_tensor* t = ggml_new_tensor_2d(inputs, GGML_TYPE_F32, n, rows);
    const auto v = kernels_test::lcg(seed, static_cast<size_t>(n * rows), 1.0);
    std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
    return t;
  };
  const kernels_test::Q8Weight w(GGML_TYPE_F32, {n, 1, 1, 1}, kernels_test::lcg(3, static_cast<size_t>(n), 1.0));
  const kernels_test::Q8Weight beta(GGML_TYPE_F32, {n, 1, 1, 1}, kernels_test::lcg(4, static_cast<size_t>(n), 0.1));
  const kernels_test::Q8Weight next(n, 4 * n, GGML_TYPE_Q8_0, false);
  // The steps' nodes in memory the graph allocator hands on, as a model's
  // graph does, so that the rows stay in the caches between steps.
  ggml_init_params gp{};
  gp.mem_size = static_cast<size_t>(steps * 8 + 16) * ggml_tensor_overhead() + ggml_graph_overhead();
  gp.no_alloc = true;
  ggml_context* ctx = ggml_init(gp);
  ggml_tensor* x = filled(1);
  ggml_tensor* y = filled(2);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  for (int64_t s = 0; s < steps; ++s) {
    ggml_tensor* sum = nullptr;
    ggml_tensor* normed =
        orvikasr::core_text_encoder::add_scaled_layer_norm(ctx, x, y, 0.5f, w.w, beta.w, 1e-5f, next.w, &sum);
    ggml_build_forward_expand(gf, normed);
    y = normed;
    x = sum;
  }
  ggml_build_forward_expand(gf, x);
  ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  if (!ggml_gallocr_alloc_graph(galloc, gf)) state.SkipWithError("graph allocation failed");
  time_built_graph(state, gf, threads);
  ggml_gallocr_free(galloc);
  ggml_free(ctx);
  ggml_free(inputs);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows * steps), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PreNormResidual)
    ->ArgNames({"rows", "n", "steps", "threads"})
    ->ArgsProduct({{750}, {768}, {16}, {1, 2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
