// FireRedTTS3: the newline tokenizer (a file without one is refused before
// any weight), the generation settings' fix-ups, and a binding pass that
// names each missing tensor and skips a group of layers once anything
// before it is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "families/fireredtts3_tts/fireredtts3_tts_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace fireredtts3_test {

namespace fs = std::filesystem;
namespace fr = orvikasr::fireredtts3;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Per-layer name suffixes, appended to a layer prefix. The core file's language-model layers and
// the side file's enc, encds and dec layers both use this list, so changing it changes both
// fixtures.
const char* const kLlm[11] = {".q.weight", ".k.weight", ".v.weight", ".o.weight", ".q_norm.weight", ".k_norm.weight",
                              ".attn_norm.weight", ".ffn_norm.weight", ".gate.weight", ".up.weight", ".down.weight"};
// The 14 suffixes that the patch-encoder and DiT blocks have in common. A DiT block adds the 7 in
// kDit, which makes 21 tensors and explains the check on slot 20 below.
const char* const kCommon[14] = {".norm1.weight", ".norm2.weight", ".q.weight", ".q.bias", ".k.weight", ".k.bias",
                                 ".v.weight", ".v.bias", ".o.weight", ".o.bias", ".ffn_up.weight", ".ffn_up.bias",
                                 ".ffn_down.weight", ".ffn_down.bias"};
const char* const kDit[7] = {".norm3.weight", ".adaln.weight", ".adaln.bias", ".conv0.weight", ".conv0.bias",
                             ".conv2.weight", ".conv2.bias"};

// Builds the smallest core file that loads whole; the failure cases each start from it and break
// one thing. Tensors are mostly four elements long, far below the width of 2048 that the loader
// reports, because these tests are about names, types and counts. Passing false leaves out the
// optional default prompt.
GgufModel model(bool prompt = true) {
  GgufModel m("fireredtts3");
  m.set_u32("frt.llm.n_layers", 2).set_u32("frt.penc.n_layers", 1).set_u32("frt.dit.n_layers", 2);
  // The token "a" appears twice on purpose: it gives three vocabulary entries but only two
  // distinct strings, so the test can see which id a duplicate keeps.
  m.set_str("frt.tokenizer.tokens", "a\nb\na").set_str("frt.tokenizer.merges", "a b\nb a");
  for (const char* n : {"frt.llm.tok_emb.weight", "frt.llm.norm.weight", "frt.spk_proj_llm.weight",
                        "frt.spk_proj_llm.bias", "frt.spk_proj_dit.weight", "frt.spk_proj_dit.bias", "frt.penc.cls_tok",
                        "frt.penc.in_proj.weight", "frt.penc.in_proj.bias", "frt.penc.out_norm.weight",
                        "frt.penc.out_proj.weight", "frt.penc.out_proj.bias", "frt.dit.in_proj.weight",
                        "frt.dit.in_proj.bias", "frt.dit.time_mlp0.weight", "frt.dit.time_mlp0.bias",
                        "frt.dit.time_mlp2.weight", "frt.dit.time_mlp2.bias", "frt.dit.final_adaln.weight",
                        "frt.dit.final_adaln.bias", "frt.dit.final_proj.weight", "frt.dit.final_proj.bias",
                        "frt.dit_head.weight", "frt.dit_head.bias"}) {
    // One-dimensional tensors have a single row in ggml, so the token embedding holds one row and
    // 0 is the only token id inside it. The start token case relies on this.
    m.add_tensor(n, {4});
  }
  // The stop head gets real values because the loader copies it out as floats. 1 to 4 and 0.5 are
  // exact in half precision, so the test can compare with equality.
  m.add_tensor("frt.stop_head.weight", {4}, GGML_TYPE_F16, {1, 2, 3, 4});
  m.add_tensor("frt.stop_head.bias", {1}, GGML_TYPE_F32, std::vector<float>{0.5f});
  for (int i = 0; i < 2; ++i) {
    for (const char* e : kLlm) m.add_tensor("frt.llm.layers." + std::to_string(i) + e, {4});
  }
  for (const char* e : kCommon) m.add_tensor(std::string("frt.penc.blk.0") + e, {4});
  for (int i = 0; i < 2; ++i) {
    for (const char* e : kCommon) m.add_tensor("frt.dit.blk." + std::to_string(i) + e, {4});
    for (const char* e : kDit) m.add_tensor("frt.dit.blk." + std::to_string(i) + e, {4});
  }
  // ggml puts the fastest-varying dimension first, so {8, 5} means 5 frames of 8 values, and
  // prompt_frames must come out as 5, not 8.
  if (prompt) m.add_tensor("frt.dprompt.latents", {8, 5}).add_tensor("frt.dprompt.spk_emb", {8});
  return m;
}

