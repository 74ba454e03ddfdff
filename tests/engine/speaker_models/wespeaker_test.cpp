// WeSpeaker: the graph path (the default) against the reference with the
// population variance, the host path against the one with the unbiased
// variance, the legacy switch, the fallback after a graph failure, F16
// against F32, the frame rule, the unnormalised option and the capacity.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine/kit/thread_table.hpp"
#include "families/wespeaker/wespeaker_impl.h"
#include "speaker_embed.h"
#include "speaker_models.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using speaker_test::max_diff;
using speaker_test::WespeakerShape;

// Runs generated WeSpeaker models through the C interface and holds each path to its own
// reference: the graph path to the population variance, the host path to the unbiased one. The
// path is fixed when a model is loaded, by the legacy variable, but an embed call whose graph
// fails still drops to the host path. Tests therefore set the variable before loading and reset
// the switches whenever it changes between loads. WespeakerCtx frees its context at the end of its
// scope and must not be copied.
struct WespeakerCtx {
  wespeaker_context* c = nullptr;
  ~WespeakerCtx() { wespeaker_free(c); }
};

class Wespeaker : public ::testing::Test {
 protected:
  void SetUp() override { orvikasr::wespeaker::detail::reset_switches_for_tests(); }
  // The forced graph failure is cleared here and not in the test that sets it, so it is also
  // cleared when an assertion ends that test early.
  void TearDown() override {
    orvikasr::wespeaker::detail::reset_switches_for_tests();
    orvikasr::wespeaker::detail::set_graph_failure_for_tests(false);
  }
  std::string write(const orvikasr_testkit::GgufModel& m, const char* name = "ws.gguf") {
    const auto path = dir_ / name;
    EXPECT_TRUE(m.write(path));
    return path.string();
  }
  // Holds the only stderr capture GoogleTest allows while the model opens, so a test starts its
  // own capture after this returns. A null result is left to the caller.
  static wespeaker_context* load(const std::string& path) {
    testing::internal::CaptureStderr();
    wespeaker_context* c = wespeaker_init(path.c_str(), 2);
    testing::internal::GetCapturedStderr();
    return c;
  }
  // The buffer and the expected return value are both 256, the default embedding_dim; a shape with
  // another size needs a direct call.
  static std::vector<float> embed(wespeaker_context* c, const std::vector<float>& pcm) {
    std::vector<float> out(256, 0.0f);
    EXPECT_EQ(wespeaker_embed(c, pcm.data(), static_cast<int64_t>(pcm.size()), out.data(), 256), 256);
    return out;
  }

  // The distances of an 11-frame embedding to the references with the
  // population and with the unbiased variance.
  std::pair<double, double> short_input_diffs(wespeaker_context* c, const orvikasr_testkit::GgufModel& model) const {
    // A window of 400 and a hop of 160 give 1 + (2000 - 400) / 160 = 11 frames. With 2 steps left
    // to pool, the variance is divided by 2 or by 1, so the deviations differ by a factor of
    // sqrt(2); with 6 steps it is only sqrt(6 / 5), about 1.1.
    const std::vector<float> pcm = speaker_test::signal(2000);
    const std::vector<float> e = embed(c, pcm);
    return {max_diff(e, speaker_test::normalised(speaker_test::wespeaker_reference(model, shape_, pcm, false))),
            max_diff(e, speaker_test::normalised(speaker_test::wespeaker_reference(model, shape_, pcm, true)))};
  }

  TempDir dir_;
  WespeakerShape shape_;
  std::vector<float> pcm_ = speaker_test::signal(8000);  // 48 frames, 6 after the strides
};

TEST_F(Wespeaker, GraphPathUsesThePopulationVariance) {
  const auto model = speaker_test::wespeaker_model(shape_);
  WespeakerCtx ctx{load(write(model))};
  ASSERT_NE(ctx.c, nullptr);
  ASSERT_NE(ctx.c->compute_backend, nullptr);
  const std::vector<float> e = embed(ctx.c, pcm_);
  double norm = 0.0;
  for (float v : e) norm += static_cast<double>(v) * v;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
  const auto population = speaker_test::normalised(speaker_test::wespeaker_reference(model, shape_, pcm_, false));
  const auto unbiased = speaker_test::normalised(speaker_test::wespeaker_reference(model, shape_, pcm_, true));
  EXPECT_LT(max_diff(e, population), 2e-3);
  // On 11 frames (2 after the strides) the two estimates differ visibly.
  const auto [to_population, to_unbiased] = short_input_diffs(ctx.c, model);
  EXPECT_LT(to_population, 2e-3);
  // Being near one reference is not enough, since a tolerance might admit both. The factor of 5
  // makes the test fail if the path changes its estimate.
  EXPECT_GT(to_unbiased, 5 * to_population);
}

