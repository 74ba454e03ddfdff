// Speed of the SANM recognisers on random Q8_0 weights at the published
// widths with fewer blocks: SenseVoice's pass over 60 s, greedy and with a
// beam of 4 (margin 2.3), beside the encoder's FLOPs / the measured sgemm
// rate; Paraformer's stages over 20 s; FunASR's milliseconds per generated
// token with the step graphs on and off, beside the bytes a step reads /
// the measured read bandwidth. Not run by ctest.
//
//   cmake --build build --target sanm_bench && build/tests/engine/sanm/sanm_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "families/funasr/funasr.h"
#include "families/funasr/funasr_impl.h"
#include "families/paraformer/paraformer.h"
#include "families/sensevoice/sensevoice.h"
#include "read_bandwidth.hpp"
#include "sanm_models.hpp"
#include "sgemm_limit.hpp"

namespace {

using engine_bench::ms_since;

using orvikasr_testkit::GgufModel;

// The tensor shapes and the FLOP formula share these sizes, so a change here moves the models and
// their estimate together.
constexpr int64_t kD = 512, kFfn = 2048, kDlfr = 560;

// A scale of ones and a bias of zeros leave the normalised values as they are.
void add_norm(GgufModel& m, const std::string& name, int64_t n) {
  m.add_tensor(name + ".w", {n}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(n), 1.0f));
  m.add_tensor(name + ".b", {n}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(n), 0.0f));
}

