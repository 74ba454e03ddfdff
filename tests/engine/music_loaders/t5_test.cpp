// The T5 translation loader: first and alternate names, tied embeddings,
// the relative bias from layer 0, the unknown token, exact-typed keys and
// the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "key_sweep.hpp"
#include "families/t5_translate/t5_translate.h"
#include "families/t5_translate/t5_translate_context.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace t5_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// One encoder and one decoder layer, under the first names or the alternate ones.
GgufModel t5_model(bool alternate) {
  GgufModel m("t5");
  // One layer on each side keeps the file small. The width of 8 is the first dimension of the
  // embedding, output and norm tensors below.
  m.set_u32("t5.encoder.n_layers", 1).set_u32("t5.decoder.n_layers", 1).set_u32("t5.d_model", 8);
  // Four tokens, matching the second dimension of the embedding. The unknown token sits at index
  // 2, which is also the loader's fallback, so a test that wants to see the lookup itself has to
  // move it.
  m.set_str_array("tokenizer.ggml.tokens", {"<pad>", "</s>", "<unk>", "a"});
  m.add_tensor(alternate ? "token_embd.weight" : "shared.embed.weight", {8, 4});
  m.add_tensor(alternate ? "output.weight" : "lm_head.weight", {8, 4});
  m.add_tensor(alternate ? "enc.output_norm.weight" : "enc.final_rms.weight", {8});
  m.add_tensor(alternate ? "dec.output_norm.weight" : "dec.final_rms.weight", {8});
  m.add_tensor(alternate ? "enc.blk.0.attn_norm.weight" : "enc.blk.0.attn_rms.weight", {8});
  // Apart from the bias, a layer gets a single tensor, and the model still loads: the loader does
  // not insist on a complete layer.
  m.add_tensor(alternate ? "dec.blk.0.cross_attn_q.weight" : "dec.blk.0.cross_q.weight", {8, 8});
  // The two relative-bias tensors have the same name in both variants. The encoder's is stored
  // inside layer 0, the decoder's outside its layers.
  m.add_tensor("enc.blk.0.attn_rel_b.weight", {2, 32});
  m.add_tensor("dec.rel_bias.weight", {2, 32});
  return m;
}

// The test owns ctx and releases it with t5_translate_free. A refused load leaves it null, with
// the loader's message in err.
struct Loaded {
  t5_translate_context* ctx = nullptr;
  std::string err;
};

