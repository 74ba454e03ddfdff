// Breeze TTS 2: the three stacks bound from their tables, the norm form
// checked, the RoPE factor tables and the three KV caches sized from the
// file and the open's new-token limit, and the Qwen3 codec opened codec-only
// (a codec that does not load leaves a codes-only context).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "families/breeze_tts_2/breeze_tts_2_tables.h"
#include "families/qwen3_tts/qwen3_tts_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace breeze_tts_2_test {

namespace fs = std::filesystem;
namespace bt = orvikasr::breeze_tts_2;
using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Writes small model files, opens them with the Breeze loader and inspects both the context's
// fields and the text printed on stderr. model() yields a file that loads; a test edits its own
// copy, and Loaded::open writes it, opens it and keeps the context with the captured text. Loaded
// frees the context when it goes out of scope. Tests declare the temporary directory before it, so
// the context is gone before the directory object is destroyed. The RoPE test works on bare
// hyperparameters instead and compares the factors with a numpy script.
constexpr int64_t kD = 16, kHd = 32;

// Three layer shapes come out of the two flags. The text encoder has four norms around its blocks,
// the backbone two, and the depth decoder none; the query and key norms go to the first two stacks
// only.
void add_layer(GgufModel& m, const std::string& p, bool te, bool norms) {
  if (te) {
    for (const char* n : {"attn_pre_norm", "attn_post_norm", "ffn_pre_norm", "ffn_post_norm"}) {
      m.add_tensor(p + n + ".weight", {kD});
    }
  } else if (norms) {
    m.add_tensor(p + "attn_norm.weight", {kD}).add_tensor(p + "ffn_norm.weight", {kD});
  }
  // Two query heads of width 32 give 64 outputs, while the single key/value head gives 32. The
  // head width is not d_model / n_heads, which would be 16 / 2 = 8, so it has to come from the
  // head_dim key.
  m.add_tensor(p + "attn_q.weight", {kD, 2 * kHd}, GGML_TYPE_F16);
  m.add_tensor(p + "attn_k.weight", {kD, kHd}, GGML_TYPE_F16);
  m.add_tensor(p + "attn_v.weight", {kD, kHd}, GGML_TYPE_F16);
  m.add_tensor(p + "attn_output.weight", {2 * kHd, kD}, GGML_TYPE_F16);
  // These norms act on one head, hence 32 values and not the model width 16.
  if (te || norms) m.add_tensor(p + "attn_q_norm.weight", {kHd}).add_tensor(p + "attn_k_norm.weight", {kHd});
  m.add_tensor(p + "ffn_gate.weight", {kD, 32}, GGML_TYPE_F16);
  m.add_tensor(p + "ffn_up.weight", {kD, 32}, GGML_TYPE_F16);
  m.add_tensor(p + "ffn_down.weight", {32, kD}, GGML_TYPE_F16);
}

GgufModel model(uint32_t codebooks = 4) {
  GgufModel m("breeze-tts-2");
  // Keys use the short prefixes te, bb and dd, but the tensors of the last two stacks are named
  // backbone and depth.
  for (const char* s : {"te", "bb", "dd"}) {
    const std::string p = std::string("breeze.") + s + ".";
    m.set_u32(p + "n_layers", 2).set_u32(p + "d_model", kD).set_u32(p + "n_heads", 2);
    m.set_u32(p + "n_kv_heads", 1).set_u32(p + "head_dim", kHd).set_u32(p + "ff_dim", 32);
  }
  // The load is refused without this key unless breeze.te.norm_unit_offset is there to settle the
  // norm form.
  m.set_bool("breeze.te.norm_weights_pre_offset", true);
  m.set_i32_array("breeze.te.layer_types", {0, 1});
  m.set_u32("breeze.num_codebooks", codebooks);
  m.add_tensor("te.token_embd.weight", {kD, 40}, GGML_TYPE_F16).add_tensor("te.output_norm.weight", {kD});
  m.add_tensor("te_proj.weight", {kD, kD}, GGML_TYPE_F16).add_tensor("te.eoi_embd", {kD});
  m.add_tensor("backbone.audio_embd.weight", {kD, 40}, GGML_TYPE_F16).add_tensor("backbone.output_norm.weight", {kD});
  m.add_tensor("backbone.codebook0_head.weight", {kD, 40}, GGML_TYPE_F16);
  m.add_tensor("depth.projection.weight", {kD, kD}, GGML_TYPE_F16).add_tensor("depth.output_norm.weight", {kD});
  for (int l = 0; l < 2; ++l) {
    add_layer(m, "te.blk." + std::to_string(l) + ".", true, true);
    add_layer(m, "backbone.blk." + std::to_string(l) + ".", false, true);
    add_layer(m, "depth.blk." + std::to_string(l) + ".", false, false);
  }
  // The first codebook is served by backbone.codebook0_head, so 4 codebooks need depth heads 0 to
  // 2. Writing k + 1 < codebooks also keeps a count of 0 from wrapping around, as codebooks - 1
  // would in unsigned arithmetic.
  for (uint32_t k = 0; k + 1 < codebooks; ++k) {
    m.add_tensor("depth.cb_head." + std::to_string(k) + ".weight", {kD, 40}, GGML_TYPE_F16);
  }
  return m;
}

