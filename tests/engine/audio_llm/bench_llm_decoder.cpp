// Speed of the shared decoder step at the published decoder widths of
// Higgs STT (28 layers, 2048 wide, 16/8 heads, 6144 feed-forward) and Ark ASR
// (36 layers, 2048 wide, 16/2 heads, 11008 feed-forward), random Q8_0
// weights, on 2 and 8 threads (Google Benchmark):
// - one-token steps at 128 cached positions, tokens per second, beside the
//   weight bytes read per token divided by the measured read bandwidth;
// - a 256-row prefill, beside its FLOPs divided by the measured sgemm rate
//   at the shape of its feed-forward products;
// - BM_StepUnderLoad: one-token steps on a session's busy pool as the
//   families run them, quiet and beside twice as many busy processes as the
//   mask has CPUs (decode_under_load.hpp: quiet_ms_per_token,
//   loaded_ms_per_token, loaded_vs_quiet beside its goal). ctest runs one
//   round of it at tiny widths on two threads (label engine-speed-5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/blocks/llm_decoder.h"
#include "core/kernels/busy_pass.h"
#include "engine/kit/bench_kit.hpp"
#include "engine/kit/decode_under_load.hpp"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "read_bandwidth.hpp"
#include "sgemm_limit.hpp"

namespace {

struct Widths {
  const char* name;
  int layers, d, heads, kv_heads, head_dim, ff, vocab;
};
constexpr Widths kHiggs{"higgs", 28, 2048, 16, 8, 128, 6144, 151936};
constexpr Widths kArk{"ark", 36, 2048, 16, 2, 128, 11008, 151936};
// The short case's.
constexpr Widths kTiny{"tiny", 2, 256, 4, 2, 64, 512, 1024};

// A decoder of the given widths with random Q8_0 matrices and unit norms.
struct Decoder {
  ggml_backend_t cpu = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  ggml_backend_sched_t sched = nullptr;
  std::vector<uint8_t> meta;
  std::vector<orvikasr::core_llm::Layer> layers;
  orvikasr::core_llm::Model model;
  orvikasr::core_kv_cache::Cache kv;
  size_t weight_bytes = 0;  // read per token: the layers and the head

  Decoder(const Widths& w, int threads) {
    cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_init_params ip{};
    ip.mem_size = ggml_tensor_overhead() * (16 * static_cast<size_t>(w.layers) + 8);
    ip.no_alloc = true;
    ctx = ggml_init(ip);
    auto q8 = [&](int64_t in, int64_t out) { return ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, in, out); };
    auto f32 = [&](int64_t n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); };
    const int64_t qr = static_cast<int64_t>(w.heads) * w.head_dim, kr = static_cast<int64_t>(w.kv_heads) * w.head_dim;
    layers.resize(static_cast<size_t>(w.layers));
    for (auto& l : layers) {
      l.attn_norm = f32(w.d);
      l.ffn_norm = f32(w.d);
      l.q_norm = f32(w.head_dim);
      l.k_norm = f32(w.head_dim);
      l.q = q8(w.d, qr);
      l.k = q8(w.d, kr);
      l.v = q8(w.d, kr);
      l.out = q8(qr, w.d);
      l.gate = q8(w.d, w.ff);
      l.up = q8(w.d, w.ff);
      l.down = q8(w.ff, w.d);
    }
    model.token_embd = q8(w.d, w.vocab);
    model.output = q8(w.d, w.vocab);
    model.output_norm = f32(w.d);
    buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    std::mt19937 rng(5);
    std::vector<uint8_t> bytes;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
      bytes.resize(ggml_nbytes(t));
      if (t->type == GGML_TYPE_F32) {
        const float one = 1.0f;
        for (size_t i = 0; i < bytes.size(); i += 4) std::memcpy(&bytes[i], &one, 4);
      } else {
        // Blocks of a half-precision scale and 32 signed bytes.
        const ggml_fp16_t scale = ggml_fp32_to_fp16(0.002f);
        for (size_t i = 0; i < bytes.size(); i += 34) {
          std::memcpy(&bytes[i], &scale, 2);
          for (size_t j = 2; j < 34; ++j) bytes[i + j] = static_cast<uint8_t>(rng());
        }
        if (t != model.token_embd) weight_bytes += bytes.size();
      }
      ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
    model.layers = layers.data();
    model.n_layers = layers.size();
    model.shape = {w.d, w.heads, w.kv_heads, w.head_dim, 32768, 1000000.0f, 1e-6f};
    ggml_backend_t backends[1] = {cpu};
    sched = ggml_backend_sched_new(backends, nullptr, 1, 16384, false, false);
    meta.resize(ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false));
    orvikasr::core_llm::grow(kv, model, "bench", cpu, nullptr, 1024);
  }
  ~Decoder() {
    orvikasr::core_kv_cache::free(kv);
    ggml_backend_sched_free(sched);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(cpu);
  }
  orvikasr::core_llm::Runner runner() {
    orvikasr::core_llm::Runner r;
    r.sched = sched;
    r.meta = &meta;
    r.tag = "bench";
    return r;
  }
};

