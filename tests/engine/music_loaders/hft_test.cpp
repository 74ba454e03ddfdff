// The hFT-Transformer loader: the three hyper-parameter checks, the probe
// and the load it leads to (plain on an accelerator that passes, repacking
// on the CPU), the repacking predicate, binding order, the filterbank and
// the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "key_sweep.hpp"
#include "engine/kit/standin_backend.hpp"
#include "families/hft_transformer/hft_transformer.h"
#include "families/hft_transformer/hft_transformer_context.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace hft_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

void pair(GgufModel& m, const std::string& p) { m.add_tensor(p + ".weight", {8, 8}).add_tensor(p + ".bias", {8}); }
void attention(GgufModel& m, const std::string& p) {
  for (const char* k : {".q", ".k", ".v", ".o"}) pair(m, p + k);
}
void tail(GgufModel& m, const std::string& p) {
  pair(m, p + ".ff1");
  pair(m, p + ".ff2");
  m.add_tensor(p + ".ln.weight", {8}).add_tensor(p + ".ln.bias", {8});
}

GgufModel hft_model() {
  GgufModel m("hft-transformer");
  m.set_u32("hft.n_fft", 16).set_u32("hft.n_mels", 4).set_u32("hft.hidden", 8).set_u32("hft.n_heads", 2);
  m.set_u32("hft.enc_layers", 1).set_u32("hft.dec_freq_layers", 2).set_u32("hft.dec_time_layers", 1);
  pair(m, "hft.encoder.front");
  for (const char* p : {"hft.encoder.pos_freq", "hft.decoder.pos_freq", "hft.decoder.pos_time"}) m.add_tensor(p, {8, 4});
  attention(m, "hft.enc.0.attn");
  tail(m, "hft.enc.0");
  attention(m, "hft.decfreq.0.xattn");
  tail(m, "hft.decfreq.0");
  attention(m, "hft.decfreq.1.attn");
  attention(m, "hft.decfreq.1.xattn");
  tail(m, "hft.decfreq.1");
  attention(m, "hft.dectime.0.attn");
  tail(m, "hft.dectime.0");
  for (const char* h : {"hft.head.onset", "hft.head.offset", "hft.head.mpe", "hft.head.velocity"}) pair(m, h);
  m.add_tensor("hft.mel_fb", {9, 4});
  return m;
}

struct Loaded {
  hft_transformer_context* ctx = nullptr;
  std::string err;
};

Loaded load_hft(const GgufModel& m, const TempDir& dir, bool use_gpu = false) {
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  hft_transformer_params p = hft_transformer_default_params();
  p.use_gpu = use_gpu;
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = hft_transformer_init_from_file((dir / "m.gguf").string().c_str(), &p);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

TEST(Hft, RepackPredicate) {
  namespace hf = orvikasr::hft_transformer;
  const std::pair<const char*, bool> cases[] = {{"hft.enc.0.ff1.weight", true}, {"hft.enc.0.ln.weight", false},
                                                {"hft.decoder.pos_time", false}, {"hft.enc.0.ff1.bias", false},
                                                {".weight", true},              {"weight", false},
                                                {"hft.head.mpe.weight", true}};
  for (const auto& [n, want] : cases) EXPECT_EQ(hf::repack_candidate(n, nullptr), want) << n;
  EXPECT_FALSE(hf::repack_candidate(nullptr, nullptr));
}

TEST(Hft, LoadsOnTheCpuThroughTheRepackingLoad) {
  TempDir dir;
  Loaded l = load_hft(hft_model(), dir);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  EXPECT_TRUE(l.ctx->repack_load);
  EXPECT_FALSE(l.ctx->on_gpu);
  EXPECT_FALSE(l.ctx->dec_freq[0].has_self);
  EXPECT_EQ(l.ctx->dec_freq[0].attn[0].weight, nullptr);
  EXPECT_TRUE(l.ctx->dec_freq[1].has_self);
  EXPECT_NE(l.ctx->dec_freq[1].attn[3].bias, nullptr);
  EXPECT_NE(l.err.find("hft: loaded model (4 mels, 88 classes, hop 256, 1+2+1 layers, dim 8)\n"), std::string::npos)
      << l.err;
  ASSERT_EQ(l.ctx->window.size(), 16u);
  EXPECT_NEAR(l.ctx->window[8], 1.0f, 1e-7);
  hft_transformer_free(l.ctx);
}

orvikasr_testkit::StandinDevice* g_device = nullptr;
ggml_backend_t standin_source() { return g_device->make_backend(); }

TEST(Hft, AnAcceleratorThatPassesTheProbeLoadsPlain) {
  for (const size_t max_bytes : {SIZE_MAX, size_t{1024}}) {
    orvikasr_testkit::StandinOptions o;
    o.max_tensor_bytes = max_bytes;
    orvikasr_testkit::StandinDevice dev(o);
    g_device = &dev;
    orvikasr::hft_transformer::set_gpu_source(standin_source);
    TempDir dir;
    Loaded l = load_hft(hft_model(), dir, true);
    orvikasr::hft_transformer::set_gpu_source(nullptr);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_EQ(l.ctx->on_gpu, max_bytes == SIZE_MAX) << l.err;
    EXPECT_EQ(l.ctx->repack_load, max_bytes != SIZE_MAX);
    hft_transformer_free(l.ctx);
  }
}

// A filterbank or window stored in a type without a float conversion is
// named in the loader's own line and read as zeros; the load goes on.
TEST(Hft, AHostCopyOfAnIntegerTensorIsNamedAndZero) {
  struct Case {
    const char* tensor;
    std::vector<int64_t> shape;
  };
  const Case cases[] = {{"hft.mel_fb", {9, 4}}, {"hft.window", {16}}};
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = hft_model();
    if (m.tensor(k.tensor) == nullptr) m.add_tensor(k.tensor, k.shape);
    m.retype_tensor(k.tensor, GGML_TYPE_I32);
    Loaded l = load_hft(m, dir);
    ASSERT_NE(l.ctx, nullptr) << k.tensor << "\n" << l.err;
    EXPECT_NE(l.err.find("hft: no dequantiser for tensor type i32\n"), std::string::npos) << k.tensor << "\n" << l.err;
    const std::vector<float>& host = std::string(k.tensor) == "hft.mel_fb" ? l.ctx->mel_fb_host : l.ctx->window;
    ASSERT_EQ(host.size(), static_cast<size_t>(k.shape[0] * (k.shape.size() > 1 ? k.shape[1] : 1))) << k.tensor;
    for (float v : host) EXPECT_EQ(v, 0.0f) << k.tensor;
    hft_transformer_free(l.ctx);
  }
}

