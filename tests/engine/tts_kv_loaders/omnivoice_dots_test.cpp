// OmniVoice and Dots TTS: exact-typed keys, the required tensors, the
// switches, the tokenizer tables, the audio tokenizer and the vocoder and
// speaker side files (each released before the next), the latent
// statistics and the generator against numpy, the caches, the GPU-name
// rules on a stand-in device, and the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/runtime/env.h"
#include "engine/kit/capped_child.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/standin_backend.hpp"
#include "engine/tts_kv_loaders/kv_test_kit.hpp"
#include "families/dots_tts/dots_tts_tables.h"
#include "families/omnivoice/omnivoice_tables.h"
#include "ggml-backend.h"
#include "orvikasr.h"
#include "session.h"
#include "testkit/testkit.hpp"

namespace omnivoice_dots_test {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using tts_kv_kit::EnvGuard;
using tts_kv_kit::q;
using tts_kv_kit::read_file;
using tts_kv_kit::reference;
using tts_kv_kit::StandinGuard;

// --------------------------------------------------------------- OmniVoice

GgufModel omni_model(uint32_t layers = 2) {
  // Just the layer count, width and codebook count are set; the other hyperparameters come from
  // the loader's fallbacks, which the load test reads back from the log line.
  GgufModel m("omnivoice");
  m.set_u32("omnivoice.llm.n_layers", layers).set_u32("omnivoice.llm.d_model", 16);
  m.set_u32("omnivoice.audio.n_codebooks", 2);
  m.add_tensor("llm.token_embd.weight", {16, 8}, GGML_TYPE_F16).add_tensor("llm.output_norm.weight", {16});
  m.add_tensor("audio_embd.weight", {16, 8}).add_tensor("audio_output.weight", {16, 8});
  for (uint32_t l = 0; l < layers; ++l) {
    const std::string b = "llm.blk." + std::to_string(l) + ".";
    // Each layer gets only its query weight and its key norm. The query is required, while the key
    // norm may be absent, so the pair covers both kinds. The key weight is never written, and a
    // loaded layer must therefore show a null k.
    m.add_tensor(b + "attn_q.weight", {16, 16}).add_tensor(b + "attn_k_norm.weight", {8});
  }
  return m;
}

GgufModel omni_tokenizer(int quantizers = 8) {
  GgufModel m;
  for (int i = 0; i < quantizers; ++i) {
    m.add_tensor("quantizer.quantizers." + std::to_string(i) + ".codebook.embed", {4, 8});
  }
  // The tensor types matter here. The decoder convolutions stored as F16 are the ones that get an
  // F32 copy at load, so changing a type or adding a decoder convolution changes the copy counts
  // checked in the shadow copy test.
  m.add_tensor("fc2.weight", {8, 8}).add_tensor("acoustic_decoder.conv1.weight", {3, 4, 8}, GGML_TYPE_F16);
  m.add_tensor("acoustic_decoder.conv2.weight", {3, 4, 4});  // F32: no copy
  m.add_tensor("acoustic_decoder.block.2.conv_t1.weight", {4, 4, 4}, GGML_TYPE_F16);
  m.add_tensor("acoustic_decoder.block.4.res_unit3.conv2.weight", {1, 4, 4}, GGML_TYPE_F16);
  m.add_tensor("acoustic_encoder.block.0.res_unit1.snake1.alpha", {4});
  // These two names carry high indices, block 11 and residual unit 1 of convolution block 1. The
  // tokenizer test reads them back through sem_blocks[11] and sem_conv_blocks[1], which shows that
  // the numbers in a name land in the right array slots.
  m.add_tensor("sem.blk.11.ffn_ln.bias", {8})
      .add_tensor("encoder_semantic.conv_blocks.1.res_units.1.conv2.weight", {3, 4, 4});
  return m;
}

// Owns the context, so a fatal assertion that returns early from a test still frees it. After a
// refused open the destructor passes null to omnivoice_free. Hand this around by reference: a copy
// would free the same context twice.
struct Omni {
  omnivoice_context* ctx = nullptr;
  std::string err;
  ~Omni() { omnivoice_free(ctx); }
};

// Opens the file and keeps everything the loader printed, so tests can match log lines and still
// show the whole output on failure. GoogleTest allows one stderr capture at a time, so a caller
// must not already have a capture running.
void open_omni(Omni& out, const fs::path& p, omnivoice_context_params params = omnivoice_context_default_params()) {
  testing::internal::CaptureStderr();
  out.ctx = omnivoice_init_from_file(p.string().c_str(), &params);
  out.err = testing::internal::GetCapturedStderr();
}

TEST(OmniVoice, LoadsAndAppliesTheBuiltInValues) {
  TempDir dir;
  GgufModel m = omni_model();
  // Written as 32-bit integers but held by the context as floats, which is why the check below
  // compares against a float vector.
  m.set_i32_array("omnivoice.audio.codebook_weights", {3, 1});
  // Three names meet four ids and one name repeats. Pairs are taken by position: <a> gets 5, <b>
  // gets 6, then the second <a> overwrites 5 with 7. The spare id 8 is ignored. The log still says
  // 3 because it counts names, not the two distinct entries in the map.
  m.set_str_array("omnivoice.special_token_names", {"<a>", "<b>", "<a>"})
      .set_i32_array("omnivoice.special_token_ids", {5, 6, 7, 8});
  m.set_str_array("tokenizer.ggml.tokens", {"x", "y"});
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  Omni l;
  open_omni(l, dir / "m.gguf");
  ASSERT_NE(l.ctx, nullptr) << l.err;
  const omnivoice_context& c = *l.ctx;
  EXPECT_EQ(c.seed, 42);
  EXPECT_EQ(c.num_steps, 32);
  EXPECT_FLOAT_EQ(c.guidance, 2.0f);
  EXPECT_FLOAT_EQ(c.pos_temp, 5.0f);
  EXPECT_EQ(c.codebook_weights, (std::vector<float>{3, 1}));
  EXPECT_EQ(c.special_ids.at("<a>"), 7);
  EXPECT_EQ(c.special_ids.at("<b>"), 6);
  EXPECT_EQ(c.token_ids.at("y"), 1);
  EXPECT_EQ(c.layers[1].k_norm != nullptr, true);
  EXPECT_EQ(c.layers[1].k, nullptr);
  // Only 2L and d=16 come from the file. The head counts, head width, feed-forward width and
  // vocabulary size have no key in the model and show the fallback values.
  EXPECT_NE(l.err.find("omnivoice: LLM 2L d=16 heads=16/8 hd=128 ff=3072 vocab=151676\n"), std::string::npos) << l.err;
  EXPECT_NE(l.err.find("omnivoice: loaded 3 special tokens\n"), std::string::npos) << l.err;
  EXPECT_NE(l.err.find("omnivoice: compute backend = CPU\n"), std::string::npos) << l.err;
  // The tensor is 16 by 8, so 128 floats are read back through the backend. It is stored as F32
  // and nothing is converted on the way, so exact equality is the right test.
  std::vector<float> back(8 * 16);
  ggml_backend_tensor_get(c.g.audio_output, back.data(), 0, back.size() * sizeof(float));
  EXPECT_EQ(back, m.values("audio_output.weight"));
  EXPECT_FALSE(c.tokenizer_loaded);
}

TEST(OmniVoice, RecordAndSwitches) {
  TempDir dir;
  ASSERT_TRUE(omni_model().write(dir / "m.gguf"));
  omnivoice_context_params p = omnivoice_context_default_params();
  p.seed = 7;
  // A negative guidance in the parameters is replaced by the built-in 2.0, while the seed of 7 is
  // kept as given.
  p.guidance = -1.0f;
  {
    Omni l;
    open_omni(l, dir / "m.gguf", p);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_EQ(l.ctx->seed, 7);
    EXPECT_FLOAT_EQ(l.ctx->guidance, 2.0f);
  }
  {
    // The same parameters are used again, so the only difference from the block above is the
    // environment. The -1 survives here because no second range check follows the switch.
    EnvGuard g("ORVIKASR_OMNIVOICE_GUIDANCE", "-1");
    EnvGuard n("ORVIKASR_OMNIVOICE_NUM_STEPS", "16");
    Omni l;
    open_omni(l, dir / "m.gguf", p);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_FLOAT_EQ(l.ctx->guidance, -1.0f);  // the switch comes after the fallback
    EXPECT_EQ(l.ctx->num_steps, 16);
  }
  // A step count of zero and a text that is no number are both ignored, leaving the built-in 32
  // instead of failing the open.
  for (const char* v : {"0", "x"}) {
    EnvGuard n("ORVIKASR_OMNIVOICE_NUM_STEPS", v);
    Omni l;
    open_omni(l, dir / "m.gguf");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_EQ(l.ctx->num_steps, 32) << v;
  }
  {
    // The deprecation warning is printed once per process and variable. Clearing that record first
    // makes the result independent of whatever ran earlier: the first open must then warn, and the
    // second must stay quiet although the old name is still set.
    orvikasr::orvikasr_env::detail::reset_warned_for_tests();
    EnvGuard legacy("OMNIVOICE_POS_TEMP", "0.5");
    Omni a;
    open_omni(a, dir / "m.gguf");
    Omni b;
    open_omni(b, dir / "m.gguf");
    ASSERT_NE(a.ctx, nullptr);
    EXPECT_FLOAT_EQ(a.ctx->pos_temp, 0.5f);
    EXPECT_NE(a.err.find("'OMNIVOICE_POS_TEMP' is deprecated"), std::string::npos) << a.err;
    EXPECT_EQ(b.err.find("deprecated"), std::string::npos) << b.err;
  }
  // GPU choice: the CPU switch by its first character, on a stand-in device.
  struct Case {
    const char* cpu_switch;
    bool use_gpu;
    const char* backend;
  };
  // An unset, empty or "0" switch leaves the choice to use_gpu, and "1" forces the CPU even though
  // a GPU is present. With use_gpu false the device is ignored without any switch.
  for (const Case& c : {Case{nullptr, true, "CUDA0"}, Case{"0", true, "CUDA0"}, Case{"", true, "CUDA0"},
                        Case{"1", true, "CPU"}, Case{nullptr, false, "CPU"}}) {
    // Declared before the context on purpose: locals are destroyed in reverse order, so the
    // context and its backend go away while the device is still registered.
    StandinGuard dev("CUDA0");
    if (c.cpu_switch != nullptr) setenv("ORVIKASR_OMNIVOICE_CPU", c.cpu_switch, 1);
    omnivoice_context_params gp = omnivoice_context_default_params();
    gp.use_gpu = c.use_gpu;
    Omni l;
    open_omni(l, dir / "m.gguf", gp);
    // Cleared right after the open and before the fatal assertion, which would otherwise return
    // with the variable still set and change later tests.
    unsetenv("ORVIKASR_OMNIVOICE_CPU");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_STREQ(ggml_backend_name(l.ctx->backend.get()), c.backend) << (c.cpu_switch ? c.cpu_switch : "unset");
  }
}

TEST(OmniVoice, FileCases) {
  struct Case {
    const char* what;
    // Changes a fresh, loadable model in one respect, so a refusal can be traced to that change
    // alone.
    std::function<void(GgufModel&)> edit;
    bool loads;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"embedding and audio output missing",
       [](GgufModel& m) {
         // Both tensors are dropped at once and both lines are expected: the loader reports every
         // one of the two instead of stopping at the first.
         m.drop_tensor("llm.token_embd.weight");
         m.drop_tensor("audio_output.weight");
       },
       false,
       {"omnivoice: required tensor missing: llm.token_embd.weight\n",
        "omnivoice: required tensor missing: audio_output.weight\n"}},
      {"audio embedding missing",
       [](GgufModel& m) { m.drop_tensor("audio_embd.weight"); },
       false,
       {"omnivoice: required tensor missing: audio_embd.weight\n"}},
      {"a layer without its query",
       [](GgufModel& m) { m.drop_tensor("llm.blk.1.attn_q.weight"); },
       false,
       {"omnivoice: required tensor missing: llm.blk.1.attn_q.weight\n"}},
      {"a layer without its key norm", [](GgufModel& m) { m.drop_tensor("llm.blk.1.attn_k_norm.weight"); }, true, {}},
      {"names without ids", [](GgufModel& m) { m.set_str_array("omnivoice.special_token_names", {"<a>"}); }, true, {}},
      {"fewer ids than names",
       [](GgufModel& m) {
         // The length rule works in one direction. Two names with one id would leave a name
         // without a value, so the file is refused, whereas surplus ids are accepted, as the load
         // test shows with three names and four ids.
         m.set_str_array("omnivoice.special_token_names", {"<a>", "<b>"})
             .set_i32_array("omnivoice.special_token_ids", {1});
       },
       false,
       {"omnivoice: 2 special token names but only 1 special token ids\n"}},
      {"ids stored as i64",
       [](GgufModel& m) {
         m.set_str_array("omnivoice.special_token_names", {"<a>"}).set_i32_array("omnivoice.special_token_ids", {1});
         // Only the declared element type is altered after the array was set. The loader must
         // refuse the array by its type and name the key, not convert it.
         m.key("omnivoice.special_token_ids")->arr_type = GGUF_TYPE_INT64;
       },
       false,
       {"omnivoice.special_token_ids"}},
      {"a count stored as i32",
       [](GgufModel& m) { m.set_i32("omnivoice.llm.d_model", 16); },
       false,
       {"omnivoice: key 'omnivoice.llm.d_model' is stored as i32, expected u32\n"}},
      {"a float stored as f64",
       [](GgufModel& m) { m.set_f64("omnivoice.llm.rope_theta", 1e4); },
       false,
       {"omnivoice.llm.rope_theta"}},
      {"a huge layer count",
       [](GgufModel& m) { m.set_u32("omnivoice.llm.n_layers", 3000000); },
       false,
       {"omnivoice.llm.n_layers"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = omni_model();
    c.edit(m);
    ASSERT_TRUE(m.write(dir / "m.gguf")) << c.what;
    Omni l;
    open_omni(l, dir / "m.gguf");
    EXPECT_EQ(l.ctx != nullptr, c.loads) << c.what << "\n" << l.err;
    for (const std::string& line : c.lines) EXPECT_NE(l.err.find(line), std::string::npos) << c.what << "\n" << l.err;
    // Of the cases that load, one has names without an id array. That leaves the map empty and
    // prints no special token line, the same as a model with neither key.
    if (l.ctx != nullptr) {
      EXPECT_TRUE(l.ctx->special_ids.empty()) << c.what;
      EXPECT_EQ(l.err.find("special tokens"), std::string::npos) << c.what;
    }
  }
  TempDir dir;
  ASSERT_TRUE(omni_model().write(dir / "m.gguf"));
  const auto layout = orvikasr_testkit::read_layout(dir / "m.gguf");
  // Four bytes are one F32 value, so the cut falls in the data of the last tensor in the file
  // while the header stays whole. The open gets as far as reading weights, and the message must
  // name that tensor.
  ASSERT_TRUE(orvikasr_testkit::copy_truncated(dir / "m.gguf", dir / "cut.gguf", layout.file_size - 4));
  Omni l;
  open_omni(l, dir / "cut.gguf");
  EXPECT_EQ(l.ctx, nullptr);
  EXPECT_NE(l.err.find("omnivoice: short read for " + layout.tensors.back().name + "\n"), std::string::npos) << l.err;
  Omni none;
  open_omni(none, dir / "absent.gguf");
  EXPECT_NE(none.err.find("omnivoice: failed to open " + (dir / "absent.gguf").string() + "\n"), std::string::npos);
}

// Returns the setter's result and replaces err with the output of this call alone, so one string
// can serve several loads in a row.
int32_t load_tokenizer(omnivoice_context* c, const fs::path& p, std::string& err) {
  testing::internal::CaptureStderr();
  const int32_t r = omnivoice_set_tokenizer_path(c, p.string().c_str());
  err = testing::internal::GetCapturedStderr();
  return r;
}

TEST(OmniVoice, AudioTokenizerCases) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    int32_t result;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"whole", [](GgufModel&) {}, 0, {"omnivoice: tokenizer loaded ", " 8 quantizers)\n"}},
      {"more quantizers than eight",
       [](GgufModel& m) {
         // Index 8 is a ninth codebook. It is neither an error nor bound: the size check below
         // still expects eight quantizers.
         m.add_tensor("quantizer.quantizers.8.codebook.embed", {4, 8});
       },
       0,
       {}},
      {"no fc2",
       [](GgufModel& m) { m.drop_tensor("fc2.weight"); },
       -1,
       {"omnivoice: tokenizer missing fc2.weight\nomnivoice: failed to load tokenizer from "}},
      {"no decoder input convolution",
       [](GgufModel& m) {
         // The expected text is one string holding both lines back to back. It therefore checks
         // the order of the checks and that a missing fc2 does not end them early.
         m.drop_tensor("fc2.weight");
         m.drop_tensor("acoustic_decoder.conv1.weight");
       },
       -1,
       {"omnivoice: tokenizer missing fc2.weight\nomnivoice: tokenizer missing acoustic_decoder.conv1.weight\n"}},
      {"quantizer 5 without its codebook",
       [](GgufModel& m) { m.drop_tensor("quantizer.quantizers.5.codebook.embed"); },
       -1,
       {"omnivoice: tokenizer missing quantizer.5.codebook.embed\n"}},
      {"a snake in a block type",
       [](GgufModel& m) { m.retype_tensor("acoustic_encoder.block.0.res_unit1.snake1.alpha", GGML_TYPE_F16); },
       -1,
       {"acoustic_encoder.block.0.res_unit1.snake1.alpha"}},
  };
  TempDir dir;
  ASSERT_TRUE(omni_model().write(dir / "m.gguf"));
  for (const Case& c : cases) {
    GgufModel t = omni_tokenizer();
    c.edit(t);
    ASSERT_TRUE(t.write(dir / "t.gguf")) << c.what;
    Omni l;
    open_omni(l, dir / "m.gguf");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    std::string err;
    EXPECT_EQ(load_tokenizer(l.ctx, dir / "t.gguf", err), c.result) << c.what << "\n" << err;
    for (const std::string& line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << c.what << "\n" << err;
    EXPECT_EQ(l.ctx->tokenizer_loaded, c.result == 0) << c.what;
    // The path is recorded whether or not the load succeeds, so a non-empty tokenizer_path does
    // not mean that a tokenizer is present. tokenizer_loaded is the field that tells.
    EXPECT_EQ(l.ctx->tokenizer_path, (dir / "t.gguf").string()) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(l.ctx->tokenizer->quantizers.size(), 8u) << c.what;
      EXPECT_NE(l.ctx->tokenizer->sem_blocks[11].ffn_ln_b, nullptr);
      EXPECT_NE(l.ctx->tokenizer->sem_conv_blocks[1].unit1_conv2, nullptr);
      // The tokenizer holds a backend object of its own, even when both it and the main model run
      // on the CPU.
      EXPECT_EQ(l.ctx->tokenizer->backend.get() == l.ctx->backend.get(), false);
    }
  }
  Omni l;
  open_omni(l, dir / "m.gguf");
  // A null path and a null context are each answered with -1, the same code as for a file that
  // cannot be loaded.
  EXPECT_EQ(omnivoice_set_tokenizer_path(l.ctx, nullptr), -1);
  EXPECT_EQ(omnivoice_set_tokenizer_path(nullptr, "x"), -1);
  std::string err;
  EXPECT_EQ(load_tokenizer(l.ctx, dir / "absent.gguf", err), -1);
  EXPECT_NE(err.find("omnivoice: failed to open tokenizer "), std::string::npos) << err;
}

