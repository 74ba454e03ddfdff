// MOSS-TTS local: missing tensors are named and the context still loads,
// and its codec (fixed stages, weight-norm projections rebuilt to F16, an
// optional encoder that only enables cloning when complete).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "families/moss_tts_local/moss_tts_local_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
namespace codec = orvikasr::moss_tts_local_codec;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Adds one complete stage, with its number and layer count taken from the codec's own row table.
// The number in the tensor name comes from name_number(), not from the position in that table. The
// tiny shapes are enough, because the loads below succeed with them.
void add_stage(GgufModel& m, const char* side, const codec::StageRow& row) {
  const std::string s = std::string(side) + std::to_string(row.name_number()) + ".";
  m.add_tensor(s + "iproj.weight", {4, 4}, GGML_TYPE_F16);
  m.add_tensor(s + "oproj.weight", {4, 4}, GGML_TYPE_F16);
  for (int32_t l = 0; l < row.layers(); ++l) {
    // For side "codec.dec.", stage 2 and layer 0 this gives "codec.dec.2.l.0.", the start of a
    // name that a later case drops.
    const std::string p = s + "l." + std::to_string(l) + ".";
    for (const char* n : {"norm1.weight", "norm1.bias", "norm2.weight", "norm2.bias", "attn_in.weight",
                          "attn_out.weight", "ffn1.weight", "ffn2.weight", "ls1.scale", "ls2.scale"}) {
      m.add_tensor(p + n, {4});
    }
  }
}

// Stores a projection in weight-norm form: wp0 has one magnitude per output row, wp1 holds the
// rows themselves, each n_in long, and the bias has one value per output. The prefix must end in a
// dot, since the names are appended directly.
void add_group(GgufModel& m, const std::string& prefix, int64_t n_in, int64_t n_out) {
  m.add_tensor(prefix + "wp0", {n_out});
  m.add_tensor(prefix + "wp1", {n_in, n_out}, GGML_TYPE_F16);
  m.add_tensor(prefix + "bias", {n_out});
}

// A call such as qp(5, "iproj.") gives "codec.quant.q.5.iproj.", and add_group then adds "wp0".
// The cases below spell these names out, so a change here has to be made there too.
std::string qp(int k, const char* what) { return "codec.quant.q." + std::to_string(k) + "." + what; }

// The codebooks, output projections and decoder stages are always written. The flag adds the
// encoder stages and the input projections, which run the other way: 768 to 512 for the whole
// quantizer, then 512 to 8 for each codebook, against 8 to 512 and 512 to 768 on the output side.
GgufModel codec_model(bool encoder) {
  GgufModel m("moss-tts-local-codec");
  for (int k = 0; k < codec::kCodebooks; ++k) {
    m.add_tensor(qp(k, "codebook"), {8, 4});
    add_group(m, qp(k, "oproj."), 8, 512);
  }
  add_group(m, "codec.quant.oproj.", 512, 768);
  for (const auto& r : codec::kDecoderRows) add_stage(m, "codec.dec.", r);
  if (encoder) {
    for (const auto& r : codec::kEncoderRows) add_stage(m, "codec.enc.", r);
    for (int k = 0; k < codec::kCodebooks; ++k) add_group(m, qp(k, "iproj."), 512, 8);
    add_group(m, "codec.quant.iproj.", 768, 512);
  }
  return m;
}

// Owns a codec and the CPU backend it was loaded with. The destructor body runs before the members
// are destroyed, so the codec is freed while its backend still exists.
struct Opened {
  codec::Codec* c = nullptr;
  std::string err;
  ggml_backend_ptr cpu{ggml_backend_cpu_init()};
  ~Opened() { codec::free(c); }
  void open(const fs::path& p, const GgufModel& m, int32_t verbosity) {
    ASSERT_TRUE(m.write(p));
    testing::internal::CaptureStderr();
    c = codec::load(p.string().c_str(), cpu.get(), nullptr, verbosity);
    err = testing::internal::GetCapturedStderr();
  }
};

