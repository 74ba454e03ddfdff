/*
 * Checks three numeric building blocks: constant-Q kernels, the packing of 1-D convolution weights
 * and the nearest-code search of a residual vector quantiser. Expected values are recomputed from
 * the formula or read off inputs that encode their own position, so a wrong number shows which
 * element went astray. The refusal tests put marker values into the outputs first, to show that a
 * failed call leaves them as they were.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/kernels/cpu_conv1d.h"
#include "core/kernels/rvq.h"
#include "families/tabcnn/tabcnn_cqt.h"

namespace {

TEST(ConstantQ, KernelLengthsHannWeightsAndNormalisation) {
  orvikasr::core_cqt::Params p;
  p.sample_rate = 16000;
  p.fmin = 100.0f;
  p.n_bins = 3;
  p.bins_per_octave = 12;
  const auto raw = orvikasr::core_cqt::build_kernels(p);
  ASSERT_EQ(raw.size(), 3u);
  const double q = 1.0 / (std::pow(2.0, 1.0 / 12) - 1.0);
  // q is about 16.82, so the lowest bin needs ceil(16.82 * 160) = 2691 samples. The next bin lies
  // a semitone higher and gets a shorter kernel.
  EXPECT_EQ(raw[0].length, static_cast<int32_t>(std::ceil(q * 16000 / 100.0)));
  EXPECT_LT(raw[1].length, raw[0].length);
  EXPECT_FLOAT_EQ(raw[0].real[0], 0.0f);  // Hann weight 0 at j = 0
  // Near the middle the window is close to 1, so the cosine and sine show clearly. The phase
  // counts from j = 0 and not from the centre, and the window divides by the length, not by the
  // length minus one.
  const int32_t mid = raw[0].length / 2;
  const double ph = 2 * M_PI * 100.0 * mid / 16000;
  const double w = 0.5 - 0.5 * std::cos(2 * M_PI * mid / raw[0].length);
  EXPECT_NEAR(raw[0].real[mid], w * std::cos(ph), 1e-5);
  EXPECT_NEAR(raw[0].imag[mid], w * std::sin(ph), 1e-5);

  p.normalize = true;
  const auto norm = orvikasr::core_cqt::build_kernels(p);
  // After normalisation the magnitudes add up to the square root of the length, about 51.9 for
  // 2691 samples, and not to 1.
  double mag = 0;
  for (int32_t j = 0; j < norm[0].length; ++j) mag += std::hypot(norm[0].real[j], norm[0].imag[j]);
  EXPECT_NEAR(mag, std::sqrt(static_cast<double>(norm[0].length)), 1e-2);
}

TEST(ConstantQ, NonPositiveFrequencyGivesAnEmptyKernel) {
  orvikasr::core_cqt::Params p;
  p.sample_rate = 16000;
  p.fmin = 0.0f;
  p.n_bins = 2;
  const auto k = orvikasr::core_cqt::build_kernels(p);
  // With fmin at 0 each bin has frequency 0 and no finite length. The list still has one entry per
  // bin, so bin indices stay valid.
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].length, 0);
  EXPECT_TRUE(k[1].real.empty());
}

// weights[o][c][t] = 100 o + 10 c + t
std::vector<float> conv_weights(int out, int in, int k) {
  // The value spells out its indices as long as c and t stay below 10: 312 is output 3, input 1,
  // tap 2.
  std::vector<float> w;
  for (int o = 0; o < out; ++o)
    for (int c = 0; c < in; ++c)
      for (int t = 0; t < k; ++t) w.push_back(100.0f * o + 10.0f * c + t);
  return w;
}

TEST(Conv1dPacking, BlocksOfFourLanes) {
  const auto w = conv_weights(8, 2, 3);
  const float bias[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  orvikasr::core_cpu_conv1d::Packed p;
  ASSERT_TRUE(orvikasr::core_cpu_conv1d::pack_weights(p, w.data(), bias, 3, 2, 8, 1, 1, 1));
  EXPECT_TRUE(p.blocked);
  EXPECT_EQ(p.lanes, 4);
  // block g, tap t, input c, lane l -> output 4 g + l
  auto at = [&](int g, int t, int c, int l) { return p.weights[((g * 3 + t) * 2 + c) * 4 + l]; };
  EXPECT_EQ(at(0, 0, 0, 0), 0.0f);
  // Block 0, lane 3 is output 3, stored at ((0 * 3 + 2) * 2 + 1) * 4 + 3 = 23. The next check
  // reads block 1, lane 2, which is output 4 + 2 = 6.
  EXPECT_EQ(at(0, 2, 1, 3), 312.0f);
  EXPECT_EQ(at(1, 1, 0, 2), 601.0f);
  EXPECT_EQ(p.bias[7], 8.0f);
}

TEST(Conv1dPacking, SingleLaneWhenNotAMultipleOfFour) {
  const auto w = conv_weights(6, 2, 3);
  orvikasr::core_cpu_conv1d::Packed p;
  ASSERT_TRUE(orvikasr::core_cpu_conv1d::pack_weights(p, w.data(), nullptr, 3, 2, 6, 2, 2, 1));
  EXPECT_FALSE(p.blocked);
  // The element read below is the last of the 36: (5 * 3 + 2) * 2 + 1 = 35.
  EXPECT_EQ(p.lanes, 1);
  // [output][tap][input]
  EXPECT_EQ(p.weights[(5 * 3 + 2) * 2 + 1], 512.0f);
  // A null bias is stored as one zero per output.
  EXPECT_EQ(p.bias, std::vector<float>(6, 0.0f));
  EXPECT_EQ(p.dilation, 2);
}

TEST(Conv1dPacking, RefusesBadArgumentsAndLeavesTheRecord) {
  const auto w = conv_weights(4, 1, 1);
  orvikasr::core_cpu_conv1d::Packed p;
  // A marker that no call below passes as kernel size; it must survive all four refusals.
  p.kernel_size = 77;
  EXPECT_FALSE(orvikasr::core_cpu_conv1d::pack_weights(p, nullptr, nullptr, 1, 1, 4, 1, 0, 1));
  EXPECT_FALSE(orvikasr::core_cpu_conv1d::pack_weights(p, w.data(), nullptr, 0, 1, 4, 1, 0, 1));
  EXPECT_FALSE(orvikasr::core_cpu_conv1d::pack_weights(p, w.data(), nullptr, 1, 1, 4, 0, 0, 1));
  EXPECT_FALSE(orvikasr::core_cpu_conv1d::pack_weights(p, w.data(), nullptr, 1, 1, 4, 1, -1, 1));
  EXPECT_EQ(p.kernel_size, 77);
  EXPECT_EQ(orvikasr::core_cpu_conv1d::best_isa(), orvikasr::core_cpu_conv1d::best_isa());
}

// --- Residual vector quantiser ---------------------------------------------

TEST(Rvq, TiesKeepTheLowerIndex) {
  // Codes 2 and 5 are equidistant from x = (0, 0).
  const std::vector<float> embed = {9, 9, 8, 8, 1, 0, 7, 7, 6, 6, -1, 0};
  const std::vector<float> x = {0, 0};
  std::vector<std::vector<int32_t>> out;
  const float* e[] = {embed.data()};
  const int ks[] = {6};
  ASSERT_TRUE(orvikasr::core_rvq::encode_euclidean_per_stage(x.data(), 1, 2, e, ks, 1, out));
  // Both codes lie at squared distance 1, and the smaller index has to win.
  EXPECT_EQ(out[0][0], 2);
}

TEST(Rvq, SecondStageQuantisesTheResidual) {
  const std::vector<float> s0 = {0, 0, 10, 0};  // codes (0,0) and (10,0)
  const std::vector<float> s1 = {0, 1, 0, -1};  // codes (0,1) and (0,-1)
  // Two frames, (9, -1) and (1, 0.8). In stage 0 the first is at squared distance 2 from (10, 0)
  // and 82 from (0, 0), so it takes code 1. Its residual (-1, -1) is then at 1 from (0, -1) and 5
  // from (0, 1), code 1 again.
  const std::vector<float> x = {9, -1, 1, 0.8f};
  const float* e[] = {s0.data(), s1.data()};
  const int ks[] = {2, 2};
  std::vector<std::vector<int32_t>> out;
  ASSERT_TRUE(orvikasr::core_rvq::encode_euclidean_per_stage(x.data(), 2, 2, e, ks, 2, out));
  EXPECT_EQ(out[0], (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(out[1], (std::vector<int32_t>{1, 0}));  // residuals (-1,-1) and (1,0.8)
}

TEST(Rvq, MalformedStageIsReportedAndNothingWritten) {
  const std::vector<float> emb = {0, 0, 1, 1};
  // Squared length of each code: 0 for (0, 0) and 1 + 1 = 2 for (1, 1).
  const float norm[] = {0, 2};
  const orvikasr::core_rvq::Codebook stages[] = {{emb.data(), norm, 2, 2}, {emb.data(), norm, 2, 3}};
  const float x[] = {1, 1};
  int codes[2] = {-7, -7};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::core_rvq::encode_euclidean(x, 1, 2, stages, 2, codes));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("core_rvq: stage 1 malformed"), std::string::npos);
  // Stage 0 is well formed, so an untouched first code shows that the stages are checked before
  // anything is written.
  EXPECT_EQ(codes[0], -7);
  EXPECT_FALSE(orvikasr::core_rvq::encode_euclidean(x, 0, 2, stages, 1, codes));
}

TEST(Rvq, ZeroSizedStageLeavesTheOutputAlone) {
  const std::vector<float> emb(2048, 0.0f);
  const float* e[] = {emb.data(), emb.data()};
  // The first stage is usable and only the second has no codes, yet out must keep its old content
  // and not gain a first row.
  const int ks[] = {1024, 0};
  const float x[] = {1, 1};
  std::vector<std::vector<int32_t>> out = {{42}};
  EXPECT_FALSE(orvikasr::core_rvq::encode_euclidean_per_stage(x, 1, 2, e, ks, 2, out));
  EXPECT_EQ(out, (std::vector<std::vector<int32_t>>{{42}}));
}

}  // namespace
