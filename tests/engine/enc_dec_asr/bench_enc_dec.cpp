// Speed of the encoder-decoder recognisers on random Q8_0 weights. FireRed
// ASR: the real-time factor on 30 s and 60 s, greedy and with a beam of 4,
// and the milliseconds of one decoder step with the projection graph cache
// on and off beside the bytes a step reads / the measured read bandwidth.
// Dolphin, on random Q8_0 weights at the published widths with fewer
// layers: the real-time factor of a whole transcription (encoder, CTC beam
// of 4, prompt detection and rescoring) on 30 s and 60 s, the encoder alone
// beside its FLOPs / the measured sgemm rate, and the milliseconds of one
// full decoder pass beside the bytes it reads / the measured read
// bandwidth. Cohere, on random Q8_0 weights at d = 512 with a 512-wide
// decoder over 16384 pieces: the real-time factor on 30 s and 60 s (two
// slices) greedily and with a beam of 4 (32 tokens a slice), the encoder
// alone beside its FLOPs / the measured sgemm rate and one decoder step
// beside the bytes it reads / the measured read bandwidth; then sessions
// of 2 and 8 threads decoding beside twice as many busy processes as CPUs,
// the step against its quiet one (loaded_vs_quiet beside its goal) and the
// steps its busy pass took (ORVIKASR_BUSY_PASS=0 for the plain compute).
// ctest runs the loaded decoding on two threads once, after 5 s, in a few
// steps (BRELVO_BENCH_SMALL, label engine-speed-5).
//
//   cmake --build build --target enc_dec_asr_bench && build/tests/engine/enc_dec_asr/enc_dec_asr_bench
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/kernels/busy_pass.h"
#include "dolphin_models.hpp"
#include "engine/kit/bench_kit.hpp"
#include "engine/kit/busy_processes.hpp"
#include "engine/kit/decode_under_load.hpp"
#include "engine/kit/gguf_model.hpp"
#include "families/cohere/cohere_impl.h"
#include "families/dolphin/dolphin.h"
#include "families/dolphin/dolphin_impl.h"
#include "families/firered_asr/firered_asr.h"
#include "families/firered_asr/firered_asr_impl.h"
#include "firered_models.hpp"
#include "read_bandwidth.hpp"
#include "sgemm_limit.hpp"

