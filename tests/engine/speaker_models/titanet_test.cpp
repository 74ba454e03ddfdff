// TitaNet: embeddings of the right size and length from F32 and F16 files,
// the host path (BLAS and forced scalar) and the graph path each against the
// reference, the graph switches, the front end's frame rule, the folded
// batch normalisation, the caller's capacity and the session's wrappers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/kit/thread_table.hpp"
#include "families/titanet/titanet_impl.h"
#include "orvikasr.h"
#include "speaker_embed.h"
#include "speaker_models.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using speaker_test::max_diff;
using speaker_test::TitanetShape;

// Writes small generated TitaNet models into a temporary directory, opens them through the C
// interface and compares the embeddings with a double-precision reference or with a second run.
// The path under test, host or graph, is picked by environment variables, and the tests set the
// ones that choose the graph before the model is loaded. Where a variable changes after the family
// has been used, the switches are reset so that the next call looks at it again; the dump and
// replay files need no such reset. Ctx owns one context and frees it at the end of its scope, so
// it must not be copied.
struct Ctx {
  titanet_context* c = nullptr;
  ~Ctx() { titanet_free(c); }
};

class Titanet : public ::testing::Test {
 protected:
  // The switches outlive a single test, so they are reset on both sides of it. The second reset
  // runs after the locals of the test body are destroyed, so a scoped variable set there has
  // already ended.
  void SetUp() override { orvikasr::titanet::detail::reset_switches_for_tests(); }
  void TearDown() override { orvikasr::titanet::detail::reset_switches_for_tests(); }

  // A second file in the same test needs its own name, since the directory is shared and the
  // default name would be written over. A failed write is only recorded and the path still comes
  // back, which is why callers also check the context.
  std::string write(const orvikasr_testkit::GgufModel& m, const char* name = "titanet.gguf") {
    const auto path = dir_ / name;
    EXPECT_TRUE(m.write(path));
    return path.string();
  }
  // Returns null when the model does not open and leaves the check to the caller. GoogleTest
  // allows one stderr capture at a time, so this must not be called while a test is capturing.
  titanet_context* load(const std::string& path, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    titanet_context* c = titanet_init(path.c_str(), 2);
    const std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = e;
    return c;
  }
  // Fits only models with 192 outputs, because both the buffer and the expected return value are
  // fixed at that size. The check is an EXPECT since a fatal assertion cannot be used in a
  // function that returns a value.
  static std::vector<float> embed(titanet_context* c, const std::vector<float>& pcm) {
    std::vector<float> out(192, 0.0f);
    EXPECT_EQ(titanet_embed(c, pcm.data(), static_cast<int64_t>(pcm.size()), out.data(), 192), 192);
    return out;
  }
  // max_diff takes its second argument in double; widening a float is exact, so two float
  // embeddings can be compared through it without added error.
  static std::vector<double> as_double(const std::vector<float>& v) { return {v.begin(), v.end()}; }

  TempDir dir_;
  TitanetShape shape_;
  std::vector<float> pcm_ = speaker_test::signal(8000);
};

// The reference comes back before normalisation, so it is scaled to unit length here before it is
// compared with the engine's output.
TEST_F(Titanet, HostPathIsTheReferenceAtUnitLength) {
  const auto model = speaker_test::titanet_model(shape_);
  Ctx ctx{load(write(model))};
  ASSERT_NE(ctx.c, nullptr);
  EXPECT_EQ(ctx.c->compute_backend, nullptr);  // the graph path is opt-in
  EXPECT_EQ(titanet_embed_dim(ctx.c), 192);
  const std::vector<float> e = embed(ctx.c, pcm_);
  double norm = 0.0;
  for (float v : e) norm += static_cast<double>(v) * v;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
  const std::vector<double> ref = speaker_test::normalised(speaker_test::titanet_reference(model, shape_, pcm_));
  EXPECT_LT(max_diff(e, ref), 2e-3);
}

TEST_F(Titanet, ForcedScalarAgreesWithBlas) {
  const auto path = write(speaker_test::titanet_model(shape_));
  Ctx blas{load(path)};
  ASSERT_NE(blas.c, nullptr);
  const std::vector<float> a = embed(blas.c, pcm_);
  ScopedEnv scalar("ORVIKASR_TITANET_FORCE_SCALAR", "0");  // on whatever the value
  // The context was loaded and has run once before the variable was set. Both embeddings come from
  // that one context, so only the arithmetic may differ between them.
  orvikasr::titanet::detail::reset_switches_for_tests();
  const std::vector<float> b = embed(blas.c, pcm_);
  EXPECT_LT(max_diff(a, as_double(b)), 1e-4);
}

