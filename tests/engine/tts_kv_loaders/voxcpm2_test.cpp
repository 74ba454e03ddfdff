// VoxCPM2: the full mode (reported tensors, head counts from the weights,
// the vocabulary blob, the shared CPU backend, host caches) and the
// AudioVAE-only mode on default-size sparse files (the architecture and
// every layout refusal), and both through the session.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/sparse_gguf.hpp"
#include "families/voxcpm2/voxcpm2_tables.h"
#include "families/voxcpm2_vae/voxcpm2_vae.h"
#include "ggml.h"
#include "gguf.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace voxcpm2_test {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// A model of one layer per part that leaves out many tensors, so the tests can see which are
// reported. The ralm key weight is 16 wide with head_dim 8, which makes 16 / 8 = 2 key heads
// against the 1 in the header; the inference check rests on that mismatch.
GgufModel full_model() {
  GgufModel m("voxcpm2");
  for (const char* part : {"tslm", "ralm", "locenc", "locdit"}) {
    const std::string p = std::string("voxcpm2.") + part;
    m.set_u32(p + ".n_layers", 1).set_u32(p + ".head_dim", 8).set_u32(p + ".n_kv_heads", 1);
  }
  m.set_u32("tokenizer.n_vocab", 6).set_u32("voxcpm2.audio_start_token", 3);
  m.add_tensor("tslm.token_embd.weight", {16, 8}, GGML_TYPE_F16).add_tensor("tslm.output_norm.weight", {16});
  m.add_tensor("ralm.blk.0.attn_k.weight", {16, 16}).add_tensor("locenc.blk.0.ffn_norm.weight", {16});
  m.add_tensor("stop.proj.weight", {16, 4});
  return m;
}

// Encodes each piece as its byte length, a zero and one float per byte: "he" becomes 2, 0, 104,
// 101. cut takes that many floats off the end, leaving a last record shorter than its length says.
// It must not exceed the total, or the unsigned size would wrap around.
std::vector<float> blob(const std::vector<std::string>& pieces, size_t cut = 0) {
  std::vector<float> out;
  for (const std::string& s : pieces) {
    out.push_back(static_cast<float>(s.size()));
    out.push_back(0.0f);
    // Goes through unsigned char because a signed char would turn bytes above 127 negative: 0xC3
    // must give 195, not -61.
    for (char ch : s) out.push_back(static_cast<float>(static_cast<unsigned char>(ch)));
  }
  out.resize(out.size() - cut);
  return out;
}

// Frees the context at the end of the scope, a null one from a refused load included. A test that
// frees ctx early has to set it to null.
struct Full {
  voxcpm2_context* ctx = nullptr;
  std::string err;
  ~Full() { voxcpm2_free(ctx); }
};

// Same pattern as open_tada: out must be fresh, no other stderr capture may be open, and err holds
// the messages of this one load.
void open_full(Full& out, const fs::path& p, voxcpm2_context_params params = voxcpm2_context_default_params()) {
  testing::internal::CaptureStderr();
  out.ctx = voxcpm2_init_from_file(p.string().c_str(), &params);
  out.err = testing::internal::GetCapturedStderr();
}

