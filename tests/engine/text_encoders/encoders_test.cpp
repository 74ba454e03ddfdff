// The encoder-only transformers against numpy: the BERT text encoder's
// post-norm layers and Parler-TTS's T5 description encoder with its
// relative buckets; the BERT loader's vocabulary reader and defaults; the
// description encoder's refusals and its developer dump.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/blocks/text_encoder.h"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/melotts/melotts_bert.h"
#include "families/parler_tts/parler_tts_tables.h"
#include "testkit/testkit.hpp"
#include "text_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using namespace text_fixtures;

// ------------------------------------------------------------------ buckets

TEST(RelativeBuckets, DefaultTableGivesTheDocumentedBuckets) {
  struct Case {
    int32_t r, want;
  };
  // With 32 buckets, offsets of zero or less use 0 to 15 and positive ones add 16. Distances below
  // 8 have a bucket each; from there to 128 the buckets widen logarithmically. For 20: 8 + floor(8
  // * ln(20/8) / ln(128/8)) = 8 + floor(2.64) = 10, so -20 gives 10 and 20 gives 26. Distance 1000
  // is clamped to the last bucket, 15.
  for (const Case& c : {Case{0, 0}, Case{-3, 3}, Case{3, 19}, Case{-20, 10}, Case{20, 26}, Case{100, 31},
                        Case{-1000, 15}, Case{-7, 7}, Case{8, 24}, Case{-8, 8}}) {
    EXPECT_EQ(orvikasr::core_text_encoder::relative_bucket(c.r, 32, 128), c.want) << c.r;
  }
}

// The usual T5 rule halves the buckets for the direction and again for the exact range: 32 gives
// 16, then 8. Starting from 1, 2 or 3 leaves no exact distances, and the logarithm has nothing to
// divide by. The test asks just for a bucket in 0 to nb - 1, because the result picks a row of the
// bias table.
TEST(RelativeBuckets, TooFewBucketsForAnExactRangeStayInsideTheTable) {
  for (int32_t nb : {1, 2, 3}) {
    for (int32_t r : {-5, -1, 0, 1, 5, 1000}) {
      const int32_t b = orvikasr::core_text_encoder::relative_bucket(r, nb, 128);
      EXPECT_GE(b, 0) << nb << " " << r;
      EXPECT_LT(b, nb) << nb << " " << r;
    }
  }
  // A single token has just the offset 0 to itself, so its matrix is one entry holding bucket 0.
  const std::vector<int32_t> one = orvikasr::core_text_encoder::bucket_matrix(1, 32, 128);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], 0);
}

// --------------------------------------------------------------------- BERT

struct BertFile {
  GgufModel m{"bert"};
  // Other tests lean on these sizes: 24 is the first id out of range, 17 ids are one too many, and
  // 8 over 2 heads gives heads of 4. The log lines and numpy arguments repeat some of them as
  // literals.
  int64_t h = 8, heads = 2, ff = 16, vocab = 24, positions = 16;
  uint32_t layers = 2;
};

