// The compute threads' count under load (core/runtime/compute_threads.h):
// the rule over readings of /proc/stat, /proc/loadavg and the process's own
// task lines, and each family's computes (Whisper's decoder, the shared LLM
// decoder of Qwen3-ASR, Canary's encoder and cross-attention decoder, the
// encoders of Nemotron and GigaAM, the shared audio tower, the audio LLMs'
// decoder passes, the audio LLMs' encoder and projector graphs, LFM2 audio's
// encoder and adapter, the cross decoders of Moonshine and Cohere) in a child process beside twice as many busy processes as
// the machine has cores, which run on fewer threads than they asked for and
// give the same values as a run on one thread; the decoders asked for two
// threads as well as for eight.
#include "core/runtime/compute_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "canary_model.hpp"
#include "core/kernels/busy_pass.h"
#include "engine/enc_dec_asr/cohere_model.hpp"
#include "engine/kit/busy_processes.hpp"
#include "engine/streaming_asr/models.hpp"
#include "families/canary/canary_impl.h"
#include "families/canary_qwen/canary_qwen_impl.h"
#include "families/cohere/cohere.h"
#include "families/gigaam/gigaam_impl.h"
#include "families/moonshine/moonshine.h"
#include "families/nemotron/nemotron_impl.h"
#include "families/qwen3_asr/qwen3_asr.h"
#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "models.hpp"
#include "orvik_audio/src/audio_tower.h"
#include "process/spin_governor.h"
#include "qwen3_asr_model.hpp"
#include "testkit/testkit.hpp"
#include "whisper_file.hpp"

