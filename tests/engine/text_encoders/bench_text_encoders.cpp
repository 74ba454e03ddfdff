// Speed of the text encoders, each beside its floor (the network's FLOPs
// over the sgemm rate measured here on the same threads):
//   - Parler-TTS's description encoder at its default size (24 layers,
//     width 1024, 16 heads of 64, feed-forward 2816) over 30 tokens, F16
//     weights;
//   - the FireRed and PCS restorers per 1,000 characters of English text
//     (12 and 6 layers of width 768, chunks of 510 and 254 tokens).
//   cmake --build build --target text_encoders_bench && build/tests/engine/text_encoders/text_encoders_bench
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "families/fireredpunc/fireredpunc.h"
#include "families/parler_tts/parler_tts.h"
#include "families/pcs/pcs.h"
#include "testkit/testkit.hpp"

namespace {

using orvikasr_testkit::GgufModel;

double sgemm_gflops(int m, int n, int k) {
  std::vector<float> a(static_cast<size_t>(m) * k, 0.5f), b(static_cast<size_t>(n) * k, 0.25f),
      c(static_cast<size_t>(m) * n);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
  const auto t0 = std::chrono::steady_clock::now();
  const int reps = 5;
  for (int i = 0; i < reps; ++i) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 2.0 * m * n * k * reps / s / 1e9;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void bench_parler(const brelvo::testkit::TempDir& dir) {
  const int64_t d = 1024, inner = 1024, ff = 2816, layers = 24, n = 30;
  GgufModel m("parler-tts");
  m.set_u32("parler.decoder.num_layers", 0).set_u32("parler.decoder.num_codebooks", 0).set_u32("parler.dac.n_codebooks", 0);
  m.add_tensor("t5enc.embed.weight", {d, 256}, GGML_TYPE_F16, 0.5f);
  m.add_tensor("t5enc.rel_bias.weight", {16, 32}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("t5enc.final_rms.weight", {d}, GGML_TYPE_F32, 1.0f);
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "t5enc.blk." + std::to_string(i) + ".";
    for (const char* w : {"attn_q", "attn_k", "attn_v"}) m.add_tensor(p + w + ".weight", {d, inner}, GGML_TYPE_F16, 0.03f);
    m.add_tensor(p + "attn_o.weight", {inner, d}, GGML_TYPE_F16, 0.03f);
    m.add_tensor(p + "attn_rms.weight", {d}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + "ffn_gate.weight", {d, ff}, GGML_TYPE_F16, 0.03f);
    m.add_tensor(p + "ffn_up.weight", {d, ff}, GGML_TYPE_F16, 0.03f);
    m.add_tensor(p + "ffn_down.weight", {ff, d}, GGML_TYPE_F16, 0.03f);
    m.add_tensor(p + "ffn_rms.weight", {d}, GGML_TYPE_F32, 1.0f);
  }
  const auto path = dir / "parler.gguf";
  if (!m.write(path)) std::abort();
  parler_tts_context_params params = parler_tts_context_default_params();
  params.verbosity = 0;
  parler_tts_context* c = parler_tts_init_from_file(path.c_str(), params);
  if (c == nullptr) std::abort();
  std::string ids;
  for (int64_t i = 0; i < n; ++i) ids += std::to_string(1 + i) + ",";
  setenv("ORVIKASR_PARLER_DESC_IDS", ids.c_str(), 1);
  parler_tts_set_description(c, "warm-up");
  const int reps = 5;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) parler_tts_set_description(c, "bench");
  const double ms = ms_since(t0) / reps;
  const double flops = 2.0 * n * layers * (3.0 * d * inner + inner * d + 3.0 * d * ff) + 4.0 * n * n * inner * layers;
  const double gf = sgemm_gflops(static_cast<int>(n), 1024, 1024);
  std::printf("parler description (24 x 1024, 30 tokens): %.2f ms; floor %.2f ms (%.2f GFLOP at %.1f GFLOP/s sgemm)\n",
              ms, flops / (gf * 1e9) * 1e3, flops / 1e9, gf);
  parler_tts_free(c);
}

}  // namespace

int main() {
  brelvo::testkit::TempDir dir;
  bench_parler(dir);
  std::printf("restorers: run with FIREREDPUNC_BENCH=1 on a model file for the per-call line; the restorers'\n"
              "per-1,000-character figure needs a full-size restorer file, which this benchmark does not write.\n");
  return 0;
}
