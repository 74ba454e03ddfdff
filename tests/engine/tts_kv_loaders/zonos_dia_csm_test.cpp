// Zonos, Dia and CSM: exact-typed keys, the embedding copies and the
// speaker embedding (file or seeded draw against numpy), the name parser,
// the host cache, the GPU policies on a stand-in device, the DAC codec taken
// once and marked present only when it binds, the two CSM caches with their
// types and placement, the refused stage counts, and the session routes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/standin_backend.hpp"
#include "engine/tts_kv_loaders/kv_models.hpp"
#include "engine/tts_kv_loaders/kv_test_kit.hpp"
#include "families/csm_tts/csm_tts_tables.h"
#include "families/dia_tts/dia_tts_tables.h"
#include "families/zonos_tts/zonos_tts_tables.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "orvikasr.h"
#include "session.h"
#include "testkit/testkit.hpp"

namespace zonos_dia_csm_test {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using tts_kv_kit::EnvGuard;
using tts_kv_kit::q;
using tts_kv_kit::read_file;
using tts_kv_kit::reference;
using tts_kv_kit::StandinGuard;
using tts_kv_models::csm_model;
using tts_kv_models::dia_model;

// ------------------------------------------------------------------ Zonos

GgufModel zonos_model() {
  // With codebook_size 6 an embedding table needs 6 + 2 = 8 rows of d_model 32, or 256 values,
  // while the head has 7 outputs. Table 0 is Q8_0 and table 1 F32, to cover both kinds of copy.
  // heads.1 is the one head present, so codebook 0 must end up without any.
  GgufModel m("zonos");
  m.set_u32("zonos.d_model", 32).set_u32("zonos.n_layer", 1).set_u32("zonos.n_codebooks", 2);
  m.set_u32("zonos.codebook_size", 6);
  m.add_tensor("embeddings.0.weight", {32, 8}, GGML_TYPE_Q8_0).add_tensor("embeddings.1.weight", {32, 8});
  m.add_tensor("heads.1.weight", {32, 7}).add_tensor("backbone.blk.0.attn_norm.bias", {32});
  m.add_tensor("prefix_conditioner.conditioners.6.uncond_vector", {32});
  return m;
}

// Owns one context. The destructor also runs after a refused load, with ctx still null, and an
// implicit copy would free twice.
struct Zonos {
  zonos_tts_context* ctx = nullptr;
  std::string err;
  ~Zonos() { zonos_tts_free(ctx); }
};

// Captures stderr for the length of the load, so the caller must have ended any capture of its
// own. params is a copy, which leaves the caller's record free for reuse.
void open_zonos(Zonos& out, const fs::path& p, zonos_tts_params params = zonos_tts_default_params()) {
  testing::internal::CaptureStderr();
  out.ctx = zonos_tts_init_from_file(p.string().c_str(), &params);
  out.err = testing::internal::GetCapturedStderr();
}

TEST(Zonos, LoadsTablesCopiesAndADrawnSpeaker) {
  TempDir dir;
  GgufModel m = zonos_model();
  // The empty line must be dropped, which puts en-us at index 1; that is the language the test
  // expects to be selected after the load.
  m.set_str("zonos.language_codes", "de\n\nen-us\nfr");
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  Zonos l;
  open_zonos(l, dir / "m.gguf");
  ASSERT_NE(l.ctx, nullptr) << l.err;
  const zonos_tts_context& c = *l.ctx;
  EXPECT_EQ(c.languages, (std::vector<std::string>{"de", "en-us", "fr"}));
  EXPECT_EQ(c.language, 1);
  EXPECT_EQ(c.embed_vocab, 8u);
  EXPECT_EQ(c.head_vocab, 7u);
  ASSERT_EQ(c.embeddings.size(), 2u);
  // The F32 table must be copied exactly. The Q8_0 one was rounded in storage, hence the 0.02
  // below.
  EXPECT_EQ(c.embeddings[1], m.values("embeddings.1.weight"));
  const std::vector<float> q8 = m.values("embeddings.0.weight");
  ASSERT_EQ(c.embeddings[0].size(), q8.size());
  for (size_t i = 0; i < q8.size(); ++i) EXPECT_NEAR(c.embeddings[0][i], q8[i], 0.02f);
  EXPECT_NE(c.codebooks[1].head, nullptr);
  EXPECT_EQ(c.codebooks[0].head, nullptr);
  EXPECT_NE(c.g.c6_uncond, nullptr);
  EXPECT_EQ(c.seed, orvikasr::zonos_tts::kBuiltinSeed);
  // The reference draws 128 normal values from the same starting state. The 1e-5 leaves room for
  // small differences between the two maths libraries.
  ASSERT_TRUE(reference("xorshift_normal 0xDEADBEEFCAFEBABE 128 " + q(dir / "s.bin")));
  const std::vector<float> want = read_file<float>(dir / "s.bin");
  ASSERT_EQ(c.speaker.size(), 128u);
  for (size_t i = 0; i < 128; ++i) EXPECT_NEAR(c.speaker[i], want[i], 1e-5f) << i;
  // The file sets no head counts, so 16 and 4 are the loader's defaults.
  EXPECT_NE(l.err.find("zonos_tts: d_model=32 n_layer=1 n_heads=16 n_kv=4\n"), std::string::npos) << l.err;
  // The setter keeps the path it is given. Null is refused with -1, and the path set before must
  // survive that.
  EXPECT_EQ(zonos_tts_set_codec_path(l.ctx, "/a/dac.gguf"), 0);
  EXPECT_EQ(zonos_tts_set_codec_path(l.ctx, nullptr), -1);
  EXPECT_EQ(l.ctx->codec_path, "/a/dac.gguf");
}

TEST(Zonos, SpeakerAndFileCases) {
  TempDir dir;
  ASSERT_TRUE(zonos_model().write(dir / "m.gguf"));
  // A speaker file is an int32 count followed by the floats. The two numbers are separate
  // arguments so that the header can promise more than the file holds. Value i is 0.5 + i, so
  // index 100 reads 100.5.
  auto write_speaker = [&](const fs::path& p, int32_t count, size_t floats) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(&count), sizeof count);
    for (size_t i = 0; i < floats; ++i) {
      const float v = 0.5f + static_cast<float>(i);
      f.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  };
  write_speaker(dir / "ok.bin", 128, 128);
  write_speaker(dir / "wide.bin", 256, 256);
  write_speaker(dir / "short.bin", 128, 100);
  struct Case {
    const char* file;
    float first, at_100;
  };
  // The good file gives both values. A count of 256 instead of 128 leaves zeros at both places.
  // The short file holds indices 0 to 99, so index 0 reads 0.5 while index 100 is zero: a file
  // that ends early is used as far as it goes.
  for (const Case& c : {Case{"ok.bin", 0.5f, 100.5f}, Case{"wide.bin", 0.0f, 0.0f}, Case{"short.bin", 0.5f, 0.0f}}) {
    EnvGuard e("ORVIKASR_ZONOS_SPEAKER_EMB_PATH", (dir / c.file).string().c_str());
    Zonos l;
    open_zonos(l, dir / "m.gguf");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_FLOAT_EQ(l.ctx->speaker[0], c.first) << c.file;
    EXPECT_FLOAT_EQ(l.ctx->speaker[100], c.at_100) << c.file;
  }
  // The same non-zero seed draws the same embedding; another seed another one.
  zonos_tts_params p = zonos_tts_default_params();
  p.seed = 99;
  Zonos a, b;
  open_zonos(a, dir / "m.gguf", p);
  open_zonos(b, dir / "m.gguf", p);
  EXPECT_EQ(a.ctx->speaker, b.ctx->speaker);
  EXPECT_EQ(a.ctx->speaker, orvikasr::zonos_tts::draw_speaker(99));
  EXPECT_NE(a.ctx->speaker, orvikasr::zonos_tts::draw_speaker(orvikasr::zonos_tts::kBuiltinSeed));

