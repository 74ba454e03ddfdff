// Supertonic: the architecture check, the text tables (types, offsets and
// sizes checked), the voices, the stage-by-stage binding with its two
// namings of the depthwise convolution, the dequantised host copies and the
// batch-norm fold against numpy, the generator's seed, and the session.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/supertonic/supertonic_tables.h"
#include "ggml-cpu.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"
#include "vocoder_kit.hpp"

namespace supertonic_test {

namespace fs = std::filesystem;
namespace st = orvikasr::supertonic;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using vocoder_kit::captured;
using vocoder_kit::count;
using vocoder_kit::has;

// The order matters. convnext() swaps the first two entries for their other naming, and the load
// test expects the loader's t[0] and t[1] to be the depthwise weight and bias.
const char* const kConvNext[9] = {".dwconv.weight",  ".dwconv.bias",  ".norm.norm.weight",
                                  ".norm.norm.bias", ".pwconv1.weight", ".pwconv1.bias",
                                  ".pwconv2.weight", ".pwconv2.bias", ".gamma"};
const char* const kAttn[8] = {"W_query.linear.weight", "W_query.linear.bias", "W_key.linear.weight",
                              "W_key.linear.bias",     "W_value.linear.weight", "W_value.linear.bias",
                              "out_fc.linear.weight",  "out_fc.linear.bias"};

// Adds the nine tensors of one block under the prefix p. With net_naming set, the two depthwise
// names become ".dwconv.net.weight" and ".dwconv.net.bias" while the other seven stay as they are,
// so one model can exercise both namings.
void convnext(GgufModel& m, const std::string& p, bool net_naming = false) {
  for (int i = 0; i < 9; ++i) {
    std::string e = kConvNext[i];
    if (net_naming && i < 2) e = i == 0 ? ".dwconv.net.weight" : ".dwconv.net.bias";
    m.add_tensor(p + e, {4});
  }
}

// Adds n layers of 18 tensors each: eight for the four convolutions, two relative embeddings, four
// for the norms and four for the feed-forward pair. The layer number follows the list name, as in
// "attn_layers.0.conv_q" but "norm_layers_1.0.norm", so the two norm lists are told apart by their
// suffix and not by the index.
void attn_layers(GgufModel& m, const std::string& e, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string s = std::to_string(i);
    for (const char* w : {"conv_q", "conv_k", "conv_v", "conv_o"}) {
      m.add_tensor(e + ".attn_layers." + s + "." + w + ".weight", {4});
      m.add_tensor(e + ".attn_layers." + s + "." + w + ".bias", {4});
    }
    m.add_tensor(e + ".attn_layers." + s + ".emb_rel_k", {4}).add_tensor(e + ".attn_layers." + s + ".emb_rel_v", {4});
    for (const char* nl : {".norm_layers_1.", ".norm_layers_2."}) {
      m.add_tensor(e + nl + s + ".norm.weight", {4}).add_tensor(e + nl + s + ".norm.bias", {4});
    }
    for (const char* c : {".conv_1", ".conv_2"}) {
      m.add_tensor(e + ".ffn_layers." + s + c + ".weight", {4}).add_tensor(e + ".ffn_layers." + s + c + ".bias", {4});
    }
  }
}

// The values pass through float on their way to an I32 tensor, which is exact for integers up to
// 2^24 in size and for powers of two such as -2^31, the one large value used here. An empty list
// is written as a single zero, so the tensor still has one element.
void i32(GgufModel& m, const std::string& name, const std::vector<int32_t>& v) {
  std::vector<float> f(v.begin(), v.end());
  if (f.empty()) f = {0.0f};
  m.add_tensor(name, {static_cast<int64_t>(f.size())}, GGML_TYPE_I32, f);
}

// Run i of the decomposition table is cps[offsets[i]] up to, but not including, cps[offsets[i +
// 1]], so three keys need four offsets. Here the first 0x41 gets {10, 11}, 0x42 gets an empty run
// from 2 to 2, and the second 0x41 gets {12}. The class key 0x80000000 is negative as int32, which
// shows whether the loader orders keys as unsigned.
struct Tables {
  std::vector<int32_t> indexer = {5, 6, 7}, keys = {0x41, 0x42, 0x41}, offsets = {0, 2, 2, 3}, cps = {10, 11, 12},
                       ccc_keys = {0x300, static_cast<int32_t>(0x80000000u)}, ccc_vals = {230, 7};
};

