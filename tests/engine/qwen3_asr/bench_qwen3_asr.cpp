// Speed of Qwen3-ASR with the shapes of the published 0.6B model (random
// weights) beside the machine's own limits, measured in the same process:
//
// - mel: the log-mel front end over 30 s of audio (target 20 ms);
// - encoder: the audio encoder over the 3000 mel frames of 30 s (390 rows);
// - prefill: one decoder pass over a 30 s prompt (410 rows);
// - decode: single-token greedy steps after that prefill.
//
// Each stage runs on 2 and 8 threads with the decoder and encoder matrices in
// Q8_0, F16 and F32. The first call (cold buffers, first-touched pages) is
// reported apart as first_ms. The encoder and the prefill report one engine
// figure, the case's time and engine_ms: the fastest of the kPairedRounds
// calls interleaved with ONNX Runtime's calls on the same shapes, F32 and in
// its two 8-bit forms (onnx_peer.hpp: onnx_f32_ms, onnx_int8_ms,
// onnx_int8_fused_ms the peer's fastest call of those rounds, vs_onnx_f32 and
// vs_onnx_int8 = the peer's time / engine_ms), timed alike when the peer
// cannot run, and print a node profile beside the peer's; the mel and decode
// stages report best_ms, the fastest of the timed calls after the first.
// limit_ms is what the stage would take at the machine's ceilings measured
// in the same run (ceilings.hpp): the FLOPs of its matrix products at the F32
// FMA rate, the products of Q8_0 matrices (and the encoder stem's two large
// convolutions on them) at the 8-bit VNNI rate, the single-row logits
// product of the prefill as bytes read at the measured read bandwidth; for
// decode the bytes of weights and cache read per token at that bandwidth.
// pct_limit = limit_ms / the stage's figure (engine_ms, or best_ms) x 100,
// pct_fma and pct_vnni the share of each ceiling. peak_MiB is the peak
// resident memory since the model was loaded. Beside the times, the pages
// faulted in and the context switches of the first call and of the later
// ones, and paused_ms, one more call after a second's pause
// (call_counts.hpp).
//
// The model files (about 1, 1.6 and 3 GB) are written once and kept in
// $QWEN3_ASR_BENCH_DIR, else $TMPDIR, else /tmp.
//
// BM_DecodeUnderLoad decodes with Q8_0 weights on 2 and on 8 threads (at
// most the CPUs of the process's mask) on the quiet machine, then beside
// twice as many busy processes as the mask has CPUs (decode_under_load.hpp):
// quiet_ms_per_token, loaded_ms_per_token and the ratio of the loaded time
// to the quiet one of each round (loaded_vs_quiet their median, with the
// lowest and the highest) beside its goal (loaded_vs_quiet_goal), the threads the
// loaded passes ran on (loaded_threads, all of them where they went through
// the busy pass, whose passes busy_passes counts, and where its threads ran:
// pool_joined_share, pool_joined_on_caller_cpu, pool_join_ms and
// pool_woken_per_pass, decode_under_load.hpp), and first_pass_ms /
// later_pass_ms, the first decoding of the open context against the median
// of the quiet ones right after it (later_fastest_ms and later_slowest_ms
// their spread). quiet_cpu_ms_per_token and loaded_cpu_ms_per_token are the
// CPU time of the process's threads a token (the median of the rounds), and
// loaded_given_cores that of the loaded steps over their wall time: the
// cores the scheduler gave the decoding beside fair_share_cores, which the
// rest of a shared machine's load takes from.
// limit_ms_per_token is the quiet speed on as many whole cores as
// the scheduler's fair share of the loaded machine (fair_share_cores =
// threads x cpus / (2 x cpus + threads)), the most a decoding could make of
// it.
//
// With BRELVO_BENCH_SMALL=1 the model is the suite's small reference model
// (its own weight types), the encoder and prefill cases skip the limits
// and the ONNX peer (their rounds run alone), and BM_DecodeUnderLoad runs
// one round: a quick look that they run (ctest runs the encoder's, the
// prefill's and the loaded decoding's case on two threads so).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "call_counts.hpp"
#include "ceilings.hpp"
#include "encoder_case.hpp"
#include "encoder_flops.hpp"
#include "engine/kit/bench_kit.hpp"
#include "engine/kit/decode_under_load.hpp"
#include "families/qwen3_asr/qwen3_asr.h"
#include "families/qwen3_asr/qwen3_asr_impl.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "node_profile.hpp"
#include "orvik_audio/src/audio_tower.h"
#include "qwen3_asr_model.hpp"
#include "read_bandwidth.hpp"