TEST(VoxCpm2, FullModeReportsMissingTensorsAndLoads) {
  TempDir dir;
  ASSERT_TRUE(full_model().write(dir / "m.gguf"));
  Full l;
  open_full(l, dir / "m.gguf");
  ASSERT_NE(l.ctx, nullptr) << l.err;
  const voxcpm2_context& c = *l.ctx;
  EXPECT_NE(l.err.find("voxcpm2: required tensor 'fsq.in_proj.weight' not found in GGUF\n"), std::string::npos);
  EXPECT_NE(l.err.find("voxcpm2: required tensor 'tslm.blk.0.attn_q.weight' not found in GGUF\n"), std::string::npos);
  EXPECT_NE(l.err.find("voxcpm2: ralm n_kv inferred from K weight: 2 (was 1)\n"), std::string::npos) << l.err;
  EXPECT_EQ(c.hp.ralm_kv, 2u);
  EXPECT_EQ(c.hp.tslm_kv, 1u);  // never inferred
  EXPECT_NE(l.err.find("AR loop will run to max_len (2000 steps)"), std::string::npos) << l.err;
  EXPECT_NE(l.err.find("VAE decoder weights missing"), std::string::npos);
  EXPECT_NE(c.locenc[0].ffn_norm, nullptr);
  EXPECT_EQ(c.tokens.size(), 6u);  // no tokens in the file: n_vocab empty strings
  EXPECT_EQ(c.audio_start_id, 3);
  EXPECT_EQ(c.tslm_kv.capacity, 4096);
  ASSERT_EQ(c.ralm_kv.k.size(), 1u);
  // Two inferred heads x head_dim 8 x 4096 positions, 65536 values: the cache follows the inferred
  // head count, not the 1 in the header.
  EXPECT_EQ(c.ralm_kv.k[0].size(), 2u * 8 * 4096);
  EXPECT_EQ(c.ralm_kv.length, 0);
  EXPECT_FALSE(c.mirrored);
  EXPECT_NE(c.galloc, nullptr);
  EXPECT_NE(l.err.find("voxcpm2: backend = CPU\n"), std::string::npos);
}

// Unusable settings are replaced: 0 steps by 10, a scale of -1 by 2, a length of 0 by 2000 and -2
// threads by 4. Both contexts point at one shared CPU backend, so freeing the first must leave it
// working for the second.
TEST(VoxCpm2, RecordFallbacksAndTheSharedCpuBackend) {
  TempDir dir;
  ASSERT_TRUE(full_model().write(dir / "m.gguf"));
  voxcpm2_context_params p = voxcpm2_context_default_params();
  p.step_count = 0;
  p.scale_factor = -1.0f;
  p.max_len = 0;
  p.n_threads = -2;
  Full a;
  open_full(a, dir / "m.gguf", p);
  Full b;
  open_full(b, dir / "m.gguf");
  ASSERT_NE(a.ctx, nullptr);
  ASSERT_NE(b.ctx, nullptr);
  EXPECT_EQ(a.ctx->params.step_count, 10);
  EXPECT_FLOAT_EQ(a.ctx->params.scale_factor, 2.0f);
  EXPECT_EQ(a.ctx->params.max_len, 2000);
  EXPECT_EQ(a.ctx->params.n_threads, 4);
  EXPECT_EQ(a.ctx->cpu, b.ctx->cpu);
  EXPECT_EQ(a.ctx->cpu, orvikasr::voxcpm2::shared_cpu_backend());
  EXPECT_FALSE(a.ctx->owns_cpu);
  voxcpm2_free(a.ctx);
  // Already freed above; without this the destructor would free it a second time.
  a.ctx = nullptr;
  EXPECT_STREQ(ggml_backend_name(b.ctx->cpu), "CPU");  // still alive
  EXPECT_EQ(voxcpm2_init_from_file("", nullptr), nullptr);
}