namespace {

namespace ct = orvikasr::core_threads;

std::vector<cpu_load::LogicalCpu> cores(int first, int count) {
  std::vector<cpu_load::LogicalCpu> out;
  for (int i = first; i < first + count; ++i) out.push_back({i, 0, i});
  return out;
}

// A /proc/stat text whose CPU i was busy busy[i] ticks and idle idle[i].
std::string proc_stat(const std::vector<int>& busy, const std::vector<int>& idle) {
  std::string s = "cpu  0 0 0 0 0 0 0 0 0 0\n";
  for (size_t i = 0; i < busy.size(); ++i) {
    s += "cpu" + std::to_string(i) + " " + std::to_string(busy[i]) + " 0 0 " + std::to_string(idle[i]) +
         " 0 0 0 0 0 0\n";
  }
  return s + "intr 1 2 3\nctxt 5\n";
}

// A /proc/self/task/<id>/stat line: state, user and system ticks, the CPU
// it last ran on; the name holds what a thread's name may.
std::string task_line(char state, int utime, int stime, int cpu, const std::string& name = "ggml (omp) 3") {
  std::string s = "4242 (" + name + ") " + state;
  for (int field = 1; field < 50; ++field) {
    s += " ";
    s += field == 11 ? std::to_string(utime) : field == 12 ? std::to_string(stime) : field == 36 ? std::to_string(cpu) : "0";
  }
  return s + "\n";
}

struct Own {
  int tid;
  char state;
  int ticks_before, ticks_after;
  int cpu;
};

struct Machine {
  int cpus = 15;
  std::vector<int> others;  // the others' busy ticks per CPU over the one-second window (100 ticks a second)
  int others_runnable = 0;  // their runnable threads at either end of the window
  std::vector<Own> own;
};

// Two readings one second apart of a machine whose others ran `m.others`
// and whose own threads ran what `m.own` says, on top of it.
std::pair<ct::Reading, ct::Reading> readings(const Machine& m) {
  std::vector<int> busy0(static_cast<size_t>(m.cpus), 1000), idle0(static_cast<size_t>(m.cpus), 5000);
  std::vector<int> busy1 = busy0, idle1 = idle0;
  std::map<int, std::string> tasks0, tasks1;
  int own_running = 0;
  for (const Own& o : m.own) {
    tasks0[o.tid] = task_line(o.state, o.ticks_before, 0, o.cpu);
    tasks1[o.tid] = task_line(o.state, o.ticks_after / 2, o.ticks_after - o.ticks_after / 2, o.cpu);
    busy1[static_cast<size_t>(o.cpu)] += o.ticks_after - o.ticks_before;
    if (o.state == 'R') ++own_running;
  }
  for (size_t i = 0; i < static_cast<size_t>(m.cpus); ++i) {
    const int others = i < m.others.size() ? m.others[i] : 0;
    busy1[i] += others;
    idle1[i] += 100 - std::min(100, busy1[i] - busy0[i]);
  }
  const std::string load = "9.0 8.0 7.0 " + std::to_string(m.others_runnable + own_running) + "/900 4242\n";
  return {ct::reading_of(10.0, proc_stat(busy0, idle0), load, tasks0),
          ct::reading_of(11.0, proc_stat(busy1, idle1), load, tasks1)};
}

// Eight compute threads that ran the whole window on CPUs 0..7, and the
// thread that reads.
std::vector<Own> eight_threads(char state = 'R') {
  std::vector<Own> out;
  for (int i = 0; i < 8; ++i) out.push_back({100 + i, state, 50, 150, i});
  out.push_back({99, 'R', 3, 3, 14});
  return out;
}

std::vector<int> every(int cpus, int ticks) { return std::vector<int>(static_cast<size_t>(cpus), ticks); }

TEST(ComputeThreadsRule, TheCountFollowsTheCoresTheRestOfTheMachineLeaves) {
  struct Case {
    const char* name;
    Machine machine;
    std::vector<cpu_load::LogicalCpu> mask;
    int requested, threads;
    int floor = ct::kEncodeFloor;
  };
  const Case cases[] = {
      {"a quiet machine", {15, {}, 0, {{99, 'R', 3, 3, 0}}}, cores(0, 15), 8, 8},
      // The process's own threads busy the cores they run on: they are not
      // the rest of the machine.
      {"the process's own eight threads", {15, {}, 0, eight_threads()}, cores(0, 15), 8, 8},
      {"its own threads asleep at the end", {15, {}, 0, eight_threads('S')}, cores(0, 15), 8, 8},
      {"seven cores taken, eight left", {15, {0, 0, 0, 0, 0, 0, 0, 0, 100, 100, 100, 100, 100, 100, 100}, 7, eight_threads()},
       cores(0, 15), 8, 8},
      {"ten cores taken, five left", {15, {0, 0, 0, 0, 0, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100}, 10, {}},
       cores(0, 15), 8, 5},
      // Every core busy twice over: the busy share reads all of them busy
      // once, the runnable threads tell the queue; the floor holds.
      {"twice as many busy processes as cores", {15, every(15, 100), 30, eight_threads()}, cores(0, 15), 8,
       ct::kEncodeFloor},
      {"a decoding pass beside them", {15, every(15, 100), 30, eight_threads()}, cores(0, 15), 8, ct::kDecodeFloor,
       ct::kDecodeFloor},
      {"every core busy once", {15, every(15, 100), 15, {}}, cores(0, 15), 8, ct::kEncodeFloor},
      {"overload on a mask of four", {15, every(15, 100), 30, {}}, cores(0, 4), 8, ct::kEncodeFloor},
      // Load on CPUs the process may not run on takes nothing away.
      {"the load outside a mask of four", {15, {0, 0, 0, 0, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100}, 22, {}},
       cores(0, 4), 8, 4},
      {"half of a mask of eight taken", {15, {100, 100, 100, 100}, 4, {}}, cores(0, 8), 8, 4},
      {"inside and outside a mask of six",
       {15, {100, 100, 0, 0, 0, 0, 100, 100, 100, 100, 100, 100, 100, 100, 100}, 24, {}}, cores(0, 6), 8, 4},
      // Fewer threads asked for than the floor: the count asked for.
      {"one thread asked for under overload", {15, every(15, 100), 30, {}}, cores(0, 15), 1, 1},
      {"two cores of two hyper-threads each", {4, {}, 0, {}}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {3, 0, 1}}, 8, 2},
  };
  for (const Case& c : cases) {
    const auto [before, after] = readings(c.machine);
    EXPECT_EQ(ct::cap_threads(c.mask, before, after, c.requested, c.floor), c.threads) << c.name;
  }
}

TEST(ComputeThreadsRule, OwnTimeOnACpuAThreadLeftComesOffTheOthers) {
  // Eight own threads ran CPUs 0..7 whole, but each last ran one CPU up
  // (on 1..8): CPU 0's time is still the process's own.
  Machine m{15, {}, 0, {}};
  for (int i = 0; i < 8; ++i) m.own.push_back({100 + i, 'R', 50, 150, i});
  auto [before, after] = readings(m);
  for (auto& [tid, t] : after.own) t.cpu = t.cpu + 1;
  EXPECT_EQ(ct::cap_threads(cores(0, 15), before, after, 15, ct::kEncodeFloor), 15);
}

