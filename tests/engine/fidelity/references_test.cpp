// Numpy references written beside the tests: the wav2vec2 forward pass
// (reference_wav2vec2.py, read from the GGUF file) against both execution
// routes in every variant, and the Whisper log-mel (reference_mel.py, read
// from the model file's filterbank) against the engine's spectrogram.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/kit/family_files.hpp"
#include "families/wav2vec2/wav2vec2.h"
#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "kernel_support.hpp"
#include "testkit/testkit.hpp"
#include "w2v_model.hpp"
#include "whisper_file.hpp"

namespace fidelity_refs {
namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::read_floats;
using orvikasr_testkit::write_floats;

// A missing interpreter also gives a non-zero status, so it leads to a skip and not to a failure.
// The path is the one run_reference uses, so both see the same installed packages.
bool numpy_available() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Runs a reference script on MODEL PCM OUT and returns OUT's floats.
std::vector<float> run_reference(const char* script, const fs::path& model, const std::vector<float>& pcm,
                                 const TempDir& dir) {
  // The script reads its input from this file, so it has to be written before the command runs.
  write_floats(dir / "pcm.f32", pcm);
  const std::string cmd = std::string("/usr/bin/python3 '") + FIDELITY_TEST_DIR + "/" + script + "' '" +
                          model.string() + "' '" + (dir / "pcm.f32").string() + "' '" + (dir / "ref.f32").string() +
                          "'";
  // The empty result makes the callers' size checks stop the test, so no comparison is made
  // against missing data.
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << cmd;
    return {};
  }
  return read_floats(dir / "ref.f32");
}

// A tone with noise: every band well above the floor.
std::vector<float> tone_with_noise(size_t n, uint32_t seed) {
  // A fixed seed gives the same samples on each run. The noise spreads energy over the bands that
  // the 440 Hz tone alone would leave almost empty.
  std::vector<float> x(n);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (size_t i = 0; i < n; ++i) {
    x[i] = 0.3f * std::sin(2.0f * static_cast<float>(M_PI) * 440.0f * static_cast<float>(i) / 16000.0f) + noise(rng);
  }
  return x;
}

struct W2vVariant {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  uint32_t norm_type, stable, global_before;
  int32_t pos_stack;
  bool head_bias;
};

class W2vReference : public ::testing::TestWithParam<W2vVariant> {};

TEST_P(W2vReference, BothRoutesMatchTheNumpyForwardPass) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  const W2vVariant& v = GetParam();
  // Fields not set here keep their defaults, so the variants differ only in these five.
  w2v_test::Options o;
  o.norm_type = v.norm_type;
  o.stable = v.stable;
  o.global_before = v.global_before;
  o.pos_stack = v.pos_stack;
  o.head_bias = v.head_bias;
  TempDir dir;
  const fs::path path = dir / "w2v.gguf";
  ASSERT_TRUE(w2v_test::model(o).write(path));
  orvikasr::wav2vec2_model m;
  testing::internal::CaptureStderr();
  const bool loaded = orvikasr::wav2vec2_load(path.string().c_str(), m);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << log;
  const std::vector<float> pcm = kernels_test::test_signal(12000);
  const std::vector<float> ref = run_reference("reference_wav2vec2.py", path, pcm, dir);
  // 37 frames of 8 vocabulary scores. With the usual wav2vec2 kernels 10, 3, 3, 3, 3, 2, 2 and
  // strides 5, 2, 2, 2, 2, 2, 2, the 12000 samples shrink to 2399, 1199, 599, 299, 149, 74 and
  // finally 37.
  ASSERT_EQ(ref.size(), 37u * 8u);
  double spread = 0.0;
  // Takes the largest magnitude. If the logits were all near zero, the comparisons below would
  // pass without proving anything.
  for (float x : ref) spread = std::max(spread, std::fabs(static_cast<double>(x)));
  EXPECT_GT(spread, 0.1);  // a model that does something
  // Both routes run on the same loaded model and samples, and each is held to the reference rather
  // than to the other, so an error they share would still show.
  const std::vector<float> graph = orvikasr::wav2vec2_compute_logits_graph(m, pcm.data(), 12000, 2);
  const std::vector<float> host = orvikasr::wav2vec2_compute_logits_host(m, pcm.data(), 12000, 2);
  EXPECT_LT(kernels_test::max_abs_diff(graph, ref), 1e-4);
  EXPECT_LT(kernels_test::max_abs_diff(host, ref), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Variants, W2vReference,
                         ::testing::Values(W2vVariant{"pre_norm_channel_norm_over_time", 0, 1, 0, 0, true},
                                           W2vVariant{"post_norm_global_ln_first", 0, 0, 1, 0, true},
                                           W2vVariant{"layer_norm_feature_extractor", 1, 1, 0, 0, false},
                                           W2vVariant{"positional_stack_of_three", 0, 1, 0, 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WhisperMelReference, SpectrogramMatchesTheNumpyLogMel) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  const fs::path path = dir / "model.bin";
  whisper_test::Dims d;
  // The spectrogram depends on the filterbank and not on the network, so the layers are cut to
  // keep the file small.
  d.n_vocab = 64;
  d.n_audio_layer = 1;
  d.n_text_layer = 1;
  whisper_test::empty_model(d).write(path);
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  testing::internal::CaptureStderr();
  whisper_context* ctx = whisper_init_from_file_with_params(path.c_str(), p);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr) << log;
  struct Case {
    size_t n;
    int threads;
  };
  // With Whisper's hop of 160 samples, 16000 is exactly 100 hops, while 24037 leaves 37 samples
  // over. The second case also divides the frames among three threads.
  for (const Case& c : {Case{16000, 1}, Case{24037, 3}}) {
    SCOPED_TRACE(c.n);
    const std::vector<float> pcm = tone_with_noise(c.n, static_cast<uint32_t>(c.n));
    const std::vector<float> ref = run_reference("reference_mel.py", path, pcm, dir);
    ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx, ctx->state, pcm.data(), static_cast<int>(c.n), c.threads), 0);
    int n_mel = 0, n_frames = 0;
    const float* mel = whisper_state_mel(ctx->state, &n_mel, &n_frames);
    // Must hold before the copy below, which takes its length from the reference and would
    // otherwise read outside the engine's buffer.
    ASSERT_EQ(ref.size(), static_cast<size_t>(n_mel) * static_cast<size_t>(n_frames));
    const std::vector<float> got(mel, mel + ref.size());
    EXPECT_LT(kernels_test::max_abs_diff(got, ref), 1e-4);
    // Not a spectrogram of the floor alone: the audio's frames span decades.
    float lo = 10.0f, hi = -10.0f;
    for (int k = 0; k < n_mel; ++k) {
      // Frames lie side by side within a band, so this picks frame 20 of band k. That frame is
      // centred near sample 3200, well inside both signals.
      const float v = got[static_cast<size_t>(k) * static_cast<size_t>(n_frames) + 20];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // Whisper scales its log10 values by a quarter, so a span of 0.5 means a factor of 100 in
    // power between the weakest and strongest band.
    EXPECT_GT(hi - lo, 0.5f);
  }
  // One context serves both cases, as each call replaces the spectrogram in its state.
  whisper_free(ctx);
}

}  // namespace
}  // namespace fidelity_refs