// first lists the expected leading tokens and count the length of the whole table, which equals
// n_vocab in these rows: three pieces, or a list of two, still give six entries. token_ids must
// map each leading token back to its index.
TEST(VoxCpm2, VocabularyCases) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    std::vector<std::string> first;
    size_t count;
  };
  const Case cases[] = {
      {"from the blob",
       [](GgufModel& m) {
         const auto b = blob({"he", "llo", "w"});
         m.add_tensor("tokenizer.vocab_tensor", {static_cast<int64_t>(b.size())}, GGML_TYPE_F32, b);
       },
       {"he", "llo", "w"},
       6},
      {"a cut last record",
       [](GgufModel& m) {
         // After the cut "llo" still announces 3 bytes but has 2 left. The row expects "he" at
         // index 0 and a table of six all the same.
         const auto b = blob({"he", "llo"}, 1);
         m.add_tensor("tokenizer.vocab_tensor", {static_cast<int64_t>(b.size())}, GGML_TYPE_F32, b);
       },
       {"he"},
       6},
      {"the list wins over the blob",
       [](GgufModel& m) {
         m.set_str_array("tokenizer.ggml.tokens", {"a", "b"});
         const auto b = blob({"he"});
         m.add_tensor("tokenizer.vocab_tensor", {static_cast<int64_t>(b.size())}, GGML_TYPE_F32, b);
       },
       {"a", "b"},
       6},
      {"at most n_vocab from the blob",
       [](GgufModel& m) {
         // Replaces the 6 set by full_model, so the third piece has no place in the table.
         m.set_u32("tokenizer.n_vocab", 2);
         const auto b = blob({"a", "b", "c"});
         m.add_tensor("tokenizer.vocab_tensor", {static_cast<int64_t>(b.size())}, GGML_TYPE_F32, b);
       },
       {"a", "b"},
       2},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = full_model();
    c.edit(m);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    Full l;
    open_full(l, dir / "m.gguf");
    ASSERT_NE(l.ctx, nullptr) << c.what << l.err;
    EXPECT_EQ(l.ctx->tokens.size(), c.count) << c.what;
    for (size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(l.ctx->tokens[i], c.first[i]) << c.what;
      EXPECT_EQ(l.ctx->token_ids.at(c.first[i]), static_cast<int32_t>(i)) << c.what;
    }
  }
}

// Each edit must end in a null context and a message that points to the cause. The cache row asks
// for 1000 layers x 1000 heads x 4096 per head; at the 4096 positions of the default load that is
// about 1.7e13 values for the keys alone.
TEST(VoxCpm2, RefusalsNeverAbort) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    const char* line;
  };
  const Case cases[] = {
      {"a norm in a block type", [](GgufModel& m) { m.retype_tensor("tslm.output_norm.weight", GGML_TYPE_F16); },
       "tslm.output_norm.weight"},
      {"a huge cache",
       [](GgufModel& m) {
         m.set_u32("voxcpm2.tslm.n_layers", 1000).set_u32("voxcpm2.tslm.head_dim", 4096);
         m.set_u32("voxcpm2.tslm.n_kv_heads", 1000);
       },
       "the KV caches would exceed"},
      {"a huge layer count", [](GgufModel& m) { m.set_u32("voxcpm2.ralm.n_layers", 3000000); },
       "voxcpm2.ralm.n_layers"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = full_model();
    c.edit(m);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    Full l;
    open_full(l, dir / "m.gguf");
    EXPECT_EQ(l.ctx, nullptr) << c.what;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
  }
}

// ------------------------------------------------------------- AudioVAE

struct SparseTensor {
  std::string name;
  std::vector<int64_t> shape;
  ggml_type type = GGML_TYPE_F32;
};

// The AudioVAE at its real sizes, as a file of headers whose data is a hole.
std::vector<SparseTensor> vae_tensors() {
  // Gives each entry of the loader's own layout table a shape with the right element count:
  // conditioning tables become [channels, 4], entries with a set first dimension become [ne0,
  // elements / ne0], and the rest are flat. With ne0 7, for instance, 896 elements would give {7,
  // 128}.
  std::vector<SparseTensor> out;
  for (const orvikasr::voxcpm2::VaeTensor& v : orvikasr::voxcpm2::vae_layout()) {
    if (v.cond_channels > 0) {
      out.push_back({v.name, {v.cond_channels, 4}});
    } else if (v.ne0 > 0) {
      out.push_back({v.name, {v.ne0, v.elements / v.ne0}});
    } else {
      out.push_back({v.name, {v.elements}});
    }
  }
  return out;
}

// One header key, whose type follows from the field that is filled: a non-empty i32 or f32 writes
// an array, u32 a single number. u32 is held in 64 bits so that -1 can mean unset while 0 is still
// written.
struct SparseKey {
  std::string name;
  std::vector<int32_t> i32;
  std::vector<float> f32;
  int64_t u32 = -1;
};