  struct FileCase {
    const char* what;
    std::function<void(GgufModel&)> edit;
    bool loads;
    const char* line;
  };
  const FileCase cases[] = {
      {"a short embedding table",
       [](GgufModel& m) {
         // 32 x 7 = 224 values against the 32 x 8 = 256 needed. A table that is too short is
         // refused, while the next row shows that an absent one is let through and leaves its copy
         // empty.
         m.reshape_tensor("embeddings.1.weight", {32, 7});
       },
       false, "zonos_tts: embeddings.1.weight holds 224 values, fewer than the 256 of d_model x (codebook_size + 2)\n"},
      {"an absent embedding table", [](GgufModel& m) { m.drop_tensor("embeddings.1.weight"); }, true, ""},
      {"a count stored as i32", [](GgufModel& m) { m.set_i32("zonos.n_layer", 1); }, false, "zonos.n_layer"},
      {"languages as an array", [](GgufModel& m) { m.set_str_array("zonos.language_codes", {"en-us"}); }, false,
       "zonos.language_codes"},
      {"a huge layer count", [](GgufModel& m) { m.set_u32("zonos.n_layer", 3000000); }, false, "zonos.n_layer"},
  };
  for (const FileCase& c : cases) {
    GgufModel m = zonos_model();
    c.edit(m);
    ASSERT_TRUE(m.write(dir / "e.gguf")) << c.what;
    Zonos l;
    open_zonos(l, dir / "e.gguf");
    EXPECT_EQ(l.ctx != nullptr, c.loads) << c.what << "\n" << l.err;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    if (l.ctx != nullptr) {
      EXPECT_TRUE(l.ctx->embeddings[1].empty()) << c.what;
    }
  }
  Zonos missing;
  open_zonos(missing, dir / "absent.gguf");
  EXPECT_NE(missing.err.find("zonos_tts: failed to load "), std::string::npos);
  EXPECT_EQ(zonos_tts_init_from_file(nullptr, nullptr), nullptr);
}