void BM_Step(benchmark::State& state, const Widths& w) {
  const int threads = static_cast<int>(state.range(0));
  Decoder dec(w, threads);
  const std::vector<float> rows(static_cast<size_t>(w.d) * 128, 0.01f);
  float* warm = orvikasr::core_llm::step(dec.model, dec.runner(), dec.kv, rows.data(), 128, 0, nullptr);
  std::free(warm);
  for (auto _ : state) {
    float* l = orvikasr::core_llm::step(dec.model, dec.runner(), dec.kv, rows.data(), 1, 128, nullptr);
    benchmark::DoNotOptimize(l);
    std::free(l);
  }
  const double bw = engine_bench::read_bandwidth(threads);
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
  state.counters["limit_tokens_per_s"] = bw / static_cast<double>(dec.weight_bytes);
  state.counters["GB_per_token"] = static_cast<double>(dec.weight_bytes) * 1e-9;
  state.counters["GB_per_s_read"] = bw * 1e-9;
}

void BM_Prefill(benchmark::State& state, const Widths& w) {
  const int threads = static_cast<int>(state.range(0));
  const int rows_n = 256;
  Decoder dec(w, threads);
  const std::vector<float> rows(static_cast<size_t>(w.d) * rows_n, 0.01f);
  for (auto _ : state) {
    float* l = orvikasr::core_llm::step(dec.model, dec.runner(), dec.kv, rows.data(), rows_n, 0, nullptr);
    benchmark::DoNotOptimize(l);
    std::free(l);
  }
  const double params = static_cast<double>(dec.weight_bytes) * 32.0 / 34.0 - static_cast<double>(w.d) * w.vocab;
  const double flops = 2.0 * params * rows_n + 2.0 * w.d * static_cast<double>(w.vocab);
  const double rate = 2.0 * rows_n * w.ff * w.d / engine_bench::sgemm_seconds(rows_n, w.ff, w.d, threads);
  state.counters["ms_limit"] = flops / rate * 1e3;
  state.counters["GFLOP_per_s_sgemm"] = rate * 1e-9;
}

// Steps of one token after `past` cached positions beside a loaded machine
// (decode_under_load.hpp), on the session's busy pool.
void BM_StepUnderLoad(benchmark::State& state, const Widths& w) {
  engine_bench::DecodeUnderLoad load(static_cast<int>(state.range(0)));
  constexpr int kPast = 128;
  const int steps = engine_bench::small_mode() ? 16 : 64;
  Decoder dec(w, load.threads());
  // Made after the weights and the cache, so that it goes first.
  const std::unique_ptr<orvikasr::core_busy::Pool> pool = orvikasr::core_busy::pool_for(dec.cpu, load.threads());
  orvikasr::core_llm::Runner r = dec.runner();
  r.n_threads = load.threads();
  r.busy = pool.get();
  orvikasr::core_llm::warm(dec.model, r, dec.kv);
  const std::vector<float> rows(static_cast<size_t>(w.d) * kPast, 0.01f);
  std::free(orvikasr::core_llm::step(dec.model, r, dec.kv, rows.data(), kPast, 0, nullptr));
  const auto ms_per_token = [&](int threads) {
    orvikasr::core_llm::Runner on = r;
    on.n_threads = threads;
    const auto t0 = engine_bench::now();
    for (int i = 0; i < steps; ++i) {
      float* l = orvikasr::core_llm::step(dec.model, on, dec.kv, rows.data(), 1, kPast + i, nullptr);
      if (l == nullptr) return -1.0;
      std::free(l);
    }
    return engine_bench::ms_since(t0) / steps;
  };
  load.first_and_later([&] { return ms_per_token(load.threads()); });
  double limit = 1e30;
  load.run(
      state,
      [&] {
        limit = std::min(limit, ms_per_token(load.share_threads()));
        return ms_per_token(load.threads());
      },
      [&] { return ms_per_token(load.threads()); });
  load.report(state, limit, steps, "token");
}

BENCHMARK_CAPTURE(BM_Step, higgs, kHiggs)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Step, ark, kArk)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Prefill, higgs, kHiggs)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_Prefill, ark, kArk)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_StepUnderLoad, higgs, kHiggs)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(engine_bench::kLoadedRounds);
BENCHMARK_CAPTURE(BM_StepUnderLoad, tiny, kTiny)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  engine_bench::print_kernel_note();
  benchmark::Shutdown();
  return 0;
}
