// Kokoro, F5-TTS and Pocket TTS: the architecture and tensor checks, the
// integer lists by element type, the F32 kernel copies swapped into
// Kokoro's name map, F5's refusal of a file lacking a bound tensor and its
// two vocoder branches, Pocket's exact key types, SEANet module indices and
// shared cache, the re-layouts against numpy, the kit's edits and the
// session names.
#include <gtest/gtest.h>

#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/f5_tts/f5_tts_tables.h"
#include "families/kokoro/kokoro_tables.h"
#include "families/pocket_tts/pocket_tts_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"
#include "vocoder_kit.hpp"

namespace kokoro_f5_pocket_test {

namespace fs = std::filesystem;
using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using vocoder_kit::captured;
using vocoder_kit::count;
using vocoder_kit::has;
using vocoder_kit::session_names;
using vocoder_kit::sweep_kit_edits;

// ---------------------------------------------------------------- Kokoro

GgufModel kokoro_model() {
  // Builds a small file in memory that the loader accepts. Tests change the returned model before
  // writing it, so a tensor added or retyped here shifts the kernel counts and messages they
  // expect.
  GgufModel m("kokoro");
  // The list has three pieces but gives one id: the empty piece gets no entry in token_ids, and
  // the second "a" replaces the first, so "a" maps to 2.
  m.set_str_array("tokenizer.ggml.tokens", {"a", "", "a"});
  // The names come from the loader's own table, so a newly required tensor is added here without
  // further edits. The upsampling weights are added separately because a file without them still
  // loads.
  for (const char* n : orvikasr::kokoro::kRequired) m.add_tensor(n, {4});
  // The two stages differ in element type on purpose. Stage 0 is F16 and counts as a fast
  // convolution kernel, while stage 1 takes the default type and does not. With the resblock and
  // noise kernels below, that makes three.
  m.add_tensor("dec.gen.ups.0.weight", {32, 3, 2}, GGML_TYPE_F16).add_tensor("dec.gen.ups.1.weight", {32, 3, 2});
  m.add_tensor("dec.gen.resblocks.0.convs1.0.weight", {3, 2, 2}, GGML_TYPE_F16);
  m.add_tensor("dec.gen.noise_convs.0.weight", {3, 2, 2}, GGML_TYPE_F16);
  m.add_tensor("pred.F0.0.conv.weight", {4, 2}, GGML_TYPE_F16);  // 2-D: not a convolution kernel
  return m;
}

// Owns one context and the text printed while it was opened. The destructor frees the context even
// when an assertion ends the test early, and a null context is accepted. Call open once per
// object, since it overwrites c.
struct Kokoro {
  kokoro_context* c = nullptr;
  std::string err;
  ~Kokoro() { kokoro_free(c); }
  void open(const fs::path& p, const GgufModel& m, kokoro_context_params prm) {
    // ASSERT_TRUE returns from open and not from the test, so a failed write leaves c null. The
    // callers therefore check c before reading through it.
    ASSERT_TRUE(m.write(p));
    err = captured([&] { c = kokoro_init_from_file(p.string().c_str(), prm); });
  }
};

// Starts from the library defaults, which read the generator switches from the environment, so a
// ScopedEnv meant to affect them has to exist before this call. With the GPU off, the backend
// checks don't depend on the machine.
kokoro_context_params kokoro_quiet() {
  kokoro_context_params p = kokoro_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  return p;
}

TEST(Kokoro, LoadsTokensListsAndSwapsItsKernels) {
  TempDir dir;
  kokoro_context_params p = kokoro_quiet();
  // The vocabulary and generator lines checked below are printed at verbosity 1. A load at
  // verbosity 0 prints neither.
  p.verbosity = 1;
  // Zero asks for the loader's own choice, which the test expects to be 4 threads.
  p.n_threads = 0;
  // Three bytes are copied so that the terminating zero after "de" goes along with the two
  // letters.
  std::memcpy(p.language, "de", 3);
  GgufModel m = kokoro_model();
  // The list is written as 32-bit integers and then retyped to 64-bit. The loader has to read it
  // by its stored element type and narrow 5 and 3, instead of falling back to its built-in list.
  m.set_i32_array("kokoro.istft.upsample_rates", {5, 3});
  m.retype_key("kokoro.istft.upsample_rates", GGUF_TYPE_INT64);
  // The float list has the right length, two entries, so its element type is the reason it is
  // passed over and the default {20, 12} remains.
  m.set_f32_array("kokoro.istft.upsample_kernel_sizes", {1, 2});
  Kokoro l;
  l.open(dir / "m.gguf", m, p);
  ASSERT_NE(l.c, nullptr) << l.err;
  const kokoro_context& c = *l.c;
  EXPECT_EQ(c.language, "de");
  EXPECT_EQ(c.frame.n_threads, 4);
  EXPECT_EQ(c.token_ids.size(), 1u);
  EXPECT_EQ(c.token_ids.at("a"), 2);
  EXPECT_EQ(c.upsample_rates, (std::vector<int32_t>{5, 3})) << "64-bit values narrowed";
  EXPECT_EQ(c.upsample_kernels, (std::vector<int32_t>{20, 12})) << "a float list counts as absent";
  // No dilation key is in the file, so these nine values are the loader's default list.
  EXPECT_EQ(c.resblock_dilations.size(), 9u);
  // The printed vocabulary size counts all three stored pieces, although the id map above holds a
  // single entry.
  EXPECT_TRUE(has(l.err, "vocab=3 plbert=12L/768H/ff=2048")) << l.err;
  EXPECT_TRUE(has(l.err, "gen=CPU (Metal-hang workaround)\n")) << l.err;
  EXPECT_EQ(c.fastconv_collected, 3) << "the F16 3-D kernels, the upsampling weight included";
  EXPECT_EQ(c.fastconv_swapped, 3);
  EXPECT_EQ(c.frame.weights.tensors.at("dec.gen.noise_convs.0.weight")->type, GGML_TYPE_F32) << "the map holds the copy";
  EXPECT_EQ(c.frame.weights.tensors.at("pred.F0.0.conv.weight")->type, GGML_TYPE_F16);
  // The upsampling copies are separate from the swapped kernels: stage 1 gets one too, although
  // its weight was not among the three collected.
  ASSERT_NE(c.ups.copies[0], nullptr);
  ASSERT_NE(c.ups.copies[1], nullptr);
  EXPECT_EQ(c.gen_backend, c.frame.cpu.get());
  // With the GPU off, the CPU is the sole backend, so the main scheduler has one entry and the
  // generator's backend is that same CPU object.
  EXPECT_EQ(ggml_backend_sched_get_n_backends(c.frame.sched.get()), 1);
  EXPECT_NE(c.gen_sched, nullptr);
  // Element (row 3*32 + 7, column 1) is the source at tap 7, output 3... of a [32, 3, 2] weight: row j*K + i.
  if (vocoder_kit::numpy_available()) {
    // The reference script reads the source floats from a file and writes its own re-layout to
    // another. The tolerance of 0 demands identical values, since moving elements about must not
    // change them.
    vocoder_kit::write_floats(dir / "s.f32", m.values("dec.gen.ups.1.weight"));
    ASSERT_TRUE(vocoder_kit::reference("upsample " + (dir / "s.f32").string() + " 32 3 2 f32 " +
                                       (dir / "w.f32").string()));
    vocoder_kit::expect_near_all(vocoder_kit::tensor_f32(c.ups.copies[1]), vocoder_kit::read_floats(dir / "w.f32"), 0,
                                 "kokoro ups.1");
  }
  // A count of 0 means different things at the two entry points: when opening it selects 4, while
  // here it leaves the current count alone. The next call proves that a positive count does take
  // effect.
  kokoro_set_n_threads(l.c, 0);
  EXPECT_EQ(l.c->frame.n_threads, 4) << "0 changes nothing";
  kokoro_set_n_threads(l.c, 3);
  EXPECT_EQ(l.c->frame.n_threads, 3);
  kokoro_set_n_threads(nullptr, 3);
}

// Runs two tables: edits to the model that decide whether it loads and what it prints, then values
// of the fast convolution switch.
TEST(Kokoro, ChecksAndSwitches) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    bool loads;
    // Each string must occur somewhere in the output. An empty list is stricter than it looks: it
    // demands that nothing at all was printed.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"another architecture", [](GgufModel& m) { m.set_str("general.architecture", "styletts2"); }, false,
       {"kokoro: unexpected general.architecture='styletts2' (want 'kokoro')\n"}},
      {"no architecture", [](GgufModel& m) { m.drop_key("general.architecture"); }, false,
       {"kokoro: unexpected general.architecture='' (want 'kokoro')\n"}},
      {"two required tensors missing",
       [](GgufModel& m) { m.drop_tensor("bert.pooler.weight").drop_tensor("dec.gen.conv_post.weight"); }, false,
       {"kokoro: required tensor missing: bert.pooler.weight\n", "kokoro: required tensor missing: dec.gen.conv_post.weight\n",
        "kokoro: weight sanity check failed for '"}},
      {"no upsampling weights",
       [](GgufModel& m) { m.drop_tensor("dec.gen.ups.0.weight").drop_tensor("dec.gen.ups.1.weight"); }, true, {}},
      {"a list of 65 entries",
       [](GgufModel& m) { m.set_i32_array("kokoro.istft.resblock_kernel_sizes", std::vector<int32_t>(65, 3)); }, false,
       {"holds 65 entries"}},
  };
  for (const Case& k : cases) {
    // The directory is declared before the context holder, so it is destroyed after it and the
    // context is freed while its file still exists.
    TempDir dir;
    GgufModel m = kokoro_model();
    k.edit(m);
    Kokoro l;
    l.open(dir / "m.gguf", m, kokoro_quiet());
    EXPECT_EQ(l.c != nullptr, k.loads) << k.what << "\n" << l.err;
    for (const auto& s : k.lines) EXPECT_TRUE(has(l.err, s)) << k.what << "\n" << l.err;
    if (k.lines.empty()) {
      EXPECT_EQ(l.err, "") << k.what;
    }
    // The one case that loads is the file without upsampling weights. The copy list keeps a slot
    // for each of the two stages and leaves both null, so code that indexes it by stage must test
    // for null.
    if (l.c != nullptr) {
      EXPECT_EQ(l.c->ups.copies, (std::vector<ggml_tensor*>{nullptr, nullptr}));
    }
  }
  struct Fast {
    const char* value;
    const char* line;
  };
  // The value is not parsed as a word or a whole number: "0" and "0x" both turn the swap off,
  // while "false" leaves it on. The three kernels are counted either way, and only the second
  // figure drops to 0.
  const Fast fast[] = {{"0", "kokoro: FASTCONV OFF: 3 F16 3D conv kernels, 0 baked+swapped\n"},
                       {"0x", "kokoro: FASTCONV OFF: 3 F16 3D conv kernels, 0 baked+swapped\n"},
                       {"false", "kokoro: FASTCONV ON: 3 F16 3D conv kernels, 3 baked+swapped\n"},
                       {"", "kokoro: FASTCONV ON: 3 F16 3D conv kernels, 3 baked+swapped\n"}};
  for (const Fast& f : fast) {
    TempDir dir;
    // The switch is read while the file is being opened, so it has to be set before open. It is
    // undone at the end of each pass, which keeps one row from affecting the next.
    ScopedEnv sw("ORVIKASR_KOKORO_FASTCONV", f.value);
    // The debug variable brings out the FASTCONV line at verbosity 0. The comparison below is
    // exact, so that line must be the whole output.
    ScopedEnv dbg("ORVIKASR_KOKORO_FASTCONV_DEBUG", "");
    Kokoro l;
    l.open(dir / "m.gguf", kokoro_model(), kokoro_quiet());
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_EQ(l.err, f.line) << f.value;
  }
  // A null path has its own message and a null result, checked before any file is involved.
  const std::string err = captured([] { EXPECT_EQ(kokoro_init_from_file(nullptr, kokoro_quiet()), nullptr); });
  EXPECT_EQ(err, "kokoro: null model path\n");
  kokoro_free(nullptr);
}

