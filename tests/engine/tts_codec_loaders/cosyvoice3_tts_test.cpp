// CosyVoice3: keys in their exact types and ranges, the padded vocabulary,
// the speech-token embedding copied only when its size and type fit, the
// voices file under its element-type and size rules, the flow's deciding
// tensors, the HiFT kernels packed 72 of 72 or none with F32 copies of the
// other F16 kernels, retries after a failed side load, malformed values
// refused or loaded but never aborted, and the session's open.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/cosyvoice3_tts/cosyvoice3_tts_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace cosyvoice3_tts_test {

namespace fs = std::filesystem;
namespace cv = orvikasr::cosyvoice3;
using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Suffixes appended to "blk.N". There are twelve, matching the twelve tensor slots t[0] to t[11]
// that the load test looks at for a layer, so a new layer tensor changes this array, that index
// and the tensor total in the log line.
const char* const kLayer[12] = {".attn_norm.weight", ".attn_q.weight",   ".attn_q.bias",   ".attn_k.weight",
                                ".attn_k.bias",      ".attn_v.weight",   ".attn_v.bias",   ".attn_output.weight",
                                ".ffn_norm.weight",  ".ffn_gate.weight", ".ffn_up.weight", ".ffn_down.weight"};

// Two layers of width 4 and a speech table of 3 rows.
GgufModel model() {
  // Writes 3 plain tensors, the speech table and 2 x 12 layer tensors, 28 in all, which is the
  // count the load test expects in the log. output.weight is left out on purpose, so each test
  // built on this model also runs without an output head.
  GgufModel m("cosyvoice3");
  m.set_u32("cosyvoice3.llm.n_layers", 2).set_u32("cosyvoice3.llm.d_model", 4);
  m.set_u32("cosyvoice3.llm.speech_vocab_size", 3).set_f32("cosyvoice3.llm.rope_theta", 10000.0f);
  // "a" stands at 0 and 3 and the merge "a b" at 0 and 2, so the load test can tell a first-wins
  // table from a last-wins one. "<|im_end|>" sits at 1, far from its fixed id 151645, to show
  // which of the two ends up in the map.
  m.set_str_array("tokenizer.ggml.tokens", {"a", "<|im_end|>", "b", "a"});
  m.set_str_array("tokenizer.ggml.merges", {"a b", "b a", "a b"});
  for (const char* n : {"token_embd.weight", "output_norm.weight", "cosyvoice3.speech_lm_head.weight"}) {
    m.add_tensor(n, {4});
  }
  // ggml puts the row length first, so this is 3 rows of 4 values, 12 in all. It has to agree with
  // d_model 4 and speech_vocab_size 3 above, otherwise the loader refuses the file.
  m.add_tensor("cosyvoice3.speech_embd.weight", {4, 3}, GGML_TYPE_F16);
  for (int l = 0; l < 2; ++l) {
    for (const char* e : kLayer) m.add_tensor("blk." + std::to_string(l) + e, {4});
  }
  return m;
}

// Keeps the context on the CPU whatever the machine offers. The tests rely on it when they compare
// the main backend with the CPU one and look for "backend=CPU" in the log.
cosyvoice3_tts_context_params cpu_params() {
  cosyvoice3_tts_context_params p = cosyvoice3_tts_context_default_params();
  p.use_gpu = false;
  return p;
}

// Owns one context and the stderr text of its load. The destructor frees whatever c holds, null
// included, so a refused load needs no special handling. Open it once per object and don't copy
// it: a second open overwrites c without freeing it, and a copy would free the same context twice.
struct Loaded {
  cosyvoice3_tts_context* c = nullptr;
  std::string err;
  ~Loaded() { cosyvoice3_tts_free(c); }
  void open(const fs::path& p, const GgufModel& m, cosyvoice3_tts_context_params prm = cpu_params()) {
    // A failed ASSERT returns from open only, not from the calling test. c then stays null, which
    // is why callers check it before they use it.
    ASSERT_TRUE(m.write(p));
    // GoogleTest allows one stderr capture at a time, so open must not be called while a test has
    // its own capture running.
    testing::internal::CaptureStderr();
    c = cosyvoice3_tts_init_from_file(p.string().c_str(), prm);
    err = testing::internal::GetCapturedStderr();
  }
};

bool has(const std::string& err, const std::string& s) { return err.find(s) != std::string::npos; }

TEST(CosyVoice3Tts, LoadsTheLanguageModelWithItsTables) {
  TempDir dir;
  cosyvoice3_tts_context_params p = cpu_params();
  // Zero asks for the default thread count, which the check below expects to be 4.
  p.n_threads = 0;
  Loaded l;
  l.open(dir / "m.gguf", model(), p);
  ASSERT_NE(l.c, nullptr) << l.err;
  const cosyvoice3_tts_context& c = *l.c;
  EXPECT_EQ(c.n_threads, 4);
  EXPECT_EQ(c.seed, 42u);
  std::mt19937_64 want_rng(42);
  // Drawing a number advances the generator and c is const, so a copy is drawn from. Equal first
  // outputs show that both were seeded with 42.
  std::mt19937_64 rng = c.rng;
  EXPECT_EQ(rng(), want_rng()) << "seed 0 seeds the generator like 42";
  EXPECT_EQ(c.main, c.cpu.get());
  EXPECT_EQ(c.gpu, nullptr);
  EXPECT_NE(c.sched, nullptr);
  EXPECT_EQ(c.gallocr_main, nullptr);
  EXPECT_EQ(c.output, nullptr) << "the output head is optional";
  ASSERT_EQ(c.layers.size(), 2u);
  EXPECT_NE(c.layers[1].t[11], nullptr);
  // The table is padded up to the highest special id, 151646, so it has 151647 entries although
  // the file lists only four tokens.
  ASSERT_EQ(c.vocab.size(), 151647u);
  EXPECT_EQ(c.vocab[151645], "<|im_end|>");
  EXPECT_EQ(c.token_ids.at("<|im_end|>"), 151645) << "the special id replaces the file's";
  EXPECT_EQ(c.token_ids.at("a"), 0) << "the first id of a repeated text";
  EXPECT_EQ(c.merge_ranks.at("a b"), 0);
  GgufModel m = model();
  const std::vector<float> want = m.values("cosyvoice3.speech_embd.weight");
  // 3 rows x 4 values. The host copy is float while the file holds F16, hence the tolerance in the
  // comparison below.
  ASSERT_EQ(c.speech_embd_host.size(), 12u);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(c.speech_embd_host[i], want[i], 1e-3f) << i;
  EXPECT_TRUE(has(l.err, "cosyvoice3_tts: using CPU backend: CPU\n")) << l.err;
  EXPECT_TRUE(has(l.err,
                  "cosyvoice3_tts: loaded 28 tensors  llm=2L d=4 h=14/kv=2 hd=64 ff=4864 text_vocab=151936 "
                  "speech_vocab=3 (codebook=6561)\n"))
      << l.err;
}

