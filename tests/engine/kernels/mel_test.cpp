// Log-mel front end against torch/torchaudio references (fixtures/mel.bin),
// plus the framing, padding, normalisation and threading rules on signals
// whose every value is known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/audio/mel.h"
#include "kernel_support.hpp"
#include "testkit/testkit.hpp"

namespace {

using kernels_test::max_abs_diff;
using orvikasr::core_mel::FbLayout;
using orvikasr::core_mel::Params;

// The file is read on the first call and kept in a function-local static, so the references handed
// out by values() stay valid for the whole run. load_fixture returns an empty map when the file
// cannot be read, and then each lookup in values() reports its own missing key.
const std::map<std::string, kernels_test::Array>& fixture() {
  static const auto f = kernels_test::load_fixture("mel.bin");
  return f;
}

// A missing key records a failure but does not stop the test, because ADD_FAILURE is non-fatal.
// The static empty vector gives the returned reference something to refer to, and max_abs_diff
// then yields infinity for the size mismatch, so the comparison fails as well.
const std::vector<float>& values(const char* key) {
  const auto it = fixture().find(key);
  if (it == fixture().end()) {
    ADD_FAILURE() << "fixture array missing: " << key;
    static const std::vector<float> empty;
    return empty;
  }
  return it->second.values;
}

// Lengths are taken from the vectors, so the window length compute sees is that of `window`,
// whatever p.win_length says. n_freq must match both the bank and the transform: n_fft / 2 + 1
// bins with the real FFT, n_fft bins with copy_fft.
std::vector<float> run(const std::vector<float>& x, const std::vector<float>& window, const std::vector<float>& fb,
                       int n_freq, const Params& p, int& n_frames, orvikasr::core_mel::FftFn fft = kernels_test::fft) {
  return orvikasr::core_mel::compute(x.data(), static_cast<int>(x.size()), window.data(),
                                     static_cast<int>(window.size()), fb.data(), n_freq, fft, p, n_frames);
}

// As the value tests below show, log_base 1 is log10, floor_mode 1 takes max(v, log_floor), and
// norm_mode 1 clamps to the global maximum minus 8 and then maps v to (v + 4) / 4. mel_major 1
// stores all frames of band 0 first, then band 1. Several tests start from this set and change
// single switches.
Params whisper_params() {
  Params p;
  p.n_fft = 400;
  p.hop_length = 160;
  p.win_length = 400;
  p.n_mels = 80;
  p.log_base = 1;
  p.floor_mode = 1;
  p.magnitude = 0;
  p.norm_mode = 1;
  p.mel_major = 1;
  p.fb_layout = FbLayout::MelsFreqs;
  p.log_floor = 1e-10f;
  p.center = true;
  p.reflect_pad = true;
  p.drop_last_frame = true;
  return p;
}

// Filterbank builders against torchaudio's banks.
TEST(MelFilterbank, SlaneyAndHtkBanksMatchTorchaudio) {
  // 80 bands over 400 / 2 + 1 = 201 bins. max_abs_diff returns infinity for unequal sizes, so this
  // also checks the shape of the bank.
  const auto slaney = orvikasr::core_mel::build_slaney_fb(16000, 400, 80, 0.0f, 8000.0f, FbLayout::MelsFreqs);
  // torchaudio builds its banks in single precision.
  EXPECT_LT(max_abs_diff(slaney, values("whisper_fb")), 1e-5);
  const auto htk = orvikasr::core_mel::build_htk_fb(16000, 400, 40, 20.0f, 7600.0f, FbLayout::FreqsMels);
  EXPECT_LT(max_abs_diff(htk, values("htk_fb")), 1e-5);
}

// An fmax of 0 selects 8000 Hz here. With 512 / 2 + 1 = 257 bins, the weight of band m at bin k
// sits at m * 257 + k in one layout and at k * 24 + m in the other. The comparison is exact, so
// both layouts must store the very same floats.
TEST(MelFilterbank, LayoutsAreTransposesOfEachOther) {
  const auto a = orvikasr::core_mel::build_htk_fb(16000, 512, 24, 0.0f, 0.0f, FbLayout::MelsFreqs);
  const auto b = orvikasr::core_mel::build_htk_fb(16000, 512, 24, 0.0f, 0.0f, FbLayout::FreqsMels);
  ASSERT_EQ(a.size(), 24u * 257u);
  ASSERT_EQ(b.size(), a.size());
  for (int m = 0; m < 24; ++m)
    for (int k = 0; k < 257; ++k) ASSERT_EQ(a[m * 257 + k], b[k * 24 + m]);
}

// Half of 16000 is 8000, and both zero and a negative fmax must select it. Exact equality holds
// because the replaced limit then goes through the same arithmetic as an explicit 8000.
TEST(MelFilterbank, NonPositiveFmaxMeansNyquist) {
  EXPECT_EQ(orvikasr::core_mel::build_htk_fb(16000, 400, 40, 0.0f, -1.0f, FbLayout::MelsFreqs),
            orvikasr::core_mel::build_htk_fb(16000, 400, 40, 0.0f, 8000.0f, FbLayout::MelsFreqs));
  EXPECT_EQ(orvikasr::core_mel::build_slaney_fb(16000, 400, 40, 0.0f, 0.0f, FbLayout::MelsFreqs),
            orvikasr::core_mel::build_slaney_fb(16000, 400, 40, 0.0f, 8000.0f, FbLayout::MelsFreqs));
}

TEST(MelFilterbank, CollapsedSlaneyBandsAreZero) {
  // All band edges at one frequency: no band has width, none may divide by it.
  const auto fb = orvikasr::core_mel::build_slaney_fb(16000, 64, 4, 1000.0f, 1000.0f, FbLayout::MelsFreqs);
  // A division by the zero width would leave NaN or infinity, and neither compares equal to zero.
  for (float w : fb) ASSERT_EQ(w, 0.0f);
}

// Reference front ends.
TEST(MelReference, WhisperStyleMatchesTorchStft) {
  const auto x = kernels_test::test_signal(16000);
  const auto fb = orvikasr::core_mel::build_slaney_fb(16000, 400, 80, 0.0f, 8000.0f, FbLayout::MelsFreqs);
  int n = 0;
  const auto out = run(x, values("hann_periodic_400"), fb, 201, whisper_params(), n);
  // Centring gives 1 + 16000 / 160 = 101 frames, and drop_last_frame removes one.
  EXPECT_EQ(n, 100);
  EXPECT_LT(max_abs_diff(out, values("whisper_out")), 5e-5);
}

TEST(MelReference, NemoStyleMatchesTorchStft) {
  // Window of 400 in a 512 frame, pre-emphasis, zero centring, ln(v + 2^-24),
  // per-band normalisation, band-major.
  Params p;
  p.n_fft = 512;
  p.hop_length = 160;
  // The 400 window values sit in the middle of the 512 frame with (512 - 400) / 2 = 56 zeros on
  // each side. ShortWindowIsCentredWithZeros checks the same rule on a tiny frame.
  p.win_length = 400;
  p.n_mels = 64;
  p.log_base = 0;
  p.floor_mode = 0;
  p.log_floor = 5.9604645e-08f;
  p.magnitude = 0;
  p.norm_mode = 0;
  p.mel_major = 1;
  p.center = true;
  p.reflect_pad = false;
  p.preemph = 0.97f;
  const auto x = kernels_test::test_signal(16000);
  // p.fb_layout is not set above, so this bank relies on the default layout being MelsFreqs. A
  // changed default would make compute read the weights transposed.
  const auto fb = orvikasr::core_mel::build_slaney_fb(16000, 512, 64, 0.0f, 8000.0f, FbLayout::MelsFreqs);
  int n = 0;
  const auto out = run(x, values("hann_symmetric_400"), fb, 257, p, n);
  // The same 1 + 16000 / 160 as in the Whisper case, but here the last frame is kept.
  EXPECT_EQ(n, 101);
  EXPECT_LT(max_abs_diff(out, values("nemo_out")), 5e-5);
}

TEST(MelReference, PlainHtkMagnitudeMatchesTorchStft) {
  Params p;
  p.n_fft = 400;
  p.hop_length = 160;
  p.n_mels = 40;
  p.log_base = 0;
  p.floor_mode = 1;
  p.log_floor = 1e-7f;
  p.magnitude = 1;
  p.norm_mode = 3;
  p.mel_major = 0;
  p.fb_layout = FbLayout::FreqsMels;
  p.fb_double = 1;
  p.center = false;
  const auto x = kernels_test::test_signal(16000);
  const auto fb = orvikasr::core_mel::build_htk_fb(16000, 400, 40, 20.0f, 7600.0f, FbLayout::FreqsMels);
  int n = 0;
  const auto out = run(x, values("hann_periodic_400"), fb, 201, p, n);
  // Without centring only whole frames count: 1 + (16000 - 400) / 160 = 1 + 97 = 98. The last
  // frame ends at sample 15920, so the final 80 samples are not used.
  EXPECT_EQ(n, 98);
  EXPECT_LT(max_abs_diff(out, values("htk_out")), 5e-5);

  // The single-precision product through BLAS agrees with the double sums.
  p.fb_double = 0;
  int n2 = 0;
  // This run is held against the double-precision output rather than the fixture, with a wider
  // tolerance since single-precision sums round differently.
  const auto blas = run(x, values("hann_periodic_400"), fb, 201, p, n2);
  EXPECT_EQ(n2, 98);
  EXPECT_LT(max_abs_diff(blas, out), 1e-4);
}

TEST(MelLayout, FilterbankLayoutAndBandMajorOutputAgree) {
  Params p = whisper_params();
  // Mode 3 leaves the values unnormalised, so the two runs are compared on the log-mel values
  // themselves.
  p.norm_mode = 3;
  const auto x = kernels_test::test_signal(4000);
  const auto& win = values("hann_periodic_400");
  const auto fb_mf = orvikasr::core_mel::build_slaney_fb(16000, 400, 80, 0.0f, 8000.0f, FbLayout::MelsFreqs);
  const auto fb_fm = orvikasr::core_mel::build_slaney_fb(16000, 400, 80, 0.0f, 8000.0f, FbLayout::FreqsMels);
  int n_a = 0, n_b = 0;
  const auto band_major = run(x, win, fb_mf, 201, p, n_a);
  // The layout switch has to change together with the bank passed to run(), because compute cannot
  // tell the two apart from a bare float pointer.
  p.fb_layout = FbLayout::FreqsMels;
  p.mel_major = 0;
  const auto frame_major = run(x, win, fb_fm, 201, p, n_b);
  ASSERT_EQ(n_a, n_b);
  ASSERT_EQ(band_major.size(), frame_major.size());
  // 4000 samples give 26 centred frames, 25 after the drop. Band 2 of frame 5 is then at 2 * 25 +
  // 5 = 55 in the band-major output and at 5 * 80 + 2 = 402 in the frame-major one.
  for (int j = 0; j < n_a; ++j)
    for (int m = 0; m < 80; ++m) ASSERT_NEAR(band_major[m * n_a + j], frame_major[j * 80 + m], 1e-5);
}

// Threading: equal to the serial result bit for bit.
TEST(MelThreads, ThreadedSpectrumEqualsSerialBitForBit) {
  Params p = whisper_params();
  // The length has to give at least 256 frames: below that the front end runs serially whatever
  // n_threads says, as the timing test shows, and the comparison would prove nothing.
  const auto x = kernels_test::test_signal(16000 * 3);  // 300 frames
  const auto fb = orvikasr::core_mel::build_slaney_fb(16000, 400, 80, 0.0f, 8000.0f, FbLayout::MelsFreqs);
  const auto& win = values("hann_periodic_400");
  int n_serial = 0;
  std::vector<float> serial;
  {
    // The block limits the variable to the reference run. If it were still set in the loop below,
    // those runs would be serial too.
    brelvo::testkit::ScopedEnv env("ORVIKASR_MEL_SERIAL", "0");  // present: serial, whatever the value
    serial = run(x, win, fb, 201, p, n_serial);
  }
  // 7 and 16 do not divide 300, so uneven shares of the frames are covered as well as even ones.
  for (int threads : {0, 2, 3, 7, 16}) {
    p.n_threads = threads;
    int n = 0;
    const auto threaded = run(x, win, fb, 201, p, n);
    ASSERT_EQ(n, n_serial);
    ASSERT_EQ(threaded.size(), serial.size());
    // memcmp is stricter than comparing floats: it also tells 0.0 from -0.0. The thread count is
    // printed on failure.
    EXPECT_EQ(0, std::memcmp(threaded.data(), serial.data(), serial.size() * sizeof(float))) << threads;
  }
}

// serial_env is the value given to ORVIKASR_MEL_SERIAL, with null for a run without it and an
// empty string for a variable that is set but empty. `expect` is a piece of the message, not all
// of it, since the message also carries text that varies.
struct TimingCase {
  int n_frames;
  int n_threads;
  const char* serial_env;
  const char* expect;
};

TEST(MelThreads, TimingMessageReportsThreadsAndSerialPath) {
  // The first four rows pin the limit: 255 frames run serially even with 8 threads requested, 256
  // do not. One requested thread at 256 frames is reported without "serial", which marks the other
  // path. An empty serial variable still forces that path at 300 frames.
  const TimingCase cases[] = {
      {255, 8, nullptr, "core_mel: STFT 255 frames (n_fft=400) "},
      {255, 8, nullptr, "[1 thread(s), serial]"},
      {256, 8, nullptr, "[8 thread(s)]"},
      {256, 1, nullptr, "[1 thread(s)]"},
      {300, 4, "", "[1 thread(s), serial]"},
      {3, 4, nullptr, "[1 thread(s), serial]"},
  };
  // Being present is enough to turn the message on; the value is empty here.
  brelvo::testkit::ScopedEnv timing("ORVIKASR_MEL_TIMING", "");
  const std::vector<float> win(400, 1.0f);
  const auto fb = orvikasr::core_mel::build_htk_fb(16000, 400, 8, 0.0f, 0.0f, FbLayout::MelsFreqs);
  for (const auto& c : cases) {
    brelvo::testkit::ScopedEnv serial("ORVIKASR_MEL_SERIAL", c.serial_env);
    Params p;
    p.n_fft = 400;
    p.hop_length = 160;
    p.n_mels = 8;
    p.center = false;
    p.n_threads = c.n_threads;
    // One frame needs 400 samples and each further one 160, so 3 frames need 400 + 2 * 160 = 720.
    const std::vector<float> x(static_cast<size_t>(400 + (c.n_frames - 1) * 160), 0.1f);
    int n = 0;
    // Only one stderr capture may be open at a time, so each pass must close its own with
    // GetCapturedStderr before the next begins.
    testing::internal::CaptureStderr();
    run(x, win, fb, 201, p, n);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, c.n_frames);
    EXPECT_NE(err.find(c.expect), std::string::npos) << err;
  }
}

