// The M2M100 loader: exact-typed keys (another stored type is refused, not
// aborted on), the vocabulary and language table (ids at any integer width,
// refused when shorter than the codes), the required and reported tensors,
// the Metal rule and the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/runtime/translation_gpu.h"
#include "engine/kit/gguf_model.hpp"
#include "families/m2m100/m2m100.h"
#include "families/m2m100/m2m100_context.h"
#include "key_sweep.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace m2m100_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// The token "a" appears at ids 3 and 5 to show which one a lookup keeps, and the language ids 4
// and 5 point at the last two tokens. Head count and feed-forward size are left out, so they come
// from the defaults. Each block gets one tensor, which leaves its other slots null.
GgufModel m2m_model() {
  GgufModel m("m2m100");
  m.set_u32("m2m100.d_model", 8).set_u32("m2m100.encoder.n_layers", 1).set_u32("m2m100.decoder.n_layers", 1);
  m.set_u32("m2m100.vocab_size", 6).set_bool("m2m100.scale_embedding", false);
  m.set_str_array("tokenizer.ggml.tokens", {"<s>", "<pad>", "</s>", "a", "__en__", "a"});
  m.set_f32_array("tokenizer.ggml.scores", {0, 0, 0, -1, -2, -3});
  m.set_str_array("m2m100.lang_codes", {"en", "fr"}).set_i32_array("m2m100.lang_token_ids", {4, 5});
  m.add_tensor("shared.embed.weight", {8, 6}).add_tensor("enc.pos_emb", {8, 4}).add_tensor("dec.pos_emb", {8, 4});
  m.add_tensor("enc.out_ln.weight", {8}).add_tensor("enc.out_ln.bias", {8});
  m.add_tensor("dec.out_ln.weight", {8}).add_tensor("dec.out_ln.bias", {8});
  m.add_tensor("enc.blk.0.attn_q.weight", {8, 8}).add_tensor("dec.blk.0.cross_ln.bias", {8});
  return m;
}

// ctx is null when the file was refused; otherwise the test owns it and must call m2m100_free. err
// holds what the load printed in both cases.
struct Loaded {
  m2m100_context* ctx = nullptr;
  std::string err;
};

Loaded load_m2m(const GgufModel& m, const TempDir& dir) {
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  m2m100_context_params p = m2m100_context_default_params();
  p.use_gpu = false;
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = m2m100_init_from_file((dir / "m.gguf").string().c_str(), p);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

TEST(M2m100, LoadsVocabularyAndLanguages) {
  TempDir dir;
  Loaded l = load_m2m(m2m_model(), dir);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  // d, the layer counts, vocab and langs come from the file, while heads=16 and ffn=4096 are the
  // defaults for the absent keys.
  EXPECT_NE(l.err.find("m2m100: d=8 enc=1L dec=1L heads=16 ffn=4096 vocab=6 langs=2\n"), std::string::npos) << l.err;
  EXPECT_EQ(l.ctx->token_index.at("a"), 5);  // the later id wins
  EXPECT_EQ(l.ctx->token_hash.at("a"), 5);
  EXPECT_EQ(l.ctx->scores.size(), 6u);
  EXPECT_EQ(l.ctx->lang_ids.at("fr"), 5);
  // The key is stored as a bool but lands in an unsigned field, hence the comparison with 0u.
  EXPECT_EQ(l.ctx->hp.scale_embedding, 0u);
  // Slots have fixed places: attn_q.weight is slot 0 of an encoder block and cross_ln.bias slot 19
  // of a decoder block. The empty slot 1 shows that an absent block tensor does not refuse the
  // file.
  EXPECT_NE(l.ctx->enc[0][0], nullptr);
  EXPECT_EQ(l.ctx->enc[0][1], nullptr);
  EXPECT_NE(l.ctx->dec[0][19], nullptr);
  m2m100_free(l.ctx);
}

TEST(M2m100, LanguageTableCases) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    bool loads;
    size_t langs;
    const char* line;
  };
  // If either language array is missing, the model loads with no languages, even though the other
  // array is there. If both are present, they must agree: 2 codes with 1 id is refused, since the
  // second code would have no id. The integer width of the ids is free, but a scalar key must be
  // exactly uint32, so d_model is refused as i32 although its value 8 would fit.
  const Case cases[] = {
      {"no ids", [](GgufModel& m) { m.drop_key("m2m100.lang_token_ids"); }, true, 0, "langs=0"},
      {"no codes", [](GgufModel& m) { m.drop_key("m2m100.lang_codes"); }, true, 0, "langs=0"},
      {"int64 ids", [](GgufModel& m) { m.key("m2m100.lang_token_ids")->arr_type = GGUF_TYPE_INT64; }, true, 2, "langs=2"},
      {"short ids", [](GgufModel& m) { m.set_i32_array("m2m100.lang_token_ids", {4}); }, false, 0,
       "m2m100: 2 language codes but only 1 language token ids\n"},
      {"string ids", [](GgufModel& m) { m.set_str_array("m2m100.lang_token_ids", {"4", "5"}); }, false, 0,
       "m2m100: m2m100.lang_token_ids must be an integer array\n"},
      {"key type", [](GgufModel& m) { m.set_i32("m2m100.d_model", 8); }, false, 0,
       "m2m100: m2m100.d_model is stored as i32, expected uint32\n"},
      {"key u64", [](GgufModel& m) { m.set_u64("m2m100.encoder.n_layers", 1); }, false, 0,
       "m2m100: m2m100.encoder.n_layers is stored as u64, expected uint32\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = m2m_model();
    c.edit(m);
    Loaded l = load_m2m(m, dir);
    EXPECT_EQ(l.ctx != nullptr, c.loads) << c.what << "\n" << l.err;
    // For files that load, the line is a piece of the summary, such as "langs=0"; for refused ones
    // it is the error message.
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    if (l.ctx) {
      EXPECT_EQ(l.ctx->lang_codes.size(), c.langs) << c.what;
    }
    // Runs for refused files too, so it relies on m2m100_free accepting null.
    m2m100_free(l.ctx);
  }
}