bool has(const std::string& err, const char* s) { return err.find(s) != std::string::npos; }

TEST(MossLocalCodec, DecodeOnlyAndFullFilesLoadWithTheirLines) {
  TempDir dir;
  {
    Opened o;
    o.open(dir / "d.gguf", codec_model(false), 1);
    ASSERT_NE(o.c, nullptr) << o.err;
    EXPECT_FALSE(o.c->encoder_available);
    // The decode-only notice must be missing at verbosity 1, while the "loaded" line is already
    // there. The next block opens the same model at verbosity 2 and expects the notice.
    EXPECT_FALSE(has(o.err, "decode-only")) << "needs verbosity 2";
    EXPECT_TRUE(has(o.err, "moss_tts_local_codec: loaded ")) << o.err;
    // The first decoder stage has 32 layers, so its layer names run from l.0 to l.31.
    EXPECT_EQ(o.c->dec[0].layers.size(), 32u);
  }
  {
    Opened o;
    o.open(dir / "d2.gguf", codec_model(false), 2);
    EXPECT_TRUE(has(o.err, "moss_tts_local_codec: decode-only GGUF (no encoder) — cloning unavailable"));
  }
  {
    Opened o;
    o.open(dir / "f.gguf", codec_model(true), 1);
    ASSERT_NE(o.c, nullptr) << o.err;
    EXPECT_TRUE(o.c->encoder_available);
    EXPECT_TRUE(has(o.err, "encoder present — voice cloning available"));
  }
}