// Framing rules, on a linear spectrum whose values are the samples: an
// "FFT" that copies its input into the real parts, an identity filterbank and
// an all-ones window make every output value a known sample.
void copy_fft(const float* in, int n, float* out) {
  // All n bins are filled, not just n / 2 + 1, which lets the framing tests use n_fft as the bin
  // count. The zero imaginary part makes the magnitude of bin i equal to |in[i]|, so test samples
  // should not be negative.
  for (int i = 0; i < n; ++i) {
    out[2 * i] = in[i];
    out[2 * i + 1] = 0.0f;
  }
}

// Together these switches pass values through: magnitude without a log (log_base 2), no
// normalisation (norm_mode 3), frame-major output. A hop of n_fft makes frames follow each other
// without overlap. They fit only a bank of n_fft by n_fft.
Params identity_params(int n_fft) {
  Params p;
  p.n_fft = n_fft;
  p.hop_length = n_fft;
  p.n_mels = n_fft;
  p.log_base = 2;
  p.magnitude = 1;
  p.norm_mode = 3;
  p.mel_major = 0;
  p.center = false;
  p.reflect_pad = false;
  return p;
}

// The matrix is symmetric, so it reads the same in either filterbank layout.
std::vector<float> identity_fb(int n) {
  std::vector<float> fb(static_cast<size_t>(n) * n, 0.0f);
  for (int i = 0; i < n; ++i) fb[i * n + i] = 1.0f;
  return fb;
}

