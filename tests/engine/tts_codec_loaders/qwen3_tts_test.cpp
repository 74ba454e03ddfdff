// Qwen3 TTS: the talker must be whole (attention query and FFN gate of every
// layer), the code predictor is checked before the step graph reads it, the
// vocabulary keeps its fixed ids, both KV caches are made at load, and the
// 12 Hz codec side file is refused rather than read when it is malformed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/tts_codec_loaders/qwen3_tts_model.hpp"
#include "families/qwen3_tts/qwen3_tts_tables.h"
#include "ggml-cpu.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace qwen3_tts_test {

namespace fs = std::filesystem;
namespace q3 = orvikasr::qwen3_tts;
using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

using qwen3_tts_model::add_layer;
using qwen3_tts_model::kCpVocab;
using qwen3_tts_model::kD;
using qwen3_tts_model::kFf;
using qwen3_tts_model::kHd;
using qwen3_tts_model::kVocab;
using qwen3_tts_model::model;

// Owns one talker context together with the stderr text of its load. Open each object once, since
// a second open() would drop the earlier pointer without freeing it. The destructor also runs
// after a refused load, when the pointer is null.
struct Loaded {
  qwen3_tts_context* c = nullptr;
  std::string err;
  ~Loaded() { qwen3_tts_free(c); }
  // Fixes the backend to the CPU and one thread, so results do not depend on the machine's GPU. A
  // verbosity of 0 silences a good load completely, which lets tests compare the whole captured
  // text; 1 keeps the progress lines that other tests search for.
  void open(const fs::path& p, const GgufModel& m, int32_t verbosity = 1) {
    // On a failed write this returns from open() only; the caller's own null check then ends the
    // test.
    ASSERT_TRUE(m.write(p));
    qwen3_tts_context_params prm = qwen3_tts_context_default_params();
    prm.use_gpu = false;
    prm.n_threads = 1;
    prm.verbosity = verbosity;
    testing::internal::CaptureStderr();
    c = qwen3_tts_init_from_file(p.string().c_str(), prm);
    err = testing::internal::GetCapturedStderr();
  }
};

bool has(const std::string& err, const std::string& s) { return err.find(s) != std::string::npos; }
// Steps one character past each hit, so it can tell a line that was printed once from one that was
// repeated, which has() cannot.
size_t count(const std::string& err, const std::string& s) {
  size_t n = 0;
  for (size_t at = err.find(s); at != std::string::npos; at = err.find(s, at + 1)) ++n;
  return n;
}

// Loads a file with a deliberately awkward vocabulary and then checks what has to be ready before
// the first step: token maps, both KV caches, the reserved graph and the embedding caches.
TEST(Qwen3Tts, LoadsWithVocabularyCachesAndAReservedScheduler) {
  TempDir dir;
  GgufModel m = model();
  // "a" stands at 0 and 2, so the lookup has to give 2.
  std::vector<std::string> tokens = {"a", "b", "a"};
  // Makes 151644 the last id in the file, one of the ids with a fixed text. The loader has to
  // overwrite that entry and also extend the list.
  tokens.resize(151645, "");
  tokens[151644] = "imposter";
  tokens[3] = "imposter";  // the last id of a repeated text wins
  m.set_str_array("tokenizer.ggml.tokens", tokens);
  m.set_str_array("tokenizer.ggml.merges", {"a b", "b c", "a b"});
  m.set_i32_array("qwen3tts.talker.mrope_section", {24, 20, 20});
  Loaded l;
  l.open(dir / "m.gguf", m);
  ASSERT_NE(l.c, nullptr) << l.err;
  const qwen3_tts_context& c = *l.c;
  // The file brings 151645 entries and the list is padded to the minimum size, so the fixed ids
  // above the file's end, such as 151676, can be indexed.
  EXPECT_EQ(c.hp.tokens.size(), q3::kMinVocab);
  EXPECT_EQ(c.token_ids.at("a"), 2);
  // The repeated text first maps to its last id, 151644. When that id gets its fixed text the
  // entry is removed, and it does not fall back to the earlier id 3.
  EXPECT_EQ(c.token_ids.count("imposter"), 0u) << "its entry mapped to 151644, which is now <|im_start|>";
  EXPECT_EQ(c.token_ids.at("<|im_start|>"), 151644);
  EXPECT_EQ(c.hp.tokens[151676], "<|audio_pad|>");
  // Merges follow the same rule as tokens: "a b" is listed at 0 and 2, and the later rank stays.
  EXPECT_EQ(c.merge_ranks.at("a b"), 2);
  EXPECT_EQ(c.hp.mrope_section, (std::vector<int32_t>{24, 20, 20}));
  // Talker cache [head_dim, 4096, n_kv, n_layers], code-predictor cache [head_dim, 16, n_kv, n_layers].
  ASSERT_NE(c.kv.k, nullptr);
  EXPECT_EQ(std::string(c.kv.k->name), "kv_k");
  // With one KV head of 32 values, each cached position costs 32 numbers per layer, over 4096
  // positions and 4 layers.
  EXPECT_EQ(std::vector<int64_t>(c.kv.k->ne, c.kv.k->ne + 4), (std::vector<int64_t>{kHd, 4096, 1, 4}));
  EXPECT_EQ(c.kv.k->type, GGML_TYPE_F16);
  ASSERT_NE(c.cp_kv.v, nullptr);
  EXPECT_EQ(std::string(c.cp_kv.v->name), "cp_kv_v");
  // The code predictor's cache has just 16 positions, the same 16 that the fixed-shape step uses
  // as its key count.
  EXPECT_EQ(std::vector<int64_t>(c.cp_kv.v->ne, c.cp_kv.v->ne + 4), (std::vector<int64_t>{kHd, 16, 1, 2}));
  EXPECT_EQ(ggml_backend_buffer_get_base(c.kv.buf.get()) == nullptr, false);
  // The graph was already reserved during the load, which is why faults in the code predictor's
  // tensors end the load itself in the malformed-file test.
  EXPECT_TRUE(c.cp_reserved);
  ASSERT_NE(c.head_slot, nullptr);
  EXPECT_EQ(c.head_slot->ne[1], kCpVocab);
  EXPECT_EQ(c.talker_embd_cache.rows, kVocab);
  // An F16 row of 16 values is 32 bytes.
  EXPECT_EQ(c.talker_embd_cache.row_bytes, static_cast<size_t>(kD * 2));
  ASSERT_EQ(c.cp_embd_cache.size(), 2u);
  // 24 rows of 32 bytes, 768 in total, for the second of the two code embeddings.
  EXPECT_EQ(c.cp_embd_cache[1].data.size(), static_cast<size_t>(kD * 2 * kCpVocab));
  EXPECT_FALSE(c.speaker_loaded);
  EXPECT_FALSE(has(l.err, "speaker")) << "custom_voice looks no speaker tensor up\n" << l.err;
  // 32 * 4096 * 1 * 4 is 524288 values; at two bytes each that is 1 MiB for the keys and as much
  // again for the values.
  EXPECT_TRUE(has(l.err, "qwen3_tts: kv cache 2 MiB (head_dim=32 max_ctx=4096 n_kv=1 n_layers=4)\n")) << l.err;
  EXPECT_TRUE(has(l.err, "  (talker 4L/16  code_pred 2L  vocab 32)\n")) << l.err;
}

