// The CREPE loader: the graph it builds and allocates at init against a
// numpy pass of the same network (F32 and baked F16 kernels), the batch
// switch, the bake and debug switches (each in a process of its own), the
// required tensors and shape checks, and the session route.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/families/small_models.hpp"
#include "engine/kit/gguf_model.hpp"
#include "key_sweep.hpp"
#include "families/crepe/crepe.h"
#include "families/crepe/crepe_context.h"
#include "ggml-backend.h"
#include "music_reference.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace crepe_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

constexpr int64_t kCh = small_models::kCrepeChannels;
constexpr int64_t kBins = small_models::kCrepeBins;
using small_models::crepe_model;

struct Loaded {
  crepe_context* ctx = nullptr;
  std::string err;
};

Loaded load_crepe(const GgufModel& m, const TempDir& dir, int32_t threads = 2) {
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = crepe_init((dir / "m.gguf").string().c_str(), threads);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

float through(ggml_type t, float v) {
  return t == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)) : v;
}

TEST(Crepe, GraphOutputMatchesNumpy) {
  if (!music_reference::numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  for (const ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    TempDir dir;
    const GgufModel m = crepe_model(kt);
    Loaded l = load_crepe(m, dir);
    ASSERT_NE(l.ctx, nullptr) << l.err;
    EXPECT_EQ(l.ctx->batch, 64);
    EXPECT_EQ(l.ctx->baked, kt == GGML_TYPE_F16 ? 6u : 0u);
    EXPECT_EQ(l.ctx->baked_ctx != nullptr, kt == GGML_TYPE_F16);
    ASSERT_NE(l.ctx->graph, nullptr);
    EXPECT_STREQ(l.ctx->frames->name, "frames");
    EXPECT_STREQ(l.ctx->activation->name, "activation");
    ASSERT_EQ(l.ctx->activation->ne[0], kBins);
    ASSERT_EQ(l.ctx->activation->ne[1], 64);

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> frames(1024 * 64);
    for (float& v : frames) v = u(rng);
    ggml_backend_tensor_set(l.ctx->frames, frames.data(), 0, frames.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_graph_compute(l.ctx->backend.get(), l.ctx->graph), GGML_STATUS_SUCCESS);
    std::vector<float> got(kBins * 64);
    ggml_backend_tensor_get(l.ctx->activation, got.data(), 0, got.size() * sizeof(float));

    std::ofstream shapes(dir / "shapes.txt");
    for (const auto& t : m.tensors()) {
      shapes << t.name;
      for (size_t d = 0; d < 3; ++d) shapes << " " << (d < t.shape.size() ? t.shape[d] : 1);
      shapes << "\n";
      std::vector<float> v = m.values(t.name);
      for (float& x : v) x = through(t.type, x);
      music_reference::write_floats(dir / (t.name + ".f32"), v);
    }
    shapes << "frames 1024 1 64\n";
    shapes.close();
    music_reference::write_floats(dir / "frames.f32", frames);
    const std::vector<float> want = music_reference::run("crepe '" + dir.path().string() + "'", dir / "act.f32");
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-4) << ggml_type_name(kt) << " " << i;
    crepe_free(l.ctx);
  }
}

TEST(CrepeBatch, Choice) {
  namespace cr = orvikasr::crepe;
  const struct {
    uint32_t in_features;
    const char* value;
    int32_t batch;
  } cases[] = {{0, nullptr, 64},   {256, nullptr, 64}, {2048, nullptr, 16}, {1024, nullptr, 16}, {1023, nullptr, 64},
               {2048, "512", 512}, {0, "513", 64},     {2048, "0", 16},     {0, "abc", 64},      {0, "1", 1},
               {0, "-3", 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(cr::choose_batch(c.in_features, c.value), c.batch) << c.in_features << " " << (c.value ? c.value : "-");
  }
}

TEST(CrepeDeathTest, SwitchesInProcessesOfTheirOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ASSERT_TRUE(crepe_model(GGML_TYPE_F16).write(dir / "m.gguf"));
  const std::string path = (dir / "m.gguf").string();
  // Presence is what counts: "0" turns the debug lines on.
  EXPECT_EXIT(
      {
        setenv("ORVIKASR_CREPE_DEBUG", "0", 1);
        setenv("ORVIKASR_CREPE_BATCH", "8", 1);
        crepe_context* c = crepe_init(path.c_str(), 0);
        const bool ok = c && c->batch == 8 && c->n_threads == 4 && c->frames->ne[2] == 8;
        crepe_free(c);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "crepe: baked 6 conv kernels to F32\ncrepe: capacity=tiny bins=5 window=1024 in_features=0 threads=4\n");
  EXPECT_EXIT(
      {
        setenv("ORVIKASR_CREPE_NO_BAKE_F32", "", 1);
        crepe_context* c = crepe_init(path.c_str(), 1);
        const bool ok = c && c->baked == 0 && c->layers[0].weight->type == GGML_TYPE_F16;
        crepe_free(c);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Crepe, Refusals) {
  struct Case {
    const char* what;
    const char* drop;
    const char* reshape;
    std::vector<int64_t> shape;
    const char* line;
  };
  const Case cases[] = {
      {"bn offset", "conv3_BN.offset", nullptr, {}, "'conv3_BN.offset'"},
      {"classifier", "classifier.bias", nullptr, {}, "'classifier.bias'"},
      {"conv1", "conv1.weight", nullptr, {}, "'conv1.weight'"},
      {"input channels", nullptr, "conv4.weight", {64, 2, kCh}, "crepe: conv4 does not fit"},
      {"kernel too long", nullptr, "conv1.weight", {2048, 1, kCh}, "crepe: conv1 does not fit"},
      {"bias width", nullptr, "conv2.bias", {kCh + 1}, "crepe: conv2 does not fit"},
      {"classifier width", nullptr, "classifier.weight", {4 * kCh + 1, kBins}, "crepe: classifier takes 13 features"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = crepe_model();
    if (c.drop) m.drop_tensor(c.drop);
    if (c.reshape) m.reshape_tensor(c.reshape, c.shape);
    Loaded l = load_crepe(m, dir);
    EXPECT_EQ(l.ctx, nullptr) << c.what;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    crepe_free(l.ctx);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(crepe_init("/nonexistent/c.gguf", 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("crepe: cannot open /nonexistent/c.gguf\n"), std::string::npos);
  EXPECT_EQ(crepe_init(nullptr, 1), nullptr);
  crepe_free(nullptr);
}

TEST(CrepeSession, OpensAndClosesUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(crepe_model().write(dir / "m.gguf"));
  for (const char* name : {"crepe", "crepe-tiny", "crepe-full"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
}

TEST(CrepeSweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(crepe_model(), "crepe", dir.path());
}

TEST(CrepeSweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  music_reference::tensor_sweep_opens_or_refuses(crepe_model(), "crepe", dir.path(),
                                                 music_reference::all_tensors(crepe_model()));
}

}  // namespace crepe_tests
