// The HTDemucs loader: defaults, the gate truth table (as pure rules and,
// in a process of its own, the record an init writes through a stand-in
// accelerator), optional tensors, the window and the session route.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "key_sweep.hpp"
#include "engine/kit/standin_backend.hpp"
#include "families/htdemucs/htdemucs.h"
#include "families/htdemucs/htdemucs_context.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace demucs_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
namespace hd = orvikasr::htdemucs;

// A model small enough to write once per case, yet with tensors in each stack the loader binds.
// The time stacks and the transformer are partly filled on purpose: tdecoder has one layer against
// a depth of 2, and layer 2 of the transformer has no tensor, so tests can tell slots made from
// the keys from tensors found in the file.
GgufModel small_model() {
  GgufModel m("htdemucs");
  m.set_u32("htdemucs.depth", 2).set_u32("htdemucs.nfft", 16).set_u32("htdemucs.t_layers", 3);
  m.set_u32("htdemucs.dconv_depth", 2);
  for (int i = 0; i < 2; ++i) {
    const std::string e = "encoder." + std::to_string(i);
    m.add_tensor(e + ".conv.weight", {2, 2, 4, 4}).add_tensor(e + ".conv.bias", {4});
    m.add_tensor(e + ".rewrite.weight", {1, 4, 8}).add_tensor(e + ".norm1.weight", {4});
    // Inner layer 0 gets a weight but no scale, and inner layer 1 a scale but no weight, so a test
    // can see that absent parts stay null slot by slot.
    m.add_tensor(e + ".dconv.layers.0.0.weight", {3, 4, 2}).add_tensor(e + ".dconv.layers.1.6.scale", {4});
    const std::string d = "decoder." + std::to_string(i);
    m.add_tensor(d + ".conv_tr.weight", {4, 4, 4}).add_tensor(d + ".rewrite.weight", {1, 4, 8});
  }
  m.add_tensor("tencoder.0.conv.weight", {8, 2, 4}).add_tensor("tencoder.1.conv.weight", {8, 4, 4});
  m.add_tensor("tdecoder.0.conv_tr.weight", {8, 4, 4});
  m.add_tensor("crosstransformer.norm_in.weight", {8});
  m.add_tensor("crosstransformer.layers.0.self_attn.in_proj_weight", {8, 24});
  m.add_tensor("crosstransformer.layers.1.cross_attn.in_proj_weight", {8, 24});
  m.add_tensor("crosstransformer.layers_t.1.norm3.weight", {8});
  return m;
}

// Opens with the CPU unless the caller asks otherwise. The context belongs to the caller, who must
// pass it to htdemucs_free; a refused file gives null.
htdemucs_context* open_demucs(const std::filesystem::path& p, bool use_gpu = false) {
  htdemucs_params params = htdemucs_default_params();
  params.use_gpu = use_gpu;
  return htdemucs_init_from_file(p.string().c_str(), params);
}

// Checks the switch rules without touching the environment or a device: the strings stand for the
// three variables, null meaning unset, and real_gpu says whether an accelerator was found.
TEST(HtdemucsGates, TruthTable) {
  struct Case {
    bool use_gpu;
    const char* gpu;
    const char* fused;
    const char* ggml;
    bool real_gpu;
    bool want, graph, fused_out, gpu_out;
  };
  // How the columns combine: a non-empty gpu string overrides use_gpu, and a non-empty ggml string
  // decides graph. Without ggml, graph comes on when a wanted GPU is present or when fused is
  // asked for, as in the row with fused "1" on the CPU. Turning graph off also turns fused and gpu
  // off, so ggml "0" clears the three outputs even though want stays true.
  const Case cases[] = {
      {false, nullptr, nullptr, nullptr, false, false, false, false, false},
      {true, nullptr, nullptr, nullptr, true, true, true, true, true},
      {true, nullptr, "0", nullptr, true, true, true, false, true},
      {true, nullptr, nullptr, "0", true, true, false, false, false},
      {false, nullptr, nullptr, "1", false, false, true, false, false},
      {false, nullptr, "1", nullptr, false, false, true, true, false},
      {false, "1", nullptr, nullptr, true, true, true, true, true},
      {true, "0", nullptr, nullptr, true, false, false, false, false},
      {true, "", nullptr, nullptr, true, true, true, true, true},  // empty counts as unset
      {false, "", "", "", false, false, false, false, false},
      {true, nullptr, nullptr, nullptr, false, true, false, false, false},  // asked, none present
      {true, "7", "x", nullptr, true, true, true, false, true},            // "x" reads as 0
  };
  for (const Case& c : cases) {
    hd::GateInputs in{c.use_gpu, c.gpu, c.fused, c.ggml};
    const std::string label = std::string("use_gpu=") + (c.use_gpu ? "1" : "0") + " gpu=" + (c.gpu ? c.gpu : "-") +
                              " fused=" + (c.fused ? c.fused : "-") + " ggml=" + (c.ggml ? c.ggml : "-") +
                              " real=" + (c.real_gpu ? "1" : "0");
    // want_gpu is what was asked for, before any device is looked at; it stays true in the row
    // where no GPU is present, while the resolved gpu gate is false.
    EXPECT_EQ(hd::want_gpu(in), c.want) << label;
    const hd::Gates g = hd::resolve_gates(in, c.real_gpu);
    EXPECT_TRUE(g.set);
    EXPECT_EQ(g.graph, c.graph) << label;
    EXPECT_EQ(g.fused, c.fused_out) << label;
    EXPECT_EQ(g.gpu, c.gpu_out) << label;
  }
}