// expect_frames counts output frames after stacking, so each of them holds `stack` times as many
// values.
struct FrameCase {
  const char* name;
  int n_samples;
  bool center;
  bool drop_last;
  bool even;
  int min_frames;
  int stack;
  int expect_frames;
};

TEST(MelFraming, FrameCountsFollowTheFramingSwitches) {
  // 16000 centred samples give 101 frames, which even_frames cuts to 100 while an even count is
  // left alone. 399 samples hold no frame, and min_frames does not create any from nothing. 400 +
  // 160 * 9 samples give 10 frames: padded to 30, or stacked by 4 into 2 with the last 2 frames
  // left out.
  const FrameCase cases[] = {
      {"centred 1 s", 16000, true, false, false, 0, 1, 101},
      {"centred, last dropped", 16000, true, true, false, 0, 1, 100},
      {"even from odd", 16000, true, false, true, 0, 1, 100},
      {"even stays even", 16000, true, true, true, 0, 1, 100},
      {"one short of a frame", 399, false, false, false, 400, 1, 0},
      {"exactly one frame", 400, false, false, false, 0, 1, 1},
      {"padded up to min_frames", 400 + 160 * 9, false, false, false, 30, 1, 30},
      {"stack 4 of 10", 400 + 160 * 9, false, false, false, 0, 4, 2},
      {"stack 4 of 3", 400 + 160 * 2, false, false, false, 0, 4, 0},
  };
  const std::vector<float> win(400, 1.0f);
  const auto fb = orvikasr::core_mel::build_htk_fb(16000, 400, 4, 0.0f, 0.0f, FbLayout::MelsFreqs);
  for (const auto& c : cases) {
    Params p;
    p.n_fft = 400;
    p.hop_length = 160;
    p.n_mels = 4;
    p.center = c.center;
    p.drop_last_frame = c.drop_last;
    p.even_frames = c.even;
    p.min_frames = c.min_frames;
    p.stack_frames = c.stack;
    const std::vector<float> x(static_cast<size_t>(c.n_samples), 0.25f);
    // Starting at -1 shows that compute writes the count even when it is zero.
    int n = -1;
    const auto out = run(x, win, fb, 201, p, n);
    EXPECT_EQ(n, c.expect_frames) << c.name;
    EXPECT_EQ(out.size(), static_cast<size_t>(c.expect_frames) * 4 * (c.stack > 1 ? c.stack : 1)) << c.name;
  }
}

