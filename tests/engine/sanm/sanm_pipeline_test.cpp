// Paraformer and SenseVoice from audio to text through the session, on
// files whose every weight is random (decoder and CTC layer included),
// against a numpy pass of the whole recogniser (reference_pipeline.py):
// filterbank, stacking, CMVN, encoder, CIF and decoder or CTC, greedy rule
// and text. The texts must agree wherever the reference's margins exceed
// what single precision can move: every position's winning logit leads its
// runner-up by more than 1e-3 of the largest logit (f32 rounding through
// these few layers stays near 1e-5 of it), and the integrate-and-fire sum
// stays more than 1e-4 from each threshold it meets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orvikasr.h"
#include "sanm_models.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

bool pipeline_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Uniform values in [lo, hi] from the writer's own generator.
class Draw {
 public:
  explicit Draw(uint32_t seed) : rng_(seed) {}
  std::vector<float> operator()(size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng_);
    return v;
  }

 private:
  std::mt19937 rng_;
};

// Random weights whose products keep unit-sized activations: a matrix of
// `in` inputs draws from +-sqrt(3 / in), norms scale by 0.8 .. 1.2.
struct Writer {
  GgufModel& m;
  Draw draw;
  void mat(const std::string& name, int64_t in, int64_t out) {
    const float s = std::sqrt(3.0f / static_cast<float>(in));
    m.add_tensor(name, {in, out}, GGML_TYPE_F32, draw(static_cast<size_t>(in * out), -s, s));
  }
  void vec(const std::string& name, int64_t n, float lo = -0.2f, float hi = 0.2f) {
    m.add_tensor(name, {n}, GGML_TYPE_F32, draw(static_cast<size_t>(n), lo, hi));
  }
  void norm(const std::string& name, int64_t n) {
    vec(name + ".w", n, 0.8f, 1.2f);
    vec(name + ".b", n);
  }
  void fsmn(const std::string& name, int64_t kernel, int64_t d) {
    m.add_tensor(name, {kernel, 1, d}, GGML_TYPE_F32, draw(static_cast<size_t>(kernel * d), -0.5f, 0.5f));
  }
  void sanm_block(const std::string& p, int64_t in, int64_t d, int64_t ffn, int64_t kernel) {
    norm(p + "norm1", in);
    norm(p + "norm2", d);
    mat(p + "attn.qkv.w", in, 3 * d);
    vec(p + "attn.qkv.b", 3 * d);
    mat(p + "attn.out.w", d, d);
    vec(p + "attn.out.b", d);
    fsmn(p + "attn.fsmn.w", kernel, d);
    mat(p + "ffn.l1.w", d, ffn);
    vec(p + "ffn.l1.b", ffn);
    mat(p + "ffn.l2.w", ffn, d);
    vec(p + "ffn.l2.b", d);
  }
  // CMVN near what the filterbank of this noise gives: log energies about 12.
  void cmvn(const std::string& prefix, int64_t d) {
    vec(prefix + "cmvn_shift", d, -13.0f, -11.0f);
    vec(prefix + "cmvn_scale", d, 0.2f, 0.4f);
  }
};

// d_model 32 in two heads of 16, so flash attention takes the fused kernel.
constexpr int64_t kD = 32, kHeads = 2, kFfn = 48, kKernel = 5;