namespace {

using engine_bench::ms_since;

std::vector<float> noise(size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> nd(0.0f, 0.1f);
  std::vector<float> pcm(n);
  for (float& v : pcm) v = nd(rng);
  return pcm;
}

// Multiply-adds of the encoder over T' frames, times two.
double encoder_flops(const dolphin_test::Dims& d, double t) {
  const double D = d.d, U = d.units, F = d.enc_ffn;
  const double per_frame = 2 * (2 * D * F) + 5 * D * D + D * U + U / 2 * D + 2 * D * D + 3 * t * D;
  return 2.0 * per_frame * t * d.enc_layers;
}

struct CohereDims {
  int64_t n_mels = 128, d = 512, heads = 8, ffn = 2048, kernel = 9, enc_layers = 4;
  int64_t D = 512, dheads = 8, dffn = 2048, dec_layers = 2, max_ctx = 448, V = 16384;
};

orvikasr_testkit::GgufModel cohere_model(const CohereDims& c) {
  orvikasr_testkit::GgufModel m("cohere-transcribe", 9);
  const std::string k = "cohere_transcribe.";
  const auto u = [&](const char* key, int64_t v) { m.set_u32(k + key, static_cast<uint32_t>(v)); };
  u("vocab_size", c.V);
  u("encoder.n_layers", c.enc_layers);
  u("encoder.d_model", c.d);
  u("encoder.n_heads", c.heads);
  u("encoder.head_dim", c.d / c.heads);
  u("encoder.ffn_dim", c.ffn);
  u("encoder.conv_kernel", c.kernel);
  u("decoder.n_layers", c.dec_layers);
  u("decoder.d_model", c.D);
  u("decoder.n_heads", c.dheads);
  u("decoder.head_dim", c.D / c.dheads);
  u("decoder.ffn_dim", c.dffn);
  u("decoder.max_ctx", c.max_ctx);
  u("audio.n_mels", c.n_mels);
  u("audio.n_fft", 512);
  u("audio.hop_length", 160);
  u("audio.win_length", 400);
  std::vector<std::string> pieces = {"<|endoftext|>", "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>",
                                     "<|emo:undefined|>", "<|en|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>",
                                     "<|nodiarize|>"};
  while (pieces.size() < static_cast<size_t>(c.V)) pieces.push_back("\xE2\x96\x81w" + std::to_string(pieces.size()));
  m.set_str_array("tokenizer.ggml.tokens", pieces);
  const ggml_type q = GGML_TYPE_Q8_0, f = GGML_TYPE_F32;
  const int64_t C = 256, F = (((c.n_mels - 1) / 2 + 1 - 1) / 2 + 1 - 1) / 2 + 1;
  m.add_tensor("fe.mel_fb", {257, c.n_mels}, f, 0.02f).add_tensor("fe.window", {400}, f, 1.0f);
  m.add_tensor("enc.pre.conv.0.weight", {3, 3, 1, C}, f, 0.3f).add_tensor("enc.pre.conv.0.bias", {C}, f, 0.1f);
  for (const char* n : {"enc.pre.conv.2", "enc.pre.conv.5"}) {
    m.add_tensor(std::string(n) + ".weight", {3, 3, 1, C}, f, 0.3f).add_tensor(std::string(n) + ".bias", {C}, f, 0.1f);
  }
  for (const char* n : {"enc.pre.conv.3", "enc.pre.conv.6"}) {
    m.add_tensor(std::string(n) + ".weight", {1, 1, C, C}, f, 0.06f).add_tensor(std::string(n) + ".bias", {C}, f, 0.1f);
  }
  m.add_tensor("enc.pre.out.weight", {C * F, c.d}, q, 0.02f).add_tensor("enc.pre.out.bias", {c.d}, f, 0.1f);
  const auto lin = [&](const std::string& n, int64_t in, int64_t out) {
    m.add_tensor(n + ".weight", {in, out}, q, 1.0f / std::sqrt(static_cast<float>(in)));
    m.add_tensor(n + ".bias", {out}, f, 0.05f);
  };
  const auto norm = [&](const std::string& n, int64_t w) {
    m.add_tensor(n + ".weight", {w}, f, std::vector<float>(static_cast<size_t>(w), 1.0f));
    m.add_tensor(n + ".bias", {w}, f, 0.05f);
  };
  for (int64_t l = 0; l < c.enc_layers; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    for (const char* n : {"ff1.norm", "attn.norm", "conv.norm", "ff2.norm", "out_norm"}) norm(p + n, c.d);
    for (const char* ff : {"ff1", "ff2"}) {
      lin(p + ff + ".up", c.d, c.ffn);
      lin(p + ff + ".down", c.ffn, c.d);
    }
    for (const char* a : {"attn.q", "attn.k", "attn.v", "attn.out"}) lin(p + a, c.d, c.d);
    m.add_tensor(p + "attn.pos.weight", {c.d, c.d}, q, 0.04f);
    m.add_tensor(p + "attn.pos_bias_u", {c.d}, f, 0.05f).add_tensor(p + "attn.pos_bias_v", {c.d}, f, 0.05f);
    lin(p + "conv.pw1", c.d, 2 * c.d);
    m.add_tensor(p + "conv.dw.weight", {c.kernel, c.d}, f, 0.3f).add_tensor(p + "conv.dw.bias", {c.d}, f, 0.05f);
    norm(p + "conv.bn", c.d);
    m.add_tensor(p + "conv.bn.mean", {c.d}, f, 0.05f);
    m.add_tensor(p + "conv.bn.var", {c.d}, f, std::vector<float>(static_cast<size_t>(c.d), 1.0f));
    lin(p + "conv.pw2", c.d, c.d);
  }
  lin("enc.proj", c.d, c.D);
  m.add_tensor("dec.emb.weight", {c.D, c.V}, q, 0.5f).add_tensor("dec.pos.weight", {c.D, c.max_ctx}, f, 0.1f);
  norm("dec.emb_ln", c.D);
  norm("dec.out_ln", c.D);
  lin("dec.head", c.D, c.V);
  for (int64_t l = 0; l < c.dec_layers; ++l) {
    const std::string p = "dec.blk." + std::to_string(l) + ".";
    for (const char* n : {"attn_ln", "cross_ln", "ffn_ln"}) norm(p + n, c.D);
    for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_o", "cross_q", "cross_k", "cross_v", "cross_o"}) {
      lin(p + n, c.D, c.D);
    }
    lin(p + "ffn_up", c.D, c.dffn);
    lin(p + "ffn_down", c.dffn, c.D);
  }
  return m;
}

