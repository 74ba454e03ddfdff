// Irodori TTS: counts read from the file are ranged (a negative one refuses
// the file), missing tensors are named and left empty, the caption and
// duration groups follow their switches, and the DAC-VAE codec caps its
// decoder blocks at 4 and is released before a second load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "families/irodori_tts/irodori_tts_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace irodori_tts_test {

namespace fs = std::filesystem;
namespace ic = orvikasr::irodori_codec;
using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Suffixes of the twelve tensors in an encoder block. model() appends them to the text, speaker
// and caption prefixes alike, so adding a name here widens all three encoders at once.
const char* const kEnc[12] = {"attn_norm", "attn.wq", "attn.wk", "attn.wv", "attn.wo", "attn.gate",
                              "attn.q_norm", "attn.k_norm", "mlp_norm", "mlp.w1", "mlp.w2", "mlp.w3"};
// Modulation suffixes that model() writes twice per DiT block, under "adaln_attn." and under
// "adaln_mlp.", which makes 18 tensors for a block.
const char* const kMod[9] = {"shift_down", "shift_up.w", "shift_up.b", "scale_down", "scale_up.w",
                             "scale_up.b", "gate_down",  "gate_up.w",  "gate_up.b"};

// Builds the small file that the tests edit. The counts in the metadata have to agree with the
// loops below: 2 DiT blocks, 1 text layer, 1 speaker layer and 2 duration layers. The caption and
// duration tensors are written only when their switch is on, while caption_layers and
// duration_layers are written either way, so a test can tell a group skipped by its switch from
// one skipped by a zero count.
GgufModel model(bool caption = false, bool duration = true) {
  GgufModel m("irodori");
  m.set_i32("irodori.num_layers", 2).set_i32("irodori.text_layers", 1).set_i32("irodori.speaker_layers", 1);
  m.set_i32("irodori.duration_layers", 2).set_i32("irodori.use_duration_predictor", duration ? 1 : 0);
  m.set_i32("irodori.use_caption_condition", caption ? 1 : 0).set_i32("irodori.caption_layers", 1);
  // ggml puts the row width first, so {4, 2} is two rows of four values and ids 0 and 1 exist. The
  // default id 1 is the last one that fits; the refusal table sets id 2 to step just past it.
  m.add_tensor("irodori.text_enc.emb", {4, 2});  // rows for the default bos id 1
  for (const char* n :
       {"irodori.text_norm", "irodori.spk_enc.in_proj.w", "irodori.spk_enc.in_proj.b", "irodori.spk_norm",
        "irodori.cond.0.w", "irodori.cond.2.w", "irodori.cond.4.w", "irodori.in_proj.w", "irodori.in_proj.b",
        "irodori.out_norm", "irodori.out_proj.w", "irodori.out_proj.b"}) {
    m.add_tensor(n, {4});
  }
  for (const char* e : kEnc) {
    m.add_tensor(std::string("irodori.text_enc.blk.0.") + e, {4});
    m.add_tensor(std::string("irodori.spk_enc.blk.0.") + e, {4});
  }
  if (caption) {
    m.add_tensor("irodori.cap_enc.emb", {4}).add_tensor("irodori.cap_norm", {4});
    for (const char* e : kEnc) m.add_tensor(std::string("irodori.cap_enc.blk.0.") + e, {4});
  }
  for (int b = 0; b < 2; ++b) {
    const std::string p = "irodori.dit.blk." + std::to_string(b) + ".";
    for (const char* e : {"attn.wq", "attn.wk", "attn.wv", "attn.wo", "attn.gate", "attn.q_norm", "attn.k_norm",
                          "attn.wk_text", "attn.wv_text", "attn.wk_spk", "attn.wv_spk", "mlp.w1", "mlp.w2", "mlp.w3"}) {
      m.add_tensor(p + e, {4});
    }
    // The caption key and value projections sit in every DiT block, beside the text and speaker
    // ones, so the switch changes the blocks as well as adding an encoder.
    if (caption) m.add_tensor(p + "attn.wk_cap", {4}).add_tensor(p + "attn.wv_cap", {4});
    for (const char* e : kMod) m.add_tensor(p + "adaln_attn." + e, {4}).add_tensor(p + "adaln_mlp." + e, {4});
  }
  if (duration) {
    for (const char* n : {"irodori.dur.input_proj.w", "irodori.dur.input_proj.b", "irodori.dur.null_speaker",
                          "irodori.dur.out_norm", "irodori.dur.out_proj.w", "irodori.dur.out_proj.b"}) {
      m.add_tensor(n, {4});
    }
    for (int b = 0; b < 2; ++b) {
      for (const char* e : {"norm", "mlp.w1", "mlp.w2", "mlp.w3", "mod.w", "mod.b"}) {
        m.add_tensor("irodori.dur.blk." + std::to_string(b) + "." + e, {4});
      }
    }
  }
  return m;
}