TEST(ComputeThreadsRule, ReadingsThatTellNothingLeaveTheCountAskedFor) {
  const auto [before, after] = readings({15, every(15, 100), 30, {}});
  const ct::Reading empty = ct::reading_of(11.0, "", "", {});
  EXPECT_EQ(ct::cap_threads(cores(0, 15), before, empty, 8, ct::kEncodeFloor), 8);
  EXPECT_EQ(ct::cap_threads(cores(0, 15), empty, after, 8, ct::kEncodeFloor), 8);
  EXPECT_EQ(ct::cap_threads(cores(0, 15), after, before, 8, ct::kEncodeFloor), 8);  // a window running backwards
  // Without /proc/loadavg the busy shares alone: every core busy once.
  ct::Reading a = after, b = before;
  a.runnable = b.runnable = -1;
  EXPECT_EQ(ct::cap_threads(cores(0, 15), b, a, 8, ct::kEncodeFloor), ct::kEncodeFloor);
  EXPECT_EQ(ct::cap_threads(cores(0, 15), before, after, 0, ct::kEncodeFloor), 1);
}

TEST(ComputeThreadsRule, TaskLines) {
  ct::OwnTask t;
  ASSERT_TRUE(ct::parse_task_stat(task_line('R', 12, 30, 7, "a b) (c"), t));
  EXPECT_EQ(t.cpu, 7);
  EXPECT_EQ(t.ticks, 42u);
  EXPECT_TRUE(t.running);
  ASSERT_TRUE(ct::parse_task_stat(task_line('S', 1, 2, 0), t));
  EXPECT_FALSE(t.running);
  for (const std::string& bad : {std::string(), std::string("4242 (x) R 1 2 3"), std::string("no name here"),
                                task_line('R', 1, 2, -3), std::string("4242 (x) RR 0 0 0 0 0 0 0 0 0 0 1 2")}) {
    EXPECT_FALSE(ct::parse_task_stat(bad, t)) << bad;
  }
  // This thread's own line reads.
  std::ifstream self("/proc/thread-self/stat");
  std::string line;
  if (std::getline(self, line)) {
    ASSERT_TRUE(ct::parse_task_stat(line, t)) << line;
    EXPECT_TRUE(t.running);
    EXPECT_GE(t.cpu, 0);
  }
}

// Cores' worth of the machine busy over a fifth of a second (negative when
// /proc/stat cannot be read).
double busy_cores() {
  const auto busy_now = [](uint64_t& busy) {
    std::ifstream stat("/proc/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    return orvikasr_spin::busy_jiffies_of(text.c_str(), [](int) { return true; }, busy);
  };
  uint64_t before = 0, after = 0;
  if (!busy_now(before)) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!busy_now(after)) return -1;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  return hz > 0 ? static_cast<double>(after - before) / hz / 0.2 : -1;
}

// A small Whisper model, its encoder over a second of noise, then decoding
// passes of one token on `threads` threads; the logits of every pass.
std::vector<float> decode(const std::filesystem::path& model, int threads, int steps) {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), p);
  if (ctx == nullptr) return {};
  whisper_state* st = ctx->state;
  std::vector<float> pcm(16000);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (float& v : pcm) v = noise(rng);
  std::vector<float> out;
  if (whisper_pcm_to_mel_with_state(ctx, st, pcm.data(), static_cast<int>(pcm.size()), threads) == 0 &&
      whisper_encode_with_state(ctx, st, 0, threads) == 0) {
    const int n_vocab = whisper_n_vocab(ctx);
    whisper_token token = whisper_token_sot(ctx);
    for (int i = 0; i < steps; ++i) {
      if (whisper_decode_with_state(ctx, st, &token, 1, i, threads) != 0) break;
      const float* l = whisper_get_logits_from_state(st);
      out.insert(out.end(), l, l + n_vocab);
      token = static_cast<whisper_token>(100 + i);
    }
  }
  whisper_free(ctx);
  return out;
}