// Multiply-adds of the encoder (stem and layers) over T' frames, times two.
double cohere_encoder_flops(const CohereDims& c, double t_mel) {
  const double C = 256, t = std::floor((t_mel - 1) / 8) + 1, d = static_cast<double>(c.d);
  const double f2 = std::ceil(c.n_mels / 2.0), f4 = std::ceil(f2 / 2), f8 = std::ceil(f4 / 2);
  const double stem = 9 * C * (t_mel / 2) * f2 + 9 * C * (t_mel / 4) * f4 + C * C * (t_mel / 4) * f4 +
                      9 * C * t * f8 + C * C * t * f8 + C * f8 * d * t;
  const double per_frame = 4 * d * c.ffn + 4 * d * d + 2 * d * d + 2 * 2 * t * d + 3 * d * d + c.kernel * d;
  return 2.0 * (stem + per_frame * t * c.enc_layers + d * c.D * t);
}

// The fastest of `rounds` rounds of `steps` decoding steps, in ms a step.
double cohere_step_ms(cohere_context* c, int32_t n_past, int rounds, int steps) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = engine_bench::now();
    for (int i = 0; i < steps; ++i) {
      const int32_t tok = 20 + i;
      orvikasr::cohere_run_decoder(c, &tok, 1, n_past + i);
    }
    best = std::min(best, ms_since(t0) / steps);
  }
  return best;
}

// The decoder's step on `threads` threads (at most the mask's CPUs) after
// the encoder over `seconds` of noise, quiet and beside twice as many busy
// processes as the mask has CPUs: the fastest of `rounds` rounds of `steps`
// steps each, and their ratio beside its goal. False where a run failed.
bool cohere_under_load(const std::string& path, int threads, int seconds, int rounds, int steps) {
  threads = std::min(threads, engine_bench::mask_cpus());
  cohere_context_params p = cohere_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  p.n_threads = threads;
  cohere_context* c = cohere_init_from_file(path.c_str(), p);
  if (c == nullptr) return false;
  const std::vector<float> pcm = noise(static_cast<size_t>(seconds) * 16000);
  const bool encoded = orvikasr::cohere_encode(c, pcm.data(), static_cast<int32_t>(pcm.size()));
  if (encoded) {
    const std::vector<int32_t> prompt = orvikasr::cohere_prompt(c, 5);
    const auto n_past = static_cast<int32_t>(prompt.size());
    orvikasr::cohere_run_decoder(c, prompt.data(), n_past, 0);
    const int kRounds = rounds, kSteps = steps;
    const double quiet = cohere_step_ms(c, n_past, kRounds, kSteps);
    const int busy = 2 * engine_bench::mask_cpus();
    double loaded = 0;
    uint64_t passes = 0;
    {
      engine_bench::BusyProcesses load(busy);
      // The load readings see the busy processes after a window.
      cohere_step_ms(c, n_past, 1, kSteps);
      const uint64_t before = orvikasr::core_busy::counts().passes;
      loaded = cohere_step_ms(c, n_past, kRounds, kSteps);
      passes = orvikasr::core_busy::counts().passes - before;
    }
    std::printf(
        "cohere decoder step, %d threads: quiet_ms_per_step=%.2f loaded_ms_per_step=%.2f beside %d busy processes, "
        "loaded_vs_quiet=%.2f loaded_vs_quiet_goal=%.0f, %llu of %d steps on the busy pass\n",
        threads, quiet, loaded, busy, loaded / quiet, engine_bench::kLoadedGoal,
        static_cast<unsigned long long>(passes), kRounds * kSteps);
  }
  cohere_free(c);
  return encoded;
}