TEST(Hft, Refusals) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    const char* line;
    const char* absent;
  };
  const Case cases[] = {
      {"front end", [](GgufModel& m) { m.set_str("hft.front_end", "conv"); },
       "hft: GGUF declares front end 'conv'; this runtime implements the fused one\n", nullptr},
      {"taps", [](GgufModel& m) { m.set_u32("hft.n_margin", 16); }, "hft: front_taps 65 does not match 2*n_margin+1 = 33\n",
       nullptr},
      {"heads", [](GgufModel& m) { m.set_u32("hft.hidden", 250).set_u32("hft.n_heads", 4); },
       "hft: hidden 250 is not divisible by n_heads 4\n", nullptr},
      {"no heads", [](GgufModel& m) { m.set_u32("hft.n_heads", 0); }, "hft: hidden 8 is not divisible by n_heads 0\n",
       nullptr},
      {"second decoder self attention", [](GgufModel& m) { m.drop_tensor("hft.decfreq.1.attn.q.weight"); },
       "'hft.decfreq.1.attn.q.weight'", "hft.dectime"},
      {"encoder norm", [](GgufModel& m) { m.drop_tensor("hft.enc.0.ln.bias").drop_tensor("hft.head.mpe.bias"); },
       "'hft.enc.0.ln.bias'", "hft.head.mpe"},
      {"filterbank", [](GgufModel& m) { m.drop_tensor("hft.mel_fb"); },
       "hft: GGUF has no hft.mel_fb — reconvert with models/convert-hft-transformer-to-gguf\n", nullptr},
      {"filterbank size", [](GgufModel& m) { m.reshape_tensor("hft.mel_fb", {35}); }, "hft: mel_fb is 35 floats, expected 36\n",
       nullptr},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = hft_model();
    c.edit(m);
    Loaded l = load_hft(m, dir);
    EXPECT_EQ(l.ctx, nullptr) << c.what;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    if (c.absent) {
      EXPECT_EQ(l.err.find(c.absent), std::string::npos) << c.what << "\n" << l.err;
    }
    hft_transformer_free(l.ctx);
  }
  TempDir dir;
  GgufModel zero = hft_model();
  zero.set_u32("hft.n_heads", 0).set_u32("hft.hidden", 0);
  Loaded l = load_hft(zero, dir);
  EXPECT_EQ(l.err.find("not divisible"), std::string::npos) << l.err;  // hidden 0 passes the check
  hft_transformer_free(l.ctx);
}

TEST(HftSession, OpensAndClosesUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(hft_model().write(dir / "m.gguf"));
  for (const char* name : {"hft-transformer", "hft_transformer"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
}

TEST(HftSweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(hft_model(), "hft-transformer", dir.path());
}

TEST(HftSweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  music_reference::tensor_sweep_opens_or_refuses(hft_model(), "hft-transformer", dir.path(),
                                                 music_reference::all_tensors(hft_model()));
}

}  // namespace hft_tests