// Without a token list the vocabulary is built from the fixed texts alone.
TEST(Qwen3Tts, AFileWithoutTokensStillHasTheFixedTexts) {
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model(), 0);
  ASSERT_NE(l.c, nullptr) << l.err;
  // Verbosity 0 and a complete file leave nothing to print. Tests that compare the whole log
  // depend on this.
  EXPECT_EQ(l.err, "");
  EXPECT_EQ(l.c->hp.tokens.size(), q3::kMinVocab);
  // Only the fixed texts enter the map. The empty entries that fill the list, id 0 among them,
  // have no share in this count.
  EXPECT_EQ(l.c->token_ids.size(), 20u);
  EXPECT_EQ(l.c->hp.tokens[0], "");
  EXPECT_EQ(l.c->token_ids.at("<|tts_bos|>"), 151672);
}

// A talker tensor the file lacks is named in the loader's own line, every
// one of a layer's eleven before the layer is judged, and a talker that
// cannot run ends the load with its one line.
TEST(Qwen3Tts, TheTalkersMissingTensorsAreNamedThenOneLineEndsTheLoad) {
  // `err` is the entire expected log, not a part of it, so an extra, repeated or reordered line
  // fails the case as well.
  struct Case {
    const char* what;
    std::vector<std::string> dropped;
    bool loads;
    std::string err;
  };
  const std::string miss = "qwen3_tts: required tensor missing: ";
  // The first two cases lose tensors that do not stop the load. In the third the missing gate does
  // stop it, yet the up projection is still named, since the whole layer is looked up before it is
  // judged. The last case shows the same for the tensors outside the layers: both are named before
  // the single closing line.
  const Case cases[] = {
      {"a layer's key and up projections", {"talker.blk.1.attn_k.weight", "talker.blk.1.ffn_up.weight"}, true,
       miss + "talker.blk.1.attn_k.weight\n" + miss + "talker.blk.1.ffn_up.weight\n"},
      {"the second text projection", {"talker.text_proj.fc2.weight"}, true, miss + "talker.text_proj.fc2.weight\n"},
      {"a layer's gate and up projections",
       {"talker.blk.3.ffn_gate.weight", "talker.blk.3.ffn_up.weight"},
       false,
       miss + "talker.blk.3.ffn_gate.weight\n" + miss + "talker.blk.3.ffn_up.weight\nqwen3_tts: talker weights incomplete\n"},
      {"the codec embedding and the output head",
       {"talker.token_embd.weight", "talker.output.weight"},
       false,
       miss + "talker.token_embd.weight\n" + miss + "talker.output.weight\nqwen3_tts: talker weights incomplete\n"},
  };
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = model();
    for (const std::string& n : k.dropped) m.drop_tensor(n);
    Loaded l;
    // Verbosity 0 keeps progress lines out, so the comparison below sees nothing but the
    // complaints.
    l.open(dir / "m.gguf", m, 0);
    EXPECT_EQ(l.c != nullptr, k.loads) << k.what << "\n" << l.err;
    EXPECT_EQ(l.err, k.err) << k.what;
  }
}

// Runs one edit per case through the full load and expects either a usable context or a null one
// with its reason. Reaching the next case is part of the check, because an abort inside the loader
// would end the whole test program.
TEST(Qwen3Tts, MalformedFilesAreRefusedOrLoadedNeverAborted) {
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
    bool loads;
    const char* line;
  };
  // The talker and the code predictor follow different rules. The talker can load without an up
  // projection or the second text projection; the code predictor's tensors must all be present and
  // fit together, because its graph is reserved during the load. Widths are compared with the
  // metadata: two heads of 32 need a query of 64, so one of 32 is refused. Heads have to divide
  // evenly among KV heads, and 2 over 3 does not.
  const Case cases[] = {
      {"talker layer 3 without ffn_up", [](GgufModel& m) { m.drop_tensor("talker.blk.3.ffn_up.weight"); }, true,
       "talker.blk.3.ffn_up.weight"},
      {"talker layer 3 without ffn_gate", [](GgufModel& m) { m.drop_tensor("talker.blk.3.ffn_gate.weight"); }, false,
       "qwen3_tts: talker weights incomplete\n"},
      {"talker layer 0 without attn_q", [](GgufModel& m) { m.drop_tensor("talker.blk.0.attn_q.weight"); }, false,
       "qwen3_tts: talker weights incomplete\n"},
      {"no codec embedding", [](GgufModel& m) { m.drop_tensor("talker.token_embd.weight"); }, false,
       "qwen3_tts: talker weights incomplete\n"},
      {"no text projection fc2", [](GgufModel& m) { m.drop_tensor("talker.text_proj.fc2.weight"); }, true,
       "talker.text_proj.fc2.weight"},
      {"no first text projection", [](GgufModel& m) { m.drop_tensor("talker.text_proj.fc1.weight"); }, false,
       "qwen3_tts: talker weights incomplete\n"},
      {"code predictor layer 1 without ffn_down",
       [](GgufModel& m) { m.drop_tensor("code_pred.blk.1.ffn_down.weight"); }, false,
       "qwen3_tts: code predictor tensor 'code_pred.blk.1.ffn_down.weight' is missing\n"},
      {"code predictor without its output norm", [](GgufModel& m) { m.drop_tensor("code_pred.output_norm.weight"); },
       false, "code_pred.output_norm.weight' is missing"},
      {"code predictor query of the wrong width",
       [](GgufModel& m) { m.reshape_tensor("code_pred.blk.0.attn_q.weight", {kD, kHd}); }, false,
       "code_pred.blk.0.attn_q.weight' has extent 32 in dimension 1, expected 64"},
      {"code predictor up and gate of different widths",
       [](GgufModel& m) { m.reshape_tensor("code_pred.blk.1.ffn_up.weight", {kD, 2 * kFf}); }, false,
       "code_pred.blk.1.ffn_up.weight' has extent 64"},
      {"code predictor without its first head: nothing to reserve, still loads",
       [](GgufModel& m) {
         // Dropping the first head removes the step that would be reserved. The ffn_down lost
         // below, fatal in an earlier case, is then never reached and the file loads.
         m.drop_tensor("code_pred.output.0.weight");
         m.drop_tensor("code_pred.blk.1.ffn_down.weight");
       },
       true, nullptr},
      {"one code group: no heads", [](GgufModel& m) { m.set_u32("qwen3tts.code_pred.n_code_groups", 1); }, true,
       nullptr},
      {"mrope_section stored as floats",
       [](GgufModel& m) { m.set_f32_array("qwen3tts.talker.mrope_section", {24, 20, 20}); }, false,
       "qwen3_tts: key 'qwen3tts.talker.mrope_section' is not an array of int32\n"},
      {"mrope_section stored as a number", [](GgufModel& m) { m.set_u32("qwen3tts.talker.mrope_section", 3); },
       false, "is not an array of int32"},
      {"speaker ids stored as texts", [](GgufModel& m) { m.set_str_array("qwen3tts.spk_token_ids", {"x"}); }, false,
       "qwen3tts.spk_token_ids"},
      {"no talker layers", [](GgufModel& m) { m.set_u32("qwen3tts.talker.n_layers", 0); }, false,
       "qwen3tts.talker.n_layers = 0 is outside"},
      {"heads not a multiple of KV heads", [](GgufModel& m) { m.set_u32("qwen3tts.talker.n_kv_heads", 3); }, false,
       "talker heads 2 are not a multiple of its KV heads 3"},
      {"code predictor heads not a multiple", [](GgufModel& m) { m.set_u32("qwen3tts.code_pred.n_kv_heads", 3); },
       false, "code predictor heads 2 are not a multiple of its KV heads 3"},
      {"a layer count of -1", [](GgufModel& m) { m.set_i32("qwen3tts.code_pred.n_layers", -1); }, false,
       "qwen3tts.code_pred.n_layers"},
      {"a NaN RoPE base", [](GgufModel& m) { m.set_f32("qwen3tts.talker.rope_theta", std::nanf("")); }, false,
       "rope_theta"},
      {"a quantised output norm",
       [](GgufModel& m) {
         // The tensor is dropped and added again to change both type and shape. Q8_0 stores blocks
         // of 32 values, so 32 is the shortest row it can hold; the usual width of 16 would not
         // fill one.
         m.drop_tensor("talker.output_norm.weight");
         m.add_tensor("talker.output_norm.weight", {32}, GGML_TYPE_Q8_0);
       },
       false, nullptr},
  };
  for (const Case& k : cases) {
    TempDir dir;
    // Starts from the intact model each time, so a refusal can be traced to the one edit.
    GgufModel m = model();
    k.edit(m);
    Loaded l;
    l.open(dir / "m.gguf", m);
    EXPECT_EQ(l.c != nullptr, k.loads) << k.what << "\n" << l.err;
    if (k.line != nullptr) {
      // Exactly one hit: the reason has to be given, and given once.
      EXPECT_EQ(count(l.err, k.line), 1u) << k.what << "\n" << l.err;
    }
  }
}