namespace {

using engine_bench::Clock;
using engine_bench::seconds_since;
using engine_bench::small_mode;

constexpr int32_t kSamples30s = 30 * 16000;
constexpr int32_t kDecodeSteps = 32;

// The shapes of full_size_model().
constexpr int64_t kD = 1024, kHeads = 16, kKv = 8, kHd = 128, kFF = 3072, kLayers = 28, kVocab = 151936;
constexpr int32_t kPromptRows = 390 + 20;

const ggml_type kTypes[] = {GGML_TYPE_Q8_0, GGML_TYPE_F16, GGML_TYPE_F32};

// ---------------------------------------------------------------------------
// Limits

using engine_bench::Gemm;
using engine_bench::gemm_flops;

// The ceiling counters of a stage of products gs with matrices in t that
// took `engine_s`.
void set_limits(benchmark::State& state, const engine_bench::Ceilings& c, const std::vector<Gemm>& gs, ggml_type t,
                double engine_s, double extra_s = 0) {
  const bool q8 = t == GGML_TYPE_Q8_0;
  const double int8_ops = q8 ? gemm_flops(gs, true) : 0.0;
  const double f32_flops = q8 ? gemm_flops(gs, false) : gemm_flops(gs);
  engine_bench::set_ceiling_counters(state, c, f32_flops, int8_ops, engine_s, extra_s);
}

double read_bandwidth(int threads) { return engine_bench::read_bandwidth(threads); }

std::vector<Gemm> prefill_gemms() {
  return {
      {kPromptRows, kHeads * kHd, kD, 1.0 * kLayers, true},     // q
      {kPromptRows, kKv * kHd, kD, 2.0 * kLayers, true},        // k, v
      {kPromptRows, kD, kHeads * kHd, 1.0 * kLayers, true},     // out
      {kPromptRows, kFF, kD, 2.0 * kLayers, true},              // gate, up
      {kPromptRows, kD, kFF, 1.0 * kLayers, true},              // down
      {kPromptRows, kPromptRows, kHd, 1.0 * kHeads * kLayers},  // scores
      {kPromptRows, kHd, kPromptRows, 1.0 * kHeads * kLayers},  // weighted values
  };
}

// Bytes of the decoder's matrices in type t (all that one token reads).
double decoder_weight_bytes(ggml_type t, bool with_logits) {
  auto m = [t](int64_t k, int64_t n) { return static_cast<double>(ggml_row_size(t, k) * static_cast<size_t>(n)); };
  const double layer = m(kD, kHeads * kHd) + 2 * m(kD, kKv * kHd) + m(kHeads * kHd, kD) + 2 * m(kD, kFF) + m(kFF, kD);
  return kLayers * layer + (with_logits ? m(kD, kVocab) : 0.0);
}

// F16 cache rows read by one step at context length lk.
double kv_read_bytes(int64_t lk) { return static_cast<double>(2 * kLayers * kKv * kHd * lk * 2); }

// ---------------------------------------------------------------------------
// Models and contexts

std::filesystem::path model_path(ggml_type t) {
  const char* dir = std::getenv("QWEN3_ASR_BENCH_DIR");
  if (dir == nullptr || dir[0] == '\0') dir = std::getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  return std::filesystem::path(dir) / (std::string("brelvo-qwen3-asr-0.6b-random-") + ggml_type_name(t) + ".gguf");
}

std::string ensure_model(ggml_type t) {
  if (small_mode()) {
    // One file per process, removed when it ends.
    struct SmallFile {
      std::filesystem::path path;
      ~SmallFile() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
    };
    static const SmallFile small{model_path(t).string() + ".small-test." + std::to_string(getpid())};
    if (!std::filesystem::exists(small.path) && !qwen3_asr_test::reference_model(true).write(small.path)) std::abort();
    return small.path.string();
  }
  const std::filesystem::path p = model_path(t);
  if (!std::filesystem::exists(p)) {
    std::fprintf(stderr, "writing %s ...\n", p.string().c_str());
    const std::filesystem::path part = p.string() + ".part";
    if (!qwen3_asr_test::full_size_model(t).write(part)) std::abort();
    std::filesystem::rename(part, p);
  }
  return p.string();
}

// One context at a time, so that the peak memory is that of one model.
qwen3_asr_context* context(int threads, ggml_type t) {
  static std::unique_ptr<qwen3_asr_context, void (*)(qwen3_asr_context*)> current(nullptr, qwen3_asr_free);
  static int current_threads = 0;
  static ggml_type current_type = GGML_TYPE_COUNT;
  if (current == nullptr || current_threads != threads || current_type != t) {
    const std::string path = ensure_model(t);
    current.reset();
    orvikasr_testkit::reset_peak_rss();
    qwen3_asr_context_params p = qwen3_asr_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    p.use_gpu = false;
    current.reset(qwen3_asr_init_from_file(path.c_str(), p));
    if (current == nullptr) std::abort();
    current_threads = threads;
    current_type = t;
  }
  return current.get();
}

std::vector<float> test_audio(int32_t n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  uint32_t s = 12345;
  for (int32_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const float noise = static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
    pcm[static_cast<size_t>(i)] = 0.3f * std::sin(0.06f * i) * std::sin(0.0007f * i) + 0.05f * noise;
  }
  return pcm;
}

std::vector<float> prompt_embeddings() {
  std::vector<float> emb(static_cast<size_t>(kPromptRows) * kD);
  for (size_t i = 0; i < emb.size(); ++i) emb[i] = 0.02f * std::sin(0.001f * static_cast<float>(i));
  return emb;
}

// The mel and decode stages: `call` once cold and once per iteration (each
// reported to the framework as manual time, best_ms the fastest) and the
// common counters. `limit` measures the stage's limit in seconds after the
// calls: a measurement's threads would otherwise share the cores with the
// calls.
void run_stage(benchmark::State& state, const auto& call, const auto& limit, double extra_per_call_units = 0,
               const char* unit_name = nullptr) {
  engine_bench::CallCounter counts;
  counts.begin();
  const auto t0 = Clock::now();
  if (!call()) {
    state.SkipWithError("stage failed");
    return;
  }
  const double first = seconds_since(t0);
  counts.end();
  double best = 1e30;
  for (auto _ : state) {
    counts.begin();
    const auto t1 = Clock::now();
    if (!call()) {
      state.SkipWithError("stage failed");
      return;
    }
    const double s = seconds_since(t1);
    counts.end();
    best = std::min(best, s);
    state.SetIterationTime(s);
  }
  if (!counts.after_pause(call)) {
    state.SkipWithError("stage failed");
    return;
  }
  const double limit_s = limit();
  engine_bench::set_first_best_counters(state, first, best);
  counts.report(state);
  state.counters["limit_ms"] = limit_s * 1e3;
  state.counters["pct_limit"] = 100.0 * limit_s / best;
  if (unit_name != nullptr) state.counters[unit_name] = extra_per_call_units / best;
  state.counters["peak_MiB"] = orvikasr_testkit::peak_rss_mib();
}

// An encoder benchmark's stage (encoder_case.hpp; the small model has
// other shapes than the limits' and the peer's: neither applies), its
// GFLOP_per_s at engine_ms and peak_MiB.
engine_bench::EncoderCase paired_stage(benchmark::State& state, const auto& call, const char* peer, int threads,
                                       double gflop, bool small) {
  engine_bench::EncoderCase run = engine_bench::encoder_case(state, small ? nullptr : peer, threads, !small, call);
  if (!run.ran) return run;
  if (!small) state.counters["GFLOP_per_s"] = gflop / (run.paired.engine_ms * 1e-3);
  state.counters["peak_MiB"] = orvikasr_testkit::peak_rss_mib();
  return run;
}

int threads_of(const benchmark::State& state) { return static_cast<int>(state.range(0)); }
ggml_type type_of(benchmark::State& state) {
  const ggml_type t = kTypes[state.range(1)];
  state.SetLabel(ggml_type_name(t));
  return t;
}

// ---------------------------------------------------------------------------
// Stages

// The mel front end has no matrix limit; its limit column is the 20 ms
// target for 30 s of audio.
void BM_Mel(benchmark::State& state) {
  qwen3_asr_context* c = context(threads_of(state), type_of(state));
  const std::vector<float> pcm = test_audio(kSamples30s);
  run_stage(
      state,
      [&] {
        int32_t n_mels = 0, n_frames = 0;
        float* mel = qwen3_asr_compute_mel(c, pcm.data(), kSamples30s, &n_mels, &n_frames);
        std::free(mel);
        return mel != nullptr;
      },
      [] { return 0.020; });
}

void BM_Encoder(benchmark::State& state) {
  const int threads = threads_of(state);
  qwen3_asr_context* c = context(threads, type_of(state));
  const std::vector<float> pcm = test_audio(kSamples30s);
  int32_t n_mels = 0, n_frames = 0;
  float* mel = qwen3_asr_compute_mel(c, pcm.data(), kSamples30s, &n_mels, &n_frames);
  if (mel == nullptr) {
    state.SkipWithError("mel failed");
    return;
  }
  const std::vector<Gemm> gs = engine_bench::audio_tower_gemms();
  const bool small = small_mode();
  int32_t rows = 0;
  const auto encode = [&] {
    int32_t dim = 0;
    float* enc = qwen3_asr_run_encoder(c, mel, n_mels, n_frames, &rows, &dim);
    std::free(enc);
    return enc != nullptr;
  };
  const engine_bench::EncoderCase run = paired_stage(state, encode, "qwen3_asr", threads, gemm_flops(gs) * 1e-9, small);
  if (!run.ran) {
    std::free(mel);
    return;
  }
  if (run.ceilings) {
    set_limits(state, *run.ceilings, gs, type_of(state), run.paired.engine_ms * 1e-3);
    state.counters["pytorch_quoted_ms"] = threads == 2 ? 1438.0 : 574.0;
  }
  // One more call with the node profile on: where the time goes.
  {
    engine_bench::NodeProfile prof;
    prof.attach(orvikasr::audio_tower_scheduler(c->tower), /*stem_until_norm=*/true);
    prof.begin_call();
    int32_t dim = 0;
    std::free(qwen3_asr_run_encoder(c, mel, n_mels, n_frames, &rows, &dim));
    prof.end_call();
    prof.detach();
    char title[80];
    std::snprintf(title, sizeof(title), "qwen3-asr audio tower, %s, %d threads", ggml_type_name(type_of(state)),
                  threads);
    prof.print(title);
  }
  std::free(mel);
  state.counters["audio_rows"] = rows;
}

void BM_Prefill(benchmark::State& state) {
  const int threads = threads_of(state);
  const ggml_type t = type_of(state);
  qwen3_asr_context* c = context(threads, t);
  const std::vector<float> emb = prompt_embeddings();
  if (qwen3_asr_kv_init(c, 4096) != 1) {
    state.SkipWithError("kv cache");
    return;
  }
  const std::vector<Gemm> gs = prefill_gemms();
  const double logits_bytes = decoder_weight_bytes(t, true) - decoder_weight_bytes(t, false);
  const auto prefill = [&] {
    qwen3_asr_kv_reset(c);
    float* logits = qwen3_asr_run_llm_kv(c, emb.data(), kPromptRows, 0, nullptr, nullptr);
    std::free(logits);
    return logits != nullptr;
  };
  const engine_bench::EncoderCase run =
      paired_stage(state, prefill, "qwen3_prefill", threads, gemm_flops(gs) * 1e-9, small_mode());
  if (!run.ran) return;
  if (run.ceilings) {
    set_limits(state, *run.ceilings, gs, t, run.paired.engine_ms * 1e-3, logits_bytes / read_bandwidth(threads));
  }
  {
    engine_bench::NodeProfile prof;
    prof.attach(c->sched.get(), /*stem_until_norm=*/false);
    qwen3_asr_kv_reset(c);
    prof.begin_call();
    std::free(qwen3_asr_run_llm_kv(c, emb.data(), kPromptRows, 0, nullptr, nullptr));
    prof.end_call();
    prof.detach();
    char title[80];
    std::snprintf(title, sizeof(title), "qwen3-asr prefill, %s, %d threads", ggml_type_name(t), threads);
    prof.print(title);
  }
}

// kDecodeSteps greedy steps after the prefill: embed one id, run one
// position. The times are per token.
void BM_Decode(benchmark::State& state) {
  const int threads = threads_of(state);
  const ggml_type t = type_of(state);
  qwen3_asr_context* c = context(threads, t);
  const std::vector<float> emb = prompt_embeddings();
  if (qwen3_asr_kv_init(c, 4096) != 1) {
    state.SkipWithError("kv cache");
    return;
  }
  qwen3_asr_kv_reset(c);
  std::free(qwen3_asr_run_llm_kv(c, emb.data(), kPromptRows, 0, nullptr, nullptr));
  const double bytes = decoder_weight_bytes(t, true) + kv_read_bytes(kPromptRows + kDecodeSteps / 2);
  double bandwidth = 0;
  bool first = true;
  int32_t step = 0;
  int32_t id = 100;
  // One call is one token; the steps continue from where the last one ended
  // (the first call is the cold one).
  run_stage(
      state,
      [&] {
        if (!first && step >= kDecodeSteps) step = 0;
        first = false;
        float* e = qwen3_asr_embed_tokens(c, &id, 1);
        int32_t vocab = 0;
        float* logits = qwen3_asr_run_llm_kv(c, e, 1, kPromptRows + step, nullptr, &vocab);
        std::free(e);
        if (logits == nullptr) return false;
        int32_t best = 0;
        for (int32_t i = 1; i < vocab; ++i) best = logits[i] > logits[best] ? i : best;
        id = best;
        std::free(logits);
        ++step;
        return true;
      },
      [&] {
        bandwidth = read_bandwidth(threads);
        return bytes / bandwidth;
      },
      1.0, "tokens_per_s");
  state.counters["GB_per_s_limit"] = bandwidth * 1e-9;
}

// The CPU time of this process's threads so far, ms (the busy processes are
// others).
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// Mean ms a token of `steps` greedy single-token steps after a fresh
// prefill; the CPU time they took a token into `cpu_ms` where given.
double decode_ms_per_token(qwen3_asr_context* c, const std::vector<float>& emb, int steps, double* cpu_ms = nullptr) {
  qwen3_asr_kv_reset(c);
  float* pre = qwen3_asr_run_llm_kv(c, emb.data(), kPromptRows, 0, nullptr, nullptr);
  if (pre == nullptr) return -1;
  std::free(pre);
  int32_t id = small_mode() ? 1 : 100;  // within the small model's rows
  const double cpu0 = process_cpu_ms();
  const auto t0 = Clock::now();
  for (int step = 0; step < steps; ++step) {
    float* e = qwen3_asr_embed_tokens(c, &id, 1);
    int32_t vocab = 0;
    float* logits = qwen3_asr_run_llm_kv(c, e, 1, kPromptRows + step, nullptr, &vocab);
    std::free(e);
    if (logits == nullptr) return -1;
    int32_t best = 0;
    for (int32_t i = 1; i < vocab; ++i) best = logits[i] > logits[best] ? i : best;
    id = best;
    std::free(logits);
  }
  const double ms = seconds_since(t0) * 1e3 / steps;
  if (cpu_ms != nullptr) *cpu_ms = (process_cpu_ms() - cpu0) / steps;
  return ms;
}

void BM_DecodeUnderLoad(benchmark::State& state) {
  engine_bench::DecodeUnderLoad load(static_cast<int>(state.range(0)));
  const std::vector<float> emb = prompt_embeddings();
  constexpr int kSteps = 64;
  qwen3_asr_context* c = context(load.share_threads(), GGML_TYPE_Q8_0);
  if (qwen3_asr_kv_init(c, 4096) != 1) {
    state.SkipWithError("kv cache");
    return;
  }
  double limit = 1e30;
  for (int i = 0; i < 2; ++i) limit = std::min(limit, decode_ms_per_token(c, emb, kSteps));
  c = context(load.threads(), GGML_TYPE_Q8_0);
  if (qwen3_asr_kv_init(c, 4096) != 1) {
    state.SkipWithError("kv cache");
    return;
  }
  const auto decode = [&] { return decode_ms_per_token(c, emb, kSteps); };
  load.first_and_later(decode);
  // The CPU time of each round's steps, quiet and loaded, and the cores
  // the loaded ones were given (their CPU time over their wall time).
  std::vector<double> quiet_cpu, loaded_cpu, given;
  const auto timed = [&](std::vector<double>& cpus, bool loaded) {
    double cpu = 0;
    const double ms = decode_ms_per_token(c, emb, kSteps, &cpu);
    if (ms > 0) {
      cpus.push_back(cpu);
      if (loaded) given.push_back(cpu / ms);
    }
    return ms;
  };
  load.run(
      state, [&] { return timed(quiet_cpu, false); }, [&] { return timed(loaded_cpu, true); });
  if (!load.report(state, limit, kSteps, "token") || quiet_cpu.empty() || loaded_cpu.empty()) return;
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
  };
  state.counters["quiet_cpu_ms_per_token"] = median(quiet_cpu);
  state.counters["loaded_cpu_ms_per_token"] = median(loaded_cpu);
  state.counters["loaded_given_cores"] = median(given);
}

// Grouped by weight type and thread count: each group loads its model once.
void register_all() {
  for (int64_t type = 0; type < 3; ++type) {
    for (int64_t threads : {2, 8}) {
      const std::vector<int64_t> args = {threads, type};
      const auto config = [&](benchmark::internal::Benchmark* b, int iterations) {
        b->Args(args)->ArgNames({"threads", "wtype"})->Unit(benchmark::kMillisecond)->Iterations(iterations);
        b->UseManualTime();
      };
      config(benchmark::RegisterBenchmark("BM_Mel", BM_Mel), 5);
      config(benchmark::RegisterBenchmark("BM_Encoder", BM_Encoder), 1);  // the rounds are the one iteration's
      config(benchmark::RegisterBenchmark("BM_Prefill", BM_Prefill), 1);
      config(benchmark::RegisterBenchmark("BM_Decode", BM_Decode), kDecodeSteps);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::RegisterBenchmark("BM_DecodeUnderLoad", BM_DecodeUnderLoad)
      ->Arg(2)
      ->Arg(8)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(small_mode() ? 1 : engine_bench::kLoadedRounds);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
