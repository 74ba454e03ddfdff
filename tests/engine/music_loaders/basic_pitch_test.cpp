// The Basic Pitch loader: harmonic shifts, the host copies and their size
// checks, the front-end checks and the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "key_sweep.hpp"
#include "families/basic_pitch/basic_pitch.h"
#include "families/basic_pitch/basic_pitch_context.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace basic_pitch_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Three harmonics and a small front end.
GgufModel bp_model() {
  GgufModel m("basic-pitch");
  m.set_u32("basic_pitch.n_harmonics", 3).set_f32_array("basic_pitch.harmonic_shifts", {-36.0f, 0.4f, 35.6f});
  m.set_u32("basic_pitch.cqt.n_filters", 4).set_u32("basic_pitch.cqt.n_fft", 8).set_u32("basic_pitch.cqt.n_bins", 5);
  m.add_tensor("basic_pitch.cqt.kernel_real", {8, 4}).add_tensor("basic_pitch.cqt.kernel_imag", {8, 4}, GGML_TYPE_F16);
  m.add_tensor("basic_pitch.cqt.lowpass", {7}).add_tensor("basic_pitch.cqt.sqrt_lengths", {5});
  const struct {
    const char* n;
    int64_t out, in, kh, kw;
  } layers[] = {{"basic_pitch.contour_conv", 8, 3, 3, 39}, {"basic_pitch.contour_out", 1, 8, 5, 5},
                {"basic_pitch.note_conv", 32, 1, 7, 7},    {"basic_pitch.note_out", 1, 32, 7, 3},
                {"basic_pitch.onset_conv", 32, 3, 5, 5},   {"basic_pitch.onset_out", 1, 33, 3, 3}};
  for (const auto& l : layers) {
    m.add_tensor(std::string(l.n) + ".weight", {l.kw, l.kh, l.in, l.out}, GGML_TYPE_F16, 0.5f);
    m.add_tensor(std::string(l.n) + ".bias", {l.out});
  }
  return m;
}

struct Loaded {
  basic_pitch_context* ctx = nullptr;
  std::string err;
};

Loaded load_bp(const GgufModel& m, const TempDir& dir, int32_t verbosity = 1) {
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  basic_pitch_params p = basic_pitch_default_params();
  p.verbosity = verbosity;
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = basic_pitch_init_from_file((dir / "m.gguf").string().c_str(), &p);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

TEST(BasicPitch, HarmonicShifts) {
  namespace bp = orvikasr::basic_pitch;
  EXPECT_EQ(bp::harmonic_shifts({-36.0f, 0.4f, 35.6f}), (std::vector<int32_t>{-36, 0, 36}));
  EXPECT_EQ(bp::harmonic_shifts({0.5f, -0.5f, 1.5f}), (std::vector<int32_t>{1, -1, 2}));
  EXPECT_EQ(bp::harmonic_shifts({}), (std::vector<int32_t>{-36, 0, 36, 57, 72, 84, 93, 101}));
  EXPECT_EQ(bp::harmonic_shifts({NAN, 1e30f}), (std::vector<int32_t>{0, 1000000}));
}

TEST(BasicPitch, LoadsWithHostCopies) {
  TempDir dir;
  const GgufModel m = bp_model();
  Loaded l = load_bp(m, dir);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  EXPECT_EQ(l.ctx->shifts, (std::vector<int32_t>{-36, 0, 36}));
  EXPECT_EQ(l.ctx->kernel_real, m.values("basic_pitch.cqt.kernel_real"));
  const std::vector<float> imag = m.values("basic_pitch.cqt.kernel_imag");
  ASSERT_EQ(l.ctx->kernel_imag.size(), imag.size());
  for (size_t i = 0; i < imag.size(); ++i) EXPECT_NEAR(l.ctx->kernel_imag[i], imag[i], 1e-3);
  EXPECT_EQ(l.ctx->layers[0].weight.size(), 8u * 3u * 3u * 39u);
  EXPECT_EQ(l.ctx->layers[5].in, 33);
  EXPECT_NE(l.err.find("(sr=22050, window=43844, 5 CQT bins, 3 harmonics)\n"), std::string::npos) << l.err;
  basic_pitch_free(l.ctx);
  Loaded quiet = load_bp(m, dir, 0);
  ASSERT_NE(quiet.ctx, nullptr);
  EXPECT_EQ(quiet.err, "");
  basic_pitch_free(quiet.ctx);
}

TEST(BasicPitch, Refusals) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    const char* line;
  };
  const Case cases[] = {
      {"shift count", [](GgufModel& m) { m.drop_key("basic_pitch.n_harmonics"); },
       "basic-pitch: 3 harmonic shifts but n_harmonics=8\n"},
      {"built-in shifts", [](GgufModel& m) { m.drop_key("basic_pitch.harmonic_shifts").set_u32("basic_pitch.n_harmonics", 6); },
       "basic-pitch: 8 harmonic shifts but n_harmonics=6\n"},
      {"layer size", [](GgufModel& m) { m.reshape_tensor("basic_pitch.contour_conv.weight", {2807}); },
       "basic-pitch: 'basic_pitch.contour_conv' has 2807 weights / 8 biases, expected 2808 / 8\n"},
      {"bias size", [](GgufModel& m) { m.reshape_tensor("basic_pitch.onset_out.bias", {2}); },
       "basic-pitch: 'basic_pitch.onset_out' has 297 weights / 2 biases, expected 297 / 1\n"},
      {"bf16 kernel", [](GgufModel& m) { m.retype_tensor("basic_pitch.cqt.kernel_real", GGML_TYPE_BF16); },
       "basic-pitch: unsupported tensor type 30 for 'basic_pitch.cqt.kernel_real'\n"},
      {"kernel size", [](GgufModel& m) { m.reshape_tensor("basic_pitch.cqt.kernel_imag", {8, 3}); },
       "basic-pitch: CQT front-end tensors have unexpected sizes\n"},
      {"sqrt lengths", [](GgufModel& m) { m.reshape_tensor("basic_pitch.cqt.sqrt_lengths", {4}); },
       "basic-pitch: CQT front-end tensors have unexpected sizes\n"},
      {"front end missing",
       [](GgufModel& m) { m.drop_tensor("basic_pitch.cqt.lowpass").drop_tensor("basic_pitch.cqt.sqrt_lengths"); },
       "'basic_pitch.cqt.sqrt_lengths'"},  // every missing one is named
      {"layer missing", [](GgufModel& m) { m.drop_tensor("basic_pitch.note_out.bias"); }, "'basic_pitch.note_out.bias'"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = bp_model();
    c.edit(m);
    Loaded l = load_bp(m, dir);
    EXPECT_EQ(l.ctx, nullptr) << c.what;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    basic_pitch_free(l.ctx);
  }
  EXPECT_EQ(basic_pitch_init_from_file(nullptr, nullptr), nullptr);
  basic_pitch_free(nullptr);
}

TEST(BasicPitchSession, OpensAndClosesUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(bp_model().write(dir / "m.gguf"));
  for (const char* name : {"basic-pitch", "basic_pitch"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
}

TEST(BasicPitchSweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(bp_model(), "basic-pitch", dir.path());
}

TEST(BasicPitchSweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  music_reference::tensor_sweep_opens_or_refuses(bp_model(), "basic-pitch", dir.path(),
                                                 music_reference::all_tensors(bp_model()));
}

}  // namespace basic_pitch_tests
