// Chatterbox: T3's two layouts, its tokenizer and vocabulary checks, the
// Llama-3 rotary scaling, the placement switches, the seeds, and the S3Gen
// side file (packed vocoder convolutions, F32 kernel copies, the flow
// decoder's placement and its dequantised copies, the upsampling kernels).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kit/frame_sweep.hpp"
#include "engine/kit/gguf_model.hpp"
#include "families/chatterbox/chatterbox_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace chatterbox_test {

namespace fs = std::filesystem;
namespace cb = orvikasr::chatterbox;
namespace s3 = orvikasr::chatterbox_s3gen;
using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// An empty s matches whatever err holds, because find returns 0 for it, so callers pass real text
// and guard a null line first.
bool has(const std::string& err, const std::string& s) { return err.find(s) != std::string::npos; }

// A small T3 in the Llama layout (or the GPT-2 layout): width 16, 8 rows
// in every embedding table, two layers.
GgufModel t3_model(bool gpt2) {
  orvikasr_testkit::SweepFamily f;
  f.architecture = "chatterbox";
  // The width of 16 and the 8 rows must agree with the shapes minimal_model gives the tables: the
  // loader compares rows times width with what a tensor holds, as the speech_vocab_size edit
  // further down shows.
  f.u32_keys = {{"chatterbox.t3.n_layers", 2},          {"chatterbox.t3.hidden_size", 16},
                {"chatterbox.t3.text_vocab_size", 8},   {"chatterbox.t3.speech_vocab_size", 8},
                {"chatterbox.t3.text_pos_emb_size", 8}, {"chatterbox.t3.speech_pos_emb_size", 8},
                {"chatterbox.t3.wpe_max_positions", 8}};
  // describe drops the row type of a table, so the GPT-2 and Llama tables can pass through one
  // generic lambda. The second field, which means fatal to the sweep, is true for each row
  // whatever its kind; that costs nothing here because these tests build files and do not run
  // sweep_cases.
  auto add = [&](auto rows, std::vector<orvikasr_testkit::SweepRow>& to) {
    for (const auto& r : orvikasr::core_frame::describe(rows)) {
      to.push_back({r.name, true, r.use == orvikasr::core_gguf::TensorUse::kElementwise});
    }
  };
  if (gpt2) {
    // This string selects the GPT-2 layout at load. The Llama branch writes no such key, so the
    // same loader falls back to the Llama names.
    f.str_keys = {{"chatterbox.t3.arch", "chatterbox_turbo"}};
    add(cb::gpt2_global_table(), f.globals);
    add(cb::gpt2_layer_table(), f.layers);
  } else {
    add(cb::llama_global_table(), f.globals);
    add(cb::llama_layer_table(), f.layers);
  }
  return orvikasr_testkit::minimal_model(f);
}

// Owns one T3 context for the length of a test. The destructor also runs after a refused load,
// with c still null. Call open once per object, since a second call would overwrite c without
// freeing the first context, and do not copy the object, since both copies would free the same
// pointer. Tests declare the TempDir first, so the context is released before the directory goes.
struct T3 {
  chatterbox_context* c = nullptr;
  std::string err;
  ~T3() { chatterbox_free(c); }
  // An ASSERT in here leaves just this function, not the test that called it, so callers check c
  // themselves before using it. The write comes before the capture starts, which means a failed
  // write does not leave stderr captured.
  void open(const fs::path& p, const GgufModel& m, chatterbox_context_params params) {
    ASSERT_TRUE(m.write(p));
    testing::internal::CaptureStderr();
    c = chatterbox_init_from_file(p.string().c_str(), params);
    err = testing::internal::GetCapturedStderr();
  }
};

// Verbosity 0 with the other defaults kept, including a use_gpu that is off. Text a test still
// finds in err was therefore printed in spite of verbosity 0.
chatterbox_context_params quiet() {
  chatterbox_context_params p = chatterbox_context_default_params();
  p.verbosity = 0;
  return p;
}