// These switches act when the default parameters are made, not when a file is opened, so most of
// the test needs no model.
TEST(Kokoro, GeneratorSwitches) {
  struct Case {
    const char* gen_gpu;
    const char* force_metal;
    bool on;
  };
  // This switch follows other rules than the fast convolution one: "false" turns it off and "00"
  // turns it on. The force switch alone is enough to turn it on, and with neither set the
  // generator stays off the GPU.
  const Case cases[] = {{"false", nullptr, false}, {"0", nullptr, false}, {"00", nullptr, true},
                        {nullptr, "1", true},      {nullptr, nullptr, false}};
  for (const Case& k : cases) {
    ScopedEnv a("ORVIKASR_KOKORO_GEN_GPU", k.gen_gpu);
    ScopedEnv b("ORVIKASR_KOKORO_GEN_FORCE_METAL", k.force_metal);
    // The unprefixed names are honoured as well, so they are cleared here. Otherwise a value left
    // in the developer's shell could change the result of a row.
    ScopedEnv c("KOKORO_GEN_GPU", nullptr);
    ScopedEnv d("KOKORO_GEN_FORCE_METAL", nullptr);
    EXPECT_EQ(kokoro_context_default_params().gen_gpu, k.on) << (k.gen_gpu ? k.gen_gpu : "-");
  }
  ScopedEnv a("ORVIKASR_KOKORO_GEN_GPU", nullptr);
  ScopedEnv b("ORVIKASR_KOKORO_GEN_FORCE_METAL", nullptr);
  ScopedEnv bare("KOKORO_GEN_GPU", "1");
  // Keeps the notice about the old-style name out of the test output.
  ScopedEnv quiet("ORVIKASR_SUPPRESS_ENV_DEPRECATION", "1");
  EXPECT_TRUE(kokoro_context_default_params().gen_gpu) << "the bare name is honoured";
  // gen_gpu without a GPU main backend still runs the generator on the CPU.
  TempDir dir;
  kokoro_context_params p = kokoro_quiet();
  p.gen_gpu = true;
  Kokoro l;
  l.open(dir / "m.gguf", kokoro_model(), p);
  ASSERT_NE(l.c, nullptr);
  // The request for the GPU is kept in the parameters, but the main backend is the CPU here, so
  // the generator shares it.
  EXPECT_EQ(l.c->gen_backend, l.c->frame.main);
}