void cohere_bench(int threads, double sg, double bw) {
  const CohereDims cd;
  const std::string path = "/tmp/enc_dec_asr_bench_cohere.gguf";
  std::fprintf(stderr, "writing the Cohere model...\n");
  if (!cohere_model(cd).write(path)) return;
  cohere_context_params p = cohere_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  p.n_threads = threads;
  cohere_context* c = cohere_init_from_file(path.c_str(), p);
  if (c == nullptr) return;
  cohere_set_max_new_tokens(c, 32);
  for (int beam : {1, 4}) {
    cohere_set_beam_size(c, beam);
    for (int seconds : {30, 60}) {
      const std::vector<float> pcm = noise(static_cast<size_t>(seconds) * 16000);
      const auto t0 = engine_bench::now();
      cohere_result_free(cohere_transcribe_ex(c, pcm.data(), static_cast<int32_t>(pcm.size()), "en", 0));
      const double ms = ms_since(t0);
      std::printf("cohere %lld enc + %lld dec layers d=512, %d s, beam %d: %.1f ms, RTF %.4f\n",
                  static_cast<long long>(cd.enc_layers), static_cast<long long>(cd.dec_layers), seconds, beam, ms,
                  ms / (seconds * 1000.0));
    }
  }
  {
    const std::vector<float> pcm = noise(30 * 16000);
    int32_t t_mel = 0, t_enc = 0;
    const std::vector<float> mel = orvikasr::cohere_compute_mel(c, pcm.data(), static_cast<int32_t>(pcm.size()), t_mel);
    orvikasr::cohere_run_encoder(c, mel.data(), t_mel, t_enc);
    const auto t0 = engine_bench::now();
    orvikasr::cohere_run_encoder(c, mel.data(), t_mel, t_enc);
    const double ms = ms_since(t0);
    std::printf("cohere encoder, 30 s (%d mel, %d frames): %.1f ms (FLOPs/sgemm %.1f ms)\n", t_mel, t_enc, ms,
                cohere_encoder_flops(cd, t_mel) / (sg * 1e9) * 1e3);
    if (orvikasr::cohere_encode(c, pcm.data(), static_cast<int32_t>(pcm.size()))) {
      const std::vector<int32_t> prompt = orvikasr::cohere_prompt(c, 5);
      orvikasr::cohere_run_decoder(c, prompt.data(), static_cast<int32_t>(prompt.size()), 0);
      const int steps = 20;
      const auto t1 = engine_bench::now();
      for (int i = 0; i < steps; ++i) {
        const int32_t tok = 20 + i;
        orvikasr::cohere_run_decoder(c, &tok, 1, static_cast<int32_t>(prompt.size()) + i);
      }
      const double step_ms = ms_since(t1) / steps;
      const double D = static_cast<double>(cd.D);
      const double bytes = (cd.dec_layers * (8.0 * D * D + 2.0 * D * cd.dffn) + D * cd.V) * 34.0 / 32.0 +
                           cd.dec_layers * 2.0 * t_enc * D * 2.0;
      std::printf("cohere decoder step over %d frames: %.2f ms (bytes/bandwidth %.3f ms)\n", t_enc, step_ms,
                  bytes / bw * 1e3);
    }
  }
  cohere_free(c);
  for (const int loaded_threads : {2, 8}) cohere_under_load(path, loaded_threads, 30, 3, 50);
  std::remove(path.c_str());
}

