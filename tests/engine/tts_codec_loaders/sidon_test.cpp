// Sidon: the metadata are checked against fixed values and ranges, every
// missing tensor is named before the load fails, an encoder-only file needs
// no decoder, and the shadow-kernel switch chooses its mode by its table.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "families/sidon/sidon_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace sidon_test {

namespace fs = std::filesystem;
namespace sd = orvikasr::sidon;
using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Builds a small in-memory model that the loader accepts as it stands, so a test can spoil one key
// or tensor and blame the result on that edit. The metadata must agree with each other: a width of
// 8 divides by 2 heads, and the feature width of 8 is twice the 4 mel bins. Keys not set here,
// such as the convolution kernel or decoder rates, are left to the loader, and the default model
// still loads. Most predictor tensors are plain {8} vectors, so these tests exercise names and
// metadata, not inference.
GgufModel model(bool encoder_only = false) {
  GgufModel m("sidon");
  m.set_u32("sidon.predictor.layers", 2).set_u32("sidon.hidden_size", 8).set_u32("sidon.attention_heads", 2);
  m.set_u32("sidon.intermediate_size", 16).set_u32("sidon.mel_bins", 4).set_u32("sidon.feature_dim", 8);
  // The key is left out of the default model, so a file without it counts as having a decoder.
  if (encoder_only) m.set_u32("sidon.encoder_only", 1);
  // These shapes fix the host array sizes checked later: 16 window values and 9 * 4 = 36 filter
  // values.
  m.add_tensor("frontend.window", {16}, GGML_TYPE_F16).add_tensor("frontend.mel_filters", {9, 4});
  for (const char* n : {"layer_norm.weight", "layer_norm.bias", "projection.weight", "projection.bias"}) {
    m.add_tensor(std::string("predictor.feature_projection.") + n, {8});
  }
  // The count must match "sidon.predictor.layers" above. Each layer gets 12 feed-forward tensors
  // (two modules of six) and the 18 listed below.
  for (int i = 0; i < 2; ++i) {
    const std::string p = "predictor.encoder.layers." + std::to_string(i) + ".";
    for (const char* f : {"ffn1", "ffn2"}) {
      for (const char* e : {"_layer_norm.weight", "_layer_norm.bias", ".intermediate_dense.weight",
                            ".intermediate_dense.bias", ".output_dense.weight", ".output_dense.bias"}) {
        m.add_tensor(p + f + e, {8});
      }
    }
    for (const char* e : {"self_attn_layer_norm.weight", "self_attn_layer_norm.bias", "self_attn.linear_q.weight",
                          "self_attn.linear_q.bias", "self_attn.linear_k.weight", "self_attn.linear_k.bias",
                          "self_attn.linear_v.weight", "self_attn.linear_v.bias", "self_attn.linear_out.weight",
                          "self_attn.linear_out.bias", "self_attn.distance_embedding.weight",
                          "conv_module.layer_norm.weight", "conv_module.layer_norm.bias",
                          "conv_module.pointwise_conv1.weight", "conv_module.pointwise_conv2.weight",
                          "conv_module.depthwise_conv.weight", "final_layer_norm.weight",
                          "final_layer_norm.bias"}) {
      m.add_tensor(p + e, {8});
    }
  }
  if (!encoder_only) {
    m.add_tensor("decoder.model.0.weight", {7, 8, 8}, GGML_TYPE_F16).add_tensor("decoder.model.0.bias", {8});
    // The F16 weights here decide the baked-kernel counts in the switch test. Each of the 5 blocks
    // holds one kernel of width 4 and three units, each with a width-7 and a width-1 kernel. That
    // gives 5 * 3 = 15 width-1 kernels, and 1 + 5 * (1 + 3 * 2) + 1 = 37 in all with the first and
    // last convolutions. Changing a type or a loop bound here changes those expectations.
    for (int b = 1; b <= 5; ++b) {
      const std::string p = "decoder.model." + std::to_string(b) + ".block.";
      m.add_tensor(p + "0.alpha", {8}).add_tensor(p + "1.weight", {4, 8, 8}, GGML_TYPE_F16).add_tensor(p + "1.bias", {8});
      for (int u = 2; u <= 4; ++u) {
        const std::string r = p + std::to_string(u) + ".block.";
        m.add_tensor(r + "0.alpha", {8}).add_tensor(r + "1.weight", {7, 8, 8}, GGML_TYPE_F16).add_tensor(r + "1.bias", {8});
        m.add_tensor(r + "2.alpha", {8}).add_tensor(r + "3.weight", {1, 8, 8}, GGML_TYPE_F16).add_tensor(r + "3.bias", {8});
      }
    }
    m.add_tensor("decoder.model.6.alpha", {8}).add_tensor("decoder.model.7.weight", {7, 8, 1}, GGML_TYPE_F16);
    m.add_tensor("decoder.model.7.bias", {1});
  }
  return m;
}