// A tiny BERT file with F32 weights; `raw` receives the numpy inputs.
BertFile bert_file(const fs::path& raw) {
  BertFile f;
  GgufModel& m = f.m;
  // The vocabulary text has two entries and is independent of vocab_size, which is the 24 rows of
  // the embedding table. The tests pass ids directly, so "[CLS]" at 101 is never looked up in that
  // table.
  m.set_u32("bert.n_layers", f.layers)
      .set_u32("bert.hidden_size", static_cast<uint32_t>(f.h))
      .set_u32("bert.n_heads", static_cast<uint32_t>(f.heads))
      .set_u32("bert.intermediate_size", static_cast<uint32_t>(f.ff))
      .set_u32("bert.vocab_size", static_cast<uint32_t>(f.vocab))
      .set_u32("bert.max_position_embeddings", static_cast<uint32_t>(f.positions))
      .set_f32("bert.layer_norm_eps", 1e-12f)
      .set_str("bert.vocab_json", "{\"[CLS]\": 101, \"hello\": 7}");
  // Adds a tensor and, when `raw` is not empty, writes the very same values for numpy, so both
  // sides compute from identical weights. The tensor must be added first, as its values are read
  // back from the model. Callers that need no reference pass an empty path.
  auto add = [&](const std::string& name, std::vector<int64_t> shape, const std::string& rawname, float scale) {
    m.add_tensor(name, shape, GGML_TYPE_F32, scale);
    if (!raw.empty()) write_floats(raw / (rawname + ".f32"), m.values(name));
  };
  add("embeddings.word_embeddings.weight", {f.h, f.vocab}, "tok", 1.0f);
  add("embeddings.position_embeddings.weight", {f.h, f.positions}, "pos", 0.5f);
  add("embeddings.token_type_embeddings.weight", {f.h, 2}, "type", 0.5f);
  add("embeddings.LayerNorm.weight", {f.h}, "norm_w", 1.0f);
  add("embeddings.LayerNorm.bias", {f.h}, "norm_b", 0.2f);
  for (uint32_t i = 0; i < f.layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i);
    const std::string r = "l" + std::to_string(i) + ".";
    add(p + ".attention.self.query.weight", {f.h, f.h}, r + "q_w", 0.4f);
    add(p + ".attention.self.query.bias", {f.h}, r + "q_b", 0.1f);
    add(p + ".attention.self.key.weight", {f.h, f.h}, r + "k_w", 0.4f);
    add(p + ".attention.self.key.bias", {f.h}, r + "k_b", 0.1f);
    add(p + ".attention.self.value.weight", {f.h, f.h}, r + "v_w", 0.4f);
    add(p + ".attention.self.value.bias", {f.h}, r + "v_b", 0.1f);
    add(p + ".attention.output.dense.weight", {f.h, f.h}, r + "o_w", 0.4f);
    add(p + ".attention.output.dense.bias", {f.h}, r + "o_b", 0.1f);
    add(p + ".attention.output.LayerNorm.weight", {f.h}, r + "ln1_w", 1.0f);
    add(p + ".attention.output.LayerNorm.bias", {f.h}, r + "ln1_b", 0.2f);
    // The feed-forward pair goes from 8 up to 16 and back; the first dimension is the input width,
    // so the two shapes mirror each other.
    add(p + ".intermediate.dense.weight", {f.h, f.ff}, r + "up_w", 0.4f);
    add(p + ".intermediate.dense.bias", {f.ff}, r + "up_b", 0.1f);
    add(p + ".output.dense.weight", {f.ff, f.h}, r + "down_w", 0.3f);
    add(p + ".output.dense.bias", {f.h}, r + "down_b", 0.1f);
    add(p + ".output.LayerNorm.weight", {f.h}, r + "ln2_w", 1.0f);
    add(p + ".output.LayerNorm.bias", {f.h}, r + "ln2_b", 0.2f);
  }
  return f;
}

// A BERT file written and opened with one thread, its standard error kept.
struct OpenedBert {
  // The C free function is the deleter, so the context is released even when an assertion ends the
  // test early.
  std::unique_ptr<bert_encoder_context, void (*)(bert_encoder_context*)> c{nullptr, bert_encoder_free};
  std::string err;
};
// Failure to write is recorded with ADD_FAILURE because the fatal assertions work just in
// functions returning void. The null context that comes back is then caught by the caller's own
// ASSERT_NE.
OpenedBert open_bert(const fs::path& p, const GgufModel& m) {
  OpenedBert b;
  if (!m.write(p)) {
    ADD_FAILURE() << "cannot write " << p;
    return b;
  }
  // Capturing around the load alone keeps `err` to the loader's lines, which one test compares as
  // a whole string.
  testing::internal::CaptureStderr();
  b.c.reset(bert_encoder_init(p.c_str(), 1));
  b.err = testing::internal::GetCapturedStderr();
  return b;
}