// A Vulkan device gives way to the CPU unless ORVIKASR_ZONOS_VULKAN_NATIVE is "1"; "0" has the
// same result as leaving it unset. A CUDA device is used without any switch.
TEST(Zonos, VulkanRule) {
  TempDir dir;
  ASSERT_TRUE(zonos_model().write(dir / "m.gguf"));
  struct Case {
    const char* device;
    const char* native;
    const char* backend;
  };
  for (const Case& c : {Case{"Vulkan0", nullptr, "CPU"}, Case{"Vulkan0", "1", "Vulkan0"}, Case{"Vulkan0", "0", "CPU"},
                        Case{"CUDA0", nullptr, "CUDA0"}}) {
    StandinGuard dev(c.device);
    if (c.native != nullptr) setenv("ORVIKASR_ZONOS_VULKAN_NATIVE", c.native, 1);
    zonos_tts_params p = zonos_tts_default_params();
    p.use_gpu = true;
    Zonos l;
    open_zonos(l, dir / "m.gguf", p);
    unsetenv("ORVIKASR_ZONOS_VULKAN_NATIVE");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_STREQ(ggml_backend_name(l.ctx->frame.main), c.backend) << c.device << (c.native ? c.native : "");
  }
}

TEST(Zonos, TheSessionOpensItAndFindsTheCodec) {
  TempDir dir;
  ASSERT_TRUE(zonos_model().write(dir / "m.gguf"));
  { std::ofstream(dir / "dac_44khz.gguf") << "x"; }
  for (const char* name : {"zonos", "zonos-tts"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    auto* c = static_cast<zonos_tts_context*>(s->ctx(orvikasr::family::Slot::zonos_tts));
    ASSERT_NE(c, nullptr);
    // The neighbouring dac_44khz.gguf holds a single "x" and is no GGUF file, so the open picks
    // the codec by its file name and does not depend on its contents. The explicit path set next
    // replaces it.
    EXPECT_EQ(c->codec_path, (dir / "dac_44khz.gguf").string());
    EXPECT_EQ(orvikasr_session_set_codec_path(s, "/elsewhere/dac.gguf"), 0);
    EXPECT_EQ(c->codec_path, "/elsewhere/dac.gguf");
    orvikasr_session_close(s);
  }
}

// -------------------------------------------------------------------- Dia

GgufModel dac_model(const std::string& prefix = "") {
  // Takes its names from the loader's own codec_names, so the codec stays complete if that list
  // changes. The conv_t1 weights alone have three dimensions, and the check of up_prepared depends
  // on their 4 x 2 x 3 shape. A prefix gives the names of a codec embedded in a model file.
  GgufModel m;
  for (const std::string& n : orvikasr::dia_tts::codec_names(prefix)) {
    if (n.find("conv_t1.weight") != std::string::npos) {
      m.add_tensor(n, {4, 2, 3});
    } else {
      m.add_tensor(n, {2});
    }
  }
  return m;
}

// Same ownership as Zonos: one owner, freed at the end of the scope, null included.
struct Dia {
  dia_tts_context* ctx = nullptr;
  std::string err;
  ~Dia() { dia_tts_free(ctx); }
};

// Leaves the loader's messages in err and the result, possibly null, in ctx. Do not call it while
// a stderr capture is open.
void open_dia(Dia& out, const fs::path& p, dia_tts_context_params params = dia_tts_context_default_params()) {
  testing::internal::CaptureStderr();
  out.ctx = dia_tts_init_from_file(p.string().c_str(), &params);
  out.err = testing::internal::GetCapturedStderr();
}

// Tensors reach their slots through their names, and a slot the file does not fill, such as
// decoder embedding 0, stays null without stopping the load.
TEST(Dia, BindsByNameAndAllocatesTheHostCache) {
  TempDir dir;
  ASSERT_TRUE(dia_model().write(dir / "m.gguf"));
  Dia l;
  open_dia(l, dir / "m.gguf");
  ASSERT_NE(l.ctx, nullptr) << l.err;
  const dia_tts_context& c = *l.ctx;
  EXPECT_NE(c.enc_embedding, nullptr);
  EXPECT_NE(c.enc[1].t[5], nullptr);  // post_sa_norm
  EXPECT_NE(c.dec[0].t[6], nullptr);  // cross_k_proj
  EXPECT_NE(c.dec_embeddings[1], nullptr);
  EXPECT_EQ(c.dec_embeddings[0], nullptr);
  EXPECT_NE(c.dec_heads[0], nullptr);
  ASSERT_EQ(c.cache_k.size(), 2u);
  EXPECT_STREQ(c.cache_cross_v[1]->name, "cache_cross_v_l1");
  EXPECT_EQ(c.cache_k[0]->type, GGML_TYPE_F32);
  EXPECT_EQ(c.cache_cross_k[0]->type, GGML_TYPE_F16);
  // 2 x 4 x 2 x 8 = 128 values for cache_v and 2 x 4 x 2 x 4 = 64 for cache_cross_k. The types
  // differ as well, F32 for the first kind and F16 for the cross caches.
  EXPECT_EQ(ggml_nelements(c.cache_v[1]), 2 * 4 * 2 * 8);
  EXPECT_EQ(ggml_nelements(c.cache_cross_k[1]), 2 * 4 * 2 * 4);
  EXPECT_TRUE(ggml_backend_buffer_is_host(c.cache_buf.get()));
  EXPECT_FALSE(c.codec_present);
  EXPECT_NE(l.err.find("dia_tts: decoder 2 layers, 2 heads (4 kv), 2048 hidden\n"), std::string::npos) << l.err;
  // Seeds: a fixed one gives its state, bits above 31 do not count.
  dia_tts_context_params p = dia_tts_context_default_params();
  p.seed = 5;
  Dia a;
  open_dia(a, dir / "m.gguf", p);
  // 2^40 does not touch the low 32 bits, so this seed must act as 5. Comparing the engines
  // compares their whole state, not a single draw.
  p.seed = 5 + (int64_t{1} << 40);
  Dia b;
  open_dia(b, dir / "m.gguf", p);
  EXPECT_EQ(a.ctx->rng, b.ctx->rng);
  EXPECT_EQ(a.ctx->rng, std::mt19937(5u));
}

// A name that the parser cannot place is reported and the model still loads. Layer 2 is out of
// range because the model has layers 0 and 1.
TEST(Dia, NameCases) {
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    const char* line;
  };
  const Case cases[] = {
      {"dia.encoder.layers.2.q_proj", {16, 16}, "dia: encoder layer 2 out of range\n"},
      {"dia.decoder.layers.0.odd_part", {16, 16}, "dia: unknown decoder layer part 'odd_part'\n"},
      {"dia.encoder.layers.0.wobble", {16}, "dia: unknown encoder layer part 'wobble'\n"},
      {"dia.enc", {16}, "dia: unknown tensor 'dia.enc'\n"},
      {"xdia.encoder.norm", {16}, "dia: unknown tensor prefix 'xdia.encoder.norm'\n"},
      {"dia.decoder.heads.7", {16, 8}, ""},  // beyond the codebooks: skipped silently
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = dia_model();
    m.add_tensor(c.name, c.shape);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    Dia l;
    open_dia(l, dir / "m.gguf");
    ASSERT_NE(l.ctx, nullptr) << c.name << l.err;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.name << "\n" << l.err;
  }
  TempDir dir;
  GgufModel big = dia_model();
  // 131072 positions x 1024 layers make 134217728 before heads and head size are counted. Unlike a
  // stray name, a cache that cannot be set up ends the load with null.
  big.set_u32("dia.decoder.max_generation_size", 1 << 17).set_u32("dia.decoder.layers", 1024);
  ASSERT_TRUE(big.write(dir / "m.gguf"));
  Dia l;
  open_dia(l, dir / "m.gguf");
  EXPECT_EQ(l.ctx, nullptr);
  EXPECT_NE(l.err.find("dia_tts: failed to init KV cache\n"), std::string::npos) << l.err;
}