// Owns one context and frees it at scope end, also when loading was refused and c is still null.
// Copying an object would free the context twice, and a second open would drop the first context
// without freeing it.
struct Loaded {
  fireredtts3_tts_context* c = nullptr;
  std::string err;
  ~Loaded() { fireredtts3_tts_free(c); }
  // A failed ASSERT here returns from open only, not from the calling test. c then stays null, so
  // callers check it before they touch the context.
  void open(const fs::path& p, const GgufModel& m, fireredtts3_tts_context_params prm = fireredtts3_tts_context_default_params()) {
    ASSERT_TRUE(m.write(p));
    prm.n_threads = 1;
    // gtest allows one stderr capture at a time, so each capture must be ended before the next
    // begins. This one covers only the load call.
    testing::internal::CaptureStderr();
    c = fireredtts3_tts_init_from_file(p.string().c_str(), prm);
    err = testing::internal::GetCapturedStderr();
  }
};

bool has(const std::string& err, const std::string& s) { return err.find(s) != std::string::npos; }
// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& err, const std::string& s) {
  size_t n = 0;
  for (size_t at = err.find(s); at != std::string::npos; at = err.find(s, at + 1)) ++n;
  return n;
}

TEST(FireRedTts3, LoadsWithFixedUpSettingsTokenizerAndPrompt) {
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  const fireredtts3_tts_context& c = *l.c;
  EXPECT_EQ(c.params.seed, 1234u);
  EXPECT_EQ(c.params.n_steps, 10);
  EXPECT_EQ(c.params.guidance_scale, 2.0f);
  EXPECT_EQ(c.params.temperature, 0.5f);
  EXPECT_EQ(c.params.max_patches, 400);
  EXPECT_NE(c.main.get(), c.cpu.get());
  // The duplicate keeps its place in the vocabulary, so an id still equals the token's line
  // position, while the reverse lookup gives 0 for "a" and not 2.
  EXPECT_EQ(c.vocab.size(), 3u);
  EXPECT_EQ(c.token_ids.at("a"), 0) << "the first id wins";
  // A merge's rank is its zero-based line number, and "b a" is on the second line.
  EXPECT_EQ(c.merge_ranks.at("b a"), 1);
  EXPECT_EQ(c.stop_w, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(c.stop_b, 0.5f);
  EXPECT_EQ(c.prompt_frames, 5);
  EXPECT_EQ(c.prompt_spk.size(), 8u);
  EXPECT_EQ(c.prompt_language, "English");
  EXPECT_NE(c.dit_blocks[1].t[20], nullptr);
  EXPECT_EQ(c.penc_blocks[0].t[2], nullptr) << "patch-encoder blocks have no third norm";
  EXPECT_TRUE(has(l.err, "fireredtts3: core loaded (llm 2L d=2048, penc 1L, dit 2L, vocab 3, default prompt baked)\n"))
      << l.err;
}

// A guidance scale of 0 is a real setting and must survive, while a negative temperature is
// replaced by 0.5. The load must also succeed without the baked prompt and then report zero
// frames.
TEST(FireRedTts3, SettingsThatStay) {
  TempDir dir;
  fireredtts3_tts_context_params p = fireredtts3_tts_context_default_params();
  p.guidance_scale = 0.0f;
  p.temperature = -1.0f;
  p.verbosity = 0;
  Loaded l;
  l.open(dir / "m.gguf", model(false), p);
  ASSERT_NE(l.c, nullptr) << l.err;
  EXPECT_EQ(l.c->params.guidance_scale, 0.0f);
  EXPECT_EQ(l.c->params.temperature, 0.5f);
  EXPECT_EQ(l.c->prompt_frames, 0);
  EXPECT_EQ(l.err, "") << "verbosity 0 prints nothing";
}

// Text with n newlines gives n + 1 pieces, so a trailing newline yields an empty last piece. That
// piece would count as a token and must not be trimmed unnoticed.
TEST(FireRedTts3, SplitLinesKeepsTheLastPiece) {
  EXPECT_EQ(fr::split_lines("a\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fr::split_lines("a\nb\n"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(fr::split_lines("x"), (std::vector<std::string>{"x"}));
}

TEST(FireRedTts3, MalformedFilesAreRefusedNeverAborted) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(GgufModel&);
    const char* line;
    size_t missing_lines;
  };
  // Each case expects a refusal plus a given message. The 64-bit cases use 2^32 + 1, which would
  // become a harmless-looking 1 if it were cut to 32 bits before the range check; the message must
  // show the full 4294967297. Likewise -1 must be printed signed.
  const Case cases[] = {
      {"no tokenizer", [](GgufModel& m) { m.drop_key("frt.tokenizer.tokens"); }, "fireredtts3: GGUF has no tokenizer\n",
       0},
      {"a tokenizer stored as a list",
       [](GgufModel& m) {
         // The key exists but has the wrong type, and must be treated exactly like an absent one.
         m.set_str_array("frt.tokenizer.tokens", {"a", "b"});
       },
       "fireredtts3: GGUF has no tokenizer\n", 0},
      {"no final norm: every group skipped",
       [](GgufModel& m) {
         // Three tensors are dropped but two lines are expected. The norm is reported, layer 1's
         // q.weight stays silent because its group is skipped, and the bias is still reported
         // because it is a single tensor outside the groups.
         m.drop_tensor("frt.llm.norm.weight");
         m.drop_tensor("frt.llm.layers.1.q.weight");
         m.drop_tensor("frt.dit_head.bias");
       },
       "fireredtts3: missing tensor 'frt.llm.norm.weight'\n", 2},
      {"a DiT block without its second convolution", [](GgufModel& m) { m.drop_tensor("frt.dit.blk.1.conv2.bias"); },
       "fireredtts3: missing tensor 'frt.dit.blk.1.conv2.bias'\n", 1},
      {"a layer count of 5000", [](GgufModel& m) { m.set_u32("frt.dit.n_layers", 5000); }, "frt.dit.n_layers = 5000",
       0},
      {"a layer count of -1", [](GgufModel& m) { m.set_i32("frt.llm.n_layers", -1); },
       "frt.llm.n_layers = -1 is outside", 0},
      {"a width past 32 bits", [](GgufModel& m) { m.set_u64("frt.llm.hidden_size", (uint64_t{1} << 32) + 1); },
       "frt.llm.hidden_size = 4294967297 is outside", 0},
      {"a start token past the embedding", [](GgufModel& m) { m.set_u32("frt.token.sot", 1); },
       "frt.token.sot = 1 lies outside the 1 rows of 'frt.llm.tok_emb.weight'", 0},
      {"an end token past 32 bits", [](GgufModel& m) { m.set_u64("frt.token.eot", (uint64_t{1} << 32) + 1); },
       "frt.token.eot = 4294967297 is outside", 0},
  };
  // Every case gets a fresh model and context, so no edit leaks into the next. The exact count of
  // missing lines catches both a silent skip and a flood of follow-on messages.
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = model();
    k.edit(m);
    Loaded l;
    l.open(dir / "m.gguf", m);
    EXPECT_EQ(l.c, nullptr) << k.what;
    EXPECT_TRUE(has(l.err, k.line)) << k.what << "\n" << l.err;
    EXPECT_EQ(count(l.err, "missing tensor"), k.missing_lines) << k.what << "\n" << l.err;
  }
  // An unreadable element type is handled differently from a missing tensor: the load succeeds, a
  // message names type 30, which is BF16 in ggml, and the weights keep their length of 4 but are
  // all zero.
  TempDir dir;
  GgufModel m = model();
  m.retype_tensor("frt.stop_head.weight", GGML_TYPE_BF16);
  Loaded l;
  l.open(dir / "b.gguf", m);
  ASSERT_NE(l.c, nullptr) << l.err;
  EXPECT_TRUE(has(l.err, "fireredtts3: frt_read_f32 unsupported type 30\n")) << l.err;
  EXPECT_EQ(l.c->stop_w, (std::vector<float>(4, 0.0f)));
}

