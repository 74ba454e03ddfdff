// The BERT, Parler-TTS and Bark loaders through the frame's sweep (every
// tensor of their own tables dropped once) and the kit's semantic edits,
// Bark's and Parler's own rules, and both families opened by the session
// under their backend names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/kit/frame_sweep.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/bark/bark_tables.h"
#include "families/melotts/melotts_bert.h"
#include "families/parler_tts/parler_tts_tables.h"
#include "orvikasr.h"
#include "session.h"
#include "testkit/testkit.hpp"
#include "text_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr::core_frame::RowInfo;
using orvikasr::core_frame::TensorKind;
using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SweepFamily;
using orvikasr_testkit::SweepRow;

// Appends to whatever the list already holds, so several tables can be poured into one. A row of
// kind kFatal becomes a tensor whose absence must stop the load; other kinds are expected to load
// without it. The elementwise flag travels along for the code that builds the model file.
template <typename T>
void append(std::vector<SweepRow>& to, const std::vector<orvikasr::core_frame::TensorRow<T>>& rows) {
  for (const RowInfo& r : orvikasr::core_frame::describe(rows)) {
    to.push_back({r.name, r.kind == TensorKind::kFatal, r.use == orvikasr::core_gguf::TensorUse::kElementwise});
  }
}

// A per-index table of a fixed count, written as globals.
template <typename T>
void append_indexed(std::vector<SweepRow>& to, const std::vector<orvikasr::core_frame::TensorRow<T>>& rows,
                    uint32_t count) {
  // The table is converted once, with the index still open in its names, and then stamped out per
  // index. These rows end up in the globals because their count is fixed by the table, whereas
  // rows in layers follow the small layer count of the test file.
  std::vector<SweepRow> one;
  append(one, rows);
  for (uint32_t i = 0; i < count; ++i) {
    for (const SweepRow& r : one) to.push_back({orvikasr_testkit::layer_name(r.name, i), r.fatal, r.elementwise});
  }
}

// One loader as the sweep sees it: the description a test file is built from, and a callable that
// tells whether a given path loads.
struct Family {
  SweepFamily sweep;
  std::function<bool(const char*)> loads;  // init, then free
};

// The position in this list is the test parameter, so the order must match the names in sweep_name
// and the range in the instantiation. The first u32 key of an entry must be its layer count, since
// the semantic edits corrupt u32_keys[0].
std::vector<Family> families() {
  std::vector<Family> out;
  {
    namespace b = orvikasr::bert_encoder;
    SweepFamily f;
    f.family = "bert";
    f.architecture = "bert";
    f.u32_keys = {{"bert.n_layers", 2}, {"bert.hidden_size", 16}, {"bert.n_heads", 2}};
    append(f.globals, b::global_table());
    append(f.layers, b::layer_table());
    // The free runs before the result is known to be good, so it has to accept the null pointer of
    // a refused load.
    out.push_back({f, [](const char* p) {
                     bert_encoder_context* c = bert_encoder_init(p, 1);
                     bert_encoder_free(c);
                     return c != nullptr;
                   }});
  }
  {
    namespace pt = orvikasr::parler_tts;
    SweepFamily f;
    f.family = "parler_tts";
    f.architecture = "parler-tts";
    f.u32_keys = {{"parler.t5enc.n_layers", 2}, {"parler.decoder.num_layers", 2}, {"parler.decoder.num_codebooks", 2},
                  {"parler.dac.n_codebooks", 2}};
    // Shared by the two Parler entries below. Verbosity 0 keeps routine logging low; the sweep
    // still expects a refusal to name its tensor.
    auto loads = [](const char* p) {
      parler_tts_context_params params = parler_tts_context_default_params();
      params.verbosity = 0;
      parler_tts_context* c = parler_tts_init_from_file(p, params);
      parler_tts_free(c);
      return c != nullptr;
    };
    // Every Parler tensor is optional: the encoder and decoder tables, then
    // the codec's, each swept on a file of its own.
    SweepFamily dac = f;
    // The codec's copy was taken before these appends, so it carries the architecture and keys but
    // none of the encoder and decoder rows.
    append(f.globals, pt::t5_global_table());
    append(f.globals, pt::decoder_global_table());
    append(f.layers, pt::t5_layer_table());
    append(f.layers, pt::codebook_table());
    append(f.layers, pt::decoder_layer_table());
    out.push_back({f, loads});
    dac.family = "parler_tts_dac";
    append(dac.globals, pt::dac_global_table());
    append(dac.layers, pt::dac_block_table());  // blocks 0 and 1 written; 2 and 3 stay absent
    append(dac.layers, pt::quantizer_table());
    out.push_back({dac, loads});
  }
  {
    namespace bk = orvikasr::bark;
    SweepFamily f;
    f.family = "bark";
    f.architecture = "bark";
    // Heads number total minus given, here 2 - 0 = 2, so head tensors exist for indices 0 and 1,
    // just as the layer tensors do.
    f.u32_keys = {{"bark.text.n_layer", 2}, {"bark.coarse.n_layer", 2}, {"bark.fine.n_layer", 2},
                  {"bark.fine.n_codes_total", 2}, {"bark.fine.n_codes_given", 0}};
    append(f.globals, bk::gpt_global_table("text"));
    append(f.globals, bk::gpt_global_table("coarse"));
    append(f.globals, bk::fine_global_table());
    // Quantizers and LSTM layers have counts of their own, so they must not be tied to the two
    // layers written for the GPT parts.
    append_indexed(f.globals, bk::quantizer_table(), bk::kQuantizers);
    append(f.globals, bk::decoder_ends_table());
    append_indexed(f.globals, bk::lstm_table(), bk::kLstmLayers);
    // Each stage has its own table, built from the stage number, so the rows are already complete
    // and need no index filled in.
    for (int32_t s = 0; s < bk::kStages; ++s) append(f.globals, bk::stage_table(s));
    append(f.layers, bk::layer_table("text"));
    append(f.layers, bk::layer_table("coarse"));
    append(f.layers, bk::layer_table("fine"));
    append(f.layers, bk::fine_embd_table());
    append(f.layers, bk::fine_head_table());
    out.push_back({f, [](const char* p) {
                     bark_context_params params = bark_context_default_params();
                     params.verbosity = 0;
                     bark_context* c = bark_init_from_file(p, params);
                     bark_free(c);
                     return c != nullptr;
                   }});
  }
  return out;
}

