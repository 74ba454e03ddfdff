// MOSS TTS: missing model tensors are named and the context still loads,
// and its codec (four fixed decoder and encoder stages, weight-norm
// projections rebuilt to F16, unit-length codebooks, an encoder side that is
// prepared only when the file has all of it).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "families/moss_tts/moss_tts_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace moss_tts_test {

namespace fs = std::filesystem;
namespace mcodec = orvikasr::moss_tts_codec;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Builds small synthetic GGUF files and checks what the codec loader, the context and the session
// make of them, without running any audio. The helpers add tensors under the names the loader
// looks up, so a test takes a complete model, edits it, writes it to a temporary folder and opens
// it with stderr captured. Loads are judged by the returned pointer, the readiness flag and the
// printed lines together. The module numbers in tensor names differ from the indices of the loaded
// stage arrays: module 4 of the decoder is dec[2].
void add_stage(GgufModel& m, const char* side, const mcodec::StageRow& row) {
  const std::string s = std::string(side) + std::to_string(row.module) + ".";
  if (row.in_dim != row.d_model) m.add_tensor(s + "iproj.weight", {4, 4}, GGML_TYPE_F16);
  if (row.d_model != row.out_dim) m.add_tensor(s + "oproj.weight", {4, 4}, GGML_TYPE_F16);
  for (int32_t l = 0; l < row.n_layers; ++l) {
    const std::string p = s + "tr.l." + std::to_string(l) + ".";
    for (const char* n : {"norm1.weight", "norm1.bias", "norm2.weight", "norm2.bias", "attn.inp.0.weight",
                          "attn.outp.0.weight", "linear1.weight", "linear2.weight", "layer_scale_1.scale",
                          "layer_scale_2.scale"}) {
      // Four values are enough here, as these tests look at which stage tensors are found and
      // never run a stage.
      m.add_tensor(p + n, {4});
    }
  }
}

// A weight-norm projection is stored in two parts: wp0 has one magnitude per output and wp1 one
// direction row per output. For 8 inputs and 512 outputs that is 512 magnitudes and a matrix of
// 512 rows of 8, the count the loader checks when it rebuilds the weight.
void add_projection(GgufModel& m, const std::string& prefix, int64_t n_in, int64_t n_out) {
  m.add_tensor(prefix + "wp0", {n_out});
  m.add_tensor(prefix + "wp1", {n_in, n_out}, GGML_TYPE_F16);
  m.add_tensor(prefix + "bias", {n_out});
}

// For example qp(5, "iproj.wp0") gives moss.codec.quantizer.q.5.iproj.wp0.
std::string qp(int k, const char* what) { return "moss.codec.quantizer.q." + std::to_string(k) + "." + what; }

// Codebook k: row r is (r + 1) * (1, 2, ..., 8), but row 3 is all zeros.
std::vector<float> codebook_values(int rows, int width) {
  std::vector<float> v(static_cast<size_t>(rows * width));
  for (int r = 0; r < rows; ++r) {
    // The nonzero rows differ only in length, so scaling to unit length turns them all into the
    // same row. The zero row has no direction, and dividing by its length would give NaN.
    for (int i = 0; i < width; ++i) v[static_cast<size_t>(r * width + i)] = r == 3 ? 0.0f : (r + 1.0f) * (i + 1.0f);
  }
  return v;
}

// The decoder side is always complete. The flag adds the encoder stages and the input projections,
// which together decide whether the loaded codec is encoder-ready.
GgufModel codec_model(bool encoder) {
  GgufModel m("moss-tts-codec");
  for (int k = 0; k < mcodec::kCodebooks; ++k) {
    // GGUF shapes put the fastest dimension first, so {8, 1024} is 1024 rows of 8, matching the r
    // * width + i layout of the values.
    m.add_tensor(qp(k, "codebook.weight"), {8, 1024}, GGML_TYPE_F32, codebook_values(1024, 8));
    add_projection(m, qp(k, "oproj."), 8, 512);
  }
  add_projection(m, "moss.codec.quantizer.oproj.", 512, 768);
  for (const auto& r : mcodec::kDecoderRows) add_stage(m, "moss.codec.dec.", r);
  if (encoder) {
    for (const auto& r : mcodec::kEncoderRows) add_stage(m, "moss.codec.enc.", r);
    // The input side mirrors the output side with the widths swapped: 512 down to 8 for each
    // codebook, and 768 down to 512 for the shared projection below.
    for (int k = 0; k < mcodec::kCodebooks; ++k) add_projection(m, qp(k, "iproj."), 512, 8);
    add_projection(m, "moss.codec.quantizer.iproj.", 768, 512);
  }
  return m;
}