GgufModel sensevoice(int blocks_base, int blocks_tp, int64_t vocab) {
  GgufModel m("sensevoice", 3);
  m.set_u32("sensevoice.n_blocks_base", static_cast<uint32_t>(blocks_base));
  m.set_u32("sensevoice.n_blocks_tp", static_cast<uint32_t>(blocks_tp));
  m.set_u32("sensevoice.vocab_size", static_cast<uint32_t>(vocab));
  std::vector<std::string> pieces;
  for (int64_t i = 0; i < vocab; ++i) pieces.push_back("\xE2\x96\x81t" + std::to_string(i));
  m.set_str_array("tokenizer.ggml.tokens", pieces);
  for (int i = 0; i < blocks_base + blocks_tp; ++i) {
    // Block 0 takes the 560-wide input rows and gives 512; the later blocks go from 512 to 512.
    // sanm_flops adds the cost of that wider first input once.
    sanm_test::add_sanm_block(m, "sensevoice.enc.blk." + std::to_string(i) + ".", i == 0 ? kDlfr : kD, kD, kFfn, 11,
                              false, true, GGML_TYPE_Q8_0);
  }
  add_norm(m, "sensevoice.enc.after_norm", kD);
  add_norm(m, "sensevoice.enc.tp_norm", kD);
  m.add_tensor("sensevoice.query_embed.w", {kDlfr, 16}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("sensevoice.ctc.w", {kD, vocab}, GGML_TYPE_Q8_0, 1.0f);
  m.add_tensor("sensevoice.ctc.b", {vocab}, GGML_TYPE_F32, 0.1f);
  // Both CMVN vectors must be kDlfr long: the loader skips the normalisation with a warning when a
  // length differs from the row width.
  m.add_tensor("sensevoice.cmvn_shift", {kDlfr}, GGML_TYPE_F32, std::vector<float>(kDlfr, -8.0f));
  m.add_tensor("sensevoice.cmvn_scale", {kDlfr}, GGML_TYPE_F32, std::vector<float>(kDlfr, 0.25f));
  return m;
}

// enc_blocks counts the blocks after the one in enc0, so the encoder has enc_blocks + 1 of them:
// main passes 11 here and 12 to sanm_flops.
GgufModel paraformer(int enc_blocks, int dec_blocks, int64_t vocab) {
  GgufModel m("paraformer", 4);
  m.set_u32("paraformer.n_enc_blocks0", 1).set_u32("paraformer.n_enc_blocks", static_cast<uint32_t>(enc_blocks));
  m.set_u32("paraformer.n_dec_blocks", static_cast<uint32_t>(dec_blocks));
  m.set_u32("paraformer.vocab_size", static_cast<uint32_t>(vocab));
  std::vector<std::string> pieces;
  // Pieces 0, 3, 6 and so on end in "@@", which joins a piece to the next without a space, so the
  // text step meets both kinds.
  for (int64_t i = 0; i < vocab; ++i) pieces.push_back("p" + std::to_string(i) + (i % 3 == 0 ? "@@" : ""));
  m.set_str_array("tokenizer.tokens", pieces);
  sanm_test::add_sanm_block(m, "paraformer.enc0.blk.0.", kDlfr, kD, kFfn, 11, false, true, GGML_TYPE_Q8_0);
  for (int i = 0; i < enc_blocks; ++i) {
    sanm_test::add_sanm_block(m, "paraformer.enc.blk." + std::to_string(i) + ".", kD, kD, kFfn, 11, false, true,
                              GGML_TYPE_Q8_0);
  }
  add_norm(m, "paraformer.enc.after_norm", kD);
  m.add_tensor("paraformer.cif.conv.w", {3, kD, kD}, GGML_TYPE_F32, 0.01f);
  m.add_tensor("paraformer.cif.conv.b", {kD}, GGML_TYPE_F32, 0.01f);
  m.add_tensor("paraformer.cif.out.w", {kD}, GGML_TYPE_F32, 0.01f);
  m.add_tensor("paraformer.cif.out.b", {1}, GGML_TYPE_F32, std::vector<float>{-1.0f});
  for (int i = 0; i < dec_blocks; ++i) {
    const std::string p = "paraformer.dec.blk." + std::to_string(i) + ".";
    add_norm(m, p + "norm1", kD);
    add_norm(m, p + "norm2", kD);
    add_norm(m, p + "norm3", kD);
    // This norm works on the widened activations inside the feed-forward part, hence kFfn and not
    // kD.
    add_norm(m, p + "ffn.norm", kFfn);
    m.add_tensor(p + "ffn.l1.w", {kD, kFfn}, GGML_TYPE_Q8_0, 0.05f);
    m.add_tensor(p + "ffn.l1.b", {kFfn}, GGML_TYPE_F32, 0.01f);
    m.add_tensor(p + "ffn.l2.w", {kFfn, kD}, GGML_TYPE_Q8_0, 0.05f);
    m.add_tensor(p + "fsmn.w", {11, 1, kD}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "cross.q.w", {kD, kD}, GGML_TYPE_Q8_0, 0.05f);
    // Keys and values come out of one matrix, which therefore has 2 * kD = 1024 outputs.
    m.add_tensor(p + "cross.kv.w", {kD, 2 * kD}, GGML_TYPE_Q8_0, 0.05f);
    m.add_tensor(p + "cross.out.w", {kD, kD}, GGML_TYPE_Q8_0, 0.05f);
  }
  add_norm(m, "paraformer.dec.after_norm", kD);
  m.add_tensor("paraformer.dec.output.w", {kD, vocab}, GGML_TYPE_Q8_0, 0.05f);
  return m;
}

double sgemm_gflops(int threads) {
  // A multiply-add counts as two operations: 2 * 1024 * 512 * 1024 is about 1.07e9, so a product
  // taking 10 ms would mean about 107 GFLOP/s.
  return 2.0 * 1024 * 512 * 1024 / engine_bench::sgemm_seconds(1024, 512, 1024, threads) / 1e9;
}

// Multiply-adds x 2 of one SANM encoder over T frames.
double sanm_flops(double T, int blocks) {
  // Per row: 3 * kD * kD for query, key and value, kD * kD for the attention output, 2 * kD * kFfn
  // for the two feed-forward matrices. The T * T term is the attention scores plus the weighted
  // sum of values. Convolution, norms and softmax are left out, so the figure is a floor. At T =
  // 1004.6 a block costs about 8.4e9.
  const double per = 2 * T * (3 * kD * kD + kD * kD + 2 * kD * kFfn) + 4 * T * T * kD;
  // The first block's query, key and value matrix reads 560 inputs where the formula above assumed
  // 512; the 48 extra columns are added once, whatever the number of blocks.
  return blocks * per + 2 * T * 3 * kD * (kDlfr - kD);
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  const int threads = 4;
  const double sg = sgemm_gflops(threads);
  engine_bench::print_kernel_note();
  std::printf("sgemm 1024x512x1024: %.1f GFLOP/s (%d threads)\n", sg, threads);
  // 960000 samples at 16 kHz; the later stages read the first 20 s and 5 s of the same buffer.
  const std::vector<float> pcm60 = sanm_test::noise(60 * 16000);

  {
    const int base = 8, tp = 2;
    const int64_t vocab = 25055;
    std::fprintf(stderr, "writing the SenseVoice model...\n");
    const engine_bench::BenchDir dir("sanm_bench");
    const std::string path = dir.file("sanm_bench_sensevoice.gguf");
    if (!sensevoice(base, tp, vocab).write(path)) return 1;
    sensevoice_context_params p = sensevoice_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    sensevoice_context* c = sensevoice_init_from_file(path.c_str(), p);
    if (c == nullptr) return 1;
    // A window of 400 samples and a hop of 160 give about 5998.5 frames; six frames make a row,
    // and four query rows go in front: about 1004.6 rows. The fraction is kept, as this only feeds
    // an estimate.
    const double T = 1.0 + (60.0 * 16000 - 400) / 160 / 6 + 4;
    const double limit_ms = sanm_flops(T, base + tp) / (sg * 1e9) * 1e3;
    // Both widths repeat the whole pass on the same audio, so the gap between the two printed
    // times is mostly the decoding.
    for (int beam : {1, 4}) {
      sensevoice_set_beam_size(c, beam, beam > 1 ? 2.3f : 0.0f);
      const auto t0 = engine_bench::now();
      std::free(sensevoice_transcribe(c, pcm60.data(), static_cast<int32_t>(pcm60.size()), "en", 1));
      const double ms = ms_since(t0);
      std::printf("sensevoice %d+%d blocks, vocab %lld, 60 s, beam %d: %.1f ms (encoder FLOPs/sgemm %.1f ms)\n", base,
                  tp, static_cast<long long>(vocab), beam, ms, limit_ms);
    }
    sensevoice_free(c);
  }
  {
    std::fprintf(stderr, "writing the Paraformer model...\n");
    const engine_bench::BenchDir dir("sanm_bench");
    const std::string path = dir.file("sanm_bench_paraformer.gguf");
    if (!paraformer(11, 4, 8404).write(path)) return 1;
    paraformer_context_params p = paraformer_context_default_params();
    p.n_threads = threads;
    p.verbosity = 1;
    // Set before the context is made, so the stage timings are on for the load as well as the
    // pass.
    setenv("ORVIKASR_PARAFORMER_BENCH", "1", 1);
    paraformer_context* c = paraformer_init_from_file(path.c_str(), p);
    if (c == nullptr) return 1;
    const int32_t n = 20 * 16000;
    const auto t0 = engine_bench::now();
    std::free(paraformer_transcribe(c, pcm60.data(), n));
    // As for SenseVoice but without query rows: about 333.9 rows for 20 s.
    const double T = 1.0 + (20.0 * 16000 - 400) / 160 / 6;
    std::printf("paraformer 1+11 encoder blocks, 4 decoder blocks, 20 s: %.1f ms (encoder FLOPs/sgemm %.1f ms; "
                "stages on standard error)\n",
                ms_since(t0), sanm_flops(T, 12) / (sg * 1e9) * 1e3);
    paraformer_free(c);
  }
  {
    sanm_test::FunasrOptions o;
    // The sizes must agree: 16 heads of 64 make 1024, and 8 key/value heads of 64 make the 512
    // used twice in per_layer.
    o.llm_d = 1024;
    o.llm_heads = 16;
    o.llm_kv_heads = 8;
    o.head_dim = 64;
    o.ff = 3072;
    o.llm_layers = 4;
    o.vocab = 16384;
    o.type = GGML_TYPE_Q8_0;
    // A planned script of 96 pieces; on random weights the chain may drift
    // on, up to the token budget.
    for (int32_t i = 0; i < 96; ++i) o.script.push_back(300 + i);
    std::fprintf(stderr, "writing the FunASR model...\n");
    const engine_bench::BenchDir dir("sanm_bench");
    const std::string path = dir.file("sanm_bench_funasr.gguf");
    if (!sanm_test::funasr(o).write(path)) return 1;
    setenv("ORVIKASR_FUNASR_BENCH", "1", 1);
    funasr_context_params p = funasr_context_default_params();
    p.n_threads = threads;
    p.verbosity = 0;
    funasr_context* c = funasr_init_from_file(path.c_str(), p);
    if (c == nullptr) return 1;
    // Bytes a step reads: every layer's matrices and the head, in Q8_0.
    const double per_layer = 1024.0 * (1024 + 2 * 512) + 1024.0 * 1024 + 3.0 * 1024 * 3072;
    // Q8_0 stores 32 weights in 34 bytes. Four layers of 12582912 weights plus a head of 1024 *
    // 16384 make 67108864 weights, or 71303168 bytes; at 50 GB/s that is about 1.4 ms per token.
    const double bytes = (4 * per_layer + 1024.0 * o.vocab) * 34.0 / 32.0;
    const double bw = engine_bench::read_bandwidth(threads);
    for (bool cached : {true, false}) {
      orvikasr::funasr_impl::use_step_graphs(*c, cached);
      const auto t0 = engine_bench::now();
      std::free(funasr_transcribe(c, pcm60.data(), 5 * 16000));
      std::printf("funasr 4 layers d=1024, step graphs %s: %.1f ms for 5 s (bytes/bandwidth %.3f ms/token; the "
                  "decoding's tokens and ms/token on standard error)\n",
                  cached ? "on " : "off", ms_since(t0), bytes / bw * 1e3);
    }
    funasr_free(c);
  }
  // The peak covers the whole process, so it reflects the largest moment of the three models, not
  // the last one.
  std::printf("peak RSS %.0f MiB\n", orvikasr_testkit::peak_rss_mib());
  return 0;
}