// The parameter is an index into families(), not a family itself, so each test rebuilds the list
// and picks its entry.
class TextEncoderSweep : public testing::TestWithParam<size_t> {};

TEST_P(TextEncoderSweep, EveryTensorOfTheTablesDroppedOnce) {
  {
    const Family fam = families()[GetParam()];
    const GgufModel base = orvikasr_testkit::minimal_model(fam.sweep);
    // A case with an empty dropped name leaves the model whole and serves as the baseline. The
    // others each remove a single tensor from a fresh copy, so no case inherits the damage of an
    // earlier one.
    for (const orvikasr_testkit::SweepCase& c : orvikasr_testkit::sweep_cases(fam.sweep)) {
      TempDir dir;
      GgufModel m = base;
      if (!c.dropped.empty()) m.drop_tensor(c.dropped);
      ASSERT_TRUE(m.write(dir / "m.gguf"));
      // Capturing starts after the write assertion, because an early return between start and stop
      // would leave the capture open, and GoogleTest allows one stderr capture at a time.
      testing::internal::CaptureStderr();
      const bool loaded = fam.loads((dir / "m.gguf").c_str());
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(loaded, c.must_load) << fam.sweep.family << " without '" << c.dropped << "': " << err;
      if (!c.must_load) {
        // Refusing is not enough: the message must contain the full name of the missing tensor, so
        // a load that failed for an unrelated reason does not pass.
        EXPECT_NE(err.find(c.dropped), std::string::npos) << fam.sweep.family << ": " << err;
      }
    }
  }
}

// Either outcome is accepted here, since some edits are harmless. What is checked is that the
// process survives and that a refusal explains itself; a crash or abort would end the test run.
TEST_P(TextEncoderSweep, SemanticEditsAreRefusedOrLoadedNeverAborted) {
  {
    const Family fam = families()[GetParam()];
    const GgufModel base = orvikasr_testkit::minimal_model(fam.sweep);
    auto edits = orvikasr_testkit::join(
        {orvikasr_testkit::kit_edits(base), orvikasr_testkit::bad_layer_count(fam.sweep.u32_keys[0].first)});
    for (const auto& e : edits) {
      TempDir dir;
      GgufModel m = base;
      e.apply(m);
      // The writer may reject an edited model. There is then no file to load and the edit is
      // skipped.
      if (!m.write(dir / "m.gguf")) continue;
      testing::internal::CaptureStderr();
      const bool loaded = fam.loads((dir / "m.gguf").c_str());
      const std::string err = testing::internal::GetCapturedStderr();
      if (!loaded) {
        EXPECT_NE(err, "") << fam.sweep.family << " " << e.name << ": a refusal says why";
        // An edit that leaves names empty does not promise a particular word in the message, so
        // just the non-empty text above is required.
        if (!e.names.empty()) { EXPECT_NE(err.find(e.names), std::string::npos) << fam.sweep.family << " " << e.name; }
      }
    }
  }
}