// Owns one loaded context and the stderr text its load produced. Tests declare it after their
// TempDir, so the context is freed before the directory object is destroyed. Open it once per
// object, because a second open would overwrite c without freeing the first context.
struct Loaded {
  sidon_context* c = nullptr;
  std::string err;
  // Also runs after a refused load, when c is null, so it relies on sidon_free accepting null; the
  // last test calls that directly.
  ~Loaded() { sidon_free(c); }
  // Writes the model and loads it on the CPU with one thread. A failed ASSERT leaves this function
  // but not the calling test, so callers check c themselves before using it. Nothing may return
  // between the two capture calls, since gtest allows one stderr capture at a time.
  void open(const fs::path& p, const GgufModel& m, int32_t verbosity = 1) {
    ASSERT_TRUE(m.write(p));
    sidon_context_params prm = sidon_context_default_params();
    prm.use_gpu = false;
    prm.n_threads = 1;
    prm.verbosity = verbosity;
    testing::internal::CaptureStderr();
    c = sidon_init_from_file(p.string().c_str(), prm);
    err = testing::internal::GetCapturedStderr();
  }
};

bool has(const std::string& err, const std::string& s) { return err.find(s) != std::string::npos; }

TEST(Sidon, LoadsWithTheDecoderConfigurationAndHostArrays) {
  TempDir dir;
  Loaded l;
  l.open(dir / "m.gguf", model());
  ASSERT_NE(l.c, nullptr) << l.err;
  const sidon_context& c = *l.c;
  // A file with a decoder replaces the initial configuration, whose n_codebooks is 9, as the
  // encoder-only test shows.
  EXPECT_EQ(c.decoder.n_codebooks, 0);
  EXPECT_EQ(c.decoder.latent_dim, 8);
  EXPECT_EQ(c.decoder.sample_rate, 48000);
  EXPECT_EQ(c.decoder.hop_length, 960);
  // The hop is the product of the strides: 8 * 5 * 4 * 3 * 2 = 960.
  EXPECT_EQ(c.decoder.strides, (std::array<int32_t, 5>{8, 5, 4, 3, 2}));
  EXPECT_EQ(c.decoder.channels[5], 48);
  EXPECT_EQ(c.window_f32.size(), 16u);
  EXPECT_EQ(c.mel_f32.size(), 36u);
  EXPECT_FALSE(c.decoder_backend_shared);
  EXPECT_NE(c.decoder_backend, c.main.get());
  EXPECT_NE(c.sched, nullptr);
  EXPECT_NE(c.decoder_sched, nullptr);
  // Expected for a CPU load with no switch set, so a value of ORVIKASR_SIDON_FASTCONV inherited
  // from the shell could break this check and the log text below.
  EXPECT_EQ(c.fastconv, sd::FastConv::kOff);
  // The fixture writes five conv_module tensors per layer, and the load succeeds with this sixth
  // slot null, so its absence must not be treated as a missing tensor.
  EXPECT_EQ(c.layers[1].conv[5], nullptr) << "a name longer than ggml holds is never in a file";
  EXPECT_NE(c.layers[1].conv[4], nullptr);
  // Compares the whole output, so one extra or reordered log line at verbosity 1 fails the test.
  EXPECT_EQ(l.err, "sidon: FASTCONV off\nsidon: loaded " + (dir / "m.gguf").string() +
                       " (2 predictor layers, 48 kHz DAC)\n");
}