// Builds a model that loads as it stands, so a test can make one edit and put the outcome down to
// that edit. Nearly all weights are four-element placeholders: loading is tested here, not
// synthesis. A tensor that the loader comes to need has to be added here too, or the tests that
// expect a context will fail.
GgufModel model(const Tables& t = {}, std::vector<std::string> voices = {"F1", "M3"}) {
  GgufModel m("supertonic-tts");
  i32(m, "text.unicode_indexer", t.indexer);
  i32(m, "text.nfkd_keys", t.keys);
  i32(m, "text.nfkd_offsets", t.offsets);
  i32(m, "text.nfkd_codepoints", t.cps);
  i32(m, "text.ccc_keys", t.ccc_keys);
  i32(m, "text.ccc_vals", t.ccc_vals);
  for (const auto& v : voices) m.add_tensor("voice." + v + ".ttl", {4}).add_tensor("voice." + v + ".dp", {4});
  for (const char* n : {"dp.sentence_encoder.text_embedder.char_embedder.weight", "dp.sentence_encoder.sentence_token",
                        "dp.sentence_encoder.proj_out.net.weight", "dp.predictor.layers.0.weight",
                        "dp.predictor.layers.0.bias", "dp.predictor.layers.1.weight", "dp.predictor.layers.1.bias",
                        "dp.predictor.activation.weight", "te.text_embedder.char_embedder.weight", "te.style_key",
                        "te.spte.norm.norm.weight", "te.spte.norm.norm.bias", "vf.proj_in.net.weight",
                        "vf.proj_out.net.weight", "vf.time_freqs", "vf.rotary_theta",
                        "vf.time_encoder.mlp.0.linear.weight", "vf.time_encoder.mlp.0.linear.bias",
                        "vf.time_encoder.mlp.2.linear.weight", "vf.time_encoder.mlp.2.linear.bias", "vf.uncond.text",
                        "vf.uncond.style_key", "vf.uncond.style_value", "voc.embed.net.weight", "voc.embed.net.bias",
                        "voc.head.layer1.net.weight", "voc.head.layer1.net.bias", "voc.head.layer2.weight",
                        "voc.head.act.weight", "voc.latent_mean", "voc.latent_std", "voc.final_norm.norm.weight",
                        "voc.final_norm.norm.bias", "voc.final_norm.norm.running_mean"}) {
    m.add_tensor(n, {4});
  }
  // Written out by hand because a negative variance is refused at load. The zero is the edge that
  // still has to be accepted, and it leaves epsilon as the whole divisor term for that channel.
  m.add_tensor("voc.final_norm.norm.running_var", {4}, GGML_TYPE_F32, std::vector<float>{0.5f, 1.0f, 2.0f, 0.0f});
  for (int k = 0; k < 6; ++k) convnext(m, "dp.sentence_encoder.convnext.convnext." + std::to_string(k));
  attn_layers(m, "dp.sentence_encoder.attn_encoder", 2);
  for (int k = 0; k < 6; ++k) convnext(m, "te.convnext.convnext." + std::to_string(k));
  attn_layers(m, "te.attn_encoder", 4);
  for (const char* a : {"te.spte.attention1", "te.spte.attention2"}) {
    for (const char* e : kAttn) m.add_tensor(std::string(a) + "." + e, {4});
  }
  // Four groups of six blocks, starting at 0, 6, 12 and 18. Within a group, offset 0 holds four
  // convnext blocks, 1 a linear layer, 2 and 4 one convnext block each, and 3 and 5 the
  // attentions. Group 1 uses the other depthwise naming for its four leading blocks, so block 6
  // has it while blocks 8 and 10 do not.
  for (int g = 0; g < 4; ++g) {
    auto mb = [](int n) { return "vf.main_blocks." + std::to_string(n); };
    const int b = 6 * g;
    for (int k = 0; k < 4; ++k) convnext(m, mb(b) + ".convnext." + std::to_string(k), g == 1);
    convnext(m, mb(b + 2) + ".convnext.0");
    convnext(m, mb(b + 4) + ".convnext.0");
    m.add_tensor(mb(b + 1) + ".linear.linear.weight", {4}).add_tensor(mb(b + 1) + ".linear.linear.bias", {4});
    // The two attentions of a group differ in their infix, ".attn." at offset 3 and ".attention."
    // at offset 5, though both use the same eight suffixes.
    for (const char* e : kAttn) m.add_tensor(mb(b + 3) + ".attn." + e, {4}).add_tensor(mb(b + 5) + ".attention." + e, {4});
    for (int n : {b + 3, b + 5}) m.add_tensor(mb(n) + ".norm.norm.weight", {4}).add_tensor(mb(n) + ".norm.norm.bias", {4});
  }
  for (int k = 0; k < 4; ++k) convnext(m, "vf.last_convnext.convnext." + std::to_string(k));
  // The last vocoder block takes the other depthwise naming, so both spellings occur within one
  // stack.
  for (int k = 0; k < 10; ++k) convnext(m, "voc.convnext." + std::to_string(k), k == 9);
  return m;
}