// Indexed by the same number as families(). GoogleTest needs these suffixes to be unique and
// without spaces or dashes.
std::string sweep_name(const testing::TestParamInfo<size_t>& info) {
  static const char* const kNames[] = {"Bert", "Parler", "ParlerCodec", "Bark"};
  return kNames[info.param];
}

// The end of the range is exclusive: 0 to 3 are run. A further family needs this bound and the
// name list extended together.
INSTANTIATE_TEST_SUITE_P(Loaders, TextEncoderSweep, testing::Range(size_t{0}, size_t{4}), sweep_name);

// -------------------------------------------------------------------- Bark

GgufModel bark_model() {
  // Looked up by name rather than by position, so reordering the families does not change which
  // model the Bark tests use.
  for (Family& f : families()) {
    if (f.sweep.family == "bark") return orvikasr_testkit::minimal_model(f.sweep);
  }
  return GgufModel("bark");
}

// The caller owns the result and must free it; it is null when the load is refused. Tests that
// look for informational log lines pass verbosity 1.
bark_context* open_bark(const fs::path& p, int32_t verbosity = 0) {
  bark_context_params params = bark_context_default_params();
  params.verbosity = verbosity;
  return bark_init_from_file(p.c_str(), params);
}

// Each case edits a fresh valid model, and its text must appear on stderr whether the load
// succeeds or not. The missing block.3 weight shows why: the file still loads, but the gap is
// reported by name.
TEST(BarkLoader, ItsOwnRules) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(GgufModel&)> edit;
    bool loads;
    const char* says;
  };
  // In the first case the model keeps its total of 2 while given becomes 3, so total minus given
  // is -1, which an unsigned count cannot hold. Dropping a quantizer is fatal, as is an incomplete
  // GPT part.
  const Case cases[] = {
      {"given above total (the head count would wrap)",
       [](GgufModel& m) { m.set_u32("bark.fine.n_codes_given", 3); }, false, "n_codes_given 3 exceeds"},
      {"quantizer 5 absent", [](GgufModel& m) { m.drop_tensor("encodec.quantizer.5.embed"); }, false,
       "failed to bind EnCodec model"},
      {"block.3 of the first stage absent",
       [](GgufModel& m) { m.drop_tensor("encodec.decoder.4.block.3.conv.conv.weight_v"); }, true,
       "encodec.decoder.4.block.3.conv.conv.weight_v"},
      {"text layer incomplete", [](GgufModel& m) { m.drop_tensor("text.blk.1.ffn_up.weight"); }, false,
       "missing tensor in text layer 1"},
      {"coarse model incomplete", [](GgufModel& m) { m.drop_tensor("coarse.pos_embd.weight"); }, false,
       "failed to bind coarse model"},
      {"fine head absent", [](GgufModel& m) { m.drop_tensor("fine.output.1.weight"); }, false,
       "failed to bind fine model"},
      {"text layers 3000000", [](GgufModel& m) { m.set_u32("bark.text.n_layer", 3000000); }, false,
       "bark.text.n_layer"},
  };
  // The cases share one path, and each write replaces the previous file. The checks are EXPECTs so
  // that a failing case still reaches the free and the rest still run.
  for (const Case& c : cases) {
    GgufModel m = bark_model();
    c.edit(m);
    ASSERT_TRUE(m.write(dir / "b.gguf")) << c.name;
    testing::internal::CaptureStderr();
    bark_context* b = open_bark(dir / "b.gguf");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b != nullptr, c.loads) << c.name << ": " << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
    bark_free(b);
  }
  EXPECT_EQ(bark_init_from_file(nullptr, bark_context_default_params()), nullptr);
  bark_free(nullptr);
}