// ---------------------------------------------------------------- F5-TTS

GgufModel f5_model(const std::string& vocoder = "vocos") {
  namespace f5 = orvikasr::f5_tts;
  GgufModel m("f5-tts");
  // These counts must agree with the tensors added below: one text block, two transformer blocks
  // and one Vocos block. Raising a count without adding the block's tensors makes the loader
  // refuse the file.
  m.set_i32("f5.conv_layers", 1).set_i32("f5.depth", 2).set_i32("f5.voc_num_layers", 1).set_str("f5.vocoder", vocoder);
  m.set_str_array("f5.vocab", {"a", "b", "a"});
  // The row length of 32 is one full Q8_0 block, the smallest row this type can store.
  m.add_tensor("f5.text_emb.weight", {32, 2}, GGML_TYPE_Q8_0);
  for (const char* s : f5::kTextBlock) m.add_tensor(std::string("f5.text_blk.0.") + s, {4});
  for (const char* n : {"f5.time_mlp_0.weight", "f5.time_mlp_0.bias", "f5.time_mlp_1.weight", "f5.time_mlp_1.bias",
                        "f5.input_proj.weight", "f5.input_proj.bias", "f5.conv_pos_0.weight", "f5.conv_pos_0.bias",
                        "f5.conv_pos_1.weight", "f5.conv_pos_1.bias", "f5.final_adaln.weight", "f5.final_adaln.bias",
                        "f5.final_proj.weight", "f5.final_proj.bias", "f5.rotary_inv_freq"}) {
    m.add_tensor(n, {4});
  }
  for (int l = 0; l < 2; ++l) {
    for (const char* s : f5::kDitBlock) m.add_tensor("f5.blk." + std::to_string(l) + "." + s, {4});
  }
  // Any vocoder name other than these two adds no vocoder tensors, which is how the "bigvgan"
  // model is made.
  if (vocoder == "vocos") {
    for (const char* n : {"voc.embed.weight", "voc.embed.bias", "voc.norm.weight", "voc.norm.bias",
                          "voc.final_norm.weight", "voc.final_norm.bias", "voc.head.weight", "voc.head.bias"}) {
      m.add_tensor(n, {4});
    }
    for (const char* s : f5::kVocBlock) m.add_tensor(std::string("voc.blk.0.") + s, {4});
  } else if (vocoder == "hifigan") {
    m.add_tensor("f5.mel_fb", {4, 2}).add_tensor("f5.mel_window", {4});
    // Stage 2 is left out so that the tests can see a gap between present stages. With
    // voc.conv_pre.weight below, the file carries four tensors under the "voc." prefix.
    for (int s : {0, 1, 3}) m.add_tensor("voc.ups." + std::to_string(s) + ".weight", {32, 3, 2}, GGML_TYPE_F16);
    m.add_tensor("voc.conv_pre.weight", {4, 2, 2});
  }
  return m;
}