TEST(MossLocalCodec, EncoderProblemsDisableCloningDecoderProblemsFailTheLoad) {
  // Describes one broken file and its outcome. loads and encoder_available are separate, as a
  // codec can load with cloning switched off. A null line means that no message is checked for
  // that case.
  struct Case {
    const char* what;
    bool encoder;
    void (*edit)(GgufModel&);
    bool loads;
    bool encoder_available;
    const char* line;
  };
  // A broken encoder costs only cloning. On the decoder side the outcome depends on the tensor: a
  // missing norm2 is named and the load goes on, while a missing ls1, a missing codebook or a wp0
  // with 511 values where 512 are needed makes the load fail.
  const Case cases[] = {
      {"an encoder layer without ls1", true, [](GgufModel& m) { m.drop_tensor("codec.enc.3.l.4.ls1.scale"); }, true,
       false, "encoder tensors present but incomplete — voice cloning disabled"},
      {"no enc.7 input projection", true, [](GgufModel& m) { m.drop_tensor("codec.enc.7.iproj.weight"); }, true, false,
       nullptr},
      {"an encoder wp0 of the wrong count", true,
       [](GgufModel& m) { m.reshape_tensor("codec.quant.q.5.iproj.wp0", {7}); }, true, false,
       "encoder tensors present but incomplete"},
      {"a decoder wp0 of the wrong count", false,
       [](GgufModel& m) { m.reshape_tensor("codec.quant.q.5.oproj.wp0", {511}); }, false, false,
       "moss_tts_local_codec: weight-norm reconstruction failed"},
      {"a decoder layer without norm2", false, [](GgufModel& m) { m.drop_tensor("codec.dec.2.l.0.norm2.weight"); },
       true, false, "moss_tts_local_codec: missing tensor codec.dec.2.l.0.norm2.weight"},
      {"a decoder layer without ls1", false, [](GgufModel& m) { m.drop_tensor("codec.dec.0.l.31.ls1.scale"); }, false,
       false, "moss_tts_local_codec: missing decoder tensors"},
      {"a codebook missing", false, [](GgufModel& m) { m.drop_tensor("codec.quant.q.11.codebook"); }, false, false,
       "missing tensor codec.quant.q.11.codebook"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = codec_model(c.encoder);
    c.edit(m);
    Opened o;
    // Verbosity is 0, so the expected lines are ones that must be printed even at the quietest
    // setting used here.
    o.open(dir / "m.gguf", m, 0);
    EXPECT_EQ(o.c != nullptr, c.loads) << c.what << "\n" << o.err;
    // For the refused files c is null and has no encoder flag to read.
    if (o.c != nullptr) {
      EXPECT_EQ(o.c->encoder_available, c.encoder_available) << c.what;
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(has(o.err, c.line)) << c.what << "\n" << o.err;
    }
    // This picks the case by its label, so renaming that label in the table without changing this
    // line would stop the check from running.
    if (std::string(c.what) == "no enc.7 input projection") {
      // Just one tensor of stage enc.7 is gone, yet the first encoder stage has no layers either,
      // so the encoder isn't left half bound.
      EXPECT_TRUE(o.c->enc[0].layers.empty()) << "no encoder stage is bound";
    }
  }
}

TEST(MossLocalCodec, RebuildKeepsAZeroRowAtZeroAndAShortBiasFillsItsOwnCount) {
  TempDir dir;
  GgufModel m("t");
  // Four rows of eight values, all 0.5 except row 1, which covers indexes 8 to 15. That row has
  // norm 0 but magnitude 3, so a plain division by the norm would give NaN, and the result must be
  // 0 instead.
  std::vector<float> v(8 * 4, 0.5f);
  for (int i = 0; i < 8; ++i) v[static_cast<size_t>(8 + i)] = 0.0f;  // row 1 all zero
  m.add_tensor("p.wp0", {4}, GGML_TYPE_F32, std::vector<float>{2.0f, 3.0f, -1.0f, 0.5f});
  m.add_tensor("p.wp1", {8, 4}, GGML_TYPE_F16, v);
  // The file has two bias values for four outputs. The missing two must come out as 0 and not as
  // whatever the buffer held.
  m.add_tensor("p.bias", {2}, GGML_TYPE_F32, std::vector<float>{0.25f, -0.75f});
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  ggml_backend_ptr cpu(ggml_backend_cpu_init());
  orvikasr::core_gguf::WeightLoad wl;
  ASSERT_TRUE(orvikasr::core_gguf::load_weights((dir / "m.gguf").string().c_str(), cpu.get(), "t", wl));
  // The context has room for the records of exactly two tensors and, with no_alloc set to true,
  // none for their data. A third tensor would need a larger size here.
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  codec::Projection dst{ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 8, 4),
                        ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 4)};
  // This gives both target tensors their memory, so it has to come before the rebuild writes to
  // them. buf must also stay alive until the values have been read back.
  ggml_backend_buffer_ptr buf(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu.get()));
  ASSERT_TRUE(orvikasr::core_audio_stream_lm::rebuild_projection(wl.tensors, "p.", 8, 4, dst, "t"));
  std::vector<ggml_fp16_t> w(32);
  std::vector<ggml_fp16_t> b(4);
  ggml_backend_tensor_get(dst.w, w.data(), 0, w.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_get(dst.b, b.data(), 0, b.size() * sizeof(ggml_fp16_t));
  // The same magnitudes as in p.wp0. Row 0 becomes 2 / sqrt(8), about 0.707, and row 2 keeps its
  // minus sign at about -0.354.
  const float g[4] = {2.0f, 3.0f, -1.0f, 0.5f};
  for (int r = 0; r < 4; ++r) {
    // Each non-zero row is eight 0.5 values: norm sqrt(2), so g / sqrt(8).
    const float want = r == 1 ? 0.0f : g[r] / std::sqrt(8.0f);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(ggml_fp16_to_fp32(w[static_cast<size_t>(r * 8 + i)]), want, 1e-3f);
  }
  const float want_b[4] = {0.25f, -0.75f, 0.0f, 0.0f};
  // Exact comparison works because 0.25, -0.75 and 0 have exact F16 values. The weights above are
  // irrational numbers and need a tolerance.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ggml_fp16_to_fp32(b[static_cast<size_t>(i)]), want_b[i]) << i;
  // Asking for five outputs when wp0 holds four must return false, and so must a prefix with no
  // tensors in the file.
  EXPECT_FALSE(orvikasr::core_audio_stream_lm::rebuild_projection(wl.tensors, "p.", 8, 5, dst, "t"))
      << "wp0 of the wrong count";
  EXPECT_FALSE(orvikasr::core_audio_stream_lm::rebuild_projection(wl.tensors, "absent.", 8, 4, dst, "t"));
}

