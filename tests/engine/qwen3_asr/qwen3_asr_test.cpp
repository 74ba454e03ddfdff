// Qwen3-ASR: loading (special tokens, fused QKV, refusals), the audio steps
// through the shared tower (the open fails when the tower refuses the file),
// the semantic-edit table of the test kit, the raon waveform path,
// the tokenizer, embedding, KV cache and decoder steps against the numpy
// reference, and a whole utterance decoded through the step functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/text/bpe.h"
#include "engine/kit/audio_probe.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/speech.hpp"
#include "families/qwen3_asr/qwen3_asr.h"
#include "qwen3_asr_model.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using qwen3_asr_test::max_abs;
using qwen3_asr_test::max_abs_diff;
using qwen3_asr_test::reference;

// Lets unique_ptr release a context through the family's own free function, also when an assertion
// leaves a test early.
struct CtxDeleter {
  void operator()(qwen3_asr_context* c) const { qwen3_asr_free(c); }
};
using Ctx = std::unique_ptr<qwen3_asr_context, CtxDeleter>;

// Holds a buffer returned by the C interface and releases it with std::free. Copying is deleted
// because two owners would free the same pointer twice.
template <typename T>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* q) : p(q) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { std::free(p); }
};

// CPU only, two threads, no summary lines. Error messages still reach stderr at verbosity 0, and
// the refusal tests rely on that.
qwen3_asr_context_params quiet() {
  qwen3_asr_context_params p = qwen3_asr_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  p.n_threads = 2;
  return p;
}

// Null means that either the write or the open failed. Tests that keep two models open pass
// different names, so that the second write does not replace the first model's file.
Ctx open_model(const GgufModel& m, const TempDir& dir, const char* name = "model.gguf") {
  const auto path = dir / name;
  if (!m.write(path)) return nullptr;
  return Ctx(qwen3_asr_init_from_file(path.string().c_str(), quiet()));
}

// An empty vector stands for a null result, so a refusal and a text without tokens look the same
// here.
std::vector<int32_t> tokenize(qwen3_asr_context* c, const char* text) {
  int32_t n = -1;
  Owned<int32_t> ids(qwen3_asr_tokenize(c, text, &n));
  if (ids.p == nullptr) return {};
  return std::vector<int32_t>(ids.p, ids.p + n);
}

// Runs `n` embedding rows at position `n_past` and copies the logits out. An empty vector means
// the step was refused. The cache is not reset, so consecutive calls continue one sequence.
std::vector<float> logits_of(qwen3_asr_context* c, const std::vector<float>& emb, int32_t n, int32_t n_past) {
  int32_t rows = 0, vocab = 0;
  Owned<float> l(qwen3_asr_run_llm_kv(c, emb.data(), n, n_past, &rows, &vocab));
  if (l.p == nullptr) return {};
  // One row comes back however many rows went in; a prefill yields logits for a single position.
  EXPECT_EQ(rows, 1);
  return std::vector<float>(l.p, l.p + vocab);
}

// The strict comparison keeps the lowest index on a tie. An empty vector gives 0, so the callers
// check that there are logits first.
int32_t argmax(const std::vector<float>& v) {
  int32_t best = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
  }
  return best;
}

// ---------------------------------------------------------------------------
// Loading.