TEST(OmniVoice, ShadowCopiesAndASecondTokenizer) {
  TempDir dir;
  ASSERT_TRUE(omni_model().write(dir / "m.gguf"));
  ASSERT_TRUE(omni_tokenizer().write(dir / "t.gguf"));
  GgufModel bigger = omni_tokenizer();
  // One more F16 decoder convolution than the plain tokenizer has, so the number of copies rises
  // from three to four. That difference proves the map was rebuilt for the second file and not
  // kept from the first.
  bigger.add_tensor("acoustic_decoder.block.0.res_unit1.conv1.weight", {3, 4, 4}, GGML_TYPE_F16);
  ASSERT_TRUE(bigger.write(dir / "t2.gguf"));
  Omni l;
  open_omni(l, dir / "m.gguf");
  ASSERT_NE(l.ctx, nullptr);
  std::string err;
  ASSERT_EQ(load_tokenizer(l.ctx, dir / "t.gguf", err), 0) << err;
  // The F16 convolutions among the decoder's 37 (conv1, block 2's conv_t1,
  // block 4's last): three copies; the F32 conv2 gets none.
  const auto& shadow = l.ctx->tokenizer->shadow;
  EXPECT_EQ(shadow.map.size(), 3u);
  // The map is keyed by the address of the original tensor, so looking up a convolution without a
  // copy finds no entry.
  EXPECT_EQ(shadow.map.count(l.ctx->tokenizer->g.dec_conv2_w), 0u);
  ASSERT_EQ(shadow.map.count(l.ctx->tokenizer->g.dec_conv1_w), 1u);
  const ggml_tensor* copy = shadow.map.at(l.ctx->tokenizer->g.dec_conv1_w);
  EXPECT_EQ(copy->type, GGML_TYPE_F32);
  std::vector<float> values(static_cast<size_t>(ggml_nelements(copy)));
  ggml_backend_tensor_get(copy, values.data(), 0, values.size() * sizeof(float));
  const std::vector<float> src = omni_tokenizer().values("acoustic_decoder.conv1.weight");
  // The values went through half precision in the file, hence a tolerance and not equality. The
  // expected numbers come from a newly built model, which relies on the kit filling a tensor the
  // same way each time.
  for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], src[i], 1e-3f);
  // A second tokenizer replaces the first and its copies (the sanitizer run
  // finds anything of the first left behind).
  ASSERT_EQ(load_tokenizer(l.ctx, dir / "t2.gguf", err), 0) << err;
  // Read through the context again. The reference taken above points into the first tokenizer,
  // which no longer exists after the second load.
  EXPECT_EQ(l.ctx->tokenizer->shadow.map.size(), 4u);
  EXPECT_EQ(l.ctx->tokenizer_path, (dir / "t2.gguf").string());
  // A failed one leaves none.
  EXPECT_EQ(load_tokenizer(l.ctx, dir / "absent.gguf", err), -1);
  // The previous tokenizer is released before the new file is opened, so a wrong path costs the
  // caller the one that worked.
  EXPECT_EQ(l.ctx->tokenizer, nullptr);
  EXPECT_FALSE(l.ctx->tokenizer_loaded);
  {
    // The switch has to be set before the load, since that is when the copies are made. The
    // guard's block keeps it from reaching other tests.
    EnvGuard off("ORVIKASR_OMNIVOICE_CODEC_FASTCONV", "0");
    ASSERT_EQ(load_tokenizer(l.ctx, dir / "t.gguf", err), 0) << err;
    EXPECT_TRUE(l.ctx->tokenizer->shadow.map.empty());
  }
}