// Loads both layouts with identical parameters, so a difference in the sampling values can come
// only from the file's architecture string.
TEST(ChatterboxT3, TheTurboArchitectureBindsTheGpt2NamesAndOverridesSampling) {
  TempDir dir;
  T3 t;
  t.open(dir / "m.gguf", t3_model(true), quiet());
  ASSERT_NE(t.c, nullptr) << t.err;
  EXPECT_TRUE(t.c->gpt2);
  EXPECT_NE(t.c->gpt2_g.wpe, nullptr);
  EXPECT_EQ(t.c->gpt2_layers.size(), 2u);
  // quiet() sets none of these four sampling values; the loader writes them into the context's own
  // copy of the parameters when it sees the turbo architecture.
  EXPECT_EQ(t.c->params.top_k, 1000);
  EXPECT_FLOAT_EQ(t.c->params.top_p, 0.95f);
  EXPECT_EQ(t.c->params.min_p, 0.0f);
  EXPECT_EQ(t.c->params.cfg_weight, 0.0f);
  // The position table is also held as plain floats: width 16 times 8 positions gives 128 values.
  EXPECT_EQ(t.c->wpe.size(), 16u * 8u);
  EXPECT_TRUE(t.c->speech_pos_emb.empty()) << "no speech position table in this layout";

  // The counterpart in the Llama layout: top_k stays 0 and cfg_weight stays 0.5, which shows the
  // turbo values above are overrides and not the defaults.
  T3 l;
  l.open(dir / "l.gguf", t3_model(false), quiet());
  ASSERT_NE(l.c, nullptr) << l.err;
  EXPECT_FALSE(l.c->gpt2);
  EXPECT_EQ(l.c->params.top_k, 0);
  EXPECT_FLOAT_EQ(l.c->params.cfg_weight, 0.5f);
  EXPECT_EQ(l.c->speech_pos_emb.size(), 16u * 8u);
  EXPECT_FALSE(l.c->conds_loaded);
}

// Having more tokens than text embedding rows is fatal, because the extra ids would have no row;
// having fewer is accepted with a note. The same cases check where the tokens come from and which
// kind of BPE is chosen.
TEST(ChatterboxT3, TokenizerSourcesAndTheVocabularyCheck) {
  struct Case {
    const char* what;
    int tokens;            // in "tokenizer.ggml.tokens"; -1: none, 6 in "chatterbox.t3.text_tokens"
    bool merges;
    bool space;            // "[SPACE]" among the tokens
    bool loads;
    // Text expected in stderr. Null means that stderr is not examined, not that it must be empty.
    const char* line;
  };
  // The limit is the 8 text rows of t3_model: 9 tokens are refused, 6 load with a note, 8 load and
  // no line is looked for. The -1 case stores six tokens under the T3 key and gets the same note
  // as the 6-token case, so both sources pass through one check.
  const Case cases[] = {
      {"more tokens than text rows", 9, false, false, false, "tokenizer has 9 tokens > T3 text_vocab_size=8"},
      {"fewer tokens than text rows", 6, false, false, true, "note: tokenizer has 6 tokens, T3 text_vocab_size=8"},
      {"exactly as many", 8, false, false, true, nullptr},
      {"tokens from the T3 list, no merges", -1, true, false, true, "note: tokenizer has 6 tokens"},
      {"GPT-2 merges", 8, true, false, true, nullptr},
      {"HF merges", 8, true, true, true, nullptr},
  };
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = t3_model(false);
    std::vector<std::string> toks;
    // Builds t0, t1 and so on; -1 stands for the six tokens of the T3 list.
    for (int i = 0; i < (k.tokens < 0 ? 6 : k.tokens); ++i) toks.push_back("t" + std::to_string(i));
    // Replaces t1 instead of appending, so the count stays at 8 and the marker is the one thing
    // that differs from the GPT-2 merges case.
    if (k.space) toks[1] = "[SPACE]";
    m.set_str_array(k.tokens < 0 ? "chatterbox.t3.text_tokens" : "tokenizer.ggml.tokens", toks);
    if (k.merges) m.set_str_array("tokenizer.ggml.merges", {"t a", "t b"});
    T3 t;
    t.open(dir / "m.gguf", m, quiet());
    EXPECT_EQ(t.c != nullptr, k.loads) << k.what << "\n" << t.err;
    if (k.line != nullptr) {
      EXPECT_TRUE(has(t.err, k.line)) << k.what << "\n" << t.err;
    }
    // The refused case ends here, as the checks below read the context.
    if (t.c == nullptr) continue;
    // Merges count only beside "tokenizer.ggml.tokens". The T3 list case does write a merges
    // array, yet has_merges must stay false for it.
    const bool merges_read = k.merges && k.tokens >= 0;
    EXPECT_EQ(t.c->has_merges, merges_read) << k.what;
    // The HF variant needs both conditions: merges that were read and a "[SPACE]" token in the
    // vocabulary. Merges alone give the GPT-2 variant.
    EXPECT_EQ(t.c->hf_bpe, merges_read && k.space) << k.what;
    EXPECT_EQ(t.c->tokens.size(), static_cast<size_t>(k.tokens < 0 ? 6 : k.tokens)) << k.what;
  }
}