// Qwen3-ASR's decoder (the engine's shared LLM decoder): a prompt of four
// token rows, then passes of one token on `threads` threads; the logits of
// every pass.
std::vector<float> decode_llm(const std::filesystem::path& model, int threads, int steps) {
  qwen3_asr_context_params p = qwen3_asr_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  p.n_threads = threads;
  qwen3_asr_context* c = qwen3_asr_init_from_file(model.c_str(), p);
  if (c == nullptr) return {};
  std::vector<float> out;
  if (qwen3_asr_kv_init(c, 64) == 1) {
    const int32_t prompt[4] = {1, 2, 3, 4};
    float* e = qwen3_asr_embed_tokens(c, prompt, 4);
    int32_t vocab = 0;
    float* logits = e != nullptr ? qwen3_asr_run_llm_kv(c, e, 4, 0, nullptr, &vocab) : nullptr;
    std::free(e);
    for (int i = 0; logits != nullptr && i < steps; ++i) {
      out.insert(out.end(), logits, logits + vocab);
      std::free(logits);
      const int32_t id = 5 + i;
      e = qwen3_asr_embed_tokens(c, &id, 1);
      logits = e != nullptr ? qwen3_asr_run_llm_kv(c, e, 1, 4 + i, nullptr, &vocab) : nullptr;
      std::free(e);
    }
    std::free(logits);
  }
  qwen3_asr_free(c);
  return out;
}

constexpr int kSteps = 12;

// Canary: its encoder over half a second of noise, the cross cache of its
// frames, then a prompt of four tokens and passes of one token; the frames
// and the logits of every pass, of the last of the runs `more` asks for.
std::vector<float> canary_values(const std::filesystem::path& file, int threads, const std::function<bool()>& more) {
  canary_test::Ctx ctx(canary_test::open(canary_test::model(canary_test::Options{}), file, 0, threads));
  if (!ctx) return {};
  const std::vector<float> pcm = canary_test::noise(8000, 5);
  std::vector<float> out;
  do {
    out.clear();
    int32_t t_mel = 0, n_enc = 0;
    const std::vector<float> mel = orvikasr::canary_compute_mel(ctx.ctx, pcm.data(), 8000, t_mel);
    const std::vector<float>& enc = orvikasr::canary_run_encoder(ctx.ctx, mel.data(), 16, t_mel, n_enc);
    if (n_enc < 1) return {};
    out.assign(enc.begin(), enc.end());
    const std::vector<float> frames = out;
    if (!orvikasr::canary_build_cross_cache(ctx.ctx, frames.data(), n_enc)) return {};
    const int32_t prompt[4] = {1, 2, 3, 4};
    std::vector<float> l = orvikasr::canary_decoder_step(ctx.ctx, prompt, 4, 0);
    for (int i = 0; !l.empty() && i < kSteps; ++i) {
      out.insert(out.end(), l.begin(), l.end());
      const int32_t id = 5 + i % 20;
      l = orvikasr::canary_decoder_step(ctx.ctx, &id, 1, 4 + i);
    }
    if (l.empty()) return {};
  } while (more());
  return out;
}

// Nemotron: its whole encoder over a second of noise, then its streaming
// encoder over the same front-end frames chunk by chunk; GigaAM: its encoder.
// The frames of the last of the runs `more` asks for.
std::vector<float> nemotron_values(const std::filesystem::path& file, int threads, const std::function<bool()>& more) {
  nemo_giga_test::NemotronCtx ctx(nemo_giga_test::open_nemotron(
      nemo_giga_test::nemotron_model(nemo_giga_test::NemotronOptions{}), file, false, threads));
  if (!ctx) return {};
  const std::vector<float> pcm = canary_test::noise(16000, 6);
  std::vector<float> out;
  do {
    int32_t t_mel = 0, T = 0, W = 0;
    const std::vector<float> mel = orvikasr::nemotron_compute_mel(ctx.ctx, pcm.data(), 16000, t_mel);
    std::vector<float> full;
    if (!orvikasr::nemotron_encode_full(ctx.ctx, mel.data(), 16, t_mel, full, T, W)) return {};
    std::vector<float> front;
    if (!orvikasr::nemotron_pre_encode(ctx.ctx, mel.data(), t_mel, front, T)) return {};
    std::vector<float> streamed;
    if (!orvikasr::nemotron_encode_streaming(ctx.ctx, front.data(), T, W, streamed, nullptr, true)) return {};
    out = full;
    out.insert(out.end(), streamed.begin(), streamed.end());
  } while (more());
  return out;
}