TEST(CosyVoice3Tts, PaddedVocabulary) {
  struct Case {
    std::vector<std::string> tokens;
    size_t size;
    size_t map_size;
  };
  std::vector<std::string> big(151650, "t");
  big[151644] = "kept";
  // The map counts distinct real texts, never the padding. With no tokens only the 4 specials are
  // in it; "x" and "y" make 6. The big list exceeds the minimum by three, so it keeps its 151650
  // entries, and its map holds "t", "kept" and the 4 specials, again 6.
  const Case cases[] = {{{}, 151647, 4}, {{"x", "y"}, 151647, 6}, {big, 151650, 6}};
  for (const Case& k : cases) {
    std::vector<std::string> vocab;
    std::unordered_map<std::string, int32_t> ids;
    cv::build_vocab(k.tokens, vocab, ids);
    EXPECT_EQ(vocab.size(), k.size);
    EXPECT_EQ(ids.size(), k.map_size);
    // In the big case the file had "t" at this position, so the special text replaces what the
    // file stored there.
    EXPECT_EQ(vocab[151643], "<|endoftext|>");
    EXPECT_EQ(vocab[151646], "<|endofprompt|>");
    EXPECT_EQ(ids.at("<|im_start|>"), 151644);
  }
}

TEST(CosyVoice3Tts, SwitchesReadTheirFirstCharacter) {
  struct Case {
    const char* canonical;
    const char* bare;
    bool on;
  };
  // Only a leading '1' turns the switch on, so "10" counts and "yes" does not. A null value means
  // unset. The bare name is consulted only when the canonical one is unset: with "0" and "1" the
  // canonical "0" wins.
  const Case cases[] = {{"1", nullptr, true}, {"10", nullptr, true},     {"yes", nullptr, false}, {"", nullptr, false},
                        {nullptr, "1", true}, {nullptr, nullptr, false}, {"0", "1", false}};
  ScopedEnv quiet("ORVIKASR_SUPPRESS_ENV_DEPRECATION", "1");
  for (const Case& k : cases) {
    ScopedEnv a("ORVIKASR_COSYVOICE3_FORCE_GALLOCR", k.canonical);
    ScopedEnv b("COSYVOICE3_FORCE_GALLOCR", k.bare);
    // Only the canonical name is passed in; the function itself finds the bare name, the same one
    // without the ORVIKASR_ prefix.
    EXPECT_EQ(cv::env_switch("ORVIKASR_COSYVOICE3_FORCE_GALLOCR"), k.on)
        << (k.canonical ? k.canonical : "unset") << " / " << (k.bare ? k.bare : "unset");
  }
  TempDir dir;
  // The same rule seen from outside: "1" creates the graph allocator and logs it, while "yes"
  // loads normally with neither.
  for (const char* v : {"1", "yes"}) {
    ScopedEnv force("ORVIKASR_COSYVOICE3_FORCE_GALLOCR", v);
    Loaded l;
    l.open(dir / "m.gguf", model());
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_EQ(l.c->gallocr_main != nullptr, v[0] == '1') << v;
    EXPECT_EQ(has(l.err, "cosyvoice3_tts: FORCE_GALLOCR — dispatching all graphs via gallocr on CPU\n"), v[0] == '1');
  }
}