// Builds a complete small model with two language model blocks, one local block and two codebooks.
// The metadata counts match the tensors, so each test can break one thing at a time.
GgufModel local_model() {
  GgufModel m("moss-tts-local");
  m.set_u32("moss_tts_local.llm.num_layers", 2).set_u32("moss_tts_local.local.num_layers", 1).set_u32("moss.n_vq", 2);
  m.add_tensor("llm.embed.weight", {16, 8}, GGML_TYPE_F16).add_tensor("llm.lm_head.weight", {16, 8}, GGML_TYPE_F16);
  m.add_tensor("llm.final_norm.weight", {16});
  // One loop writes both the language model blocks and the audio embeddings and heads, which works
  // because both counts are 2. If either count changes, the loop has to be split.
  for (int i = 0; i < 2; ++i) {
    const std::string p = "llm.blk." + std::to_string(i) + ".";
    for (const char* n : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.o.weight", "ffn.gate.weight",
                          "ffn.up.weight", "ffn.down.weight"}) {
      m.add_tensor(p + n, {16, 8}, GGML_TYPE_F16);
    }
    for (const char* n : {"attn_norm.weight", "attn.q_norm.weight", "attn.k_norm.weight", "ffn_norm.weight"}) {
      m.add_tensor(p + n, {16});
    }
    m.add_tensor("moss.audio_embed." + std::to_string(i) + ".weight", {16, 8}, GGML_TYPE_F16);
    m.add_tensor("moss.audio_head." + std::to_string(i) + ".weight", {16, 8}, GGML_TYPE_F16);
  }
  for (const char* n : {"attn.qkv.weight", "attn.o.weight", "ffn.in.weight", "ffn.out.weight"}) {
    m.add_tensor(std::string("local.blk.0.") + n, {16, 8}, GGML_TYPE_F16);
  }
  for (const char* n : {"attn_norm.weight", "attn_norm.bias", "attn.qkv.bias", "attn.o.bias", "ffn_norm.weight",
                        "ffn_norm.bias", "ffn.in.bias", "ffn.out.bias"}) {
    m.add_tensor(std::string("local.blk.0.") + n, {16});
  }
  m.add_tensor("local.final_norm.weight", {16}).add_tensor("local.final_norm.bias", {16});
  m.add_tensor("moss.local_text_head.weight", {16, 8}, GGML_TYPE_F16);
  return m;
}