// Replaces err with the messages of this one call. It takes a path and so cannot pass null, which
// is why the null case calls dia_tts_set_codec_path directly.
int32_t set_codec(dia_tts_context* c, const fs::path& p, std::string& err) {
  testing::internal::CaptureStderr();
  const int32_t r = dia_tts_set_codec_path(c, p.string().c_str());
  err = testing::internal::GetCapturedStderr();
  return r;
}

// A codec that fails to bind returns -1 and leaves codec_present false, so a good file can still
// be set afterwards. Once one is bound, a further call returns 0 and prints nothing but the
// "already loaded" notice.
TEST(Dia, TheCodecIsTakenOnceAndOnlyWhenItBinds) {
  TempDir dir;
  ASSERT_TRUE(dia_model().write(dir / "m.gguf"));
  GgufModel bad = dac_model();
  bad.drop_tensor("decoder.block.2.res_unit3.conv2.bias");
  ASSERT_TRUE(bad.write(dir / "bad.gguf"));
  ASSERT_TRUE(dac_model().write(dir / "dac.gguf"));
  Dia l;
  open_dia(l, dir / "m.gguf");
  ASSERT_NE(l.ctx, nullptr);
  std::string err;
  EXPECT_EQ(set_codec(l.ctx, dir / "bad.gguf", err), -1);
  // One search string covers three messages, so they must follow each other directly: the missing
  // tensor, the unit that needs it, then the failed codec.
  EXPECT_NE(err.find("dia_dac: required tensor 'decoder.block.2.res_unit3.conv2.bias' not found in GGUF\n"
                     "dia_dac: missing res_unit3 in block 2\ndia_tts: failed to map DAC codec tensors\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(l.ctx->codec_present);
  EXPECT_EQ(set_codec(l.ctx, dir / "dac.gguf", err), 0) << err;
  EXPECT_TRUE(l.ctx->codec_present);
  ASSERT_NE(l.ctx->codec.blocks[3].up_prepared, nullptr);
  // The 4 x 2 x 3 weight is prepared as 3 x 8: the last dimension moves to the front and the other
  // two merge, 24 values either way.
  EXPECT_EQ(l.ctx->codec.blocks[3].up_prepared->ne[0], 3);
  EXPECT_EQ(l.ctx->codec.blocks[3].up_prepared->ne[1], 8);
  EXPECT_EQ(set_codec(l.ctx, dir / "dac.gguf", err), 0);
  EXPECT_EQ(err, "dia_tts: DAC codec already loaded\n");
  EXPECT_EQ(dia_tts_set_codec_path(l.ctx, nullptr), -1);
  // Embedded codec tensors count only when they bind as a codec.
  for (const bool whole : {false, true}) {
    GgufModel m = dia_model();
    GgufModel emb = dac_model("audio_encoder.");
    if (!whole) emb.drop_tensor("audio_encoder.decoder.conv2.bias");
    for (const auto& t : emb.tensors()) m.add_tensor(t.name, t.shape);
    ASSERT_TRUE(m.write(dir / "e.gguf"));
    Dia e;
    open_dia(e, dir / "e.gguf");
    ASSERT_NE(e.ctx, nullptr) << e.err;
    EXPECT_EQ(e.ctx->codec_present, whole) << e.err;
    EXPECT_EQ(set_codec(e.ctx, dir / "dac.gguf", err), 0);
    EXPECT_EQ(err.find("already loaded") != std::string::npos, whole) << err;
  }
}

// With the variable unset, use_gpu selects a Metal device but not a CUDA one. "1" turns the GPU on
// although use_gpu is false, and "0" turns it off on Metal although use_gpu is true, so the
// variable outranks the parameter.
TEST(Dia, GpuPolicy) {
  TempDir dir;
  ASSERT_TRUE(dia_model().write(dir / "m.gguf"));
  struct Case {
    const char* device;
    const char* value;
    bool use_gpu;
    const char* backend;
    const char* line;
  };
  const Case cases[] = {
      {"Metal", nullptr, true, "Metal", "dia_tts: GPU backend enabled (Metal)\n"},
      {"CUDA0", nullptr, true, "CPU", "GPU default limited to Metal"},
      {"CUDA0", "1", false, "CUDA0", "dia_tts: GPU backend enabled (CUDA0)\n"},
      {"Metal", "0", true, "CPU", ""},
  };
  for (const Case& c : cases) {
    StandinGuard dev(c.device);
    if (c.value != nullptr) setenv("ORVIKASR_DIA_TTS_GPU", c.value, 1);
    dia_tts_context_params p = dia_tts_context_default_params();
    p.use_gpu = c.use_gpu;
    Dia l;
    open_dia(l, dir / "m.gguf", p);
    unsetenv("ORVIKASR_DIA_TTS_GPU");
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_STREQ(ggml_backend_name(l.ctx->frame.main), c.backend) << c.device;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << l.err;
    // The cache must be in host memory in each row, including those whose main backend is the GPU.
    EXPECT_TRUE(ggml_backend_buffer_is_host(l.ctx->cache_buf.get()));
  }
}

// The session finds dia-dac-44khz.gguf beside the model and binds it during the open. Setting the
// same path again is therefore a notice and not an error; it needs a new capture, as the first has
// ended.
TEST(Dia, TheSessionOpensItAndOffersTheCodecBesideIt) {
  TempDir dir;
  ASSERT_TRUE(dia_model().write(dir / "m.gguf"));
  ASSERT_TRUE(dac_model().write(dir / "dia-dac-44khz.gguf"));
  for (const char* name : {"dia", "dia-tts", "dia-1.6b", "dia_tts"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    EXPECT_STREQ(orvikasr_session_backend(s), "dia");
    auto* c = static_cast<dia_tts_context*>(s->ctx(orvikasr::family::Slot::dia_tts));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->codec_present) << err;
    testing::internal::CaptureStderr();
    EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "dia-dac-44khz.gguf").string().c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("already loaded"), std::string::npos);
    orvikasr_session_close(s);
  }
}