// The shared audio tower (with the mel keys of Qwen3-ASR's file) over two
// seconds of mel frames.
std::vector<float> tower_values(const std::filesystem::path& file, int threads, const std::function<bool()>& more) {
  orvik_audio_params p = orvik_audio_params_default();
  p.verbosity = 0;
  p.use_gpu = false;
  p.kv_prefix = "qwen3asr.audio.";
  p.n_threads = threads;
  std::unique_ptr<orvik_audio_context, void (*)(orvik_audio_context*)> tower(
      orvik_audio_init_from_file(file.c_str(), &p), orvik_audio_free);
  if (!tower) return {};
  const std::vector<float> mel = canary_test::noise(16 * 200, 8, 1.0f);
  std::vector<float> out;
  do {
    int32_t n_tokens = 0, dim = 0;
    float* rows = orvik_audio_encode(tower.get(), mel.data(), 16, 200, &n_tokens, &dim);
    if (rows == nullptr) return {};
    out.assign(rows, rows + static_cast<size_t>(n_tokens) * dim);
    std::free(rows);
  } while (more());
  return out;
}

// The values of a run (the token ids and probabilities of a transcript, a
// decoder's logits), of the last of the runs `more` asks for; empty when a
// run fails.
template <typename Run>
std::vector<float> transcript_values(const Run& run, const std::function<bool()>& more) {
  std::vector<float> out;
  do {
    out.clear();
    if (!run(out)) return {};
  } while (more());
  return out;
}

using CanaryQwen = std::unique_ptr<canary_qwen_context, void (*)(canary_qwen_context*)>;

// Canary-Qwen (an audio LLM on the shared recogniser core) on `threads`.
CanaryQwen open_canary_qwen(const std::filesystem::path& file, int threads) {
  canary_qwen_context_params p = canary_qwen_context_default_params();
  p.use_gpu = false;
  p.n_threads = threads;
  return CanaryQwen(canary_qwen_init_from_file(file.c_str(), p), canary_qwen_free);
}

// Canary-Qwen: a transcript of half a second of noise, each token's id and
// probability.
std::vector<float> canary_qwen_values(const std::filesystem::path& file, int threads,
                                      const std::function<bool()>& more) {
  const CanaryQwen ctx = open_canary_qwen(file, threads);
  if (!ctx) return {};
  const std::vector<float> pcm = canary_test::noise(8000, 9);
  return transcript_values(
      [&](std::vector<float>& out) {
        canary_qwen_result* r = canary_qwen_transcribe_ex(ctx.get(), pcm.data(), 8000);
        if (r == nullptr) return false;
        for (int32_t i = 0; i < r->n_tokens; ++i) {
          out.push_back(static_cast<float>(r->tokens[i].id));
          out.push_back(r->tokens[i].p);
        }
        canary_qwen_result_free(r);
        return true;
      },
      more);
}

// Canary-Qwen's encoder and projector alone (one graph of the shared
// recogniser core): the projected frames of half a second of noise.
std::vector<float> canary_qwen_encoder_values(const std::filesystem::path& file, int threads,
                                              const std::function<bool()>& more) {
  const CanaryQwen ctx = open_canary_qwen(file, threads);
  if (!ctx) return {};
  const std::vector<float> pcm = canary_test::noise(8000, 9);
  std::vector<float> out;
  do {
    int32_t t_mel = 0, t_enc = 0;
    const std::vector<float> mel = orvikasr::canary_qwen_compute_mel(ctx.get(), pcm.data(), 8000, t_mel);
    out = orvikasr::canary_qwen_run_encoder(ctx.get(), mel.data(), 16, t_mel, t_enc);
    if (out.empty()) return {};
  } while (more());
  return out;
}

// LFM2 audio's encoder and adapter over two seconds of mel frames.
std::vector<float> lfm2_audio_values(const std::filesystem::path& file, int threads,
                                     const std::function<bool()>& more) {
  nemo_giga_test::Lfm2AudioCtx ctx(nemo_giga_test::open_lfm2_audio(
      nemo_giga_test::lfm2_audio_model(nemo_giga_test::Lfm2AudioOptions{}), file, false, threads));
  if (!ctx) return {};
  const int frames = 200;
  const std::vector<float> mel = canary_test::noise(static_cast<size_t>(frames) * 16, 4, 1.0f);
  std::vector<float> out;
  do {
    int T = 0, d = 0, dim = 0;
    std::unique_ptr<float, void (*)(void*)> enc(lfm2_audio_run_encoder(ctx.ctx, mel.data(), frames, 16, &T, &d),
                                                std::free);
    if (!enc) return {};
    std::unique_ptr<float, void (*)(void*)> adapted(lfm2_audio_run_adapter(ctx.ctx, enc.get(), T, d, &dim), std::free);
    if (!adapted) return {};
    out.assign(enc.get(), enc.get() + static_cast<size_t>(T) * d);
    out.insert(out.end(), adapted.get(), adapted.get() + static_cast<size_t>(T) * dim);
  } while (more());
  return out;
}