TEST_F(Titanet, GraphPathIsTheReference) {
  // Must come before the load, because the backend and the graph context checked below are set up
  // while the model is opened.
  ScopedEnv on("ORVIKASR_TITANET_GGML", "1");
  const auto model = speaker_test::titanet_model(shape_);
  Ctx ctx{load(write(model))};
  ASSERT_NE(ctx.c, nullptr);
  ASSERT_NE(ctx.c->compute_backend, nullptr);
  ASSERT_NE(ctx.c->graph_ctx, nullptr);
  const std::vector<float> e = embed(ctx.c, pcm_);
  const std::vector<double> ref = speaker_test::normalised(speaker_test::titanet_reference(model, shape_, pcm_));
  EXPECT_LT(max_diff(e, ref), 2e-3);
  // One frame: every deviation sits at its floor, the softmax weights are 1.
  const std::vector<float> one(160, 0.1f);
  // 160 samples are exactly one frame, the shortest input that fills a hop, so the pooling has a
  // single time step to work on.
  const std::vector<float> g = embed(ctx.c, one);
  titanet_context& c = *ctx.c;
  const ggml_backend_t keep = c.compute_backend;
  c.compute_backend = nullptr;  // the host path on the same arrays
  const std::vector<float> h = embed(ctx.c, one);
  // Put back before ctx is destroyed, so that titanet_free finds the context as the load left it.
  c.compute_backend = keep;
  EXPECT_LT(max_diff(g, as_double(h)), 1e-3);
}

// The graph needs ORVIKASR_TITANET_GGML at 1 and the legacy switch not at 1: with both at 1 the
// host path wins, while a legacy value of 0 leaves the graph on. Unset, 0 and the empty string all
// count as off for the first switch. A null entry stands for an unset variable.
TEST_F(Titanet, GraphSwitches) {
  const auto path = write(speaker_test::titanet_model(shape_));
  struct Case {
    const char* ggml;
    const char* legacy;
    bool graph;
  } cases[] = {
      {nullptr, nullptr, false}, {"1", "1", false}, {"0", nullptr, false}, {"1", "0", true}, {"", nullptr, false}};
  for (const Case& k : cases) {
    ScopedEnv g("ORVIKASR_TITANET_GGML", k.ggml);
    ScopedEnv l("ORVIKASR_TITANET_LEGACY", k.legacy);
    // Each round changes both variables, so the reset has to follow them and come before the load
    // that decides on the backend.
    orvikasr::titanet::detail::reset_switches_for_tests();
    Ctx ctx{load(path)};
    ASSERT_NE(ctx.c, nullptr);
    EXPECT_EQ(ctx.c->compute_backend != nullptr, k.graph) << (k.ggml ? k.ggml : "unset");
  }
}

// Half precision rounds the weights, so the embeddings are compared by direction and not value by
// value. Both have unit length, which makes the dot product their cosine; 0.999 allows an angle of
// about 2.6 degrees.
TEST_F(Titanet, F16FileEqualsF32WithinTolerance) {
  TitanetShape half = shape_;
  half.type = GGML_TYPE_F16;
  Ctx f32{load(write(speaker_test::titanet_model(shape_), "f32.gguf"))};
  Ctx f16{load(write(speaker_test::titanet_model(half), "f16.gguf"))};
  ASSERT_NE(f32.c, nullptr);
  ASSERT_NE(f16.c, nullptr);
  const std::vector<float> a = embed(f32.c, pcm_), b = embed(f16.c, pcm_);
  EXPECT_GT(speaker_test::dot(a, b), 0.999);
}

TEST_F(Titanet, FrontEndFrameRule) {
  Ctx ctx{load(write(speaker_test::titanet_model(shape_)))};
  ASSERT_NE(ctx.c, nullptr);
  // The frame count is the sample count divided by 160 and rounded up: 160 samples give 1 frame,
  // 161 give 2, and 8000 give 50. With 8 mel bands the last case returns 400 values.
  struct Case {
    int32_t n, frames;
  } cases[] = {{1, 1}, {160, 1}, {161, 2}, {320, 2}, {8000, 50}};
  for (const Case& k : cases) {
    const std::vector<float> x = speaker_test::signal(static_cast<size_t>(k.n));
    int32_t T = 0;
    const std::vector<float> mel = orvikasr::titanet::compute_mel(*ctx.c, x.data(), k.n, T);
    EXPECT_EQ(T, k.frames) << k.n;
    EXPECT_EQ(mel.size(), static_cast<size_t>(T) * shape_.n_mels);
  }
  // Silence and a lone frame both normalise to zeros.
  for (int32_t n : {800, 100}) {
    // 800 zero samples make 5 equal frames and 100 samples make just one. Either way a frame
    // equals the mean over time, so subtracting it leaves exactly zero.
    const std::vector<float> x = n == 800 ? std::vector<float>(800, 0.0f) : speaker_test::signal(100);
    int32_t T = 0;
    for (float v : orvikasr::titanet::compute_mel(*ctx.c, x.data(), n, T)) EXPECT_EQ(v, 0.0f);
  }
}