TEST(CosyVoice3Tts, MalformedFilesAreRefusedNeverAborted) {
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
    const char* line;  // null: the file loads
  };
  // Each edit breaks one thing in an otherwise valid model, and the expected line shows that the
  // refusal came from that check and not from another. Declaring 10 speech rows asks for 10 x 4 =
  // 40 values where the tensor has 12. The last entries, with a null line, are gaps the loader has
  // to accept.
  const Case cases[] = {
      {"no speech head", [](GgufModel& m) { m.drop_tensor("cosyvoice3.speech_lm_head.weight"); },
       "cosyvoice3_tts: missing core LLM tensors\n"},
      {"no token embedding", [](GgufModel& m) { m.drop_tensor("token_embd.weight"); },
       "cosyvoice3_tts: required tensor 'token_embd.weight' not found in GGUF"},
      {"layer 1 without ffn_down", [](GgufModel& m) { m.drop_tensor("blk.1.ffn_down.weight"); },
       "cosyvoice3_tts: missing tensors in blk.1.*\n"},
      {"a layer count stored signed", [](GgufModel& m) { m.set_i32("cosyvoice3.llm.n_layers", 2); },
       "key 'cosyvoice3.llm.n_layers' is stored as"},
      {"a rope base stored as f64", [](GgufModel& m) { m.set_f64("cosyvoice3.llm.rope_theta", 1e4); },
       "key 'cosyvoice3.llm.rope_theta' is stored as"},
      {"a layer count of 5000", [](GgufModel& m) { m.set_u32("cosyvoice3.llm.n_layers", 5000); },
       "cosyvoice3.llm.n_layers = 5000 is outside"},
      {"a speech table larger than its tensor", [](GgufModel& m) { m.set_u32("cosyvoice3.llm.speech_vocab_size", 10); },
       "cosyvoice3.speech_embd.weight holds 12 values in rows of 4, expected 40 in rows of 4"},
      {"a speech table wider than its rows",
       [](GgufModel& m) {
         // The total stays 12 values, so only the row length gives it away: rows of 2 where
         // d_model asks for 4.
         m.reshape_tensor("cosyvoice3.speech_embd.weight", {2, 6});
       },
       "cosyvoice3.speech_embd.weight holds 12 values in rows of 2"},
      {"a speech table of integers",
       [](GgufModel& m) { m.retype_tensor("cosyvoice3.speech_embd.weight", GGML_TYPE_I32); },
       "cosyvoice3.speech_embd.weight is stored as i32, which has no float conversion"},
      {"no output head", [](GgufModel& m) { m.drop_tensor("output.weight"); }, nullptr},
      {"zero layers", [](GgufModel& m) { m.set_u32("cosyvoice3.llm.n_layers", 0); }, nullptr},
      {"no tokenizer", [](GgufModel& m) { m.drop_key("tokenizer.ggml.tokens"); }, nullptr},
  };
  // Each case gets its own directory, model and context, so nothing carries over from the one
  // before.
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = model();
    k.edit(m);
    Loaded l;
    l.open(dir / "m.gguf", m);
    if (k.line == nullptr) {
      EXPECT_NE(l.c, nullptr) << k.what << "\n" << l.err;
    } else {
      EXPECT_EQ(l.c, nullptr) << k.what;
      EXPECT_TRUE(has(l.err, k.line)) << k.what << "\n" << l.err;
    }
  }
  // The kit's value sweep: every key and 1-D tensor edited, refused or loaded.
  TempDir dir;
  const GgufModel base = model();
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    GgufModel m = base;
    e.apply(m);
    Loaded l;
    l.open(dir / "e.gguf", m);
    // Neither outcome is checked here, since an edit may be harmless or fatal to the load.
    // Reaching this line means the process survived; a crash or abort would end the whole test
    // run.
    SUCCEED() << e.name;
  }
  testing::internal::CaptureStderr();
  // The path is never written in this directory, so this is the unreadable-file case. The null
  // path after it runs outside the capture and is checked by its result alone.
  EXPECT_EQ(cosyvoice3_tts_init_from_file((dir / "none.gguf").string().c_str(), cpu_params()), nullptr);
  EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "cosyvoice3_tts: failed to read GGUF '"));
  EXPECT_EQ(cosyvoice3_tts_init_from_file(nullptr, cpu_params()), nullptr);
  // Freeing null has to do nothing; the destructor of Loaded depends on it after each refused
  // load.
  cosyvoice3_tts_free(nullptr);
}

// Each tensor of the file dropped once (layer tensors in the last layer):
// only the output head is optional.
TEST(CosyVoice3Tts, EveryTensorDroppedOnce) {
  const GgufModel base = model();
  TempDir dir;
  for (const auto& t : base.tensors()) {
    // Layer 0 uses the same suffixes as layer 1, so it is skipped to save loads. Of the 28 tensors
    // 16 are tried: the 4 outside the layers and the 12 of layer 1.
    if (t.name.rfind("blk.0.", 0) == 0) continue;
    GgufModel m = base;
    m.drop_tensor(t.name);
    Loaded l;
    l.open(dir / "m.gguf", m);
    EXPECT_EQ(l.c, nullptr) << t.name;
    EXPECT_TRUE(has(l.err, "required tensor '" + t.name + "' not found")) << t.name << "\n" << l.err;
  }
}

// ---------------------------------------------------------------- voices

GgufModel voices_model(const std::vector<std::string>& names) {
  GgufModel m("cosyvoice3-voices");
  // The list of names drives everything else: a voice's text and tensors are stored under "voice."
  // plus its name, so dropping this key leaves the loader nothing to look up.
  m.set_str_array("voice.names", names);
  for (const std::string& n : names) {
    const std::string p = "voice." + n;
    m.set_str(p + ".prompt_text", "hello " + n);
    m.add_tensor(p + ".prompt_speech_tokens", {5}, GGML_TYPE_I32);
    // Sizes the loader accepts: 192 speaker values, and a mel made of rows of 80, here 2 of them.
    // The edits in the test below go just past these rules with 191 and 81.
    m.add_tensor(p + ".spk_emb", {192}).add_tensor(p + ".ref_mel", {80, 2});
  }
  return m;
}

int32_t load_voices(cosyvoice3_tts_context* c, const fs::path& p, std::string* err = nullptr) {
  // The capture has to be ended on each call, even when the caller passes no err and the text is
  // dropped; otherwise the next capture would fail.
  testing::internal::CaptureStderr();
  const int32_t rc = cosyvoice3_tts_init_voices_from_file(c, p.string().c_str());
  const std::string e = testing::internal::GetCapturedStderr();
  if (err != nullptr) *err = e;
  return rc;
}