TEST(Sidon, TheMetadataTableRefusesEveryOutOfRangeValue) {
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
    bool loads;
  };
  // Each row makes one edit to a valid model. The kernel has two separate rules: 30 fails for
  // being even, while 1025 is odd and fails for its size. The relative limits are pinned from both
  // sides, as 4097 is refused and 4096 is the one row that loads. Rate keys count from zero, so
  // "sidon.decoder_rate.2" is the third stride, which has to be 4.
  const Case cases[] = {
      {"architecture with a trailing digit", [](GgufModel& m) { m.set_str("general.architecture", "sidon2"); }, false},
      {"architecture capitalised", [](GgufModel& m) { m.set_str("general.architecture", "Sidon"); }, false},
      {"no architecture", [](GgufModel& m) { m.drop_key("general.architecture"); }, false},
      {"heads that do not divide the width", [](GgufModel& m) { m.set_u32("sidon.attention_heads", 3); }, false},
      {"an even convolution kernel", [](GgufModel& m) { m.set_u32("sidon.conv_kernel", 30); }, false},
      {"a kernel of 1025", [](GgufModel& m) { m.set_u32("sidon.conv_kernel", 1025); }, false},
      {"feature width not twice the mel bins", [](GgufModel& m) { m.set_u32("sidon.feature_dim", 9); }, false},
      {"an input rate of 22050", [](GgufModel& m) { m.set_u32("sidon.input_sample_rate", 22050); }, false},
      {"an epsilon of 0", [](GgufModel& m) { m.set_f32("sidon.layer_norm_eps", 0.0f); }, false},
      {"an epsilon of NaN", [](GgufModel& m) { m.set_f32("sidon.layer_norm_eps", std::nanf("")); }, false},
      {"65 predictor layers", [](GgufModel& m) { m.set_u32("sidon.predictor.layers", 65); }, false},
      {"relative_left 4097", [](GgufModel& m) { m.set_u32("sidon.relative_left", 4097); }, false},
      {"relative_right 4096", [](GgufModel& m) { m.set_u32("sidon.relative_right", 4096); }, true},
      {"four decoder blocks", [](GgufModel& m) { m.set_u32("sidon.decoder_blocks", 4); }, false},
      {"a hop of 480", [](GgufModel& m) { m.set_u32("sidon.decoder_hop", 480); }, false},
      {"a third rate of 5", [](GgufModel& m) { m.set_u32("sidon.decoder_rate.2", 5); }, false},
      {"an output rate of 44100", [](GgufModel& m) { m.set_u32("sidon.output_sample_rate", 44100); }, false},
  };
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = model();
    k.edit(m);
    Loaded l;
    l.open(dir / "m.gguf", m);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; c is compared with
    // null here, not dereferenced.
    EXPECT_EQ(l.c != nullptr, k.loads) << k.what << "\n" << l.err;
    if (!k.loads) {
      EXPECT_TRUE(has(l.err, "sidon: unsupported or invalid GGUF metadata\n")) << k.what << "\n" << l.err;
    }
  }
}

TEST(Sidon, EncoderOnlyFilesNeedNoDecoderAndMissingTensorsAreAllNamed) {
  TempDir dir;
  {
    GgufModel m = model(true);
    // Both values are refused in a file that has a decoder, as the table above shows, so this load
    // succeeds because the decoder checks are skipped.
    m.set_u32("sidon.decoder_blocks", 4).set_u32("sidon.output_sample_rate", 44100);
    Loaded l;
    l.open(dir / "e.gguf", m);
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_EQ(l.c->decoder.sample_rate, 44100) << "the initial DAC configuration stays";
    EXPECT_EQ(l.c->decoder.n_codebooks, 9);
    EXPECT_EQ(l.c->dec_in_w, nullptr);
  }
  {
    // One tensor is dropped from each of the frontend, the predictor and the decoder. All three
    // names must appear, so the loader has to keep looking after the first gap and may not skip
    // the decoder once an earlier part has failed.
    GgufModel m = model();
    m.drop_tensor("frontend.window");
    m.drop_tensor("predictor.encoder.layers.1.conv_module.depthwise_conv.weight");
    m.drop_tensor("decoder.model.3.block.4.block.3.weight");
    Loaded l;
    l.open(dir / "m.gguf", m);
    EXPECT_EQ(l.c, nullptr);
    EXPECT_TRUE(has(l.err, "frontend.window")) << l.err;
    EXPECT_TRUE(has(l.err, "predictor.encoder.layers.1.conv_module.depthwise_conv.weight")) << l.err;
    EXPECT_TRUE(has(l.err, "decoder.model.3.block.4.block.3.weight")) << "the decoder's gaps are named too\n" << l.err;
  }
  {
    // With the frontend and predictor complete, the gaps lie in three different places of the
    // decoder, so stopping at the first bad block would lose the later names.
    GgufModel m = model();
    m.drop_tensor("decoder.model.3.block.4.block.3.weight");
    m.drop_tensor("decoder.model.5.block.1.bias");
    m.drop_tensor("decoder.model.7.bias");
    Loaded l;
    l.open(dir / "d.gguf", m);
    EXPECT_EQ(l.c, nullptr);
    for (const char* n : {"decoder.model.3.block.4.block.3.weight", "decoder.model.5.block.1.bias", "decoder.model.7.bias"}) {
      EXPECT_TRUE(has(l.err, n)) << n << "\n" << l.err;
    }
  }
}