// One factor per rotary frequency, chosen by wavelength. Below 8192 / 4 = 2048 it is 1, above 8192
// / 1 it is the full 8, and between them it is 1 / ((1 - s) / 8 + s). For i = 16, s is 0.2813, so
// the factor is 1 / (0.0898 + 0.2813) = 2.6945.
TEST(ChatterboxT3, Llama3FrequencyFactorsByWavelength) {
  cb::Hparams hp;  // theta 500000, head 64, factor 8, low 1, high 4, original 8192
  const std::vector<float> f = cb::rope_freq_factors(hp);
  // A head of 64 dimensions rotates them in pairs, hence 32 factors.
  ASSERT_EQ(f.size(), 32u);
  EXPECT_FLOAT_EQ(f[0], 1.0f);   // wavelength 2 pi: below 8192 / 4
  EXPECT_FLOAT_EQ(f[31], 8.0f);  // wavelength about 2.1e6: above 8192
  // i = 16: wavelength 2 pi sqrt(500000) = 4442.9, s = (8192 / 4442.9 - 1) / 3.
  EXPECT_NEAR(f[16], 2.6945f, 1e-3f);
  // The blend between the two limits must not leave their range, so a wrong sign or a swapped
  // limit in the middle band shows up here.
  for (float v : f) {
    EXPECT_GE(v, 1.0f);
    EXPECT_LE(v, 8.0f);
  }
  // An empty vector means no scaling. Three settings lead to it: a factor of 1, an odd head size,
  // which cannot be split into pairs, and an original length of 0. Each field is put back before
  // the next one changes, so one cause is tested at a time.
  hp.rope_factor = 1.0f;
  EXPECT_TRUE(cb::rope_freq_factors(hp).empty());
  hp.rope_factor = 8.0f;
  hp.head_dim = 63;
  EXPECT_TRUE(cb::rope_freq_factors(hp).empty());
  hp.head_dim = 64;
  hp.rope_original_max_pos = 0;
  EXPECT_TRUE(cb::rope_freq_factors(hp).empty());
}