TEST_F(Wespeaker, HostPathUsesTheUnbiasedVariance) {
  // Set before the load, so the context is opened without a backend and no graph is tried at all.
  ScopedEnv legacy("ORVIKASR_WESPEAKER_LEGACY", "1");
  const auto model = speaker_test::wespeaker_model(shape_);
  WespeakerCtx ctx{load(write(model))};
  ASSERT_NE(ctx.c, nullptr);
  EXPECT_EQ(ctx.c->compute_backend, nullptr);
  const std::vector<float> e = embed(ctx.c, pcm_);
  const auto unbiased = speaker_test::normalised(speaker_test::wespeaker_reference(model, shape_, pcm_, true));
  EXPECT_LT(max_diff(e, unbiased), 2e-3);
  const auto [to_population, to_unbiased] = short_input_diffs(ctx.c, model);
  EXPECT_LT(to_unbiased, 2e-3);
  EXPECT_GT(to_population, 5 * to_unbiased);
}

// Unset, 0 and the empty string keep the graph, while 1 and a word such as yes turn it off. A null
// entry leaves the variable unset.
TEST_F(Wespeaker, LegacySwitchValues) {
  const auto path = write(speaker_test::wespeaker_model(shape_));
  struct Case {
    const char* value;
    bool graph;
  } cases[] = {{nullptr, true}, {"0", true}, {"", true}, {"1", false}, {"yes", false}};
  for (const Case& k : cases) {
    ScopedEnv legacy("ORVIKASR_WESPEAKER_LEGACY", k.value);
    orvikasr::wespeaker::detail::reset_switches_for_tests();
    WespeakerCtx ctx{load(path)};
    ASSERT_NE(ctx.c, nullptr);
    EXPECT_EQ(ctx.c->compute_backend != nullptr, k.graph) << (k.value ? k.value : "unset");
  }
}

TEST_F(Wespeaker, GraphFailureFallsBackToTheHostPath) {
  const auto model = speaker_test::wespeaker_model(shape_);
  WespeakerCtx ctx{load(write(model))};
  ASSERT_NE(ctx.c, nullptr);
  // Set after the load, so the context does have a backend and the failure happens inside the
  // embed call. That call must still return 256, which the helper checks.
  orvikasr::wespeaker::detail::set_graph_failure_for_tests(true);
  testing::internal::CaptureStderr();
  const std::vector<float> e = embed(ctx.c, pcm_);
  const std::string err = testing::internal::GetCapturedStderr();
  // Compared in full and not searched, so a second message or a changed wording fails too.
  EXPECT_EQ(err, "wespeaker: ggml embed failed, using legacy scalar path\n");
  // The fallback changes the result slightly, not just the speed: the host path pools with the
  // unbiased variance, so that is the reference here.
  const auto unbiased = speaker_test::normalised(speaker_test::wespeaker_reference(model, shape_, pcm_, true));
  EXPECT_LT(max_diff(e, unbiased), 2e-3);
}

TEST_F(Wespeaker, F16FileEqualsF32WithinTolerance) {
  WespeakerShape half = shape_;
  half.type = GGML_TYPE_F16;
  WespeakerCtx f32{load(write(speaker_test::wespeaker_model(shape_), "f32.gguf"))};
  WespeakerCtx f16{load(write(speaker_test::wespeaker_model(half), "f16.gguf"))};
  ASSERT_NE(f32.c, nullptr);
  ASSERT_NE(f16.c, nullptr);
  const std::vector<float> a = embed(f32.c, pcm_), b = embed(f16.c, pcm_);
  // Both embeddings have unit length, so this is their cosine; rounding the weights to half
  // precision may turn the vector only a little.
  EXPECT_GT(speaker_test::dot(a, b), 0.999);
}