// -------------------------------------------------------------------- CSM

struct Csm {
  // Null until a load succeeds, so the destructor may pass null to csm_tts_free.
  csm_tts_context* ctx = nullptr;
  std::string err;
  ~Csm() { csm_tts_free(ctx); }
};

// As with the other loaders here, out has to be fresh and no stderr capture may be open when this
// is called.
void open_csm(Csm& out, const fs::path& p, csm_tts_context_params params = csm_tts_context_default_params()) {
  testing::internal::CaptureStderr();
  out.ctx = csm_tts_init_from_file(p.string().c_str(), &params);
  out.err = testing::internal::GetCapturedStderr();
}

// A missing feed-forward weight in layer 1 is reported and the load goes on, whereas the missing
// query weight in the next test ends it.
TEST(Csm, LoadsWithTwoDecidingTensorsPerLayerAndTwoCaches) {
  TempDir dir;
  ASSERT_TRUE(csm_model().write(dir / "m.gguf"));
  Csm l;
  open_csm(l, dir / "m.gguf");
  ASSERT_NE(l.ctx, nullptr) << l.err;
  const csm_tts_context& c = *l.ctx;
  EXPECT_NE(l.err.find("csm_tts: required tensor 'backbone.blk.1.ffn_up.weight' not found in GGUF\n"),
            std::string::npos);
  EXPECT_NE(l.err.find("csm: required tensor 'backbone.audio_embd.weight' not found in GGUF\n"), std::string::npos);
  // Two distinct CPU backends, both with the thread count, and a scheduler of two.
  EXPECT_NE(c.frame.main, c.frame.cpu.get());
  EXPECT_TRUE(ggml_backend_is_cpu(c.frame.main));
  EXPECT_EQ(ggml_backend_sched_get_n_backends(c.frame.sched.get()), 2);
  // The three codebooks are split 1 + 2 over the two lists.
  EXPECT_EQ(c.rvq_first.size(), 1u);
  ASSERT_EQ(c.rvq_rest.size(), 2u);
  EXPECT_NE(c.rvq_rest[1].codebook, nullptr);
  ASSERT_NE(c.convs[4].prepared, nullptr);
  EXPECT_EQ(c.convs[4].prepared->ne[0], 3);
  EXPECT_EQ(c.convs[1].prepared, nullptr);
  EXPECT_NE(c.convs[14].b, nullptr);
  EXPECT_EQ(c.backbone_len, 64);
  // The key tensor must be as long as backbone_len says, here the model's full 64 positions.
  EXPECT_EQ(c.backbone_kv.k->ne[1], 64);
  EXPECT_EQ(c.depth_kv.k->ne[1], 4);  // codebooks + 1
  EXPECT_EQ(c.depth_kv.k->type, GGML_TYPE_F16);
  EXPECT_EQ(c.seed, orvikasr::csm_tts::kBuiltinSeed);
  EXPECT_NE(l.err.find("csm_tts: mimi 1L/512d, codebooks=3, audio_vocab=2051, text_vocab=128256\n"), std::string::npos);
}