// Calls the placement function directly, without a model or the environment, so the priority among
// switches can be checked on any machine.
TEST(ChatterboxT3, PlacementFollowsTheSwitchesInTheirOrder) {
  struct Case {
    const char* what;
    bool use_gpu;
    cb::PlacementSwitches sw;
    bool t3_gpu;
    bool s3gen_gpu;
    // Null is strict here, unlike in the tokenizer cases: the function must then return no text at
    // all.
    const char* line;
  };
  // The five switch positions are, in order: full CPU, forced GPU, S3Gen on the CPU, T3 on the CPU
  // with S3Gen on the GPU, and T3 on the GPU. Full CPU beats forced GPU, and S3Gen on the CPU
  // still applies under forced GPU. Without a request for the GPU, the switches change nothing.
  // "0" counts as unset, while other text such as "yes" counts as on.
  const Case cases[] = {
      {"no GPU asked", false, {"1", "1", nullptr, nullptr, "1"}, false, false, nullptr},
      {"no switch", true, {}, false, true, "chatterbox: T3 → CPU, s3gen → GPU (UNet GGML_PREC_F32)."},
      {"full CPU wins", true, {"1", "1", nullptr, nullptr, nullptr}, false, false, "full CPU"},
      {"\"0\" is off", true, {"0", nullptr, nullptr, nullptr, nullptr}, false, true, "T3 → CPU, s3gen → GPU"},
      {"forced GPU", true, {nullptr, "1", nullptr, nullptr, nullptr}, true, true, "T3+s3gen forced to GPU"},
      {"forced GPU, S3Gen on the CPU", true, {nullptr, "1", "1", nullptr, nullptr}, true, false,
       "s3gen forced to CPU (ORVIKASR_CHATTERBOX_S3GEN_CPU=1) — T3 stays on GPU."},
      {"T3 CPU, S3Gen GPU", true, {nullptr, nullptr, nullptr, "1", nullptr}, false, true,
       "T3 → CPU, s3gen → GPU (ORVIKASR_CHATTERBOX_T3_CPU_S3GEN_GPU=1)."},
      {"T3 GPU", true, {nullptr, nullptr, nullptr, nullptr, "1"}, true, true, "T3 → GPU, s3gen → GPU"},
      {"S3Gen CPU", true, {nullptr, nullptr, "yes", nullptr, nullptr}, false, false,
       "T3 → CPU, s3gen → CPU (Metal kernel-launch overhead × AR steps"},
  };
  for (const Case& k : cases) {
    const cb::Placement p = cb::place(k.use_gpu, k.sw);
    EXPECT_EQ(p.t3_gpu, k.t3_gpu) << k.what;
    EXPECT_EQ(p.s3gen_gpu, k.s3gen_gpu) << k.what;
    if (k.line == nullptr) {
      EXPECT_EQ(p.lines, "") << k.what;
    } else {
      EXPECT_TRUE(has(p.lines, k.line)) << k.what << "\n" << p.lines;
    }
  }
  // A switch value decides by itself, so "1" gives 1 although 4 threads were asked for. Without
  // one, a request for 2 is raised to 8 on 16 cores, a request for 12 is kept, and zeros for both
  // numbers give 4.
  EXPECT_EQ(cb::cpu_threads("1", 4, 16), 1);
  EXPECT_EQ(cb::cpu_threads("6", 4, 16), 6);
  EXPECT_EQ(cb::cpu_threads(nullptr, 2, 16), 8);
  EXPECT_EQ(cb::cpu_threads(nullptr, 12, 16), 12);
  EXPECT_EQ(cb::cpu_threads(nullptr, 0, 0), 4);
  EXPECT_EQ(cb::seed_from("42"), 42u);
  // Empty text and text that is not a number both give seed 0, not an error.
  EXPECT_EQ(cb::seed_from(""), 0u);
  EXPECT_EQ(cb::seed_from("x"), 0u);
}

// Opens two contexts under one seed switch, one asking for the GPU and one not. With default
// placement T3 stays on the CPU, so params.use_gpu in the context describes S3Gen and not T3.
TEST(ChatterboxT3, AskingForTheGpuPutsS3GenThereAndTheSeedComesFromItsSwitch) {
  TempDir dir;
  ScopedEnv seed("ORVIKASR_CHATTERBOX_T3_SEED", "42");
  chatterbox_context_params p = quiet();
  p.use_gpu = true;
  T3 a;
  a.open(dir / "m.gguf", t3_model(false), p);
  ASSERT_NE(a.c, nullptr) << a.err;
  EXPECT_TRUE(has(a.err, "chatterbox: T3 → CPU, s3gen → GPU")) << "printed at any verbosity";
  EXPECT_TRUE(a.c->params.use_gpu) << "the copy holds the S3Gen placement";
  EXPECT_EQ(a.c->seed, 42u);
  T3 b;
  b.open(dir / "m2.gguf", t3_model(false), quiet());
  ASSERT_NE(b.c, nullptr);
  // Compares the state of the two generators, not just the seeds: the choice of placement must not
  // change how the noise sequence starts.
  EXPECT_TRUE(a.c->rng == b.c->rng);
  EXPECT_FALSE(b.c->params.use_gpu);
}

TEST(ChatterboxT3, AnEmbeddingTableShorterThanItsRowsIsRefused) {
  TempDir dir;
  GgufModel m = t3_model(false);
  // Raises the declared row count and leaves the table alone. Nine rows of 16 need 144 values and
  // the tensor holds 128, so the load must stop before rows are read past its end.
  m.set_u32("chatterbox.t3.speech_vocab_size", 9);
  T3 t;
  t.open(dir / "m.gguf", m, quiet());
  EXPECT_EQ(t.c, nullptr);
  EXPECT_TRUE(has(t.err, "'t3.speech_emb.weight' holds 128 values, fewer than 9 rows of 16")) << t.err;
}