// Works like the Kokoro holder: it frees its context at the end of the scope, and open is meant to
// be called once per object.
struct F5 {
  f5_tts_context* c = nullptr;
  std::string err;
  ~F5() { f5_tts_free(c); }
  void open(const fs::path& p, const GgufModel& m, f5_tts_params prm) {
    ASSERT_TRUE(m.write(p));
    err = captured([&] { c = f5_tts_init_from_file(p.string().c_str(), prm); });
  }
};

f5_tts_params f5_quiet() {
  f5_tts_params p = f5_tts_default_params();
  p.verbosity = 0;
  return p;
}

TEST(F5Tts, SettingsVocabularyAndHostCopies) {
  struct Case {
    int32_t ode;
    float cfg, sway;
    int32_t want_ode;
    float want_cfg, want_sway;
  };
  // The fallbacks differ by setting. Step counts and guidance strengths of zero or below become 32
  // and 2.0, as -3 and -1.0 show. For the sway coefficient only zero is replaced, by -1.0, because
  // negative values are meaningful: -0.5 stays -0.5.
  const Case cases[] = {{0, 0.0f, 0.0f, 32, 2.0f, -1.0f},
                        {8, -1.0f, -0.5f, 8, 2.0f, -0.5f},
                        {-3, 3.5f, 0.25f, 32, 3.5f, 0.25f}};
  TempDir dir;
  GgufModel m = f5_model();
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  for (const Case& k : cases) {
    f5_tts_params p = f5_quiet();
    p.ode_steps = k.ode;
    p.cfg_strength = k.cfg;
    p.sway_sampling_coef = k.sway;
    F5 l;
    l.open(dir / "m.gguf", m, p);
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_EQ(l.c->ode_steps, k.want_ode);
    EXPECT_EQ(l.c->cfg_strength, k.want_cfg);
    EXPECT_EQ(l.c->sway_sampling_coef, k.want_sway);
    EXPECT_EQ(l.err, "") << "verbosity 0 prints nothing";
  }
  F5 l;
  f5_tts_params p = f5_quiet();
  // Unlike Kokoro, this loader doesn't turn 0 into a number of its own.
  p.n_threads = 0;
  l.open(dir / "m.gguf", m, p);
  ASSERT_NE(l.c, nullptr);
  const f5_tts_context& c = *l.c;
  EXPECT_EQ(c.vocab.size(), 3u);
  // All three entries stay in the list, so an id can still be turned back into text, while the
  // lookup keeps the last position of a repeated piece.
  EXPECT_EQ(c.vocab_ids.at("a"), 2);
  EXPECT_EQ(c.vocab_ids.at("b"), 1);
  EXPECT_EQ(c.frame.n_threads, 0) << "handed on unchanged";
  EXPECT_EQ(c.seed, 42);
  EXPECT_EQ(c.voc_blocks_host.size(), 1u);
  // The second index follows the order of kTextBlock, so reordering or shortening that table
  // changes which tensor is looked at here.
  EXPECT_EQ(c.text_blocks_host[0][9].size(), 4u);
  if (vocoder_kit::numpy_available()) {
    // Quantising loses precision, so the host copy can't be compared with the source floats. The
    // reference passes them through Q8_0 as well, and the small tolerance covers rounding in the
    // arithmetic.
    vocoder_kit::write_floats(dir / "e.f32", m.values("f5.text_emb.weight"));
    ASSERT_TRUE(vocoder_kit::reference("stored " + (dir / "e.f32").string() + " q8_0 " + (dir / "w.f32").string()));
    vocoder_kit::expect_near_all(c.text_emb_host, vocoder_kit::read_floats(dir / "w.f32"), 1e-6f, "text embedding");
  }
}