TEST(OmniVoice, CodecBackendRules) {
  struct Case {
    bool use_gpu;
    const char* value;
    const char* main;
    bool gpu;
  };
  const Case cases[] = {
      {true, nullptr, "Metal", false}, {true, "", "Metal", false},  {true, nullptr, "CUDA0", true},
      {true, "1", "Metal", true},      {true, "0", "CUDA0", false}, {true, "01", "CUDA0", false},
      {false, "1", "CUDA0", false},    {true, "yes", "CPU", true},
  };
  // Without a value, or with an empty one, the main backend's name decides: Metal gives the CPU
  // and CUDA0 the GPU. A non-empty value overrides the name, and a leading 0 means no, so "01"
  // counts as off and "yes" as on, even with a CPU main backend. A false use_gpu outranks all of
  // it, as the row with "1" shows.
  for (const Case& c : cases) {
    EXPECT_EQ(orvikasr::omnivoice::codec_wants_gpu(c.use_gpu, c.value, c.main), c.gpu)
        << c.use_gpu << " " << (c.value ? c.value : "unset") << " " << c.main;
  }
  // Through the loader on stand-in devices: a Metal main backend keeps the
  // codec on the CPU unless the switch asks.
  TempDir dir;
  ASSERT_TRUE(omni_model().write(dir / "m.gguf"));
  ASSERT_TRUE(omni_tokenizer().write(dir / "t.gguf"));
  // The cast gives both list elements the same type. A bare nullptr next to a string literal would
  // leave the loop's initializer list without a type to deduce.
  for (const char* value : {static_cast<const char*>(nullptr), "1"}) {
    StandinGuard dev("Metal");
    if (value != nullptr) setenv("ORVIKASR_OMNIVOICE_CODEC_GPU", value, 1);
    omnivoice_context_params p = omnivoice_context_default_params();
    p.use_gpu = true;
    Omni l;
    open_omni(l, dir / "m.gguf", p);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    std::string err;
    // Not a fatal check, so the line that clears the variable runs even when the load fails.
    EXPECT_EQ(load_tokenizer(l.ctx, dir / "t.gguf", err), 0) << err;
    unsetenv("ORVIKASR_OMNIVOICE_CODEC_GPU");
    ASSERT_NE(l.ctx->tokenizer, nullptr);
    EXPECT_STREQ(ggml_backend_name(l.ctx->tokenizer->backend.get()), value == nullptr ? "CPU" : "Metal");
    // Even with the switch set, when both names read Metal, the codec must run on a second backend
    // object and not share the main one.
    EXPECT_NE(l.ctx->tokenizer->backend.get(), l.ctx->backend.get());
  }
}