// Moonshine: a decoder planted to write a chain of twelve tokens (the cross
// decoder's cache and steps) after its encoder, over half a second of noise.
std::vector<float> moonshine_values(const std::filesystem::path& dir, int threads, const std::function<bool()>& more) {
  streaming_test::MoonshineOptions o;
  o.chain = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  const auto model = dir / "moonshine.gguf";
  if (!streaming_test::moonshine_model(o).write(model) ||
      !streaming_test::write_bytes(dir / "tokenizer.bin",
                                   streaming_test::token_file_bytes(streaming_test::moonshine_vocab(o)))) {
    return {};
  }
  moonshine_context_params p{};
  p.model_path = model.c_str();
  p.n_threads = threads;
  p.use_gpu = false;
  std::unique_ptr<moonshine_context, void (*)(moonshine_context*)> ctx(moonshine_init_with_params(&p),
                                                                       moonshine_free);
  if (!ctx) return {};
  const std::vector<float> pcm = canary_test::noise(8000, 10);
  return transcript_values(
      [&](std::vector<float>& out) {
        moonshine_result* r = moonshine_transcribe_with_probs(ctx.get(), pcm.data(), 8000);
        if (r == nullptr) return false;
        for (int32_t i = 0; i < r->n_tokens; ++i) {
          out.push_back(static_cast<float>(r->token_ids[i]));
          out.push_back(r->probs[i]);
        }
        moonshine_result_free(r);
        return !out.empty();
      },
      more);
}

// Cohere: a decoder planted to write a chain of tokens (the cross decoder's
// cache and steps) after its encoder, over half a second of noise.
std::vector<float> cohere_values(const std::filesystem::path& file, int threads, const std::function<bool()>& more) {
  using cohere_test::Id;
  const std::vector<int32_t> chain = {Id::kHello, Id::kWorld, Id::kSpeech, Id::kStop, Id::kHello, Id::kWorld};
  if (!cohere_test::scripted(cohere_test::Opt{}, chain).write(file)) return {};
  cohere_context_params p = cohere_context_default_params();
  p.use_gpu = false;
  p.n_threads = threads;
  p.verbosity = 0;
  std::unique_ptr<cohere_context, void (*)(cohere_context*)> ctx(cohere_init_from_file(file.c_str(), p), cohere_free);
  if (!ctx) return {};
  const std::vector<float> pcm = canary_test::noise(8000, 11, 0.3f);
  return transcript_values(
      [&](std::vector<float>& out) {
        cohere_result* r = cohere_transcribe_ex(ctx.get(), pcm.data(), 8000, "en", 0);
        if (r == nullptr) return false;
        for (int32_t i = 0; i < r->n_tokens; ++i) {
          out.push_back(static_cast<float>(r->tokens[i].id));
          out.push_back(r->tokens[i].p);
        }
        cohere_result_free(r);
        return !out.empty();
      },
      more);
}

std::vector<float> gigaam_values(const std::filesystem::path& file, int threads, const std::function<bool()>& more) {
  nemo_giga_test::GigaamCtx ctx(
      nemo_giga_test::open_gigaam(nemo_giga_test::gigaam_model(nemo_giga_test::GigaamOptions{}), file, false, threads));
  if (!ctx) return {};
  const std::vector<float> pcm = canary_test::noise(16000, 7);
  std::vector<float> out;
  do {
    int32_t t_mel = 0, T = 0, W = 0;
    const std::vector<float> mel = orvikasr::gigaam_compute_mel(ctx.ctx, pcm.data(), 16000, t_mel);
    if (!orvikasr::gigaam_encode(ctx.ctx, mel.data(), 16, t_mel, out, T, W)) return {};
  } while (more());
  return out;
}

uint64_t digest_of(const std::vector<float>& values) {
  uint64_t digest = 1469598103934665603ULL;
  for (const float v : values) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    digest = (digest ^ bits) * 1099511628211ULL;
  }
  return digest;
}