TEST(F5Tts, AFileLackingABoundTensorIsRefusedAfterTheBinding) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    std::vector<std::string> lines;
  };
  // The first rows drop one tensor from each group and expect its full name in the output. The
  // last two give impossible block counts, which must be refused by key and value instead of being
  // used to size a loop or an allocation.
  const Case cases[] = {
      {"a text block tensor", [](GgufModel& m) { m.drop_tensor("f5.text_blk.0.grn_beta"); },
       {"f5_tts: required tensor 'f5.text_blk.0.grn_beta' not found in GGUF\n", "f5_tts: tensor binding failed\n"}},
      {"a Vocos block tensor", [](GgufModel& m) { m.drop_tensor("voc.blk.0.layer_scale"); },
       {"'voc.blk.0.layer_scale'", "f5_tts: tensor binding failed\n"}},
      {"a transformer tensor", [](GgufModel& m) { m.drop_tensor("f5.blk.1.ffn_down.bias"); }, {"'f5.blk.1.ffn_down.bias'"}},
      {"three million blocks", [](GgufModel& m) { m.set_i32("f5.depth", 3000000); }, {"f5.depth = 3000000"}},
      {"a negative count", [](GgufModel& m) { m.set_i32("f5.conv_layers", -1); }, {"f5.conv_layers = -1"}},
  };
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = f5_model();
    k.edit(m);
    F5 l;
    l.open(dir / "m.gguf", m, f5_quiet());
    EXPECT_EQ(l.c, nullptr) << k.what;
    for (const auto& s : k.lines) EXPECT_TRUE(has(l.err, s)) << k.what << "\n" << l.err;
  }
  GgufModel hifi = f5_model("hifigan");
  // The mel window belongs to the HiFi-GAN branch but lies outside the "voc." prefix, and it is
  // required, unlike the vocoder's own weights.
  hifi.drop_tensor("f5.mel_window");
  TempDir dir;
  F5 l;
  l.open(dir / "h.gguf", hifi, f5_quiet());
  EXPECT_EQ(l.c, nullptr);
  EXPECT_TRUE(has(l.err, "'f5.mel_window'")) << l.err;
  const std::string none = (dir / "none.gguf").string();
  const std::string err = captured([&] { EXPECT_EQ(f5_tts_init_from_file(none.c_str(), f5_quiet()), nullptr); });
  EXPECT_TRUE(has(err, "f5_tts: failed to load model: " + none + "\n")) << err;
}

TEST(F5Tts, VocoderBranches) {
  TempDir dir;
  {
    // An unknown vocoder is not an error: the model loads with its vocoder parts empty, and
    // callers have to check for that.
    F5 l;
    l.open(dir / "b.gguf", f5_model("bigvgan"), f5_quiet());
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_TRUE(l.c->voc_tensors.empty());
    EXPECT_TRUE(l.c->voc_blocks_host.empty());
    EXPECT_FALSE(l.c->hifigan_set);
  }
  struct Case {
    const char* value;
    bool host;
  };
  // An unset switch and "0" both leave the weights without host copies, and "1" adds a copy of
  // each.
  const Case cases[] = {{nullptr, false}, {"0", false}, {"1", true}};
  GgufModel m = f5_model("hifigan");
  for (const Case& k : cases) {
    ScopedEnv sw("ORVIKASR_F5_HIFIGAN_CPU", k.value);
    ScopedEnv bare("F5_HIFIGAN_CPU", nullptr);
    F5 l;
    l.open(dir / "h.gguf", m, f5_quiet());
    ASSERT_NE(l.c, nullptr) << l.err;
    // Four are the three upsampling weights and voc.conv_pre.weight. The filter bank and window
    // are kept elsewhere and are not counted.
    EXPECT_EQ(l.c->voc_tensors.size(), 4u);
    EXPECT_EQ(l.c->voc_host.size(), k.host ? 4u : 0u);
    ASSERT_TRUE(l.c->hifigan_set);
    EXPECT_EQ(l.c->hifigan.mel_channels, 100);
    // The list has one slot per configured stage, not per tensor found, so stage 3 keeps its index
    // although stage 2 is absent.
    ASSERT_EQ(l.c->ups.copies.size(), 4u);
    EXPECT_NE(l.c->ups.copies[1], nullptr);
    EXPECT_EQ(l.c->ups.copies[2], nullptr) << "an absent stage stays null";
    EXPECT_EQ(l.c->mel_window.size(), 4u);
    // The re-layout doesn't depend on the switch, so it is compared once, in the first row. It
    // uses stage 3 to show that the gap before it didn't shift the source.
    if (k.value == nullptr && vocoder_kit::numpy_available()) {
      vocoder_kit::write_floats(dir / "s.f32", m.values("voc.ups.3.weight"));
      ASSERT_TRUE(vocoder_kit::reference("upsample " + (dir / "s.f32").string() + " 32 3 2 f16 " +
                                         (dir / "w.f32").string()));
      vocoder_kit::expect_near_all(vocoder_kit::tensor_f32(l.c->ups.copies[3]), vocoder_kit::read_floats(dir / "w.f32"),
                                   0, "f5 ups.3");
    }
  }
}

// ------------------------------------------------------------ Pocket TTS

TEST(PocketTts, SeanetModuleIndices) {
  namespace pk = orvikasr::pocket_tts;
  struct Case {
    size_t stages;
    uint32_t residual;
    std::vector<uint32_t> ups;
    std::vector<std::vector<uint32_t>> blocks;
    uint32_t final_conv;
  };
  // Each decoder stage takes residual + 2 module numbers, starting at 2: the upsampler, its
  // residual blocks and one more. With 3 stages and 1 block the upsamplers sit at 2, 5 and 8, each
  // block follows directly, and the final convolution is at 2 + 3 * 3 = 11. Two blocks widen the
  // step to 4, giving 2 + 3 * 4 = 14.
  const Case dec[] = {{3, 1, {2, 5, 8}, {{3}, {6}, {9}}, 11},
                      {4, 1, {2, 5, 8, 11}, {{3}, {6}, {9}, {12}}, 14},
                      {3, 2, {2, 6, 10}, {{3, 4}, {7, 8}, {11, 12}}, 14},
                      {0, 1, {}, {}, 2}};
  for (const Case& k : dec) {
    const pk::SeanetLayout l = pk::decoder_layout(k.stages, k.residual);
    EXPECT_EQ(l.upsamplers, k.ups) << k.stages << "/" << k.residual;
    EXPECT_EQ(l.blocks, k.blocks);
    EXPECT_EQ(l.final_conv, k.final_conv);
  }
  // The encoder runs the other way round: the block comes first, at 1, and the stage's resampling
  // convolution two places later, at 3. The field is still called upsamplers. Three stages again
  // end at 2 + 3 * 3 = 11.
  const Case enc[] = {{3, 1, {3, 6, 9}, {{1}, {4}, {7}}, 11}, {0, 1, {}, {}, 2}};
  for (const Case& k : enc) {
    const pk::SeanetLayout l = pk::encoder_layout(k.stages, k.residual);
    EXPECT_EQ(l.upsamplers, k.ups) << "encoder " << k.stages;
    EXPECT_EQ(l.blocks, k.blocks);
    EXPECT_EQ(l.final_conv, k.final_conv);
  }
}