// A "base" model looks for a speaker encoder, but the encoder is optional. Each part below loads
// successfully and differs only in whether speaker_loaded is set and in what is reported missing.
// The parts build on each other: the model is completed first and then loses tensors one by one.
TEST(Qwen3Tts, ABaseModelLooksTheSpeakerEncoderUp) {
  TempDir dir;
  {
    Loaded l;
    l.open(dir / "m.gguf", model("base"));
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_FALSE(l.c->speaker_loaded);
    EXPECT_TRUE(has(l.err, "qwen3_tts: required tensor missing: speaker.blocks.0.conv.weight\n")) << l.err;
    // Just the first missing weight is reported; without the early stop, every tensor of the
    // encoder would be listed.
    EXPECT_FALSE(has(l.err, "speaker.blocks.1.")) << "stops at the first block";
  }
  GgufModel m = model("base");
  // Adds a weight and its bias under one prefix. It captures the model by reference, so it extends
  // the file being built.
  auto pair = [&](const std::string& p) { m.add_tensor(p + ".weight", {3, 4, 4}).add_tensor(p + ".bias", {4}); };
  pair("speaker.blocks.0.conv");
  // Each of the three blocks has four named convolutions and seven sub-blocks, 11 pairs. With the
  // first convolution and the last four that makes 38 pairs.
  for (int b = 1; b <= 3; ++b) {
    const std::string s = "speaker.blocks." + std::to_string(b) + ".";
    for (const char* n : {"tdnn1.conv", "tdnn2.conv", "se_block.conv1", "se_block.conv2"}) pair(s + n);
    for (int k = 0; k < 7; ++k) pair(s + "res2net_block.blocks." + std::to_string(k) + ".conv");
  }
  for (const char* n : {"speaker.mfa.conv", "speaker.asp.tdnn.conv", "speaker.asp.conv", "speaker.fc"}) pair(n);
  {
    Loaded l;
    l.open(dir / "s.gguf", m);
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_TRUE(l.c->speaker_loaded);
    EXPECT_TRUE(has(l.err, "qwen3_tts: speaker encoder loaded (ECAPA-TDNN 128→1024)\n")) << l.err;
  }
  // Breaks the encoder in the middle: sub-block 4 of block 2, with intact tensors before and after
  // it. The model is the complete one from above, so this is the only gap.
  m.drop_tensor("speaker.blocks.2.res2net_block.blocks.4.conv.weight");
  {
    Loaded l;
    l.open(dir / "r.gguf", m);
    ASSERT_NE(l.c, nullptr) << l.err;
    // A partly found encoder counts as none, while the talker stays usable.
    EXPECT_FALSE(l.c->speaker_loaded);
    EXPECT_EQ(count(l.err, "required tensor missing"), 1u) << "the encoder ends at the missing sub-block\n" << l.err;
  }
  // With its bias gone too, the sub-block's weight is still the one line:
  // the encoder ends at the weight, before the bias is looked up.
  m.drop_tensor("speaker.blocks.2.res2net_block.blocks.4.conv.bias");
  {
    Loaded l;
    l.open(dir / "b.gguf", m);
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_FALSE(l.c->speaker_loaded);
    EXPECT_EQ(l.err.find("speaker.blocks.2.res2net_block.blocks.4.conv.bias"), std::string::npos) << l.err;
    EXPECT_EQ(count(l.err, "required tensor missing"), 1u) << l.err;
  }
}

// Builds code-predictor graphs without running them and inspects their tensors by name. It covers
// the mask width, the choice of output head, the fused input projection and the switches that
// decide between the plain and the fixed shape.
TEST(Qwen3Tts, StepGraphMasksAndShapes) {
  TempDir dir;
  GgufModel m = model();
  // Maps inputs of width 48 to the model width 16. With the projection fused into the graph,
  // callers supply rows of 48 values, and the width of "inputs_embeds" reveals which form was
  // built.
  m.add_tensor("code_pred.small_to_mtp.weight", {48, kD}, GGML_TYPE_F16).add_tensor("code_pred.small_to_mtp.bias", {kD});
  Loaded l;
  l.open(dir / "m.gguf", m);
  ASSERT_NE(l.c, nullptr) << l.err;
  qwen3_tts_context& c = *l.c;
  EXPECT_TRUE(c.mtp_fused);
  EXPECT_TRUE(has(l.err, "small_to_mtp fused into code_pred graph")) << l.err;
  // One step shape and what its graph must contain. A `fixed` of 0 asks for the plain graph and 1
  // for the fixed shape; the later calls pass -1, which leaves the choice to the environment.
  struct Case {
    uint32_t n_past, n_tokens;
    int fixed;
    int64_t mask_lk;  // 0: no mask
    bool slot_head;
  };
  // The plain graph has as many keys as past plus new tokens: 0 + 2 = 2 and 3 + 4 = 7. A single
  // new token may see everything before it, so 5 + 1 needs no mask. The fixed graph has 16 keys
  // whatever the position, and therefore always a mask to hide the unused ones. Only its one-token
  // form reads the head from head_slot; the two-token form keeps the head that was passed in.
  const Case cases[] = {
      {0, 2, 0, 2, false}, {0, 2, 1, 16, false}, {5, 1, 0, 0, false}, {5, 1, 1, 16, true}, {3, 4, 0, 7, false},
  };
  for (const Case& k : cases) {
    ggml_cgraph* gf = q3::build_code_pred_graph(c, k.n_past, k.n_tokens, c.cp_streams[1].head, nullptr, k.fixed);
    ASSERT_NE(gf, nullptr);
    // The graph must fit the node budget it was allocated with.
    EXPECT_LE(ggml_graph_n_nodes(gf), q3::kGraphNodes);
    // A negative index counts from the end, so -1 is the last node, the logits.
    ggml_tensor* last = ggml_graph_node(gf, -1);
    EXPECT_STREQ(last->name, "logits");
    EXPECT_EQ(last->ne[0], kCpVocab);
    EXPECT_EQ(last->ne[1], 1) << "one column for the last token";
    // The first source of the final multiplication is its weight, which shows whether the slot or
    // the stream's own head is wired in.
    EXPECT_EQ(last->src[0], k.slot_head ? c.head_slot : c.cp_streams[1].head) << k.n_tokens << " fixed " << k.fixed;
    ggml_tensor* mask = ggml_graph_get_tensor(gf, "causal_mask");
    ggml_tensor* in = ggml_graph_get_tensor(gf, "inputs_embeds");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->ne[0], 48) << "the fused projection's input width";
    EXPECT_EQ(in->ne[1], k.n_tokens);
    if (k.mask_lk == 0) {
      EXPECT_EQ(mask, nullptr);
    } else {
      ASSERT_NE(mask, nullptr);
      EXPECT_EQ(mask->ne[0], k.mask_lk);
      EXPECT_EQ(mask->ne[1], k.n_tokens);
      EXPECT_EQ(mask->type, GGML_TYPE_F16);
    }
  }
  {
    // This switch acts at load time, so it needs a second context. The same file then gives a
    // graph whose input has the model width, 16 instead of 48.
    ScopedEnv off("ORVIKASR_QWEN3_TTS_CP_MTP_NOFUSE", "1");
    Loaded u;
    u.open(dir / "m2.gguf", m);
    ASSERT_NE(u.c, nullptr) << u.err;
    EXPECT_FALSE(u.c->mtp_fused);
    ggml_cgraph* gf = q3::build_code_pred_graph(*u.c, 0, 2, u.c->cp_streams[0].head, nullptr, -1);
    EXPECT_EQ(ggml_graph_get_tensor(gf, "inputs_embeds")->ne[0], kD);
  }
  {
    // This one acts when the graph is built: the context was loaded before the variable was set,
    // and still the mask has 16 keys where the plain shape for 0 + 2 tokens would have 2.
    ScopedEnv fixed("ORVIKASR_QWEN3_TTS_O15", "1");
    ggml_cgraph* gf = q3::build_code_pred_graph(c, 0, 2, c.cp_streams[0].head, nullptr, -1);
    EXPECT_EQ(ggml_graph_get_tensor(gf, "causal_mask")->ne[0], 16) << "the environment decides";
  }
  {
    // The switch's name without its prefix still decides, with the
    // deprecation warning.
    ScopedEnv fixed("QWEN3_TTS_O15", "1");
    testing::internal::CaptureStderr();
    ggml_cgraph* gf = q3::build_code_pred_graph(c, 0, 2, c.cp_streams[0].head, nullptr, -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ggml_graph_get_tensor(gf, "causal_mask")->ne[0], 16) << "the legacy name decides";
    EXPECT_TRUE(has(err, "'QWEN3_TTS_O15' is deprecated")) << err;
  }
}

