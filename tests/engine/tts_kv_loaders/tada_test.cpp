// TADA and its codec: reported tensors, the two caches and their types, the
// batch-of-two table with the F16 copies against numpy, the Vulkan rule on a
// stand-in device, the codec's reciprocal Snake parameters and kernel
// matrices (quantised ones through to-float, against numpy), the codec
// setter and the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/standin_backend.hpp"
#include "engine/tts_kv_loaders/kv_models.hpp"
#include "engine/tts_kv_loaders/kv_test_kit.hpp"
#include "families/tada/tada_tables.h"
#include "ggml-backend.h"
#include "orvikasr.h"
#include "session.h"
#include "testkit/testkit.hpp"

namespace tada_test {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using tts_kv_kit::EnvGuard;
using tts_kv_kit::q;
using tts_kv_kit::read_file;
using tts_kv_kit::reference;
using tts_kv_kit::StandinGuard;

// Writes raw native floats with no header or count, so the reader must learn the shape elsewhere.
// The kernel test passes it in the reference command: "tconv 4 8 32" goes with 1024 floats, or
// 4096 bytes.
void write_floats(const fs::path& p, const std::vector<float>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

using tts_kv_models::tada_model;

// Owns one context and the text its load printed. The destructor calls tada_free even when the
// load failed and ctx is still null. Pass it by reference, as open_tada does: an implicit copy
// would free the same context twice.
struct Tada {
  tada_context* ctx = nullptr;
  std::string err;
  ~Tada() { tada_free(ctx); }
};

// Loads p into out and keeps what the loader wrote to stderr. gtest allows one stderr capture at a
// time, so the caller must not hold one open here. Use a fresh Tada for each call, since ctx is
// overwritten without being freed.
void open_tada(Tada& out, const fs::path& p, tada_context_params params = tada_context_default_params()) {
  testing::internal::CaptureStderr();
  out.ctx = tada_init_from_file(p.string().c_str(), &params);
  out.err = testing::internal::GetCapturedStderr();
}

// The small model lacks tensors that the loader calls required, and the load must still give a
// context while naming them on stderr.
TEST(Tada, LoadsWithReportedTensorsAndTwoCaches) {
  TempDir dir;
  ASSERT_TRUE(tada_model().write(dir / "m.gguf"));
  tada_context_params p = tada_context_default_params();
  p.seed = 0;
  Tada l;
  open_tada(l, dir / "m.gguf", p);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  const tada_context& c = *l.ctx;
  EXPECT_NE(l.err.find("tada: required tensor 'tada.acoustic_proj.weight' not found in GGUF\n"), std::string::npos);
  EXPECT_NE(l.err.find("tada: required tensor 'talker.blk.0.attn_k.weight' not found in GGUF\n"), std::string::npos);
  EXPECT_EQ(c.g.output, c.g.token_embd);
  EXPECT_EQ(c.seed, 42);
  // Seed 0 becomes 42, and the generator must be in the state that seed gives. The context is
  // const and a draw advances the engine, so the draw is made on a copy.
  std::mt19937 want(42u);
  std::mt19937 got = c.rng;
  EXPECT_EQ(got(), want());
  EXPECT_EQ(c.kv_capacity, 1024);
  EXPECT_STREQ(c.kv_neg.k->name, "kv_neg_k");
  EXPECT_STREQ(c.kv_neg.v->name, "kv_neg_v");
  EXPECT_EQ(c.kv.k->ne[1], 1024);
  EXPECT_EQ(c.compute.size(), 16777216u);
  EXPECT_NE(l.err.find("tada: backend=CPU (CPU)\n"), std::string::npos) << l.err;
  EXPECT_NE(l.err.find("tada: loaded OK, KV cache for 1024 tokens\n"), std::string::npos);
  EXPECT_TRUE(c.fm_batched_cfg);
  // A longer request raises the capacity: 2000 tokens give 2256 positions, 256 more than asked,
  // where the first load got 1024. Reading it off kv_neg shows that the second cache grows too.
  p.max_tokens = 2000;
  Tada big;
  open_tada(big, dir / "m.gguf", p);
  ASSERT_NE(big.ctx, nullptr);
  EXPECT_EQ(big.ctx->kv_neg.k->ne[1], 2256);
}

// ORVIKASR_KV_QUANT sets the type of the keys, and of the values too unless ORVIKASR_KV_QUANT_V
// names another. Q4_0 alone gives Q4_0 for both, q8_0 with f16 splits them, and bf16 is refused
// with a message and leaves both at F16.
TEST(Tada, CacheTypesFromTheSwitches) {
  TempDir dir;
  ASSERT_TRUE(tada_model().write(dir / "m.gguf"));
  struct Case {
    const char* quant;
    const char* quant_v;
    ggml_type k, v;
    const char* line;
  };
  const Case cases[] = {
      {"q8_0", "f16", GGML_TYPE_Q8_0, GGML_TYPE_F16, ""},
      {"Q4_0", nullptr, GGML_TYPE_Q4_0, GGML_TYPE_Q4_0, ""},
      {"bf16", nullptr, GGML_TYPE_F16, GGML_TYPE_F16, "is not a supported KV cache type"},
  };
  for (const Case& c : cases) {
    EnvGuard kq("ORVIKASR_KV_QUANT", c.quant);
    // A null quant_v has to leave the variable unset, as that is the case where the values follow
    // the keys. It is cleared right after the load because the ASSERT below returns on failure and
    // would leave it set for later tests.
    if (c.quant_v != nullptr) setenv("ORVIKASR_KV_QUANT_V", c.quant_v, 1);
    Tada l;
    open_tada(l, dir / "m.gguf");
    unsetenv("ORVIKASR_KV_QUANT_V");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    for (const auto* kv : {&l.ctx->kv, &l.ctx->kv_neg}) {
      EXPECT_EQ(kv->k->type, c.k) << c.quant;
      EXPECT_EQ(kv->v->type, c.v) << c.quant;
    }
    EXPECT_NE(l.err.find(c.line), std::string::npos) << l.err;
  }
}

// Two decisions per row. Batching is on by default; "no", "0" and "N" turn it off, while "false"
// does not. The F16 copies are made when three things hold together: batching is on, the GPU is
// used and the weights are Q8_0. Weights that are F16 already give batching without copies.
TEST(Tada, BatchOfTwoTable) {
  struct Case {
    const char* value;
    bool gpu;
    ggml_type fm_type;
    bool batched;
    bool copies;
  };
  const Case cases[] = {
      {nullptr, false, GGML_TYPE_Q8_0, true, false}, {"no", false, GGML_TYPE_F16, false, false},
      {"0", true, GGML_TYPE_Q8_0, false, false},     {nullptr, true, GGML_TYPE_F16, true, false},
      {nullptr, true, GGML_TYPE_Q8_0, true, true},   {"yes", true, GGML_TYPE_Q8_0, true, true},
      {"false", true, GGML_TYPE_Q8_0, true, true},   {"N", true, GGML_TYPE_F16, false, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(tada_model(c.fm_type).write(dir / "m.gguf"));
    // The device is there in the CPU rows too, so what prevents the copies in them is use_gpu
    // being false, not the lack of a GPU. Declared before l, it outlives the context.
    StandinGuard dev("CUDA0");
    if (c.value != nullptr) setenv("ORVIKASR_TADA_FM_B2", c.value, 1);
    tada_context_params p = tada_context_default_params();
    p.use_gpu = c.gpu;
    Tada l;
    open_tada(l, dir / "m.gguf", p);
    unsetenv("ORVIKASR_TADA_FM_B2");
    const std::string what =
        std::string(c.value ? c.value : "unset") + (c.gpu ? " gpu " : " cpu ") + ggml_type_name(c.fm_type);
    ASSERT_NE(l.ctx, nullptr) << what << l.err;
    EXPECT_EQ(l.ctx->fm_batched_cfg, c.batched) << what;
    EXPECT_EQ(l.ctx->fm16_done, c.copies) << what;
    if (c.copies) {
      EXPECT_NE(l.ctx->fm16.noisy_proj, l.ctx->fm.noisy_proj);
      EXPECT_EQ(l.ctx->fm16.noisy_proj->type, GGML_TYPE_F16);
      EXPECT_EQ(l.ctx->fm16.blocks[0].norm, l.ctx->fm.blocks[0].norm);  // norms are never copied
      EXPECT_NE(l.err.find("tada: FM B=2 on GPU - dequantized 2 FM matmul weights to F16"), std::string::npos);
    }
  }
}

TEST(Tada, TheF16CopiesMatchNumpysDequantisation) {
  TempDir dir;
  GgufModel m = tada_model(GGML_TYPE_Q8_0);
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  StandinGuard dev("CUDA0");
  tada_context_params p = tada_context_default_params();
  p.use_gpu = true;
  Tada l;
  open_tada(l, dir / "m.gguf", p);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  ASSERT_TRUE(l.ctx->fm16_done);
  const ggml_tensor* src = l.ctx->fm.noisy_proj;
  // Sized in bytes, not elements: a Q8_0 block packs 32 values into 34 bytes, a two-byte scale and
  // 32 one-byte integers.
  std::vector<uint8_t> raw(ggml_nbytes(src));
  ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
  {
    // The inner block closes the stream, and so flushes it, before the reference command reads
    // q.bin.
    std::ofstream f(dir / "q.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  }
  ASSERT_TRUE(reference("dequant_q8_0 " + std::to_string(ggml_nelements(src)) + " " + q(dir / "q.bin") + " " +
                        q(dir / "d.bin")));
  const std::vector<float> want = read_file<float>(dir / "d.bin");
  const ggml_tensor* copy = l.ctx->fm16.noisy_proj;
  std::vector<ggml_fp16_t> half(static_cast<size_t>(ggml_nelements(copy)));
  ggml_backend_tensor_get(copy, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  ASSERT_EQ(half.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // The expected float makes the same trip through half precision as the copy, which allows an
    // exact comparison. 0.1f, for example, comes back as 0.0999755859375, so comparing with the
    // unrounded float would fail.
    EXPECT_EQ(ggml_fp16_to_fp32(half[i]), ggml_fp16_to_fp32(ggml_fp32_to_fp16(want[i]))) << i;
  }
}

// A Vulkan device is passed over for the CPU unless a variable asks for it.
// ORVIKASR_TADA_ALLOW_VULKAN=1 selects it with vulkan_native false, ORVIKASR_TADA_VULKAN_NATIVE=1
// selects it with both flags true, and the pair "yes" and "0" ends on the CPU. A Metal device is
// not affected.
TEST(Tada, VulkanRule) {
  TempDir dir;
  ASSERT_TRUE(tada_model().write(dir / "m.gguf"));
  struct Case {
    const char* device;
    const char* native;
    const char* allow;
    const char* backend;
    bool vulkan, vulkan_native;
  };
  const Case cases[] = {
      {"Vulkan0", nullptr, nullptr, "CPU", false, false}, {"Vulkan0", nullptr, "1", "Vulkan0", true, false},
      {"Vulkan0", "1", nullptr, "Vulkan0", true, true},   {"Vulkan0", "yes", "0", "CPU", false, false},
      {"Metal", nullptr, nullptr, "Metal", false, false},
  };
  for (const Case& c : cases) {
    StandinGuard dev(c.device);
    if (c.native != nullptr) setenv("ORVIKASR_TADA_VULKAN_NATIVE", c.native, 1);
    if (c.allow != nullptr) setenv("ORVIKASR_TADA_ALLOW_VULKAN", c.allow, 1);
    tada_context_params p = tada_context_default_params();
    p.use_gpu = true;
    Tada l;
    open_tada(l, dir / "m.gguf", p);
    unsetenv("ORVIKASR_TADA_VULKAN_NATIVE");
    unsetenv("ORVIKASR_TADA_ALLOW_VULKAN");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_STREQ(ggml_backend_name(l.ctx->frame.main), c.backend) << c.device;
    EXPECT_EQ(l.ctx->vulkan, c.vulkan);
    EXPECT_EQ(l.ctx->vulkan_native, c.vulkan_native);
    EXPECT_EQ(l.err.find("Falling back to CPU") != std::string::npos, std::string(c.backend) == "CPU") << l.err;
  }
}

// ------------------------------------------------------------------ codec

GgufModel codec_model(ggml_type up_type = GGML_TYPE_F32) {
  GgufModel m("tada_codec");
  m.set_u32("tada_codec.hidden_dim", 16).set_u32("tada_codec.num_attn_heads", 2).set_u32("tada_codec.wav_channels", 32);
  m.add_tensor("codec.proj.weight", {8, 16}).add_tensor("codec.attn.final_norm.weight", {16});
  // blk.5 is the last of the six attention layers in the load message. blk.6 lies past the end,
  // yet still counts among the nine tensors reported.
  m.add_tensor("codec.attn.blk.5.ffn_norm.bias", {16}).add_tensor("codec.attn.blk.6.ffn_norm.bias", {16});
  // Chosen for plain reciprocals: 0.5, 0 and -4 must turn into 2, 1e12 and -0.25. The zero is the
  // edge case, as a bare 1/0 would be infinite.
  m.add_tensor("codec.dac.1.block.0.alpha", {1, 4}, GGML_TYPE_F32, {0.5f, 0.0f, 2.0f, -4.0f});
  m.add_tensor("codec.dac.2.block.3.block.2.alpha", {1, 4}, GGML_TYPE_F16, {1.0f, 0.25f, 4.0f, 8.0f});
  // A quantised kernel needs whole blocks along its taps.
  if (up_type == GGML_TYPE_F32) {
    m.add_tensor("codec.dac.1.block.1.weight", {4, 8, 32}, up_type);
  } else {
    m.add_tensor("codec.dac.1.block.1.weight", {32, 2, 8}, up_type);
  }
  m.add_tensor("codec.dac.3.block.1.parametrizations.weight.original1", {5, 2, 32});
  m.add_tensor("codec.dac.6.bias", {1});
  return m;
}

tada_codec_context* open_codec(const fs::path& p, std::string& err) {
  testing::internal::CaptureStderr();
  tada_codec_context* c = tada_codec_init_from_file(p.string().c_str(), tada_codec_settings{2, 1}, nullptr, nullptr);
  err = testing::internal::GetCapturedStderr();
  return c;
}

TEST(TadaCodec, ReciprocalsKernelsAndBindings) {
  TempDir dir;
  GgufModel m = codec_model();
  ASSERT_TRUE(m.write(dir / "c.gguf"));
  std::string err;
  tada_codec_context* c = open_codec(dir / "c.gguf", err);
  ASSERT_NE(c, nullptr) << err;
  EXPECT_NE(err.find("tada-codec: 16d, 6 attn layers, 2 heads, strides [4,4,5,6]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("tada-codec: loaded OK (9 tensors)\n"), std::string::npos) << err;
  // head_dim is hidden_dim over the heads, 16 / 2 = 8, and widths[4] is wav_channels halved four
  // times, from 32 down to 2.
  EXPECT_EQ(c->head_dim, 8u);
  EXPECT_EQ(c->widths[4], 2u);
  EXPECT_NE(c->attn[5].ffn_norm_b, nullptr);
  ASSERT_NE(c->blocks[2].up.w, nullptr);
  EXPECT_STREQ(c->blocks[2].up.w->name, "codec.dac.3.block.1.parametrizations.weight.original1");
  EXPECT_NE(c->dac6.b, nullptr);
  ASSERT_EQ(c->recip.size(), 2u);
  // recip is keyed by the address of the alpha tensor, and its results are 32-bit floats even
  // where the alpha is F16. at() throws if an alpha has no entry.
  auto recip = [&](const ggml_tensor* a) {
    std::vector<float> v(4);
    ggml_backend_tensor_get(c->recip.at(a), v.data(), 0, 4 * sizeof(float));
    return v;
  };
  const std::vector<float> r1 = recip(c->blocks[0].alpha);
  EXPECT_FLOAT_EQ(r1[0], 2.0f);
  EXPECT_FLOAT_EQ(r1[1], 1e12f);
  EXPECT_FLOAT_EQ(r1[3], -0.25f);
  EXPECT_FLOAT_EQ(recip(c->blocks[1].units[1].alpha2)[1], 4.0f);
  // The kernels against numpy's re-layout.
  ASSERT_NE(c->kernel[0], nullptr);
  ASSERT_NE(c->kernel[2], nullptr);
  EXPECT_EQ(c->kernel[1], nullptr);
  write_floats(dir / "w.bin", m.values("codec.dac.1.block.1.weight"));
  ASSERT_TRUE(reference("tconv 4 8 32 " + q(dir / "w.bin") + " " + q(dir / "t.bin")));
  const std::vector<float> want = read_file<float>(dir / "t.bin");
  std::vector<float> got(want.size());
  ASSERT_EQ(ggml_nelements(c->kernel[0]), static_cast<int64_t>(want.size()));
  // The re-layout brings the last dimension, 32, to the front. It moves values without rounding
  // them, which is why the F32 result must match exactly.
  EXPECT_EQ(c->kernel[0]->ne[0], 32);
  ggml_backend_tensor_get(c->kernel[0], got.data(), 0, got.size() * sizeof(float));
  EXPECT_EQ(got, want);
  tada_codec_free(c);
  tada_codec_free(nullptr);
}

// A Q8_0 kernel has to be expanded to floats before its re-layout. The second half drops a
// required tensor and still expects a context; an absent file is what gives null.
TEST(TadaCodec, AQuantisedKernelIsConvertedNotAborted) {
  TempDir dir;
  GgufModel m = codec_model(GGML_TYPE_Q8_0);
  ASSERT_TRUE(m.write(dir / "c.gguf"));
  std::string err;
  tada_codec_context* c = open_codec(dir / "c.gguf", err);
  ASSERT_NE(c, nullptr) << err;
  ASSERT_NE(c->kernel[0], nullptr);
  write_floats(dir / "w.bin", m.values("codec.dac.1.block.1.weight"));
  ASSERT_TRUE(reference("tconv 32 2 8 " + q(dir / "w.bin") + " " + q(dir / "t.bin")));
  const std::vector<float> want = read_file<float>(dir / "t.bin");
  std::vector<float> got(want.size());
  ASSERT_EQ(ggml_nelements(c->kernel[0]), static_cast<int64_t>(want.size()));
  ggml_backend_tensor_get(c->kernel[0], got.data(), 0, got.size() * sizeof(float));
  // Q8_0 storage rounds the weights, so the match is within 0.02 where the F32 test can ask for
  // equality.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.02f) << i;
  tada_codec_free(c);
  GgufModel missing = codec_model();
  missing.drop_tensor("codec.proj.weight");
  ASSERT_TRUE(missing.write(dir / "m.gguf"));
  c = open_codec(dir / "m.gguf", err);
  ASSERT_NE(c, nullptr) << "a missing required tensor is reported, not fatal";
  EXPECT_NE(err.find("tada-codec: required tensor 'codec.proj.weight' not found in GGUF\n"), std::string::npos);
  tada_codec_free(c);
  EXPECT_EQ(open_codec(dir / "absent.gguf", err), nullptr);
}

// A new path drops the codec held before, even when the new one fails to load: after the absent
// file codec is null, codec_path names that file and the call has returned -1. On a CPU context
// the codec owns its backends, while on a GPU context it borrows the main one.
TEST(TadaCodec, TheSetterKeepsTheLastCodecAndSharesAGpuContextsBackends) {
  TempDir dir;
  ASSERT_TRUE(tada_model().write(dir / "m.gguf"));
  ASSERT_TRUE(codec_model().write(dir / "a.gguf"));
  GgufModel other = codec_model();
  other.set_u32("tada_codec.num_attn_heads", 4);
  ASSERT_TRUE(other.write(dir / "b.gguf"));
  {
    Tada l;
    open_tada(l, dir / "m.gguf");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tada_set_codec_path(l.ctx, (dir / "a.gguf").string().c_str()), 0);
    EXPECT_EQ(tada_set_codec_path(l.ctx, (dir / "b.gguf").string().c_str()), 0);
    EXPECT_EQ(l.ctx->codec->hp.num_attn_heads, 4u);
    EXPECT_TRUE(l.ctx->codec->owns_backends);
    EXPECT_EQ(tada_set_codec_path(l.ctx, (dir / "absent.gguf").string().c_str()), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(l.ctx->codec, nullptr);
    EXPECT_EQ(l.ctx->codec_path, (dir / "absent.gguf").string());
    EXPECT_NE(err.find("tada: failed to load codec from "), std::string::npos);
    EXPECT_EQ(tada_set_codec_path(l.ctx, nullptr), -1);
  }
  StandinGuard dev("CUDA0");
  tada_context_params p = tada_context_default_params();
  p.use_gpu = true;
  Tada l;
  open_tada(l, dir / "m.gguf", p);
  ASSERT_NE(l.ctx, nullptr);
  testing::internal::CaptureStderr();
  ASSERT_EQ(tada_set_codec_path(l.ctx, (dir / "a.gguf").string().c_str()), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(l.ctx->codec->main, l.ctx->frame.main);
  EXPECT_FALSE(l.ctx->codec->owns_backends);
  EXPECT_NE(err.find("tada-codec: backend=CUDA0 + CPU fallback\n"), std::string::npos) << err;
  // Frees the codec ahead of its context to show that the borrowed backend survives. The pointer
  // must then be cleared, or the destructor of l would free the codec again.
  tada_codec_free(l.ctx->codec);
  l.ctx->codec = nullptr;
  EXPECT_STREQ(ggml_backend_name(l.ctx->frame.main), "CUDA0");  // still alive
}

// Whichever name opens the file, the session must carry the candidate count from the environment
// into the parameters and pass codec paths on to the context, returning 0 for a good file and -1
// for an absent one.
TEST(Tada, TheSessionOpensItAndHandsItTheCodec) {
  TempDir dir;
  ASSERT_TRUE(tada_model().write(dir / "m.gguf"));
  ASSERT_TRUE(codec_model().write(dir / "c.gguf"));
  for (const char* name : {"tada", "tada-tts", "tada-1b", "tada-tts-1b", "tada-3b", "tada-3b-ml"}) {
    EnvGuard n("ORVIKASR_TADA_NUM_CANDIDATES", "3");
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    ASSERT_NE(s, nullptr) << name << testing::internal::GetCapturedStderr();
    auto* c = static_cast<tada_context*>(s->ctx(orvikasr::family::Slot::tada));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->params.num_candidates, 3);
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "c.gguf").string().c_str()), 0) << name;
    EXPECT_NE(c->codec, nullptr);
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "x.gguf").string().c_str()), -1) << name;
    orvikasr_session_close(s);
    // Ends the capture begun at the top of the loop; gtest would not accept a second one in the
    // next round.
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace tada_test