// Builds a one-layer model whose module numbers match decoder_layout(3, 1), and with cloning also
// encoder_layout(3, 1). Many tensors are left out deliberately, because the loader reports most
// gaps instead of refusing the file.
GgufModel pocket_model(bool cloning = false) {
  GgufModel m("pocket-tts");
  m.set_u32("pocket_tts.flow_lm.num_layers", 1).set_u32("pocket_tts.flow_head.flow_depth", 1);
  m.set_u32("pocket_tts.flow_head.num_time_conds", 1).set_u32("pocket_tts.mimi.xfmr_num_layers", 1);
  m.set_u32("pocket_tts.has_voice_cloning", cloning ? 1 : 0);
  // The loader looks for the unknown piece by its text, so its place at index 1 is what the tests
  // expect as unk_id.
  m.set_str_array("tokenizer.ggml.tokens", {"<pad>", "<unk>", "a"}).set_f32_array("tokenizer.ggml.scores", {0, 1, 2});
  m.add_tensor("flow_lm.conditioner.embed.weight", {4, 3}).add_tensor("flow_lm.input_linear.weight", {4, 4});
  m.add_tensor("flow_lm.transformer.0.self_attn.in_proj.weight", {4, 4});
  m.add_tensor("mimi.quantizer.output_proj.weight", {4, 4});
  m.add_tensor("mimi.upsample.conv.weight", {4, 4, 4});  // the fallback name
  for (int i : {2, 5}) m.add_tensor("mimi.decoder.model." + std::to_string(i) + ".convtr.weight", {32, 3, 2}, GGML_TYPE_F16);
  m.add_tensor("mimi.decoder.model.8.conv.weight", {32, 3, 2});  // the fallback naming of an upsampler
  // Module 9 is the residual block of the third stage. This bias is the last of the block's four
  // tensors and lands in slot 3, while the encoder's block.1 weight below belongs in slot 0.
  m.add_tensor("mimi.decoder.model.9.block.3.conv.bias", {4});
  m.add_tensor("mimi.decoder.model.11.conv.weight", {4, 4});
  if (cloning) {
    m.add_tensor("mimi.encoder.model.7.block.1.conv.weight", {4, 4}).add_tensor("mimi.encoder.model.9.conv.bias", {4});
    m.add_tensor("mimi.encoder.model.11.conv.weight", {4, 4});
  }
  return m;
}

struct Pocket {
  pocket_tts_context* c = nullptr;
  std::string err;
  ~Pocket() { pocket_tts_free(c); }
  void open(const fs::path& p, const GgufModel& m, pocket_tts_context_params prm) {
    ASSERT_TRUE(m.write(p));
    // This loader takes its parameters by pointer. The argument is open's own copy, so it lives
    // until the call returns.
    err = captured([&] { c = pocket_tts_init_from_file(p.string().c_str(), &prm); });
  }
};

pocket_tts_context_params pocket_quiet() {
  pocket_tts_context_params p = pocket_tts_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  return p;
}