// Owns one codec load and what it printed. The destructor body runs before the members are
// destroyed, so the codec is freed while its backend is still alive.
struct Opened {
  mcodec::Codec* c = nullptr;
  std::string err;
  ggml_backend_ptr cpu{ggml_backend_cpu_init()};
  ~Opened() { mcodec::free(c); }
  void open(const fs::path& p, const GgufModel& m, int32_t verbosity) {
    // A failed assertion returns from open only and not from the calling test, so c stays null and
    // callers check it themselves.
    ASSERT_TRUE(m.write(p));
    testing::internal::CaptureStderr();
    c = mcodec::load(p.string().c_str(), cpu.get(), nullptr, verbosity);
    err = testing::internal::GetCapturedStderr();
  }
};

bool has(const std::string& err, const char* s) { return err.find(s) != std::string::npos; }

// Counts occurrences, moving on by one character after each hit. It lets a test tell a message
// printed once from one repeated.
size_t count(const std::string& err, const std::string& s) {
  size_t n = 0;
  for (size_t at = err.find(s); at != std::string::npos; at = err.find(s, at + 1)) ++n;
  return n;
}

constexpr const char* kNoEncoderLine =
    "moss_tts_codec: encoder tensors absent/incomplete — voice cloning disabled\n";

TEST(MossCodec, DecodeOnlyAndFullFilesLoadWithTheirLines) {
  TempDir dir;
  {
    Opened o;
    o.open(dir / "d.gguf", codec_model(false), 1);
    ASSERT_NE(o.c, nullptr) << o.err;
    EXPECT_FALSE(o.c->encoder_ready);
    EXPECT_TRUE(has(o.err, kNoEncoderLine)) << o.err;
    EXPECT_TRUE(has(o.err, "moss_tts_codec: loaded ")) << o.err;
    // The layer count comes from the stage table, as add_stage writes as many layers as the row
    // names.
    EXPECT_EQ(o.c->dec[0].layers.size(), 32u);
    EXPECT_EQ(o.c->dec[0].oproj, nullptr) << "d_model equals out_dim: no projection looked up";
    EXPECT_NE(o.c->dec[3].oproj, nullptr);
  }
  {
    Opened o;
    o.open(dir / "d0.gguf", codec_model(false), 0);
    ASSERT_NE(o.c, nullptr);
    EXPECT_EQ(o.err, "") << "verbosity 0 prints nothing";
  }
  {
    Opened o;
    o.open(dir / "f.gguf", codec_model(true), 1);
    ASSERT_NE(o.c, nullptr) << o.err;
    EXPECT_TRUE(o.c->encoder_ready);
    EXPECT_FALSE(has(o.err, "voice cloning disabled"));
    EXPECT_EQ(o.c->enc[3].layers.size(), 32u);
    // Unit-length rows, the zero row kept at zero.
    std::vector<ggml_fp16_t> h(8 * 1024);
    // The codebook is read back through the backend as raw F16 values, 8 * 1024 of them. The last
    // codebook is used, so the loop over all of them must have run to its end.
    ggml_backend_tensor_get(o.c->unit_codebooks[7], h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    // The squares of 1 to 8 add up to 204. The last value of a unit row is therefore 8 / 14.283,
    // about 0.560, whatever the row's original scale.
    const float norm8 = std::sqrt(204.0f);  // |(1..8)|
    // The first row, the zero row and the last row, whose stored values are 1024 times those of
    // the first.
    for (int r : {0, 3, 1023}) {
      for (int i = 0; i < 8; ++i) {
        const float want = r == 3 ? 0.0f : (i + 1.0f) / norm8;
        EXPECT_NEAR(ggml_fp16_to_fp32(h[static_cast<size_t>(r * 8 + i)]), want, 1e-3f) << r << "," << i;
      }
    }
  }
}

TEST(MossCodec, EncoderProblemsDisableCloningDecoderProblemsFailTheLoad) {
  struct Case {
    const char* what;
    bool encoder;
    // A plain function pointer is enough because the edits capture nothing.
    void (*edit)(GgufModel&);
    bool loads;
    bool encoder_ready;
    // Text expected exactly once in stderr, or null when the case checks no particular line.
    const char* line;
  };
  // Three outcomes are covered: an input-side fault only turns the encoder off, a missing decoder
  // norm bias or stage projection is reported but still loads, and a missing linear1 or codebook
  // or a bad output-side magnitude fails the load.
  const Case cases[] = {
      {"an encoder layer without its first layer scale", true,
       [](GgufModel& m) { m.drop_tensor("moss.codec.enc.3.tr.l.4.layer_scale_1.scale"); }, true, false, nullptr},
      {"no input projection of encoder stage 0", true,
       [](GgufModel& m) { m.drop_tensor("moss.codec.enc.1.iproj.weight"); }, true, false, nullptr},
      {"an input-side magnitude of the wrong count", true,
       [](GgufModel& m) { m.reshape_tensor(qp(5, "iproj.wp0"), {7}); }, true, false, nullptr},
      {"a codebook of 1024 rows of 16", true,
       [](GgufModel& m) {
         // The codebook is replaced by one of another width, not removed, since a missing codebook
         // fails the load while this one only costs the encoder.
         m.drop_tensor(qp(9, "codebook.weight"));
         m.add_tensor(qp(9, "codebook.weight"), {16, 1024});
       },
       true, false, nullptr},
      {"an output-side magnitude of 511 values", false,
       [](GgufModel& m) { m.reshape_tensor(qp(5, "oproj.wp0"), {511}); }, false, false,
       "moss_tts_codec: weight-norm reconstruction failed"},
      {"a decoder layer without norm2.bias", false,
       [](GgufModel& m) { m.drop_tensor("moss.codec.dec.2.tr.l.0.norm2.bias"); }, true, false,
       "moss_tts_codec: missing tensor moss.codec.dec.2.tr.l.0.norm2.bias\n"},
      {"a decoder stage without its input projection", false,
       [](GgufModel& m) { m.drop_tensor("moss.codec.dec.4.iproj.weight"); }, true, false,
       "moss_tts_codec: missing tensor moss.codec.dec.4.iproj.weight\n"},
      {"a decoder layer without linear1", false,
       [](GgufModel& m) { m.drop_tensor("moss.codec.dec.0.tr.l.31.linear1.weight"); }, false, false,
       "moss_tts_codec: missing decoder tensors"},
      {"a codebook missing", false, [](GgufModel& m) { m.drop_tensor(qp(31, "codebook.weight")); }, false, false,
       "missing tensor moss.codec.quantizer.q.31.codebook.weight"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = codec_model(c.encoder);
    c.edit(m);
    Opened o;
    o.open(dir / "m.gguf", m, 1);
    // An expectation and not an assertion, so that one failing case does not hide the rest; the
    // null check below then guards the reads.
    EXPECT_EQ(o.c != nullptr, c.loads) << c.what << "\n" << o.err;
    if (o.c != nullptr) {
      EXPECT_EQ(o.c->encoder_ready, c.encoder_ready) << c.what;
      // No loading case in the table ends with a ready encoder, so the line is due in each of
      // them.
      EXPECT_TRUE(has(o.err, kNoEncoderLine)) << c.what;
    }
    if (c.line != nullptr) {
      EXPECT_EQ(count(o.err, c.line), 1u) << c.what << "\n" << o.err;
    }
  }
  {
    TempDir dir;
    GgufModel m = codec_model(false);
    m.drop_tensor("moss.codec.dec.4.iproj.weight");
    Opened o;
    o.open(dir / "m.gguf", m, 0);
    ASSERT_NE(o.c, nullptr);
    // At verbosity 0 the load succeeds as well, and the absent projection is left as a null
    // pointer.
    EXPECT_EQ(o.c->dec[2].iproj, nullptr);
  }
}

GgufModel model(uint32_t n_vq) {
  GgufModel m("moss-tts");
  // Only the layer and codebook counts are set here. The width of 4096 in the expected load line
  // is thus not taken from these 16-wide tensors.
  m.set_u32("moss_tts.llm.num_layers", 2).set_u32("moss.n_vq", n_vq);
  m.add_tensor("llm.embed.weight", {16, 8}, GGML_TYPE_F16).add_tensor("llm.lm_head.weight", {16, 8}, GGML_TYPE_F16);
  m.add_tensor("llm.final_norm.weight", {16});
  for (int i = 0; i < 2; ++i) {
    const std::string p = "llm.blk." + std::to_string(i) + ".";
    for (const char* n : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.o.weight", "ffn.gate.weight",
                          "ffn.up.weight", "ffn.down.weight"}) {
      m.add_tensor(p + n, {16, 8}, GGML_TYPE_F16);
    }
    for (const char* n : {"attn_norm.weight", "attn.q_norm.weight", "attn.k_norm.weight", "ffn_norm.weight"}) {
      m.add_tensor(p + n, {16});
    }
  }
  for (uint32_t q = 0; q < n_vq; ++q) {
    m.add_tensor("moss.audio_embed." + std::to_string(q) + ".weight", {16, 8}, GGML_TYPE_F16);
    m.add_tensor("moss.audio_head." + std::to_string(q) + ".weight", {16, 8}, GGML_TYPE_F16);
  }
  return m;
}

TEST(MossTts, MissingTensorsAreNamedTheContextStillLoadsAndOneLineIsPrintedAtVerbosityZero) {
  TempDir dir;
  GgufModel m = model(8);
  m.drop_tensor("llm.lm_head.weight");
  std::vector<std::string> tokens(12, "t");
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] += std::to_string(i);
  // A duplicate token text, to settle which id the lookup keeps: the later one, 9, while the token
  // list still holds all 12 entries.
  tokens[5] = tokens[9] = "same";
  m.set_str_array("tokenizer.ggml.tokens", tokens);
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  moss_tts_context_params p = moss_tts_context_default_params();
  EXPECT_TRUE(p.use_gpu);
  p.use_gpu = false;
  // Zero asks for the default, which the context reports as 4 threads below.
  p.n_threads = 0;
  p.verbosity = 0;
  testing::internal::CaptureStderr();
  moss_tts_context* ctx = moss_tts_init_from_file((dir / "m.gguf").string().c_str(), p);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr) << err;
  // The whole of stderr is compared, so any additional line at verbosity 0 fails the test.
  EXPECT_EQ(err,
            "moss_tts: required tensor 'llm.lm_head.weight' not found in GGUF\n"
            "moss_tts: loaded 2 LLM layers (d=4096), n_vq=8, audio_vocab=1024, vocab=155648\n");
  EXPECT_EQ(ctx->g.lm_head, nullptr) << "never tied to the embedding";
  EXPECT_EQ(ctx->streams.size(), 8u);
  EXPECT_NE(ctx->streams[7].head, nullptr);
  EXPECT_NE(ctx->frame.main, ctx->frame.cpu.get()) << "two CPU backend objects without a GPU";
  EXPECT_EQ(ctx->frame.n_threads, 4);
  EXPECT_EQ(ctx->hp.tokens.size(), 12u);
  EXPECT_EQ(ctx->token_ids.at("same"), 9);

  // The codec setter: 1 / 0; a failed load leaves no codec, a null path changes nothing.
  ASSERT_TRUE(codec_model(false).write(dir / "codec.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(moss_tts_set_codec_path(ctx, (dir / "codec.gguf").string().c_str()), 1);
  EXPECT_TRUE(ctx->codec_loaded);
  EXPECT_EQ(moss_tts_set_codec_path(ctx, nullptr), 0);
  EXPECT_NE(ctx->codec, nullptr) << "a null path keeps the codec";
  EXPECT_EQ(ctx->codec_path, (dir / "codec.gguf").string());
  // Unlike a null path, a path that cannot be loaded drops the codec already held, and the failed
  // path is still recorded.
  EXPECT_EQ(moss_tts_set_codec_path(ctx, (dir / "missing.gguf").string().c_str()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ctx->codec_loaded);
  EXPECT_EQ(ctx->codec, nullptr);
  EXPECT_EQ(ctx->codec_path, (dir / "missing.gguf").string());
  EXPECT_EQ(moss_tts_set_codec_path(nullptr, "x"), 0);
  moss_tts_free(ctx);
  moss_tts_free(nullptr);
}

TEST(MossTts, TheSessionOpensItUnderItsNamesAndTurnsTheCodecResult) {
  TempDir dir;
  ASSERT_TRUE(model(2).write(dir / "m.gguf"));
  ASSERT_TRUE(codec_model(true).write(dir / "codec.gguf"));
  for (const char* name : {"moss-tts", "moss_tts", "mosstts"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    ASSERT_NE(s, nullptr) << name;
    // The session reports 0 for success and -1 for failure, where the family's own setter returns
    // 1 and 0.
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "codec.gguf").string().c_str()), 0);
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "missing.gguf").string().c_str()), -1);
    orvikasr_session_close(s);
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace moss_tts_test