TEST(BertEncoder, TwoLayersMatchNumpyWithin1e4) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  // Passing the directory makes bert_file write the raw weights there, where the numpy reference
  // reads them.
  const BertFile f = bert_file(dir.path());
  ASSERT_TRUE(f.m.write(dir / "bert.gguf"));
  testing::internal::CaptureStderr();
  bert_encoder_context* c = bert_encoder_init((dir / "bert.gguf").c_str(), 2);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(c, nullptr) << err;
  EXPECT_NE(err.find("bert_encoder: vocab 2 entries"), std::string::npos) << err;
  EXPECT_NE(err.find("bert_encoder: loaded 2 layers, hidden=8, heads=2"), std::string::npos) << err;
  // Covers a single token, the lowest and highest valid ids 0 and 23, and a repeated id in a
  // longer sequence. The first element spells out its type so that the type of the whole list can
  // be deduced.
  for (const std::vector<int32_t>& ids : {std::vector<int32_t>{3}, {1, 5, 9, 23, 0}, {7, 7, 2, 11, 4, 19, 6, 8}}) {
    std::vector<float> got;
    ASSERT_TRUE(orvikasr::bert_encoder::encode(c, ids, got));
    // The 8, 2, 1e-12 and 2 restate the sizes and the layer-norm epsilon set in bert_file; a
    // change there has to be repeated here.
    const std::vector<float> want = reference("bert '" + dir.path().string() + "' 8 2 1e-12 2 " + join_ids(ids),
                                              dir / "out.f32");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
  }
  bert_encoder_free(c);
}