// Builds the side file, with 1, 1 and 2 layers in its three stacks. The layer prefixes listed
// below must match these counts.
GgufModel redae(bool campp) {
  GgufModel m("fireredtts3-redae");
  m.set_u32("frt.enc.n_layers", 1).set_u32("frt.encds.n_layers", 1).set_u32("frt.dec.n_layers", 2);
  for (const char* n : {"frt.enc.in_proj0.weight", "frt.enc.in_proj0.bias", "frt.enc.in_proj1.weight",
                        "frt.enc.in_proj1.bias", "frt.enc.norm.weight", "frt.encds.cls_tok", "frt.encds.norm.weight",
                        "frt.enc.out_proj.weight", "frt.enc.out_proj.bias", "frt.dec.in_proj.weight",
                        "frt.dec.in_proj.bias", "frt.dec.norm.weight", "frt.dec.istft_out.weight",
                        "frt.dec.istft_out.bias"}) {
    m.add_tensor(n, {4});
  }
  for (const char* g : {"frt.enc.layers.0", "frt.encds.layers.0", "frt.dec.layers.0", "frt.dec.layers.1"}) {
    for (const char* e : kLlm) m.add_tensor(std::string(g) + e, {4});
  }
  m.add_tensor("frt.dec.istft_window", {16}, GGML_TYPE_F16);
  // This single tensor is enough to turn the reported flag from campp=0 to campp=1.
  if (campp) m.add_tensor("campp.head.conv1.weight", {3, 3, 1, 4});
  return m;
}