TEST(MelFraming, EvenFramesDropsTheFirstFrame) {
  const int n_fft = 4;
  Params p = identity_params(n_fft);
  p.even_frames = true;
  std::vector<float> x(12);  // three frames: 0..3, 4..7, 8..11
  for (int i = 0; i < 12; ++i) x[i] = static_cast<float>(i);
  const std::vector<float> win(n_fft, 1.0f);
  int n = 0;
  const auto out = run(x, win, identity_fb(n_fft), n_fft, p, n, copy_fft);
  // Frame 0 is the one removed, not frame 2, so the output starts at sample 4.
  ASSERT_EQ(n, 2);
  EXPECT_EQ(out, (std::vector<float>{4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(MelFraming, ShortWindowIsCentredWithZeros) {
  // The window is padded by (6 - 2) / 2 = 2 zeros on each side; the frame itself keeps its 6
  // samples, so the outer ones come out as zero.
  const int n_fft = 6;
  Params p = identity_params(n_fft);
  const std::vector<float> x{1, 2, 3, 4, 5, 6};
  const std::vector<float> win{1.0f, 1.0f};  // lands on samples 2 and 3
  int n = 0;
  const auto out = run(x, win, identity_fb(n_fft), n_fft, p, n, copy_fft);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(out, (std::vector<float>{0, 0, 3, 4, 0, 0}));
}

TEST(MelFraming, ReflectPaddingMirrorsWithoutTheEdgeSample) {
  const int n_fft = 4;  // R = 2
  Params p = identity_params(n_fft);
  p.center = true;
  p.reflect_pad = true;
  // Two mirrored samples on each side make 5 + 4 = 9, and a hop of 2 gives 1 + (9 - 4) / 2 = 3
  // overlapping frames. The last padded sample falls outside them.
  p.hop_length = 2;
  const std::vector<float> x{1, 2, 3, 4, 5};
  const std::vector<float> win(n_fft, 1.0f);
  int n = 0;
  const auto out = run(x, win, identity_fb(n_fft), n_fft, p, n, copy_fft);
  // Padded: 3 2 | 1 2 3 4 5 | 4 3; frames start at 0, 2, 4.
  ASSERT_EQ(n, 3);
  EXPECT_EQ(out, (std::vector<float>{3, 2, 1, 2, 1, 2, 3, 4, 3, 4, 5, 4}));
}

TEST(MelFraming, StackedFramesSitSideBySide) {
  const int n_fft = 2;
  Params p = identity_params(n_fft);
  p.stack_frames = 2;
  const std::vector<float> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // five frames
  const std::vector<float> win(n_fft, 1.0f);
  int n = 0;
  const auto out = run(x, win, identity_fb(n_fft), n_fft, p, n, copy_fft);
  // Five frames make two stacks of two; the fifth frame, samples 9 and 10, has no partner and is
  // dropped.
  ASSERT_EQ(n, 2);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(MelValues, LinearPaddingIsZeroAndLogPaddingIsTheFloor) {
  const int n_fft = 2;
  const std::vector<float> x{3, 4};
  const std::vector<float> win(n_fft, 1.0f);
  Params p = identity_params(n_fft);
  p.min_frames = 3;
  int n = 0;
  // The two samples fill one frame, and min_frames appends two more after it.
  EXPECT_EQ(run(x, win, identity_fb(n_fft), n_fft, p, n, copy_fft), (std::vector<float>{3, 4, 0, 0, 0, 0}));
  p.log_base = 1;
  p.floor_mode = 1;
  p.log_floor = 1e-10f;
  const auto logged = run(x, win, identity_fb(n_fft), n_fft, p, n, copy_fft);
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_FLOAT_EQ(logged[0], std::log10(3.0f));
  // Padded frames must look like silence, which is the log of the floor rather than 0, since 0
  // would mean an energy of 1.
  for (int i = 2; i < 6; ++i) EXPECT_FLOAT_EQ(logged[i], std::log10(1e-10f));
  // With the additive guard the floor is added to every value, so 3 becomes ln(3 + 1e-10) and
  // padding becomes ln(0 + 1e-10).
  p.floor_mode = 0;  // additive guard
  p.log_base = 0;
  const auto guarded = run(x, win, identity_fb(n_fft), n_fft, p, n, copy_fft);
  EXPECT_FLOAT_EQ(guarded[0], std::log(3.0f + 1e-10f));
  EXPECT_FLOAT_EQ(guarded[5], std::log(1e-10f));
}

TEST(MelValues, ClampNormalisationAgainstTheGlobalMaximum) {
  const int n_fft = 4;
  // log10 of 100, 1e-7, 1e-6, 1: 2, -7, -6, 0.
  const std::vector<float> x{100.0f, 1e-7f, 1e-6f, 1.0f};
  const std::vector<float> win(n_fft, 1.0f);
  Params p = identity_params(n_fft);
  p.log_base = 1;
  p.floor_mode = 1;
  p.log_floor = 1e-10f;
  // The maximum is 2, so values below 2 - 8 = -6 are raised to -6, and each v then becomes (v + 4)
  // / 4. Hence 2 gives 1.5, -7 is clamped and gives -0.5, -6 lies on the limit and gives -0.5, and
  // 0 gives 1.
  p.norm_mode = 1;
  int n = 0;
  const auto out = run(x, win, identity_fb(n_fft), n_fft, p, n, copy_fft);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FLOAT_EQ(out[0], 1.5f);
  EXPECT_FLOAT_EQ(out[1], -0.5f);
  EXPECT_NEAR(out[2], -0.5f, 1e-6);
  EXPECT_FLOAT_EQ(out[3], 1.0f);
  p.norm_mode = 2;  // fixed maximum
  // The limit is now 0 - 8 = -8 whatever the signal holds, so -7 stays and gives (-7 + 4) / 4 =
  // -0.75.
  p.fixed_max = 0.0f;
  const auto fixed = run(x, win, identity_fb(n_fft), n_fft, p, n, copy_fft);
  EXPECT_FLOAT_EQ(fixed[0], 1.5f);    // not clamped from above
  EXPECT_FLOAT_EQ(fixed[1], -0.75f);  // max(-7, -8) is not clamped either
}

// With a single frame each band equals its own mean and the N - 1 divisor is 0. The result must be
// plain zeros; a NaN from 0 / 0 would fail the comparison.
TEST(MelValues, PerBandNormalisationOfOneFrameIsZero) {
  const int n_fft = 4;
  const std::vector<float> x{3, 1, 4, 1};
  const std::vector<float> win(n_fft, 1.0f);
  Params p = identity_params(n_fft);
  p.norm_mode = 0;
  int n = 0;
  const auto out = run(x, win, identity_fb(n_fft), n_fft, p, n, copy_fft);
  EXPECT_EQ(out, (std::vector<float>(4, 0.0f)));
}

TEST(MelValues, PerBandNormalisationUsesTheUnbiasedDeviation) {
  // One band and one sample per frame, so the three samples are that band's values over time. The
  // 1e-5 in the expected values is added to the deviation before dividing.
  const int n_fft = 1;
  const std::vector<float> x{1, 2, 3};
  const std::vector<float> win(1, 1.0f);
  Params p = identity_params(n_fft);
  p.norm_mode = 0;
  int n = 0;
  const auto out = run(x, win, identity_fb(n_fft), n_fft, p, n, copy_fft);
  ASSERT_EQ(n, 3);
  // mean 2, sd 1 (divisor N - 1).
  EXPECT_NEAR(out[0], -1.0f / (1.0f + 1e-5f), 1e-6);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_NEAR(out[2], 1.0f / (1.0f + 1e-5f), 1e-6);
}

// Each sample loses half of the one before it: 2 - 0.5 = 1.5, 3 - 1 = 2, 4 - 1.5 = 2.5. The first
// has no predecessor and passes unchanged.
TEST(MelValues, PreEmphasisKeepsTheFirstSample) {
  const int n_fft = 4;
  const std::vector<float> x{1, 2, 3, 4};
  const std::vector<float> win(n_fft, 1.0f);
  Params p = identity_params(n_fft);
  p.preemph = 0.5f;
  int n = 0;
  EXPECT_EQ(run(x, win, identity_fb(n_fft), n_fft, p, n, copy_fft), (std::vector<float>{1, 1.5f, 2, 2.5f}));
}

TEST(MelInput, EmptyOrInvalidInputGivesNoFrames) {
  const std::vector<float> win(400, 1.0f);
  const auto fb = orvikasr::core_mel::build_htk_fb(16000, 400, 4, 0.0f, 0.0f, FbLayout::MelsFreqs);
  Params p;
  p.n_fft = 400;
  p.n_mels = 4;
  // A count that is not zero beforehand shows that compute resets it when it returns early.
  int n = 7;
  EXPECT_TRUE(
      orvikasr::core_mel::compute(nullptr, 0, win.data(), 400, fb.data(), 201, kernels_test::fft, p, n).empty());
  EXPECT_EQ(n, 0);
  const std::vector<float> x(1000, 0.1f);
  p.hop_length = 0;
  n = 7;
  EXPECT_TRUE(run(x, win, fb, 201, p, n).empty());
  EXPECT_EQ(n, 0);
  p.hop_length = 160;
  // One value longer than n_fft, so the window cannot fit into the frame.
  const std::vector<float> long_win(401, 1.0f);
  EXPECT_TRUE(run(x, long_win, fb, 201, p, n).empty());
  EXPECT_EQ(n, 0);
  // Centring a single sample with reflection must not read outside it.
  p.center = true;
  p.reflect_pad = true;
  p.n_fft = 4;
  p.hop_length = 1;
  p.n_mels = 4;
  const std::vector<float> one{2.0f};
  const std::vector<float> w4(4, 1.0f);
  const auto out = run(one, w4, identity_fb(4), 4, p, n, copy_fft);
  // Two samples of padding on each side make 1 + 4 = 5, so with a hop of 1 there are 1 + (5 - 4) =
  // 2 frames. Only the count is checked, not what the padding holds.
  EXPECT_EQ(n, 2);
}

}  // namespace