// One thread and verbosity 0. Errors are still printed at this level, which the refusal tests
// depend on; the "loaded" line is checked with verbosity 1.
supertonic_context_params quiet() {
  supertonic_context_params p = supertonic_context_default_params();
  p.n_threads = 1;
  p.verbosity = 0;
  return p;
}

// Owns the context of one load and frees it on every way out of a test, including an early return
// from a failed ASSERT. After a refusal c is null, which supertonic_free accepts. Call open() once
// per object, since a second call would overwrite c without freeing it.
struct Loaded {
  supertonic_context* c = nullptr;
  std::string err;
  ~Loaded() { supertonic_free(c); }
  // A failed ASSERT here returns from open() and not from the calling test, so callers have to
  // check c themselves before using it.
  void open(const fs::path& p, const GgufModel& m, supertonic_context_params prm = quiet()) {
    ASSERT_TRUE(m.write(p));
    err = captured([&] { c = supertonic_init_from_file(p.string().c_str(), prm); });
  }
};

TEST(Supertonic, LoadsItsTablesVoicesAndNetworks) {
  const supertonic_context_params d = supertonic_context_default_params();
  EXPECT_STREQ(d.voice, "M1");
  EXPECT_STREQ(d.language, "en");
  EXPECT_FALSE(d.use_gpu);
  EXPECT_FLOAT_EQ(d.synth_float, 1.05f);
  TempDir dir;
  Loaded l;
  supertonic_context_params p = quiet();
  p.verbosity = 1;
  // Zero asks for the default thread count, which the check on c.frame.n_threads below expects to
  // be 4.
  p.n_threads = 0;
  l.open(dir / "m.gguf", model(), p);
  ASSERT_NE(l.c, nullptr) << l.err;
  const supertonic_context& c = *l.c;
  EXPECT_EQ(c.unicode_indexer, (std::vector<int32_t>{5, 6, 7}));
  // at() throws for an absent key, so these lines also prove that 0x41 and 0x42 were stored, the
  // latter with an empty run.
  EXPECT_EQ(c.nfkd.at(0x41), std::vector<int32_t>{12}) << "a repeated key keeps its last run";
  EXPECT_TRUE(c.nfkd.at(0x42).empty()) << "offsets that do not rise give an empty run";
  EXPECT_EQ(c.ccc.rbegin()->first, 0x80000000u) << "keys ordered as unsigned values";
  EXPECT_EQ(c.ccc.at(0x300), 230);
  EXPECT_EQ(c.voices.size(), 2u);
  EXPECT_EQ(c.frame.n_threads, 4);
  EXPECT_EQ(c.te_convnext[4].dilation, 4);
  EXPECT_EQ(c.voc_dilations[2], 4);
  // Group 1 starts at block 6, so its sub[2] is "main_blocks.6.convnext.2", one of the blocks
  // written with the ".net." naming. Checking the tensor's own name shows that the fallback bound
  // the right tensor and not merely some tensor.
  EXPECT_STREQ(c.vf_groups[1].sub[2].t[0]->name, "vf.main_blocks.6.convnext.2.dwconv.net.weight");
  EXPECT_STREQ(c.voc_convnext[9].t[1]->name, "voc.convnext.9.dwconv.net.bias");
  EXPECT_EQ(c.voc_bn_scale.size(), 4u);
  EXPECT_TRUE(has(l.err, "supertonic: loaded " + (dir / "m.gguf").string() + " (backend CPU, 2 voices)\n")) << l.err;
  EXPECT_FALSE(c.seeded);
}