// Sets one environment switch at a time, loads the small model and checks which cache types or
// weight copies result. Each ScopedEnv lives inside its own block, so a setting cannot reach the
// next one.
TEST(Qwen3Tts, SwitchesShapeCachesAndPreparations) {
  TempDir dir;
  {
    ScopedEnv kq("ORVIKASR_KV_QUANT", "q8_0");
    // The general switch asks for Q8_0 in both halves and this one overrides it for the values, so
    // keys and values end up with different types.
    ScopedEnv kv("ORVIKASR_KV_QUANT_V", "f16");
    Loaded l;
    l.open(dir / "q.gguf", model());
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_EQ(l.c->kv.k->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(l.c->kv.v->type, GGML_TYPE_F16);
    EXPECT_EQ(l.c->cp_kv.k->type, GGML_TYPE_F16) << "the code predictor's cache is always F16";
  }
  {
    ScopedEnv f("ORVIKASR_QWEN3_TTS_FUSED_QKV", "1");
    Loaded l;
    l.open(dir / "f.gguf", model());
    ASSERT_NE(l.c, nullptr) << l.err;
    // All four talker layers are fused, or none: the mixed files below check the other side.
    EXPECT_EQ(l.c->n_fused, 4u);
    ASSERT_NE(l.c->layers[3].qkv, nullptr);
    // 64 query rows, 32 key rows and 32 value rows make 128.
    EXPECT_EQ(l.c->layers[3].qkv->ne[1], 4 * kHd);
    EXPECT_TRUE(has(l.err, "qwen3_tts: fused QKV for 4 talker layers (64+32+32→128, type=f16)\n")) << l.err;
    // Fused rows are q, k, v one after another.
    std::vector<uint16_t> fused(static_cast<size_t>(kD * 4 * kHd)), v(static_cast<size_t>(kD * kHd));
    // Sizes are in bytes and an F16 value takes two, so the raw halves are read into uint16_t and
    // compared bit by bit.
    ggml_backend_tensor_get(l.c->layers[3].qkv, fused.data(), 0, fused.size() * 2);
    ggml_backend_tensor_get(l.c->layers[3].v, v.data(), 0, v.size() * 2);
    // The values start after 64 + 32 = 96 rows of 16, at element 1536, and must equal the separate
    // tensor, which is still readable after fusing.
    EXPECT_TRUE(std::equal(v.begin(), v.end(), fused.begin() + kD * 3 * kHd));
  }
  // Files in which a single layer cannot be fused like the others, by type, by width or by a
  // missing part.
  struct Mixed {
    const char* what;
    void (*edit)(GgufModel&);
  };
  const Mixed mixed[] = {
      {"a layer whose k is F32", [](GgufModel& m) { m.retype_tensor("talker.blk.2.attn_k.weight", GGML_TYPE_F32); }},
      {"a layer whose q is narrower",
       [](GgufModel& m) { m.reshape_tensor("talker.blk.1.attn_q.weight", {kD, kHd}); }},
      {"a layer without v", [](GgufModel& m) { m.drop_tensor("talker.blk.3.attn_v.weight"); }},
  };
  for (const Mixed& x : mixed) {
    ScopedEnv f("ORVIKASR_QWEN3_TTS_FUSED_QKV", "1");
    GgufModel m = model();
    x.edit(m);
    Loaded l;
    l.open(dir / "x.gguf", m);
    // The load itself succeeds in all three cases, even without the value projection; fusing is an
    // extra step that may be skipped.
    ASSERT_NE(l.c, nullptr) << x.what << "\n" << l.err;
    EXPECT_EQ(l.c->n_fused, 0u) << x.what;
    EXPECT_FALSE(has(l.err, "fused QKV")) << x.what;
    // One unsuitable layer keeps the others from being fused too: no layer may carry a fused
    // tensor, not even those before the odd one.
    for (const auto& layer : l.c->layers) EXPECT_EQ(layer.qkv, nullptr) << x.what;
  }
  {
    ScopedEnv f("ORVIKASR_QWEN3_TTS_FUSED_QKV", "0");
    Loaded l;
    l.open(dir / "f0.gguf", model());
    ASSERT_NE(l.c, nullptr);
    EXPECT_EQ(l.c->n_fused, 0u);
  }
  {
    ScopedEnv p("ORVIKASR_QWEN3_TTS_CP_BACKEND", "cpu");
    Loaded l;
    l.open(dir / "p.gguf", model());
    ASSERT_NE(l.c, nullptr) << l.err;
    // The request is not met here and the load continues on the main backend. The flag has to say
    // so, because it tells where the code predictor's weights live.
    EXPECT_FALSE(l.c->cp_pinned);
    EXPECT_TRUE(has(l.err, "qwen3_tts: code_pred CPU pin requested but copy failed; using main backend\n")) << l.err;
  }
  {
    ScopedEnv d("ORVIKASR_QWEN3_TTS_CP_F32_DOWN", "1");
    Loaded l;
    l.open(dir / "d.gguf", model());
    ASSERT_NE(l.c, nullptr) << l.err;
    // One copy for each of the two code-predictor layers. The layer points to the F32 copy, whose
    // name is the original with ".f32" added.
    EXPECT_EQ(l.c->n_f32_down, 2u);
    EXPECT_EQ(l.c->cp_layers[1].down->type, GGML_TYPE_F32);
    EXPECT_STREQ(l.c->cp_layers[1].down->name, "code_pred.blk.1.ffn_down.weight.f32");
  }
  {
    ScopedEnv d("ORVIKASR_QWEN3_TTS_CP_F32_DOWN", "1");
    GgufModel m = model();
    // A single F32 query in layer 0 is enough to leave the down projections of both layers as they
    // are.
    m.retype_tensor("code_pred.blk.0.attn_q.weight", GGML_TYPE_F32);
    Loaded l;
    l.open(dir / "d32.gguf", m);
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_EQ(l.c->n_f32_down, 0u) << "only an F16 code predictor is promoted";
  }
}

// ---------------------------------------------------------------- numpy

bool numpy_available() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Writes the bare values in memory order with no header, so the reading side has to be told the
// type and the count by other means.
template <typename T>
void write_raw(const fs::path& p, const std::vector<T>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// Counterpart of write_raw for the results of the reference script. The element count comes from
// the file size, so callers compare it with what they expect before they index.
template <typename T>
std::vector<T> read_raw(const fs::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  // Opening with `ate` puts the position at the end, where tellg gives the size in bytes; 384
  // bytes of uint16_t become 192 values.
  std::vector<T> v(static_cast<size_t>(f.tellg()) / sizeof(T));
  // Back to the start, since the size query left the position at the end and the read would get
  // nothing.
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return v;
}

// Runs the reference script and is true only if it exits with 0. The arguments go to the shell as
// they are, so paths have to pass through q() first.
bool reference(const std::string& args) {
  const std::string cmd = std::string("/usr/bin/python3 '") + TTS_CODEC_TEST_DIR + "/reference.py' " + args;
  return std::system(cmd.c_str()) == 0;
}

// Quotes a path for the shell, which keeps spaces in a temporary directory's name from splitting
// the argument.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Converts the same quantised bytes with copy_tensor_convert and with numpy and compares the
// halves. Quantisation happens once, before both, so its loss does not enter the comparison.
TEST(Qwen3Tts, ConversionOfQ8ToF16MatchesNumpy) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  ggml_backend_ptr cpu(ggml_backend_cpu_init());
  // The third field tells ggml to allocate no data. The context holds just the tensor
  // descriptions, with room for eight, and their storage comes from the backend buffer below.
  ggml_init_params ip{8 * ggml_tensor_overhead(), nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  // A row of 64 is two Q8_0 blocks of 32, so the conversion has to cross a block border within a
  // row and read six blocks in all.
  ggml_tensor* src = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 64, 3);
  ggml_tensor* dst = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 64, 3);
  // 128 elements against the source's 192, to be refused by the copy.
  ggml_tensor* bad = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 64, 2);
  ggml_backend_buffer_ptr buf(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu.get()));
  std::vector<float> vals(64 * 3);
  // The factor runs from 1 to 7, which varies the magnitude of the values across the range being
  // quantised.
  for (size_t i = 0; i < vals.size(); ++i) vals[i] = std::sin(0.37f * static_cast<float>(i)) * (1.0f + i % 7);
  std::vector<uint8_t> raw(ggml_nbytes(src));
  // Quantises from row 0, three rows of 64 values, into the layout the tensor expects.
  ggml_quantize_chunk(GGML_TYPE_Q8_0, vals.data(), raw.data(), 0, 3, 64, nullptr);
  ggml_backend_tensor_set(src, raw.data(), 0, raw.size());
  ASSERT_TRUE(q3::copy_tensor_convert(dst, src));
  EXPECT_FALSE(q3::copy_tensor_convert(bad, src)) << "element counts differ";
  std::vector<uint16_t> got(64 * 3);
  ggml_backend_tensor_get(dst, got.data(), 0, got.size() * 2);
  write_raw(dir / "q8.bin", raw);
  // 192 is the element count, 64 * 3; the raw file does not state it.
  ASSERT_TRUE(reference("q8_0 192 " + q(dir / "q8.bin") + " " + q(dir / "f16.bin")));
  const std::vector<uint16_t> want = read_raw<uint16_t>(dir / "f16.bin");
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // From 2 upwards neighbouring F16 values are at least 2^-9, about 0.00195, apart. A result
    // that is one step off there exceeds the tolerance, so the rounding has to agree and not just
    // the magnitude.
    EXPECT_NEAR(ggml_fp16_to_fp32(got[i]), ggml_fp16_to_fp32(want[i]), 1e-3f) << i;
  }
}