// ------------------------------------------------------------------ S3Gen

// Three flow tensors, the 72 residual convolutions ([3, 4, 4] F16), the
// upsampling kernels and, optionally, a quantised flow-decoder tensor.
GgufModel s3gen_model(bool quantised_flow = false) {
  GgufModel m("chatterbox-s3gen");
  m.add_tensor("s3.flow.input_embedding.weight", {16, 8}, GGML_TYPE_F16);
  m.add_tensor("s3.flow.encoder_proj.weight", {16, 8}, GGML_TYPE_F16);
  m.add_tensor("s3.flow.spk_embed_affine_layer.weight", {16, 8}, GGML_TYPE_F16);
  // The row length is 32 because Q8_0 packs values in blocks of 32, and a shorter row could not be
  // quantised.
  m.add_tensor("s3.fd.down.0.weight", {32, 4}, quantised_flow ? GGML_TYPE_Q8_0 : GGML_TYPE_F16);
  // Names come from the loader's own list, so the fixture follows it. The bias has 4 values, one
  // for each output channel of the [3, 4, 4] kernel.
  for (const s3::VocoderConv& c : s3::vocoder_convs()) {
    m.add_tensor(c.weight, {3, 4, 4}, GGML_TYPE_F16);
    m.add_tensor(c.bias, {4});
  }
  // Dimensions are kernel length 4, 2 output channels and 3 input channels. All three differ, so a
  // mistaken axis in the rearranged copies changes their shape.
  for (int i = 0; i < 3; ++i) m.add_tensor("s3.v.ups." + std::to_string(i) + ".weight", {4, 2, 3}, GGML_TYPE_F16);
  m.add_tensor("s3.v.conv_pre.weight", {5, 4, 2}, GGML_TYPE_F16);
  return m;
}

// The S3Gen counterpart of T3, with the same rules: one open per object, no copies, and c checked
// by the caller. Verbosity is an argument because several tests compare what is printed at
// different levels.
struct S3 {
  chatterbox_s3gen_context* c = nullptr;
  std::string err;
  ~S3() { chatterbox_s3gen_free(c); }
  void open(const fs::path& p, const GgufModel& m, int32_t verbosity, int32_t use_gpu = 0) {
    ASSERT_TRUE(m.write(p));
    testing::internal::CaptureStderr();
    c = chatterbox_s3gen_init_from_file(p.string().c_str(), 2, verbosity, use_gpu);
    err = testing::internal::GetCapturedStderr();
  }
};