TEST(CosyVoice3Tts, VoicesLoadWholeOrNotAtAll) {
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  // The repeated "amy" is deliberate. The set keeps three entries in file order, while the name
  // index can hold "amy" only once and points to position 0.
  ASSERT_TRUE(voices_model({"amy", "bob", "amy"}).write(dir / "v.gguf"));
  std::string err;
  ASSERT_EQ(load_voices(l.c, dir / "v.gguf", &err), 0) << err;
  ASSERT_EQ(l.c->voices.size(), 3u);
  EXPECT_EQ(l.c->voice_index.at("amy"), 0u) << "a repeated name keeps its first position";
  EXPECT_EQ(l.c->voices[1].prompt_text, "hello bob");
  EXPECT_EQ(l.c->voices[1].ref_mel_rows, 2);
  EXPECT_EQ(l.c->voices[1].prompt_tokens.size(), 5u);
  EXPECT_TRUE(has(err,
                  "cosyvoice3_tts:voices loaded 3 voice(s): amy(T_tok=5,T_mel=2) bob(T_tok=5,T_mel=2) "
                  "amy(T_tok=5,T_mel=2)\n"))
      << err;
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
  };
  // The edits to tensors all hit "cid", the second voice, and leave "cy" valid. A loader that
  // stored voices one by one would have changed the set before it met the bad one, and the count
  // check in the loop would show it.
  const Case cases[] = {
      {"a 191-value speaker embedding in the second voice",
       [](GgufModel& m) { m.reshape_tensor("voice.cid.spk_emb", {191}); }},
      {"a mel that is not whole rows of 80", [](GgufModel& m) { m.reshape_tensor("voice.cid.ref_mel", {81}); }},
      {"a speaker embedding stored as F16", [](GgufModel& m) { m.retype_tensor("voice.cid.spk_emb", GGML_TYPE_F16); }},
      {"prompt tokens stored as floats",
       [](GgufModel& m) { m.retype_tensor("voice.cid.prompt_speech_tokens", GGML_TYPE_F32); }},
      {"prompt tokens stored as I16",
       [](GgufModel& m) { m.retype_tensor("voice.cid.prompt_speech_tokens", GGML_TYPE_I16); }},
      {"no reference mel", [](GgufModel& m) { m.drop_tensor("voice.cid.ref_mel"); }},
      {"no names", [](GgufModel& m) { m.drop_key("voice.names"); }},
      {"an empty name list", [](GgufModel& m) { m.set_str_array("voice.names", {}); }},
  };
  for (const Case& k : cases) {
    GgufModel m = voices_model({"cy", "cid"});
    k.edit(m);
    ASSERT_TRUE(m.write(dir / "bad.gguf")) << k.what;
    EXPECT_EQ(load_voices(l.c, dir / "bad.gguf", &err), -1) << k.what;
    EXPECT_TRUE(has(err, "cosyvoice3_tts: init_voices: failed to load GGUF '")) << k.what << "\n" << err;
    // The context is shared by all the cases, so these are still amy, bob and amy from the first
    // load.
    EXPECT_EQ(l.c->voices.size(), 3u) << k.what << ": the earlier voices stay";
  }
  ASSERT_TRUE(voices_model({"zed"}).write(dir / "w.gguf"));
  // Unlike the flow and HiFT loaders, which keep their first file, a second successful voices load
  // takes over: the old names leave the index too.
  ASSERT_EQ(load_voices(l.c, dir / "w.gguf"), 0);
  ASSERT_EQ(l.c->voices.size(), 1u) << "a second success replaces the set";
  EXPECT_EQ(l.c->voice_index.count("amy"), 0u);
  EXPECT_EQ(load_voices(l.c, dir / "none.gguf"), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cosyvoice3_tts_init_voices_from_file(l.c, nullptr), -1);
  EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "cosyvoice3_tts: init_voices: bad args\n"));
}

// ---------------------------------------------------------------- flow

const char* const kFlowTop[22] = {
    "cosyvoice3.flow.input_embd.w",      "cosyvoice3.flow.pre_la.conv1.w",    "cosyvoice3.flow.pre_la.conv1.b",
    "cosyvoice3.flow.pre_la.conv2.w",    "cosyvoice3.flow.pre_la.conv2.b",    "cosyvoice3.flow.spk_affine.w",
    "cosyvoice3.flow.spk_affine.b",      "cosyvoice3.flow.dit.in_proj.w",     "cosyvoice3.flow.dit.in_proj.b",
    "cosyvoice3.flow.dit.conv_pos.c1.w", "cosyvoice3.flow.dit.conv_pos.c1.b", "cosyvoice3.flow.dit.conv_pos.c2.w",
    "cosyvoice3.flow.dit.conv_pos.c2.b", "cosyvoice3.flow.dit.time_mlp.0.w",  "cosyvoice3.flow.dit.time_mlp.0.b",
    "cosyvoice3.flow.dit.time_mlp.2.w",  "cosyvoice3.flow.dit.time_mlp.2.b",  "cosyvoice3.flow.dit.rope_inv_freq",
    "cosyvoice3.flow.dit.norm_out.w",    "cosyvoice3.flow.dit.norm_out.b",    "cosyvoice3.flow.dit.proj_out.w",
    "cosyvoice3.flow.dit.proj_out.b"};
// Fourteen suffixes per block. Together with the 22 top-level names, a file of 8 blocks has 22 + 8
// x 14 = 134 tensors, the number the flow test expects in the log.
const char* const kFlowBlock[14] = {".adaln.w",  ".adaln.b",  ".attn.q.w", ".attn.q.b", ".attn.k.w",
                                    ".attn.k.b", ".attn.v.w", ".attn.v.b", ".attn.o.w", ".attn.o.b",
                                    ".ffn.l1.w", ".ffn.l1.b", ".ffn.l2.w", ".ffn.l2.b"};

GgufModel flow_model(uint32_t blocks = 8) {
  GgufModel m("cosyvoice3-flow");
  // The block count and the blocks written must agree, because the loader looks for as many blocks
  // as this key says. The tensors are only 4 values long and still load, so the d=1024 in the log
  // does not come from their shapes.
  m.set_u32("cosyvoice3.flow.n_dit_layers", blocks);
  for (const char* n : kFlowTop) m.add_tensor(n, {4});
  for (uint32_t b = 0; b < blocks; ++b) {
    for (const char* e : kFlowBlock) m.add_tensor("cosyvoice3.flow.dit.blk." + std::to_string(b) + e, {4});
  }
  return m;
}