// Owns one context and the stderr text of its load. Use a fresh object for each load: open()
// overwrites the pointer without freeing an earlier context. After a refused load the destructor
// passes null to irodori_tts_free.
struct Loaded {
  irodori_tts_context* c = nullptr;
  std::string err;
  ~Loaded() { irodori_tts_free(c); }
  void open(const fs::path& p, const GgufModel& m, irodori_tts_params prm = irodori_tts_default_params()) {
    // A failed ASSERT leaves open() but not the test that called it. The pointer then stays null,
    // which is why callers check it again before they use it.
    ASSERT_TRUE(m.write(p));
    prm.n_threads = 1;
    // googletest allows one stderr capture at a time, so each capture has to be closed by
    // GetCapturedStderr before the next one starts.
    testing::internal::CaptureStderr();
    c = irodori_tts_init_from_file(p.string().c_str(), prm);
    err = testing::internal::GetCapturedStderr();
  }
};

bool has(const std::string& err, const std::string& s) { return err.find(s) != std::string::npos; }
// Counts hits by searching again one character after the last, so overlapping hits count too: "aa"
// is found twice in "aaa".
size_t count(const std::string& err, const std::string& s) {
  size_t n = 0;
  for (size_t at = err.find(s); at != std::string::npos; at = err.find(s, at + 1)) ++n;
  return n;
}

// Loads the unedited file and checks what the context holds. It also vouches for the fixture: no
// required tensor may be reported here, so a tensor named in a later test is missing because of
// that test's edit.
TEST(IrodoriTts, LoadsWithItsGroupsAndSettings) {
  TempDir dir;
  irodori_tts_params p = irodori_tts_default_params();
  EXPECT_FALSE(p.use_gpu);
  // Three out-of-the-ordinary settings with two outcomes: a step count of 0 becomes 40 and
  // param_f32_2 of -1 becomes 30, but a cfg_scale_text of -1 is kept as given.
  p.n_steps = 0;
  p.param_f32_2 = -1.0f;
  p.cfg_scale_text = -1.0f;
  Loaded l;
  l.open(dir / "m.gguf", model(), p);
  ASSERT_NE(l.c, nullptr) << l.err;
  const irodori_tts_context& c = *l.c;
  EXPECT_EQ(c.n_steps, 40);
  EXPECT_EQ(c.param_f32_2, 30.0f);
  EXPECT_EQ(c.cfg_scale_text, -1.0f);
  EXPECT_EQ(c.bos_id, 1) << "no bos id in the file";
  EXPECT_EQ(c.blocks.size(), 2u);
  EXPECT_EQ(c.blocks[1].t[11], nullptr) << "no caption keys without captions";
  EXPECT_EQ(c.dur_blocks.size(), 2u);
  // Both pointers are compared with the one CPU backend the context owns: with the GPU off, the
  // main and codec roles share it instead of creating backends of their own.
  EXPECT_EQ(c.main, c.cpu.get());
  EXPECT_EQ(c.codec_backend, c.cpu.get());
  EXPECT_EQ(count(l.err, "required tensor"), 0u) << l.err;
  EXPECT_TRUE(has(l.err, "[irodori] WARNING: no tokenizer in GGUF, using byte fallback\n"));
  EXPECT_TRUE(has(l.err, "[irodori] model loaded successfully\n"));
}

// Loads the two opposite settings, captions without duration and then duration without captions,
// to show that each switch governs its own group.
TEST(IrodoriTts, CaptionAndDurationSwitchesChooseTheGroups) {
  TempDir dir;
  {
    GgufModel m = model(true, false);
    m.set_i32("irodori.caption_heads", 4);
    Loaded l;
    l.open(dir / "c.gguf", m);
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_EQ(l.c->hp.caption_heads, 4);
    EXPECT_NE(l.c->blocks[0].t[12], nullptr);
    EXPECT_EQ(l.c->cap_layers.size(), 1u);
    EXPECT_TRUE(l.c->dur_blocks.empty());
    // The file still says duration_layers = 2 and holds no duration tensor. Silence here means the
    // switch stopped the lookup before any name was tried.
    EXPECT_FALSE(has(l.err, "irodori.dur.")) << l.err;
  }
  {
    GgufModel m = model(false);
    m.set_i32("irodori.caption_heads", -4);  // not read without captions
    Loaded l;
    l.open(dir / "n.gguf", m);
    ASSERT_NE(l.c, nullptr) << l.err;
    // 8 is the default, left standing because the key was skipped.
    EXPECT_EQ(l.c->hp.caption_heads, 8);
  }
}