// Three things are checked on each file: the coarse output head falling back to the token
// embedding, the case setting derived from the vocabulary, and the sizes of the fine model's
// lists. A vocabulary with "Hello" counts as cased, while the capitals of "[PAD]" do not stop the
// second one from being uncased.
TEST(BarkLoader, OutputFallbackVocabularyAndCounts) {
  TempDir dir;
  struct Case {
    std::vector<std::string> tokens;
    bool uncased, present;
  };
  for (const Case& c : {Case{{"hello", "Hello"}, false, true}, Case{{"[PAD]", "hello"}, true, true},
                        Case{{}, false, false}}) {
    GgufModel m = bark_model();
    // Without its own output tensor the coarse model must reuse the embedding by pointer. The text
    // model keeps its output, which proves that the fallback applies per model.
    m.drop_tensor("coarse.output.weight");
    // The embeddings follow the total and the heads follow the difference: 2 embeddings and 2 - 1
    // = 1 head, even though the file still holds tensors for two heads.
    m.set_u32("bark.fine.n_codes_total", 2).set_u32("bark.fine.n_codes_given", 1);
    if (!c.tokens.empty()) m.set_str_array("tokenizer.ggml.tokens", c.tokens);
    ASSERT_TRUE(m.write(dir / "b.gguf"));
    testing::internal::CaptureStderr();
    bark_context* b = open_bark(dir / "b.gguf", 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(b, nullptr) << err;
    EXPECT_EQ(b->coarse.output, b->coarse.token_embd);
    EXPECT_NE(b->text.output, b->text.token_embd);
    EXPECT_EQ(b->uncased, c.uncased);
    EXPECT_EQ(b->has_vocab, c.present);
    // Compared as two booleans, so the line must appear when tokens were stored and must be absent
    // when they were not.
    EXPECT_EQ(err.find("bark: loaded BERT vocab") != std::string::npos, c.present) << err;
    EXPECT_EQ(b->fine_embd.size(), 2u);
    EXPECT_EQ(b->fine_heads.size(), 1u);
    EXPECT_TRUE(b->encodec_bound);
    // The codes part of the log line prints total, then given.
    EXPECT_NE(err.find("bark: fine   2L 768d 12h codes=2/1"), std::string::npos) << err;
    bark_free(b);
  }
}

// ------------------------------------------------------------------ Parler

TEST(ParlerLoader, ExactTypesVocabulariesAndKernels) {
  TempDir dir;
  {
    // Keys of another stored type are refused, naming the key.
    text_fixtures::ParlerFile f = text_fixtures::parler_file({});
    f.m.retype_key("parler.t5enc.n_layers", GGUF_TYPE_INT32);
    ASSERT_TRUE(f.m.write(dir / "t.gguf"));
    testing::internal::CaptureStderr();
    parler_tts_context_params p = parler_tts_context_default_params();
    p.verbosity = 0;
    EXPECT_EQ(parler_tts_init_from_file((dir / "t.gguf").c_str(), p), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("parler.t5enc.n_layers"), std::string::npos);
  }
  text_fixtures::ParlerFile f = text_fixtures::parler_file({});
  // "relu" selects the plain feed-forward, checked below as gated being false.
  f.m.set_str("parler.t5enc.feed_forward_proj", "relu");
  // "a" stands at positions 0 and 2. The later one wins in the lookup, so its id is expected to be
  // 2.
  f.m.set_str_array("parler.desc_tokenizer.tokens", {"a", "b", "a"});
  // Codec blocks 0, 1 and 3 get a kernel in three storage types, and block 2 gets none, so one
  // file covers F32, F16, a quantized type and the absent case.
  f.m.add_tensor("dac.dec.blk.0.1.weight", {3, 2, 4}, GGML_TYPE_F32, 1.0f);
  f.m.add_tensor("dac.dec.blk.1.1.weight", {3, 2, 4}, GGML_TYPE_F16, 1.0f);
  f.m.add_tensor("dac.dec.blk.3.1.weight", {3, 2, 4}, GGML_TYPE_Q8_0, 1.0f);  // rows of 3: not writable as Q8_0
  ASSERT_FALSE(f.m.write(dir / "k.gguf"));
  // Q8_0 packs values in blocks of 32, so the row length must be a multiple of 32. The tensor is
  // replaced by one with rows of 32 before the file is written again.
  f.m.drop_tensor("dac.dec.blk.3.1.weight");
  f.m.add_tensor("dac.dec.blk.3.1.weight", {32, 2, 4}, GGML_TYPE_Q8_0, 1.0f);
  ASSERT_TRUE(f.m.write(dir / "k.gguf"));
  testing::internal::CaptureStderr();
  parler_tts_context_params p = parler_tts_context_default_params();
  p.verbosity = 0;
  p.seed = 7;
  parler_tts_context* c = parler_tts_init_from_file((dir / "k.gguf").c_str(), p);
  // A second context from the same file and seed exists to compare the random state; the
  // generators are drawn from once each, so equal first values are expected.
  parler_tts_context* c2 = parler_tts_init_from_file((dir / "k.gguf").c_str(), p);
  // The text is not needed, but the capture has to end before the assertions, which may leave the
  // test early.
  testing::internal::GetCapturedStderr();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c2, nullptr);
  EXPECT_FALSE(c->gated);
  EXPECT_EQ(c->desc_vocab.ids.at("a"), 2);
  EXPECT_EQ(c->rng(), c2->rng());  // seed 7 gives one state
  EXPECT_NE(c->up_kernels[0], nullptr);
  EXPECT_NE(c->up_kernels[1], nullptr);
  EXPECT_EQ(c->up_kernels[2], nullptr);  // no source for block 2
  ASSERT_NE(c->up_kernels[3], nullptr);  // a block type is read through its to-float routine
  std::vector<float> got(static_cast<size_t>(ggml_nelements(c->up_kernels[3])));
  // Read through the backend interface because a tensor's data need not be directly addressable
  // host memory. The size in bytes assumes the kernel is stored as F32, whatever the type of its
  // source.
  ggml_backend_tensor_get(c->up_kernels[3], got.data(), 0, got.size() * sizeof(float));
  std::vector<float> src;
  // The expected kernel is built from the decoded source tensor rather than from the literal 1.0,
  // so quantization rounding is the same on both sides and exact equality is fair. The dimensions
  // 32, 2, 4 are those the tensor was added with.
  ASSERT_TRUE(orvikasr::core_frame::read_floats(c->dac_blocks[3].up_w, src, "test"));
  const std::vector<float> want = orvikasr::core_frame::upsample_matrix(src.data(), 32, 2, 4);
  EXPECT_EQ(got, want);
  // Freed last, since the kernel and the source tensor read above are reached through the context.
  parler_tts_free(c);
  parler_tts_free(c2);
  parler_tts_free(nullptr);
}

