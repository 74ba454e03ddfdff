// The BTC chord recogniser loader: the label schemes, the once-per-process
// major/minor switch (in processes of their own), the required tensors of
// the blocks and the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "key_sweep.hpp"
#include "families/btc_chords/btc_chords.h"
#include "families/btc_chords/btc_chords_context.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace btc_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

const char* const kBlock[12] = {".attn.q.weight", ".attn.k.weight", ".attn.v.weight", ".attn.o.weight",
                                ".ffn.0.weight",  ".ffn.0.bias",    ".ffn.1.weight",  ".ffn.1.bias",
                                ".norm_mha.gamma", ".norm_mha.beta", ".norm_ffn.gamma", ".norm_ffn.beta"};

GgufModel btc_model(uint32_t n_layers = 4, int64_t n_chords = -1) {
  GgufModel m("btc");
  m.set_u32("btc.n_layers", n_layers).set_u32("btc.hidden_size", 8);
  if (n_chords >= 0) m.set_u32("btc.n_chords", static_cast<uint32_t>(n_chords));
  m.add_tensor("embedding_proj.weight", {12, 8}).add_tensor("output.proj.weight", {8, 10});
  m.add_tensor("final_norm.gamma", {8});
  for (uint32_t n = 0; n < n_layers; ++n) {
    const std::string p = "layers." + std::to_string(n);
    for (const char* dir : {".fwd", ".bwd"}) {
      for (const char* s : kBlock) m.add_tensor(p + dir + s, {8, 8});
    }
    m.add_tensor(p + ".proj.weight", {16, 8});
  }
  return m;
}

btc_chords_context* open_btc(const std::filesystem::path& p) {
  btc_chords_params params = btc_chords_default_params();
  params.use_gpu = false;
  return btc_chords_init_from_file(p.string().c_str(), params);
}

TEST(BtcLabels, FullScheme) {
  const std::vector<std::string> l = orvikasr::btc::labels(170);
  ASSERT_EQ(l.size(), 170u);
  const std::pair<size_t, const char*> cases[] = {{0, "C:min"},   {1, "C"},     {2, "C:dim"},   {9, "C:7"},
                                                  {11, "C:hdim7"}, {13, "C:sus4"}, {14, "C#:min"}, {15, "C#"},
                                                  {25, "C#:hdim7"}, {167, "B:sus4"}, {168, "X"},     {169, "N"}};
  for (const auto& [i, want] : cases) EXPECT_EQ(l[i], want) << i;
  const std::vector<std::string> ten = orvikasr::btc::labels(10);
  EXPECT_EQ(ten, std::vector<std::string>(l.begin(), l.begin() + 10));
  const std::vector<std::string> more = orvikasr::btc::labels(172);
  EXPECT_EQ(more[170], "X");
  EXPECT_EQ(more[171], "X");
}

TEST(BtcLabels, MajorMinorScheme) {
  const std::vector<std::string> l = orvikasr::btc::labels(25);
  ASSERT_EQ(l.size(), 25u);
  const std::pair<size_t, const char*> cases[] = {{0, "C"}, {1, "C:min"}, {2, "C#"}, {3, "C#:min"},
                                                  {22, "B"}, {23, "B:min"}, {24, "N"}};
  for (const auto& [i, want] : cases) EXPECT_EQ(l[i], want) << i;
}

TEST(BtcLabels, SwitchValues) {
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"", false},
                                                {"1", true},      {"2", true},  {"-1", true}, {"1x", true}};
  for (const auto& [v, on] : cases) EXPECT_EQ(orvikasr::btc::maj_min_on(v), on) << (v ? v : "(unset)");
}

TEST(Btc, LoadsTheDefaultFileWithItsSummary) {
  TempDir dir;
  ASSERT_TRUE(btc_model(8).write(dir / "m.gguf"));
  testing::internal::CaptureStderr();
  btc_chords_context* ctx = open_btc(dir / "m.gguf");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr) << err;
  EXPECT_NE(err.find("btc: 170 chords, 8 layers, backend CPU"), std::string::npos) << err;
  ASSERT_EQ(ctx->labels.size(), 170u);
  ASSERT_EQ(ctx->label_ptrs.size(), 170u);
  EXPECT_STREQ(ctx->label_ptrs[169], "N");
  EXPECT_EQ(ctx->layers.size(), 8u);
  EXPECT_EQ(ctx->output_proj_b, nullptr);
  EXPECT_EQ(ctx->layers[0].proj_b, nullptr);
  btc_chords_free(ctx);
}