// One code-predictor step, computed on the CPU from position 0 over two
// tokens (the reservation's shape), against an independent numpy pass:
// RMS norms, per-head Q/K norms, NEOX RoPE, causal attention over the F16
// cache with one shared KV head, SwiGLU, the output norm and the head on the
// last token.
TEST(Qwen3Tts, CodePredictorStepMatchesNumpy) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  // Kept after the file is written, because its values() supplies the weights for the numpy side
  // without going through the loader.
  const GgufModel m = model();
  Loaded l;
  l.open(dir / "m.gguf", m, 0);
  ASSERT_NE(l.c, nullptr) << l.err;
  qwen3_tts_context& c = *l.c;
  constexpr uint32_t kT = 2;
  ggml_tensor* head = c.cp_streams[0].head;
  std::vector<float> x(kD * kT);
  // Two input rows of 16 values, written in place of real embeddings; both sides read the same
  // numbers.
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.7f * static_cast<float>(i)) * 0.8f;
  write_raw(dir / "x", x);
  // Files are named by layer and tensor, for example "l1_ffn_up", and the script finds them in the
  // directory it is given.
  for (int layer = 0; layer < 2; ++layer) {
    for (const char* n : {"attn_norm", "attn_q", "attn_k", "attn_v", "attn_output", "attn_q_norm", "attn_k_norm",
                          "ffn_norm", "ffn_gate", "ffn_up", "ffn_down"}) {
      write_raw(dir / ("l" + std::to_string(layer) + "_" + n),
                m.values("code_pred.blk." + std::to_string(layer) + "." + n + ".weight"));
    }
  }
  write_raw(dir / "out_norm", m.values("code_pred.output_norm.weight"));
  // The loaded head's own name selects its values, so the script gets the same head that the graph
  // below uses.
  write_raw(dir / "head", m.values(head->name));
  // Positional arguments in the order the script takes them: width 16, 2 heads, 1 KV head, head
  // size 32, feed-forward width 32, 2 layers, 24 codes and 2 tokens, then the RoPE base and the
  // epsilon as the loader holds them. The literal counts must follow the model if it changes.
  char args[256];
  std::snprintf(args, sizeof(args), " %lld 2 1 %lld %lld 2 %lld %u %g %g", static_cast<long long>(kD),
                static_cast<long long>(kHd), static_cast<long long>(kFf), static_cast<long long>(kCpVocab), kT,
                static_cast<double>(c.hp.rope_theta), static_cast<double>(c.hp.rms_eps));
  ASSERT_TRUE(reference("cp_step " + q(dir.path()) + args));
  const std::vector<float> want = read_raw<float>(dir / "logits");
  ASSERT_EQ(want.size(), static_cast<size_t>(kCpVocab));
  // The largest logit sets the scale, so the tolerance below is relative; the generated weights
  // fix no particular size for the logits.
  float scale = 0.0f;
  for (float w : want) scale = std::max(scale, std::fabs(w));

  // The plain step (keys 0..1, cache rows copied at 0) and the fixed-shape
  // one (16 keys, rows written by position, the rest masked out).
  for (int fixed : {0, 1}) {
    ggml_cgraph* gf = q3::build_code_pred_graph(c, 0, kT, head, nullptr, fixed);
    // The scheduler still holds the assignment of the graph before it and has to be reset before
    // another one is allocated.
    ggml_backend_sched_reset(c.frame.sched.get());
    // Inputs have no storage until the graph is allocated, so the uploads must come after this
    // call.
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(c.frame.sched.get(), gf));
    ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "inputs_embeds"), x.data(), 0, x.size() * sizeof(float));
    const int32_t pos[kT] = {0, 1};
    ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "positions"), pos, 0, sizeof(pos));
    ggml_tensor* mask_t = ggml_graph_get_tensor(gf, "causal_mask");
    const int64_t lk = mask_t->ne[0];
    // Two keys for the plain graph, all 16 for the fixed one. The mask below is sized from this,
    // so one piece of code fills both.
    ASSERT_EQ(lk, fixed ? 16 : 2);
    // Everything starts closed and the loop opens keys 0..t for token t. With two keys the rows
    // are {0, -inf} and {0, 0}; with 16, keys 2 to 15 stay at -inf for both tokens, so cache
    // positions that were never written cannot affect the result.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(lk * kT), ggml_fp32_to_fp16(-INFINITY));
    for (uint32_t t = 0; t < kT; ++t) {
      for (uint32_t k = 0; k <= t; ++k) mask[t * lk + k] = ggml_fp32_to_fp16(0.0f);  // row t: keys 0..t
    }
    ggml_backend_tensor_set(mask_t, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ASSERT_EQ(ggml_backend_sched_graph_compute(c.frame.sched.get(), gf), GGML_STATUS_SUCCESS);
    std::vector<float> got(kCpVocab);
    ggml_backend_tensor_get(ggml_graph_node(gf, -1), got.data(), 0, got.size() * sizeof(float));
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], want[i], 5e-3f * scale) << "fixed " << fixed << " " << i;  // F16 weights and cache
    }
  }
}