// An encoder-only file is any non-zero "sidon.encoder_only", and its decoder
// keys are never checked, whatever they hold.
TEST(Sidon, AnEncoderOnlyFileLoadsWhateverItsDecoderKeysHold) {
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
  };
  // The first row replaces the 1 written by model(true) with 2; the other rows keep the 1 and
  // spoil a decoder key instead.
  const Case cases[] = {
      {"encoder_only 2", [](GgufModel& m) { m.set_u32("sidon.encoder_only", 2); }},
      {"no decoder blocks", [](GgufModel& m) { m.set_u32("sidon.decoder_blocks", 0); }},
      {"seven decoder blocks", [](GgufModel& m) { m.set_u32("sidon.decoder_blocks", 7); }},
      {"a hop of 0", [](GgufModel& m) { m.set_u32("sidon.decoder_hop", 0); }},
      {"a hop past a million", [](GgufModel& m) { m.set_u32("sidon.decoder_hop", 4000000); }},
      {"a rate of 0", [](GgufModel& m) { m.set_u32("sidon.decoder_rate.1", 0); }},
      {"a rate of 100", [](GgufModel& m) { m.set_u32("sidon.decoder_rate.4", 100); }},
      {"an output rate of 0", [](GgufModel& m) { m.set_u32("sidon.output_sample_rate", 0); }},
  };
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = model(true);
    k.edit(m);
    Loaded l;
    l.open(dir / "e.gguf", m, 0);
    // ASSERT ends the test here because the next lines dereference l.c.
    ASSERT_NE(l.c, nullptr) << k.what << "\n" << l.err;
    EXPECT_TRUE(l.c->hp.encoder_only) << k.what;
    EXPECT_EQ(l.c->dec_in_w, nullptr) << k.what;
    // Silence is expected because the load runs at verbosity 0; at 1 the FASTCONV and loaded lines
    // would appear.
    EXPECT_EQ(l.err, "") << k.what;
  }
  // The counterpart of the "a rate of 100" row: the same key and value in a file with a decoder is
  // refused, and the error is printed even at verbosity 0.
  TempDir dir;
  GgufModel m = model();
  m.set_u32("sidon.decoder_rate.4", 100);
  Loaded l;
  l.open(dir / "d.gguf", m, 0);
  EXPECT_EQ(l.c, nullptr) << "a file with a decoder keeps its exact rates";
  EXPECT_TRUE(has(l.err, "sidon: unsupported or invalid GGUF metadata\n")) << l.err;
}