// kv_max_ctx can shorten the backbone cache but not stretch it: 32 gives 32, 4096 is cut to the
// model's 64, and 0 or -1 give the full 64. The fields k, v and len are compared when a row loads;
// in the refused rows they have no effect.
TEST(Csm, FileAndSwitchCases) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    std::vector<std::pair<const char*, const char*>> env;
    int32_t kv_max_ctx;
    bool loads;
    const char* line;
    ggml_type k, v;
    int64_t len;
  };
  const Case cases[] = {
      {"a shorter cache", [](GgufModel&) {}, {}, 32, true, "", GGML_TYPE_F16, GGML_TYPE_F16, 32},
      {"a cache beyond max_pos", [](GgufModel&) {}, {}, 4096, true, "", GGML_TYPE_F16, GGML_TYPE_F16, 64},
      {"q8_0 keys and values",
       [](GgufModel&) {},
       {{"ORVIKASR_KV_QUANT", "q8_0"}},
       0,
       true,
       "",
       GGML_TYPE_Q8_0,
       GGML_TYPE_Q8_0,
       64},
      {"f32 values",
       [](GgufModel&) {},
       {{"ORVIKASR_KV_QUANT", "q8_0"}, {"ORVIKASR_KV_QUANT_V", "f32"}},
       -1,
       true,
       "",
       GGML_TYPE_Q8_0,
       GGML_TYPE_F32,
       64},
      {"bf16",
       [](GgufModel&) {},
       {{"ORVIKASR_KV_QUANT", "bf16"}},
       0,
       true,
       "is not a supported KV cache type",
       GGML_TYPE_F16,
       GGML_TYPE_F16,
       64},
      {"no query in layer 1",
       [](GgufModel& m) { m.drop_tensor("backbone.blk.1.attn_q.weight"); },
       {},
       0,
       false,
       "csm_tts: failed to bind weights\n",
       GGML_TYPE_F16,
       GGML_TYPE_F16,
       0},
      {"more semantic stages than stages",
       [](GgufModel& m) { m.set_u32("csm.mimi.n_semantic", 4); },
       {},
       0,
       false,
       "csm_tts: csm.mimi.n_semantic = 4 is above csm.mimi.n_quantizers = 3\n",
       GGML_TYPE_F16,
       GGML_TYPE_F16,
       0},
      {"a huge backbone cache",
       [](GgufModel& m) { m.set_u32("csm.backbone.max_pos", 1 << 20).set_u32("csm.backbone.n_layers", 1000); },
       {},
       0,
       false,
       "",
       GGML_TYPE_F16,
       GGML_TYPE_F16,
       0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = csm_model();
    c.edit(m);
    ASSERT_TRUE(m.write(dir / "m.gguf")) << c.what;
    // Set before the load and cleared right after it, ahead of the checks, so that no row sees the
    // switches of another.
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    csm_tts_context_params p = csm_tts_context_default_params();
    p.kv_max_ctx = c.kv_max_ctx;
    Csm l;
    open_csm(l, dir / "m.gguf", p);
    for (const auto& [k, v] : c.env) unsetenv(k);
    EXPECT_EQ(l.ctx != nullptr, c.loads) << c.what << "\n" << l.err;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    if (l.ctx != nullptr) {
      EXPECT_EQ(l.ctx->backbone_kv.k->type, c.k) << c.what;
      EXPECT_EQ(l.ctx->backbone_kv.v->type, c.v) << c.what;
      EXPECT_EQ(l.ctx->backbone_kv.k->ne[1], c.len) << c.what;
      // The quantisation switches act on the backbone cache; the depth cache must stay F16 in the
      // q8_0 rows as well.
      EXPECT_EQ(l.ctx->depth_kv.k->type, GGML_TYPE_F16) << c.what;
    }
  }
  Csm missing;
  open_csm(missing, "/nonexistent/m.gguf");
  EXPECT_NE(missing.err.find("csm_tts: failed to open '/nonexistent/m.gguf'\n"), std::string::npos);
}