TEST(OmniVoice, TheSessionOpensItAndHandsItTheTokenizer) {
  TempDir dir;
  ASSERT_TRUE(omni_model().write(dir / "m.gguf"));
  ASSERT_TRUE(omni_tokenizer().write(dir / "t.gguf"));
  for (const char* name : {"omnivoice", "omnivoice-tts", "omnivoice-singing"}) {
    // The capture stays open across the whole iteration and is closed at its end. The call inside
    // the assertion below runs only if that assertion fails, because GoogleTest evaluates the
    // streamed message only then.
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    ASSERT_NE(s, nullptr) << name << testing::internal::GetCapturedStderr();
    // Borrowed from the session, which frees it on close. It must not be wrapped in Omni or used
    // after that call.
    auto* c = static_cast<omnivoice_context*>(s->ctx(orvikasr::family::Slot::omnivoice));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->seed, 42);
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "t.gguf").string().c_str()), 0) << name;
    EXPECT_TRUE(c->tokenizer_loaded);
    // Loading the same file twice must work, since each call replaces the earlier tokenizer. The
    // absent file after it returns -1 through the session just as it does through the direct call.
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "t.gguf").string().c_str()), 0) << "a second tokenizer";
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "x.gguf").string().c_str()), -1) << name;
    orvikasr_session_close(s);
    testing::internal::GetCapturedStderr();
  }
}