bool write_sparse(const fs::path& path, const std::vector<SparseTensor>& tensors, const std::vector<SparseKey>& keys) {
  orvikasr_testkit::SparseFile f("voxcpm2-vae");
  for (const SparseKey& k : keys) {
    if (!k.i32.empty()) f.i32_array(k.name.c_str(), k.i32);
    if (!k.f32.empty()) f.f32_array(k.name.c_str(), k.f32);
    if (k.u32 >= 0) f.u32(k.name.c_str(), static_cast<uint32_t>(k.u32));
  }
  for (const SparseTensor& t : tensors) f.tensor(t.name, t.shape, t.type);
  return f.write(path);
}

struct Vae {
  voxcpm2_vae_context* ctx = nullptr;
  std::string err;
  ~Vae() { voxcpm2_vae_free(ctx); }
};

void open_vae(Vae& out, const fs::path& p) {
  testing::internal::CaptureStderr();
  out.ctx = voxcpm2_vae_init_from_file(p.string().c_str(), voxcpm2_vae_context_default_params());
  out.err = testing::internal::GetCapturedStderr();
}

// Reshapes the tensor called name and sets its type, F32 unless told otherwise. A name not in the
// list changes nothing. Names must be unique, because shape is moved into the first match and a
// second would not receive it.
void set_shape(std::vector<SparseTensor>& ts, const std::string& name, std::vector<int64_t> shape,
               ggml_type type = GGML_TYPE_F32) {
  for (SparseTensor& t : ts) {
    if (t.name == name) {
      t.shape = std::move(shape);
      t.type = type;
    }
  }
}