TEST(Qwen3AsrLoad, DefaultsAndNullArguments) {
  const qwen3_asr_context_params p = qwen3_asr_context_default_params();
  EXPECT_EQ(p.n_threads, 4);
  EXPECT_EQ(p.verbosity, 1);
  EXPECT_TRUE(p.use_gpu);
  EXPECT_TRUE(p.flash_attn);
  EXPECT_EQ(qwen3_asr_init_from_file(nullptr, p), nullptr);
  EXPECT_EQ(qwen3_asr_is_raon_speech(nullptr), 0);
  qwen3_asr_free(nullptr);
  qwen3_asr_kv_reset(nullptr);
  EXPECT_EQ(qwen3_asr_kv_init(nullptr, 16), 0);
  EXPECT_STREQ(qwen3_asr_token_text(nullptr, 0), "");
  // Starts at 7 so that the check for 0 proves the tokenizer writes the count even when it
  // refuses.
  int32_t n = 7;
  EXPECT_EQ(qwen3_asr_tokenize(nullptr, "a", &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(qwen3_asr_compute_mel(nullptr, nullptr, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(qwen3_asr_run_encoder(nullptr, nullptr, 0, 0, nullptr, nullptr), nullptr);
  // The capture only keeps the expected error out of the test log; its text is not checked.
  testing::internal::CaptureStderr();
  EXPECT_EQ(qwen3_asr_init_from_file("/nonexistent/q.gguf", quiet()), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST(Qwen3AsrLoad, VariantNameMustMatchExactly) {
  TempDir dir;
  struct Case {
    const char* variant;
    int raon;
  };
  // The adaptor tensors are in the file each time and only the name varies, so a spelling that is
  // not recognised must load as the standard model and ignore them.
  for (const Case& c : {Case{"raon-speech", 1}, Case{"raon_speech", 0}, Case{"Raon-speech", 0}, Case{"", 0}}) {
    qwen3_asr_test::TinyModel t = qwen3_asr_test::tiny_model({GGML_TYPE_F32, true});
    t.gguf.set_str("qwen3asr.variant", c.variant);
    Ctx ctx = open_model(t.gguf, dir);
    ASSERT_TRUE(ctx) << c.variant;
    EXPECT_EQ(qwen3_asr_is_raon_speech(ctx.get()), c.raon) << c.variant;
  }
}

TEST(Qwen3AsrLoad, SummaryLines) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(qwen3_asr_test::tiny_model().gguf.write(path));
  qwen3_asr_context_params p = quiet();
  // The summary lines need verbosity 1, unlike in the other tests.
  p.verbosity = 1;
  testing::internal::CaptureStderr();
  Ctx ctx(qwen3_asr_init_from_file(path.string().c_str(), p));
  ASSERT_TRUE(ctx);
  // Called before the capture ends because the cache line checked below is printed here.
  ASSERT_EQ(qwen3_asr_kv_init(ctx.get(), 64), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // Queries are 4 * 32 = 128 wide and keys and values 2 * 32 = 64 each, which makes 256 fused
  // outputs.
  EXPECT_NE(err.find("qwen3_asr: fused QKV for 2 LLM layers (128+64+64→256, type=f32)"), std::string::npos) << err;
  EXPECT_NE(err.find("qwen3_asr: loaded " + path.string() + "  (audio 2 layers, llm 2 layers, vocab 320)"),
            std::string::npos)
      << err;
  // 32 * 64 * 2 * 2 = 8192 values for keys and as many for values are far less than a mebibyte, so
  // the size prints as 0.
  EXPECT_NE(err.find("qwen3_asr: kv cache 0 MiB (head_dim=32 max_ctx=64 n_kv=2 n_layers=2)"), std::string::npos) << err;
}

// One malformed file: the edit made to a valid model and a part of the message it must cause. A
// plain function pointer is enough because the lambdas below capture nothing.
struct SessionRefusal {
  const char* name;
  void (*edit)(GgufModel&);
  const char* message;
};

class Qwen3AsrRefuses : public ::testing::TestWithParam<SessionRefusal> {};

TEST_P(Qwen3AsrRefuses, MalformedFiles) {
  TempDir dir;
  // Each case starts from a model that loads, so the edit is the reason for the refusal.
  GgufModel m = qwen3_asr_test::tiny_model().gguf;
  GetParam().edit(m);
  testing::internal::CaptureStderr();
  Ctx ctx = open_model(m, dir);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ctx);
  // The message is compared as well, so a file refused for some other reason does not pass.
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

// In position_rows_too_few a chunk of 100 mel frames is halved three times, rounding up (50, 25,
// 13), so it needs 13 position rows and the file offers 8. In raon_without_adaptor only the
// variant name changes, which makes the adaptor tensors required.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen3AsrRefuses,
    ::testing::Values(
        SessionRefusal{"missing_decoder_tensor", [](GgufModel& m) { m.drop_tensor("blk.1.ffn_gate.weight"); },
                       "qwen3_asr: required tensor 'blk.1.ffn_gate.weight' not found in GGUF"},
        SessionRefusal{"missing_audio_tensor", [](GgufModel& m) { m.drop_tensor("audio.proj2.bias"); },
                       "orvik_audio: required tensor 'audio.proj2.bias' missing"},
        SessionRefusal{"raon_without_adaptor", [](GgufModel& m) { m.set_str("qwen3asr.variant", "raon-speech"); },
                       "qwen3_asr: required tensor 'adaptor.fc1.weight' not found in GGUF"},
        SessionRefusal{"layer_shape_differs",
                       [](GgufModel& m) {
                         // The keys need 2 heads * 32 = 64 outputs; half of that no longer fits
                         // the head counts in the file.
                         m.reshape_tensor("blk.1.attn_k.weight", {320, 32});
                       },
                       "tensor 'blk.1.attn_k.weight' has shape"},
        SessionRefusal{"position_rows_too_few", [](GgufModel& m) { m.set_u32("qwen3asr.audio.max_source_pos", 8); },
                       "orvik_audio: 13 tokens per chunk exceed the 8 position rows"},
        SessionRefusal{"encoder_width_differs_from_decoder",
                       [](GgufModel& m) {
                         // Weight, bias and key shrink together, so the tower itself stays
                         // consistent and only the comparison with the decoder width can fail.
                         m.reshape_tensor("audio.proj2.weight", {64, 64});
                         m.reshape_tensor("audio.proj2.bias", {64});
                         m.set_u32("qwen3asr.audio.proj_dim", 64);
                       },
                       "audio output width 64 differs from the decoder width 320"}),
    [](const ::testing::TestParamInfo<SessionRefusal>& i) { return std::string(i.param.name); });

TEST(Qwen3AsrLoad, MissingQkNormIsReportedAndSkipped) {
  TempDir dir;
  GgufModel m = qwen3_asr_test::tiny_model().gguf;
  // Dropped in layer 0 only, so one layer runs without the norm while the other keeps it.
  m.drop_tensor("blk.0.attn_q_norm.weight");
  testing::internal::CaptureStderr();
  Ctx ctx = open_model(m, dir);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ctx);
  EXPECT_NE(err.find("required tensor 'blk.0.attn_q_norm.weight' not found"), std::string::npos) << err;
  ASSERT_EQ(qwen3_asr_kv_init(ctx.get(), 16), 1);
  const std::vector<float> emb(320 * 2, 0.1f);
  // Opening is not enough: a step must also run through the layer that lacks the norm.
  EXPECT_EQ(logits_of(ctx.get(), emb, 2, 0).size(), 320u);
}

TEST(Qwen3AsrLoad, ForcesSpecialTokensWithinTheVocabulary) {
  TempDir dir;
  // A full-size vocabulary: the 17 special ids get their texts, the texts
  // that stood there before no longer map.
  std::vector<std::string> vocab(151677);
  for (size_t i = 0; i < vocab.size(); ++i) vocab[i] = "w" + std::to_string(i);
  // Placed on an id that will be overwritten, to see its old text lose its mapping.
  vocab[151644] = "<old>";
  GgufModel m = qwen3_asr_test::tiny_model().gguf;
  // Only the token list grows. The embedding keeps its 320 rows, so most ids have a text but no
  // row.
  m.set_str_array("tokenizer.ggml.tokens", vocab);
  Ctx ctx = open_model(m, dir);
  ASSERT_TRUE(ctx);
  EXPECT_STREQ(qwen3_asr_token_text(ctx.get(), 151644), "<|im_start|>");
  EXPECT_STREQ(qwen3_asr_token_text(ctx.get(), 151676), "<|audio_pad|>");
  // Lies between special ids without being one, so it keeps the file's text.
  EXPECT_STREQ(qwen3_asr_token_text(ctx.get(), 151657), "w151657");
  EXPECT_EQ(tokenize(ctx.get(), "<|audio_pad|>"), std::vector<int32_t>({151676}));
  EXPECT_TRUE(tokenize(ctx.get(), "<old>").empty());  // no byte pieces in this vocabulary either
  // Ids past the 320 embedding rows are refused rather than read.
  const int32_t id = 151676;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qwen3_asr_embed_tokens(ctx.get(), &id, 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("token id 151676 outside the 320 embedding rows"),
            std::string::npos);

  // A vocabulary of 151643 texts: no special id lies inside it.
  vocab.resize(151643);
  m.set_str_array("tokenizer.ggml.tokens", vocab);
  Ctx small = open_model(m, dir, "small.gguf");
  ASSERT_TRUE(small);
  EXPECT_STREQ(qwen3_asr_token_text(small.get(), 151642), "w151642");
  // The first id past the list gives an empty string, not a special text.
  EXPECT_STREQ(qwen3_asr_token_text(small.get(), 151643), "");
}

// ---------------------------------------------------------------------------
// The kit's semantic edits: well-formed files with wrong values are refused
// at open with a message naming the tensor or key, or (the kit's own sweep)
// refused or run; none aborts, hangs or leaks.

struct EditRun {
  // Whether the file opened, and what was printed from the open until the context was freed.
  bool opened = false;
  std::string err;
};

// Opens the edited file and, when it opens, runs one second of audio
// through every step of the family.
EditRun open_and_run(const GgufModel& m, const TempDir& dir, bool raon) {
  EditRun r;
  const auto path = dir / "edited.gguf";
  if (!m.write(path)) {
    r.err = "the kit could not write the edited file";
    return r;
  }
  testing::internal::CaptureStderr();
  {
    // The inner block destroys the context before the capture ends, so messages printed while
    // freeing it are collected too.
    Ctx ctx(qwen3_asr_init_from_file(path.string().c_str(), quiet()));
    r.opened = ctx != nullptr;
    if (ctx) {
      std::vector<float> pcm(16000);
      // A steady tone rather than silence, so that the steps work on values other than zero.
      for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
      int32_t n_mels = 0, n_frames = 0, n = 0, dim = 0;
      if (raon) {
        Owned<float> rows(qwen3_asr_raon_encode(ctx.get(), pcm.data(), 16000, &n, &dim));
      } else {
        Owned<float> mel(qwen3_asr_compute_mel(ctx.get(), pcm.data(), 16000, &n_mels, &n_frames));
        // A refused mel step leaves nothing to encode, but the decoder steps below still run.
        if (mel.p != nullptr) Owned<float> enc(qwen3_asr_run_encoder(ctx.get(), mel.p, n_mels, n_frames, &n, &dim));
      }
      const int32_t ids[3] = {1, 2, 3};
      Owned<float> emb(qwen3_asr_embed_tokens(ctx.get(), ids, 3));
      // 16 positions are enough for the prefill of three rows and the single step after it.
      if (emb.p != nullptr && qwen3_asr_kv_init(ctx.get(), 16) == 1) {
        const std::vector<float> rows(emb.p, emb.p + 3 * qwen3_asr_test::kTinyDecoderWidth);
        int32_t out_rows = 0, vocab = 0;
        // Three rows at position 0, then one row at position 3. The results are not compared: what
        // counts is that the calls return, and the owners free the buffers.
        Owned<float> a(qwen3_asr_run_llm_kv(ctx.get(), rows.data(), 3, 0, &out_rows, &vocab));
        Owned<float> b(qwen3_asr_run_llm_kv(ctx.get(), rows.data(), 1, 3, &out_rows, &vocab));
      }
    }
  }
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

void expect_refused_or_run(const qwen3_asr_test::TinyModel& base,
                           const std::vector<orvikasr_testkit::SemanticEdit>& table, bool raon) {
  TempDir dir;
  // An empty table would pass without testing anything.
  ASSERT_FALSE(table.empty());
  for (const auto& e : table) {
    SCOPED_TRACE(e.name);
    // A fresh copy for each edit, so that edits do not add up.
    GgufModel m = base.gguf;
    e.apply(m);
    const EditRun r = open_and_run(m, dir, raon);
    if (e.names.empty()) continue;  // the sweep: getting here without an abort is the check
    EXPECT_FALSE(r.opened);
    // `names` is the tensor or key that the message has to mention.
    EXPECT_NE(r.err.find(e.names), std::string::npos) << r.err;
  }
}

std::vector<std::string> norms_and_biases(const GgufModel& m) {
  std::vector<std::string> out;
  // The convolution biases are cast to F32 by the stem, so F16 is theirs to hold.
  for (const std::string& n : orvikasr_testkit::tensors_matching(m, {"norm", "bias"})) {
    // rfind with position 0 is a prefix test. It leaves out the three stem biases and keeps the
    // biases and norms of the layers, the post norm and the projections.
    if (n.rfind("audio.conv.", 0) != 0) out.push_back(n);
  }
  return out;
}

TEST(Qwen3AsrSemanticEdits, RefusedWithTheTensorOrKeyNamed) {
  namespace kit = orvikasr_testkit;
  const qwen3_asr_test::TinyModel base = qwen3_asr_test::tiny_model();
  // 4000000000 fits an unsigned 32-bit key but not a signed one. A head size of 31 disagrees with
  // projections built for 32 and is odd, whereas rotary positions work on pairs of values.
  expect_refused_or_run(
      base,
      kit::join({kit::retyped(base.gguf, norms_and_biases(base.gguf)), kit::bad_rope_theta("qwen3asr.llm.rope_theta"),
                 kit::bad_norm_eps("qwen3asr.llm.rms_norm_eps"), kit::bad_layer_count("qwen3asr.audio.n_layers"),
                 kit::bad_layer_count("qwen3asr.llm.n_layers"),
                 kit::u32_values("qwen3asr.audio.max_source_pos", {4000000000u}),
                 kit::u32_values("qwen3asr.llm.head_dim", {31})}),
      false);
}

TEST(Qwen3AsrSemanticEdits, RaonWorkSizesAndAdaptorNormAreChecked) {
  namespace kit = orvikasr_testkit;
  // Built with the adaptor, as adaptor.norm.weight has to exist before it can be retyped.
  const qwen3_asr_test::TinyModel base = qwen3_asr_test::tiny_model({GGML_TYPE_F32, true});
  expect_refused_or_run(
      base,
      kit::join({kit::u32_values("qwen3asr.raon.chunk_samples", {1}),
                 kit::u32_values("qwen3asr.raon.samples_per_frame", {1}),
                 kit::retyped(base.gguf, {"adaptor.norm.weight"}), kit::bad_norm_eps("qwen3asr.adaptor.norm_eps")}),
      true);
}

TEST(Qwen3AsrSemanticEdits, KitSweepIsRefusedOrRunNeverAborted) {
  const qwen3_asr_test::TinyModel base = qwen3_asr_test::tiny_model();
  // Edits that name a tensor or key must be refused with that name; those without one only have to
  // return from the run.
  expect_refused_or_run(base, orvikasr_testkit::kit_edits(base.gguf), false);
}

// ---------------------------------------------------------------------------
// Fused QKV.

TEST(Qwen3AsrFusedQkv, OnByDefaultOffBySwitchAndSameLogits) {
  TempDir dir;
  const GgufModel m = qwen3_asr_test::tiny_model().gguf;
  Ctx fused = open_model(m, dir, "a.gguf");
  ASSERT_TRUE(fused);
  EXPECT_TRUE(orvikasr::qwen3_asr_detail::has_fused_qkv(fused.get()));
  Ctx plain;
  {
    // The variable is set only around this open. The check below runs after it is restored, so the
    // choice has to be stored in the context.
    ScopedEnv env("ORVIKASR_QWEN3_ASR_FUSED_QKV", "0");
    plain = open_model(m, dir, "b.gguf");
  }
  ASSERT_TRUE(plain);
  EXPECT_FALSE(orvikasr::qwen3_asr_detail::has_fused_qkv(plain.get()));
  std::vector<float> emb(320 * 5);
  // Varied input, so that swapped or shifted query, key and value parts would change the logits.
  for (size_t i = 0; i < emb.size(); ++i) emb[i] = std::sin(0.01f * static_cast<float>(i));
  ASSERT_EQ(qwen3_asr_kv_init(fused.get(), 16), 1);
  ASSERT_EQ(qwen3_asr_kv_init(plain.get(), 16), 1);
  const std::vector<float> a = logits_of(fused.get(), emb, 5, 0);
  const std::vector<float> b = logits_of(plain.get(), emb, 5, 0);
  ASSERT_EQ(a.size(), 320u);
  // A relative bound rather than equality, because one wide product and three separate ones may
  // round differently.
  EXPECT_LT(max_abs_diff(a.data(), b, b.size()), 1e-4 * (1.0 + max_abs(b)));
}

TEST(Qwen3AsrFusedQkv, LayersOfDifferentTypesAreNotFused) {
  TempDir dir;
  GgufModel m = qwen3_asr_test::tiny_model().gguf;
  // One matrix of one layer differs, and that is enough to turn fusion off for the whole model.
  m.retype_tensor("blk.1.attn_q.weight", GGML_TYPE_F16);
  Ctx ctx = open_model(m, dir);
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(orvikasr::qwen3_asr_detail::has_fused_qkv(ctx.get()));
  ASSERT_EQ(qwen3_asr_kv_init(ctx.get(), 16), 1);
  const std::vector<float> emb(320, 0.2f);
  EXPECT_EQ(logits_of(ctx.get(), emb, 1, 0).size(), 320u);
}

// ---------------------------------------------------------------------------
// The fold switch of the encoder's stem projection.

// With a quantized conv_out weight (which ggml's product broadcasts over the
// chunks) the audit names that product only while the switch is off; the
// folded product gives the same encoder rows. Both forms compute each row
// as the same dot products of the weight rows with the same (per-row
// quantized) activations, so the bound allows only float summation-order
// rounding.
TEST(Qwen3AsrFoldBcast, SeveralChunksTakeOneTwoDProductWithTheSameRows) {
  TempDir dir;
  GgufModel m = qwen3_asr_test::tiny_model().gguf;
  // Only this weight becomes quantized, so the audit has a single stem product to report.
  m.retype_tensor("audio.conv_out.weight", GGML_TYPE_Q4_0);
  Ctx ctx = open_model(m, dir);
  ASSERT_TRUE(ctx);
  // Stays set for the whole test so that each encode call below is audited.
  ScopedEnv audit("ORVIKASR_AUDIT_QUANT_BCAST", "1");
  struct Run {
    std::vector<float> rows;
    std::string log;
  };
  // Encodes a fixed pattern under one value of the switch and returns the rows with the log. The
  // variable lasts for one call, so it has to be read at encode time. A null value gives the
  // baseline with the switch off.
  auto encode = [&](const char* fold, int32_t n_frames) {
    ScopedEnv env("ORVIKASR_QWEN3ASR_FOLD_BCAST", fold);
    std::vector<float> mel(static_cast<size_t>(128) * n_frames);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = 0.5f * std::sin(0.37f * static_cast<float>(i));
    Run r;
    int32_t n = 0, dim = 0;
    testing::internal::CaptureStderr();
    Owned<float> out(qwen3_asr_run_encoder(ctx.get(), mel.data(), 128, n_frames, &n, &dim));
    r.log = testing::internal::GetCapturedStderr();
    // Copied out because the buffer is freed when the lambda returns; a refused run leaves `rows`
    // empty.
    if (out.p != nullptr) r.rows.assign(out.p, out.p + static_cast<size_t>(n) * dim);
    return r;
  };
  // The audit line names the weight, so finding the name in the log means that the product was
  // broadcast.
  auto broadcasts = [](const Run& r) { return r.log.find("audio.conv_out.weight") != std::string::npos; };

  // 250 frames: three chunks of 100.
  const Run plain = encode(nullptr, 250);
  ASSERT_FALSE(plain.rows.empty());
  EXPECT_TRUE(broadcasts(plain)) << plain.log;
  EXPECT_NE(plain.log.find("quant-bcast[qwen3-asr]"), std::string::npos) << plain.log;
  struct Case {
    const char* value;
    bool folded;
  };
  // "yes" turns the switch on just as "1" does, while "01" and the empty string count as off like
  // "0".
  for (const Case c : {Case{"1", true}, Case{"yes", true}, Case{"0", false}, Case{"01", false}, Case{"", false}}) {
    const Run r = encode(c.value, 250);
    // Checked first, since the comparison below reads as many values as the baseline has.
    ASSERT_EQ(r.rows.size(), plain.rows.size()) << c.value;
    EXPECT_EQ(broadcasts(r), !c.folded) << "'" << c.value << "': " << r.log;
    EXPECT_LT(max_abs_diff(r.rows.data(), plain.rows, plain.rows.size()), 1e-5 * (1.0 + max_abs(plain.rows)))
        << c.value;
  }
  // One chunk: the plain product either way (nothing is broadcast).
  const Run one = encode("1", 80);
  const Run one_plain = encode(nullptr, 80);
  ASSERT_FALSE(one.rows.empty());
  // 80 frames fit in one chunk of 100, so no product is broadcast and the audit has nothing to
  // name.
  EXPECT_FALSE(broadcasts(one)) << one.log;
  // Exact equality, because the switch must not change the computation for a single chunk.
  EXPECT_EQ(one.rows, one_plain.rows);
}

// ---------------------------------------------------------------------------
// Audio steps against the reference.

class Qwen3AsrReference : public ::testing::Test {
 protected:
  // Stops a test before it looks up entries with at(), which would throw on the empty map.
  void SetUp() override { ASSERT_FALSE(reference().empty()) << "fixtures/reference.bin missing"; }
  TempDir dir_;
};

TEST_F(Qwen3AsrReference, TowerEncodesThroughTheFamily) {
  Ctx ctx = open_model(qwen3_asr_test::reference_model(true), dir_);
  ASSERT_TRUE(ctx);
  const auto& mel = reference().at("in:enc_mel").values;
  const auto& ref = reference().at("out:tower").values;
  int32_t n = 0, dim = 0;
  // 250 frames are chunks of 100, 100 and 50. Halved three times with rounding up they give 13 +
  // 13 + 7 = 33 rows, each 48 wide like the decoder of this model.
  Owned<float> out(qwen3_asr_run_encoder(ctx.get(), mel.data(), 16, 250, &n, &dim));
  ASSERT_NE(out.p, nullptr);
  EXPECT_EQ(n, 33);
  EXPECT_EQ(dim, 48);
  EXPECT_LT(max_abs_diff(out.p, ref, static_cast<size_t>(n) * dim), 1e-4 * (1.0 + max_abs(ref)));
}

TEST_F(Qwen3AsrReference, OpenFailsOnceWithTheTowersReasonWhenTheTowerRefusesTheFile) {
  // Without the mel keys under the tower's prefix the tower assumes 128 mel
  // bands, which the 16-band filterbank of this file does not hold.
  testing::internal::CaptureStderr();
  Ctx ctx = open_model(qwen3_asr_test::reference_model(false), dir_);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ctx);
  EXPECT_NE(err.find("orvik_audio: mel_filters holds"), std::string::npos) << err;
  // The family adds its own line after the tower's reason, so the log tells both what was wrong
  // and which file was refused.
  EXPECT_NE(err.find("qwen3_asr: the audio encoder of"), std::string::npos) << err;
  size_t reasons = 0;
  // Counts the occurrences by searching again one character past each hit. A second one would mean
  // that the tower was tried or reported twice.
  for (size_t at = err.find("orvik_audio: mel_filters holds"); at != std::string::npos;
       at = err.find("orvik_audio: mel_filters holds", at + 1)) {
    ++reasons;
  }
  EXPECT_EQ(reasons, 1u) << err;
}

TEST_F(Qwen3AsrReference, MelMismatchIsRefusedByTheTower) {
  Ctx ctx = open_model(qwen3_asr_test::reference_model(true), dir_);
  ASSERT_TRUE(ctx);
  const auto& enc_mel = reference().at("in:enc_mel").values;
  testing::internal::CaptureStderr();
  // The call claims 80 bands by 10 frames, 800 floats, which the 16 by 250 array covers even if
  // they were read.
  EXPECT_EQ(qwen3_asr_run_encoder(ctx.get(), enc_mel.data(), 80, 10, nullptr, nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("orvik_audio: mel mismatch (80 vs 16)"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Decoder steps against the reference.

class Qwen3AsrDecoder : public Qwen3AsrReference, public ::testing::WithParamInterface<const char*> {};

TEST_P(Qwen3AsrDecoder, PrefillAndStepsMatchTheReference) {
  // Set before the model is opened and the cache is created, and kept until the test ends, so that
  // the cache gets the type under test.
  ScopedEnv kv("ORVIKASR_KV_QUANT", GetParam());
  Ctx ctx = open_model(qwen3_asr_test::reference_model(true), dir_);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(qwen3_asr_kv_init(ctx.get(), 32), 1);
  qwen3_asr_kv_reset(ctx.get());
  // f32 caches follow the reference closely; f16 caches round K, V and the
  // attention sums to half precision.
  const double tol = std::string(GetParam()) == "f32" ? 1e-4 : 2e-3;
  const auto& prefill = reference().at("in:prefill").values;
  const auto& want = reference().at("out:prefill_logits").values;
  // Six rows at position 0 fill the cache; the logits returned are compared with the reference for
  // the prefill.
  const std::vector<float> got = logits_of(ctx.get(), prefill, 6, 0);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_LT(max_abs_diff(got.data(), want, want.size()), tol * (1.0 + max_abs(want)));
  const auto& steps = reference().at("in:steps").values;
  const auto& step_want = reference().at("out:step_logits").values;
  for (int i = 0; i < 3; ++i) {
    // Row i of the 48-wide step inputs. The inputs come from the reference, not from the model's
    // own choice, so an error in one step does not change what the next one is fed.
    const std::vector<float> emb(steps.begin() + i * 48, steps.begin() + (i + 1) * 48);
    // The steps continue after the six prefill rows, at positions 6, 7 and 8.
    const std::vector<float> l = logits_of(ctx.get(), emb, 1, 6 + i);
    const std::vector<float> w(step_want.begin() + i * 40, step_want.begin() + (i + 1) * 40);
    ASSERT_EQ(l.size(), 40u);
    EXPECT_LT(max_abs_diff(l.data(), w, w.size()), tol * (1.0 + max_abs(w))) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(CacheTypes, Qwen3AsrDecoder, ::testing::Values("f32", "f16"));

// ---------------------------------------------------------------------------
// KV cache and step errors.

TEST(Qwen3AsrKvCache, GrowsOnlyAndGuardsItsBounds) {
  TempDir dir;
  Ctx ctx = open_model(qwen3_asr_test::tiny_model().gguf, dir);
  ASSERT_TRUE(ctx);
  // Sized for the largest call below, 200 rows; the smaller calls use its front.
  const std::vector<float> emb(320 * 200, 0.05f);
  testing::internal::CaptureStderr();
  // A step before kv_init must be refused with a hint, not create a cache by itself.
  EXPECT_TRUE(logits_of(ctx.get(), emb, 1, 0).empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "qwen3_asr: kv cache not initialized — call qwen3_asr_kv_init first\n"),
            std::string::npos);

  EXPECT_EQ(qwen3_asr_kv_init(ctx.get(), 0), 0);
  ASSERT_EQ(qwen3_asr_kv_init(ctx.get(), 4096), 1);
  // Asking for less succeeds without shrinking, which the exact fit at 4096 below confirms.
  EXPECT_EQ(qwen3_asr_kv_init(ctx.get(), 2048), 1);  // keeps the 4096 positions
  testing::internal::CaptureStderr();
  // 4000 + 200 = 4200 positions would pass the end at 4096, so nothing may run.
  EXPECT_TRUE(logits_of(ctx.get(), emb, 200, 4000).empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("kv overflow (n_past=4000 + n_tokens=200 > max_ctx=4096)"),
            std::string::npos);
  // 4000 + 96 = 4096 uses the last position. The positions before 4000 were not written by this
  // test; only the bounds matter here.
  EXPECT_EQ(logits_of(ctx.get(), emb, 96, 4000).size(), 320u);  // fits exactly
  testing::internal::CaptureStderr();
  EXPECT_TRUE(logits_of(ctx.get(), emb, 1, -1).empty());
  testing::internal::GetCapturedStderr();
  // Zero rows and a null input are refused as well, here with null output counts.
  EXPECT_EQ(qwen3_asr_run_llm_kv(ctx.get(), emb.data(), 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(qwen3_asr_run_llm_kv(ctx.get(), nullptr, 1, 0, nullptr, nullptr), nullptr);

  ASSERT_EQ(qwen3_asr_kv_init(ctx.get(), 8192), 1);  // rebuilt, empty
  // The range ends at 8100, beyond the old 4096, so success shows that the larger cache is in use.
  EXPECT_EQ(logits_of(ctx.get(), emb, 200, 7900).size(), 320u);
}

TEST(Qwen3AsrKvCache, QuantizedCacheRunsWithRowWrites) {
  TempDir dir;
  // Has to be in place before the cache is created, as its type is chosen from this variable.
  ScopedEnv kv("ORVIKASR_KV_QUANT", "q8_0");
  Ctx ctx = open_model(qwen3_asr_test::tiny_model().gguf, dir);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(qwen3_asr_kv_init(ctx.get(), 64), 1);
  std::vector<float> emb(320 * 4);
  for (size_t i = 0; i < emb.size(); ++i) emb[i] = std::cos(0.03f * static_cast<float>(i));
  const std::vector<float> a = logits_of(ctx.get(), emb, 4, 0);
  ASSERT_EQ(a.size(), 320u);
  const std::vector<float> one(emb.begin(), emb.begin() + 320);
  // A single row at position 4 writes behind the prefill, not at the start of the cache.
  EXPECT_EQ(logits_of(ctx.get(), one, 1, 4).size(), 320u);
}

// ---------------------------------------------------------------------------
// Tokenizer and embedding.

class Qwen3AsrTokenizer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept next to the context because its vocabulary translates texts into the ids the tests
    // expect.
    tiny_ = qwen3_asr_test::tiny_model();
    ctx_ = open_model(tiny_.gguf, dir_);
    ASSERT_TRUE(ctx_);
  }
  int32_t id(const std::string& text) const { return tiny_.id(text); }
  // The id of a raw byte, found through the same byte mapping that built the vocabulary. The cast
  // keeps bytes above 127 from becoming negative indices.
  int32_t byte_id(char c) const {
    std::string s;
    orvikasr::core_bpe::append_utf8(
        s, static_cast<uint32_t>(orvikasr::core_bpe::byte_encoder()[static_cast<unsigned char>(c)]));
    return tiny_.id(s);
  }
  // Members are destroyed in reverse order, so the context is freed before the directory with its
  // model file goes away.
  TempDir dir_;
  qwen3_asr_test::TinyModel tiny_;
  Ctx ctx_;
};

TEST_F(Qwen3AsrTokenizer, SpecialTokensAndWords) {
  // "system" becomes one id through its merges, and the newline has no merge and stays a byte
  // piece.
  EXPECT_EQ(tokenize(ctx_.get(), "<|im_start|>system\n"),
            std::vector<int32_t>({id("<|im_start|>"), id("system"), byte_id('\n')}));
  EXPECT_EQ(tokenize(ctx_.get(), "<think>"), std::vector<int32_t>({id("<think>")}));
  // a, two spaces, hello: the words "a", " " and " hello".
  EXPECT_EQ(tokenize(ctx_.get(), "a  hello"), std::vector<int32_t>({byte_id('a'), byte_id(' '), id("\xC4\xA0hello")}));
  // The space belongs to the word after it, so each word matches its piece with the leading space.
  EXPECT_EQ(tokenize(ctx_.get(), " hello world"), std::vector<int32_t>({id("\xC4\xA0hello"), id("\xC4\xA0world")}));
  EXPECT_EQ(tokenize(ctx_.get(), "<|audio_pad|><|audio_pad|>"),
            std::vector<int32_t>({id("<|audio_pad|>"), id("<|audio_pad|>")}));
  EXPECT_TRUE(tokenize(ctx_.get(), "").empty());
}

TEST_F(Qwen3AsrTokenizer, UnknownTagsArePlainText) {
  // Between "<|" and "|>" but not in the vocabulary: every byte is text.
  const std::vector<int32_t> ids = tokenize(ctx_.get(), "<|nope|>");
  // Eight bytes give eight ids because no vocabulary word supplies a merge for a pair of
  // neighbours in this text.
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids[0], byte_id('<'));
  EXPECT_EQ(ids[1], byte_id('|'));
  // A '<' with more than 23 bytes before its '>' is never a special token,
  // even when a vocabulary entry has that text.
  const std::string long_tag = "<" + std::string(23, 'x') + ">";
  // 23 letters and the two brackets are 25 byte pieces, although the vocabulary holds the whole
  // text as one entry.
  EXPECT_EQ(tokenize(ctx_.get(), long_tag.c_str()).size(), 25u);
  // A special token inside plain text ends the run before it.
  EXPECT_EQ(tokenize(ctx_.get(), "a<|im_end|>"), std::vector<int32_t>({byte_id('a'), id("<|im_end|>")}));
}

TEST_F(Qwen3AsrTokenizer, TokenTextBounds) {
  EXPECT_STREQ(qwen3_asr_token_text(ctx_.get(), -1), "");
  // The first id past the 320 entries.
  EXPECT_STREQ(qwen3_asr_token_text(ctx_.get(), 320), "");
  EXPECT_STREQ(qwen3_asr_token_text(ctx_.get(), id("<|im_end|>")), "<|im_end|>");
  EXPECT_EQ(orvikasr::core_bpe::token_to_bytes(qwen3_asr_token_text(ctx_.get(), id("\xC4\xA0hello"))), " hello");
}

TEST_F(Qwen3AsrTokenizer, EmbeddingRowsAgreeBetweenFastPathAndGraph) {
  // An early row, a special token in the middle and the last row of the table.
  const std::vector<int32_t> ids = {3, id("<|audio_pad|>"), 319};
  Owned<float> many(qwen3_asr_embed_tokens(ctx_.get(), ids.data(), 3));
  ASSERT_NE(many.p, nullptr);
  for (size_t i = 0; i < ids.size(); ++i) {
    Owned<float> one(qwen3_asr_embed_tokens(ctx_.get(), &ids[i], 1));
    ASSERT_NE(one.p, nullptr);
    const std::vector<float> row(many.p + i * 320, many.p + (i + 1) * 320);
    // A difference of exactly 0: asking for one id or for several must give the same row, bit for
    // bit.
    EXPECT_EQ(max_abs_diff(one.p, row, 320), 0.0);
    EXPECT_FLOAT_EQ(row[static_cast<size_t>(ids[i])], 1.0f);  // one-hot rows of the chain
  }
  // The first id is valid and 320 is one too far; the whole call is refused rather than half of it
  // filled.
  const int32_t bad[2] = {5, 320};
  testing::internal::CaptureStderr();
  EXPECT_EQ(qwen3_asr_embed_tokens(ctx_.get(), bad, 2), nullptr);
  testing::internal::GetCapturedStderr();
  const int32_t neg = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qwen3_asr_embed_tokens(ctx_.get(), &neg, 1), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(qwen3_asr_embed_tokens(ctx_.get(), ids.data(), 0), nullptr);
}

// ---------------------------------------------------------------------------
// Raon speech.

TEST(Qwen3AsrRaon, ResamplerKernels) {
  // The rates are reduced by their greatest common divisor, 8000, which leaves 2 input samples for
  // every 3 output samples.
  const auto up = orvikasr::qwen3_asr_detail::make_resampler(16000, 24000);
  EXPECT_EQ(up.orig, 2);
  EXPECT_EQ(up.dest, 3);
  EXPECT_EQ(up.width, 7);
  // One kernel per output phase, each 2 * width + orig taps long: 2 * 7 + 2 = 16 here, and 2 * 10
  // + 3 = 23 for the way down.
  EXPECT_EQ(up.kernels.size(), 3u * 16u);
  const auto down = orvikasr::qwen3_asr_detail::make_resampler(24000, 16000);
  EXPECT_EQ(down.orig, 3);
  EXPECT_EQ(down.dest, 2);
  EXPECT_EQ(down.width, 10);
  EXPECT_EQ(down.kernels.size(), 2u * 23u);

  // A 440 Hz tone keeps its shape through 16 -> 24 kHz.
  std::vector<float> x(1600);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  const std::vector<float> y = orvikasr::qwen3_asr_detail::resample(up, x.data(), 1600);
  // 1600 * 3 / 2 = 2400 samples.
  ASSERT_EQ(y.size(), 2400u);
  double worst = 0.0;
  // The first and last 100 samples are left out, because near the ends the kernels reach past the
  // signal and the tone is distorted there.
  for (size_t i = 100; i < 2300; ++i) {
    worst = std::max(worst, std::fabs(y[i] - std::sin(2.0 * M_PI * 440.0 * i / 24000.0)));
  }
  EXPECT_LT(worst, 0.02);
  EXPECT_EQ(orvikasr::qwen3_asr_detail::resample(down, x.data(), 1600).size(), 1067u);  // ceil(1600 * 2 / 3)
  // Zero samples give an empty result even though a pointer is passed.
  EXPECT_TRUE(orvikasr::qwen3_asr_detail::resample(up, x.data(), 0).empty());
}

TEST(Qwen3AsrRaon, EncodesAtTheFixedTokenRate) {
  TempDir dir;
  Ctx ctx = open_model(qwen3_asr_test::tiny_model({GGML_TYPE_F32, true}).gguf, dir);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(qwen3_asr_is_raon_speech(ctx.get()), 1);
  // 3 s: one chunk of 72000 samples at 24 kHz, 300 mel frames, 38 tokens
  // (the encoder gives 39 rows; the first 38 are kept).
  std::vector<float> pcm(48000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  float* mel = nullptr;
  float* enc = nullptr;
  int32_t mel_frames = 0, enc_width = 0, n = 0, dim = 0;
  // The stages call also hands out the intermediate mel and encoder buffers, which the caller then
  // owns.
  Owned<float> out(
      qwen3_asr_raon_encode_stages(ctx.get(), pcm.data(), 48000, -1, &mel, &mel_frames, &enc, &enc_width, &n, &dim));
  // Wrapped only after the call, since the owners copy the pointers as they are at that moment.
  // They must also come before the first assertion, which could leave the test.
  Owned<float> mel_owned(mel), enc_owned(enc);
  ASSERT_NE(out.p, nullptr);
  // 100 tokens stand for 192000 samples, so one token covers 1920 samples; 72000 / 1920 = 37.5
  // rounds up to 38.
  EXPECT_EQ(n, 38);
  EXPECT_EQ(dim, 320);
  EXPECT_EQ(mel_frames, 300);
  ASSERT_NE(mel, nullptr);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc_width, 320);

  int32_t n2 = 0, dim2 = 0;
  Owned<float> again(qwen3_asr_raon_encode(ctx.get(), pcm.data(), 48000, &n2, &dim2));
  ASSERT_NE(again.p, nullptr);
  EXPECT_EQ(n2, 38);
  // Repeated on the same context, the short form must give the same bits as the call that exposes
  // the stages.
  EXPECT_EQ(max_abs_diff(again.p, std::vector<float>(out.p, out.p + 38 * 320), 38 * 320), 0.0);

  // A short tail: fewer than n_fft samples still give one token.
  Owned<float> tiny(qwen3_asr_raon_encode(ctx.get(), pcm.data(), 200, &n2, &dim2));
  ASSERT_NE(tiny.p, nullptr);
  EXPECT_EQ(n2, 1);
}

TEST(Qwen3AsrRaon, LongAudioInChunksAndNeverEmitsThePadToken) {
  TempDir dir;
  Ctx ctx = open_model(qwen3_asr_test::tiny_model({GGML_TYPE_F32, true}).gguf, dir);
  ASSERT_TRUE(ctx);
  // 20 s: chunks of 192000, 192000 and 96000 samples at 24 kHz give
  // 100 + 100 + 50 tokens.
  std::vector<float> pcm(320000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.2f * std::sin(0.01f * static_cast<float>(i));
  float* mel = nullptr;
  int32_t mel_frames = 0, n = 0, dim = 0;
  // Index 2 selects the third chunk for the mel output: 96000 samples at 240 per frame are 400
  // frames. The encoder stage is not requested, hence the two nulls.
  Owned<float> out(
      qwen3_asr_raon_encode_stages(ctx.get(), pcm.data(), 320000, 2, &mel, &mel_frames, nullptr, nullptr, &n, &dim));
  Owned<float> mel_owned(mel);
  ASSERT_NE(out.p, nullptr);
  EXPECT_EQ(n, 250);
  EXPECT_EQ(mel_frames, 400);

  ASSERT_EQ(qwen3_asr_kv_init(ctx.get(), 16), 1);
  const std::vector<float> emb(320, 0.0f);
  const std::vector<float> l = logits_of(ctx.get(), emb, 1, 0);
  ASSERT_EQ(l.size(), 320u);
  // 319 is the id that tiny_model stores as the audio output pad. Its logit has to be minus
  // infinity, so that a greedy choice cannot pick it.
  EXPECT_TRUE(std::isinf(l[319]) && l[319] < 0);

  // Not a raon model: null at once.
  Ctx plain = open_model(qwen3_asr_test::tiny_model().gguf, dir, "plain.gguf");
  ASSERT_TRUE(plain);
  EXPECT_EQ(qwen3_asr_raon_encode(plain.get(), pcm.data(), 16000, &n, &dim), nullptr);
}

// ---------------------------------------------------------------------------
// A whole utterance through the step functions (the session drives the same
// calls): audio rows spliced over the pads, one prefill, greedy steps.

TEST(Qwen3AsrSteps, SuccessorChainDecodesThePlannedTranscript) {
  TempDir dir;
  // Quantized matrices, so the planned chain also has to survive 8-bit rounding.
  const qwen3_asr_test::TinyModel tiny = qwen3_asr_test::tiny_model({GGML_TYPE_Q8_0, false});
  Ctx ctx = open_model(tiny.gguf, dir);
  ASSERT_TRUE(ctx);
  std::vector<float> pcm(24000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
  int32_t n_mels = 0, n_frames = 0, n_audio = 0, dim = 0;
  Owned<float> mel(qwen3_asr_compute_mel(ctx.get(), pcm.data(), 24000, &n_mels, &n_frames));
  ASSERT_NE(mel.p, nullptr);
  EXPECT_EQ(n_mels, 128);
  // 24000 samples at a hop of 160 are 150 frames.
  EXPECT_EQ(n_frames, 150);
  Owned<float> audio(qwen3_asr_run_encoder(ctx.get(), mel.p, n_mels, n_frames, &n_audio, &dim));
  ASSERT_NE(audio.p, nullptr);
  EXPECT_EQ(n_audio, 20);  // 13 + 7
  ASSERT_EQ(dim, 320);

  std::string prompt = "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|>";
  // One pad per audio row; the copy loop below relies on the two counts being equal.
  for (int i = 0; i < n_audio; ++i) prompt += "<|audio_pad|>";
  prompt += "<|audio_end|><|im_end|>\n<|im_start|>assistant\n";
  const std::vector<int32_t> ids = tokenize(ctx.get(), prompt.c_str());
  // at(0) throws if the tag is not tokenized, instead of reading past an empty vector.
  const int32_t pad = tokenize(ctx.get(), "<|audio_pad|>").at(0);
  Owned<float> emb(qwen3_asr_embed_tokens(ctx.get(), ids.data(), static_cast<int32_t>(ids.size())));
  ASSERT_NE(emb.p, nullptr);
  int placed = 0;
  for (size_t i = 0; i < ids.size() && placed < n_audio; ++i) {
    // Overwrites the embedding row of the next pad with the next audio row. `placed` advances only
    // on pads, so the rows keep their order.
    if (ids[i] == pad) std::copy_n(audio.p + placed++ * 320, 320, emb.p + i * 320);
  }
  // Catches a prompt in which fewer pads were recognised than there are audio rows.
  EXPECT_EQ(placed, n_audio);

  const auto n_ids = static_cast<int32_t>(ids.size());
  // The cache has to hold the prompt as well as the tokens generated after it.
  ASSERT_EQ(qwen3_asr_kv_init(ctx.get(), std::max(4096, n_ids + 528)), 1);
  qwen3_asr_kv_reset(ctx.get());
  // The whole prompt goes in as one prefill at position 0, and its logits choose the first token.
  std::vector<float> logits = logits_of(ctx.get(), std::vector<float>(emb.p, emb.p + ids.size() * 320), n_ids, 0);
  ASSERT_EQ(logits.size(), 320u);
  const int32_t eos = tokenize(ctx.get(), "<|im_end|>").at(0);
  std::string text;
  int32_t n_past = n_ids;
  // The chain needs three choices: two pieces and the end token. The limit keeps a broken chain
  // from looping on.
  for (int step = 0; step < 8; ++step) {
    const int32_t t = argmax(logits);
    if (t == eos) break;
    // Converted to raw bytes and appended, so a character split over two tokens would join up
    // again.
    text += orvikasr::core_bpe::token_to_bytes(qwen3_asr_token_text(ctx.get(), t));
    Owned<float> e(qwen3_asr_embed_tokens(ctx.get(), &t, 1));
    ASSERT_NE(e.p, nullptr);
    // Passes the current position and then advances it: the first generated token goes right after
    // the prompt, at n_ids.
    logits = logits_of(ctx.get(), std::vector<float>(e.p, e.p + 320), 1, n_past++);
    ASSERT_EQ(logits.size(), 320u);
  }
  // The leading space is kept here because the raw pieces are joined without trimming.
  EXPECT_EQ(text, " hello world");
}

// The successor chain writes its transcript whatever the audio holds; here a
// linear probe planted on the audio rows decides the first token, so that
// speech and silence of the same length decode to different texts only if
// the mel front end, the tower and the splice carry the audio through. The
// first decoder layer attends uniformly (zero queries) and its value row 0
// reads the probe p; the output projection writes that into a unit the head
// maps to " world". p is the difference of the mean normalised audio rows of
// speech and silence, restricted to units no prompt token lights and made
// orthogonal to the silence mean, so silence adds exactly nothing.
struct Decoded {
  // Stays empty when a step before decoding fails, so callers notice it by comparing the text.
  std::string text;
  std::vector<float> rows;  // the spliced audio rows
  int32_t n_audio = 0;
  int32_t n_ids = 0;
};

// The same steps as above with a shorter prompt, written as a function so that several models and
// inputs can be compared. It returns early with what it has instead of asserting, and leaves the
// checks to the caller.
Decoded decode_steps(qwen3_asr_context* c, const std::vector<float>& pcm) {
  Decoded d;
  constexpr int32_t W = qwen3_asr_test::kTinyDecoderWidth;
  int32_t n_mels = 0, n_frames = 0, dim = 0;
  Owned<float> mel(qwen3_asr_compute_mel(c, pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames));
  if (mel.p == nullptr) return d;
  Owned<float> audio(qwen3_asr_run_encoder(c, mel.p, n_mels, n_frames, &d.n_audio, &dim));
  if (audio.p == nullptr || dim != W) return d;
  // Saved before the splice, as the probe is planned from these rows. A refused encoder leaves
  // them empty.
  d.rows.assign(audio.p, audio.p + static_cast<size_t>(d.n_audio) * W);
  std::string prompt = "<|im_start|>user\n<|audio_start|>";
  for (int i = 0; i < d.n_audio; ++i) prompt += "<|audio_pad|>";
  prompt += "<|audio_end|><|im_end|>\n<|im_start|>assistant\n";
  const std::vector<int32_t> ids = tokenize(c, prompt.c_str());
  const int32_t pad = tokenize(c, "<|audio_pad|>").at(0);
  const int32_t eos = tokenize(c, "<|im_end|>").at(0);
  d.n_ids = static_cast<int32_t>(ids.size());
  Owned<float> emb(qwen3_asr_embed_tokens(c, ids.data(), d.n_ids));
  if (emb.p == nullptr) return d;
  int placed = 0;
  for (size_t i = 0; i < ids.size() && placed < d.n_audio; ++i) {
    if (ids[i] == pad) std::copy_n(audio.p + placed++ * W, W, emb.p + i * W);
  }
  // Room for the prompt and at most four steps.
  if (qwen3_asr_kv_init(c, d.n_ids + 16) != 1) return d;
  // Clears what an earlier call on the same context left, so that speech and silence both start
  // from an empty cache.
  qwen3_asr_kv_reset(c);
  std::vector<float> logits = logits_of(c, std::vector<float>(emb.p, emb.p + ids.size() * W), d.n_ids, 0);
  int32_t n_past = d.n_ids;
  // Empty logits end the loop too, which keeps argmax from turning a refused step into token 0.
  for (int step = 0; step < 4 && !logits.empty(); ++step) {
    const int32_t t = argmax(logits);
    if (t == eos) break;
    d.text += orvikasr::core_bpe::token_to_bytes(qwen3_asr_token_text(c, t));
    Owned<float> e(qwen3_asr_embed_tokens(c, &t, 1));
    if (e.p == nullptr) break;
    logits = logits_of(c, std::vector<float>(e.p, e.p + W), 1, n_past++);
  }
  return d;
}

TEST(Qwen3AsrSteps, PlantedProbeMakesSpeechAndSilenceDecodeDifferently) {
  TempDir dir;
  constexpr int32_t W = qwen3_asr_test::kTinyDecoderWidth;
  // The default options give F32 matrices, whose values can be rewritten directly further down.
  qwen3_asr_test::TinyModel tiny = qwen3_asr_test::tiny_model();
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  // The same length gives the same number of audio rows and the same prompt, so only the content
  // of the rows differs.
  const std::vector<float> silence(speech.size(), 0.0f);

  // The audio rows of both, from the plain model (the tower's weights do
  // not change with the decoder's).
  Decoded sp, si;
  {
    Ctx plain = open_model(tiny.gguf, dir, "plain.gguf");
    ASSERT_TRUE(plain);
    sp = decode_steps(plain.get(), speech);
    si = decode_steps(plain.get(), silence);
    // Before the probe is planted both inputs give the planned text, so a later difference comes
    // from the edits below.
    ASSERT_EQ(sp.text, " hello world");
    ASSERT_EQ(si.text, " hello world");
    ASSERT_EQ(sp.n_audio, si.n_audio);
    ASSERT_GT(sp.n_audio, 0);
  }

  std::vector<bool> free_unit(W, false);
  // With one-hot embeddings token i lights unit i. Units of <unused...> tokens are therefore dark
  // for the prompt, and a signal there comes from the audio rows. By default these are units 314
  // to 319.
  for (int32_t i = 0; i < W; ++i) free_unit[i] = tiny.vocab[static_cast<size_t>(i)].rfind("<unused", 0) == 0;
  const orvikasr_testkit::AudioProbe probe =
      orvikasr_testkit::plan_audio_probe(sp.rows, si.rows, sp.n_audio, W, free_unit, sp.n_ids);
  ASSERT_TRUE(probe.ok) << "speech and silence rows do not differ in the free units";
  const std::vector<float>& p = probe.direction;
  const int32_t unit = probe.unit;
  const float gain = probe.gain;
  const int32_t target = tiny.id("\xC4\xA0world");
  ASSERT_GE(target, 0);

  GgufModel& m = tiny.gguf;
  constexpr int32_t kHeads = 4, kKv = 2, kHd = 32;
  // Zero queries score each visible position equally, so softmax averages over them and the probe
  // reads the mean of the rows.
  m.tensor("blk.0.attn_q.weight")->values.assign(static_cast<size_t>(W) * kHeads * kHd, 0.0f);
  m.tensor("blk.0.attn_k.weight")->values.assign(static_cast<size_t>(W) * kKv * kHd, 0.0f);
  std::vector<float> v(static_cast<size_t>(W) * kKv * kHd, 0.0f);
  // In ggml order the first W values of this {320, 64} matrix are the weights of output 0, so that
  // output is the dot product of a row with the probe.
  std::copy(p.begin(), p.end(), v.begin());  // value row 0 of key/value head 0
  m.tensor("blk.0.attn_v.weight")->values = v;
  std::vector<float> out(static_cast<size_t>(kHeads) * kHd * W, 0.0f);
  // The matrix is {128, 320}, so the weights feeding `unit` start at unit * 128, and the first of
  // them reads element 0 of query head 0. The other entries are zero, which silences the rest of
  // this layer's attention output.
  out[static_cast<size_t>(unit) * kHeads * kHd] = 1.0f;  // query head 0, element 0 into `unit`
  m.tensor("blk.0.attn_output.weight")->values = out;
  std::vector<float> head = m.values("output.weight");
  // Row `target`, column `unit` of the head. Adding to the value keeps the chain's own weights, so
  // without a probe signal the planned transcript still wins.
  head[static_cast<size_t>(target) * W + unit] += gain;
  m.tensor("output.weight")->values = head;

  // A new file and context are needed because the edits change the model in memory, not one that
  // is already open.
  Ctx probed = open_model(m, dir, "probed.gguf");
  ASSERT_TRUE(probed);
  const Decoded a = decode_steps(probed.get(), speech);
  const Decoded b = decode_steps(probed.get(), silence);
  EXPECT_EQ(b.text, " hello world") << "silence adds nothing along the probe";
  // Only the start is checked: the probe decides the first token, and what follows is not pinned
  // down.
  EXPECT_EQ(a.text.rfind(" world", 0), 0u) << a.text;
  EXPECT_NE(a.text, b.text);
}

}  // namespace