TEST(MossLocal, MissingTensorsAreNamedAndTheContextStillLoadsOnTwoCpuBackends) {
  TempDir dir;
  GgufModel m = local_model();
  // Both are required weights, but neither stops the load: they are named in stderr even at
  // verbosity 0 and their pointers stay null. The embedding is still in the file and must not
  // stand in for the missing lm_head.
  m.drop_tensor("llm.lm_head.weight").drop_tensor("llm.blk.1.ffn.up.weight");
  m.set_str_array("tokenizer.ggml.tokens", {"a", "b", "a"});
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  moss_tts_local_context_params p = moss_tts_local_context_default_params();
  EXPECT_TRUE(p.use_gpu);
  p.use_gpu = false;
  p.n_threads = 0;
  p.verbosity = 0;
  testing::internal::CaptureStderr();
  moss_tts_local_context* ctx = moss_tts_local_init_from_file((dir / "m.gguf").string().c_str(), p);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr) << err;
  EXPECT_TRUE(has(err, "moss_tts_local: required tensor 'llm.lm_head.weight' not found in GGUF")) << err;
  EXPECT_TRUE(has(err, "llm.blk.1.ffn.up.weight")) << err;
  EXPECT_EQ(ctx->g.lm_head, nullptr) << "never tied to the embedding";
  EXPECT_EQ(ctx->llm[1].up, nullptr);
  // With use_gpu off, the main backend is still a separate object from frame.cpu, unlike in the
  // vocoder, where both are the same pointer.
  EXPECT_NE(ctx->frame.main, ctx->frame.cpu.get());
  // A thread count of 0 was requested and is replaced by 4.
  EXPECT_EQ(ctx->frame.n_threads, 4);
  EXPECT_EQ(ctx->hp.tokens.size(), 3u);
  // "a" is listed at 0 and 2 and the later index wins, while the token list keeps all three
  // entries.
  EXPECT_EQ(ctx->token_ids.at("a"), 2);
  EXPECT_EQ(ctx->codebooks.size(), 2u);

  // The codec setter: 1 / 0, the earlier codec released before the next load.
  ASSERT_TRUE(codec_model(false).write(dir / "codec.gguf"));
  testing::internal::CaptureStderr();
  // This setter returns 1 for success and 0 for failure, so its 0 means the opposite of the 0 from
  // orvikasr_session_set_codec_path.
  EXPECT_EQ(moss_tts_local_set_codec_path(ctx, (dir / "codec.gguf").string().c_str()), 1);
  EXPECT_TRUE(ctx->codec_loaded);
  EXPECT_EQ(moss_tts_local_set_codec_path(ctx, (dir / "missing.gguf").string().c_str()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ctx->codec_loaded);
  EXPECT_EQ(ctx->codec, nullptr);
  // The failed path is still stored, so codec_path alone doesn't show that a codec is present;
  // codec_loaded and codec do.
  EXPECT_EQ(ctx->codec_path, (dir / "missing.gguf").string());
  EXPECT_EQ(moss_tts_local_set_codec_path(ctx, nullptr), 0);
  moss_tts_local_free(ctx);
  moss_tts_local_free(nullptr);
}

TEST(MossLocal, ZeroCodebooksAndZeroLocalLayersStillLookUpTheFinalNorm) {
  TempDir dir;
  GgufModel m = local_model();
  // Only the two counts change. The codebook and local block tensors are still in the file, and
  // with counts of 0 they must be left unbound, while the local final norm, which belongs to no
  // block, is still found.
  m.set_u32("moss.n_vq", 0).set_u32("moss_tts_local.local.num_layers", 0);
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  moss_tts_local_context_params p = moss_tts_local_context_default_params();
  p.verbosity = 0;
  testing::internal::CaptureStderr();
  moss_tts_local_context* ctx = moss_tts_local_init_from_file((dir / "m.gguf").string().c_str(), p);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(ctx->codebooks.empty());
  EXPECT_TRUE(ctx->local.empty());
  EXPECT_NE(ctx->g.local_final_norm_w, nullptr);
  moss_tts_local_free(ctx);
}

TEST(MossLocal, TheSessionOpensItUnderBothNamesAndTurnsTheCodecResult) {
  TempDir dir;
  ASSERT_TRUE(local_model().write(dir / "m.gguf"));
  ASSERT_TRUE(codec_model(false).write(dir / "codec.gguf"));
  // Both spellings of the name must open the same file. The session turns the setter's 1 and 0
  // into 0 and -1, the convention its other codecs follow.
  for (const char* name : {"moss-tts-local", "moss_tts_local"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "codec.gguf").string().c_str()), 0);
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "missing.gguf").string().c_str()), -1);
    orvikasr_session_close(s);
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