TEST(Sidon, ShadowKernelAndRpeSwitches) {
  struct Case {
    const char* value;
    sd::FastConv mode;
    size_t listed;
    const char* line;
  };
  // "0x" gives off and "1x" gives full, so text after the digit does not make these values
  // unknown. Names are case-sensitive: "k1" is accepted, "K1" is reported and falls back to off.
  // The k1-f16 mode bakes nothing, k1-f32 lists the 15 width-1 kernels, and full lists all 37
  // decoder convolution weights.
  const Case cases[] = {
      {"0x", sd::FastConv::kOff, 0, "sidon: FASTCONV off\n"},
      {"off", sd::FastConv::kOff, 0, "sidon: FASTCONV off\n"},
      {"k1", sd::FastConv::kK1F16, 0, "sidon: FASTCONV k1-f16 (no baked kernels)\n"},
      {"k1-f16", sd::FastConv::kK1F16, 0, "sidon: FASTCONV k1-f16 (no baked kernels)\n"},
      {"k1-f32", sd::FastConv::kK1, 15, "sidon: FASTCONV k1 (15 baked kernels)\n"},
      {"full", sd::FastConv::kFull, 37, "sidon: FASTCONV full (37 baked kernels)\n"},
      {"1x", sd::FastConv::kFull, 37, "sidon: FASTCONV full (37 baked kernels)\n"},
      {"K1", sd::FastConv::kOff, 0, "sidon: unknown ORVIKASR_SIDON_FASTCONV='K1'; using off\nsidon: FASTCONV off\n"},
  };
  TempDir dir;
  ASSERT_TRUE(model().write(dir / "m.gguf"));
  for (const Case& k : cases) {
    // Must be set before open, which is when the loader picks the mode.
    ScopedEnv e("ORVIKASR_SIDON_FASTCONV", k.value);
    Loaded l;
    l.open(dir / "m.gguf", model());
    ASSERT_NE(l.c, nullptr) << k.value << "\n" << l.err;
    EXPECT_EQ(l.c->fastconv, k.mode) << k.value;
    EXPECT_EQ(l.c->n_shadow_listed, k.listed) << k.value;
    EXPECT_TRUE(has(l.err, k.line)) << k.value << "\n" << l.err;
    if (k.mode == sd::FastConv::kFull) {
      EXPECT_EQ(l.c->shadow.map.size(), 37u) << "every listed kernel is F16";
      // The map is keyed by the tensor loaded from the file, here an F16 weight, and yields its
      // F32 shadow.
      EXPECT_EQ(l.c->shadow.map.at(l.c->dec_in_w)->type, GGML_TYPE_F32);
    }
  }
  {
    ScopedEnv e("ORVIKASR_SIDON_FASTCONV", "K1");
    Loaded l;
    l.open(dir / "m.gguf", model(), 0);
    ASSERT_NE(l.c, nullptr);
    EXPECT_EQ(l.err, "sidon: unknown ORVIKASR_SIDON_FASTCONV='K1'; using off\n") << "the one line at verbosity 0";
  }
  bool unknown = false;
  // With no value given, the backend name decides, regardless of case: a CUDA name selects k1-f16
  // and CPU selects off. Calling the function directly covers this without a GPU.
  EXPECT_EQ(sd::fastconv_mode(nullptr, "CUDA0", unknown), sd::FastConv::kK1F16);
  EXPECT_EQ(sd::fastconv_mode("", "cuda0", unknown), sd::FastConv::kK1F16);
  EXPECT_EQ(sd::fastconv_mode(nullptr, "CPU", unknown), sd::FastConv::kOff);
  // "0abc" switches it off, but "no" leaves it on, so the value is not read as a yes-or-no word.
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{{"0abc", false}, {"no", true}, {"1", true}}) {
    ScopedEnv e("ORVIKASR_SIDON_QUANT_RPE", value);
    Loaded l;
    l.open(dir / "m.gguf", model(), 0);
    ASSERT_NE(l.c, nullptr);
    EXPECT_EQ(l.c->quant_rpe, on) << value;
  }
}

TEST(Sidon, TheSessionOpensAndClosesIt) {
  TempDir dir;
  ASSERT_TRUE(model().write(dir / "m.gguf"));
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), "sidon", 1);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr) << err;
  orvikasr_session_close(s);
  GgufModel bad = model();
  // An even kernel, so the metadata check refuses the file and the session must report that as
  // null.
  bad.set_u32("sidon.conv_kernel", 4);
  ASSERT_TRUE(bad.write(dir / "bad.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "bad.gguf").string().c_str(), "sidon", 1), nullptr);
  // The text is dropped, but the call is still needed to end the capture and restore stderr.
  testing::internal::GetCapturedStderr();
  sidon_free(nullptr);
}

}  // namespace sidon_test