// Starts from the complete layout and applies one edit per row, so the message shows which check
// caught the deviation. A row that loads must also hold no tensor outside "vae.", which is how the
// language-model row shows that extra tensors are left out.
TEST(VoxCpm2Vae, DefaultSizeSparseFileCases) {
  struct Case {
    const char* what;
    std::function<void(std::vector<SparseTensor>&, std::vector<SparseKey>&)> edit;
    bool loads;
    const char* line;
  };
  const char* const kArch = "voxcpm2-vae: unsupported AudioVAE architecture; expected VoxCPM2 V2";
  const Case cases[] = {
      {"the real layout", [](auto&, auto&) {}, true,
       "voxcpm2-vae: loaded 308 AudioVAE tensors only (16 kHz -> 48 kHz)\n"},
      {"encoder rates as i32",
       [](auto&, auto& k) {
         k.push_back({"voxcpm2.vae.encoder_rates", {2, 5, 8, 8}});
       },
       true, "AudioVAE tensors only"},
      {"three encoder rates",
       [](auto&, auto& k) {
         k.push_back({"voxcpm2.vae.encoder_rates", {2, 5, 8}});
       },
       false, kArch},
      {"float encoder rates",
       [](auto&, auto& k) {
         // The same four numbers as in the accepted i32 row: the element type of the array is
         // enough for a refusal. The empty braces skip the i32 field.
         k.push_back({"voxcpm2.vae.encoder_rates", {}, {2, 5, 8, 8}});
       },
       false, kArch},
      {"another latent",
       [](auto&, auto& k) {
         k.push_back({"voxcpm2.vae.latent_dim", {}, {}, 32});
       },
       false, kArch},
      {"a missing tensor", [](auto& t, auto&) { t.erase(t.begin() + 5); }, false,
       "voxcpm2-vae: required tensor 'vae.enc.blk.0.res.0.1.weight_v' is missing\n"},
      {"an F16 weight",
       [](auto& t, auto&) {
         set_shape(t, "vae.enc.blk.0.res.0.1.weight_v", {7, 128}, GGML_TYPE_F16);
       },
       false, "voxcpm2-vae: tensor 'vae.enc.blk.0.res.0.1.weight_v' must be F32 (got f16)\n"},
      {"a short tensor", [](auto& t, auto&) { set_shape(t, "vae.dec.layer.8.alpha", {31}); }, false,
       "voxcpm2-vae: tensor 'vae.dec.layer.8.alpha' has 31 elements; expected 32\n"},
      {"a kernel width of 8",
       [](auto& t, auto&) {
         // 8 x 4194304 holds as many elements as 16 x 2097152, so a count alone would not notice;
         // the kernel width needs its own check.
         set_shape(t, "vae.dec.layer.2.block.1.weight_v", {8, 2048 * 1024 * 2});
       },
       false, "voxcpm2-vae: tensor 'vae.dec.layer.2.block.1.weight_v' has kernel width 8; expected 16\n"},
      {"a conditioning table transposed",
       [](auto& t, auto&) {
         // Still 8192 elements, so the two dimensions have to be compared one by one to catch
         // this.
         set_shape(t, "vae.dec.sr_cond.2.scale_embed", {4, 2048});
       },
       false, "voxcpm2-vae: tensor 'vae.dec.sr_cond.2.scale_embed' has shape [4,2048]; expected [2048,4]\n"},
      {"language-model tensors beside it",
       [](auto& t, auto&) {
         t.push_back({"tslm.token_embd.weight", {16, 8}});
       },
       true, "AudioVAE tensors only"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<SparseTensor> tensors = vae_tensors();
    std::vector<SparseKey> keys;
    c.edit(tensors, keys);
    ASSERT_TRUE(write_sparse(dir / "vae.gguf", tensors, keys)) << c.what;
    Vae l;
    open_vae(l, dir / "vae.gguf");
    EXPECT_EQ(l.ctx != nullptr, c.loads) << c.what << "\n" << l.err;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    if (!c.loads) {
      EXPECT_NE(l.err.find("voxcpm2-vae: failed to load '"), std::string::npos) << c.what;
    } else {
      for (const auto& [name, t] : l.ctx->model->weights.tensors) EXPECT_EQ(name.compare(0, 4, "vae."), 0) << name;
      // In this mode the model owns its CPU backend, while the full mode uses the shared one.
      EXPECT_TRUE(l.ctx->model->owns_cpu);
      EXPECT_TRUE(l.ctx->model->tokens.empty());
    }
  }
}

// The full mode names each missing tensor and goes on, but an AudioVAE file
// holds no tensor of the language models or the local networks: it is no
// full model, and the refusal names the first tensor the full mode needs.
TEST(VoxCpm2, AnAudioVaeFileIsNoFullModel) {
  TempDir dir;
  ASSERT_TRUE(write_sparse(dir / "vae.gguf", vae_tensors(), {}));
  Full l;
  open_full(l, dir / "vae.gguf");
  EXPECT_EQ(l.ctx, nullptr);
  EXPECT_NE(l.err.find("voxcpm2: the file holds no tensor of the model ('tslm.token_embd.weight' not found)\n"),
            std::string::npos)
      << l.err;
  EXPECT_NE(l.err.find("voxcpm2: failed to load '"), std::string::npos) << l.err;
}

// Three names lead to the full mode and three to the AudioVAE mode, each opened with a file of its
// kind. The last step hands a full model to a VAE name, and the open must give null.
TEST(VoxCpm2, TheSessionOpensBothEntries) {
  TempDir dir;
  ASSERT_TRUE(full_model().write(dir / "m.gguf"));
  ASSERT_TRUE(write_sparse(dir / "vae.gguf", vae_tensors(), {}));
  struct Case {
    const char* name;
    const char* file;
  };
  for (const Case& c :
       {Case{"voxcpm2-tts", "m.gguf"}, Case{"voxcpm2", "m.gguf"}, Case{"voxcpm2_tts", "m.gguf"},
        Case{"voxcpm2-vae", "vae.gguf"}, Case{"voxcpm2_vae", "vae.gguf"}, Case{"voxcpm2-upscaler", "vae.gguf"}}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / c.file).string().c_str(), c.name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << c.name << "\n" << err;
    orvikasr_session_close(s);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), "voxcpm2-vae", 1), nullptr);
  testing::internal::GetCapturedStderr();
}

}  // namespace voxcpm2_test