// Each case makes one edit to a fresh model, expects no context, and looks for each listed
// fragment in the captured output. The fragments are substrings, so a message may carry more text
// around them.
TEST(Supertonic, RefusalsNameTheirCause) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    std::vector<std::string> lines;
  };
  // Returns an edit that replaces a text table. The old tensor is dropped first so that the name
  // does not occur twice, and v is captured by value because the edit runs after this call has
  // returned.
  auto table = [](const char* name, std::vector<int32_t> v) {
    return [name, v](GgufModel& m) {
      m.drop_tensor(name);
      i32(m, name, v);
    };
  };
  // The numbers in the messages follow from the default tables: two offsets cannot serve three
  // keys, and 9 or -4 lies outside three code points. The 26 is the value of GGML_TYPE_I32.
  // Integer tensors are tried once for a host copy and once for a backend weight, since both have
  // to be refused.
  const Case cases[] = {
      {"another architecture", [](GgufModel& m) { m.set_str("general.architecture", "supertonic"); },
       {"has arch 'supertonic'\n"}},
      {"no architecture", [](GgufModel& m) { m.drop_key("general.architecture"); }, {"has arch ''\n"}},
      {"no combining classes", [](GgufModel& m) { m.drop_tensor("text.ccc_vals"); },
       {"supertonic: GGUF missing text tables\n"}},
      {"a table stored as floats", [](GgufModel& m) { m.retype_tensor("text.nfkd_keys", GGML_TYPE_F32); },
       {"text.nfkd_keys is stored as f32"}},
      {"offsets shorter than the keys", table("text.nfkd_offsets", {0, 1}), {"text.nfkd_offsets holds 2 values"}},
      {"an offset past the code points", table("text.nfkd_offsets", {0, 2, 2, 9}), {"outside the 3 code points"}},
      {"a negative offset", table("text.nfkd_offsets", {-4, 2, 2, 3}), {"outside the 3 code points"}},
      {"fewer classes than keys", table("text.ccc_vals", {1}), {"text.ccc_vals holds 1 values for 2 keys"}},
      {"no voices", [](GgufModel& m) {
         // Dropping one half of each voice is enough, because a voice without its .ttl is skipped
         // and none is then left.
         for (const char* v : {"F1", "M3"}) m.drop_tensor(std::string("voice.") + v + ".ttl");
       },
       {"supertonic: no voices in GGUF\n"}},
      {"an integer host tensor", [](GgufModel& m) { m.retype_tensor("dp.predictor.layers.1.bias", GGML_TYPE_I32); },
       {"supertonic: dp.predictor.layers.1.bias has type 26 with no dequantiser\n",
        "supertonic: weight binding failed\n"}},
      {"an integer backend tensor", [](GgufModel& m) { m.retype_tensor("voc.embed.net.bias", GGML_TYPE_I32); },
       {"supertonic: voc.embed.net.bias has type 26 with no dequantiser\n", "supertonic: weight binding failed\n"}},
      {"a host dwconv under the net naming",
       [](GgufModel& m) {
         // The text encoder's blocks are looked up under the plain name alone. The ".net."
         // spelling that serves for the vf and voc blocks is therefore reported as a missing
         // tensor here.
         m.drop_tensor("te.convnext.convnext.3.dwconv.weight");
         m.add_tensor("te.convnext.convnext.3.dwconv.net.weight", {4});
       },
       {"supertonic: missing tensor te.convnext.convnext.3.dwconv.weight\n"}},
      {"a final norm shorter than its weight",
       [](GgufModel& m) {
         // Three biases against four weights: the loader has to compare the lengths before it
         // combines the vectors element by element.
         m.drop_tensor("voc.final_norm.norm.bias");
         m.add_tensor("voc.final_norm.norm.bias", {3});
       },
       {"the vocoder's final norm holds 4 weights, 3 biases"}},
      {"a negative variance",
       [](GgufModel& m) {
         m.drop_tensor("voc.final_norm.norm.running_var");
         m.add_tensor("voc.final_norm.norm.running_var", {4}, GGML_TYPE_F32, std::vector<float>{1, 1, -1, 1});
       },
       {"variance 2 is -1"}},
      {"a negative epsilon", [](GgufModel& m) { m.set_f32("supertonic.voc.final_bn_eps", -1.0f); },
       {"final_bn_eps = -1"}},
  };
  for (const Case& k : cases) {
    TempDir dir;
    // Built anew for each case so that edits do not pile up and hide one another.
    GgufModel m = model();
    k.edit(m);
    Loaded l;
    l.open(dir / "m.gguf", m);
    EXPECT_EQ(l.c, nullptr) << k.what;
    for (const auto& s : k.lines) EXPECT_TRUE(has(l.err, s)) << k.what << "\n" << l.err;
  }
}

