// Frame candidates and key-frame selection on tables of small frames: the
// quality score, the 200 ms buckets with their JPEG round trip, the segment
// layout of scenes, slot filling, near-duplicate removal by perceptual hash
// (the hash against a numpy pass of its definition) and the spread of picks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/video/frame_select.hpp"
#include "scenes_fixture.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
namespace vv = brelvo::video_to_vec;
namespace sd = brelvo::run_scenesdetect;

constexpr std::uint32_t kW = 32, kH = 18;

vv::FrameCandidate candidate(std::vector<std::uint8_t> px, std::int64_t t, float score, std::uint32_t w = kW,
                             std::uint32_t h = kH) {
  vv::FrameCandidate c;
  c.pixels = std::move(px);
  c.time_us = t;
  c.width = w;
  c.height = h;
  c.score = score;
  return c;
}

sd::DetectedScene scene(std::int64_t a, std::int64_t b) { return {a, b, sd::SegmentSource::Scene}; }

TEST(FrameQuality, Table) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> px;
    std::uint32_t w, h, stride;
    bool informative;
    float score;
  };
  // Vertical stripes 100/140: gradient 40 per sample horizontally.
  std::vector<std::uint8_t> stripes(std::size_t{kW} * kH * 3);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      for (int c = 0; c < 3; ++c) stripes[(y * kW + x) * 3 + c] = x % 2 ? 140 : 100;
    }
  }
  const double stripe_gradient = 40.0 * (kW - 1) * kH / (kW * kH);
  const Case cases[] = {
      {"black", scenes_test::solid_frame(kW, kH, 0, 0, 0), kW, kH, kW * 3, false, -50.0f},
      {"white", scenes_test::solid_frame(kW, kH, 255, 255, 255), kW, kH, kW * 3, false, -50.0f},
      {"flat grey has no detail", scenes_test::solid_frame(kW, kH, 128, 128, 128), kW, kH, kW * 3, false,
       static_cast<float>(-10.0 * 0.5 / 127.5)},
      {"stripes", stripes, kW, kH, kW * 3, true, static_cast<float>(stripe_gradient - 10.0 * 7.5 / 127.5)},
      {"zero width", {}, 0, kH, 0, false, -INFINITY},
      {"short buffer", std::vector<std::uint8_t>(10), kW, kH, kW * 3, false, -INFINITY},
      {"stride below the row", stripes, kW, kH, kW * 3 - 1, false, -INFINITY},
  };
  for (const auto& c : cases) {
    auto q = vv::frame_quality(c.px, c.w, c.h, c.stride);
    EXPECT_EQ(q.informative, c.informative) << c.name;
    if (std::isinf(c.score)) {
      EXPECT_TRUE(std::isinf(q.score) && q.score < 0) << c.name;
    } else {
      EXPECT_NEAR(q.score, c.score, 1e-4) << c.name;
    }
  }
}

TEST(SparseFrameCollector, BucketsKeepTheBestFramesAsJpeg) {
  vv::SparseFrameCollector col;
  const auto sharp = scenes_test::noise_frame(320, 180, 1);
  const auto grey = scenes_test::solid_frame(320, 180, 128, 128, 128);
  const auto dark_noise = [] {
    auto f = scenes_test::noise_frame(320, 180, 2);
    for (auto& v : f) v = static_cast<std::uint8_t>(v / 8);  // mean about 16: detail, but far from mid-grey
    return f;
  }();
  // Bucket 0: the sharp frame is best overall and best informative: one
  // candidate. Bucket 1 (200..400 ms): grey outscores the dark noise but is
  // not informative: two candidates. Bucket 2: grey only.
  ASSERT_TRUE(col.push(grey, 0, 320, 180, 960));
  ASSERT_TRUE(col.push(sharp, 40000, 320, 180, 960));
  ASSERT_TRUE(col.push(dark_noise, 240000, 320, 180, 960));
  ASSERT_TRUE(col.push(grey, 280000, 320, 180, 960));
  ASSERT_TRUE(col.push(grey, 400000, 320, 180, 960));
  auto out = std::move(col).finish();
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 4u);
  const std::pair<std::int64_t, bool> expected[] = {{40000, true}, {240000, true}, {280000, false}, {400000, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*out)[i].time_us, expected[i].first) << i;
    EXPECT_EQ((*out)[i].informative, expected[i].second) << i;
  }
  EXPECT_LT((*out)[3].jpeg.size(), 5000u);  // a flat frame compresses to little
  // The JPEG gives the frame back at its size, close to its pixels.
  auto grey_back = (*out)[3].decode();
  ASSERT_TRUE(grey_back) << grey_back.error();
  EXPECT_EQ(grey_back->width, 320u);
  EXPECT_EQ(grey_back->height, 180u);
  EXPECT_EQ(grey_back->hash, 0u);
  EXPECT_EQ(grey_back->score, (*out)[3].score);
  ASSERT_EQ(grey_back->pixels.size(), 172800u);
  for (auto v : grey_back->pixels) ASSERT_NEAR(v, 128, 2);

  vv::SparseFrameCandidate broken = (*out)[0];
  broken.jpeg.resize(20);
  auto bad = broken.decode();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("failed to decode a sparse frame candidate: ", 0), 0u) << bad.error();
}