// ---------------------------------------------------------------- Dots TTS

GgufModel dots_model() {
  GgufModel m("dots-tts");
  m.set_u32("dots.llm.n_layers", 1).set_u32("dots.llm.hidden_size", 16).set_u32("dots.llm.n_heads", 2);
  // dots.penc.n_layers is written as i32 while its neighbours are u32. Key types are matched
  // exactly, so making them uniform here would stop the model from loading.
  m.set_u32("dots.llm.n_kv_heads", 1).set_i32("dots.penc.n_layers", 1).set_u32("dots.penc.hidden_size", 8);
  m.set_u32("dots.penc.n_heads", 2).set_u32("dots.dit.n_layers", 1).set_u32("dots.dit.hidden_size", 8);
  // Both lists are single strings split at newlines. The merges have a blank line in the middle
  // that still takes a place: "a b" is rank 0, the blank is 1 and "c d" is 2. Dropping blanks
  // would shift every later rank.
  m.set_str("dots.tokenizer.tokens", "a\nb\n").set_str("dots.tokenizer.merges", "a b\n\nc d");
  // No separate output head is written, so the loader has to point lm_head at the token embedding.
  m.add_tensor("dots.llm.tok_emb.weight", {16, 8}, GGML_TYPE_F16).add_tensor("dots.llm.norm.weight", {16});
  m.add_tensor("dots.llm.layers.0.q_proj.bias", {16}).add_tensor("dots.penc.layers.0.ffn_down.weight", {8, 8});
  m.add_tensor("dots.dit.blk.0.adaln.weight", {8, 48}).add_tensor("dots.dit.output_layer.adaln.weight", {8, 16});
  std::vector<float> mean(6), var(6);
  for (int i = 0; i < 6; ++i) {
    mean[static_cast<size_t>(i)] = 0.1f * static_cast<float>(i);
    // The variances run from 0.37 to 6.87, all positive and all different, so the square root is
    // defined and a swapped or shifted entry would show.
    var[static_cast<size_t>(i)] = 0.37f + 1.3f * static_cast<float>(i);
  }
  m.add_tensor("dots.latent_stats.mean", {6}, GGML_TYPE_F32, mean);
  m.add_tensor("dots.latent_stats.var", {6}, GGML_TYPE_F32, var);
  return m;
}

// Frees the context on every way out of a test, including an early return from a fatal assertion,
// and like Omni must not be copied.
struct Dots {
  dots_tts_context* ctx = nullptr;
  std::string err;
  ~Dots() { dots_tts_free(ctx); }
};

void open_dots(Dots& out, const fs::path& p, dots_tts_context_params params = dots_tts_context_default_params()) {
  testing::internal::CaptureStderr();
  out.ctx = dots_tts_init_from_file(p.string().c_str(), &params);
  out.err = testing::internal::GetCapturedStderr();
}

TEST(DotsTts, LoadsTablesFallbacksAndTwoCaches) {
  TempDir dir;
  ASSERT_TRUE(dots_model().write(dir / "m.gguf"));
  dots_tts_context_params p = dots_tts_context_default_params();
  p.verbosity = 2;
  Dots l;
  open_dots(l, dir / "m.gguf", p);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  const dots_tts_context& c = *l.ctx;
  EXPECT_EQ(c.g.lm_head, c.g.tok_emb);
  ASSERT_NE(c.g.final_adaln_w, nullptr);
  EXPECT_STREQ(c.g.final_adaln_w->name, "dots.dit.output_layer.adaln.weight");
  EXPECT_EQ(c.tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.merge_ranks.size(), 3u);  // "a b", "" and "c d"
  EXPECT_EQ(c.merge_ranks.at("c d"), 2);
  // The escapes are the UTF-8 bytes of the arrow in the loader's message. A hex escape runs on
  // while hex digits follow; the s after it is none, so the literal needs no split here.
  EXPECT_NE(l.err.find("dots_tts: latent_stats loaded (6 dims, var\xe2\x86\x92std)\n"), std::string::npos) << l.err;
  EXPECT_NE(l.err.find("dots_tts: ready (LLM KV 2048, PEnc KV 1024)\n"), std::string::npos) << l.err;
  struct Kv {
    const orvikasr::core_frame::KvPair* kv;
    int64_t hd, ctx, heads, layers;
  };
  // The shapes follow from the model's keys. The language model has width 16 over 2 heads, so 8
  // per head, with one key-value head. The patch side has width 8 over 2 heads, so 4 per head, and
  // keeps both heads. Context lengths are the 2048 and 1024 printed in the ready line.
  for (const Kv& k : {Kv{&c.llm_kv, 8, 2048, 1, 1}, Kv{&c.penc_kv, 4, 1024, 2, 1}}) {
    for (const ggml_tensor* t : {k.kv->k, k.kv->v}) {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->type, GGML_TYPE_F16);
      EXPECT_EQ(t->ne[0], k.hd);
      EXPECT_EQ(t->ne[1], k.ctx);
      EXPECT_EQ(t->ne[2], k.heads);
      EXPECT_EQ(t->ne[3], k.layers);
    }
  }
  EXPECT_FALSE(c.vocoder_loaded);
  EXPECT_FALSE(c.speaker_loaded);
}