TEST(PocketTts, BindsItsStagesAndPreparesTheUpsamplers) {
  TempDir dir;
  pocket_tts_context_params p = pocket_quiet();
  p.verbosity = 1;
  // The upper half is nonzero so that the test can tell which bits reach the generator: with 7
  // above and 5 below, it must behave like one seeded with 5.
  p.seed = (int64_t{7} << 32) | 5;
  GgufModel m = pocket_model();
  Pocket l;
  l.open(dir / "m.gguf", m, p);
  ASSERT_NE(l.c, nullptr) << l.err;
  const pocket_tts_context& c = *l.c;
  EXPECT_EQ(c.unk_id, 1);
  EXPECT_EQ(c.scores, (std::vector<float>{0, 1, 2}));
  // The file sets no ratios, so the count comes from the default three: 6, 5 and 4.
  ASSERT_EQ(c.dec_stages.size(), 3u);
  EXPECT_STREQ(c.dec_stages[2].w->name, "mimi.decoder.model.8.conv.weight");
  EXPECT_STREQ(c.dec_stages[2].blocks[0].t[3]->name, "mimi.decoder.model.9.block.3.conv.bias");
  EXPECT_STREQ(c.seanet_final_w->name, "mimi.decoder.model.11.conv.weight");
  EXPECT_STREQ(c.upsample_w->name, "mimi.upsample.conv.weight");
  EXPECT_TRUE(c.enc_stages.empty()) << "no encoder side without voice cloning";
  // Stage 2 is included, although it was found under the fallback name and is not stored as F16.
  for (const auto& s : c.dec_stages) EXPECT_NE(s.baked, nullptr);
  EXPECT_TRUE(ggml_backend_buffer_is_host(c.frame.weights.buf.get())) << "weights stay in host memory";
  EXPECT_TRUE(has(l.err, "  FlowLM: 1 layers, 16 heads, 1024 dim, latent=32\n")) << l.err;
  // The hop is the product of the ratios, 6 * 5 * 4 = 120.
  EXPECT_TRUE(has(l.err, "  Mimi: 24000 Hz, frame_rate=12.5, hop=120\n")) << l.err;
  EXPECT_TRUE(has(l.err, "  Voice cloning: no\n")) << l.err;
  EXPECT_TRUE(has(l.err, "  Tokenizer: 3 pieces (unk_id=1)\n")) << l.err;
  // MISSING is a report and not a refusal: this context opened without the first SEANet
  // convolution. Code that uses these tensors has to allow for null.
  EXPECT_TRUE(has(l.err, "  Mimi tensors: quant_proj=ok upsample=ok seanet_init=MISSING seanet_final=ok\n")) << l.err;
  EXPECT_TRUE(has(l.err, "  Backbone layers[0]: in_proj=ok out_proj=MISSING ffn1=MISSING ffn2=MISSING\n")) << l.err;
  std::mt19937 want(5);
  // The context is const here and drawing a number advances the generator, so the comparison draws
  // from a copy.
  std::mt19937 got = c.rng;
  EXPECT_EQ(got(), want()) << "the low 32 bits of the seed";
  if (vocoder_kit::numpy_available()) {
    vocoder_kit::write_floats(dir / "s.f32", m.values("mimi.decoder.model.5.convtr.weight"));
    ASSERT_TRUE(vocoder_kit::reference("upsample " + (dir / "s.f32").string() + " 32 3 2 f16 " +
                                       (dir / "w.f32").string()));
    vocoder_kit::expect_near_all(vocoder_kit::tensor_f32(c.dec_stages[1].baked), vocoder_kit::read_floats(dir / "w.f32"),
                                 0, "pocket stage 1");
  }
  Pocket cl;
  cl.open(dir / "c.gguf", pocket_model(true), pocket_quiet());
  ASSERT_NE(cl.c, nullptr) << cl.err;
  ASSERT_EQ(cl.c->enc_stages.size(), 3u);
  EXPECT_STREQ(cl.c->enc_stages[2].blocks[0].t[0]->name, "mimi.encoder.model.7.block.1.conv.weight");
  EXPECT_STREQ(cl.c->enc_stages[2].b->name, "mimi.encoder.model.9.conv.bias");
  EXPECT_STREQ(cl.c->enc_final_w->name, "mimi.encoder.model.11.conv.weight");
}

// Separates what stops a load from what is merely reported or replaced by a default.
TEST(PocketTts, RefusalsAndKeyCases) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    bool loads;
    // A null line marks the case that should fall back to a default, which the loop checks by
    // value instead of by message.
    const char* line;
  };
  // Types are strict for scalar keys: d_model stored as a signed integer is refused even though 64
  // would fit. A ratio list of floats is treated as absent instead, and the file still loads.
  const Case cases[] = {
      {"another architecture", [](GgufModel& m) { m.set_str("general.architecture", "pocket_tts"); }, false,
       "pocket_tts: expected arch 'pocket-tts', got 'pocket_tts'\n"},
      {"no layers", [](GgufModel& m) { m.set_u32("pocket_tts.flow_lm.num_layers", 0); }, false,
       "pocket_tts.flow_lm.num_layers = 0"},
      {"three million layers", [](GgufModel& m) { m.set_u32("pocket_tts.mimi.xfmr_num_layers", 3000000); }, false,
       "pocket_tts.mimi.xfmr_num_layers = 3000000"},
      {"a key of another type", [](GgufModel& m) { m.set_i32("pocket_tts.flow_lm.d_model", 64); }, false,
       "pocket_tts: pocket_tts.flow_lm.d_model is stored as i32, not uint32\n"},
      {"scores of another type", [](GgufModel& m) { m.set_i32_array("tokenizer.ggml.scores", {1, 2}); }, false,
       "tokenizer.ggml.scores is not an array of float32"},
      {"no embedding", [](GgufModel& m) { m.drop_tensor("flow_lm.conditioner.embed.weight"); }, false,
       "pocket_tts: failed to load FlowLM tensors\n"},
      {"no tokenizer", [](GgufModel& m) { m.drop_key("tokenizer.ggml.tokens").drop_key("tokenizer.ggml.scores"); }, true,
       "pocket_tts: warning: no tokenizer.ggml.tokens in GGUF\n"},
      {"ratios as floats", [](GgufModel& m) { m.set_f32_array("pocket_tts.mimi.seanet_ratios", {8, 4}); }, true,
       nullptr},
  };
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = pocket_model();
    k.edit(m);
    Pocket l;
    l.open(dir / "m.gguf", m, pocket_quiet());
    EXPECT_EQ(l.c != nullptr, k.loads) << k.what << "\n" << l.err;
    if (k.line != nullptr) {
      EXPECT_TRUE(has(l.err, k.line)) << k.what << "\n" << l.err;
    }
    if (l.c != nullptr && k.line == nullptr) {
      EXPECT_EQ(l.c->hp.seanet_ratios, (std::vector<uint32_t>{6, 5, 4}));
    }
  }
  TempDir dir;
  GgufModel m = pocket_model();
  // A signed list is accepted for the ratios, unlike a signed scalar. Four entries give four
  // stages and a hop of 8 * 6 * 5 * 4 = 960. The final convolution then moves to module 14, which
  // the model lacks, and the file loads all the same.
  m.set_i32_array("pocket_tts.mimi.seanet_ratios", {8, 6, 5, 4});
  Pocket l;
  pocket_tts_context_params p = pocket_quiet();
  p.verbosity = 1;
  l.open(dir / "m.gguf", m, p);
  ASSERT_NE(l.c, nullptr) << l.err;
  EXPECT_EQ(l.c->dec_stages.size(), 4u);
  EXPECT_TRUE(has(l.err, "hop=960\n")) << l.err;
  EXPECT_EQ(pocket_tts_init_from_file(nullptr, &p), nullptr);
}