TEST_F(Titanet, DumpedMelReplayedGivesTheSameEmbedding) {
  Ctx ctx{load(write(speaker_test::titanet_model(shape_)))};
  ASSERT_NE(ctx.c, nullptr);
  const std::string mel = (dir_ / "mel.f32").string(), dump = (dir_ / "emb.f32").string();
  std::vector<float> a, b;
  {
    // The two dump variables last only for this block, so the replay below does not write the
    // files again.
    ScopedEnv d("ORVIKASR_TITANET_DUMP_MEL", mel.c_str());
    ScopedEnv e("ORVIKASR_TITANET_DUMP", dump.c_str());
    testing::internal::CaptureStderr();
    a = embed(ctx.c, pcm_);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("titanet: DUMPED mel to"), std::string::npos);
  }
  // 50 frames of 8 bands at 4 bytes are 1600 bytes, and the embedding is 768. The files hold bare
  // floats without a header, so any header added to the format would fail here.
  EXPECT_EQ(std::filesystem::file_size(mel), 50u * shape_.n_mels * sizeof(float));
  EXPECT_EQ(std::filesystem::file_size(dump), 192u * sizeof(float));
  {
    ScopedEnv r("ORVIKASR_TITANET_REF_MEL", mel.c_str());
    // Silence of the same length normalises to an all-zero mel, so the embedding can match the
    // first one only if the features come from the file. Raw floats lose nothing on the way, hence
    // the exact comparison below.
    const std::vector<float> silence(pcm_.size(), 0.0f);
    testing::internal::CaptureStderr();
    b = embed(ctx.c, silence);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("titanet: LOADED ref mel from"), std::string::npos);
  }
  EXPECT_EQ(a, b);
}

// The debug files are passed over without a word when they do not open,
// and never written through a link: the embedding is the plain one.
TEST_F(Titanet, DebugFilesThatDoNotOpenChangeNothingAndSayNothing) {
  Ctx ctx{load(write(speaker_test::titanet_model(shape_)))};
  ASSERT_NE(ctx.c, nullptr);
  testing::internal::CaptureStderr();
  const std::vector<float> plain = embed(ctx.c, pcm_);
  testing::internal::GetCapturedStderr();
  const std::filesystem::path outside = dir_ / "outside.txt", link = dir_ / "link.f32";
  { std::ofstream(outside) << "keep"; }
  std::filesystem::create_symlink(outside, link);
  // These cover a file that is not there to read, a target whose parent directories do not exist,
  // and below them a directory given in place of a file. The strings are named variables because
  // the table keeps only their pointers.
  const std::string absent = (dir_ / "absent.f32").string(), no_dir = (dir_ / "no" / "such" / "dir.f32").string();
  const std::string folder = dir_.path().string(), link_path = link.string();
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {{"ORVIKASR_TITANET_REF_MEL", absent.c_str()},
                        {"ORVIKASR_TITANET_REF_MEL", folder.c_str()},
                        {"ORVIKASR_TITANET_DUMP_MEL", no_dir.c_str()},
                        {"ORVIKASR_TITANET_DUMP_MEL", link_path.c_str()},
                        {"ORVIKASR_TITANET_DUMP", link_path.c_str()}};
  for (const Case& k : cases) {
    ScopedEnv on(k.name, k.value);
    testing::internal::CaptureStderr();
    const std::vector<float> got = embed(ctx.c, pcm_);
    // A dump or a replay that succeeds prints a line, so an empty stderr also shows that the file
    // was not used.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << k.name << "=" << k.value;
    EXPECT_EQ(got, plain) << k.name << "=" << k.value;
  }
  // Read back after the loop, so one check covers both cases that dump through the link.
  std::ifstream back(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "keep");
}

TEST(TitanetFold, BatchNormRules) {
  std::vector<float> scale, shift;
  // With mean 1, variance 3, weight 2, bias 0.5 and epsilon 1, the scale is 2 / sqrt(3 + 1) = 1
  // and the shift is 0.5 - 1 * 1 = -0.5. An absent weight counts as 1 and an absent bias as 0, so
  // the next call gives 1 / 2 = 0.5 and 0 - 0.5 = -0.5.
  orvikasr::titanet::fold_batch_norm({1.0f}, {3.0f}, {2.0f}, {0.5f}, 1, 1.0f, scale, shift);
  EXPECT_FLOAT_EQ(scale[0], 1.0f);
  EXPECT_FLOAT_EQ(shift[0], -0.5f);
  orvikasr::titanet::fold_batch_norm({1.0f}, {3.0f}, {}, {}, 1, 1.0f, scale, shift);  // no weight, no bias
  EXPECT_FLOAT_EQ(scale[0], 0.5f);
  EXPECT_FLOAT_EQ(shift[0], -0.5f);
  orvikasr::titanet::fold_batch_norm({}, {3.0f}, {2.0f}, {0.5f}, 2, 1.0f, scale, shift);  // no mean: the identity
  EXPECT_EQ(scale, std::vector<float>({1.0f, 1.0f}));
  EXPECT_EQ(shift, std::vector<float>({0.0f, 0.0f}));
}