// Runs any of the side-file loaders, which share one signature, and hands back its result with the
// stderr text if the caller asks for it. Like load_voices, it must not be called inside another
// capture.
int32_t side(int32_t (*fn)(cosyvoice3_tts_context*, const char*), cosyvoice3_tts_context* c, const fs::path& p,
             std::string* err = nullptr) {
  testing::internal::CaptureStderr();
  const int32_t rc = fn(c, p.string().c_str());
  const std::string e = testing::internal::GetCapturedStderr();
  if (err != nullptr) *err = e;
  return rc;
}

TEST(CosyVoice3Flow, DecidingTensorsAndRetries) {
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
    int32_t rc;
    const char* line;
  };
  const Case cases[] = {
      {"a whole file", [](GgufModel&) {}, 0, "cosyvoice3_tts:flow loaded 134 tensors  dit=8L d=1024"},
      {"no blocks",
       [](GgufModel& m) {
         // Removes the 8 x 14 = 112 block tensors, leaving 134 - 112 = 22. The count key has to
         // drop to 0 with them, or the loader would report block 0 as missing.
         for (int b = 0; b < 8; ++b) {
           for (const char* e : kFlowBlock) m.drop_tensor("cosyvoice3.flow.dit.blk." + std::to_string(b) + e);
         }
         m.set_u32("cosyvoice3.flow.n_dit_layers", 0);
       },
       0, "cosyvoice3_tts:flow loaded 22 tensors  dit=0L"},
      {"block 7 without ffn.l1.w", [](GgufModel& m) { m.drop_tensor("cosyvoice3.flow.dit.blk.7.ffn.l1.w"); }, -1,
       "cosyvoice3_tts: init_flow: missing tensors in cosyvoice3.flow.dit.blk.7.*\n"},
      {"block 7 without ffn.l1.b only", [](GgufModel& m) { m.drop_tensor("cosyvoice3.flow.dit.blk.7.ffn.l1.b"); }, 0,
       "required tensor 'cosyvoice3.flow.dit.blk.7.ffn.l1.b' not found"},
      {"no output projection", [](GgufModel& m) { m.drop_tensor("cosyvoice3.flow.dit.proj_out.w"); }, -1,
       "cosyvoice3_tts: init_flow: missing top-level flow tensors\n"},
      {"a step count stored signed", [](GgufModel& m) { m.set_i32("cosyvoice3.flow.cfm_n_steps", 10); }, -1,
       "key 'cosyvoice3.flow.cfm_n_steps' is stored as"},
      {"a block count of 5000", [](GgufModel& m) { m.set_u32("cosyvoice3.flow.n_dit_layers", 5000); }, -1,
       "cosyvoice3.flow.n_dit_layers = 5000 is outside"},
  };
  TempDir dir;
  for (const Case& k : cases) {
    // A context keeps its first loaded flow, so each case needs a fresh one for its file to be
    // read at all.
    Loaded l;
    l.open(dir / "m.gguf", model());
    ASSERT_NE(l.c, nullptr) << l.err;
    GgufModel f = flow_model();
    k.edit(f);
    ASSERT_TRUE(f.write(dir / "f.gguf"));
    std::string err;
    EXPECT_EQ(side(cosyvoice3_tts_init_flow_from_file, l.c, dir / "f.gguf", &err), k.rc) << k.what;
    // A successful case can have a line to find as well: without ffn.l1.b the load reports the
    // missing bias and still returns 0.
    EXPECT_TRUE(has(err, k.line)) << k.what << "\n" << err;
    EXPECT_EQ(l.c->flow_loaded, k.rc == 0) << k.what;
    if (k.rc != 0) {
      // A retry after the failure starts afresh and binds the new file.
      EXPECT_TRUE(l.c->flow_weights.tensors.empty()) << k.what;
      EXPECT_TRUE(l.c->flow_blocks.empty()) << k.what;
      // Two blocks instead of the usual eight, so the size check below can only pass if the blocks
      // come from this file and not from the refused one.
      ASSERT_TRUE(flow_model(2).write(dir / "g.gguf"));
      EXPECT_EQ(side(cosyvoice3_tts_init_flow_from_file, l.c, dir / "g.gguf", &err), 0) << k.what << "\n" << err;
      ASSERT_EQ(l.c->flow_blocks.size(), 2u);
      // Slot 20 is the position of proj_out.w in kFlowTop, counted from 0. Reordering that list
      // would break this index.
      EXPECT_EQ(l.c->flow_top[20], l.c->flow_weights.tensors.at("cosyvoice3.flow.dit.proj_out.w"));
    }
    // A second call keeps the loaded flow.
    const size_t n = l.c->flow_weights.tensors.size();
    // The file does not exist, yet the call returns 0: a loaded flow is kept before the path is
    // even opened. The same path on a context without a flow fails, as checked after the loop.
    EXPECT_EQ(side(cosyvoice3_tts_init_flow_from_file, l.c, dir / "none.gguf", &err), 0) << k.what;
    EXPECT_TRUE(has(err, "cosyvoice3_tts: flow already loaded\n")) << err;
    EXPECT_EQ(l.c->flow_weights.tensors.size(), n);
  }
  Loaded l;
  l.open(dir / "m.gguf", model());
  std::string err;
  EXPECT_EQ(side(cosyvoice3_tts_init_flow_from_file, l.c, dir / "none.gguf", &err), -1);
  EXPECT_TRUE(has(err, "cosyvoice3_tts: init_flow: failed to read GGUF '")) << err;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cosyvoice3_tts_init_flow_from_file(nullptr, "x"), -1);
  // Both bad calls share one capture, so the text read next has to contain the two messages.
  EXPECT_EQ(cosyvoice3_tts_init_hift_from_file(l.c, nullptr), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "cosyvoice3_tts: init_flow: bad args\n")) << err;
  EXPECT_TRUE(has(err, "cosyvoice3_tts: init_hift: bad args\n")) << err;
}