TEST(DotsTts, LatentSpreadFromTheVarianceMatchesNumpyAndTheGeneratorItsSeed) {
  TempDir dir;
  GgufModel m = dots_model();
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  dots_tts_context_params p = dots_tts_context_default_params();
  p.seed = 0;  // as the session passes it: 42
  Dots l;
  open_dots(l, dir / "m.gguf", p);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  {
    // The block closes the stream before the reference program runs; otherwise the bytes could
    // still sit in the buffer and the program would read a short file.
    std::ofstream f(dir / "var.bin", std::ios::binary);
    const std::vector<float> var = m.values("dots.latent_stats.var");
    f.write(reinterpret_cast<const char*>(var.data()), static_cast<std::streamsize>(var.size() * sizeof(float)));
  }
  ASSERT_TRUE(reference("sqrt " + q(dir / "var.bin") + " " + q(dir / "sd.bin")));
  // Compared bit for bit. The loader must take the root in single precision, as the reference
  // does, and not leave the stored variance in latent_std.
  EXPECT_EQ(l.ctx->latent_std, read_file<float>(dir / "sd.bin"));
  EXPECT_EQ(l.ctx->latent_mean, m.values("dots.latent_stats.mean"));
  ASSERT_TRUE(reference("mt19937 42 5 " + q(dir / "mt.bin")));
  const std::vector<uint32_t> want = read_file<uint32_t>(dir / "mt.bin");
  ASSERT_EQ(want.size(), 5u);
  // Draws from a copy, so the context's own generator does not advance. Matching the first five
  // raw outputs also shows that the open itself drew nothing from it.
  std::mt19937 rng = l.ctx->rng;
  for (uint32_t w : want) EXPECT_EQ(rng(), w);
  p.seed = 7;
  Dots seven;
  open_dots(seven, dir / "m.gguf", p);
  ASSERT_TRUE(reference("mt19937 7 1 " + q(dir / "mt7.bin")));
  std::mt19937 r7 = seven.ctx->rng;
  EXPECT_EQ(r7(), read_file<uint32_t>(dir / "mt7.bin").at(0));
}