// Block 5 is the last block of group 0, so its failure has to end the binding before group 1
// begins at block 6.
TEST(Supertonic, AMissingKeyBiasOfBlockFiveStopsTheLaterGroups) {
  TempDir dir;
  GgufModel m = model();
  m.drop_tensor("vf.main_blocks.5.attention.W_key.linear.bias");
  // These two are also missing, and would be named in the output if the lookups went on. Their
  // absence from it is what proves the early stop.
  m.drop_tensor("vf.main_blocks.6.linear.linear.weight").drop_tensor("voc.convnext.0.gamma");
  Loaded l;
  l.open(dir / "m.gguf", m);
  EXPECT_EQ(l.c, nullptr);
  EXPECT_TRUE(has(l.err, "supertonic: required tensor 'vf.main_blocks.5.attention.W_key.linear.bias' not found in GGUF\n"))
      << l.err;
  EXPECT_FALSE(has(l.err, "main_blocks.6")) << "no tensor of a later group is looked up";
  EXPECT_FALSE(has(l.err, "voc.convnext")) << l.err;
  EXPECT_EQ(count(l.err, "supertonic: weight binding failed\n"), 1u);
  // The single vocoder tensors are named even after an earlier stage failed.
  GgufModel v = model();
  // One tensor from the first network and one from the last, to show that a failure at the start
  // does not silence the report on the vocoder's single tensors.
  v.drop_tensor("dp.sentence_encoder.sentence_token").drop_tensor("voc.head.layer2.weight");
  Loaded lv;
  lv.open(dir / "v.gguf", v);
  EXPECT_EQ(lv.c, nullptr);
  EXPECT_TRUE(has(lv.err, "supertonic: missing tensor dp.sentence_encoder.sentence_token\n")) << lv.err;
  EXPECT_TRUE(has(lv.err, "'voc.head.layer2.weight'")) << lv.err;
}

// An incomplete voice is a message and not an error: the load succeeds as long as one voice has
// both of its tensors.
TEST(Supertonic, VoicesAreReadByNameAndSkippedWhenIncomplete) {
  TempDir dir;
  GgufModel m = model({}, {"M3"});
  m.add_tensor("voice.F2.ttl", {4});  // no .dp
  Loaded l;
  l.open(dir / "m.gguf", m);
  ASSERT_NE(l.c, nullptr) << l.err;
  EXPECT_EQ(l.c->voices.size(), 1u);
  EXPECT_EQ(l.c->voices.count("M3"), 1u);
  // The loader asks for a fixed set of voice names and reports each absent .ttl. M3 and F2 have
  // theirs, so eight reports mean that ten names were tried. Adding a voice name to the loader
  // changes this count.
  EXPECT_EQ(count(l.err, ".ttl\n"), 8u) << l.err;
  EXPECT_TRUE(has(l.err, "supertonic: missing tensor voice.F2.dp\n")) << l.err;
}