// Loads on the CPU through dir/m.gguf, so a second call with the same directory overwrites the
// first model.
Loaded load_t5(const GgufModel& m, const TempDir& dir) {
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  t5_translate_context_params p = t5_translate_context_default_params();
  p.use_gpu = false;
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = t5_translate_init_from_file((dir / "m.gguf").string().c_str(), p);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

TEST(T5, FirstAndAlternateNamesLoadAlike) {
  for (const bool alt : {false, true}) {
    TempDir dir;
    Loaded l = load_t5(t5_model(alt), dir);
    ASSERT_NE(l.ctx, nullptr) << alt << "\n" << l.err;
    EXPECT_NE(l.ctx->embed, nullptr);
    EXPECT_NE(l.ctx->output, nullptr);
    EXPECT_NE(l.ctx->dec_final, nullptr);
    // The second index is a position in the loader's own table of layer tensors: 4 is where the
    // encoder's attention norm is expected, 5 the decoder's cross-attention query. Reordering that
    // table means changing these two lines.
    EXPECT_NE(l.ctx->enc[0][4], nullptr);
    EXPECT_NE(l.ctx->dec[0][5], nullptr);
    EXPECT_NE(l.ctx->enc_rel_bias, nullptr);  // from layer 0
    EXPECT_NE(l.ctx->dec_rel_bias, nullptr);
    EXPECT_EQ(l.ctx->unk_id, 2);
    // t5_model sets no feed-forward key, so this is the loader's default.
    EXPECT_NE(l.err.find("ff_proj=gated-gelu\n"), std::string::npos) << l.err;
    t5_translate_free(l.ctx);
  }
}

TEST(T5, TiedEmbeddingsBiasAndUnknownToken) {
  TempDir dir;
  GgufModel m = t5_model(false);
  // Without lm_head.weight the load is refused, as Refusals shows, unless the tie key is true. The
  // encoder bias may be absent in any case and then stays null.
  m.drop_tensor("lm_head.weight").drop_tensor("enc.blk.0.attn_rel_b.weight").set_bool("t5.tie_word_embeddings", true);
  // With the unknown token moved to index 4, an id of 4 proves that it was looked up in the
  // vocabulary.
  m.set_str_array("tokenizer.ggml.tokens", {"<pad>", "</s>", "a", "b", "<unk>"});
  Loaded l = load_t5(m, dir);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  // A null output marks the tied case: there is no separate output matrix, and the load still
  // succeeds.
  EXPECT_EQ(l.ctx->output, nullptr);
  EXPECT_EQ(l.ctx->enc_rel_bias, nullptr);
  EXPECT_EQ(l.ctx->unk_id, 4);
  t5_translate_free(l.ctx);
  GgufModel no_unk = t5_model(false);
  // No unknown token in the list, so the id falls back to 2, even though this vocabulary has just
  // the indices 0 and 1.
  no_unk.set_str_array("tokenizer.ggml.tokens", {"a", "b"});
  Loaded u = load_t5(no_unk, dir);
  ASSERT_NE(u.ctx, nullptr);
  EXPECT_EQ(u.ctx->unk_id, 2);
  t5_translate_free(u.ctx);
}

TEST(T5, Refusals) {
  struct Case {
    const char* what;
    std::vector<const char*> drop;
    const char* line;
  };
  const Case cases[] = {
      {"embedding", {"shared.embed.weight"}, "t5: required tensor 'shared.embed.weight' / 'token_embd.weight' not found\n"},
      {"output", {"lm_head.weight"}, "t5: required tensor 'lm_head.weight' / 'output.weight' not found\n"},
      {"encoder norm", {"enc.final_rms.weight"}, "t5: enc.final_rms / enc.output_norm not found\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Built with the first names, so dropping one leaves neither spelling in the file and the
    // lookup of the alternate name fails too.
    GgufModel m = t5_model(false);
    for (const char* d : c.drop) m.drop_tensor(d);
    Loaded l = load_t5(m, dir);
    EXPECT_EQ(l.ctx, nullptr) << c.what;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    t5_translate_free(l.ctx);
  }
  // An int32 is the wrong type for all three keys, so one edit serves them all. The epsilon and
  // the projection are not in t5_model, which loads without them: a key may be absent, but a
  // present one must have its exact type.
  const std::pair<const char*, const char*> keys[] = {{"t5.d_model", "t5: t5.d_model is stored as i32, expected uint32"},
                                                      {"t5.layer_norm_epsilon", "t5: t5.layer_norm_epsilon must be a float32"},
                                                      {"t5.feed_forward_proj", "t5: t5.feed_forward_proj must be a string"}};
  for (const auto& [key, line] : keys) {
    TempDir dir;
    GgufModel m = t5_model(false);
    m.set_i32(key, 3);
    Loaded l = load_t5(m, dir);
    EXPECT_EQ(l.ctx, nullptr) << key;
    EXPECT_NE(l.err.find(line), std::string::npos) << key << "\n" << l.err;
    t5_translate_free(l.ctx);
  }
  t5_translate_free(nullptr);
}

TEST(T5Session, OpensAndClosesUnderItsNames) {
  TempDir dir;
  // The alternate names are used here, so the session route covers them as well.
  ASSERT_TRUE(t5_model(true).write(dir / "m.gguf"));
  for (const char* name : {"madlad", "t5"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    // Both names lead to the same backend, which reports itself as madlad even when opened as t5.
    EXPECT_STREQ(orvikasr_session_backend(s), "madlad") << name;
    orvikasr_session_close(s);
  }
}

TEST(T5Sweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(t5_model(false), "t5", dir.path());
}

TEST(T5Sweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  // The listed tensors are the three that Refusals shows the loader cannot do without when the
  // embeddings are not tied.
  music_reference::tensor_sweep_opens_or_refuses(t5_model(false), "t5", dir.path(),
                                                 {"shared.embed.weight", "lm_head.weight", "enc.final_rms.weight"});
}

}  // namespace t5_tests