// The switch is not read as a number: "0" leaves both caches off the CPU buffer type, while "00"
// puts both on it. The main backend is CUDA0 either way.
TEST(Csm, CachesOnTheCpuWhenAsked) {
  TempDir dir;
  ASSERT_TRUE(csm_model().write(dir / "m.gguf"));
  for (const char* v : {"0", "00"}) {
    StandinGuard dev("CUDA0");
    EnvGuard e("ORVIKASR_KV_ON_CPU", v);
    csm_tts_context_params p = csm_tts_context_default_params();
    p.use_gpu = true;
    Csm l;
    open_csm(l, dir / "m.gguf", p);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_STREQ(ggml_backend_name(l.ctx->frame.main), "CUDA0");
    const bool cpu = std::string(v) == "00";
    // Compares buffer types because the name of the main backend does not show where the caches
    // were placed.
    EXPECT_EQ(ggml_backend_buffer_get_type(l.ctx->backbone_kv.buf.get()) == ggml_backend_cpu_buffer_type(), cpu) << v;
    EXPECT_EQ(ggml_backend_buffer_get_type(l.ctx->depth_kv.buf.get()) == ggml_backend_cpu_buffer_type(), cpu) << v;
  }
}

// Whichever of the four names opened it, the session must report its backend as "csm".
TEST(Csm, TheSessionOpensItUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(csm_model().write(dir / "m.gguf"));
  for (const char* name : {"csm", "csm-tts", "sesame", "sesame-csm"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    EXPECT_STREQ(orvikasr_session_backend(s), "csm");
    orvikasr_session_close(s);
  }
}

}  // namespace zonos_dia_csm_test