// Each flow tensor dropped once (block tensors in the last block): only the
// three deciding ones of the top level and of a block refuse the file.
TEST(CosyVoice3Flow, EveryTensorDroppedOnce) {
  const GgufModel base = flow_model(2);
  // Three of these names are top-level and three belong to block 1, the last block of a two-block
  // model. A tensor that is not listed may be missing and the flow still counts as loaded.
  const std::vector<std::string> deciding = {
      "cosyvoice3.flow.input_embd.w",      "cosyvoice3.flow.dit.in_proj.w",      "cosyvoice3.flow.dit.proj_out.w",
      "cosyvoice3.flow.dit.blk.1.adaln.w", "cosyvoice3.flow.dit.blk.1.attn.q.w", "cosyvoice3.flow.dit.blk.1.ffn.l1.w"};
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  for (const auto& t : base.tensors()) {
    // Block 0 has the same suffixes as block 1. Of the 22 + 2 x 14 = 50 tensors, 36 are tried, and
    // 6 of those must be refused.
    if (t.name.rfind("cosyvoice3.flow.dit.blk.0.", 0) == 0) continue;
    GgufModel m = base;
    m.drop_tensor(t.name);
    ASSERT_TRUE(m.write(dir / "f.gguf"));
    const bool refused = std::find(deciding.begin(), deciding.end(), t.name) != deciding.end();
    // One context serves all the files. If the flag stayed set after a success, the next call
    // would return 0 without reading its file, and a tensor that should be refused would look
    // optional.
    EXPECT_EQ(side(cosyvoice3_tts_init_flow_from_file, l.c, dir / "f.gguf"), refused ? -1 : 0) << t.name;
    EXPECT_EQ(l.c->flow_loaded, !refused) << t.name;
    l.c->flow_loaded = false;  // let the next file in
  }
}

// ---------------------------------------------------------------- HiFT

void add_resblock(GgufModel& m, const std::string& prefix) {
  // The c1 kernels come first and the c2 kernels after them, so records 0 to 2 of a block are c1
  // and 3 to 5 are c2. Six kernels with their biases and six alphas make 18 tensors per block.
  for (const char* part : {"c1", "c2"}) {
    for (int k = 0; k < 3; ++k) {
      const std::string p = prefix + "." + part + "." + std::to_string(k);
      m.add_tensor(p + ".w", {3, 4, 4}, GGML_TYPE_F16).add_tensor(p + ".b", {4});
    }
  }
  for (const char* part : {"a1", "a2"}) {
    for (int k = 0; k < 3; ++k) m.add_tensor(prefix + "." + part + "." + std::to_string(k) + ".alpha", {4});
  }
}

// Every kernel [3, 4, 4] F16 (square, packable), biases and alphas F32.
GgufModel hift_model(ggml_type kernels = GGML_TYPE_F16) {
  GgufModel m("cosyvoice3-hift");
  // The type argument reaches only the kernels written through this helper. add_resblock always
  // writes F16, so a model built with F32 still has residual kernels that can be packed.
  auto pair = [&](const std::string& p) { m.add_tensor(p + ".w", {3, 4, 4}, kernels).add_tensor(p + ".b", {4}); };
  pair("cosyvoice3.hift.conv_pre");
  pair("cosyvoice3.hift.conv_post");
  for (int u = 0; u < 3; ++u) pair("cosyvoice3.hift.ups." + std::to_string(u));
  // Nine blocks here and three source blocks below give 12 x 6 = 72 residual kernels, the 72 in
  // the "packed 72/72" line.
  for (int b = 0; b < 9; ++b) add_resblock(m, "cosyvoice3.hift.resblocks." + std::to_string(b));
  for (int j = 0; j < 3; ++j) {
    pair("cosyvoice3.hift.source_downs." + std::to_string(j));
    add_resblock(m, "cosyvoice3.hift.src_resblk." + std::to_string(j));
  }
  pair("cosyvoice3.hift.m_source.l_linear");
  for (int i = 0; i < 5; ++i) pair("cosyvoice3.hift.f0.condnet." + std::to_string(i));
  pair("cosyvoice3.hift.f0.classifier");
  return m;
}

size_t packed_records(const cosyvoice3_tts_context& c) {
  size_t n = 0;
  for (const cv::ResBlock* set : {c.hift.resblocks, c.hift.source_blocks}) {
    // Inside the loop both arrays are plain pointers and have lost their lengths, so the length is
    // chosen by comparing the pointer with the first array.
    const int count = set == c.hift.resblocks ? cv::kHiftBlocks : cv::kSourceBlocks;
    for (int b = 0; b < count; ++b) {
      for (int r = 0; r < 6; ++r) n += set[b].packed[r].weights.empty() ? 0 : 1;
    }
  }
  return n;
}

