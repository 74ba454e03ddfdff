// Kaldi filterbank against torchaudio.compliance.kaldi.fbank and a numpy
// reference for Hz-domain banks (fixtures/kaldi.bin), plus framing, floors,
// per-thread caches and concurrent use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "core/audio/kaldi.h"
#include "kernel_support.hpp"

namespace {

using kernels_test::max_abs_diff;
using orvikasr::core_kaldi::FbankParams;

// Loads the fixture once, on first use, and returns references into that static map, so they stay
// valid between tests. A missing key records a failure and returns an empty vector, whose size
// then makes max_abs_diff report infinity against non-empty output.
const std::vector<float>& expected(const char* key) {
  static const auto f = kernels_test::load_fixture("kaldi.bin");
  const auto it = f.find(key);
  if (it == f.end()) {
    ADD_FAILURE() << "fixture array missing: " << key;
    static const std::vector<float> empty;
    return empty;
  }
  return it->second.values;
}

FbankParams params_a() {
  FbankParams p;  // 16 kHz, 80 bins, 25/10 ms, 20 Hz .. Nyquist, Povey, snip edges
  return p;
}

// Moves away from the defaults in several fields at once. The upper edge of -400 counts down from
// Nyquist, so at 16 kHz it lies at 7600 Hz.
FbankParams params_b() {
  FbankParams p;
  p.num_mel_bins = 40;
  p.low_freq = 0.0f;
  p.high_freq = -400.0f;
  p.preemph_coeff = 0.0f;
  p.remove_dc_offset = false;
  p.scale_to_int16 = false;
  p.window_type = 1;
  p.snip_edges = false;
  return p;
}

FbankParams params_hz() {
  FbankParams p;
  p.sample_rate = 8000;
  p.num_mel_bins = 23;
  p.low_freq = 64.0f;
  p.high_freq = 3800.0f;
  p.mel_domain_banks = false;
  return p;
}

// The frame count comes back through `n`; the result holds num_mel_bins values per frame, frame
// after frame.
std::vector<float> fbank(const std::vector<float>& x, const FbankParams& p, int& n) {
  return orvikasr::core_kaldi::compute_fbank(x.data(), static_cast<int>(x.size()), p, n);
}

// Natural-log energies; single-precision FFT and band sums against float64.
constexpr double kTolerance = 5e-4;

TEST(KaldiReference, MatchesTorchaudioFbank) {
  const auto x = kernels_test::test_signal(16000);
  int n = 0;
  const auto a = fbank(x, params_a(), n);
  // 400-sample frames every 160 samples: 1 + (16000 - 400) / 160 = 98 whole frames.
  EXPECT_EQ(n, 98);
  EXPECT_LT(max_abs_diff(a, expected("kaldi_a")), kTolerance);

  // Different settings on the same thread rebuild the cached banks and window.
  const auto b = fbank(x, params_b(), n);
  // Without snipping the count is the length over the shift, rounded to nearest: (16000 + 80) /
  // 160 = 100.
  EXPECT_EQ(n, 100);
  EXPECT_LT(max_abs_diff(b, expected("kaldi_b")), kTolerance);

  // Going back to the first settings must give identical bits, which would fail if banks or window
  // from params_b stayed in use.
  const auto again = fbank(x, params_a(), n);
  EXPECT_EQ(again, a);
}

TEST(KaldiReference, HzDomainBanksMatchNumpy) {
  auto x = kernels_test::test_signal(16000);
  // At 8 kHz these samples are one second. Frames are 200 samples and the shift 80, so 1 + (8000 -
  // 200) / 80 = 98.
  x.resize(8000);
  int n = 0;
  const auto out = fbank(x, params_hz(), n);
  EXPECT_EQ(n, 98);
  EXPECT_LT(max_abs_diff(out, expected("kaldi_hz")), kTolerance);
}

struct CountCase {
  const char* name;
  int n_samples;
  bool snip;
  int expect;
};

TEST(KaldiFraming, FrameCounts) {
  const CountCase cases[] = {
      {"one second, snipped", 16000, true, 98}, {"shorter than a frame", 399, true, 0},
      {"exactly one frame", 400, true, 1},      {"one second, centred", 16000, false, 100},
      {"short, centred", 79, false, 0},         {"half a shift, centred", 80, false, 1},
  };
  for (const auto& c : cases) {
    FbankParams p;
    p.snip_edges = c.snip;
    const std::vector<float> x(static_cast<size_t>(c.n_samples), 0.01f);
    // Starts at a value no case expects, so a call that left `n` alone would fail, even where zero
    // frames are due.
    int n = -1;
    const auto out = fbank(x, p, n);
    EXPECT_EQ(n, c.expect) << c.name;
    EXPECT_EQ(out.size(), static_cast<size_t>(c.expect) * 80) << c.name;
  }
}

TEST(KaldiFraming, CentredFramesMirrorTheSignal) {
  // Centred frame 0 starts 120 samples early and reads x[119] .. x[0] there:
  // the same frame as the first snipped one of an explicitly mirrored signal.
  const auto x = kernels_test::test_signal(2000);
  // Mirroring repeats the edge sample: mirrored[119] and mirrored[120] both hold x[0].
  std::vector<float> mirrored(120);
  for (int i = 0; i < 120; ++i) mirrored[i] = x[119 - i];
  mirrored.insert(mirrored.end(), x.begin(), x.end());
  FbankParams centred = params_a();
  centred.snip_edges = false;
  FbankParams snipped = params_a();
  int n_c = 0, n_s = 0;
  const auto c = fbank(x, centred, n_c);
  const auto s = fbank(mirrored, snipped, n_s);
  ASSERT_GE(n_c, 1);
  ASSERT_GE(n_s, 1);
  // Compares the 80 bins of frame 0 exactly, since both calls see the same 400 samples.
  for (int m = 0; m < 80; ++m) EXPECT_EQ(c[m], s[m]) << m;
}

TEST(KaldiValues, SilenceGivesTheLogOfTheEnergyFloor) {
  const std::vector<float> x(1600, 0.0f);
  int n = 0;
  const auto out = fbank(x, params_a(), n);
  ASSERT_EQ(n, 8);
  // With zero energy in each band only the floor is left; it is 2^-23, so the log is -23 ln 2,
  // about -15.942385.
  for (float v : out) ASSERT_FLOAT_EQ(v, std::log(1.1920929e-07f));
  EXPECT_NEAR(out[0], -15.942385, 1e-5);
}

TEST(KaldiValues, UnknownWindowTypesArePovey) {
  const auto x = kernels_test::test_signal(4000);
  FbankParams p = params_a();
  int n = 0;
  const auto povey = fbank(x, p, n);
  p.window_type = 2;
  EXPECT_EQ(fbank(x, p, n), povey);
  // Type 1 must differ, which shows that the field is read and that the equality above means
  // something.
  p.window_type = 1;
  EXPECT_NE(fbank(x, p, n), povey);
}

TEST(KaldiValues, HighFreqBelowZeroIsOffsetFromNyquist) {
  const auto x = kernels_test::test_signal(4000);
  FbankParams p = params_a();
  p.high_freq = -400.0f;
  int n = 0;
  // Nyquist is 8000 Hz here, so -400 and 7600 name the same upper edge and the banks must match
  // bit for bit.
  const auto offset = fbank(x, p, n);
  p.high_freq = 7600.0f;
  EXPECT_EQ(fbank(x, p, n), offset);
}

TEST(KaldiInput, InvalidInputGivesNoFrames) {
  FbankParams p;
  // A nonzero start shows that the call itself writes the zero.
  int n = 5;
  EXPECT_TRUE(orvikasr::core_kaldi::compute_fbank(nullptr, 100, p, n).empty());
  EXPECT_EQ(n, 0);
  const std::vector<float> x(1000, 0.1f);
  n = 5;
  EXPECT_TRUE(orvikasr::core_kaldi::compute_fbank(x.data(), 0, p, n).empty());
  EXPECT_EQ(n, 0);
  p.frame_shift_ms = 0;  // no shift: nothing to step by
  EXPECT_TRUE(fbank(x, p, n).empty());
  EXPECT_EQ(n, 0);
  // Fresh defaults bring the frame shift back, so the zero frame length is the only invalid
  // setting.
  p = FbankParams{};
  p.frame_length_ms = 0;
  EXPECT_TRUE(fbank(x, p, n).empty());
  EXPECT_EQ(n, 0);
}

TEST(KaldiThreads, ConcurrentCallsWithDifferentSettingsAgreeWithSerial) {
  const auto x = kernels_test::test_signal(16000);
  const FbankParams settings[] = {params_a(), params_b(), params_a(), params_b()};
  std::vector<std::vector<float>> serial;
  for (const auto& p : settings) {
    int n = 0;
    serial.push_back(fbank(x, p, n));
  }
  // Sized before the threads start, so the outer vector never reallocates and each thread writes
  // just its own element without a lock.
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread alternates settings to exercise its own cache.
      int n = 0;
      // Even entries of `settings` are params_a and odd ones params_b, so thread 1 runs b, a, b.
      for (int rep = 0; rep < 3; ++rep) {
        results[t] = fbank(x, settings[(t + rep) % 4], n);
      }
      // The repetition before used equal settings (t + 2 has the parity of t), so this call
      // repeats them and leaves the result that belongs to serial[t].
      results[t] = fbank(x, settings[t], n);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(results[t], serial[t]) << t;
}

}  // namespace