// ---------------------------------------------------------------- codec

// Transposed convolutions are [K, C_out, C_in]; kernels wider than one tap are F16.
GgufModel codec_model(bool encoder = false) {
  // The metadata and the tensors have to agree here too: one transformer layer is announced and
  // only blk.0 is written. The decoder part is always complete. The encoder is written on request,
  // so a test can load a codec with or without it.
  GgufModel m("qwen3-tts-tokenizer");
  m.set_u32("qwen3tts_codec.dec.n_layers", 1);
  m.add_tensor("codec.dec.rvq_first.codebook", {4, 8}).add_tensor("codec.dec.rvq_first.out_proj_w", {1, 4, 4}, GGML_TYPE_F16);
  // 15 codebooks plus the first one give the 16 that the log reports as "rvq=16".
  for (int k = 0; k < 15; ++k) m.add_tensor("codec.dec.rvq_rest." + std::to_string(k) + ".codebook", {4, 8});
  m.add_tensor("codec.dec.rvq_rest.out_proj_w", {1, 4, 4}, GGML_TYPE_F16);
  m.add_tensor("codec.dec.pre_conv_w", {3, 4, 4}, GGML_TYPE_F16).add_tensor("codec.dec.pre_conv_b", {4});
  for (const char* n : {"in_proj_w", "in_proj_b", "norm_w", "out_proj_w", "out_proj_b"}) {
    m.add_tensor(std::string("codec.dec.xfmr.") + n, {4});
  }
  for (const char* n : {"attn_norm_w", "ffn_norm_w", "attn_q_w", "attn_k_w", "attn_v_w", "attn_o_w", "attn_ls_w",
                        "ffn_gate_w", "ffn_up_w", "ffn_down_w", "ffn_ls_w"}) {
    m.add_tensor(std::string("codec.dec.xfmr.blk.0.") + n, {4});
  }
  for (int s = 0; s < 2; ++s) {
    const std::string p = "codec.dec.up." + std::to_string(s) + ".";
    // One stage has an F32 kernel and the other an F16 kernel, so one load passes through both
    // types that transposed convolutions may have.
    m.add_tensor(p + "tconv_w", {2, 4, 4}, s == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16);
    m.add_tensor(p + "cnx.dw_w", {7, 1, 4}, GGML_TYPE_F16);
    for (const char* n : {"tconv_b", "cnx.dw_b", "cnx.norm_w", "cnx.norm_b", "cnx.pw1_w", "cnx.pw1_b", "cnx.pw2_w",
                          "cnx.pw2_b", "cnx.gamma"}) {
      m.add_tensor(p + n, {4});
    }
  }
  m.add_tensor("codec.dec.in_conv_w", {7, 4, 4}, GGML_TYPE_F16).add_tensor("codec.dec.in_conv_b", {4});
  // A different kernel width for each block, so a matrix built with another block's width would
  // have the wrong size.
  const int64_t ks[4] = {16, 10, 8, 6};
  for (int b = 0; b < 4; ++b) {
    const std::string p = "codec.dec.blk." + std::to_string(b) + ".";
    m.add_tensor(p + "snake_a", {4}).add_tensor(p + "snake_b", {4});
    m.add_tensor(p + "tconv_w", {ks[b], 8, 4}, GGML_TYPE_F16).add_tensor(p + "tconv_b", {8});
    for (int u = 0; u < 3; ++u) {
      const std::string r = p + "res." + std::to_string(u) + ".";
      for (const char* n : {"act1_a", "act1_b", "act2_a", "act2_b", "conv1_b", "conv2_b"}) m.add_tensor(r + n, {4});
      m.add_tensor(r + "conv1_w", {7, 4, 4}, GGML_TYPE_F16).add_tensor(r + "conv2_w", {1, 4, 4}, GGML_TYPE_F16);
    }
  }
  m.add_tensor("codec.dec.out_snake_a", {4}).add_tensor("codec.dec.out_snake_b", {4});
  m.add_tensor("codec.dec.out_conv_w", {7, 4, 1}, GGML_TYPE_F16).add_tensor("codec.dec.out_conv_b", {1});
  if (encoder) {
    for (const char* n : {"init_w", "init_b", "final_w", "final_b"}) m.add_tensor(std::string("codec.enc.seanet.") + n, {4});
    for (int b = 0; b < 4; ++b) {
      const std::string s = "codec.enc.seanet.blk." + std::to_string(b) + ".";
      for (const char* n : {"short_w", "short_b", "exp_w", "exp_b"}) m.add_tensor(s + n, {4});
      m.add_tensor("codec.enc.seanet.ds." + std::to_string(b) + ".w", {4});
      m.add_tensor("codec.enc.seanet.ds." + std::to_string(b) + ".b", {4});
    }
    for (int l = 0; l < 8; ++l) {
      const std::string s = "codec.enc.xfmr.blk." + std::to_string(l) + ".";
      for (const char* n : {"norm1_w", "norm1_b", "norm2_w", "norm2_b", "attn_q_w", "attn_k_w", "attn_v_w", "attn_o_w",
                            "attn_ls", "fc1_w", "fc2_w", "ffn_ls"}) {
        m.add_tensor(s + n, {4});
      }
    }
    for (const char* n : {"codec.enc.ds_w", "codec.enc.rvq.sem.in_w", "codec.enc.rvq.sem.out_w",
                          "codec.enc.rvq.ac.in_w", "codec.enc.rvq.ac.out_w"}) {
      m.add_tensor(n, {4});
    }
    // 256 * 2048 = 524288 values per book, the count the encoder demands; the malformed cases
    // shrink one book and retype another.
    m.add_tensor("codec.enc.rvq.sem.cb", {256, 2048});
    for (int k = 0; k < 15; ++k) m.add_tensor("codec.enc.rvq.ac." + std::to_string(k) + ".cb", {256, 2048});
  }
  return m;
}