TEST_F(Wespeaker, FrameRuleAndArguments) {
  WespeakerCtx ctx{load(write(speaker_test::wespeaker_model(shape_)))};
  ASSERT_NE(ctx.c, nullptr);
  const std::vector<float> x = speaker_test::signal(600);
  std::vector<float> out(256, 3.0f);
  // One sample short of a window makes no frame: the call returns 0 and leaves the buffer as it
  // was. 400 samples are the shortest input that gives an embedding.
  EXPECT_EQ(wespeaker_embed(ctx.c, x.data(), 399, out.data(), 256), 0);
  EXPECT_EQ(out[0], 3.0f);
  EXPECT_EQ(wespeaker_embed(ctx.c, x.data(), 400, out.data(), 256), 256);
  // The input is not padded, so a second frame needs a whole further hop: 1 + (559 - 400) / 160
  // rounds down to 1, and 560 samples would be the first to give 2.
  for (int32_t n : {400, 559}) {
    int32_t T = 0;
    const std::vector<float> f = orvikasr::wespeaker::compute_fbank(*ctx.c, x.data(), n, T);
    EXPECT_EQ(T, 1) << n;
    for (float v : f) EXPECT_EQ(v, 0.0f);  // one frame after mean normalisation
  }
  EXPECT_EQ(wespeaker_embed(ctx.c, nullptr, 400, out.data(), 256), 0);
  EXPECT_EQ(wespeaker_embed(ctx.c, x.data(), 400, nullptr, 256), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(wespeaker_embed(ctx.c, x.data(), 400, out.data(), 192), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("does not fit the caller's 192 floats"), std::string::npos);
  EXPECT_EQ(wespeaker_embed_dim(ctx.c), 256);
  wespeaker_free(nullptr);
}

TEST_F(Wespeaker, UnnormalisedWithoutMeanVector) {
  ScopedEnv legacy("ORVIKASR_WESPEAKER_LEGACY", "1");
  WespeakerShape raw = shape_;
  raw.l2 = false;
  raw.mean_vec = false;
  const auto model = speaker_test::wespeaker_model(raw);
  WespeakerCtx ctx{load(write(model))};
  ASSERT_NE(ctx.c, nullptr);
  const std::vector<float> e = embed(ctx.c, pcm_);
  // Taken as it is returned, without normalised(), because this model leaves its output unscaled.
  // The raw shape is passed so that the reference also goes without the mean vector.
  const std::vector<double> ref = speaker_test::wespeaker_reference(model, raw, pcm_, true);
  double scale = 0.0;
  // The output has no fixed length here, so the tolerance is taken relative to the largest
  // reference value.
  for (double v : ref) scale = std::max(scale, std::fabs(v));
  EXPECT_LT(max_diff(e, ref), 2e-3 * scale);
}

// The embedding at every thread count, on the graph path and the host path.
class WespeakerThreads : public Wespeaker {};

TEST_F(WespeakerThreads, TheEmbeddingGivesTheSameBitsAtEveryThreadCount) {
  const auto path = write(speaker_test::wespeaker_model(shape_));
  const std::vector<float> pcm = speaker_test::signal(48000);
  std::vector<thread_table::BlockCase> cases;
  // The meaning is the reverse of a switch that turns the graph on: unset runs the graph path and
  // 1 the host path. The cast gives the two entries a common type.
  for (const char* legacy : {static_cast<const char*>(nullptr), "1"}) {
    cases.push_back(
        {legacy != nullptr ? "host path" : "graph path", [path, pcm, legacy](const thread_table::RunMode& mode) {
           thread_table::SwitchScope on(thread_table::Switches{{"ORVIKASR_WESPEAKER_LEGACY", legacy}});
           // Resetting after the variable is set and before the load lets each run choose its path
           // afresh, whatever the run before it used.
           orvikasr::wespeaker::detail::reset_switches_for_tests();
           thread_table::FamilyRun run(mode);
           WespeakerCtx ctx{wespeaker_init(path.c_str(), mode.threads)};
           std::vector<float> out(256, 0.0f);
           if (ctx.c == nullptr ||
               wespeaker_embed(ctx.c, pcm.data(), static_cast<int64_t>(pcm.size()), out.data(), 256) != 256) {
             // Empty marks a failed load or embed, so zeros left in the buffer are not taken for a
             // result.
             out.clear();
           }
           orvikasr::wespeaker::detail::reset_switches_for_tests();
           return out;
         }});
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

}  // namespace