TEST_F(Titanet, CapacityAndArgumentsAreChecked) {
  TitanetShape wide = shape_;
  wide.emb_dim = 256;
  Ctx ctx{load(write(speaker_test::titanet_model(wide)))};
  ASSERT_NE(ctx.c, nullptr);
  EXPECT_EQ(titanet_embed_dim(ctx.c), 256);
  // The fill value shows any write: a refused call must leave all 300 floats at 7, and a
  // successful one must stop after the model's 256.
  std::vector<float> out(300, 7.0f);
  testing::internal::CaptureStderr();
  EXPECT_EQ(titanet_embed(ctx.c, pcm_.data(), 8000, out.data(), 192), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("does not fit the caller's 192 floats"), std::string::npos);
  // The session's wrapper hands the family its fixed 192 floats.
  testing::internal::CaptureStderr();
  // The cast relies on the session's handle being the same pointer as the family's context.
  EXPECT_EQ(orvikasr_titanet_embed(reinterpret_cast<orvikasr_titanet*>(ctx.c), pcm_.data(), 8000, out.data()), 0);
  testing::internal::GetCapturedStderr();
  for (float v : out) ASSERT_EQ(v, 7.0f);
  EXPECT_EQ(titanet_embed(ctx.c, pcm_.data(), 0, out.data(), 300), 0);
  EXPECT_EQ(titanet_embed(ctx.c, pcm_.data(), 8000, nullptr, 300), 0);
  EXPECT_EQ(titanet_embed(nullptr, pcm_.data(), 8000, out.data(), 300), 0);
  // Only the low 32 bits of the count are used.
  EXPECT_EQ(titanet_embed(ctx.c, pcm_.data(), (int64_t{1} << 32) + 8000, out.data(), 300), 256);
  EXPECT_EQ(out[299], 7.0f);
  titanet_free(nullptr);
}

TEST_F(Titanet, SessionWrappersOpenTheFamily) {
  const auto path = write(speaker_test::titanet_model(shape_));
  testing::internal::CaptureStderr();
  orvikasr_titanet* t = orvikasr_titanet_init(path.c_str(), 2);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(t, nullptr);
  std::vector<float> out(192, 0.0f);
  EXPECT_EQ(orvikasr_titanet_embed(t, pcm_.data(), 8000, out.data()), 192);
  Ctx direct{load(path)};
  // Same file, same thread count and same path, so the wrapper must match the direct call bit for
  // bit.
  EXPECT_EQ(out, embed(direct.c, pcm_));
  orvikasr_titanet_free(t);
  orvikasr_titanet_free(nullptr);
}

// The embedding at every thread count, on the host path (OpenBLAS) and the
// graph path.
class TitanetThreads : public Titanet {};

TEST_F(TitanetThreads, TheEmbeddingGivesTheSameBitsAtEveryThreadCount) {
  const auto path = write(speaker_test::titanet_model(shape_));
  const std::vector<float> pcm = speaker_test::signal(48000);
  std::vector<thread_table::BlockCase> cases;
  // The cast gives both entries one type; a bare nullptr beside a string literal would not deduce.
  // The lambda copies the pointer because it runs after this loop has ended.
  for (const char* graph : {static_cast<const char*>(nullptr), "1"}) {
    cases.push_back(
        {graph != nullptr ? "graph path" : "host path", [path, pcm, graph](const thread_table::RunMode& mode) {
           thread_table::SwitchScope on(thread_table::Switches{{"ORVIKASR_TITANET_GGML", graph}});
           // The order matters: variable first, then the reset, then the load, which picks the
           // path for this run.
           orvikasr::titanet::detail::reset_switches_for_tests();
           thread_table::FamilyRun run(mode, {{"ORVIKASR_TITANET_BENCH", "1"}});
           Ctx ctx{titanet_init(path.c_str(), mode.threads)};
           std::vector<float> out(192, 0.0f);
           if (ctx.c == nullptr ||
               titanet_embed(ctx.c, pcm.data(), static_cast<int64_t>(pcm.size()), out.data(), 192) != 192) {
             // A run that fails returns an empty vector, which cannot be mistaken for an embedding
             // of zeros.
             out.clear();
           }
           orvikasr::titanet::detail::reset_switches_for_tests();
           return out;
         }});
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

}  // namespace