// The same "required tensor" message covers two outcomes: without enc.out_ln.bias the load reports
// it and goes on, while without dec.pos_emb it gives up.
TEST(M2m100, Tensors) {
  {
    TempDir dir;
    GgufModel m = m2m_model();
    m.drop_tensor("enc.out_ln.bias");
    Loaded l = load_m2m(m, dir);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_NE(l.err.find("m2m100: required tensor 'enc.out_ln.bias' not found\n"), std::string::npos);
    m2m100_free(l.ctx);
  }
  TempDir dir;
  GgufModel m = m2m_model();
  m.drop_tensor("dec.pos_emb");
  Loaded l = load_m2m(m, dir);
  EXPECT_EQ(l.ctx, nullptr);
  // One search string spans both lines, so the missing tensor must be named directly before the
  // general failure, with nothing printed between them.
  EXPECT_NE(l.err.find("m2m100: required tensor 'dec.pos_emb' not found\nm2m100: failed to bind tensors\n"),
            std::string::npos)
      << l.err;
  m2m100_free(nullptr);
}

// Both spellings of a Metal device name must match, and a null name counts as not Metal.
TEST(M2m100, MetalNames) {
  EXPECT_TRUE(orvikasr::core_translation_gpu::is_metal("Metal"));
  EXPECT_TRUE(orvikasr::core_translation_gpu::is_metal("MTL0"));
  EXPECT_FALSE(orvikasr::core_translation_gpu::is_metal("CUDA0"));
  EXPECT_FALSE(orvikasr::core_translation_gpu::is_metal("Vulkan0"));
  EXPECT_FALSE(orvikasr::core_translation_gpu::is_metal(nullptr));
}

TEST(M2m100Session, OpensAndClosesUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(m2m_model().write(dir / "m.gguf"));
  // Whichever name is used to open it, the session reports the one backend name m2m100, so callers
  // can compare against that alone.
  for (const char* name : {"m2m100", "m2m-100", "translate", "m2m100-wmt21"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    EXPECT_STREQ(orvikasr_session_backend(s), "m2m100") << name;
    EXPECT_NE(err.find("m2m100: d=8"), std::string::npos) << err;  // the session passes verbosity 1
    orvikasr_session_close(s);
  }
}

TEST(M2m100Sweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(m2m_model(), "m2m100", dir.path());
}

// The list names the three tensors whose absence must give a null session. enc.out_ln.bias is left
// off because a file without it still loads, as the Tensors test shows.
TEST(M2m100Sweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  music_reference::tensor_sweep_opens_or_refuses(m2m_model(), "m2m100", dir.path(),
                                                 {"shared.embed.weight", "enc.pos_emb", "dec.pos_emb"});
}

}  // namespace m2m100_tests