// standin_source takes no argument, so it reaches the device through this pointer. It must point
// at a live device before an init asks for a backend, and that device must outlive the context.
orvikasr_testkit::StandinDevice* g_device = nullptr;
ggml_backend_t standin_source() { return g_device->make_backend(); }

// The record an init writes, with a stand-in accelerator as the GPU: in a
// process of its own, since the record and the switches are process-wide.
TEST(HtdemucsGatesDeathTest, InitWritesTheRecordAndPicksTheBackend) {
  // The threadsafe style runs the test binary again for each child, which repeats this test from
  // its start. The code above the loop must therefore be repeatable, and each child writes its own
  // model file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ASSERT_TRUE(small_model().write(dir / "m.gguf"));
  struct Case {
    bool use_gpu;
    const char* fused;
    const char* ggml;
    bool graph, fused_out, gpu_out;
  };
  // These rows put the truth table through a real init with a device on offer. The fourth one,
  // ggml "1" without use_gpu, must build the graph and still stay on the CPU.
  const Case cases[] = {
      {true, nullptr, nullptr, true, true, true},
      {true, "0", nullptr, true, false, true},
      {true, nullptr, "0", false, false, false},
      {false, nullptr, "1", true, false, false},
      {false, nullptr, nullptr, false, false, false},
  };
  for (const Case& c : cases) {
    // The switches are set inside the statement so that they change the child alone. A failed
    // expectation in a child would not reach the parent, so the checks are folded into one exit
    // code, 0 for a match. The gates and on_gpu are compared before the context is freed, and the
    // empty pattern accepts whatever the child prints.
    EXPECT_EXIT(
        {
          unsetenv("ORVIKASR_HTDEMUCS_GPU");
          if (c.fused) setenv("ORVIKASR_HTDEMUCS_FUSED", c.fused, 1); else unsetenv("ORVIKASR_HTDEMUCS_FUSED");
          if (c.ggml) setenv("ORVIKASR_HTDEMUCS_GGML", c.ggml, 1); else unsetenv("ORVIKASR_HTDEMUCS_GGML");
          orvikasr_testkit::StandinDevice dev;
          g_device = &dev;
          hd::set_gpu_source(standin_source);
          htdemucs_context* ctx = open_demucs(dir / "m.gguf", c.use_gpu);
          const hd::Gates g = hd::last_gates();
          const bool ok = ctx != nullptr && g.set && g.graph == c.graph && g.fused == c.fused_out &&
                          g.gpu == c.gpu_out && ctx->on_gpu == c.gpu_out;
          htdemucs_free(ctx);
          hd::set_gpu_source(nullptr);
          std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "use_gpu=" << c.use_gpu << " fused=" << (c.fused ? c.fused : "-") << " ggml=" << (c.ggml ? c.ggml : "-");
  }
}

// With no htdemucs keys in the file, the sizes come from the defaults: the window takes nfft
// (4096) and the transformer gets 5 layers of slots, though the file holds a single encoder
// tensor. bound_layers counts what was found, hence 1 and not the depth of 4.
TEST(Htdemucs, FileWithoutKeysLoadsTheDefaults) {
  TempDir dir;
  GgufModel m("htdemucs");
  m.add_tensor("encoder.0.conv.weight", {2, 2, 4, 4});
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  testing::internal::CaptureStderr();
  htdemucs_context* ctx = open_demucs(dir / "m.gguf");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr) << err;
  EXPECT_NE(err.find("htdemucs: loaded hparams: depth=4, channels=48, nfft=4096, samplerate=44100, segment=7.8, "
                     "t_layers=5\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(ctx->window.size(), 4096u);
  EXPECT_EQ(ctx->layers.size(), 5u);
  EXPECT_FALSE(ctx->layers[0].cross);
  EXPECT_TRUE(ctx->layers[1].cross);
  // A self-attention layer has 16 tensor slots and a cross-attention layer 18, so code that walks
  // the slots must use the size of the layer at hand.
  EXPECT_EQ(ctx->layers[0].t.size(), 16u);
  EXPECT_EQ(ctx->layers[1].t.size(), 18u);
  EXPECT_TRUE(ctx->encoder[0].freq);
  EXPECT_TRUE(ctx->encoder[0].empty);
  EXPECT_EQ(ctx->bound_layers, 1);
  htdemucs_free(ctx);
}

// A flag key is an unsigned integer: any value but 0 turns it on.
TEST(Htdemucs, AFlagIsOnForEveryValueButZero) {
  struct Case {
    uint32_t value;
    bool on;
  };
  // The value 2 catches a reader that compares with 1, and the largest 32-bit value one that
  // narrows or goes through a signed range check.
  const Case cases[] = {{0, false}, {1, true}, {2, true}, {255, true}, {0xFFFFFFFFu, true}};
  for (const char* key : {"htdemucs.cac", "htdemucs.has_rewrite", "htdemucs.has_freq_emb"}) {
    for (const Case& k : cases) {
      TempDir dir;
      GgufModel m = small_model();
      m.set_u32(key, k.value);
      ASSERT_TRUE(m.write(dir / "m.gguf"));
      testing::internal::CaptureStderr();
      htdemucs_context* ctx = open_demucs(dir / "m.gguf");
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_NE(ctx, nullptr) << key << " = " << k.value << "\n" << err;
      // The last branch takes whatever key is not named before it, so a key added to the list
      // above needs a branch of its own here.
      const bool got = std::string(key) == "htdemucs.cac"           ? ctx->hp.cac
                       : std::string(key) == "htdemucs.has_rewrite" ? ctx->hp.has_rewrite
                                                                    : ctx->hp.has_freq_emb;
      EXPECT_EQ(got, k.on) << key << " = " << k.value;
      htdemucs_free(ctx);
    }
  }
}

TEST(Htdemucs, BindsTheStacksAndStopsTheTimeStacksAtAGap) {
  TempDir dir;
  GgufModel m = small_model();
  m.set_u32("htdemucs.n_sources", 2);
  m.add_tensor("tencoder.3.conv.weight", {8, 4, 4});  // after the gap at 2: not bound
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  testing::internal::CaptureStderr();
  htdemucs_context* ctx = open_demucs(dir / "m.gguf");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr) << err;
  // The 7 is the sum over the four convolution stacks: 2 encoder, 2 decoder, 2 tencoder and 1
  // tdecoder. A tencoder.3 bound past the gap would make it 8 and the tenc count 3.
  EXPECT_NE(err.find("htdemucs: bound 7 enc/dec layers, 2 tenc, 1 tdec, 3 transformer layers\n"), std::string::npos)
      << err;
  // This line holds with the ORVIKASR_HTDEMUCS switches unset, since open_demucs asks for no GPU
  // and nothing else turns the graph on.
  EXPECT_NE(err.find("htdemucs: gates graph=0 fused=0 gpu=0 (real_gpu_present=0)\n"), std::string::npos) << err;
  ASSERT_EQ(ctx->tencoder.size(), 2u);
  EXPECT_FALSE(ctx->tencoder[0].freq);
  // The last mark goes by the layers present in the stack: index 0 is last in tdecoder, which
  // holds one layer, but not in decoder, which holds two.
  EXPECT_TRUE(ctx->tdecoder[0].last);
  EXPECT_FALSE(ctx->decoder[0].last);
  EXPECT_TRUE(ctx->decoder[1].last);
  EXPECT_FALSE(ctx->decoder[0].freq);  // a 3-D conv_tr is the time form
  EXPECT_TRUE(ctx->encoder[1].freq);
  EXPECT_FALSE(ctx->encoder[1].empty);
  EXPECT_TRUE(ctx->encoder[1].has_norm);
  ASSERT_EQ(ctx->encoder[1].dconv.size(), 2u);
  // Slot 0 is the weight of the first convolution and slot 8 the scale. Slot positions are fixed,
  // so a missing tensor leaves a null in its place and does not shift the ones after it.
  EXPECT_NE(ctx->encoder[1].dconv[0].t[0], nullptr);
  EXPECT_EQ(ctx->encoder[1].dconv[0].t[8], nullptr);
  EXPECT_NE(ctx->encoder[1].dconv[1].t[8], nullptr);
  EXPECT_TRUE(ctx->decoder[0].dconv.empty());
  EXPECT_NE(ctx->layers[0].t[0], nullptr);     // self-attention in_proj of layer 0
  EXPECT_NE(ctx->layers[1].t[0], nullptr);     // cross-attention in_proj of layer 1
  EXPECT_NE(ctx->layers_t[1].t[8], nullptr);   // norm3 of the time stream's cross layer
  // Slot 9 holds crosstransformer.norm_in.weight, the one tensor of the model outside the numbered
  // layers; the other global tensors are absent, as slot 0 shows.
  EXPECT_NE(ctx->globals[9], nullptr);
  EXPECT_EQ(ctx->globals[0], nullptr);
  // n_sources is 2 here, yet the list keeps its four default names: the count key does not shorten
  // it.
  EXPECT_EQ(ctx->sources, (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
  ASSERT_EQ(ctx->window.size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    // A periodic Hann window, divided by 16 and not by 15: entry 0 is 0, entry 4 is 0.5 and entry
    // 8 is exactly 1. The symmetric form would fail this from the second entry on.
    EXPECT_NEAR(ctx->window[i], 0.5 * (1.0 - std::cos(2.0 * M_PI * static_cast<double>(i) / 16.0)), 1e-6) << i;
  }
  htdemucs_free(ctx);
}

TEST(Htdemucs, ParityChoosesTheSelfAttentionLayers) {
  struct Case {
    uint32_t parity;
    std::vector<bool> cross;
  };
  // Layer k is self-attention when k % 2 equals the parity. Parity 0 gives self, cross, self;
  // parity 1 the reverse; parity 2 matches no remainder, so each layer becomes cross-attention and
  // the file still loads.
  const Case cases[] = {{0, {false, true, false}}, {1, {true, false, true}}, {2, {true, true, true}}};
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = small_model();
    m.set_u32("htdemucs.t_classic_parity", c.parity);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    testing::internal::CaptureStderr();
    htdemucs_context* ctx = open_demucs(dir / "m.gguf");
    testing::internal::GetCapturedStderr();
    ASSERT_NE(ctx, nullptr);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(ctx->layers[k].cross, c.cross[k]) << c.parity << " " << k;
      EXPECT_EQ(ctx->layers_t[k].cross, c.cross[k]) << c.parity << " " << k;
    }
    htdemucs_free(ctx);
  }
}

// Three refusals reached in different ways: a path that does not exist, a file that exists but is
// not GGUF, and a null path. Each must return null, and freeing null must do nothing.
TEST(Htdemucs, RefusesMissingAndBrokenFiles) {
  TempDir dir;
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_demucs(dir / "none.gguf"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("htdemucs: failed to open"), std::string::npos) << err;
  {
    std::FILE* f = std::fopen((dir / "junk.gguf").string().c_str(), "wb");
    std::fputs("not a model", f);
    std::fclose(f);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_demucs(dir / "junk.gguf"), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(htdemucs_init_from_file(nullptr, htdemucs_default_params()), nullptr);
  htdemucs_free(nullptr);
}

// A stored 0 must be kept and not replaced by the default of 5. The file still carries
// crosstransformer.layers tensors, which must not create layers by themselves.
TEST(Htdemucs, TransformerLayersZeroLeavesBothStreamsEmpty) {
  TempDir dir;
  GgufModel m = small_model();
  m.set_u32("htdemucs.t_layers", 0);
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  testing::internal::CaptureStderr();
  htdemucs_context* ctx = open_demucs(dir / "m.gguf");
  testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(ctx->layers.empty());
  EXPECT_TRUE(ctx->layers_t.empty());
  htdemucs_free(ctx);
}

TEST(Htdemucs, ResultFreeSkipsNullEntries) {
  htdemucs_result_free(nullptr);
  auto* r = new htdemucs_result;
  r->n_stems = 3;
  // The allocation forms matter: the record comes from new and its arrays from new[], so the free
  // function has to pair each with the matching delete. The null sits between two real stems, so a
  // loop that stops at the first null would leak the third.
  r->stems = new float*[3];
  r->stems[0] = new float[4];
  r->stems[1] = nullptr;
  r->stems[2] = new float[2];
  r->lengths = new int32_t[3];
  htdemucs_result_free(r);  // the address sanitizer sees any leak or mismatch
  // No stems and no arrays: the free function must cope with null stems and lengths.
  auto* empty = new htdemucs_result{0, nullptr, nullptr};
  htdemucs_result_free(empty);
}

// Both names must lead to this loader through the public session call, and a missing file must
// come back as a null session.
TEST(HtdemucsSession, OpensAndClosesUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(small_model().write(dir / "m.gguf"));
  for (const char* name : {"htdemucs", "demucs"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "none.gguf").string().c_str(), "htdemucs", 1), nullptr);
  testing::internal::GetCapturedStderr();
}

// The outcome of each edit is not compared with anything; the test fails when an edited file
// cannot be written or when opening it brings the process down.
TEST(HtDemucsSweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(small_model(), "htdemucs", dir.path());
}

// Rows here hold at most 8 values, fewer than the 32 of a Q8_0 block, so F16 is the one retype
// that can apply. With nothing required, a null session is accepted for each edit.
TEST(HtDemucsSweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  music_reference::tensor_sweep_opens_or_refuses(small_model(), "htdemucs", dir.path(),
                                                 {});  // every tensor is optional
}

}  // namespace demucs_tests