// The values of `family` ("whisper", "llm", "canary", "nemotron", "gigaam",
// "tower", "canary_qwen", "canary_qwen_encoder", "lfm2_audio", "moonshine"
// or "cohere") on `threads`. Each family's work, a few milliseconds at these
// sizes, runs again while `more` holds, and its last run counts: the first
// load reading is taken where the session warms up and the next only at a
// compute a tenth of a second later, so that work which ended sooner would
// never be capped, however busy the machine (a Qwen3-ASR decoder's dozen
// steps on two threads at times did).
std::vector<float> family_values(
    const std::string& family, const std::filesystem::path& model, int threads,
    const std::function<bool()>& more = [] { return false; }) {
  const auto again = [&](const std::function<std::vector<float>()>& values) {
    return transcript_values(
        [&](std::vector<float>& out) {
          out = values();
          return !out.empty();
        },
        more);
  };
  if (family == "llm") return again([&] { return decode_llm(model, threads, kSteps); });
  if (family == "canary") return canary_values(model, threads, more);
  if (family == "nemotron") return nemotron_values(model, threads, more);
  if (family == "gigaam") return gigaam_values(model, threads, more);
  if (family == "tower") return tower_values(model, threads, more);
  if (family == "canary_qwen") return canary_qwen_values(model, threads, more);
  if (family == "canary_qwen_encoder") return canary_qwen_encoder_values(model, threads, more);
  if (family == "lfm2_audio") return lfm2_audio_values(model, threads, more);
  if (family == "moonshine") return moonshine_values(model, threads, more);
  if (family == "cohere") return cohere_values(model, threads, more);
  return again([&] { return decode(model, threads, kSteps); });
}

// Run only as a child: computes on the threads COMPUTE_THREADS_ASKED names
// (eight when unset) and prints what the computes were given and a digest
// of the values.
TEST(ComputeThreadsChild, DISABLED_DecodeOnAskedThreads) {
  const char* model = std::getenv("COMPUTE_THREADS_MODEL");
  const char* family = std::getenv("COMPUTE_THREADS_FAMILY");
  if (model == nullptr || family == nullptr) GTEST_SKIP() << "run by ComputeThreadsUnderLoad";
  const char* asked = std::getenv("COMPUTE_THREADS_ASKED");
  const int threads = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 8;
  ct::reset_counts();
  // Half a second of work after the first run: the load is read at a
  // compute a tenth of a second after the last reading.
  std::chrono::steady_clock::time_point until{};
  const std::vector<float> logits = family_values(family, model, threads, [&] {
    const auto now = std::chrono::steady_clock::now();
    if (until == std::chrono::steady_clock::time_point{}) until = now + std::chrono::milliseconds(500);
    return now < until;
  });
  const ct::Counts c = ct::counts();
  std::printf("values=%zu digest=%llu computes=%llu capped=%llu fewest=%d readings=%llu busy_passes=%llu\n",
              logits.size(), static_cast<unsigned long long>(digest_of(logits)),
              static_cast<unsigned long long>(c.computes), static_cast<unsigned long long>(c.capped), c.fewest,
              static_cast<unsigned long long>(c.readings),
              static_cast<unsigned long long>(orvikasr::core_busy::counts().passes));
}

std::string child_field(const std::string& out, const std::string& key) {
  const auto at = out.find(key + "=");
  if (at == std::string::npos) return "(none)";
  const auto from = at + key.size() + 1;
  return out.substr(from, out.find_first_of(" \n", from) - from);
}

struct LoadedCase {
  const char* name;
  const char* family;
  // A decoder whose capped steps run on its busy pass (core_busy).
  bool busy_pass = false;
  int threads = 8;  // asked for
};

class ComputeThreadsUnderLoad : public ::testing::TestWithParam<LoadedCase> {};