GgufModel random_paraformer(uint32_t seed) {
  GgufModel m("paraformer", seed);
  Writer w{m, Draw(seed)};
  const int64_t n_mels = 80, d_lfr = n_mels * 7;
  std::vector<std::string> vocab = {"<blank>", "<s>", "</s>"};
  for (const char* p : {"ab@@", "ok", "c", "de", "7", "x@@", "yo", "zu", "9", "\xE4\xBD\xA0", "\xE5\xA5\xBD", "q@@",
                        "mi", "ra", "te@@", "s", "3", "na", "lu"}) {
    vocab.push_back(p);
  }
  vocab.push_back("<unk>");
  const int64_t V = static_cast<int64_t>(vocab.size());
  m.set_u32("paraformer.d_model", kD).set_u32("paraformer.n_heads", kHeads).set_u32("paraformer.n_enc_blocks0", 1);
  m.set_u32("paraformer.n_enc_blocks", 2).set_u32("paraformer.sanm_kernel", kKernel);
  m.set_u32("paraformer.n_dec_blocks", 2).set_u32("paraformer.vocab_size", static_cast<uint32_t>(V));
  m.set_u32("paraformer.lfr_m", 7).set_u32("paraformer.lfr_n", 6).set_str_array("tokenizer.tokens", vocab);
  w.cmvn("paraformer.", d_lfr);
  w.sanm_block("paraformer.enc0.blk.0.", d_lfr, kD, kFfn, kKernel);
  for (int i = 0; i < 2; ++i) w.sanm_block("paraformer.enc.blk." + std::to_string(i) + ".", kD, kD, kFfn, kKernel);
  w.norm("paraformer.enc.after_norm", kD);
  m.add_tensor("paraformer.cif.conv.w", {3, kD, kD}, GGML_TYPE_F32,
               w.draw(static_cast<size_t>(3 * kD * kD), -0.1f, 0.1f));
  w.vec("paraformer.cif.conv.b", kD);
  w.vec("paraformer.cif.out.w", kD, -0.6f, 0.6f);
  m.add_tensor("paraformer.cif.out.b", {1}, GGML_TYPE_F32, std::vector<float>{-0.3f});
  for (int i = 0; i < 2; ++i) {
    const std::string p = "paraformer.dec.blk." + std::to_string(i) + ".";
    w.norm(p + "norm1", kD);
    w.mat(p + "ffn.l1.w", kD, kFfn);
    w.vec(p + "ffn.l1.b", kFfn);
    w.norm(p + "ffn.norm", kFfn);
    w.mat(p + "ffn.l2.w", kFfn, kD);
    w.norm(p + "norm2", kD);
    w.fsmn(p + "fsmn.w", 3, kD);  // its own width, not the encoder's
    w.norm(p + "norm3", kD);
    w.mat(p + "cross.q.w", kD, kD);
    w.vec(p + "cross.q.b", kD);
    w.mat(p + "cross.kv.w", kD, 2 * kD);
    w.vec(p + "cross.kv.b", 2 * kD);
    w.mat(p + "cross.out.w", kD, kD);
    w.vec(p + "cross.out.b", kD);
  }
  w.norm("paraformer.dec.post.norm1", kD);
  w.mat("paraformer.dec.post.ffn.l1.w", kD, kFfn);
  w.vec("paraformer.dec.post.ffn.l1.b", kFfn);
  w.norm("paraformer.dec.post.ffn.norm", kFfn);
  w.mat("paraformer.dec.post.ffn.l2.w", kFfn, kD);
  w.norm("paraformer.dec.after_norm", kD);
  // Larger output weights spread the logits, so the greedy choice has room.
  m.add_tensor("paraformer.dec.output.w", {kD, V}, GGML_TYPE_F32, w.draw(static_cast<size_t>(kD * V), -1.0f, 1.0f));
  w.vec("paraformer.dec.output.b", V, -0.5f, 0.5f);
  return m;
}

GgufModel random_sensevoice(uint32_t seed) {
  GgufModel m("sensevoice", seed);
  Writer w{m, Draw(seed)};
  const int64_t n_mels = 40, lfr_m = 5, d_lfr = n_mels * lfr_m, rows = 16;
  std::vector<std::string> vocab = {"<blank>"};
  for (int32_t r = 0; r < rows; ++r) vocab.push_back(sanm_test::sensevoice_tag(r));
  for (const char* p : {"\xE2\x96\x81hi", "\xE2\x96\x81the", "re", "\xE2\x96\x81", "s", "\xE2\x96\x81go", "ing", "7",
                        "\xE4\xBD\xA0", "ab", "\xE2\x96\x81on"}) {
    vocab.push_back(p);
  }
  const int64_t V = static_cast<int64_t>(vocab.size());
  m.set_u32("sensevoice.n_mels", static_cast<uint32_t>(n_mels)).set_u32("sensevoice.lfr_m", lfr_m);
  m.set_u32("sensevoice.lfr_n", 3).set_u32("sensevoice.d_model", kD).set_u32("sensevoice.n_heads", kHeads);
  m.set_u32("sensevoice.n_blocks_base", 2).set_u32("sensevoice.n_blocks_tp", 1);
  m.set_u32("sensevoice.sanm_kernel", kKernel).set_u32("sensevoice.vocab_size", static_cast<uint32_t>(V));
  m.set_u32("sensevoice.blank_id", 0).set_str_array("tokenizer.ggml.tokens", vocab);
  w.cmvn("sensevoice.", d_lfr);
  w.sanm_block("sensevoice.enc.blk.0.", d_lfr, kD, kFfn, kKernel);
  for (int i = 1; i < 3; ++i) w.sanm_block("sensevoice.enc.blk." + std::to_string(i) + ".", kD, kD, kFfn, kKernel);
  w.norm("sensevoice.enc.after_norm", kD);
  w.norm("sensevoice.enc.tp_norm", kD);
  // Query rows at the features' scale after CMVN.
  m.add_tensor("sensevoice.query_embed.w", {d_lfr, rows}, GGML_TYPE_F32,
               w.draw(static_cast<size_t>(d_lfr * rows), -1.0f, 1.0f));
  m.add_tensor("sensevoice.ctc.w", {kD, V}, GGML_TYPE_F32, w.draw(static_cast<size_t>(kD * V), -1.0f, 1.0f));
  w.vec("sensevoice.ctc.b", V, -0.5f, 0.5f);
  return m;
}