// Owns one context. Open it once per object, since a second open would overwrite `c` without
// freeing it. After a refused open `c` is null and the destructor passes that null on.
struct Loaded {
  breeze_tts_2_context* c = nullptr;
  std::string err;
  ~Loaded() { breeze_tts_2_free(c); }
  void open(const fs::path& p, const GgufModel& m, int32_t max_new = 0, const char* codec = nullptr) {
    // A failed ASSERT returns from open() only, not from the calling test, so callers check `c`
    // themselves.
    ASSERT_TRUE(m.write(p));
    breeze_tts_2_context_params prm = breeze_tts_2_context_default_params();
    prm.n_threads = 1;
    // 0 selects the loader's own limit, which the tests expect to be 750.
    prm.max_new_tokens = max_new;
    prm.codec_path = codec;
    // The capture encloses just the init call, so `err` holds the loader's lines and nothing from
    // the test. Each capture must be fetched before the next one starts.
    testing::internal::CaptureStderr();
    c = breeze_tts_2_init_from_file(p.string().c_str(), prm);
    err = testing::internal::GetCapturedStderr();
  }
};

bool has(const std::string& err, const std::string& s) { return err.find(s) != std::string::npos; }

TEST(BreezeTts2, LoadsWithCachesFactorsAndSummary) {
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  const breeze_tts_2_context& c = *l.c;
  EXPECT_NE(c.frame.main, c.frame.cpu.get()) << "a CPU main backend object of its own";
  // One head fewer than the 4 codebooks.
  EXPECT_EQ(c.heads.size(), 3u);
  // The fixture writes no norms for depth layers; the pointer stays null and the load still
  // succeeds.
  EXPECT_EQ(c.dd_layers[1].attn_norm, nullptr);
  EXPECT_EQ(c.eoi.size(), static_cast<size_t>(kD));
  EXPECT_EQ(c.new_token_limit, 750u);
  EXPECT_EQ(c.te_kv.k->ne[1], 2048) << "the smaller of max_pos 8192 and 2048";
  EXPECT_EQ(c.bb_kv.k->ne[1], 2048);
  EXPECT_EQ(c.dd_kv.k->ne[1], 5) << "num_codebooks + 1";
  // One factor for each pair of head dimensions, 32 / 2 = 16, all equal to the default
  // full-attention factor 8.
  EXPECT_EQ(c.te_full_factors, std::vector<float>(kHd / 2, 8.0f));
  EXPECT_EQ(c.codec, nullptr);
  EXPECT_TRUE(has(l.err,
                  "breeze_tts_2: text encoder 2L/16d (1 full layers) + backbone 2L/16d + depth 2L/16d, 4 codebooks @ "
                  "2051\n"))
      << l.err;
}

