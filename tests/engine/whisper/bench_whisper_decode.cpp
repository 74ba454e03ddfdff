// Decoded tokens per second of the Whisper decoder at the shapes of the
// published base model (random F16 weights; greedy also with Q8_0 ones),
// greedy and with 5 beams, over a 100-step window (20 in the short case)
// whose stream a logits callback fixes; beside the floor of
// reading the decoder's weights and the cross-attention cache once per step
// at the read bandwidth of a large buffer measured here on the same threads
// (read_bandwidth.hpp). With flash attention (the default) the CPU's caches
// are F32, so that its sums stay in single precision; without it they are
// F16 and the explicit products attend: cache_MB and the steps per second
// of the two show what the precision costs.
//
// BM_DecodeUnderLoad decodes greedily on 2 and on 8 threads (at most the
// CPUs of the process's mask) on a quiet machine, then again while twice as
// many busy processes as the mask has CPUs spin beside it in the same mask
// (decode_under_load.hpp; run it under `taskset -c 12-14` to load only those
// three), in rounds of a quiet decoding and a loaded one: quiet_ms_per_step,
// loaded_ms_per_step and the median of the rounds' ratios (loaded_vs_quiet,
// with the lowest and the highest) beside its goal (loaded_vs_quiet_goal;
// the engine's compute threads follow the cores
// the rest of the machine leaves them), and first_pass_ms / later_pass_ms,
// the first decoding after the open against the median of the quiet ones
// right after it (later_fastest_ms and later_slowest_ms their spread).
//
// Beside them, the limit the scheduler sets: `threads` threads that never
// wait, beside 2 x cpus processes that never wait, get threads x cpus /
// (2 x cpus + threads) of the CPUs (fair_share_cores) when the scheduler
// shares them out per thread. The most a decoding could make of that is the
// quiet speed of as many whole cores with nothing taken from them
// (limit_ms_per_step, measured here on that many threads, and its ratio to
// the quiet speed, limit_vs_quiet). loaded_threads is the threads the
// loaded run's passes ran on (all of them where they went through the busy
// pass, core_busy, whose passes busy_passes counts; else what the engine's
// rule gave its last compute), where the pool's threads ran there
// (pool_joined_share, pool_joined_on_caller_cpu, pool_join_ms and
// pool_woken_per_pass, decode_under_load.hpp), and
// one_thread_quiet_ms_per_step the quiet speed of one thread: a run of one
// thread beside the busy processes is that divided by the share of a core
// the scheduler gives the thread.
//
//   cmake --build build --target whisper_decode_bench && build/tests/engine/whisper/whisper_decode_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "engine/kit/decode_under_load.hpp"
#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "read_bandwidth.hpp"
#include "whisper_file.hpp"

namespace fs = std::filesystem;