// ------------------------------------------------------------------ session

TEST(TextEncoderSession, ParlerAndBarkOpenUnderTheirNames) {
  TempDir dir;
  ASSERT_TRUE(text_fixtures::parler_file({}).m.write(dir / "parler.gguf"));
  ASSERT_TRUE(bark_model().write(dir / "bark.gguf"));
  struct Case {
    const char* file;
    const char* name;
    const char* backend;
    bool described;
  };
  // Several spellings lead to the same reported backend name. Among the Parler ones, "parlertts"
  // is the one that must come back with a voice description already encoded.
  const Case cases[] = {
      {"parler.gguf", "parler-tts", "parler-tts", false}, {"parler.gguf", "parler_tts", "parler-tts", false},
      {"parler.gguf", "parler", "parler-tts", false},     {"parler.gguf", "parlertts", "parler-tts", true},
      {"bark.gguf", "bark", "bark", false},               {"bark.gguf", "bark-tts", "bark", false},
      {"bark.gguf", "bark_tts", "bark", false},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / c.file).c_str(), c.name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << c.name << ": " << err;
    EXPECT_STREQ(orvikasr_session_backend(s), c.backend);
    // The slot's context has no static type, so the cast is valid only when the backend is Parler;
    // a Bark session must not enter this branch.
    if (std::string(c.backend) == "parler-tts") {
      const auto* p = static_cast<const parler_tts_context*>(s->ctx(s->filled_slot()));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->encoded, c.described) << c.name;
      if (c.described) {
        EXPECT_EQ(s->voice_description.size(), 108u);
        // The encoder output is flat, with 8 values per token: 5 tokens would give 40 floats.
        EXPECT_EQ(p->enc_out.size(), static_cast<size_t>(p->n_enc_tokens) * 8u);
      }
    }
    orvikasr_session_close(s);
  }
  // Detection by architecture opens the first Parler slot, without description.
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_with_params((dir / "parler.gguf").c_str(), "", nullptr);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(orvikasr_session_backend(s), "parler-tts");
  orvikasr_session_close(s);
}

}  // namespace