TEST(BreezeTts2, BackboneAndScratchPositions) {
  struct Case {
    int32_t max_new;
    uint32_t te_max_pos;
    int64_t bb, te;
  };
  // A limit of 1500 needs 2524 backbone positions, which is 1500 + 1024. For 500 the same sum is
  // 1524, and for the default 750 it is 1774; both stay at the floor of 2048. The text encoder
  // takes the smaller of its own maximum and 2048, so a maximum of 1000 gives 1000.
  const Case cases[] = {{0, 8192, 2048, 2048}, {1500, 8192, 2524, 2048}, {500, 1000, 2048, 1000}};
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = model();
    m.set_u32("breeze.te.max_pos", k.te_max_pos);
    Loaded l;
    l.open(dir / "m.gguf", m, k.max_new);
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_EQ(l.c->bb_kv.k->ne[1], k.bb) << k.max_new;
    EXPECT_EQ(l.c->te_kv.k->ne[1], k.te) << k.te_max_pos;
    EXPECT_EQ(l.c->new_token_limit, k.max_new > 0 ? static_cast<uint32_t>(k.max_new) : 750u);
  }
}

TEST(BreezeTts2, MalformedFilesAreRefusedOrLoadedNeverAborted) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(GgufModel&);
    bool loads;
    const char* line;
  };
  // Wrong element types and absent required tensors refuse the file. A layer-type list that is too
  // short or absent only prints a line, and so does a text-encoder layer without ffn_gate. A null
  // `line` means that the output is not checked.
  const Case cases[] = {
      {"no norm-form keys", [](GgufModel& m) { m.drop_key("breeze.te.norm_weights_pre_offset"); }, false,
       "Gemma's (1 + w) norm form"},
      {"no norm-form keys, unit offset off",
       [](GgufModel& m) {
         // With the first key gone, an explicit `false` here answers the same question, so the
         // file loads.
         m.drop_key("breeze.te.norm_weights_pre_offset");
         m.set_bool("breeze.te.norm_unit_offset", false);
       },
       true, nullptr},
      {"layer types short", [](GgufModel& m) { m.set_i32_array("breeze.te.layer_types", {1}); }, true,
       "breeze_tts_2: breeze.te.layer_types has 1 entries, expected 2 — the sliding/full pattern"},
      {"layer types missing", [](GgufModel& m) { m.drop_key("breeze.te.layer_types"); }, true, "has 0 entries"},
      {"layer types as floats", [](GgufModel& m) { m.set_f32_array("breeze.te.layer_types", {1, 0}); }, false,
       "'breeze.te.layer_types' is not an array of int32"},
      {"speaker ids as texts", [](GgufModel& m) { m.set_str_array("breeze.speaker_token_ids", {"a"}); }, false,
       "'breeze.speaker_token_ids' is not an array of int32"},
      {"no codebooks", [](GgufModel& m) { m.set_u32("breeze.num_codebooks", 0); }, false,
       "breeze.num_codebooks = 0 is outside"},
      {"no depth layers", [](GgufModel& m) { m.set_u32("breeze.dd.n_layers", 0); }, false, "breeze.dd.n_layers"},
      {"an end-of-input embedding too short",
       [](GgufModel& m) { m.reshape_tensor("te.eoi_embd", {kD - 1}); }, false,
       "te.eoi_embd holds 15 values, fewer than the text width 16"},
      {"an F16 end-of-input embedding is converted",
       [](GgufModel& m) { m.retype_tensor("te.eoi_embd", GGML_TYPE_F16); }, true, nullptr},
      {"no end-of-input embedding", [](GgufModel& m) { m.drop_tensor("te.eoi_embd"); }, true, nullptr},
      {"a text-encoder layer without ffn_down", [](GgufModel& m) { m.drop_tensor("te.blk.1.ffn_down.weight"); },
       false, "breeze_tts_2: failed to bind weights\n"},
      {"a text-encoder layer without ffn_gate", [](GgufModel& m) { m.drop_tensor("te.blk.1.ffn_gate.weight"); },
       true, "te.blk.1.ffn_gate.weight"},
      {"a backbone layer without attn_q", [](GgufModel& m) { m.drop_tensor("backbone.blk.0.attn_q.weight"); }, false,
       "failed to bind weights"},
      {"a codebook head missing", [](GgufModel& m) { m.drop_tensor("depth.cb_head.2.weight"); }, false,
       "failed to bind weights"},
      {"no backbone output norm", [](GgufModel& m) { m.drop_tensor("backbone.output_norm.weight"); }, false,
       "failed to bind weights"},
  };
  for (const Case& k : cases) {
    TempDir dir;
    // Built anew for each case, so that one edit never carries over into the next.
    GgufModel m = model();
    k.edit(m);
    Loaded l;
    l.open(dir / "m.gguf", m);
    EXPECT_EQ(l.c != nullptr, k.loads) << k.what << "\n" << l.err;
    if (k.line != nullptr) {
      EXPECT_TRUE(has(l.err, k.line)) << k.what << "\n" << l.err;
    }
  }
  // The opposite of the short list: three entries for two layers are cut to two without a message.
  TempDir dir;
  GgufModel m = model();
  m.set_i32_array("breeze.te.layer_types", {1, 1, 1});
  Loaded l;
  l.open(dir / "m.gguf", m);
  ASSERT_NE(l.c, nullptr);
  EXPECT_EQ(l.c->layer_types.size(), 2u) << "only the first n_layers entries";
  EXPECT_FALSE(has(l.err, "layer_types has"));
}