// Compares what the loader keeps in host memory with a separate numpy calculation, so that an
// error in the C++ conversion is not repeated in the expected values.
TEST(Supertonic, HostCopiesAndTheBatchNormFoldMatchNumpy) {
  if (!vocoder_kit::numpy_available()) GTEST_SKIP() << "python3-numpy is not installed";
  TempDir dir;
  GgufModel m = model();
  // Q8_0 and Q4_0 store values in blocks of 32, so the length has to be a multiple of 32; 64 gives
  // two blocks and shows that the second is read as well. F16 has no such blocks, and an odd
  // length of 5 will do.
  m.drop_tensor("voice.M3.ttl").add_tensor("voice.M3.ttl", {64}, GGML_TYPE_Q8_0);
  m.drop_tensor("voice.M3.dp").add_tensor("voice.M3.dp", {64}, GGML_TYPE_Q4_0);
  m.drop_tensor("voice.F1.ttl").add_tensor("voice.F1.ttl", {5}, GGML_TYPE_F16);
  // Has to agree with the 0.001 passed to the reference below. Batch norm divides by sqrt(variance
  // + epsilon), so the zero variance gives sqrt(0.001), about 0.032, and a wrong epsilon would
  // show most clearly in that channel.
  m.set_f32("supertonic.voc.final_bn_eps", 1e-3f);
  Loaded l;
  l.open(dir / "m.gguf", m);
  ASSERT_NE(l.c, nullptr) << l.err;
  struct Case {
    const char* tensor;
    const char* type;
    // Points into the context owned by l, so it is valid only while l is alive.
    const std::vector<float>* got;
  };
  const Case cases[] = {{"voice.M3.ttl", "q8_0", &l.c->voices.at("M3").ttl},
                        {"voice.M3.dp", "q4_0", &l.c->voices.at("M3").dp},
                        {"voice.F1.ttl", "f16", &l.c->voices.at("F1").ttl}};
  for (const Case& k : cases) {
    vocoder_kit::write_floats(dir / "in.f32", m.values(k.tensor));
    ASSERT_TRUE(vocoder_kit::reference("stored " + (dir / "in.f32").string() + " " + k.type + " " +
                                       (dir / "out.f32").string()));
    vocoder_kit::expect_near_all(*k.got, vocoder_kit::read_floats(dir / "out.f32"), 1e-6f, k.tensor);
  }
  const char* parts[4] = {"voc.final_norm.norm.weight", "voc.final_norm.norm.bias", "voc.final_norm.norm.running_mean",
                          "voc.final_norm.norm.running_var"};
  std::string args = "bnfold";
  // The reference takes its files by position: weight, bias, mean, variance, then epsilon and the
  // two output paths. Changing the order of parts would feed it the wrong vectors without any
  // error about names.
  for (int i = 0; i < 4; ++i) {
    const fs::path p = dir / (std::to_string(i) + ".f32");
    vocoder_kit::write_floats(p, m.values(parts[i]));
    args += " " + p.string();
  }
  ASSERT_TRUE(vocoder_kit::reference(args + " 0.001 " + (dir / "s.f32").string() + " " + (dir / "h.f32").string()));
  vocoder_kit::expect_near_all(l.c->voc_bn_scale, vocoder_kit::read_floats(dir / "s.f32"), 1e-6f, "scale");
  vocoder_kit::expect_near_all(l.c->voc_bn_shift, vocoder_kit::read_floats(dir / "h.f32"), 1e-6f, "shift");
  // The activation weights are kept as one scalar, the tensor's first element. They are stored
  // unquantised, so exact equality is expected and no tolerance is needed.
  EXPECT_EQ(l.c->voc_head_act, m.values("voc.head.act.weight")[0]);
  EXPECT_EQ(l.c->dp_pred_act, m.values("dp.predictor.activation.weight")[0]);
}