// Beside twice as many busy processes as cores, a family asked for eight
// threads (a decoder for two as well) computes on fewer, and its values are
// those of a run on one thread; a decoder's capped steps go through its
// busy pass.
TEST_P(ComputeThreadsUnderLoad, AFamilyBesideTwiceAsManyBusyProcessesAsCoresRunsOnFewerThreadsWithTheSameValues) {
  const int cpus = engine_bench::online_cores();
  if (cpus < 4) GTEST_SKIP() << "too few cores to tell a cap from the whole machine";
  // The busy processes below load the machine twice over; where other work
  // already keeps every core busy, the load is not the test's to set.
  if (busy_cores() >= cpus - 0.5) GTEST_SKIP() << "the machine is busy with other work";
  const LoadedCase& c = GetParam();
  brelvo::testkit::TempDir dir;
  const auto model = dir.path() / "model";
  if (std::string(c.family) == "llm") {
    ASSERT_TRUE(qwen3_asr_test::tiny_model({GGML_TYPE_Q8_0, false}).gguf.write(model));
  } else if (std::string(c.family) == "tower") {
    ASSERT_TRUE(qwen3_asr_test::reference_model(true).write(model));
  } else if (std::string(c.family) == "moonshine") {
    std::filesystem::create_directories(model);  // the model and its token file
  } else if (std::string(c.family).rfind("canary_qwen", 0) == 0) {
    ASSERT_TRUE(canary_test::qwen_model(canary_test::Options{}, {canary_test::kQwenHello, canary_test::kQwenWorld,
                                                                 canary_test::kQwenStop, canary_test::kQwenImEnd})
                    .write(model));
  } else if (std::string(c.family) != "whisper") {
    // The family writes its own file there.
  } else {
    whisper_test::Dims d;
    d.n_audio_ctx = 1500;
    d.n_text_ctx = 32;
    whisper_test::random_model(d).write(model);
  }
  const std::vector<float> one = family_values(c.family, model, 1);
  ASSERT_FALSE(one.empty());
  std::string out;
  {
    engine_bench::BusyProcesses busy(2 * cpus);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out = brelvo::testkit::run_this_binary_again(
        "COMPUTE_THREADS_MODEL=" + model.string() + " COMPUTE_THREADS_FAMILY=" + c.family +
            " COMPUTE_THREADS_ASKED=" + std::to_string(c.threads),
        "--gtest_also_run_disabled_tests --gtest_filter=ComputeThreadsChild.DISABLED_DecodeOnAskedThreads 2>/dev/null");
  }
  EXPECT_EQ(child_field(out, "values"), std::to_string(one.size())) << out;
  EXPECT_EQ(child_field(out, "digest"), std::to_string(digest_of(one))) << out;
  const int fewest = std::atoi(child_field(out, "fewest").c_str());
  EXPECT_LT(fewest, c.threads) << out;
  EXPECT_GE(fewest, ct::kDecodeFloor) << out;
  EXPECT_GT(std::atoi(child_field(out, "capped").c_str()), 0) << out;
  if (c.busy_pass) {
    EXPECT_GT(std::atoi(child_field(out, "busy_passes").c_str()), 0) << out;
  }
}

// Run only as a child, a process that has computed nothing: the load
// readings it took before its first session's warm-up, and after it (taken
// twice).
TEST(ComputeThreadsChild, DISABLED_ReadingsBeforeAndAfterTheWarmUp) {
  const uint64_t before = ct::counts().readings;
  ct::start();
  ct::start();
  std::printf("before=%llu after=%llu\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(ct::counts().readings));
}

// A process linked with the engine reads nothing of the machine's load
// until a session warms up, which reads it once.
TEST(ComputeThreadsStart, TheLoadIsFirstReadWhereASessionWarmsUp) {
  const std::string out = brelvo::testkit::run_this_binary_again(
      "", "--gtest_also_run_disabled_tests --gtest_filter=ComputeThreadsChild.DISABLED_ReadingsBeforeAndAfterTheWarmUp");
  EXPECT_EQ(child_field(out, "before"), "0") << out;
  EXPECT_EQ(child_field(out, "after"), "1") << out;
}

INSTANTIATE_TEST_SUITE_P(Families, ComputeThreadsUnderLoad,
                         ::testing::Values(LoadedCase{"whisper", "whisper", true},
                                           LoadedCase{"llm_decoder", "llm", true}, LoadedCase{"canary", "canary", true},
                                           LoadedCase{"nemotron", "nemotron"}, LoadedCase{"gigaam", "gigaam"},
                                           LoadedCase{"audio_tower", "tower"}, LoadedCase{"canary_qwen", "canary_qwen"},
                                           LoadedCase{"canary_qwen_encoder", "canary_qwen_encoder"},
                                           LoadedCase{"lfm2_audio_encoder", "lfm2_audio"},
                                           LoadedCase{"moonshine_decoder", "moonshine", true},
                                           LoadedCase{"cohere_decoder", "cohere", true},
                                           LoadedCase{"whisper_on_two", "whisper", true, 2},
                                           LoadedCase{"llm_decoder_on_two", "llm", true, 2},
                                           LoadedCase{"cohere_decoder_on_two", "cohere", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