// The encoder at every thread count, on a short and a long sequence.
TEST(BertEncoderThreads, TheEncodingGivesTheSameBitsAtEveryThreadCount) {
  TempDir dir;
  const BertFile f = bert_file({});
  ASSERT_TRUE(f.m.write(dir / "bert.gguf"));
  const std::string path = (dir / "bert.gguf").string();
  std::vector<thread_table::BlockCase> cases;
  // Sixteen ids fill the position table, the longest input this model accepts.
  for (size_t n : {size_t{5}, static_cast<size_t>(f.positions)}) {
    std::vector<int32_t> ids(n);
    // Since 7 and 24 share no factor, the ids do not repeat within a sequence: 0, 7, 14, 21, 4 and
    // so on.
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int32_t>((i * 7) % static_cast<size_t>(f.vocab));
    // The path and ids are captured by value because the stored functions run after `ids` has gone
    // out of scope. Each run loads its own context, so no state carries over from one thread count
    // to the next.
    cases.push_back({std::to_string(n) + " ids", [path, ids](const thread_table::RunMode& mode) {
                       thread_table::FamilyRun run(mode);
                       std::vector<float> got;
                       bert_encoder_context* c = bert_encoder_init(path.c_str(), mode.threads);
                       // A failed encoding hands back an empty vector, so partly written output is
                       // not compared. After a failed load the free below receives null, which the
                       // encoder accepts.
                       if (c != nullptr && !orvikasr::bert_encoder::encode(c, ids, got)) got.clear();
                       bert_encoder_free(c);
                       return got;
                     }});
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

TEST(BertEncoder, EncodingRefusesWhatTheModelCannotHold) {
  TempDir dir;
  BertFile f = bert_file({});
  ASSERT_TRUE(f.m.write(dir / "bert.gguf"));
  testing::internal::CaptureStderr();
  bert_encoder_context* c = bert_encoder_init((dir / "bert.gguf").c_str(), 1);
  ASSERT_NE(c, nullptr);
  std::vector<float> out;
  // Four refusals: no ids, the id just past the last row (23), a negative id, and 17 ids for 16
  // positions. The final call with exactly 16 must succeed, which pins the limit and shows that
  // refusals leave the context usable.
  EXPECT_FALSE(orvikasr::bert_encoder::encode(c, {}, out));
  EXPECT_FALSE(orvikasr::bert_encoder::encode(c, {24}, out));
  EXPECT_FALSE(orvikasr::bert_encoder::encode(c, {-1}, out));
  EXPECT_FALSE(orvikasr::bert_encoder::encode(c, std::vector<int32_t>(17, 1), out));
  EXPECT_TRUE(orvikasr::bert_encoder::encode(c, std::vector<int32_t>(16, 1), out));
  bert_encoder_free(c);
  testing::internal::GetCapturedStderr();
}

TEST(BertEncoder, DefaultsHeadsOfZeroAndAbsentLayersLoad) {
  TempDir dir;
  {
    BertFile f = bert_file({});
    // Without the key the loader falls back to 10 layers while the file holds two. The load still
    // succeeds, and finding layer 9's last tensor in the log shows that it went through all ten.
    f.m.drop_key("bert.n_layers");
    ASSERT_TRUE(f.m.write(dir / "a.gguf"));
    testing::internal::CaptureStderr();
    bert_encoder_context* c = bert_encoder_init((dir / "a.gguf").c_str(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->hp.n_layers, 10u);
    EXPECT_EQ(c->layers.size(), 10u);
    EXPECT_NE(err.find("encoder.layer.9.output.LayerNorm.bias"), std::string::npos);
    std::vector<float> out;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(orvikasr::bert_encoder::encode(c, {1}, out));  // layers 2..9 are missing
    testing::internal::GetCapturedStderr();
    bert_encoder_free(c);
  }
  {
    BertFile f = bert_file({});
    // Zero heads must give a head width of 0 instead of a division by zero at load; encoding is
    // where such a model is refused.
    f.m.set_u32("bert.n_heads", 0);
    ASSERT_TRUE(f.m.write(dir / "b.gguf"));
    testing::internal::CaptureStderr();
    bert_encoder_context* c = bert_encoder_init((dir / "b.gguf").c_str(), 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->head_dim, 0u);
    std::vector<float> out;
    EXPECT_FALSE(orvikasr::bert_encoder::encode(c, {1}, out));
    testing::internal::GetCapturedStderr();
    bert_encoder_free(c);
  }
  {
    // Neither a vocabulary nor any layer tensor is in this file, so both layers are reported
    // missing, and the load still returns a context.
    GgufModel m("bert");
    m.set_u32("bert.n_layers", 2).set_u32("bert.hidden_size", 8);
    m.add_tensor("embeddings.word_embeddings.weight", {8, 4});
    const OpenedBert b = open_bert(dir / "c.gguf", m);
    ASSERT_NE(b.c, nullptr) << b.err;
    EXPECT_NE(b.err.find("bert_encoder: vocab 0 entries"), std::string::npos);
    EXPECT_NE(b.err.find("encoder.layer.1.attention.self.query.weight"), std::string::npos);
  }
  // Freeing null has to do nothing; the thread-count test above relies on it when a load fails.
  bert_encoder_free(nullptr);
}

// Each absent tensor is named in the encoder's own line, in binding order,
// and the load goes on.
TEST(BertEncoder, EachAbsentTensorIsNamedInItsOwnLine) {
  TempDir dir;
  GgufModel m("bert");
  m.set_u32("bert.n_layers", 1).set_u32("bert.hidden_size", 8).set_u32("bert.n_heads", 2);
  // Three of the 21 tensors a one-layer model binds are present, one of them in the middle of the
  // layer, so 18 must be reported.
  m.add_tensor("embeddings.word_embeddings.weight", {8, 4});
  m.add_tensor("embeddings.LayerNorm.bias", {8});
  m.add_tensor("encoder.layer.0.attention.self.key.weight", {8, 8});
  const OpenedBert b = open_bert(dir / "sparse.gguf", m);
  ASSERT_NE(b.c, nullptr) << b.err;
  // The expected log is built in binding order and compared whole, so an extra, lost or reordered
  // line fails the test. It comes to 20 lines: the vocabulary, 18 missing tensors and the summary.
  std::string want = "bert_encoder: vocab 0 entries\n";
  for (const char* n : {"embeddings.position_embeddings.weight", "embeddings.token_type_embeddings.weight",
                        "embeddings.LayerNorm.weight"}) {
    want += std::string("bert_encoder: missing '") + n + "'\n";
  }
  for (const char* e : {".attention.self.query.weight", ".attention.self.query.bias", ".attention.self.key.bias",
                        ".attention.self.value.weight", ".attention.self.value.bias", ".attention.output.dense.weight",
                        ".attention.output.dense.bias", ".attention.output.LayerNorm.weight",
                        ".attention.output.LayerNorm.bias", ".intermediate.dense.weight", ".intermediate.dense.bias",
                        ".output.dense.weight", ".output.dense.bias", ".output.LayerNorm.weight",
                        ".output.LayerNorm.bias"}) {
    want += std::string("bert_encoder: missing 'encoder.layer.0") + e + "'\n";
  }
  want += "bert_encoder: loaded 1 layers, hidden=8, heads=2\n";
  EXPECT_EQ(b.err, want);
  // A tensor that is present is bound even though its neighbours are not, and an absent one stays
  // null, which is what encoding can test for.
  EXPECT_NE(b.c->layers[0].k_w, nullptr);
  EXPECT_EQ(b.c->layers[0].q_w, nullptr);
}

TEST(BertEncoder, VocabularyReaderTable) {
  using orvikasr::bert_encoder::read_vocab;
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* json;
    std::map<std::string, int32_t> want;
  };
  // The reader is lenient and keeps what it can: a value that is no number reads as 0, a missing
  // colon is tolerated, and a key in single quotes is skipped. Escapes in keys are decoded, the
  // last of two equal keys wins, and numbers too large for 32 bits are clamped to the nearest
  // limit. An unclosed key yields no entry.
  const Case cases[] = {
      {"{}", {}},
      {"", {}},
      {"no object", {}},
      {"{\"a\": -5}", {{"a", -5}}},
      {"{\"b\": x}", {{"b", 0}}},
      {"{\"l\\nf\": 3, \"q\\\"t\": 4}", {{"l\nf", 3}, {"q\"t", 4}}},
      {"{\"d\": 1, \"d\": 9}", {{"d", 9}}},
      {"{\"big\": 99999999999999999999999999}", {{"big", kMax}}},
      {"{\"low\": -99999999999999999999999999}", {{"low", kMin}}},
      {"{\"edge\": 2147483647, \"neg\": -2147483648}", {{"edge", kMax}, {"neg", kMin}}},
      {"{\"ok\": 1,\n \"stop\" 2, 'bad': 3}", {{"ok", 1}, {"stop", 2}}},
      {"{\"unclosed: 1}", {}},
  };
  // Whole maps are compared, so an entry too many fails as well as a wrong value.
  for (const Case& c : cases) EXPECT_EQ(read_vocab(c.json), c.want) << c.json;
}

TEST(BertEncoder, RefusedFilesReturnNullWithoutAbort) {
  TempDir dir;
  EXPECT_EQ(bert_encoder_init(nullptr, 1), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(bert_encoder_init((dir / "missing.gguf").c_str(), 1), nullptr);
  {
    BertFile f = bert_file({});
    // An absurd layer count has to be turned down at load, with a message naming the key; the
    // check at the end looks for it.
    f.m.set_u32("bert.n_layers", 3000000);
    ASSERT_TRUE(f.m.write(dir / "big.gguf"));
    EXPECT_EQ(bert_encoder_init((dir / "big.gguf").c_str(), 1), nullptr);
  }
  {
    BertFile f = bert_file({});
    // Unlike an absent tensor, one of an unusable type fails the whole load. Q8_0 stores blocks of
    // 32 values, so the bias is also reshaped from 8 to 32 to fill one block.
    f.m.retype_tensor("encoder.layer.0.attention.output.LayerNorm.bias", GGML_TYPE_Q8_0);
    f.m.reshape_tensor("encoder.layer.0.attention.output.LayerNorm.bias", {32});
    ASSERT_TRUE(f.m.write(dir / "q8.gguf"));
    EXPECT_EQ(bert_encoder_init((dir / "q8.gguf").c_str(), 1), nullptr);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bert.n_layers"), std::string::npos) << err;
}

// ------------------------------------------------------------------ Parler

parler_tts_context* open_parler(const fs::path& p) {
  // Quiet, two threads and a fixed seed, so runs differ in nothing but the file that is opened.
  parler_tts_context_params params = parler_tts_context_default_params();
  params.verbosity = 0;
  params.n_threads = 2;
  params.seed = 7;
  return parler_tts_init_from_file(p.c_str(), params);
}

TEST(ParlerDescription, T5EncoderMatchesNumpyWithin1e4) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  const ParlerFile f = parler_file(dir.path());
  ASSERT_TRUE(f.m.write(dir / "p.gguf"));
  // The ids must come from the tokenizer here, so neither variable may be inherited from the shell
  // that runs the test.
  unsetenv("ORVIKASR_PARLER_DESC_IDS");
  unsetenv("PARLER_DESC_IDS");
  // The capture spans loading and encoding, since the tokenizer line may come from either. The
  // message of the assertion below ends the capture just when it fails, so on success it is still
  // open for the later read.
  testing::internal::CaptureStderr();
  parler_tts_context* c = open_parler(dir / "p.gguf");
  ASSERT_NE(c, nullptr) << testing::internal::GetCapturedStderr();
  ASSERT_EQ(parler_tts_set_description(c, "a voice"), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("parler_tts: using core_spm unigram tokenizer (vocab=12, scores=12)"), std::string::npos) << err;
  // Checked apart from the encoder, so a tokenizer change shows up here and not as a numeric
  // mismatch; the same three ids go to numpy.
  EXPECT_EQ(orvikasr::parler_tts::description_ids(*c, "a voice"), (std::vector<int32_t>{1, 3, 4}));
  const std::vector<float> want =
      reference("t5 '" + dir.path().string() + "' 8 4 2 2 8 16 1,3,4", dir / "out.f32");
  ASSERT_EQ(c->n_enc_tokens, 3);
  ASSERT_EQ(c->enc_out.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(c->enc_out[i], want[i], 1e-4) << i;
  // A longer description: more than a quarter of the buckets apart.
  testing::internal::CaptureStderr();
  // Fifteen ids put tokens up to 14 apart, against 2 before. The list takes the place of the text,
  // and its trailing comma adds no sixteenth id.
  setenv("ORVIKASR_PARLER_DESC_IDS", "1,3,4,5,6,7,8,9,10,11,2,3,4,5,6,", 1);
  ASSERT_EQ(parler_tts_set_description(c, "ignored"), 0);
  // Environment variables last for the whole process, so leaving this one set would feed these ids
  // to later tests.
  unsetenv("ORVIKASR_PARLER_DESC_IDS");
  testing::internal::GetCapturedStderr();
  const std::vector<float> want2 =
      reference("t5 '" + dir.path().string() + "' 8 4 2 2 8 16 1,3,4,5,6,7,8,9,10,11,2,3,4,5,6", dir / "out2.f32");
  ASSERT_EQ(c->n_enc_tokens, 15);
  ASSERT_EQ(c->enc_out.size(), want2.size());
  for (size_t i = 0; i < want2.size(); ++i) EXPECT_NEAR(c->enc_out[i], want2[i], 1e-4) << i;
  parler_tts_free(c);
}

TEST(ParlerDescription, RefusalsKeepTheEarlierOutput) {
  TempDir dir;
  {
    ParlerFile f = parler_file({});
    ASSERT_TRUE(f.m.write(dir / "p.gguf"));
  }
  testing::internal::CaptureStderr();
  parler_tts_context* c = open_parler(dir / "p.gguf");
  ASSERT_NE(c, nullptr);
  // A null context and null text are both reported as -1, before anything has been encoded.
  EXPECT_EQ(parler_tts_set_description(nullptr, "x"), -1);
  EXPECT_EQ(parler_tts_set_description(c, nullptr), -1);
  ASSERT_EQ(parler_tts_set_description(c, "a"), 0);
  // Copied, not referenced, so that it can be compared with the context's output after the two
  // refusals.
  const std::vector<float> first = c->enc_out;
  setenv("ORVIKASR_PARLER_DESC_IDS", "1,12", 1);  // 12 is past the table's rows
  EXPECT_EQ(parler_tts_set_description(c, "a"), -1);
  setenv("ORVIKASR_PARLER_DESC_IDS", ",x,99999999999", 1);  // no usable id
  EXPECT_EQ(parler_tts_set_description(c, "a"), -1);
  unsetenv("ORVIKASR_PARLER_DESC_IDS");
  EXPECT_EQ(c->enc_out, first);
  // The count is still that of "a", so the output and its length have stayed in step.
  EXPECT_EQ(c->n_enc_tokens, 2);
  parler_tts_free(c);
  // Every T5 tensor is optional at load; an incomplete or misshapen set is
  // refused when encoding.
  for (const char* drop : {"t5enc.rel_bias.weight", "t5enc.blk.1.ffn_down.weight", "t5enc.final_rms.weight"}) {
    // The model is built anew on each pass, so one tensor is missing at a time: the shared bias,
    // one inside the second block, then the final norm.
    ParlerFile f = parler_file({});
    f.m.drop_tensor(drop);
    ASSERT_TRUE(f.m.write(dir / "d.gguf"));
    parler_tts_context* d = open_parler(dir / "d.gguf");
    ASSERT_NE(d, nullptr) << drop;
    EXPECT_EQ(parler_tts_set_description(d, "a voice"), -1) << drop;
    // No encoding has succeeded on this context, so the flag must still be false after the
    // refusal.
    EXPECT_FALSE(d->encoded);
    parler_tts_free(d);
  }
  {
    ParlerFile f = parler_file({});
    // The wrong size of 9 gets through the load, which returns a context; the refusal comes from
    // the encoding call.
    f.m.reshape_tensor("t5enc.blk.0.attn_o.weight", {8, 9});
    ASSERT_TRUE(f.m.write(dir / "s.gguf"));
    parler_tts_context* d = open_parler(dir / "s.gguf");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(parler_tts_set_description(d, "a voice"), -1);
    parler_tts_free(d);
  }
  testing::internal::GetCapturedStderr();
}

TEST(ParlerDescription, DumpIsCreatedExclusivelyAndNeverFollowsALink) {
  TempDir dir;
  {
    ParlerFile f = parler_file({});
    ASSERT_TRUE(f.m.write(dir / "p.gguf"));
  }
  testing::internal::CaptureStderr();
  parler_tts_context* c = open_parler(dir / "p.gguf");
  ASSERT_NE(c, nullptr);
  const fs::path fresh = dir / "fresh.f32";
  // The path is read at each description, so one context serves all four cases by changing the
  // variable between calls.
  setenv("ORVIKASR_PARLER_DUMP_ENC", fresh.c_str(), 1);
  ASSERT_EQ(parler_tts_set_description(c, "a voice"), 0);
  // The dump is the encoder output as bare floats, with no header, and must match it exactly.
  EXPECT_EQ(read_floats(fresh), c->enc_out);
  // An existing file keeps its contents.
  const fs::path existing = dir / "existing.txt";
  { std::ofstream(existing) << "keep"; }
  setenv("ORVIKASR_PARLER_DUMP_ENC", existing.c_str(), 1);
  // A dump that cannot be written does not fail the description: the call still returns 0, here
  // and in the two link cases.
  ASSERT_EQ(parler_tts_set_description(c, "a voice"), 0);
  // Four bytes is the length of "keep"; a dump of the encoder output would have changed the size.
  EXPECT_EQ(fs::file_size(existing), 4u);
  // A link to a file elsewhere is not written through.
  const fs::path target = dir / "target.txt";
  { std::ofstream(target) << "target"; }
  const fs::path link = dir / "link.f32";
  fs::create_symlink(target, link);
  // Creating a file exclusively fails when the name exists, even as a link, so the target must
  // keep the 6 bytes of "target".
  setenv("ORVIKASR_PARLER_DUMP_ENC", link.c_str(), 1);
  ASSERT_EQ(parler_tts_set_description(c, "a voice"), 0);
  EXPECT_EQ(fs::file_size(target), 6u);
  // A dangling link is not followed to create its target either.
  const fs::path dangling = dir / "dangling.f32";
  // A plain create would follow this link and make nowhere.f32, so the check is that the target
  // still does not exist.
  fs::create_symlink(dir / "nowhere.f32", dangling);
  setenv("ORVIKASR_PARLER_DUMP_ENC", dangling.c_str(), 1);
  ASSERT_EQ(parler_tts_set_description(c, "a voice"), 0);
  EXPECT_FALSE(fs::exists(dir / "nowhere.f32"));
  unsetenv("ORVIKASR_PARLER_DUMP_ENC");
  testing::internal::GetCapturedStderr();
  parler_tts_free(c);
}

}  // namespace