// Packing is decided before the F32 kernel copies are made, since the copies depend on its
// outcome: packed kernels stay F16, and when packing is abandoned the same kernels are converted
// instead.
TEST(ChatterboxS3gen, PackedConvolutionsAllOrNoneAndTheKernelCopies) {
  TempDir dir;
  {
    // Set before open, because the loader reads the switch during the load. It is declared ahead
    // of the context, so it also outlives it.
    ScopedEnv simd("ORVIKASR_S3GEN_SIMDCONV", "1");
    S3 s;
    s.open(dir / "a.gguf", s3gen_model(), 1);
    ASSERT_NE(s.c, nullptr) << s.err;
    EXPECT_TRUE(s.c->simd_vocoder);
    EXPECT_EQ(s.c->packed_convs, 72);
    EXPECT_EQ(s.c->packed[11].convs[2].dilation, 3) << "slot 1's c1";
    // Padding that keeps the length is (kernel - 1) * dilation / 2, here (3 - 1) * 3 / 2 = 3.
    EXPECT_EQ(s.c->packed[11].convs[2].padding, 3);
    EXPECT_TRUE(has(s.err, "s3gen: HiFT SIMDCONV ON: packed 72/72 ResBlock convs")) << s.err;
    // The packed convolutions keep their F16 kernels; the others get F32 copies.
    EXPECT_EQ(s.c->frame.weights.tensors.at("s3.v.rb.0.c1.0.weight")->type, GGML_TYPE_F16);
    EXPECT_EQ(s.c->frame.weights.tensors.at("s3.v.conv_pre.weight")->type, GGML_TYPE_F32);
    EXPECT_EQ(s.c->frame.weights.tensors.at("s3.v.ups.0.weight")->type, GGML_TYPE_F16);
    // The single swap is conv_pre. The 72 packed kernels and the three upsampling kernels keep
    // their F16 entries in the tensor map, and the upsampling ones have their copies in
    // ups.copies.
    EXPECT_TRUE(has(s.err, "(1 swapped)")) << s.err;
    ASSERT_EQ(s.c->ups.copies.size(), 3u);
    EXPECT_EQ(s.c->ups.copies[0]->ne[0], 3);  // C_in columns
    EXPECT_EQ(s.c->ups.copies[0]->ne[1], 8);  // K * C_out rows
  }
  {
    ScopedEnv simd("ORVIKASR_S3GEN_SIMDCONV", "1");
    GgufModel m = s3gen_model();
    // Breaks the shape of one convolution out of 72. The file must still load, but 71 packed ones
    // are not enough to switch the packed path on.
    m.reshape_tensor("s3.v.srb.2.c2.2.weight", {3, 4, 5});
    S3 s;
    s.open(dir / "b.gguf", m, 1);
    ASSERT_NE(s.c, nullptr) << s.err;
    EXPECT_FALSE(s.c->simd_vocoder);
    // This record belongs to a convolution whose shape was fine; it is emptied because another one
    // failed.
    EXPECT_EQ(s.c->packed[0].convs[0].weights.size(), 0u) << "every packed record is cleared";
    EXPECT_TRUE(has(s.err, "SIMDCONV OFF: packed 71/72 ResBlock convs, isa=fallback")) << s.err;
    EXPECT_EQ(s.c->frame.weights.tensors.at("s3.v.rb.0.c1.0.weight")->type, GGML_TYPE_F32)
        << "unpacked convolutions get their F32 copies";
  }
  {
    // "0" turns the F32 copies off, so there is no log line and conv_pre keeps the type it has in
    // the file.
    ScopedEnv fast("ORVIKASR_S3GEN_FASTCONV", "0");
    S3 s;
    s.open(dir / "c.gguf", s3gen_model(), 1);
    ASSERT_NE(s.c, nullptr);
    EXPECT_FALSE(has(s.err, "FASTCONV"));
    EXPECT_EQ(s.c->frame.weights.tensors.at("s3.v.conv_pre.weight")->type, GGML_TYPE_F16);
  }
}

TEST(ChatterboxS3gen, MissingFlowTensorsOlderFilesAndTheSeed) {
  TempDir dir;
  {
    GgufModel m = s3gen_model();
    // Drops one of the three flow tensors. Both the tensor's name and the closing summary must
    // appear at verbosity 0.
    m.drop_tensor("s3.flow.encoder_proj.weight");
    S3 s;
    s.open(dir / "a.gguf", m, 0);
    EXPECT_EQ(s.c, nullptr);
    EXPECT_TRUE(has(s.err, "s3.flow.encoder_proj.weight")) << s.err;
    EXPECT_TRUE(has(s.err, "s3gen: missing critical tensors\n")) << s.err;
  }
  // From here the switch covers both contexts, so their generators must start in the same state.
  ScopedEnv seed("ORVIKASR_CHATTERBOX_SEED", "42");
  S3 a;
  a.open(dir / "b.gguf", s3gen_model(), 2);
  ASSERT_NE(a.c, nullptr) << a.err;
  // Absent s3tok and campplus tensors are reported but do not fail the load, unlike the flow
  // tensor above.
  EXPECT_TRUE(has(a.err, "s3gen: s3tok tensors absent (older GGUF)")) << a.err;
  EXPECT_TRUE(has(a.err, "s3gen: campplus tensors absent (older GGUF)")) << a.err;
  EXPECT_TRUE(has(a.err, "s3gen: diffusion noise seed=42")) << a.err;
  S3 b;
  b.open(dir / "c.gguf", s3gen_model(), 0);
  ASSERT_NE(b.c, nullptr);
  // The same kind of file at verbosity 0 loads without printing, so the notes above depend on the
  // verbosity.
  EXPECT_EQ(b.err, "");
  EXPECT_TRUE(a.c->rng == b.c->rng);
}

