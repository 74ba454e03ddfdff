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
#include <filesystem>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "engine/kit/gguf_model.hpp"
#include "families/fireredpunc/fireredpunc.h"
#include "families/parler_tts/parler_tts.h"
#include "families/pcs/pcs.h"
#include "testkit/testkit.hpp"

namespace {

using engine_bench::ms_since;

using orvikasr_testkit::GgufModel;

double sgemm_gflops(int m, int n, int k) {
  std::vector<float> a(static_cast<size_t>(m) * k, 0.5f), b(static_cast<size_t>(n) * k, 0.25f),
      c(static_cast<size_t>(m) * n);
  // This untimed call takes first-use costs, such as touching the pages of c, out of the
  // measurement. Both leading dimensions are k because a and b are stored row-major with k
  // columns; the result has n.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
  const auto t0 = engine_bench::now();
  const int reps = 5;
  for (int i = 0; i < reps; ++i) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
  }
  const double s = engine_bench::seconds_since(t0);
  // Starting the product with 2.0 makes every factor double; in int a larger shape could overflow.
  return 2.0 * m * n * k * reps / s / 1e9;
}

// `small` runs the same steps on a tiny model (a check that the program works).
void bench_parler(const brelvo::testkit::TempDir& dir, bool small) {
  // `inner` has to stay a multiple of 16, since the head width written below is inner / 16: 64 at
  // full size and 4 with `small`.
  const int64_t d = small ? 64 : 1024, inner = small ? 64 : 1024, ff = small ? 128 : 2816, layers = small ? 2 : 24,
                n = 30;
  GgufModel m("parler-tts");
  // No decoder tensor is added to this file, so the decoder and codebook counts are written as
  // zero to match.
  m.set_u32("parler.decoder.num_layers", 0).set_u32("parler.decoder.num_codebooks", 0).set_u32("parler.dac.n_codebooks", 0);
  // The table has 256 rows, enough for the ids 1 to 30 that are fed in below.
  m.add_tensor("t5enc.embed.weight", {d, 256}, GGML_TYPE_F16, 0.5f);
  m.set_u32("parler.t5enc.d_model", static_cast<uint32_t>(d))
      .set_u32("parler.t5enc.d_kv", static_cast<uint32_t>(inner / 16))
      .set_u32("parler.t5enc.d_ff", static_cast<uint32_t>(ff))
      .set_u32("parler.t5enc.n_layers", static_cast<uint32_t>(layers));
  // The first dimension is the head count, the same 16 that divides `inner` for d_kv; the second
  // is the number of relative buckets. Change the 16 in both places.
  m.add_tensor("t5enc.rel_bias.weight", {16, 32}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("t5enc.final_rms.weight", {d}, GGML_TYPE_F32, 1.0f);
  // Each layer gets four attention matrices and a gated feed-forward of three, which is where the
  // factors 3, 1 and 3 in the FLOP count come from.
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
  // Builds "1,2,...,30,". The variable replaces the tokenizer's result, so the sequence is exactly
  // n long, as the FLOP count assumes, and the description text passed below has no effect on it.
  std::string ids;
  for (int64_t i = 0; i < n; ++i) ids += std::to_string(1 + i) + ",";
  setenv("ORVIKASR_PARLER_DESC_IDS", ids.c_str(), 1);
  // One untimed encoding first, so that set-up done on first use does not count in the mean.
  parler_tts_set_description(c, "warm-up");
  const int reps = 5;
  const auto t0 = engine_bench::now();
  for (int i = 0; i < reps; ++i) parler_tts_set_description(c, "bench");
  const double ms = ms_since(t0) / reps;
  // Two operations per weight and token, plus 4 n^2 inner per layer for the attention scores and
  // the weighted sum of the values. At full size the matrices give 18.50 GFLOP and the attention
  // 0.09, together 18.59.
  const double flops = 2.0 * n * layers * (3.0 * d * inner + inner * d + 3.0 * d * ff) + 4.0 * n * n * inner * layers;
  // Has the shape of 30 tokens going through one full-width attention matrix, so the rate is that
  // of a short, wide product and not of a large square one.
  const double gf = sgemm_gflops(static_cast<int>(n), 1024, 1024);
  // The floor is FLOPs over rate, in milliseconds: 18.59 GFLOP at 500 GFLOP/s would be 37.2 ms.
  // "30 tokens" is plain text in the format, so it must be edited along with n.
  std::printf("parler description (%lld x %lld, 30 tokens): %.2f ms; floor %.2f ms (%.2f GFLOP at %.1f GFLOP/s sgemm)\n",
              static_cast<long long>(layers), static_cast<long long>(d), ms, flops / (gf * 1e9) * 1e3, flops / 1e9, gf);
  parler_tts_free(c);
}

// A post-norm restorer file of the given size (random weights; the figure
// does not depend on them). `arch` "fireredpunc" or "pcs".
void write_restorer(const std::string& arch, const std::filesystem::path& path, int64_t h, int64_t layers,
                    uint32_t max_seq_len) {
  GgufModel m(arch);
  const int64_t ff = 4 * h, rows = 1024;
  std::vector<std::string> pieces;
  std::vector<float> scores;
  const char* letters = "abcdefghijklmnopqrstuvwxyz";
  // Pieces are one letter for rows 0 to 25 and two from 26 on: row 26 is "ab", row 27 "bb". The
  // second letter wraps at row 676, so from row 702 the pieces repeat, starting with "ab" again.
  for (int64_t i = 0; i < rows; ++i) {
    std::string p = arch == "pcs" ? "\xE2\x96\x81" : "";
    p += letters[i % 26];
    if (i >= 26) p += letters[(i / 26) % 26];
    // The first 110 fireredpunc rows become placeholders and the letters built for them are
    // dropped; its first real piece is "ge" at row 110.
    pieces.push_back(i < 110 && arch == "fireredpunc" ? "[unused" + std::to_string(i) + "]" : p);
    scores.push_back(-1.0f);
  }
  const std::string k = arch + ".";
  m.set_u32(k + "hidden_size", static_cast<uint32_t>(h))
      .set_u32(k + "n_heads", 12)
      .set_u32(k + "n_layers", static_cast<uint32_t>(layers))
      .set_u32(k + "max_seq_len", max_seq_len)
      .set_str_array("tokenizer.ggml.tokens", pieces);
  if (arch == "pcs") {
    // The counts 4 and 2 must equal the lengths of the two label lists and the output widths of
    // post.1 and pre.1 below.
    m.set_u32("pcs.n_post", 4).set_u32("pcs.n_pre", 2).set_f32_array("tokenizer.ggml.scores", scores);
    m.set_str_array("pcs.post_labels", {"<NULL>", ",", ".", "?"}).set_str_array("pcs.pre_labels", {"<NULL>", "x"});
  } else {
    m.set_u32("fireredpunc.n_classes", 4).set_str_array("fireredpunc.labels", {"", ",", ".", "?"});
  }
  m.add_tensor("token_embd.weight", {h, rows}, GGML_TYPE_F16, 0.5f);
  // The 600 positions cover both sequence limits in use, 256 and 512.
  m.add_tensor("position_embd.weight", {h, 600}, GGML_TYPE_F16, 0.1f);
  m.add_tensor("token_types.weight", {h, 2}, GGML_TYPE_F16, 0.1f);
  m.add_tensor("token_embd_norm.weight", {h}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("token_embd_norm.bias", {h}, GGML_TYPE_F32, 0.1f);
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    for (const char* w : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
      m.add_tensor(p + w + ".weight", {h, h}, GGML_TYPE_F16, 0.05f);
      m.add_tensor(p + w + ".bias", {h}, GGML_TYPE_F32, 0.05f);
    }
    for (const char* w : {"ln1", "ln2"}) {
      m.add_tensor(p + w + ".weight", {h}, GGML_TYPE_F32, 1.0f);
      m.add_tensor(p + w + ".bias", {h}, GGML_TYPE_F32, 0.05f);
    }
    // Shapes name the input width first, so each bias has the length of its matrix's second
    // dimension: ff going up, h coming down.
    m.add_tensor(p + "ffn_up.weight", {h, ff}, GGML_TYPE_F16, 0.05f);
    m.add_tensor(p + "ffn_up.bias", {ff}, GGML_TYPE_F32, 0.05f);
    m.add_tensor(p + "ffn_down.weight", {ff, h}, GGML_TYPE_F16, 0.05f);
    m.add_tensor(p + "ffn_down.bias", {h}, GGML_TYPE_F32, 0.05f);
  }
  if (arch == "pcs") {
    for (const char* head : {"post", "pre"}) {
      m.add_tensor(std::string(head) + ".0.weight", {h, h}, GGML_TYPE_F16, 0.05f);
      m.add_tensor(std::string(head) + ".1.weight", {h, head == std::string("post") ? 4 : 2}, GGML_TYPE_F16, 0.05f);
    }
    m.add_tensor("sbd.0.weight", {h, h}, GGML_TYPE_F32, 0.05f);
    m.add_tensor("sbd.1.weight", {h, 2}, GGML_TYPE_F32, 0.05f);
    // This head takes h + 1 inputs, 769 at full size, one more than the other heads.
    m.add_tensor("cap.0.weight", {h + 1, h}, GGML_TYPE_F32, 0.05f);
    m.add_tensor("cap.1.weight", {h, 16}, GGML_TYPE_F32, 0.05f);
  } else {
    m.add_tensor("cls.weight", {h, 4}, GGML_TYPE_F16, 0.05f);
    m.add_tensor("cls.bias", {4}, GGML_TYPE_F32, 0.05f);
  }
  if (!m.write(path)) std::abort();
}

void bench_restorers(const brelvo::testkit::TempDir& dir, bool small) {
  // Both widths divide by the 12 heads that write_restorer sets, giving heads of 64 and 8; a width
  // of 64 would not.
  const int64_t h = small ? 96 : 768;
  std::string text;
  const char* words[] = {"so", "we", "went", "to", "the", "market", "and", "then", "home", "again"};
  // Ten words take 45 characters, so 22 rounds give 990 and three more words reach 1,001; the cut
  // to 1,000 drops the last space and leaves 223 words.
  for (size_t i = 0; text.size() < 1000; ++i) text += std::string(words[i % 10]) + " ";
  text.resize(1000);
  const double gf = sgemm_gflops(256, static_cast<int>(h), static_cast<int>(h));
  for (const char* arch : {"fireredpunc", "pcs"}) {
    const bool pcs = std::string(arch) == "pcs";
    const int64_t layers = small ? 2 : (pcs ? 6 : 12);
    const uint32_t max_seq_len = pcs ? 256 : 512;
    const auto path = dir / (std::string(arch) + ".gguf");
    write_restorer(arch, path, h, layers, max_seq_len);
    // Lambdas without captures convert to this plain pointer, which lets both libraries share the
    // warm-up and the timing loop. The context loses its type on the way, so `ctx` and `run` must
    // be set in the same branch.
    char* (*run)(void*, const char*) = nullptr;
    void* ctx = nullptr;
    if (pcs) {
      ctx = pcs_init_from_file(path.c_str(), 4);
      run = [](void* c, const char* t) { return pcs_process(static_cast<pcs_context*>(c), t); };
    } else {
      ctx = fireredpunc_init_from_file(path.c_str(), 4);
      run = [](void* c, const char* t) { return fireredpunc_process(static_cast<fireredpunc_context*>(c), t); };
    }
    if (ctx == nullptr) std::abort();
    // The returned string belongs to the caller and is released with free; this first run is not
    // timed.
    std::free(run(ctx, text.c_str()));
    const int reps = 5;
    const auto t0 = engine_bench::now();
    for (int i = 0; i < reps; ++i) std::free(run(ctx, text.c_str()));
    const double ms = ms_since(t0) / reps;
    // About one token per word piece: the text's 200 or so words, in
    // chunks; per token 2 (4 h^2 + 2 h * 4h) FLOPs per layer.
    const double tokens = 200.0;
    // At full size fireredpunc comes to 33.97 GFLOP and pcs, with half the layers, to 16.99. The
    // attention products and the output heads are left out, which keeps the floor low.
    const double flops = tokens * layers * 2.0 * (4.0 * h * h + 8.0 * h * h);
    std::printf("%s per 1,000 characters (%lld x %lld): %.2f ms; floor %.2f ms (%.2f GFLOP at %.1f GFLOP/s sgemm)\n",
                arch, static_cast<long long>(layers), static_cast<long long>(h), ms, flops / (gf * 1e9) * 1e3,
                flops / 1e9, gf);
    // The void pointer no longer tells which library made it, so the same flag picks the matching
    // free.
    if (pcs) {
      pcs_free(static_cast<pcs_context*>(ctx));
    } else {
      fireredpunc_free(static_cast<fireredpunc_context*>(ctx));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The flag counts just as the first argument; any other first argument, or none, runs the full
  // sizes.
  const bool small = argc > 1 && std::string(argv[1]) == "--small";
  brelvo::testkit::TempDir dir;
  bench_parler(dir, small);
  bench_restorers(dir, small);
  return 0;
}