struct Reference {
  std::string text;
  double gap = 0.0, scale = 0.0, cif = 1.0;
};

// Runs the numpy pass; false with the command's failure recorded.
bool reference(const std::string& args, const std::filesystem::path& out, Reference& r) {
  const std::string cmd = "/usr/bin/python3 '" SANM_TEST_DIR "/reference_pipeline.py' " + args + " '" + out.string() +
                          "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "the reference failed: " << cmd;
    return false;
  }
  std::ifstream f(out);
  std::getline(f, r.text);
  std::string word;
  f >> word >> r.gap >> r.scale;
  if (f >> word) f >> r.cif;
  return true;
}

std::string session_text(const std::filesystem::path& model, const char* backend, const std::vector<float>& pcm) {
  const orvikasr_session_params p{2, 2, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(model.c_str(), backend, &p);
  if (s == nullptr) {
    ADD_FAILURE() << "the session did not open " << model;
    return {};
  }
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  std::string text;
  if (r != nullptr && orvikasr_session_result_n_segments(r) == 1) {
    text = orvikasr_session_result_segment_text(r, 0);
  } else {
    ADD_FAILURE() << "no single segment";
  }
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
  return text;
}

void write_pcm(const std::filesystem::path& p, const std::vector<float>& v) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

struct PipelineCase {
  const char* backend;
  GgufModel (*model)(uint32_t);
  uint32_t seed;
  size_t samples;
};

class SanmPipeline : public testing::TestWithParam<PipelineCase> {};

TEST_P(SanmPipeline, AudioToTextMatchesTheNumpyPass) {
  if (!pipeline_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  const PipelineCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(c.model(c.seed).write(dir / "m.gguf"));
  const std::vector<float> pcm = sanm_test::noise(c.samples, c.seed, 0.3f);
  write_pcm(dir / "pcm.f32", pcm);
  Reference ref;
  const std::string args = std::string(c.backend) + " '" + (dir / "m.gguf").string() + "' '" +
                           (dir / "pcm.f32").string() + "'" + (std::string(c.backend) == "sensevoice" ? " auto" : "");
  ASSERT_TRUE(reference(args, dir / "ref.txt", ref));
  // A seed whose margins are too thin says nothing: pick another one.
  ASSERT_GT(ref.gap, 1e-3 * ref.scale) << "the reference's closest logits are too close to decide";
  ASSERT_GT(ref.cif, 1e-4) << "the reference's firing sum comes too close to a threshold";
  ASSERT_FALSE(ref.text.empty());
  EXPECT_EQ(session_text(dir / "m.gguf", c.backend, pcm), ref.text);
}

INSTANTIATE_TEST_SUITE_P(Families, SanmPipeline,
                         testing::Values(PipelineCase{"paraformer", random_paraformer, 31, 24000},
                                         PipelineCase{"paraformer", random_paraformer, 32, 16400},
                                         PipelineCase{"sensevoice", random_sensevoice, 45, 20000},
                                         PipelineCase{"sensevoice", random_sensevoice, 42, 12000}),
                         [](const testing::TestParamInfo<PipelineCase>& i) {
                           return std::string(i.param.backend) + "_seed" + std::to_string(i.param.seed);
                         });

}  // namespace