TEST(CosyVoice3Hift, ResidualKernelsPackAllOrNoneAndF16KernelsGetCopies) {
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
    const char* simdconv;  // ORVIKASR_COSYVOICE3_SIMDCONV
    bool simd;
    size_t slots;
    int32_t swapped;
  };
  // Once the 72 residual kernels are packed, 13 kernel slots remain to be copied to F32. If a
  // single one cannot be packed, all 72 join them: 13 + 72 = 85. A missing kernel still occupies
  // its slot but has nothing to copy, hence 84 of 85. A bias of the wrong size stops the packing
  // but not the copying.
  const Case cases[] = {
      {"all square", [](GgufModel&) {}, nullptr, true, 13, 13},
      {"one non-square kernel",
       [](GgufModel& m) {
         // 4 channels on one side and 2 on the other. This is the very last residual kernel, so
         // the 71 good ones before it have to be given up as well.
         m.reshape_tensor("cosyvoice3.hift.src_resblk.2.c2.2.w", {3, 4, 2});
       },
       nullptr, false, 85, 85},
      {"a missing kernel", [](GgufModel& m) { m.drop_tensor("cosyvoice3.hift.resblocks.4.c1.1.w"); }, nullptr, false,
       85, 84},
      {"a bias of the wrong size", [](GgufModel& m) { m.reshape_tensor("cosyvoice3.hift.resblocks.0.c2.0.b", {3}); },
       nullptr, false, 85, 85},
      {"packing switched off", [](GgufModel&) {}, "0", false, 85, 85},
  };
  TempDir dir;
  for (const Case& k : cases) {
    ScopedEnv e("ORVIKASR_COSYVOICE3_SIMDCONV", k.simdconv);
    Loaded l;
    l.open(dir / "m.gguf", model());
    ASSERT_NE(l.c, nullptr) << l.err;
    GgufModel h = hift_model();
    k.edit(h);
    ASSERT_TRUE(h.write(dir / "h.gguf"));
    std::string err;
    ASSERT_EQ(side(cosyvoice3_tts_init_hift_from_file, l.c, dir / "h.gguf", &err), 0) << k.what << "\n" << err;
    EXPECT_TRUE(l.c->hift_loaded);
    EXPECT_EQ(l.c->simd, k.simd) << k.what;
    EXPECT_EQ(packed_records(*l.c), k.simd ? 72u : 0u) << k.what << ": all or none";
    for (const cv::ResBlock& r : l.c->hift.resblocks) {
      for (int i = 0; i < 6; ++i) EXPECT_EQ(r.packed_channels[i], k.simd ? 4 : 0) << k.what;
    }
    EXPECT_EQ(l.c->n_slots, k.slots) << k.what;
    EXPECT_EQ(l.c->n_swapped, k.swapped) << k.what;
    // The file stores this kernel as F16, so an F32 type here proves that the slot was redirected
    // to the copy.
    EXPECT_EQ(l.c->hift.conv_pre[0]->type, GGML_TYPE_F32) << k.what << ": the slot holds the copy";
    EXPECT_EQ(has(err, "cosyvoice3_tts:hift SIMDCONV ON: packed 72/72 ResBlock convs"), k.simd) << k.what << err;
    // The OFF line is for packing that was wanted and failed. When the variable itself switches
    // packing off, the loader stays quiet.
    EXPECT_EQ(has(err, "SIMDCONV OFF"), !k.simd && k.simdconv == nullptr) << k.what << "\n" << err;
    if (k.simd) {
      // The c1 kernels have dilations 1, 3 and 5 in order, and the c2 kernels use 1. With a kernel
      // of 3, record 2 is padded by 5 x (3 - 1) = 10.
      const cv::ResBlock& r = l.c->hift.resblocks[0];
      EXPECT_EQ(r.packed[1].dilation, 3);
      EXPECT_EQ(r.packed[2].dilation, 5);
      EXPECT_EQ(r.packed[2].padding, 10) << "dilation x (K - 1)";
      EXPECT_EQ(r.packed[5].dilation, 1);
    }
  }
}