// Each case edits a fresh model and states whether it still loads and which text must appear in
// the log. A bad count ends the load with a null context; a missing tensor is reported and the
// load goes on. A null line means that only the outcome is checked.
TEST(IrodoriTts, OutOfRangeCountsAreRefusedMissingTensorsNamed) {
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
    bool loads;
    const char* line;
  };
  // The two oversized counts guard against narrowing. The low 32 bits of 2^40 are all 0, so a cut
  // to int32 would read as zero layers. 2^64 - 1 would wrap to -1 as a signed value; the expected
  // line shows it held at 2^63 - 1 instead.
  const Case cases[] = {
      {"a negative layer count", [](GgufModel& m) { m.set_i32("irodori.num_layers", -1); }, false,
       "[irodori] irodori.num_layers = -1 is outside [0, 1024]\n"},
      {"a negative duration layer count", [](GgufModel& m) { m.set_i32("irodori.duration_layers", -3); }, false,
       "irodori.duration_layers = -3"},
      {"zero heads", [](GgufModel& m) { m.set_i32("irodori.num_heads", 0); }, false, "irodori.num_heads = 0"},
      {"a caption switch of 2", [](GgufModel& m) { m.set_i32("irodori.use_caption_condition", 2); }, false,
       "use_caption_condition"},
      {"a negative epsilon", [](GgufModel& m) { m.set_f32("irodori.norm_eps", -1e-5f); }, false, "irodori.norm_eps"},
      {"a count stored as 2^40", [](GgufModel& m) { m.set_i64("irodori.text_layers", 1ll << 40); }, false,
       "irodori.text_layers"},
      {"a count of 2^64 - 1", [](GgufModel& m) { m.set_u64("irodori.text_layers", UINT64_MAX); }, false,
       "irodori.text_layers = 9223372036854775807 is outside"},
      {"a bos id past the text embedding", [](GgufModel& m) { m.set_i32("tokenizer.ggml.bos_token_id", 2); }, false,
       "tokenizer.ggml.bos_token_id = 2 lies outside the 2 rows of 'irodori.text_enc.emb'"},
      {"a block without its MLP", [](GgufModel& m) { m.drop_tensor("irodori.dit.blk.1.mlp.w3"); }, true,
       "irodori.dit.blk.1.mlp.w3"},
      {"no optional null caption", [](GgufModel&) {}, true, nullptr},
  };
  for (const Case& k : cases) {
    TempDir dir;
    // A new model for each case, so that one edit cannot leak into the next.
    GgufModel m = model();
    k.edit(m);
    Loaded l;
    l.open(dir / "m.gguf", m);
    EXPECT_EQ(l.c != nullptr, k.loads) << k.what << "\n" << l.err;
    if (k.line != nullptr) {
      EXPECT_TRUE(has(l.err, k.line)) << k.what << "\n" << l.err;
    }
  }
}

// Covers the byte-token table, which exists only when all 256 byte tokens are found, and the
// choice between BPE merges and unigram scores.
TEST(IrodoriTts, TokenizerTables) {
  TempDir dir;
  // The two leading texts shift the byte tokens, so byte b has id 2 + b, and the list ends up with
  // 258 entries.
  std::vector<std::string> tokens = {"<pad>", "<s>"};
  for (int b = 0; b < 256; ++b) {
    // "<0xAB>" takes six characters and the terminator one, so eight bytes are enough for every b
    // up to 255.
    char n[8];
    std::snprintf(n, sizeof(n), "<0x%02X>", b);
    tokens.push_back(n);
  }
  {
    GgufModel m = model();
    // The same merge is listed twice. The later rank wins, so "a b" maps to 1, while the log still
    // counts 2 merges, the length of the list in the file.
    m.set_str_array("tokenizer.ggml.tokens", tokens).set_str_array("tokenizer.ggml.merges", {"a b", "a b"});
    m.set_i32("tokenizer.ggml.bos_token_id", 1);
    Loaded l;
    l.open(dir / "t.gguf", m);
    ASSERT_NE(l.c, nullptr) << l.err;
    ASSERT_EQ(l.c->byte_tokens.size(), 256u);
    EXPECT_EQ(l.c->byte_tokens[0xAB], 2 + 0xAB);
    EXPECT_TRUE(l.c->bpe);
    EXPECT_EQ(l.c->merge_ranks.at("a b"), 1);
    EXPECT_TRUE(has(l.err, "[irodori] tokenizer: 258 tokens, 2 BPE merges, bos=1, pad=-1\n")) << l.err;
  }
  // Removes "<0x7F>" from the middle. 257 tokens remain and the bytes after it move down by one
  // id, so a table computed as 2 + b would be wrong from there on.
  tokens.erase(tokens.begin() + 2 + 0x7F);
  GgufModel m = model();
  m.set_str_array("tokenizer.ggml.tokens", tokens).set_f32_array("tokenizer.ggml.scores", {0.5f, 0.25f});
  Loaded l;
  l.open(dir / "u.gguf", m);
  ASSERT_NE(l.c, nullptr) << l.err;
  EXPECT_TRUE(l.c->byte_tokens.empty()) << "one byte token missing: no table";
  // The log prints -1 because this file has no bos key, while the context keeps its default of 1,
  // as the next check shows.
  EXPECT_TRUE(has(l.err, "[irodori] tokenizer: 257 tokens, 2 scores (unigram), bos=-1, pad=-1\n")) << l.err;
  EXPECT_EQ(l.c->bos_id, 1);
}