namespace {

// The steps of a run; fewer in the short case (BRELVO_BENCH_SMALL), which
// also runs one round of BM_DecodeUnderLoad.
int steps() {
  static const int n = engine_bench::small_mode() ? 20 : 100;
  return n;
}

// The base model's shapes with random weights, F16 (ftype 1) or Q8_0 (7).
whisper_context* base_model(bool flash, int32_t ftype = 1) {
  whisper_test::Dims d;
  d.n_vocab = 51865;
  d.n_audio_ctx = 1500;
  d.n_audio_state = d.n_text_state = 512;
  d.n_audio_head = d.n_text_head = 8;
  d.n_audio_layer = d.n_text_layer = 6;
  d.n_text_ctx = 448;
  d.ftype = ftype;
  const fs::path path = fs::temp_directory_path() / "whisper-decode-bench-model.bin";
  whisper_test::empty_model(d).write(path);
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  p.flash_attn = flash;
  whisper_context* ctx = whisper_init_from_file_with_params(path.c_str(), p);
  fs::remove(path);
  if (ctx == nullptr) return nullptr;
  std::mt19937 rng(1);
  std::normal_distribution<float> n(0.0f, 0.02f);
  for (auto& [name, t] : ctx->model.tensors) {
    const int64_t count = ggml_nelements(t);
    if (t->type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> v(static_cast<size_t>(count));
      for (auto& x : v) x = ggml_fp32_to_fp16(n(rng));
      ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    } else if (t->type == GGML_TYPE_Q8_0) {
      std::vector<float> v(static_cast<size_t>(count));
      for (auto& x : v) x = n(rng);
      std::vector<uint8_t> q(ggml_nbytes(t));
      ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, count / t->ne[0], t->ne[0], nullptr);
      ggml_backend_tensor_set(t, q.data(), 0, q.size());
    } else {
      std::vector<float> v(static_cast<size_t>(count));
      for (auto& x : v) x = n(rng);
      ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
  }
  orvikasr::whisper_detail::join_encoder_projections(ctx->model);  // of the weights just written
  // Every tensor now holds its weights: without this, the decoder takes the
  // file for one without weights and ends each window after its first token.
  ctx->model.n_loaded = static_cast<int>(ctx->model.tensors.size());
  return ctx;
}

// steps() text tokens, then end-of-text.
void fixed_stream(whisper_context* ctx, whisper_state*, const whisper_token_data*, int n_tokens, float* logits, void*) {
  const int n_vocab = whisper_n_vocab(ctx);
  for (int i = 0; i < n_vocab; ++i) logits[i] = -std::numeric_limits<float>::infinity();
  logits[n_tokens < steps() ? 100 + n_tokens : whisper_token_eot(ctx)] = 0.0f;
}

// The run's parameters: `beams` beams (greedy for 1) on `threads`, the
// stream fixed_stream scripts.
whisper_full_params run_params(int beams, int threads) {
  whisper_full_params p = whisper_full_default_params(beams > 1 ? ORVIKASR_DECODE_BEAM_SEARCH : ORVIKASR_DECODE_GREEDY);
  p.n_threads = threads;
  p.beam_size = beams;
  p.no_timestamps = true;
  p.temperature_step = 0.0f;
  p.logits_filter_callback = fixed_stream;
  return p;
}

// 10 s of noise.
std::vector<float> noise_pcm() {
  std::vector<float> pcm(10 * 16000);
  std::mt19937 rng(2);
  std::normal_distribution<float> n(0.0f, 0.1f);
  for (auto& x : pcm) x = n(rng);
  return pcm;
}

// Whether the last run decoded the scripted stream, steps() tokens on every
// beam: a run that ends sooner times its prompt and not its steps.
bool decoded_stream(const whisper_state* st, int beams) {
  return st->n_decode + st->n_batchd >= static_cast<int64_t>(steps()) * beams;
}

void BM_Decode(benchmark::State& state) {
  const int beams = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const bool flash = state.range(2) != 0;
  const auto ftype = static_cast<int32_t>(state.range(3));
  whisper_context* ctx = base_model(flash, ftype);
  if (ctx == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  const whisper_full_params p = run_params(beams, threads);
  const std::vector<float> pcm = noise_pcm();
  double decode_s = 0.0;
  int64_t tokens = 0;
  for (auto _ : state) {
    whisper_state* st = ctx->state;
    st->t_decode_us = st->t_batchd_us = 0;
    st->n_decode = st->n_batchd = 0;
    if (whisper_full(ctx, p, pcm.data(), static_cast<int>(pcm.size())) != 0 || !decoded_stream(st, beams)) {
      state.SkipWithError("run failed");
      break;
    }
    decode_s += (st->t_decode_us + st->t_batchd_us) / 1e6;
    tokens += st->n_decode + st->n_batchd;
  }
  const orvikasr::whisper_detail::Dims& hp = ctx->model.hparams;
  const double s = hp.n_text_state;
  // The weights every decoder pass reads (F16, or Q8_0's 34 bytes a block
  // of 32): self and cross attention, MLP, output projection; then the
  // cross-attention cache of the window.
  const whisper_state* st = ctx->state;
  const double cache_el = static_cast<double>(ggml_element_size(st->kv_cross.k));
  const double weight_el = ftype == 7 ? 34.0 / 32.0 : 2.0;
  const double bytes = weight_el * (hp.n_text_layer * (4 * s * s + 2 * s * s + 8 * s * s) + s * hp.n_vocab) +
                       cache_el * 2.0 * hp.n_text_layer * hp.n_audio_ctx * s;
  const double steps_per_s = tokens / decode_s / beams;
  state.counters["tokens_per_s"] = tokens / decode_s;
  state.counters["steps_per_s"] = steps_per_s;
  const double bandwidth = engine_bench::read_bandwidth(threads);
  state.counters["floor_steps_per_s"] = bandwidth / bytes;
  state.counters["pct_floor"] = 100.0 * steps_per_s / (bandwidth / bytes);
  state.counters["GB_per_s_limit"] = bandwidth * 1e-9;
  state.counters["cache_MB"] = (ggml_nbytes(st->kv_self.k) + ggml_nbytes(st->kv_self.v) + ggml_nbytes(st->kv_cross.k) +
                                ggml_nbytes(st->kv_cross.v)) /
                               1e6;
  state.SetLabel(std::string(beams > 1 ? "beam 5" : "greedy") +
                 (flash ? ", flash (F32 caches)" : ", explicit (F16 caches)") +
                 (ftype == 7 ? ", Q8_0 weights" : ", F16 weights"));
  whisper_free(ctx);
}

// Milliseconds per decoding step (a pass of one token) of one greedy run of
// steps() tokens; -1 when the run failed or ended sooner.
double ms_per_step(whisper_context* ctx, const whisper_full_params& p, const std::vector<float>& pcm) {
  whisper_state* st = ctx->state;
  st->t_decode_us = st->t_batchd_us = 0;
  st->n_decode = st->n_batchd = 0;
  if (whisper_full(ctx, p, pcm.data(), static_cast<int>(pcm.size())) != 0 || !decoded_stream(st, 1)) return -1;
  return st->n_decode > 0 ? st->t_decode_us / 1e3 / static_cast<double>(st->n_decode) : -1;
}

void BM_DecodeUnderLoad(benchmark::State& state) {
  engine_bench::DecodeUnderLoad load(static_cast<int>(state.range(0)));
  whisper_context* ctx = base_model(true);
  if (ctx == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  const whisper_full_params p = run_params(1, load.threads());
  const whisper_full_params at_share = run_params(1, load.share_threads());
  const whisper_full_params one = run_params(1, 1);
  const std::vector<float> pcm = noise_pcm();
  load.first_and_later([&] { return ms_per_step(ctx, p, pcm); });
  double limit = 1e30, one_quiet = 1e30;
  load.run(
      state,
      [&] {
        limit = std::min(limit, ms_per_step(ctx, at_share, pcm));
        one_quiet = std::min(one_quiet, ms_per_step(ctx, one, pcm));
        return ms_per_step(ctx, p, pcm);
      },
      [&] { return ms_per_step(ctx, p, pcm); });
  if (load.report(state, limit, steps(), "step")) {
    if (one_quiet <= 0) state.SkipWithError("run failed");
    state.counters["one_thread_quiet_ms_per_step"] = one_quiet;
  }
  whisper_free(ctx);
}

}  // namespace

BENCHMARK(BM_DecodeUnderLoad)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(engine_bench::small_mode() ? 1 : engine_bench::kLoadedRounds);
BENCHMARK(BM_Decode)
    ->ArgsProduct({{1, 5}, {1, 4}, {1, 0}, {1}})
    ->ArgsProduct({{1}, {1, 4}, {1}, {7}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_MAIN();