// Binding walks the text encoder, the backbone, the depth decoder and the
// codebook heads in that order, each stack's own tensors before its layers;
// the embeddings, projections and output norms are checked only once all
// are bound, so one pass names every missing tensor, and one line ends it.
TEST(BreezeTts2, OneBindingPassNamesEveryMissingTensorInStackOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> dropped;
    std::vector<std::string> named;
    std::vector<std::string> not_named;
  };
  // A deferred tensor lets the walk go on, so the first case names all five. In the second,
  // te.blk.0.ffn_up is named, then the absent backbone input ends the walk, and the gap in
  // backbone layer 0 is never reached. The last case stops inside the first text-encoder layer,
  // before te.blk.1 is looked at.
  const Case cases[] = {
      {"deferred tensors with layer gaps after them",
       {"te.token_embd.weight", "te.blk.1.ffn_gate.weight", "backbone.blk.0.attn_k.weight",
        "depth.blk.1.ffn_up.weight", "depth.output_norm.weight"},
       {"te.token_embd.weight", "te.blk.1.ffn_gate.weight", "backbone.blk.0.attn_k.weight",
        "depth.blk.1.ffn_up.weight", "depth.output_norm.weight"},
       {}},
      {"the backbone's input ends the load before its layers",
       {"backbone.audio_embd.weight", "te.blk.0.ffn_up.weight", "backbone.blk.0.attn_v.weight"},
       {"te.blk.0.ffn_up.weight", "backbone.audio_embd.weight"},
       {"backbone.blk.0.attn_v.weight"}},
      {"the depth decoder's input ends the load before its layers",
       {"depth.projection.weight", "backbone.blk.1.ffn_gate.weight", "depth.blk.0.attn_k.weight"},
       {"backbone.blk.1.ffn_gate.weight", "depth.projection.weight"},
       {"depth.blk.0.attn_k.weight"}},
      {"a text-encoder layer's query ends the load there",
       {"te.blk.0.attn_q.weight", "te.blk.1.ffn_gate.weight", "backbone.audio_embd.weight"},
       {"te.blk.0.attn_q.weight"},
       {"te.blk.1.ffn_gate.weight", "backbone.audio_embd.weight"}},
  };
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = model();
    for (const std::string& n : k.dropped) m.drop_tensor(n);
    Loaded l;
    l.open(dir / "m.gguf", m);
    EXPECT_EQ(l.c, nullptr) << k.what;
    // Expected names are searched with their quotes, as the loader prints them. Unexpected ones
    // are searched bare, so that a mention in any form fails the test.
    for (const std::string& n : k.named) EXPECT_TRUE(has(l.err, "'" + n + "'")) << k.what << ": " << n << "\n" << l.err;
    for (const std::string& n : k.not_named) EXPECT_FALSE(has(l.err, n)) << k.what << ": " << n << "\n" << l.err;
    // Counts the closing line, resuming one character after each hit. Several gaps must still end
    // in a single such line.
    size_t lines = 0;
    for (size_t at = l.err.find("breeze_tts_2: failed to bind weights\n"); at != std::string::npos;
         at = l.err.find("breeze_tts_2: failed to bind weights\n", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << k.what << "\n" << l.err;
    EXPECT_FALSE(has(l.err, "missing tensor in layer")) << k.what << "\n" << l.err;
  }
}