// Writes `blocks` as metadata only. Tensors for five decoder blocks are always present, so the
// number that gets bound shows the cap and the metadata at work, not a lack of tensors.
GgufModel codec_model(int32_t blocks, bool encoder) {
  GgufModel m("dacvae");
  // 100 does not divide evenly by 8 or 16, so the halved widths 100, 50, 25, 12 and 6 show how
  // fractions are dropped.
  m.set_i32("dacvae.n_decoder_blocks", blocks).set_i32("dacvae.decoder_dim", 100);
  m.add_tensor("dacvae.out_proj.w", {3, 4, 4}, GGML_TYPE_F16).add_tensor("dacvae.dec.in_conv.w", {7, 4, 4}, GGML_TYPE_F16);
  for (int b = 0; b < 5; ++b) {
    const std::string p = "dacvae.dec.blk." + std::to_string(b) + ".block.";
    m.add_tensor(p + "1.weight", {4, 4, 4}, GGML_TYPE_F16);
    // One transposed kernel and three units of two kernels each give 7 per block, the factor used
    // in the shadow map check.
    for (int u : {4, 5, 8}) {
      m.add_tensor(p + std::to_string(u) + ".block.1.weight", {7, 4, 4}, GGML_TYPE_F16);
      m.add_tensor(p + std::to_string(u) + ".block.3.weight", {1, 4, 4}, GGML_TYPE_F16);
    }
  }
  if (encoder) {
    // Differs from 64, the value expected when the file has no encoder, so the test can see that
    // the key was read.
    m.set_i32("dacvae.encoder_dim", 32);
    m.add_tensor("dacvae.enc.in_conv.w", {7, 4, 1});
    for (int b = 0; b < 4; ++b) {
      const std::string p = "dacvae.enc.blk" + std::to_string(b) + ".";
      for (int u = 0; u < 3; ++u) {
        for (const char* e : {"alpha0", "conv0.w", "alpha1", "conv1.w"}) m.add_tensor(p + "res" + std::to_string(u) + "." + e, {4});
      }
      m.add_tensor(p + "down_snake.alpha", {4}).add_tensor(p + "down.w", {4});
    }
    m.add_tensor("dacvae.enc.out_snake.alpha", {4}).add_tensor("dacvae.enc.out_conv.w", {4});
    m.add_tensor("dacvae.enc.in_proj.w", {4});
  }
  return m;
}

