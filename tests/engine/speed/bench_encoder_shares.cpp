// The five Q8_0 encoders side by side in one process, over 30 s of audio at
// their published widths with random weights: the Qwen3-ASR audio tower
// (0.6B), FastConformer (Parakeet 0.6B), Canary (1B), Nemotron (0.6B
// streaming, its chunked attention) and GigaAM (its rotary layers). On 2 and
// on 8 threads each encoder's context is opened, called once, the machine's
// ceilings are measured (ceilings.hpp), and then kRounds rounds each call
// every encoder once, the order turned by one each round, so that a machine
// whose speed drifts slows all of them alike. Each encoder prints its
// fastest, median and slowest call, the shares of the 8-bit ceiling
// (pct_vnni: the weights' 8-bit operations over the time at the VNNI or
// AVX2 byte-product rate; pct_q8_blocks the same at the Q8_0 block rate) and
// of the whole limit (pct_limit: the F32 work at the FMA rate added) at its
// fastest call (FLOPs of encoder_flops.hpp: the work a call does), and the
// ratio of its 8-bit share to the Qwen3-ASR encoder's, at the fastest calls
// and its spread over the rounds (each round's two calls divided): at 1 or
// more the encoder reaches the tower's share. Then, with
// BRELVO_BENCH_PROFILE=1, one more call of each with its node profile
// (node_profile.hpp) on standard error.
//
//   cmake --build build --target encoder_shares_bench && build/tests/engine/speed/encoder_shares_bench [tN...] [rN]
//
// tN runs on N threads (2 and 8 when none is given), rN makes N rounds (at
// least kRounds). The model files (about
// 3.5 GB together) are written once and kept in $TMPDIR, else /tmp.
//
// With BRELVO_BENCH_SMALL=1 the models are tiny (the Qwen3-ASR suite's
// reference model, the FastConformer encoders at width 64, 2 layers, 2 s, 2
// threads, two rounds) and no ceiling is measured: a quick look that every
// encoder runs (ctest runs it so).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "canary_model.hpp"
#include "ceilings.hpp"
#include "core/runtime/compute_threads.h"
#include "encoder_flops.hpp"
#include "engine/kit/bench_kit.hpp"
#include "families/canary/canary_impl.h"
#include "families/gigaam/gigaam_impl.h"
#include "families/nemotron/nemotron_impl.h"
#include "families/parakeet/parakeet_impl.h"
#include "families/qwen3_asr/qwen3_asr.h"
#include "families/qwen3_asr/qwen3_asr_impl.h"
#include "models.hpp"
#include "node_profile.hpp"
#include "orvik_audio/src/audio_tower.h"
#include "parakeet_model.hpp"
#include "qwen3_asr_model.hpp"

