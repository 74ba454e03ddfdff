// The Nemotron and GigaAM encoders (front end and conformer layers) against
// the numpy passes of reference_layers.py, which read the model file
// themselves: Nemotron with and without its window mask and with a one-frame
// chunk preset, GigaAM with its rotary layers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "families/gigaam/gigaam_impl.h"
#include "families/nemotron/nemotron_impl.h"
#include "models.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;

// Probes the same interpreter that numpy() launches, so a pass here covers the one the tests
// depend on; both output streams are discarded and only the exit status counts.
bool has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Opening at the end makes tellg() the byte count, which sizes the vector; the seek back to 0 must
// come before the read. A 10-byte file yields 2 floats, the odd 2 bytes being dropped.
std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  const auto n = static_cast<size_t>(f.tellg()) / sizeof(float);
  std::vector<float> v(n);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
  return v;
}

// Looks only at the indices both vectors have, so an empty one gives 0. Equal lengths have to be
// asserted separately, as the comparisons with numpy do.
float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0.0f;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Runs the script: `head` before the mel path, `tail` after it.
std::vector<float> numpy(const TempDir& dir, const std::string& head, const std::vector<float>& mel,
                         const std::string& tail) {
  const auto mel_path = dir / "mel.f32";
  const auto out_path = dir / "out.f32";
  // The stream is a temporary that is flushed and closed at the end of this statement, so the file
  // is complete before the script starts.
  std::ofstream(mel_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(mel.data()), static_cast<std::streamsize>(mel.size() * sizeof(float)));
  // The paths added here are quoted, but `head` and `tail` go in as they are: callers quote a path
  // inside `head`, and spaces in `tail` separate arguments.
  const std::string cmd = "/usr/bin/python3 '" NEMO_GIGA_TEST_DIR "/reference_layers.py' " + head + " '" +
                          mel_path.string() + "' " + tail + " '" + out_path.string() + "'";
  // A failed script becomes an empty result, which the callers' size and emptiness assertions turn
  // into a test failure.
  if (std::system(cmd.c_str()) != 0) return {};
  return read_floats(out_path);
}

TEST(NemotronReference, EncoderMatchesNumpyWithAndWithoutTheWindowMask) {
  if (!has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  TempDir dir;
  nemo_giga_test::NemotronOptions o;
  o.n_layers = 1;
  const auto path = dir / "n.gguf";
  nemo_giga_test::NemotronCtx ctx(nemo_giga_test::open_nemotron(nemo_giga_test::nemotron_model(o), path));
  ASSERT_TRUE(ctx);
  // 1.2 s: 121 mel frames, 17 encoder frames, more than four chunks of 4.
  const std::vector<float> pcm = nemo_giga_test::noise(19200);
  int32_t t_mel = 0;
  const std::vector<float> mel = orvikasr::nemotron_compute_mel(ctx.ctx, pcm.data(), 19200, t_mel);
  struct Case {
    const char* name;
    int preset;
    bool mask;
  };
  const Case cases[] = {{"preset 0", 0, true}, {"preset 1", 1, true}, {"no mask", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset stays on the shared context between cases, so each case sets its own before
    // encoding.
    ctx->preset = c.preset;
    ScopedEnv off("ORVIKASR_NEMOTRON_NO_WINDOW_MASK", c.mask ? nullptr : "0");
    std::vector<float> got;
    int32_t T = 0, W = 0;
    ASSERT_TRUE(orvikasr::nemotron_encode_full(ctx.ctx, mel.data(), 16, t_mel, got, T, W));
    // A left context of -1 stands for no window in the script's arguments; the right context is
    // still passed from the preset.
    const int left = c.mask ? orvikasr::kNemotronLeft[c.preset] : -1;
    const std::vector<float> want = numpy(
        dir, "nemotron '" + path.string() + "'", mel,
        std::to_string(t_mel) + " " + std::to_string(left) + " " + std::to_string(orvikasr::kNemotronRight[c.preset]));
    ASSERT_EQ(got.size(), want.size());
    // Two empty results would pass the size check and differ by 0.
    ASSERT_FALSE(got.empty());
    float scale = 0.0f;
    for (float v : want) scale = std::max(scale, std::fabs(v));
    // The bound is relative: with a largest reference value of 20, differences must stay under
    // 0.02.
    EXPECT_LT(max_diff(got, want), 1e-3f * scale) << "largest value " << scale;
  }
  // The preset changes what frames see: the masked and unmasked runs differ.
  ctx->preset = 1;
  std::vector<float> a, b;
  int32_t T = 0, W = 0;
  ASSERT_TRUE(orvikasr::nemotron_encode_full(ctx.ctx, mel.data(), 16, t_mel, a, T, W));
  // Set only after `a` is computed, so that run keeps its mask and `b` goes without.
  ScopedEnv off("ORVIKASR_NEMOTRON_NO_WINDOW_MASK", "");
  ASSERT_TRUE(orvikasr::nemotron_encode_full(ctx.ctx, mel.data(), 16, t_mel, b, T, W));
  EXPECT_GT(max_diff(a, b), 1e-3f);
}

TEST(GigaamReference, RotaryEncoderMatchesNumpy) {
  if (!has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  TempDir dir;
  nemo_giga_test::GigaamOptions o;
  o.n_layers = 2;
  const auto path = dir / "g.gguf";
  nemo_giga_test::GigaamCtx ctx(nemo_giga_test::open_gigaam(nemo_giga_test::gigaam_model(o), path));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = nemo_giga_test::noise(8000);
  int32_t t_mel = 0;
  const std::vector<float> mel = orvikasr::gigaam_compute_mel(ctx.ctx, pcm.data(), 8000, t_mel);
  std::vector<float> got;
  int32_t T = 0, W = 0;
  ASSERT_TRUE(orvikasr::gigaam_encode(ctx.ctx, mel.data(), 16, t_mel, got, T, W));
  // Only the frame count follows the mel path here; there are no context limits to pass.
  const std::vector<float> want = numpy(dir, "gigaam '" + path.string() + "'", mel, std::to_string(t_mel));
  ASSERT_EQ(got.size(), want.size());
  ASSERT_FALSE(got.empty());
  // Unlike the Nemotron check, this bound is absolute and does not grow with the output.
  EXPECT_LT(max_diff(got, want), 1e-3f);
}

}  // namespace