// True only when the interpreter runs and the import succeeds; a missing interpreter makes the
// shell return a non-zero status.
bool numpy_available() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Loads several codecs into one context in turn, so that every load after the first has to replace
// the one before it. The later blocks rely on the file of the last case, four blocks without an
// encoder, still being at c.gguf.
TEST(IrodoriCodec, BlocksAreCappedWidthsFollowTheDecoderAndAReloadReleasesFirst) {
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr);
  struct Case {
    int32_t blocks;
    bool encoder;
    int32_t bound;
  };
  // Six blocks in the metadata are cut to 4, two stay 2, and 4 is the limit itself.
  const Case cases[] = {{6, false, 4}, {2, true, 2}, {4, false, 4}};
  for (const Case& k : cases) {
    ASSERT_TRUE(codec_model(k.blocks, k.encoder).write(dir / "c.gguf"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(irodori_tts_set_codec_path(l.c, (dir / "c.gguf").string().c_str()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(l.c->codec, nullptr) << err;
    // This reference dies with the codec at the next load, so it is taken anew in each round.
    const ic::Codec& c = *l.c->codec;
    EXPECT_EQ(c.n_decoder_blocks, k.bound);
    // This line reports the count as stored in the file, the next one the count after the cap: 6
    // and 4 in the first case.
    EXPECT_TRUE(has(err, "blocks=" + std::to_string(k.blocks) + "\n")) << err;
    EXPECT_TRUE(has(err, "[irodori] DAC-VAE codec loaded (" + std::to_string(k.bound) + " decoder blocks)\n")) << err;
    // Block 4 has tensors in the file but stays unbound in every case, since no bound exceeds 4.
    for (int b = 0; b < 5; ++b) EXPECT_EQ(c.blocks[b].tconv_w != nullptr, b < k.bound) << k.blocks << " " << b;
    EXPECT_EQ(c.encoder, k.encoder);
    EXPECT_EQ(c.encoder_dim, k.encoder ? 32 : 64);
    EXPECT_EQ(c.encoder_strides.size(), k.encoder ? 4u : 0u);
    EXPECT_EQ(c.strides, (std::array<int32_t, 4>{12, 10, 8, 2}));
    // in_conv, out_proj and per bound block the transposed kernel and the units' two kernels.
    EXPECT_EQ(c.shadow.map.size(), 2u + 7u * static_cast<size_t>(k.bound));
  }
  // Without numpy only this comparison is left out; the checks below still run.
  if (numpy_available()) {
    const std::string cmd =
        "/usr/bin/python3 -c 'import numpy as np; d=np.int32(100); print(*[int(np.trunc(d/f)) for f in (1,2,4,8,16)])'";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int want[5] = {};
    ASSERT_EQ(std::fscanf(f, "%d %d %d %d %d", &want[0], &want[1], &want[2], &want[3], &want[4]), 5);
    pclose(f);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(l.c->codec->channels[static_cast<size_t>(i)], want[i]) << i;
  }
  {
    // The value does not have to be exactly "0": "0x" also turns the shadow kernels off, and the
    // map stays empty.
    ScopedEnv off("ORVIKASR_IRODORI_FASTCONV", "0x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(irodori_tts_set_codec_path(l.c, (dir / "c.gguf").string().c_str()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(l.c->codec->shadow.map.empty());
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(irodori_tts_set_codec_path(l.c, (dir / "none.gguf").string().c_str()), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "[irodori] failed to open codec GGUF: " + (dir / "none.gguf").string() + "\n")) << err;
  // The codec loaded just before is gone as well. The old one is released before the new file is
  // opened, so a failed load leaves the context without a codec.
  EXPECT_EQ(l.c->codec, nullptr);
  EXPECT_EQ(irodori_tts_set_codec_path(l.c, nullptr), -1);
  EXPECT_EQ(irodori_tts_set_codec_path(nullptr, "x"), -1);
  // A negative count is refused outright; the cap applies to counts that are too large.
  GgufModel bad = codec_model(-1, false);
  ASSERT_TRUE(bad.write(dir / "bad.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(irodori_tts_set_codec_path(l.c, (dir / "bad.gguf").string().c_str()), -1);
  EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "invalid DAC-VAE metadata"));
}

// Goes through the public session calls: three names must open the same file, and the codec setter
// must accept a first file, accept a second one in its place and return -1 for a path that does
// not exist.
TEST(IrodoriTts, TheSessionOpensItUnderItsNamesAndHandsItTheCodec) {
  TempDir dir;
  ASSERT_TRUE(model().write(dir / "m.gguf"));
  ASSERT_TRUE(codec_model(4, true).write(dir / "c.gguf"));
  for (const char* name : {"irodori-tts", "irodori_tts", "irodori"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    ASSERT_NE(s, nullptr) << name << testing::internal::GetCapturedStderr();
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "c.gguf").string().c_str()), 0) << name;
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "c.gguf").string().c_str()), 0) << "a second codec";
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "x.gguf").string().c_str()), -1) << name;
    // Closed while stderr is still captured, so anything printed on release stays out of the test
    // output too.
    orvikasr_session_close(s);
    testing::internal::GetCapturedStderr();
  }
  GgufModel bad = model();
  // The range check of the loader has to reach the caller as a null session.
  bad.set_i32("irodori.speaker_layers", -2);
  ASSERT_TRUE(bad.write(dir / "bad.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "bad.gguf").string().c_str(), "irodori", 1), nullptr);
  testing::internal::GetCapturedStderr();
}

}  // namespace irodori_tts_test