TEST(BreezeTts2, CacheSwitchesReachAllThreeCaches) {
  TempDir dir;
  {
    // Both variables must be set before the open, which is when the caches are created. Keys then
    // take q8_0 from the first and values f32 from the second.
    ScopedEnv q("ORVIKASR_KV_QUANT", "q8_0");
    ScopedEnv v("ORVIKASR_KV_QUANT_V", "f32");
    Loaded l;
    l.open(dir / "m.gguf", model());
    ASSERT_NE(l.c, nullptr) << l.err;
    for (const auto* kv : {&l.c->te_kv, &l.c->bb_kv, &l.c->dd_kv}) {
      EXPECT_EQ(kv->k->type, GGML_TYPE_Q8_0);
      EXPECT_EQ(kv->v->type, GGML_TYPE_F32);
    }
  }
  // Only "1" moves the caches to the CPU backend. "0" and an empty value leave them on the main
  // one, so being set is not enough.
  for (const char* value : {"1", "0", ""}) {
    ScopedEnv on("ORVIKASR_KV_ON_CPU", value);
    Loaded l;
    l.open(dir / "m.gguf", model());
    ASSERT_NE(l.c, nullptr) << l.err;
    const bool on_cpu = std::string(value) == "1";
    ggml_backend_t want = on_cpu ? l.c->frame.cpu.get() : l.c->frame.main;
    for (const auto* kv : {&l.c->te_kv, &l.c->bb_kv, &l.c->dd_kv}) {
      EXPECT_EQ(ggml_backend_buffer_get_type(kv->buf.get()), ggml_backend_get_default_buffer_type(want)) << value;
    }
  }
}

// Asks the same interpreter, by the same absolute path, that later runs the reference script. A
// non-zero exit status, whether python or numpy is absent, makes the test skip instead of fail.
bool numpy_available() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

TEST(BreezeTts2, DepthRopeFactorsMatchNumpy) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  struct Case {
    uint32_t head_dim;
    float theta, scaling, low, high;
    uint32_t orig;
  };
  // By the Llama 3 rule, orig / low and orig / high are wavelength bounds: shorter waves keep
  // their frequency, longer ones are scaled in full, and those between are blended. The first row
  // gives 16 / 0.001953125 = 8192 and 16 / 0.0078125 = 2048; the second reaches the same two
  // bounds from 8192 / 1 and 8192 / 4.
  const Case cases[] = {
      {128, 500000.0f, 32.0f, 0.001953125f, 0.0078125f, 16},  // the defaults
      {64, 10000.0f, 8.0f, 1.0f, 4.0f, 8192},                 // every band present
      {32, 500000.0f, 4.0f, 0.01f, 0.5f, 64},
  };
  for (const Case& k : cases) {
    TempDir dir;
    bt::Hparams hp;
    hp.dd_head_dim = k.head_dim;
    hp.dd_theta = k.theta;
    hp.dd_scaling = k.scaling;
    hp.dd_low = k.low;
    hp.dd_high = k.high;
    hp.dd_orig_max_pos = k.orig;
    const std::vector<float> got = bt::depth_rope_factors(hp);
    char args[256];
    // Nine significant digits carry a float through text without loss, so the script works with
    // exactly the same bounds.
    std::snprintf(args, sizeof(args), "llama3_rope %u %.9g %.9g %.9g %.9g %u", k.head_dim, k.theta, k.scaling, k.low,
                  k.high, k.orig);
    const fs::path out = dir / "f.bin";
    const std::string cmd = std::string("/usr/bin/python3 '") + TTS_CODEC_TEST_DIR + "/reference.py' " + args + " '" +
                            out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    // Zero-filled before the read. If the script wrote too few floats, the rest would stay 0 with
    // a tolerance of 0 and the comparison would fail.
    std::vector<float> want(k.head_dim / 2);
    f.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(float)));
    ASSERT_EQ(got.size(), want.size());
    // The tolerance is relative, 0.1 percent of the expected factor: about 0.032 at a factor of
    // 32.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3f * want[i]) << k.head_dim << " " << i;
  }
  // An empty table means that no factors apply: a scaling of 1, or an original length of 0. The
  // parameters are reset between the checks so that one setting alone is responsible each time.
  bt::Hparams hp;
  hp.dd_scaling = 1.0f;
  EXPECT_TRUE(bt::depth_rope_factors(hp).empty());
  hp = bt::Hparams{};
  hp.dd_orig_max_pos = 0;
  EXPECT_TRUE(bt::depth_rope_factors(hp).empty());
  hp = bt::Hparams{};
  hp.te_factor_full = 1.0f;
  EXPECT_TRUE(bt::full_rope_factors(hp).empty());
}