TEST(PocketTts, TheSharedCacheGoesWithItsLastContext) {
  namespace pk = orvikasr::pocket_tts;
  TempDir dir;
  ASSERT_TRUE(pocket_model().write(dir / "m.gguf"));
  const pocket_tts_context_params p = pocket_quiet();
  // Plain pointers replace the holder here because the test depends on when each context is freed.
  pocket_tts_context* a = pocket_tts_init_from_file((dir / "m.gguf").string().c_str(), &p);
  pocket_tts_context* b = pocket_tts_init_from_file((dir / "m.gguf").string().c_str(), &p);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  pk::SharedCache& cache = pk::shared_cache();
  // The entry is planted by hand, so the test needs no synthesis run to see whether the cache is
  // emptied.
  cache.entries[42] = std::make_unique<std::vector<float>>(3, 1.0f);
  pocket_tts_free(a);
  EXPECT_EQ(cache.entries.size(), 1u) << "another context still uses the cache";
  pocket_tts_free(b);
  EXPECT_TRUE(cache.entries.empty());
  // The cache is shared by the process, so this exact count relies on the other tests having freed
  // their contexts, which their holders do.
  EXPECT_EQ(cache.users, 0);
  // A refused file leaves the count as it was.
  GgufModel bad = pocket_model();
  // The refusal comes after the architecture has been accepted. An open that failed but still
  // counted as a user would keep the cache from being emptied later.
  bad.set_u32("pocket_tts.flow_lm.num_layers", 0);
  ASSERT_TRUE(bad.write(dir / "bad.gguf"));
  captured([&] { EXPECT_EQ(pocket_tts_init_from_file((dir / "bad.gguf").string().c_str(), &p), nullptr); });
  EXPECT_EQ(cache.users, 0);
  pocket_tts_free(nullptr);
}

// ------------------------------------------------ edits and the session

// One case per model (each sweep opens a few hundred files).
TEST(KokoroF5Pocket, KokoroKitEditsAreRefusedOrLoadedNeverAborted) {
  GgufModel k = kokoro_model();
  // The base model has no Kokoro number keys of its own, so two are added to give the sweep some
  // to edit.
  k.set_u32("kokoro.hidden_dim", 16).set_u32("kokoro.istft.n_fft", 20);
  sweep_kit_edits(k, "kokoro");
}

TEST(KokoroF5Pocket, F5KitEditsAreRefusedOrLoadedNeverAborted) {
  GgufModel f = f5_model();
  // Adds a float setting, since the base model's number keys are all integers.
  f.set_f32("f5.cfg_strength", 2.0f);
  sweep_kit_edits(f, "f5-tts");
  // The HiFi-GAN model gets its own sweep because it carries tensors and takes a loader branch
  // that the Vocos model does not.
  GgufModel h = f5_model("hifigan");
  h.set_i32("f5.mel_dim", 8);
  sweep_kit_edits(h, "f5-tts");
}

TEST(KokoroF5Pocket, PocketKitEditsAreRefusedOrLoadedNeverAborted) {
  GgufModel p = pocket_model(true);
  // One residual block per stage agrees with the module numbers in the model, so the unedited file
  // stays consistent.
  p.set_u32("pocket_tts.mimi.seanet_n_residual_layers", 1).set_f32("pocket_tts.mimi.xfmr_layer_scale_init", 0.01f);
  sweep_kit_edits(p, "pocket-tts");
}

TEST(KokoroF5Pocket, FrameSweepEveryTensorDroppedOpensOrIsNamed) {
  TempDir dir;
  // The predicate tells the sweep which tensors are required. Dropping one of those must be
  // refused with its name, while a file lacking any other must still open.
  vocoder_kit::drop_sweep(
      kokoro_model(), "kokoro",
      [](const std::string& n) {
        for (const char* r : orvikasr::kokoro::kRequired) {
          if (n == r) return true;
        }
        return false;
      },
      dir.path());
  // Every F5 tensor is bound and needed (the HiFi-GAN vocoder's own are optional).
  vocoder_kit::drop_sweep(f5_model(), "f5-tts", [](const std::string&) { return true; }, dir.path());
  // rfind with position 0 is a prefix test: "voc.ups.0.weight" gives 0 and is optional, while
  // "f5.mel_fb" is not found at 0 and is required.
  vocoder_kit::drop_sweep(
      f5_model("hifigan"), "f5-tts", [](const std::string& n) { return n.rfind("voc.", 0) != 0; }, dir.path());
  vocoder_kit::drop_sweep(
      pocket_model(true), "pocket-tts",
      [](const std::string& n) { return n == "flow_lm.conditioner.embed.weight" || n == "flow_lm.input_linear.weight"; },
      dir.path());
}

// Several names lead to the same loader. The last argument equals the architecture string stored
// in the model, and the language-specific Pocket names open the same file as the plain one.
TEST(KokoroF5Pocket, EachOpensThroughTheSessionUnderItsNames) {
  session_names(kokoro_model(), {"kokoro", "kokoro-tts"}, "kokoro");
  session_names(f5_model(), {"f5-tts", "f5tts", "f5", "raon", "raon-1b"}, "f5-tts");
  session_names(pocket_model(), {"pocket-tts", "pocket_tts", "pocket", "pocket-tts-de", "pocket-tts-es",
                                 "pocket-tts-it", "pocket-tts-pt", "pocket-tts-fr"},
                "pocket-tts");
}

}  // namespace kokoro_f5_pocket_test