// The major/minor switch is read once per process: each case runs in a
// process of its own.
TEST(BtcDeathTest, MajorMinorSwitchIsReadOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ASSERT_TRUE(btc_model(1).write(dir / "full.gguf"));
  ASSERT_TRUE(btc_model(1, 25).write(dir / "mm.gguf"));
  ASSERT_TRUE(btc_model(1, 10).write(dir / "ten.gguf"));
  const std::string full = (dir / "full.gguf").string();
  const std::string mm = (dir / "mm.gguf").string();
  const std::string ten = (dir / "ten.gguf").string();
  // On: 25 labels, and a later change of the switch changes nothing.
  EXPECT_EXIT(
      {
        setenv("ORVIKASR_BTC_MAJ_MIN", "1", 1);
        btc_chords_context* a = open_btc(full);
        setenv("ORVIKASR_BTC_MAJ_MIN", "0", 1);
        btc_chords_context* b = open_btc(full);
        const bool ok = a && b && a->labels.size() == 25 && a->labels[1] == "C:min" && a->hp.n_chords == 170 &&
                        b->labels.size() == 25;
        btc_chords_free(a);
        btc_chords_free(b);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "btc: 170 chords \\(reduced to 25 maj/min\\), 1 layers");
  // Not a number: off, and stays off.
  EXPECT_EXIT(
      {
        setenv("ORVIKASR_BTC_MAJ_MIN", "yes", 1);
        btc_chords_context* a = open_btc(full);
        setenv("ORVIKASR_BTC_MAJ_MIN", "1", 1);
        btc_chords_context* b = open_btc(full);
        const bool ok = a && b && a->labels.size() == 170 && b->labels.size() == 170;
        btc_chords_free(a);
        btc_chords_free(b);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // 25 chords: the major/minor labels whatever the switch; 10 chords never
  // read it, so a later 170-chord file still sees the switch as set then.
  EXPECT_EXIT(
      {
        unsetenv("ORVIKASR_BTC_MAJ_MIN");
        btc_chords_context* a = open_btc(mm);
        btc_chords_context* b = open_btc(ten);
        setenv("ORVIKASR_BTC_MAJ_MIN", "1", 1);
        btc_chords_context* c = open_btc(full);
        const bool ok = a && b && c && a->labels.size() == 25 && a->labels[24] == "N" && b->labels.size() == 10 &&
                        b->labels[0] == "C:min" && c->labels.size() == 25;
        btc_chords_free(a);
        btc_chords_free(b);
        btc_chords_free(c);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Btc, RequiredAndOptionalTensors) {
  struct Case {
    const char* drop;
    bool loads;
  };
  const Case cases[] = {
      {"embedding_proj.weight", false},   {"output.proj.weight", false},     {"layers.3.bwd.ffn.0.weight", false},
      {"layers.3.fwd.attn.q.weight", false}, {"layers.2.fwd.norm_mha.gamma", false}, {"layers.1.proj.weight", false},
      {"layers.3.fwd.attn.k.weight", true}, {"final_norm.gamma", true},      {"layers.0.bwd.norm_ffn.beta", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = btc_model(4);
    m.drop_tensor(c.drop);
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    testing::internal::CaptureStderr();
    btc_chords_context* ctx = open_btc(dir / "m.gguf");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx != nullptr, c.loads) << c.drop << "\n" << err;
    if (!c.loads) {
      EXPECT_NE(err.find("btc: missing tensors in " + (dir / "m.gguf").string() + "\n"), std::string::npos) << err;
    }
    btc_chords_free(ctx);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(btc_chords_init_from_file("/nonexistent/btc.gguf", btc_chords_default_params()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("btc: failed to read metadata from /nonexistent/btc.gguf"),
            std::string::npos);
  btc_chords_free(nullptr);
}

TEST(BtcSession, OpensAndClosesUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(btc_model(2).write(dir / "m.gguf"));
  for (const char* name : {"btc", "btc-chords", "chords"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
}

TEST(BtcSweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(btc_model(), "btc", dir.path());
}

TEST(BtcSweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  std::vector<std::string> required = {"embedding_proj.weight", "output.proj.weight"};
  for (int n = 0; n < 4; ++n) {
    const std::string p = "layers." + std::to_string(n);
    for (const char* dir_name : {".fwd", ".bwd"}) {
      for (const char* s : {".attn.q.weight", ".ffn.0.weight", ".norm_mha.gamma"}) required.push_back(p + dir_name + s);
    }
    required.push_back(p + ".proj.weight");
  }
  music_reference::tensor_sweep_opens_or_refuses(btc_model(), "btc", dir.path(), required);
}

}  // namespace btc_tests