GgufModel qwen3_codec() {
  // The smallest decoder that the Qwen3 codec loader accepts.
  GgufModel m("qwen3-tts-tokenizer");
  // The file has no codebook tensor. The loader reports that and goes on, and the session test
  // below uses the report as proof that this codec was opened.
  m.set_u32("qwen3tts_codec.dec.n_layers", 0);
  for (int s = 0; s < 2; ++s) m.add_tensor("codec.dec.up." + std::to_string(s) + ".tconv_w", {2, 4, 4});
  for (int b = 0; b < 4; ++b) m.add_tensor("codec.dec.blk." + std::to_string(b) + ".tconv_w", {2, 4, 4});
  return m;
}

TEST(BreezeTts2, TheCodecOpensCodecOnlyOrLeavesCodesOnly) {
  TempDir dir;
  ASSERT_TRUE(qwen3_codec().write(dir / "qwen3-tts-tokenizer-12hz.gguf"));
  const std::string codec = (dir / "qwen3-tts-tokenizer-12hz.gguf").string();
  {
    Loaded l;
    l.open(dir / "m.gguf", model(), 0, codec.c_str());
    ASSERT_NE(l.c, nullptr) << l.err;
    ASSERT_NE(l.c->codec, nullptr) << l.err;
    // The codec slot is cast back to the Qwen3 context, whose own codec part must be there
    // although the file has no speech model.
    EXPECT_NE(static_cast<qwen3_tts_context*>(l.c->codec.get())->codec, nullptr);
    EXPECT_EQ(l.c->params.codec_path, nullptr) << "the caller's pointer is not kept";
  }
  {
    // A codec path that cannot be opened costs only the codec; the main context must survive.
    const std::string missing = (dir / "nope.gguf").string();
    Loaded l;
    l.open(dir / "m.gguf", model(), 0, missing.c_str());
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_EQ(l.c->codec, nullptr);
    EXPECT_TRUE(has(l.err, "breeze_tts_2: could not load the codec from '" + missing + "' — codes only\n")) << l.err;
  }
  // Through the session: the codec is found beside the model.
  ASSERT_TRUE(model().write(dir / "m.gguf"));
  // No codec path is passed here, so the file beside the model has to be found by its name. This
  // is repeated for each name the family answers to.
  for (const char* name : {"bt2-tts", "bt2", "bt2tts", "breeze-tts-2", "breeze_tts_2", "breeze-tts2"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    // This line comes from the codec's loader, so seeing it shows that the neighbouring file was
    // reached.
    EXPECT_TRUE(has(err, "codec: required tensor 'codec.dec.rvq_first.codebook'")) << name << "\n" << err;
    EXPECT_FALSE(has(err, "codes only")) << name << "\n" << err;
    orvikasr_session_close(s);
  }
  // A file that the loader refuses must give a null session, not one without a model.
  GgufModel bad = model();
  bad.drop_key("breeze.te.norm_weights_pre_offset");
  ASSERT_TRUE(bad.write(dir / "bad.gguf"));
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_explicit((dir / "bad.gguf").string().c_str(), "bt2-tts", 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, nullptr);
}

}  // namespace breeze_tts_2_test