TEST(SparseFrameCollector, ColoursSurviveTheJpegInBgrOrder) {
  auto red = scenes_test::solid_frame(64, 64, 0, 0, 230);
  auto c = vv::SparseFrameCandidate::encode(candidate(red, 0, 1.0f, 64, 64), true);
  ASSERT_TRUE(c);
  auto back = c->decode();
  ASSERT_TRUE(back);
  EXPECT_NEAR(back->pixels[0], 0, 4);
  EXPECT_NEAR(back->pixels[2], 230, 4);
}

TEST(SceneFrameSelector, SegmentLayoutTable) {
  struct Case {
    std::int64_t length;
    std::vector<std::uint64_t> picks;  // per segment
  };
  const Case cases[] = {{12000000, {8}}, {12000001, {6, 6}}, {2000000, {2}}, {2000001, {4}},
                        {5000000, {4}},  {10000000, {6}},    {36000000, {8, 8, 8}}, {1, {2}}};
  for (const auto& c : cases) {
    const std::vector<sd::DetectedScene> s = {scene(1000, 1000 + c.length)};
    auto sel = vv::SceneFrameSelector::create(s);
    ASSERT_TRUE(sel);
    std::vector<std::uint64_t> picks;
    for (const auto& seg : sel->segments()[0]) {
      picks.push_back(seg.picks);
      EXPECT_EQ(seg.slots.size(), 2 * seg.picks);
    }
    EXPECT_EQ(picks, c.picks) << c.length;
  }
  const std::vector<sd::DetectedScene> two = {scene(0, 2000000)};
  auto sel = vv::SceneFrameSelector::create(two);
  std::vector<std::int64_t> targets;
  for (const auto& slot : sel->segments()[0][0].slots) targets.push_back(slot.target_us);
  EXPECT_EQ(targets, (std::vector<std::int64_t>{250000, 750000, 1250000, 1750000}));
}

TEST(SceneFrameSelector, InvalidScenes) {
  const std::pair<std::vector<sd::DetectedScene>, std::string> cases[] = {
      {{scene(0, 5000000), scene(6000000, 9000000)}, "scene 1 has an invalid time range: 6000000..9000000 microseconds"},
      {{scene(-1, 5)}, "scene 0 has an invalid time range: -1..5 microseconds"},
      {{scene(0, 5), scene(5, 5)}, "scene 1 has an invalid time range: 5..5 microseconds"},
  };
  for (const auto& [scenes, text] : cases) {
    auto sel = vv::SceneFrameSelector::create(scenes);
    ASSERT_FALSE(sel);
    EXPECT_EQ(sel.error(), text);
  }
  EXPECT_TRUE(vv::validate_scenes({}));
  auto empty = vv::SceneFrameSelector::create({});
  ASSERT_TRUE(empty);
  auto none = std::move(*empty).finish();
  EXPECT_TRUE(none.selected.empty());
  EXPECT_TRUE(none.representatives.empty());
}

TEST(SceneFrameSelector, SpreadPositions) {
  EXPECT_EQ(vv::spread_positions(5, 2), (std::vector<std::size_t>{0, 4}));
  EXPECT_EQ(vv::spread_positions(5, 4), (std::vector<std::size_t>{0, 1, 2, 4}));
  EXPECT_EQ(vv::spread_positions(9, 8), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 8}));
  EXPECT_EQ(vv::spread_positions(3, 4), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(vv::spread_positions(0, 2).empty());
}

TEST(SceneFrameSelector, SlotsRepresentativesAndScenesWithoutFrames) {
  // Scenes: [0, 2 s) with detailed frames, [2, 4 s) with only dark ones,
  // [4, 6 s) that no candidate reaches, [6, 8 s) with one frame.
  const std::vector<sd::DetectedScene> scenes = {scene(0, 2000000), scene(2000000, 4000000),
                                                 scene(4000000, 6000000), scene(6000000, 8000000)};
  auto sel = *vv::SceneFrameSelector::create(scenes);
  sel.push_candidate(candidate(scenes_test::noise_frame(kW, kH, 9), -5, 9.0f), true);  // before the first scene
  for (int k = 0; k < 4; ++k) {
    // One distinct detailed frame near each slot target (0.25, 0.75, 1.25,
    // 1.75 s), and a weaker one beside it.
    const std::int64_t t = 250000 + k * 500000;
    sel.push_candidate(candidate(scenes_test::noise_frame(kW, kH, 100 + k), t - 100000, 1.0f), true);
    sel.push_candidate(candidate(scenes_test::noise_frame(kW, kH, 200 + k), t, 2.0f + k), true);
  }
  sel.push_candidate(candidate(scenes_test::solid_frame(kW, kH, 1, 1, 1), 2500000, -50.0f), false);
  sel.push_candidate(candidate(scenes_test::solid_frame(kW, kH, 2, 2, 2), 3000000, -49.0f), false);
  sel.push_candidate(candidate(scenes_test::noise_frame(kW, kH, 7), 7000000, 0.5f), true);
  sel.push_candidate(candidate(scenes_test::noise_frame(kW, kH, 8), 9000000, 5.0f), true);  // after the last
  auto out = std::move(sel).finish();

  // Scene 0: four slots, four different frames, picks 2: the first and last.
  // Scene 1: its best dark frame alone. Scene 3: its one frame.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t>> got;
  for (const auto& f : out.selected) got.emplace_back(f.scene_index, f.segment_index, f.frame_ordinal, f.candidate.time_us);
  EXPECT_EQ(got, (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t>>{
                     {0, 0, 0, 250000}, {0, 0, 1, 1750000}, {1, 0, 0, 3000000}, {3, 0, 0, 7000000}}));
  ASSERT_EQ(out.representatives.size(), 3u);
  EXPECT_EQ(out.representatives[0].scene_index, 0u);
  EXPECT_EQ(out.representatives[0].candidate.time_us, 1750000);  // score 5, the highest
  EXPECT_EQ(out.representatives[1].scene_index, 1u);
  EXPECT_EQ(out.representatives[1].candidate.time_us, 3000000);
  EXPECT_EQ(out.representatives[2].scene_index, 3u);
  for (const auto& f : out.selected) EXPECT_NE(f.candidate.hash, 0u);
}