TEST(Supertonic, SeedsAndTheSession) {
  TempDir dir;
  ASSERT_TRUE(model().write(dir / "m.gguf"));
  // Loads the model, takes the first draw of its generator as a fingerprint of the seed, and frees
  // the context. It uses EXPECT because ASSERT needs a function returning void, and writes
  // uint64_t{0} so that both returns deduce the same type.
  auto state = [&](uint64_t seed, bool& seeded) {
    supertonic_context_params p = quiet();
    p.seed = seed;
    supertonic_context* c = nullptr;
    captured([&] { c = supertonic_init_from_file((dir / "m.gguf").string().c_str(), p); });
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return uint64_t{0};
    seeded = c->seeded;
    const uint64_t v = c->rng();
    supertonic_free(c);
    return v;
  };
  // Each flag starts at the opposite of what is expected, so a load that failed to set it would be
  // noticed.
  bool s1 = false, s2 = false, s0 = true;
  EXPECT_EQ(state(77, s1), state(77, s2));
  EXPECT_TRUE(s1 && s2);
  // Seed 0 means that no seed was asked for: the context picks its own and leaves seeded false.
  const uint64_t a = state(0, s0);
  EXPECT_FALSE(s0);
  EXPECT_NE(a, state(0, s0)) << "a fresh seed at every load";
  EXPECT_EQ(supertonic_init_from_file(nullptr, quiet()), nullptr);
  // An empty path is turned down without a word, unlike the refusals of a readable file, which
  // name their cause.
  EXPECT_EQ(captured([] { EXPECT_EQ(supertonic_init_from_file("", quiet()), nullptr); }), "");
  supertonic_free(nullptr);
  // All five spellings select the same backend, and the session reports its one canonical name
  // whichever was used. These are names given by the caller; the file's own architecture string is
  // held to "supertonic-tts".
  for (const char* name : {"supertonic", "supertonic-tts", "supertonic_tts", "supertonic3", "supertonic-3"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << err;
    EXPECT_STREQ(orvikasr_session_backend(s), "supertonic");
    orvikasr_session_close(s);
  }
  // use_gpu: a CPU backend from the GPU choice is freed and ours serves.
  supertonic_context_params p = quiet();
  p.use_gpu = true;
  supertonic_context* c = nullptr;
  captured([&] { c = supertonic_init_from_file((dir / "m.gguf").string().c_str(), p); });
  ASSERT_NE(c, nullptr);
  // Applies when the GPU choice came back as a CPU backend. Pointer equality then shows that the
  // context runs on the CPU backend it already owns and has not kept a second one. With a real GPU
  // backend the test asks just for a successful load.
  if (ggml_backend_is_cpu(c->frame.main)) {
    EXPECT_EQ(c->frame.main, c->frame.cpu.get());
  }
  supertonic_free(c);
}

// The outcome of an edit is not checked, since some are harmless and some must be refused. What
// counts is that the process survives each load and close.
TEST(Supertonic, KitEditsAreRefusedOrLoadedNeverAborted) {
  GgufModel base = model();
  // The plain model sets none of these keys, so they are added to give the edits metadata to work
  // on.
  base.set_u32("supertonic.sample_rate", 44100).set_u32("supertonic.latent_dim", 24);
  base.set_f32("supertonic.voc.final_bn_eps", 1e-5f).set_f32("supertonic.vf.cfg_cond", 4.0f);
  TempDir dir;
  // Every key edit, and the retyped vectors of each block's first instance
  // (the repeated blocks are read by the same code).
  const std::regex later_instance(R"(\.[1-9][0-9]*\.)");
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    if (std::regex_search(e.name, later_instance)) continue;
    GgufModel m = base;
    e.apply(m);
    ASSERT_TRUE(m.write(dir / "e.gguf")) << e.name;
    testing::internal::CaptureStderr();
    // The session may be null here, and it is still passed to orvikasr_session_close, which has to
    // accept that. Closing it before the next pass matters because that pass rewrites the same
    // file.
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "e.gguf").string().c_str(), "supertonic", 1);
    testing::internal::GetCapturedStderr();
    orvikasr_session_close(s);
  }
}

// Takes the needed tensors from the model itself, so a tensor added to model() is covered here
// without another list to maintain, provided its name passes the filter below.
TEST(Supertonic, EachTensorDroppedIsRefusedWithItsNameOrLoads) {
  const GgufModel base = model();
  TempDir dir;
  const std::regex later_instance(R"(\.[1-9][0-9]*\.)");
  for (const auto& t : base.tensors()) {
    if (std::regex_search(t.name, later_instance)) continue;
    GgufModel m = base;
    m.drop_tensor(t.name);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), "supertonic", 1);
    const std::string err = testing::internal::GetCapturedStderr();
    // One voice of two may go; every other tensor is needed.
    const bool voice = t.name.rfind("voice.", 0) == 0;
    // Checks both directions at once: losing half a voice must still give a session, and losing
    // anything else must not.
    EXPECT_EQ(s != nullptr, voice) << t.name << "\n" << err;
    // A missing ".dwconv.weight" of a backend block is looked for under its
    // ".dwconv.net." name as well, and that name is the one reported.
    const std::string stem = t.name.substr(0, t.name.rfind('.'));
    // For "voc.convnext.0.dwconv.weight" the stem is "voc.convnext.0.dwconv", so a report naming
    // "voc.convnext.0.dwconv.net.weight" also counts. The text tables are reported as a group
    // without a tensor name, hence the third alternative. A dropped voice tensor has to be named
    // too, although the load succeeds.
    EXPECT_TRUE(has(err, t.name) || has(err, stem + ".net.") || has(err, "missing text tables")) << t.name << "\n" << err;
    orvikasr_session_close(s);
  }
}

}  // namespace supertonic_test