// The three blocks cover the switch unset, "0" and "1". Here "0" differs from unset: it skips the
// scan for quantised tensors.
TEST(ChatterboxS3gen, TheFlowDecoderIsPlacedAndAQuantisedOneCopiedToF16) {
  TempDir dir;
  {
    // Two backends (the engine's choice of main backend and our CPU one):
    // a quantised flow decoder is found by the scan and copied to F16.
    S3 s;
    s.open(dir / "q.gguf", s3gen_model(true), 0, 1);
    ASSERT_NE(s.c, nullptr) << s.err;
    // The checks below rely on there being two separate backend objects, so the test stops here if
    // they are one.
    ASSERT_NE(s.c->frame.main, s.c->frame.cpu.get());
    EXPECT_TRUE(s.c->quantized_cfm);
    EXPECT_TRUE(s.c->unet_on_gpu);
    // The fixture holds exactly one quantised tensor, s3.fd.down.0.weight, hence one copy.
    EXPECT_EQ(s.c->dequant_count, 1u);
    EXPECT_EQ(s.c->frame.weights.tensors.at("s3.fd.down.0.weight")->type, GGML_TYPE_F16);
  }
  {
    ScopedEnv unet("ORVIKASR_S3GEN_UNET_CPU", "0");
    S3 s;
    s.open(dir / "q0.gguf", s3gen_model(true), 0, 1);
    ASSERT_NE(s.c, nullptr) << s.err;
    EXPECT_FALSE(s.c->quantized_cfm) << "no scan";
    // With the scan skipped, the tensor map keeps pointing at the quantised tensor.
    EXPECT_EQ(s.c->frame.weights.tensors.at("s3.fd.down.0.weight")->type, GGML_TYPE_Q8_0);
  }
  {
    ScopedEnv unet("ORVIKASR_S3GEN_UNET_CPU", "1");
    S3 s;
    s.open(dir / "q1.gguf", s3gen_model(true), 0, 1);
    ASSERT_NE(s.c, nullptr) << s.err;
    EXPECT_FALSE(s.c->unet_on_gpu);
    EXPECT_NE(s.c->frame.weights.buf_cpu, nullptr) << "the flow decoder stays on the CPU backend";
  }
}

// The setter loads at once and returns -1 on failure. A failed call still replaces the earlier
// state: the previous S3Gen context is gone and the new path is recorded.
TEST(ChatterboxS3gen, TheT3SetterKeepsThePathAndDropsAFailedLoad) {
  TempDir dir;
  T3 t;
  t.open(dir / "m.gguf", t3_model(false), quiet());
  ASSERT_NE(t.c, nullptr);
  ASSERT_TRUE(s3gen_model().write(dir / "s3.gguf"));
  // One capture spans both calls and is ended before the text is examined.
  testing::internal::CaptureStderr();
  EXPECT_EQ(chatterbox_set_s3gen_path(t.c, (dir / "s3.gguf").string().c_str()), 0);
  EXPECT_NE(t.c->s3gen, nullptr);
  EXPECT_EQ(chatterbox_set_s3gen_path(t.c, (dir / "missing.gguf").string().c_str()), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "chatterbox: failed to load S3Gen from ")) << err;
  EXPECT_EQ(t.c->s3gen, nullptr);
  EXPECT_EQ(t.c->s3gen_path, (dir / "missing.gguf").string());
  EXPECT_EQ(chatterbox_set_s3gen_path(t.c, nullptr), -1);
  EXPECT_EQ(chatterbox_set_s3gen_path(nullptr, "x"), -1);

  // Through the session: the codec path is the S3Gen file.
  testing::internal::CaptureStderr();
  // The file has the Llama layout although the session name says turbo: the layout comes from the
  // file, not from the name.
  orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), "chatterbox-turbo", 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "s3.gguf").string().c_str()), 0);
  orvikasr_session_close(s);
  // The text is dropped, but the capture must be ended, since googletest allows one stderr capture
  // at a time.
  testing::internal::GetCapturedStderr();
}

}  // namespace chatterbox_test