// Two frames whose hashes lie exactly `bits` apart: B starts as A and gets
// one pixel nudged at a time, a nudge that overshoots the distance undone.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> frames_apart(int bits) {
  auto a = scenes_test::noise_frame(kW, kH, 11);
  auto b = a;
  const auto ha = vv::perceptual_hash(a, kW, kH, kW * 3);
  std::uint32_t x = 7919u;
  for (int step = 0; step < 20000; ++step) {
    x = x * 1103515245u + 12345u;
    const std::uint32_t at = ((x >> 8) % (kW * kH)) * 3;
    const auto before = b;
    for (int c = 0; c < 3; ++c) b[at + c] = static_cast<std::uint8_t>(b[at + c] + 24);
    const int d = std::popcount(ha ^ vv::perceptual_hash(b, kW, kH, kW * 3));
    if (d == bits) return {a, b};
    if (d > bits) b = before;
  }
  ADD_FAILURE() << "no pair " << bits << " bits apart";
  return {a, b};
}

TEST(SceneFrameSelector, NearDuplicatesWithinFourBitsKeepTheBetterFrame) {
  // Above the median sit 31 of the 63 coefficients besides D[0][0] in every
  // frame, so two frames with a bright enough mean differ in an even number
  // of bits: 4 is the widest gap that still counts as a duplicate, 6 the
  // nearest that does not.
  for (const auto& [bits, kept] : {std::pair{4, 1u}, std::pair{6, 2u}, std::pair{2, 1u}, std::pair{0, 1u}}) {
    auto [a, b] = frames_apart(bits);
    const std::vector<sd::DetectedScene> s = {scene(0, 2000000)};
    auto sel = *vv::SceneFrameSelector::create(s);
    sel.push_candidate(candidate(a, 250000, 1.0f), true);
    sel.push_candidate(candidate(b, 1750000, 3.0f), true);
    auto out = std::move(sel).finish();
    ASSERT_EQ(out.selected.size(), kept) << bits;
    if (kept == 1) {
      EXPECT_EQ(out.selected[0].candidate.time_us, 1750000) << bits;  // the higher score replaced the first
    }
  }
}

TEST(PerceptualHash, MatchesTheNumpyPassOfItsDefinition) {
  brelvo::testkit::TempDir dir;
  struct Case {
    std::vector<std::uint8_t> px;
    std::uint32_t w, h;
  };
  // A smooth pattern with no symmetry that would leave coefficients at zero
  // (where rounding alone would decide a bit).
  std::vector<std::uint8_t> ramp(std::size_t{320} * 180 * 3);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    const std::size_t px = i / 3, xx = px % 320, yy = px / 320;
    ramp[i] = static_cast<std::uint8_t>((xx * 7 + yy * yy * 3 + xx * yy + i % 3 * 50) & 0xff);
  }
  const Case cases[] = {{scenes_test::noise_frame(320, 180, 3), 320, 180},
                        {scenes_test::noise_frame(180, 320, 4), 180, 320},
                        {ramp, 320, 180},
                        {scenes_test::noise_frame(20, 10, 5), 20, 10}};
  for (const auto& c : cases) {
    const fs::path raw = dir.path() / "frame.bgr";
    brelvo::testkit::write_file(raw, std::string(c.px.begin(), c.px.end()));
    const std::string out = scenes_test::run_reference(
        "reference_phash.py", {raw.string(), std::to_string(c.w), std::to_string(c.h)});
    EXPECT_EQ(std::to_string(vv::perceptual_hash(c.px, c.w, c.h, c.w * 3)) + "\n", out) << c.w << "x" << c.h;
  }
  // Cells outside a short buffer read 0 instead of past its end.
  const auto px = scenes_test::noise_frame(320, 180, 3);
  const std::span<const std::uint8_t> half(px.data(), px.size() / 2);
  (void)vv::perceptual_hash(half, 320, 180, 960);
}

}  // namespace