TEST(DotsTts, FileCases) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    int32_t verbosity;
    bool loads;
    const char* line;
    bool line_present;
  };
  // Absent statistics or tokenizer lists still load, but the statistics warning obeys verbosity
  // and the tokenizer warning appears even at 0. The short spread has 4 values against a mean of 6
  // and is refused, though a full variance is present too: a stored spread is used before the
  // variance. With 32 heads on a width of 16 the integer head size becomes 0, so the cache cannot
  // be created.
  const Case cases[] = {
      {"no statistics at 1", [](GgufModel& m) { m.drop_tensor("dots.latent_stats.var"); }, 1, true,
       "dots_tts: WARNING no latent_stats", true},
      {"no statistics at 0", [](GgufModel& m) { m.drop_tensor("dots.latent_stats.var"); }, 0, true, "latent_stats",
       false},
      {"a short spread", [](GgufModel& m) { m.add_tensor("dots.latent_stats.std", {4}); }, 0, false,
       "dots_tts: dots.latent_stats.std holds 4 values, fewer than the 6 of dots.latent_stats.mean\n", true},
      {"no tokenizer at 0", [](GgufModel& m) { m.drop_key("dots.tokenizer.merges"); }, 0, true,
       "dots_tts: WARNING: tokenizer not found in GGUF\n", true},
      {"a tokenizer list as an array", [](GgufModel& m) { m.set_str_array("dots.tokenizer.tokens", {"a"}); }, 0, false,
       "dots.tokenizer.tokens", true},
      {"a float as f64", [](GgufModel& m) { m.set_f64("dots.llm.rope_theta", 1e4); }, 0, false, "dots.llm.rope_theta",
       true},
      {"heads above the width", [](GgufModel& m) { m.set_u32("dots.llm.n_heads", 32); }, 0, false,
       "failed to init LLM KV cache", true},
      {"a huge layer count", [](GgufModel& m) { m.set_u32("dots.llm.n_layers", 3000000); }, 0, false,
       "dots.llm.n_layers", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = dots_model();
    c.edit(m);
    ASSERT_TRUE(m.write(dir / "m.gguf")) << c.what;
    dots_tts_context_params p = dots_tts_context_default_params();
    p.verbosity = c.verbosity;
    Dots l;
    open_dots(l, dir / "m.gguf", p);
    EXPECT_EQ(l.ctx != nullptr, c.loads) << c.what << "\n" << l.err;
    EXPECT_EQ(l.err.find(c.line) != std::string::npos, c.line_present) << c.what << "\n" << l.err;
  }
  EXPECT_EQ(dots_tts_init_from_file("", nullptr), nullptr);
  // A final newline adds no empty entry, a blank line in the middle is kept so later positions
  // hold, and empty text gives an empty list, not one blank entry.
  EXPECT_EQ(orvikasr::dots_tts::split_lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(orvikasr::dots_tts::split_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(orvikasr::dots_tts::split_lines(""), std::vector<std::string>{});
}

// Weights the address space cannot hold end the open with the family's
// line, the path bare. The open runs in a child capped below the 32 MB of a
// tensor the file adds.
TEST(DotsTts, WeightsThatCannotBePlacedNameTheFile) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under the address sanitizer";
  TempDir dir;
  GgufModel m = dots_model();
  // 1024 by 8192 values of 4 bytes make 32 MiB, twice the 16 MiB passed to the cap below. The
  // parent writes the file before the child exists, so the cap does not hinder the writing.
  m.add_tensor("pad.weight", {1024, 8192}, GGML_TYPE_F32, 0.01f);
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  const std::string path = (dir / "m.gguf").string();
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(dir / "child.err", [&] {
    dots_tts_context_params p = dots_tts_context_default_params();
    // The lowest level, so the test also shows that this failure line is printed regardless of
    // verbosity.
    p.verbosity = 0;
    p.use_gpu = false;
    p.n_threads = 1;
    // Applied last before the open, so the setup above is not limited by it. The exit codes keep
    // the outcomes apart: 12 means no cap could be set, 0 that the open was refused as wanted, and
    // 1 that it succeeded.
    if (!orvikasr_testkit::cap_address_space(16u << 20)) return 12;
    dots_tts_context* c = dots_tts_init_from_file(path.c_str(), &p);
    return c == nullptr ? 0 : 1;
  });
  // An ending by signal is checked first: a crash or abort on the failed allocation must not pass
  // for an orderly refusal.
  ASSERT_TRUE(end.exited) << "signal " << end.signal << "\n" << end.err;
  ASSERT_EQ(end.code, 0) << end.err;
  EXPECT_NE(end.err.find("dots_tts: failed to load weights from " + path + "\n"), std::string::npos) << end.err;
}

TEST(DotsTts, TheCpuSwitchKeepsTheStandInAway) {
  TempDir dir;
  ASSERT_TRUE(dots_model().write(dir / "m.gguf"));
  for (const char* value : {static_cast<const char*>(nullptr), "1", "0"}) {
    StandinGuard dev("CUDA0");
    if (value != nullptr) setenv("ORVIKASR_DOTS_TTS_CPU", value, 1);
    dots_tts_context_params p = dots_tts_context_default_params();
    p.use_gpu = true;
    Dots l;
    open_dots(l, dir / "m.gguf", p);
    unsetenv("ORVIKASR_DOTS_TTS_CPU");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    // Only "1" moves the model to the CPU in this list; "0" behaves like an unset variable. The
    // cache buffer must exist in either case.
    const bool cpu = value != nullptr && value[0] == '1';
    EXPECT_STREQ(ggml_backend_name(l.ctx->frame.main), cpu ? "CPU" : "CUDA0");
    EXPECT_EQ(l.ctx->llm_kv.buf != nullptr, true);
  }
}

GgufModel vocoder(int stages) {
  GgufModel m;
  std::vector<int32_t> rates;
  for (int j = 0; j < stages; ++j) rates.push_back(2);
  // With zero stages the key is left out altogether instead of being written as an empty array,
  // which is the case the "no rates" row needs.
  if (stages > 0) m.set_i32_array("dots.voc.upsample_rates", rates);
  m.set_u32("dots.voc.mi_num_layers", 2);
  m.add_tensor("dots.voc.decoder.conv_pre.weight", {3, 4, 4})
      .add_tensor("dots.voc.decoder.conv_post.weight", {3, 4, 1});
  // Suffix l3 is the fourth LSTM layer, although the key above says 2. A loader that obeyed the
  // key would never bind this tensor.
  m.add_tensor("dots.voc.dec_mi_layer.1.lstm.weight_hh_l3", {4, 16});
  // Weights stop at six stages even when seven rates are written, so the seven-stage file is
  // refused for its rate count.
  for (int j = 0; j < stages && j < 6; ++j) {
    m.add_tensor("dots.voc.decoder.ups." + std::to_string(j) + ".0.weight", {4, 4, 4});
  }
  return m;
}

GgufModel speaker() {
  GgufModel m;
  const std::string p = orvikasr::dots_tts::kSpeakerPrefix;
  for (const char* n : {".head.conv1.weight", ".xvector.tdnn.linear.weight", ".xvector.dense.linear.weight",
                        ".xvector.block1.tdnnd1.linear1.weight", ".xvector.block3.tdnnd16.cam_layer.linear2.bias"}) {
    // Five of the encoder's many tensors. The first four are enough for the bind to succeed, and
    // the last one sits at the very end of the name list, where the speaker test looks for it.
    m.add_tensor(p + n, {8, 4});
  }
  return m;
}

// The vocoder and speaker setters share one signature, so a single helper takes either as a
// pointer and captures what that call prints.
int32_t set_side(int32_t (*setter)(dots_tts_context*, const char*), dots_tts_context* c, const fs::path& p,
                 std::string& err) {
  testing::internal::CaptureStderr();
  const int32_t r = setter(c, p.string().c_str());
  err = testing::internal::GetCapturedStderr();
  return r;
}

TEST(DotsTts, VocoderCases) {
  TempDir dir;
  ASSERT_TRUE(dots_model().write(dir / "m.gguf"));
  struct Case {
    const char* what;
    GgufModel file;
    int32_t verbosity;
    int32_t result;
    uint32_t stages;
    const char* line;
  };
  GgufModel no_post = vocoder(2);
  no_post.drop_tensor("dots.voc.decoder.conv_post.weight");
  GgufModel no_ups = vocoder(2);
  no_ups.drop_tensor("dots.voc.decoder.ups.1.0.weight");
  GgufModel rates_f32 = vocoder(2);
  // The same numbers and the same key as a working file, stored as floats. The setter must fail on
  // the type and name the key.
  rates_f32.set_f32_array("dots.voc.upsample_rates", {2, 2});
  const Case cases[] = {
      {"no rates", vocoder(0), 1, 0, 0, "dots_tts: vocoder loaded ("},
      {"two stages", vocoder(2), 1, 0, 2, ", 48000 Hz, 2 stages)\n"},
      {"no post convolution, quiet", no_post, 0, 0, 2, ""},
      {"no post convolution", no_post, 1, 0, 2,
       "  MISSING: post_conv_w\ndots_tts: WARNING: 1 vocoder tensors missing\n"},
      {"a missing stage", no_ups, 1, 0, 2, "  MISSING: ups_w[1]\n"},
      {"seven stages", vocoder(7), 1, -1, 0, "dots_tts: vocoder has 7 upsampling rates, at most 6 are supported\n"},
      {"rates as floats", rates_f32, 1, -1, 0, "dots.voc.upsample_rates"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.file.write(dir / "v.gguf")) << c.what;
    dots_tts_context_params p = dots_tts_context_default_params();
    p.verbosity = c.verbosity;
    Dots l;
    open_dots(l, dir / "m.gguf", p);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    std::string err;
    EXPECT_EQ(set_side(dots_tts_set_vocoder_path, l.ctx, dir / "v.gguf", err), c.result) << c.what << "\n" << err;
    // An empty expected line is found in any text, so for the quiet row this check proves nothing
    // by itself; the comparison with an empty string below does that work.
    EXPECT_NE(err.find(c.line), std::string::npos) << c.what << "\n" << err;
    if (c.verbosity == 0) {
      EXPECT_EQ(err, "") << c.what;
    }
    // A missing convolution or stage weight is only reported, and the vocoder still counts as
    // loaded. Only a bad rate list makes these cases return -1.
    EXPECT_EQ(l.ctx->vocoder_loaded, c.result == 0) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(l.ctx->vocoder->n_stages, c.stages) << c.what;
      // Four LSTM layers whatever the key says.
      EXPECT_NE(l.ctx->vocoder->get("dots.voc.dec_mi_layer.1.lstm.weight_hh_l3"), nullptr) << c.what;
    }
  }
  // A second vocoder replaces the first; a failed one leaves none.
  Dots l;
  open_dots(l, dir / "m.gguf");
  ASSERT_TRUE(vocoder(1).write(dir / "a.gguf"));
  ASSERT_TRUE(vocoder(3).write(dir / "b.gguf"));
  std::string err;
  ASSERT_EQ(set_side(dots_tts_set_vocoder_path, l.ctx, dir / "a.gguf", err), 0);
  ASSERT_EQ(set_side(dots_tts_set_vocoder_path, l.ctx, dir / "b.gguf", err), 0);
  // The two files differ in stage count, 1 and then 3, so the number tells which of them is in
  // place.
  EXPECT_EQ(l.ctx->vocoder->n_stages, 3u);
  EXPECT_EQ(l.ctx->vocoder_path, (dir / "b.gguf").string());
  EXPECT_EQ(set_side(dots_tts_set_vocoder_path, l.ctx, dir / "absent.gguf", err), -1);
  EXPECT_FALSE(l.ctx->vocoder_loaded);
  EXPECT_EQ(dots_tts_set_vocoder_path(l.ctx, nullptr), -1);
  EXPECT_EQ(dots_tts_set_vocoder_path(nullptr, "x"), -1);
}