namespace {

using engine_bench::ConformerShape;
using engine_bench::Flops;
using engine_bench::small_mode;

constexpr int kRounds = 5;

std::filesystem::path tmp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

// The model at `name` in the temporary folder, written by `make` where it
// is missing (through a part file, so that a stopped run leaves none); in
// small mode one file for this process, removed at its end.
struct ModelFile {
  std::filesystem::path path;
  bool temporary = false;
  ModelFile(const std::string& name, const std::function<orvikasr_testkit::GgufModel()>& make) {
    path = tmp_dir() / (small_mode() ? name + ".small." + std::to_string(getpid()) + ".gguf" : name + ".gguf");
    temporary = small_mode();
    if (std::filesystem::exists(path)) return;
    std::fprintf(stderr, "writing %s ...\n", path.string().c_str());
    const std::filesystem::path part = path.string() + ".part" + std::to_string(getpid());
    if (!make().write(part.string())) {
      std::fprintf(stderr, "cannot write %s\n", part.string().c_str());
      std::exit(1);
    }
    std::filesystem::rename(part, path);
  }
  ~ModelFile() {
    std::error_code ec;
    if (temporary) std::filesystem::remove(path, ec);
  }
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;
};

// One encoder of the run: its context on the round's threads, one call, and
// its FLOPs once the call has told its frames.
struct Encoder {
  std::string name;
  std::function<void(int threads)> open;   // opens its context on that many threads
  std::function<void()> close;             // closes it
  std::function<bool()> call;              // one call over the audio
  std::function<ggml_backend_sched_t()> sched;
  bool stem_until_norm = false;
  std::function<Flops()> flops;  // after a call
  std::vector<double> ms;        // this thread count's rounds
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The shapes of the run (tiny ones in small mode).
struct Widths {
  uint32_t d, heads, layers, ff, channels;
};
Widths widths(uint32_t d, uint32_t heads, uint32_t layers, uint32_t ff) {
  if (small_mode()) return {64, 4, 2, 128, 16};
  return {d, heads, layers, ff, 256};
}

std::vector<float> audio(int seconds) { return parakeet_test::noise(static_cast<size_t>(seconds) * 16000); }

// ---- the five encoders

Encoder qwen3_encoder(const ModelFile& file, const std::vector<float>& pcm) {
  struct State {
    std::unique_ptr<qwen3_asr_context, void (*)(qwen3_asr_context*)> ctx{nullptr, qwen3_asr_free};
    float* mel = nullptr;
    int32_t n_mels = 0, n_frames = 0;
    ~State() { std::free(mel); }
  };
  auto s = std::make_shared<State>();
  Encoder e;
  e.name = "Qwen3-ASR";
  e.open = [s, &file, &pcm](int threads) {
    qwen3_asr_context_params p = qwen3_asr_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    p.use_gpu = false;
    s->ctx.reset(qwen3_asr_init_from_file(file.path.c_str(), p));
    if (s->ctx == nullptr) std::exit(1);
    std::free(s->mel);
    s->mel = qwen3_asr_compute_mel(s->ctx.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &s->n_mels,
                                   &s->n_frames);
    if (s->mel == nullptr) std::exit(1);
  };
  e.close = [s] { s->ctx.reset(); };
  e.call = [s] {
    int32_t rows = 0, dim = 0;
    float* enc = qwen3_asr_run_encoder(s->ctx.get(), s->mel, s->n_mels, s->n_frames, &rows, &dim);
    std::free(enc);
    return enc != nullptr;
  };
  e.sched = [s] { return orvikasr::audio_tower_scheduler(s->ctx->tower); };
  e.stem_until_norm = true;
  e.flops = [] { return engine_bench::audio_tower_flops(); };
  return e;
}

// The encoders of the FastConformer families share this frame: a context
// type with n_threads and a scheduler, its open, mel and encoder calls.
template <class Ctx>
struct FcState {
  std::unique_ptr<Ctx, void (*)(Ctx*)> ctx;
  std::vector<float> mel;
  int32_t t_mel = 0, frames = 0;
  explicit FcState(void (*free)(Ctx*)) : ctx(nullptr, free) {}
};

template <class Ctx, class Open, class Mel, class Run>
Encoder fc_encoder(const char* name, void (*free)(Ctx*), Open open, Mel mel, Run run, ConformerShape shape,
                   const std::vector<float>& pcm) {
  auto s = std::make_shared<FcState<Ctx>>(free);
  Encoder e;
  e.name = name;
  e.open = [s, open, mel, &pcm](int threads) {
    s->ctx.reset(open(threads));
    if (s->ctx == nullptr) std::exit(1);
    s->mel = mel(s->ctx.get(), pcm.data(), static_cast<int32_t>(pcm.size()), s->t_mel);
    if (s->mel.empty()) std::exit(1);
  };
  e.close = [s] { s->ctx.reset(); };
  e.call = [s, run] { return run(s->ctx.get(), s->mel, s->t_mel, s->frames); };
  e.sched = [s] { return s->ctx->sched.get(); };
  e.flops = [s, shape] { return engine_bench::conformer_flops(shape, s->frames); };
  return e;
}

ConformerShape shape_of(const Widths& w, double mels, double reach = 0) {
  return engine_bench::depthwise_conformer(w.d, w.heads, w.layers, w.ff, mels, w.channels, reach);
}

// A family's open of `path` on the CPU with `threads` threads, quiet.
template <class Params, class Ctx>
std::function<Ctx*(int)> cpu_open(const ModelFile& file, Params (*defaults)(), Ctx* (*init)(const char*, Params)) {
  const std::string path = file.path.string();
  return [path, defaults, init](int threads) {
    Params p = defaults();
    p.use_gpu = false;
    p.verbosity = 0;
    p.n_threads = threads;
    return init(path.c_str(), p);
  };
}

// The widths every family's options name alike.
template <class Options>
void set_widths(Options& o, const Widths& w, uint32_t mels) {
  o.n_mels = mels;
  o.d_model = w.d;
  o.n_heads = w.heads;
  o.head_dim = w.d / w.heads;
  o.ff = w.ff;
  o.matrix_type = GGML_TYPE_Q8_0;
}

// The run's pieces: a model file per family and the encoders on them.
struct Run {
  std::vector<float> pcm;
  std::vector<std::unique_ptr<ModelFile>> files;
  std::vector<Encoder> encoders;
};

void add_qwen3(Run& r) {
  r.files.push_back(std::make_unique<ModelFile>("brelvo-qwen3-asr-0.6b-random-q8_0", [] {
    return small_mode() ? qwen3_asr_test::reference_model(true) : qwen3_asr_test::full_size_model(GGML_TYPE_Q8_0);
  }));
  r.encoders.push_back(qwen3_encoder(*r.files.back(), r.pcm));
}

void add_fastconformer(Run& r) {
  const Widths w = widths(1024, 8, 24, 4096);
  parakeet_test::Options o;
  set_widths(o, w, 128);
  o.n_layers = w.layers;
  o.channels = w.channels;
  o.kernel = 9;
  o.pred_hidden = 64;
  o.joint_hidden = 64;
  o.vocab.clear();
  for (int i = 0; i < 256; ++i) o.vocab.push_back("\xE2\x96\x81t" + std::to_string(i));
  r.files.push_back(std::make_unique<ModelFile>("brelvo-shares-fastconformer-0.6b-q8_0",
                                                [o] { return parakeet_test::model(o); }));
  r.encoders.push_back(fc_encoder<parakeet_context>(
      "FastConformer", parakeet_free,
      cpu_open(*r.files.back(), parakeet_context_default_params, parakeet_init_from_file),
      orvikasr::parakeet_compute_mel,
      [](parakeet_context* c, const std::vector<float>& mel, int32_t t_mel, int32_t& frames) {
        return !orvikasr::parakeet_run_encoder(c, mel.data(), 128, t_mel, frames).empty();
      },
      shape_of(w, 128), r.pcm));
}

void add_canary(Run& r) {
  const Widths w = widths(1024, 8, 32, 4096);
  canary_test::Options o;
  set_widths(o, w, 128);
  o.enc_layers = w.layers;
  o.dec_layers = small_mode() ? 1 : 4;
  o.channels = w.channels;
  o.kernel = 9;
  o.max_dec_ctx = 1024;
  o.vocab_size = small_mode() ? 512 : 16384;
  o.end_of_text = false;
  r.files.push_back(
      std::make_unique<ModelFile>("brelvo-shares-canary-1b-q8_0", [o] { return canary_test::model(o); }));
  r.encoders.push_back(fc_encoder<canary_context>(
      "Canary", canary_free, cpu_open(*r.files.back(), canary_context_default_params, canary_init_from_file),
      orvikasr::canary_compute_mel,
      [](canary_context* c, const std::vector<float>& mel, int32_t t_mel, int32_t& frames) {
        return !orvikasr::canary_run_encoder(c, mel.data(), 128, t_mel, frames).empty();
      },
      shape_of(w, 128), r.pcm));
}

void add_nemotron(Run& r) {
  const Widths w = widths(1024, 8, 24, 4096);
  nemo_giga_test::NemotronOptions o;
  set_widths(o, w, 128);
  o.n_layers = w.layers;
  o.channels = w.channels;
  o.kernel = 9;
  o.pred_hidden = 640;
  o.joint_hidden = 640;
  o.num_prompts = 128;
  o.prompt_mid = 2048;
  o.vocab.clear();
  for (int i = 0; i < (small_mode() ? 255 : 13087); ++i) o.vocab.push_back("\xE2\x96\x81t" + std::to_string(i));
  r.files.push_back(std::make_unique<ModelFile>("brelvo-shares-nemotron-0.6b-q8_0",
                                                [o] { return nemo_giga_test::nemotron_model(o); }));
  // Its full-input encoder attends as the streaming one does (the file's
  // preset, the first).
  const ConformerShape shape =
      shape_of(w, 128, engine_bench::chunked_reach(orvikasr::kNemotronLeft[0], orvikasr::kNemotronRight[0]));
  r.encoders.push_back(fc_encoder<nemotron_context>(
      "Nemotron", nemotron_free, cpu_open(*r.files.back(), nemotron_context_default_params, nemotron_init_from_file),
      orvikasr::nemotron_compute_mel,
      [](nemotron_context* c, const std::vector<float>& mel, int32_t t_mel, int32_t& frames) {
        std::vector<float> enc;
        int32_t W = 0;
        return orvikasr::nemotron_encode_full(c, mel.data(), 128, t_mel, enc, frames, W) && !enc.empty();
      },
      shape, r.pcm));
}

void add_gigaam(Run& r) {
  const Widths w = widths(768, 16, 16, 3072);
  nemo_giga_test::GigaamOptions o;
  set_widths(o, w, 64);
  o.n_layers = w.layers;
  o.pred_hidden = 320;
  o.joint_hidden = 320;
  o.vocab.clear();
  for (int i = 0; i < 1024; ++i) o.vocab.push_back("\xE2\x96\x81t" + std::to_string(i));
  r.files.push_back(
      std::make_unique<ModelFile>("brelvo-shares-gigaam-q8_0", [o] { return nemo_giga_test::gigaam_model(o); }));
  const ConformerShape shape = engine_bench::rotary_conformer(w.d, w.heads, w.layers, w.ff, 64, o.subs_kernel);
  r.encoders.push_back(fc_encoder<gigaam_context>(
      "GigaAM", gigaam_free, cpu_open(*r.files.back(), gigaam_context_default_params, gigaam_init_from_file),
      orvikasr::gigaam_compute_mel,
      [](gigaam_context* c, const std::vector<float>& mel, int32_t t_mel, int32_t& frames) {
        std::vector<float> enc;
        int32_t W = 0;
        return orvikasr::gigaam_encode(c, mel.data(), 64, t_mel, enc, frames, W) && !enc.empty();
      },
      shape, r.pcm));
}

// ---- the rounds

void run_threads(Run& r, int threads, int rounds_asked) {
  const bool small = small_mode();
  std::printf("\n%d threads:\n", threads);
  orvikasr::core_threads::reset_counts();
  for (Encoder& e : r.encoders) {
    e.open(threads);
    e.ms.clear();
    const auto t0 = engine_bench::now();
    if (!e.call()) {
      std::fprintf(stderr, "%s: the encoder's call failed\n", e.name.c_str());
      std::exit(1);
    }
    std::printf("  %-14s first call %9.1f ms\n", e.name.c_str(), engine_bench::ms_since(t0));
  }
  // Measured before the rounds: a measurement's threads would otherwise
  // share the cores with the calls.
  engine_bench::Ceilings c;
  if (!small) c = engine_bench::measure_ceilings(threads);
  const int rounds = small ? 2 : std::max(kRounds, rounds_asked);
  const size_t n = r.encoders.size();
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < n; ++i) {
      Encoder& e = r.encoders[(i + static_cast<size_t>(round)) % n];
      const auto t0 = engine_bench::now();
      if (!e.call()) {
        std::fprintf(stderr, "%s: the encoder's call failed\n", e.name.c_str());
        std::exit(1);
      }
      e.ms.push_back(engine_bench::ms_since(t0));
    }
  }
  const orvikasr::core_threads::Counts given = orvikasr::core_threads::counts();
  if (!small) {
    std::printf("  ceilings: FMA %.0f GFLOP/s, 8-bit %.0f GOPS, Q8_0 blocks %.0f GOPS\n", c.fma * 1e-9, c.vnni * 1e-9,
                c.q8_blocks * 1e-9);
  }
  std::printf("  %-14s %9s %9s %9s %9s %9s %9s %12s %18s\n", "encoder", "fastest", "median", "slowest", "pct_vnni",
              "pct_q8_bl", "pct_limit", "vs_qwen3", "rounds' vs_qwen3");
  const Encoder& peer = r.encoders.front();
  const Flops pf = peer.flops();
  for (const Encoder& e : r.encoders) {
    const double best = *std::min_element(e.ms.begin(), e.ms.end());
    const double worst = *std::max_element(e.ms.begin(), e.ms.end());
    std::printf("  %-14s %9.1f %9.1f %9.1f", e.name.c_str(), best, median(e.ms), worst);
    if (small || c.vnni <= 0) {
      std::printf("\n");
      continue;
    }
    const Flops f = e.flops();
    const double s = best * 1e-3;
    const double vnni = 100.0 * f.weights / s / c.vnni;
    const double blocks = 100.0 * f.weights / s / c.q8_blocks;
    const double limit = 100.0 * c.seconds(f.other, f.weights) / s;
    // The 8-bit share over the tower's: the same ceiling divides both.
    const auto rate = [](const Flops& fl, double ms) { return fl.weights / ms; };
    const double vs = rate(f, best) / rate(pf, *std::min_element(peer.ms.begin(), peer.ms.end()));
    std::vector<double> per_round;
    for (size_t k = 0; k < e.ms.size(); ++k) per_round.push_back(rate(f, e.ms[k]) / rate(pf, peer.ms[k]));
    std::printf(" %9.1f %9.1f %9.1f %12.2f %8.2f .. %5.2f\n", vnni, blocks, limit, vs,
                *std::min_element(per_round.begin(), per_round.end()),
                *std::max_element(per_round.begin(), per_round.end()));
  }
  std::printf("  (%llu of %llu computes on fewer threads than asked, fewest %d)\n",
              static_cast<unsigned long long>(given.capped), static_cast<unsigned long long>(given.computes),
              given.fewest);
  if (engine_bench::switch_on("BRELVO_BENCH_PROFILE")) {
    for (Encoder& e : r.encoders) {
      engine_bench::NodeProfile prof;
      prof.attach(e.sched(), e.stem_until_norm);
      prof.begin_call();
      e.call();
      prof.end_call();
      prof.detach();
      char title[96];
      std::snprintf(title, sizeof(title), "%s encoder, %d threads", e.name.c_str(), threads);
      prof.print(title);
    }
  }
  for (Encoder& e : r.encoders) e.close();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with the profiles on standard error
  std::vector<int> thread_counts;
  int rounds = kRounds;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == 't') thread_counts.push_back(std::max(1, std::atoi(argv[i] + 1)));
    if (argv[i][0] == 'r') rounds = std::atoi(argv[i] + 1);
  }
  if (thread_counts.empty()) thread_counts = small_mode() ? std::vector<int>{2} : std::vector<int>{2, 8};
  Run r;
  r.pcm = audio(small_mode() ? 2 : 30);
  add_qwen3(r);
  add_fastconformer(r);
  add_canary(r);
  add_nemotron(r);
  add_gigaam(r);
  for (int threads : thread_counts) run_threads(r, threads, rounds);
  return 0;
}