// A model context whose codec can be set again and again. `rc` and `err` belong to the latest
// set() alone, so check them before calling it again. The nested Loaded frees the context, and it
// has to be opened first.
struct WithCodec {
  Loaded model;
  std::string err;
  int32_t rc = 0;
  void set(const std::string& path) {
    testing::internal::CaptureStderr();
    rc = qwen3_tts_set_codec_path(model.c, path.c_str());
    err = testing::internal::GetCapturedStderr();
  }
};

// Follows one context through a codec without an encoder, a replacement that has one, two rejected
// null arguments and a file that does not exist, and checks after each what the context still
// holds.
TEST(Qwen3TtsCodec, TheSetterLoadsReplacesAndRefuses) {
  TempDir dir;
  WithCodec w;
  w.model.open(dir / "m.gguf", model(), 1);
  ASSERT_NE(w.model.c, nullptr) << w.model.err;
  ASSERT_TRUE(codec_model().write(dir / "c.gguf"));
  w.set((dir / "c.gguf").string());
  ASSERT_EQ(w.rc, 0) << w.err;
  ASSERT_NE(w.model.c->codec, nullptr);
  const auto& codec = *w.model.c->codec;
  // A codec without an encoder is still a success, with return code 0; the missing encoder tensors
  // are only reported.
  EXPECT_FALSE(codec.encoder_loaded);
  EXPECT_TRUE(has(w.err, "qwen3_tts: codec: CPU default - loading weights onto CPU\n")) << w.err;
  EXPECT_TRUE(has(w.err, "qwen3_tts: cenc: missing 'codec.enc.seanet.init_w'\n"));
  // Together with the line before, this shows that the first group is looked up to its end, ds.0.b
  // included, before the encoder gives up.
  EXPECT_TRUE(has(w.err, "qwen3_tts: cenc: missing 'codec.enc.seanet.ds.0.b'\n"));
  EXPECT_FALSE(has(w.err, "codec.enc.seanet.blk.1.")) << "the encoder stops at the first block";
  EXPECT_TRUE(has(w.err, "  (1L d=512/1024  rvq=16)\n")) << w.err;
  // Baked: pre, in, out, rvq projections of width 1 are not; dw of both stages, conv1 of each unit.
  EXPECT_EQ(codec.n_baked, 3u + 2u + 12u);
  EXPECT_EQ(codec.pre_conv_w->type, GGML_TYPE_F32);
  EXPECT_STREQ(codec.pre_conv_w->name, "codec.dec.pre_conv_w.f32");
  EXPECT_EQ(codec.blocks[2].units[1].t[6]->type, GGML_TYPE_F16) << "a one-tap kernel stays F16";
  ASSERT_NE(codec.blocks[0].tconv_mat, nullptr);
  EXPECT_EQ(codec.blocks[0].tconv_mat->ne[0], 4);
  // 16 taps times 8 output channels give 128 rows, each with one column per input channel.
  EXPECT_EQ(codec.blocks[0].tconv_mat->ne[1], 16 * 8);

  // A second file replaces the first whole (the address sanitizer sees any reference left behind).
  ASSERT_TRUE(codec_model(true).write(dir / "e.gguf"));
  // From here on the reference `codec` taken above points to a released object, so the checks go
  // through the context again.
  w.set((dir / "e.gguf").string());
  ASSERT_EQ(w.rc, 0) << w.err;
  EXPECT_TRUE(w.model.c->codec->encoder_loaded);
  EXPECT_TRUE(has(w.err, "qwen3_tts: codec encoder loaded (SEANet+xfmr+RVQ)\n")) << w.err;
  // Index 14 is the last of the 15 acoustic books, so all of them were read, and in full.
  EXPECT_EQ(w.model.c->codec->ac_books[14].size(), 524288u);

  testing::internal::CaptureStderr();
  EXPECT_EQ(qwen3_tts_set_codec_path(w.model.c, nullptr), -1);
  EXPECT_EQ(qwen3_tts_set_codec_path(nullptr, "x"), -1);
  testing::internal::GetCapturedStderr();
  // A null path is turned away before anything is released. This differs from the missing file
  // below, where the old codec is already gone when the open fails.
  EXPECT_EQ(w.model.c->codec_path, (dir / "e.gguf").string()) << "a null path changes nothing";
  EXPECT_NE(w.model.c->codec, nullptr);

  w.set((dir / "missing.gguf").string());
  EXPECT_EQ(w.rc, -1);
  EXPECT_TRUE(has(w.err, "qwen3_tts: codec: cannot open '" + (dir / "missing.gguf").string() + "'\n")) << w.err;
  EXPECT_EQ(w.model.c->codec, nullptr) << "a failed load leaves no codec";
}

// Separates three results for a faulty file: the codec is refused, the codec loads without its
// encoder, or it loads whole with a gap. A decoder fault that would break the transposed
// convolutions refuses the file, while an encoder fault costs only the encoder.
TEST(Qwen3TtsCodec, MalformedCodecFilesAreRefusedNotRead) {
  struct Case {
    const char* what;
    bool encoder;
    void (*edit)(GgufModel&);
    int32_t rc;
    bool encoder_loaded;
    const char* line;
  };
  // The reshaped kernel keeps its 32 values and loses only a dimension, so the shape check alone
  // has to catch it. The small codebook holds 256 * 100 = 25600 values where 524288 are required.
  // The missing layer scale is the one encoder gap that leaves the encoder loaded, and it expects
  // no particular line.
  const Case cases[] = {
      {"no transposed convolution in block 2", false, [](GgufModel& m) { m.drop_tensor("codec.dec.blk.2.tconv_w"); },
       -1, false, "transposed convolution 'codec.dec.blk.2.tconv_w' is missing"},
      {"a Q8_0 transposed convolution", false,
       [](GgufModel& m) {
         // Replaces the kernel instead of retyping it, because the first extent has to grow from 2
         // to 32 to fill a Q8_0 block.
         m.drop_tensor("codec.dec.up.1.tconv_w");
         m.add_tensor("codec.dec.up.1.tconv_w", {32, 4, 4}, GGML_TYPE_Q8_0);
       },
       -1, false, "'codec.dec.up.1.tconv_w' must be a 3-D F32 or F16 kernel"},
      {"a 2-D transposed convolution", false,
       [](GgufModel& m) { m.reshape_tensor("codec.dec.up.0.tconv_w", {2, 16}); }, -1, false, "must be a 3-D"},
      {"a missing decoder bias is named, the load goes on", false,
       [](GgufModel& m) { m.drop_tensor("codec.dec.blk.1.res.2.conv2_b"); }, 0, false, "codec.dec.blk.1.res.2.conv2_b"},
      {"no quantizers", false, [](GgufModel& m) { m.set_u32("qwen3tts_codec.dec.n_quantizers", 0); }, -1, false,
       "n_quantizers = 0 is outside"},
      {"an acoustic codebook too small", true,
       [](GgufModel& m) { m.reshape_tensor("codec.enc.rvq.ac.7.cb", {256, 100}); }, 0, false,
       "codebook 'codec.enc.rvq.ac.7.cb' must hold 524288 F32 values"},
      {"an F16 semantic codebook", true,
       [](GgufModel& m) { m.retype_tensor("codec.enc.rvq.sem.cb", GGML_TYPE_F16); }, 0, false, "codec.enc.rvq.sem.cb"},
      {"an encoder layer without fc1", true, [](GgufModel& m) { m.drop_tensor("codec.enc.xfmr.blk.5.fc1_w"); }, 0,
       false, "cenc: missing 'codec.enc.xfmr.blk.5.fc1_w'"},
      {"an encoder without a layer scale (silent)", true,
       [](GgufModel& m) { m.drop_tensor("codec.enc.xfmr.blk.5.attn_ls"); }, 0, true, nullptr},
  };
  TempDir dir;
  WithCodec w;
  // All cases share this one context, so a refused codec must leave it fit for the next load.
  w.model.open(dir / "m.gguf", model(), 1);
  ASSERT_NE(w.model.c, nullptr) << w.model.err;
  for (const Case& k : cases) {
    GgufModel m = codec_model(k.encoder);
    k.edit(m);
    ASSERT_TRUE(m.write(dir / "c.gguf")) << k.what;
    w.set((dir / "c.gguf").string());
    EXPECT_EQ(w.rc, k.rc) << k.what << "\n" << w.err;
    // Codec and return code have to agree. After a refusal, the codec that an earlier case loaded
    // successfully must not be left in place.
    EXPECT_EQ(w.model.c->codec != nullptr, k.rc == 0) << k.what;
    if (w.model.c->codec) {
      EXPECT_EQ(w.model.c->codec->encoder_loaded, k.encoder_loaded) << k.what;
    }
    if (k.line != nullptr) {
      EXPECT_TRUE(has(w.err, k.line)) << k.what << "\n" << w.err;
    }
  }
}