TEST(DotsTts, SpeakerCases) {
  TempDir dir;
  ASSERT_TRUE(dots_model().write(dir / "m.gguf"));
  const std::string p = orvikasr::dots_tts::kSpeakerPrefix;
  struct Case {
    const char* what;
    // Suffix of the one tensor to remove, joined to the speaker prefix, or null to keep the file
    // whole.
    const char* dropped;
    int32_t result;
    const char* line;
  };
  const Case cases[] = {
      {"whole", nullptr, 0, "dots_tts: CAM++ speaker encoder loaded ("},
      {"no dense layer", ".xvector.dense.linear.weight", -1, "dots_tts: CAM++ bind failed (missing core tensors)\n"},
      {"no head", ".head.conv1.weight", -1, "dots_tts: CAM++ bind failed (missing core tensors)\n"},
      {"no first dense block layer", ".xvector.block1.tdnnd1.linear1.weight", -1, "CAM++ bind failed"},
  };
  for (const Case& c : cases) {
    GgufModel s = speaker();
    if (c.dropped != nullptr) s.drop_tensor(p + c.dropped);
    ASSERT_TRUE(s.write(dir / "s.gguf"));
    Dots l;
    open_dots(l, dir / "m.gguf");
    ASSERT_NE(l.ctx, nullptr);
    std::string err;
    EXPECT_EQ(set_side(dots_tts_set_speaker_path, l.ctx, dir / "s.gguf", err), c.result) << c.what << "\n" << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << c.what << "\n" << err;
    EXPECT_EQ(l.ctx->speaker_loaded, c.result == 0) << c.what;
    ASSERT_NE(l.ctx->speaker, nullptr) << "the weights stay until free: " << c.what;
    if (c.result == 0) {
      // The indices are block, layer and tensor, all from zero: [2][15][14] is block 3, layer 16,
      // the last of 15 tensors, which is linear2.bias. Its neighbour in layer 15 is not in the
      // file and stays null without failing the load.
      EXPECT_NE(l.ctx->speaker->cam.dense[2][15][14], nullptr);
      EXPECT_EQ(l.ctx->speaker->cam.dense[2][14][14], nullptr);
    }
  }
  const std::vector<std::string> names = orvikasr::core_campplus::tensor_names(p);
  EXPECT_EQ(names.front(), p + ".head.conv1.weight");
  EXPECT_EQ(names.back(), p + ".xvector.block3.tdnnd16.cam_layer.linear2.bias");
  // The three dense blocks have 12, 24 and 16 layers, so 52 layers of 15 tensors give 780. With 10
  // + 72 + 24 + 7 for the rest, the list holds 893 names.
  EXPECT_EQ(names.size(), 10u + 4 * 18 + 4 * 6 + 7 + (12 + 24 + 16) * 15);
  Dots l;
  open_dots(l, dir / "m.gguf");
  std::string err;
  EXPECT_EQ(set_side(dots_tts_set_speaker_path, l.ctx, dir / "absent.gguf", err), -1);
  EXPECT_NE(err.find("dots_tts: failed to load speaker encoder "), std::string::npos) << err;
}

TEST(DotsTts, TheSessionOpensItAndFindsBothSideFiles) {
  TempDir dir;
  ASSERT_TRUE(dots_model().write(dir / "m.gguf"));
  // Both side files are found by their names in the model's own directory; no path is passed to
  // the session. Renaming either one here would leave its loaded flag false.
  ASSERT_TRUE(vocoder(2).write(dir / "dots-tts-vocoder.gguf"));
  ASSERT_TRUE(speaker().write(dir / "dots-tts-spk-f16.gguf"));
  for (const char* name : {"dots", "dots-tts", "dots_tts", "dots.tts"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    EXPECT_STREQ(orvikasr_session_backend(s), "dots-tts");
    auto* c = static_cast<dots_tts_context*>(s->ctx(orvikasr::family::Slot::dots_tts));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->vocoder_loaded) << err;
    EXPECT_TRUE(c->speaker_loaded) << err;
    // The parameter stays 0 as the session passed it. The replacement by 42 shows in the
    // generator, not in this field.
    EXPECT_EQ(c->params.seed, 0);
    // A copy, not a reference, since the codec call below must be compared with the path as it was
    // before.
    const std::string vocoder_path = c->vocoder_path;
    orvikasr_session_set_codec_path(s, (dir / "m.gguf").string().c_str());
    EXPECT_EQ(c->vocoder_path, vocoder_path) << "the codec call does not reach this family";
    orvikasr_session_close(s);
  }
  // A speaker file that fails its check does not fail the open.
  GgufModel bad = speaker();
  bad.drop_tensor(std::string(orvikasr::dots_tts::kSpeakerPrefix) + ".xvector.dense.linear.weight");
  // Overwrites the good speaker file under the same name and leaves the vocoder in place, so the
  // session finds both files again and only the speaker check fails.
  ASSERT_TRUE(bad.write(dir / "dots-tts-spk-f16.gguf"));
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), "dots", 1);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr);
  orvikasr_session_close(s);
}

}  // namespace omnivoice_dots_test