TEST(FireRedTts3, TheRedaeSideFileIsTakenOnce) {
  TempDir dir;
  struct Case {
    const char* what;
    bool campp;
    void (*edit)(GgufModel&);
    int32_t rc;
    const char* line;
  };
  const Case cases[] = {
      {"a whole file", false, [](GgufModel&) {}, 0, "campp=0)\n"},
      {"only the CAM++ head convolution", true, [](GgufModel&) {}, 0, "campp=1)\n"},
      {"no encoder norm: the later groups are skipped", false,
       [](GgufModel& m) {
         // The same pattern as in the core file: the norm and the bias are reported, while the
         // decoder layer's tensor between them is skipped silently, giving two lines.
         m.drop_tensor("frt.enc.norm.weight");
         m.drop_tensor("frt.dec.layers.1.up.weight");
         m.drop_tensor("frt.dec.istft_out.bias");
       },
       1, "fireredtts3: redae bind failed\n"},
  };
  for (const Case& k : cases) {
    Loaded l;
    // A context takes a side file once, so each case needs a new one. The previous context is
    // already freed when the loop overwrites the shared file names.
    l.open(dir / "m.gguf", model());
    ASSERT_NE(l.c, nullptr) << l.err;
    GgufModel r = redae(k.campp);
    k.edit(r);
    ASSERT_TRUE(r.write(dir / "r.gguf"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(fireredtts3_tts_set_redae_path(l.c, (dir / "r.gguf").string().c_str()), k.rc) << k.what;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, k.line)) << k.what << "\n" << err;
    if (k.rc == 1) {
      EXPECT_EQ(count(err, "missing tensor"), 2u) << "the norm and the later single tensor\n" << err;
      // After a failed bind no decoder layers may be left behind half filled.
      EXPECT_TRUE(l.c->dec_layers.empty());
    } else {
      EXPECT_EQ(l.c->istft_window.size(), 16u);
      EXPECT_EQ(l.c->dec_layers.size(), 2u);
    }
    testing::internal::CaptureStderr();
    // The second call must be refused in all three cases, including the one whose bind failed: a
    // file that opened but did not bind still uses up the context's one attempt.
    EXPECT_EQ(fireredtts3_tts_set_redae_path(l.c, (dir / "r.gguf").string().c_str()), 1) << k.what;
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "fireredtts3: redae already loaded\n")) << err;
  }
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(fireredtts3_tts_set_redae_path(l.c, (dir / "none.gguf").string().c_str()), 1);
  EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "fireredtts3: cannot read "));
  // Null arguments return the same error code as a failed open. The context goes on to accept a
  // good file below, so neither kind of failure counts as the one attempt.
  EXPECT_EQ(fireredtts3_tts_set_redae_path(l.c, nullptr), 1);
  EXPECT_EQ(fireredtts3_tts_set_redae_path(nullptr, "x"), 1);
  ASSERT_TRUE(redae(false).write(dir / "r.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(fireredtts3_tts_set_redae_path(l.c, (dir / "r.gguf").string().c_str()), 0) << "a failed open attaches nothing";
  // Ends the capture and discards its text, since an open capture would break the next test that
  // starts one.
  testing::internal::GetCapturedStderr();
}

TEST(FireRedTts3, TheSessionOpensItUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(model().write(dir / "m.gguf"));
  // The side file sits beside the model under this name, and the session call below is given only
  // the model's path.
  ASSERT_TRUE(redae(false).write(dir / "fireredtts3-redae.gguf"));
  for (const char* name : {"fireredtts3", "fireredtts3-tts", "firered-tts3"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    EXPECT_FALSE(has(err, "redae bind failed")) << name << "\n" << err;
    orvikasr_session_close(s);
  }
  EXPECT_EQ(fireredtts3_tts_init_from_file("", fireredtts3_tts_context_default_params()), nullptr);
}

}  // namespace fireredtts3_test