// Loads the codec without a talker under one switch at a time and reads from the log why the CPU
// was chosen.
TEST(Qwen3TtsCodec, BackendAndBakeSwitches) {
  TempDir dir;
  ASSERT_TRUE(codec_model().write(dir / "c.gguf"));
  struct Case {
    const char* var;
    const char* value;
    const char* reason;
    bool baked;
  };
  // The backend switches count as soon as they are set: "0" and even an empty value give the
  // reason ending in "=1". The bake switch looks at its value, and only the exact "0" turns it
  // off, while "00" leaves baking on. The GPU case still ends on the CPU because use_gpu is false.
  const Case cases[] = {
      {"ORVIKASR_QWEN3_TTS_CODEC_CPU", "0", "QWEN3_TTS_CODEC_CPU=1", true},
      {"ORVIKASR_QWEN3_TTS_CODEC_GPU", "", "QWEN3_TTS_CODEC_GPU=1", true},
      {"ORVIKASR_QWEN3_TTS_CODEC_FASTCONV", "0", "CPU default", false},
      {"ORVIKASR_QWEN3_TTS_CODEC_FASTCONV", "00", "CPU default", true},
  };
  for (const Case& k : cases) {
    // Restored at the end of each round, so a backend switch cannot outlive its case.
    ScopedEnv e(k.var, k.value);
    qwen3_tts_context_params p = qwen3_tts_context_default_params();
    p.use_gpu = false;
    testing::internal::CaptureStderr();
    qwen3_tts_context* c = qwen3_tts_init_codec_only((dir / "c.gguf").string().c_str(), p);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(c, nullptr) << err;
    EXPECT_TRUE(has(err, std::string("qwen3_tts: codec: ") + k.reason + " - loading weights onto CPU\n"))
        << k.var << "=" << k.value << "\n" << err;
    EXPECT_EQ(c->codec->n_baked > 0, k.baked) << k.var << "=" << k.value;
    EXPECT_EQ(c->frame.main, c->frame.cpu.get());
    EXPECT_TRUE(c->layers.empty()) << "no model weights";
    // The context is held by a bare pointer here, without Loaded, and has to be freed by hand in
    // each round.
    qwen3_tts_free(c);
  }
  qwen3_tts_context_params p = qwen3_tts_context_default_params();
  p.use_gpu = false;
  testing::internal::CaptureStderr();
  // The codec is all this context would contain, so a failed codec load gives a null context, not
  // an empty one.
  EXPECT_EQ(qwen3_tts_init_codec_only((dir / "nope.gguf").string().c_str(), p), nullptr);
  EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "qwen3_tts: codec-only init: failed to load codec\n"));
  EXPECT_EQ(qwen3_tts_init_codec_only(nullptr, p), nullptr);
}

// Compares the matrix prepared for one transposed convolution with numpy, value by value and
// without a tolerance, then checks one element by hand to pin down the layout.
TEST(Qwen3TtsCodec, TransposedConvolutionMatricesMatchNumpy) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  GgufModel m = codec_model();
  // Block 0: K 16, C_out 8, C_in 4, values exact in F16.
  std::vector<float> w(16 * 8 * 4);
  // Steps of 1/8 between -3.75 and 3.75 are exact in F16, so the trip through the file loses
  // nothing. The pattern repeats every 61 values, which is out of step with the extents 16, 8 and
  // 4, so swapped axes do not produce the same numbers.
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(static_cast<int>(i % 61) - 30) / 8.0f;
  m.drop_tensor("codec.dec.blk.0.tconv_w");
  m.add_tensor("codec.dec.blk.0.tconv_w", {16, 8, 4}, GGML_TYPE_F16, w);
  ASSERT_TRUE(m.write(dir / "c.gguf"));
  qwen3_tts_context_params p = qwen3_tts_context_default_params();
  p.use_gpu = false;
  p.verbosity = 0;
  testing::internal::CaptureStderr();
  qwen3_tts_context* c = qwen3_tts_init_codec_only((dir / "c.gguf").string().c_str(), p);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(c, nullptr);
  const ggml_tensor* mat = c->codec->blocks[0].tconv_mat;
  std::vector<float> got(static_cast<size_t>(ggml_nelements(mat)));
  // The matrix belongs to the codec, so it has to be copied out before the context is freed on the
  // next line.
  ggml_backend_tensor_get(mat, got.data(), 0, got.size() * sizeof(float));
  qwen3_tts_free(c);
  write_raw(dir / "w.bin", w);
  ASSERT_TRUE(reference("tconv 16 8 4 " + q(dir / "w.bin") + " " + q(dir / "m.bin")));
  const std::vector<float> want = read_raw<float>(dir / "m.bin");
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  // Row 1 + 16 * 2, column 3 is W[3][2][1].
  EXPECT_EQ(got[(1 + 16 * 2) * 4 + 3], w[(3 * 8 + 2) * 16 + 1]);
}

// Opens the same file under each accepted name through the public session calls, sets a codec that
// loads and then one that does not exist, and ends with a broken model.
TEST(Qwen3Tts, TheSessionOpensItUnderItsNamesAndHandsItTheCodec) {
  TempDir dir;
  ASSERT_TRUE(model().write(dir / "m.gguf"));
  ASSERT_TRUE(codec_model().write(dir / "codec.gguf"));
  for (const char* name : {"qwen3-tts", "qwen3_tts", "qwen3tts", "qwen3-tts-base", "qwen3-tts-1.7b-base",
                           "qwen3-tts-customvoice", "gwen-tts"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    ASSERT_NE(s, nullptr) << name << "\n" << testing::internal::GetCapturedStderr();
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "codec.gguf").string().c_str()), 0) << name;
    // Comes after a successful load, so the setter's error must reach the caller even when a codec
    // was already in place.
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "missing.gguf").string().c_str()), -1) << name;
    orvikasr_session_close(s);
    testing::internal::GetCapturedStderr();
  }
  // A malformed model is refused through the session, not aborted.
  GgufModel bad = model();
  // Removes a tensor that the reserved code-predictor graph needs; the session has to return null
  // for it.
  bad.drop_tensor("code_pred.blk.0.attn_k.weight");
  ASSERT_TRUE(bad.write(dir / "bad.gguf"));
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_explicit((dir / "bad.gguf").string().c_str(), "qwen3-tts", 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, nullptr);
  // With the refusal in effect, this closes a null session.
  orvikasr_session_close(s);
}

}  // namespace qwen3_tts_test