// The short case (BRELVO_BENCH_SMALL): the Cohere decoder's step beside a
// loaded machine on two threads, one round of a few steps after 5 s.
int small_case() {
  const std::string path = "/tmp/enc_dec_asr_bench_cohere_small." + std::to_string(getpid()) + ".gguf";
  if (!cohere_model(CohereDims{}).write(path)) return 1;
  const bool ran = cohere_under_load(path, 2, 5, 1, 20);
  std::remove(path.c_str());
  return ran ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  if (engine_bench::small_mode()) return small_case();
  const int threads = 4;
  const double sg = 2.0 * 1024 * 512 * 1024 / engine_bench::sgemm_seconds(1024, 512, 1024, threads) / 1e9;
  const double bw = engine_bench::read_bandwidth(threads);
  std::printf("sgemm 1024x512x1024: %.1f GFLOP/s, read bandwidth %.1f GB/s (%d threads)\n", sg, bw / 1e9, threads);
  {
    firered_test::Plan fp;
    fp.d = 512;
    fp.heads = 8;
    fp.inner = 2048;
    fp.vocab = 8667;
    fp.pe_maxlen = 1600;
    fp.dec_pe = 256;
    fp.enc_layers = 4;
    fp.dec_layers = 4;
    fp.matrix = GGML_TYPE_Q8_0;
    const std::string fpath = "/tmp/enc_dec_asr_bench_firered.gguf";
    std::fprintf(stderr, "writing the FireRed model...\n");
    if (!firered_test::model(fp).write(fpath)) return 1;
    for (int beam : {1, 4}) {
      firered_asr_context_params p = firered_asr_context_default_params();
      p.verbosity = 0;
      p.use_gpu = false;
      p.n_threads = threads;
      p.beam_size = beam;
      firered_asr_context* c = firered_asr_init_from_file(fpath.c_str(), p);
      if (c == nullptr) return 1;
      for (int seconds : {30, 60}) {
        const std::vector<float> pcm = noise(static_cast<size_t>(seconds) * 16000);
        const auto t0 = engine_bench::now();
        firered_asr_result_free(firered_asr_transcribe_with_probs(c, pcm.data(), static_cast<int32_t>(pcm.size())));
        const double ms = ms_since(t0);
        std::printf("firered %d enc + %d dec layers d=512, %d s, beam %d: %.1f ms, RTF %.4f\n", fp.enc_layers,
                    fp.dec_layers, seconds, beam, ms, ms / (seconds * 1000.0));
      }
      firered_asr_free(c);
    }
    for (const char* cache : {"1", "0"}) {
      setenv("ORVIKASR_FIRERED_MATVEC_CACHE", cache, 1);
      firered_asr_context_params p = firered_asr_context_default_params();
      p.verbosity = 0;
      p.use_gpu = false;
      p.n_threads = threads;
      firered_asr_context* c = firered_asr_init_from_file(fpath.c_str(), p);
      if (c == nullptr) return 1;
      const int32_t T = 750;
      std::vector<float> enc(static_cast<size_t>(T) * fp.d, 0.1f);
      auto st = orvikasr::firered_impl::make_state(*c, enc, T);
      orvikasr::firered_impl::Hyp h;
      h.tokens = {firered_test::kSos};
      for (int32_t l = 0; l < fp.dec_layers; ++l) {
        h.k.push_back(std::make_shared<std::vector<float>>());
        h.v.push_back(std::make_shared<std::vector<float>>());
      }
      std::vector<orvikasr::firered_impl::Hyp*> one{&h};
      orvikasr::firered_impl::step(*c, *st, one, 0);
      const int steps = 20;
      const auto t0 = engine_bench::now();
      for (int i = 1; i <= steps; ++i) orvikasr::firered_impl::step(*c, *st, one, i);
      const double ms = ms_since(t0) / steps;
      const double bytes = (fp.dec_layers * (6.0 * fp.d * fp.d + 2.0 * fp.d * fp.inner) + fp.d * static_cast<double>(fp.vocab)) *
                           34.0 / 32.0;
      std::printf("firered decoder step over %d frames, matvec cache %s: %.2f ms (bytes/bandwidth %.3f ms)\n", T,
                  cache[0] == '1' ? "on" : "off", ms, bytes / bw * 1e3);
      firered_asr_free(c);
    }
    unsetenv("ORVIKASR_FIRERED_MATVEC_CACHE");
    std::remove(fpath.c_str());
  }
  dolphin_test::Dims d;
  d.n_mels = 80;
  d.d = 768;
  d.enc_heads = 12;
  d.units = 3072;
  d.kc = 31;
  d.km = 31;
  d.dec_heads = 12;
  d.channels = 64;
  d.enc_pe = 1600;
  d.dec_pe = 2048;
  d.enc_ffn = 3072;
  d.dec_ffn = 3072;
  d.enc_layers = 4;
  d.dec_layers = 2;
  d.extra_pieces = 4000;
  d.matrix = GGML_TYPE_Q8_0;
  const std::string path = "/tmp/enc_dec_asr_bench_dolphin.gguf";
  std::fprintf(stderr, "writing the Dolphin model...\n");
  if (!dolphin_test::model(d).write(path)) return 1;
  dolphin_context_params p = dolphin_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  p.n_threads = threads;
  p.beam_size = 4;
  dolphin_context* c = dolphin_init_from_file(path.c_str(), p);
  if (c == nullptr) return 1;
  for (int seconds : {30, 60}) {
    const std::vector<float> pcm = noise(static_cast<size_t>(seconds) * 16000);
    const auto t0 = engine_bench::now();
    dolphin_result* r = dolphin_transcribe_ex(c, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr, nullptr);
    const double ms = ms_since(t0);
    dolphin_result_free(r);
    const double t_enc = std::floor(((seconds * 100.0 - 2) / 2 - 1) / 2);
    std::printf("dolphin %d enc + %d dec layers d=768, %d s, beam 4: %.1f ms, RTF %.4f (encoder FLOPs/sgemm %.1f ms)\n",
                d.enc_layers, d.dec_layers, seconds, ms, ms / (seconds * 1000.0),
                encoder_flops(d, t_enc) / (sg * 1e9) * 1e3);
  }
  {
    std::vector<float> enc(static_cast<size_t>(750) * d.d, 0.1f);
    std::vector<int32_t> ids = {2, 6, 7, 4, 5};
    for (int i = 0; i < 20; ++i) ids.push_back(12 + i);
    orvikasr::dolphin_impl::decoder_log_probs(*c, ids, enc, 750);
    const auto t0 = engine_bench::now();
    const int reps = 5;
    for (int i = 0; i < reps; ++i) orvikasr::dolphin_impl::decoder_log_probs(*c, ids, enc, 750);
    const double ms = ms_since(t0) / reps;
    const double V = 12.0 + d.extra_pieces;
    const double bytes = d.dec_layers * (8.0 * d.d * d.d + 2.0 * d.d * d.dec_ffn) * 34.0 / 32.0 + 2 * V * d.d * 4.0;
    std::printf("dolphin decoder pass, %zu tokens over 750 frames: %.2f ms (bytes/bandwidth %.2f ms)\n", ids.size(),
                ms, bytes / bw * 1e3);
  }
  dolphin_free(c);
  std::remove(path.c_str());
  cohere_bench(threads, sg, bw);
  std::printf("peak RSS %.0f MiB\n", orvikasr_testkit::peak_rss_mib());
  return 0;
}