TEST(CosyVoice3Hift, SwitchesStagesAndSecondLoads) {
  TempDir dir;
  ASSERT_TRUE(hift_model().write(dir / "h.gguf"));
  // Returns the context through a pointer because Loaded must not be copied. EXPECT is used since
  // ASSERT needs a function that returns void. It writes x.gguf and leaves h.gguf untouched, as
  // the retry at the end still needs a good file.
  auto run = [&](GgufModel h, std::string& err) -> std::unique_ptr<Loaded> {
    auto l = std::make_unique<Loaded>();
    l->open(dir / "m.gguf", model());
    EXPECT_TRUE(h.write(dir / "x.gguf"));
    EXPECT_EQ(side(cosyvoice3_tts_init_hift_from_file, l->c, dir / "x.gguf", &err), 0) << err;
    return l;
  };
  std::string err;
  {
    ScopedEnv off("ORVIKASR_COSYVOICE3_SIMDCONV", "0");
    auto l = run(hift_model(), err);
    EXPECT_FALSE(has(err, "SIMDCONV")) << "switched off at verbosity 1: no line\n" << err;
    // Here even "0" brings the line out; the debug variable works by being set, not by its value.
    ScopedEnv debug("ORVIKASR_COSYVOICE3_SIMDCONV_DEBUG", "0");
    l = run(hift_model(), err);
    EXPECT_TRUE(has(err, "cosyvoice3_tts:hift SIMDCONV OFF: packed 0/72 ResBlock convs, isa=fallback, backend=CPU\n"))
        << err;
  }
  {
    // An empty canonical value counts as set, so the bare "0" is ignored, and as it does not begin
    // with '0' the feature stays on. This differs from the FORCE_GALLOCR switch, where an empty
    // value means off.
    ScopedEnv empty("ORVIKASR_COSYVOICE3_FASTCONV", "");
    ScopedEnv bare("COSYVOICE3_FASTCONV", "0");
    ScopedEnv debug("ORVIKASR_COSYVOICE3_FASTCONV_DEBUG", "");
    auto l = run(hift_model(), err);
    EXPECT_TRUE(has(err, "cosyvoice3_tts:hift FASTCONV ON: 13/13 conv kernels F16, 13 baked+swapped\n")) << err;
    // With F32 kernels there is nothing to convert. The residual kernels are F16 even here, but
    // they are packed and so are not among the 13.
    l = run(hift_model(GGML_TYPE_F32), err);
    EXPECT_TRUE(has(err, "cosyvoice3_tts:hift FASTCONV ON: 0/13 conv kernels F16, 0 baked+swapped\n")) << err;
    // The first character decides again: "0x" switches the copies off, and the kernel checked
    // below keeps its F16 type.
    ScopedEnv off("ORVIKASR_COSYVOICE3_FASTCONV", "0x");
    l = run(hift_model(), err);
    EXPECT_TRUE(has(err, "cosyvoice3_tts:hift FASTCONV OFF: 13/13 conv kernels F16, 0 baked+swapped\n")) << err;
    EXPECT_EQ(l->c->hift.conv_pre[0]->type, GGML_TYPE_F16);
  }
  // With two stages only the keys numbered 0 and 1 are read. The 4 replaces the second rate, while
  // the 9s given for index 2 are ignored and the defaults 3 and 7 stay, so the log shows [8,4,3]
  // and [16,11,7].
  GgufModel h = hift_model();
  h.set_u32("cosyvoice3.hift.n_upsample_stages", 2).set_u32("cosyvoice3.hift.upsample_rate.1", 4);
  h.set_u32("cosyvoice3.hift.upsample_rate.2", 9).set_u32("cosyvoice3.hift.upsample_kernel.2", 9);
  h.drop_tensor("cosyvoice3.hift.conv_post.b");
  auto l = run(h, err);
  EXPECT_TRUE(has(err, "required tensor 'cosyvoice3.hift.conv_post.b' not found")) << err;
  EXPECT_TRUE(has(err, "up_stages=2 rates=[8,4,3] kernels=[16,11,7]\n")) << err;
  EXPECT_EQ(side(cosyvoice3_tts_init_hift_from_file, l->c, dir / "none.gguf", &err), 0);
  EXPECT_TRUE(has(err, "cosyvoice3_tts: hift already loaded\n")) << err;
  EXPECT_EQ(l->c->hift_hp.upsample_rate[1], 4u) << "the first file stays";
  // A failed load leaves the section empty for a retry.
  Loaded r;
  r.open(dir / "m.gguf", model());
  GgufModel bad = hift_model();
  // The value 80 is fine; it is the signed type that gets the file refused.
  bad.set_i32("cosyvoice3.hift.mel_dim", 80);
  ASSERT_TRUE(bad.write(dir / "bad.gguf"));
  EXPECT_EQ(side(cosyvoice3_tts_init_hift_from_file, r.c, dir / "bad.gguf", &err), -1);
  EXPECT_TRUE(has(err, "key 'cosyvoice3.hift.mel_dim' is stored as")) << err;
  // The retry uses the untouched model written at the start, and packing has to succeed too, so
  // nothing from the refused file may be left in the way.
  EXPECT_EQ(side(cosyvoice3_tts_init_hift_from_file, r.c, dir / "h.gguf", &err), 0) << err;
  EXPECT_TRUE(r.c->simd);
}

// The kit's value sweep over the side files' keys and 1-D tensors: each edit
// is refused or loaded, never aborted.
TEST(CosyVoice3Tts, EditedSideFilesAreRefusedOrLoaded) {
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  struct Side {
    GgufModel base;
    int32_t (*load)(cosyvoice3_tts_context*, const char*);
    // Points into the context held by l, which is declared first and so outlives the table.
    bool* loaded;
  };
  GgufModel hift = hift_model();
  // hift_model writes no keys of its own, so two are added to give the sweep some header values to
  // edit.
  hift.set_u32("cosyvoice3.hift.n_upsample_stages", 3).set_u32("cosyvoice3.hift.upsample_rate.0", 8);
  const Side sides[] = {{flow_model(1), cosyvoice3_tts_init_flow_from_file, &l.c->flow_loaded},
                        {hift, cosyvoice3_tts_init_hift_from_file, &l.c->hift_loaded},
                        {voices_model({"amy"}), cosyvoice3_tts_init_voices_from_file, &l.c->voices_loaded}};
  for (const Side& sd : sides) {
    for (const auto& e : orvikasr_testkit::kit_edits(sd.base)) {
      GgufModel m = sd.base;
      e.apply(m);
      // The flag is cleared before each load. Without that, the flow and HiFT loaders would skip
      // the file after their first success, and the flag check below could not tell this load's
      // result from an earlier one.
      ASSERT_TRUE(m.write(dir / "s.gguf")) << e.name;
      *sd.loaded = false;
      const int32_t rc = side(sd.load, l.c, dir / "s.gguf");
      EXPECT_TRUE(rc == 0 || rc == -1) << e.name;
      EXPECT_EQ(*sd.loaded, rc == 0) << e.name;
    }
  }
}

TEST(CosyVoice3Tts, TheSessionOpensItWithItsThreeSideFiles) {
  TempDir dir;
  ASSERT_TRUE(model().write(dir / "m.gguf"));
  // The session is given only the path of the main model, so the side files have to be found
  // beside it under these names.
  ASSERT_TRUE(flow_model(1).write(dir / "cosyvoice3-flow-f16.gguf"));
  ASSERT_TRUE(hift_model().write(dir / "cosyvoice3-hift-f16.gguf"));
  ASSERT_TRUE(voices_model({"amy"}).write(dir / "cosyvoice3-voices.gguf"));
  // Five names for the same model; each has to open with the same set of files.
  for (const char* name : {"cosyvoice3", "cosyvoice3-llm", "cosyvoice3-tts", "cosyvoice3-tts-rl", "cosyvoice3-rl"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
  // Every side file is needed: without the voices the open fails.
  fs::remove(dir / "cosyvoice3-voices.gguf");
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), "cosyvoice3", 1);
  // Ends the capture and drops the text, as only the null result matters here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, nullptr);
  // Releases the session if the open succeeded against expectation. In the expected case this
  // passes null, which the call has to accept.
  orvikasr_session_close(s);
}

}  // namespace cosyvoice3_tts_test
