// Frame decoding through ffmpeg and the scene cuts found while decoding:
// generated lavfi media through the real ffmpeg, ffmpeg's failures from
// small scripts standing in for it, the content scores against OpenCV, and
// the refinement with speech spans on tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "core/ffmpeg/ffmpeg_binary.hpp"
#include "core/video/scene_detect.hpp"
#include "core/video/video_to_images.hpp"
#include "scenes_fixture.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
namespace vi = brelvo::video_to_images;
namespace sd = brelvo::run_scenesdetect;
namespace sb = brelvo::segment_builder;
using brelvo::Status;

// EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a function
// that returns a path. The fallback path lets the caller go on with the test already marked as
// failed.
fs::path system_ffmpeg() {
  auto f = brelvo::ffmpeg::find_ffmpeg_binary();
  EXPECT_TRUE(f) << f.error();
  return f ? *f : fs::path("/usr/bin/ffmpeg");
}

// Filled by decode() with one entry per frame in each list, so the same position in both belongs
// to the same frame.
struct Collected {
  std::vector<std::int64_t> pts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
};

// Decodes a video and checks the shape of each frame on the way: three bytes per pixel and rows
// without padding, so a 320x180 frame has a stride of 960 and 172800 bytes. `out` must be empty at
// the call, because the frame index is compared with the number of entries collected so far.
brelvo::Result<vi::DecodedVideoSummary> decode(const fs::path& video, std::optional<std::uint32_t> fps,
                                               Collected& out) {
  return vi::decode_video_frames_with_sample_fps(video, fps, [&](const vi::DecodedFrame& f) -> Status {
    EXPECT_EQ(f.pixels.size(), std::size_t{f.width} * f.height * 3);
    EXPECT_EQ(f.stride, f.width * 3);
    // Compared before the push below, while the size still equals the number of earlier frames.
    EXPECT_EQ(f.index, out.pts.size());
    out.pts.push_back(f.pts);
    out.sizes.emplace_back(f.width, f.height);
    return brelvo::ok_status();
  });
}

TEST(VideoFilter, TextsWithAndWithoutSampling) {
  // settb makes timestamps count microseconds and setpts moves the first one to 0; the pts values
  // in the other tests rest on both. A square source satisfies gte and takes the landscape size.
  // Commas inside expressions are escaped because a bare comma separates filters. showinfo stands
  // last, so it describes the frames as they are output.
  const std::string plain =
      "settb=expr=1/1000000,setpts=PTS-STARTPTS,scale=w=if(gte(iw\\,ih)\\,320\\,180):h=if(gte(iw\\,ih)\\,180\\,320):"
      "flags=area,showinfo";
  EXPECT_EQ(plain.size(), 122u);
  EXPECT_EQ(vi::video_filter(std::nullopt), plain);
  // A rate of 0 means no sampling, just like no rate; it must not end up as a divisor in the
  // select expression.
  EXPECT_EQ(vi::video_filter(0u), plain);
  // The first frame passes because prev_selected_t is still NaN. After that a frame passes once
  // its time reaches selected_n/10 less one microsecond, which absorbs rounding in the time.
  // Selecting before scaling spares the work on dropped frames.
  EXPECT_EQ(vi::video_filter(10u),
            "settb=expr=1/1000000,setpts=PTS-STARTPTS,select=expr='isnan(prev_selected_t)+gte(t\\,selected_n/"
            "10-0.000001)',scale=w=if(gte(iw\\,ih)\\,320\\,180):h=if(gte(iw\\,ih)\\,180\\,320):flags=area,showinfo");
  // The input is "file:" plus the absolute path, after -nostdin.
  auto args = vi::decode_command("-rel name.mp4", false, std::nullopt);
  // The elements are read by position below, so a shorter list has to end the test here.
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(args[1], "-nostdin");
  EXPECT_EQ(args[4], "-i");
  // A name that begins with a dash would be taken for an option; the "file:" prefix and the
  // absolute path prevent that.
  EXPECT_EQ(args[5], "file:" + (fs::current_path() / "-rel name.mp4").string());
  EXPECT_EQ(std::count(args.begin(), args.end(), "-hwaccel"), 0);
  auto hw = vi::decode_command("a", true, std::nullopt);
  // Hardware decoding is an input option, so it has to come before -i and takes the place that -i
  // has in the plain command.
  EXPECT_EQ(hw[4], "-hwaccel");
  EXPECT_EQ(hw[5], "videotoolbox");
}

TEST(ShowinfoLine, Table) {
  struct Case {
    std::string line;
    bool metadata;
    std::uint64_t n;
    std::int64_t pts;
    std::optional<std::int64_t> duration;
    std::uint32_t w, h;
  };
  const std::string head = "[Parsed_showinfo_3 @ 0x55]";
  // A line counts as metadata only with the showinfo tag, a frame number, a pts and a full size.
  // Padding and a leading plus sign are accepted, and a bad or absent duration only leaves the
  // duration empty. Numbers out of range refuse the whole line: 4294967296 is one more than 32
  // bits hold, and the pts of twenty nines exceeds a signed 64-bit integer.
  const Case cases[] = {
      {head + " n:   0 pts:      0 pts_time:0 duration:  40000 s:320x180 i:P", true, 0, 0, 40000, 320, 180},
      {head + " n:+12 pts: -80 pts_time:0 s:180x320", true, 12, -80, std::nullopt, 180, 320},
      {head + " n:   3 pts:   120000 duration:abc s:320x180", true, 3, 120000, std::nullopt, 320, 180},
      {head + " n:   3 pts:   +7 sar:1/1 s:320x180", true, 3, 7, std::nullopt, 320, 180},
      {head + " config in time_base: 1/1000000", false, 0, 0, std::nullopt, 0, 0},
      {"[other @ 0x1] n:0 pts:0 s:320x180", false, 0, 0, std::nullopt, 0, 0},
      {head + " n:   x pts: 0 s:320x180", false, 0, 0, std::nullopt, 0, 0},
      {head + " n:   1 pts: 0", false, 0, 0, std::nullopt, 0, 0},
      {head + " n:   1 pts: 0 s:320", false, 0, 0, std::nullopt, 0, 0},
      {head + " n:   1 pts: 0 s:4294967296x180", false, 0, 0, std::nullopt, 0, 0},
      {head + " n:   1 pts: 99999999999999999999 s:320x180", false, 0, 0, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    auto m = vi::parse_showinfo_line(c.line);
    ASSERT_EQ(m.has_value(), c.metadata) << c.line;
    // Rows that are not metadata end here, as there is no value to look into.
    if (!m) continue;
    EXPECT_EQ(m->frame_number, c.n) << c.line;
    EXPECT_EQ(m->pts, c.pts) << c.line;
    EXPECT_EQ(m->duration, c.duration) << c.line;
    EXPECT_EQ(m->width, c.w) << c.line;
    EXPECT_EQ(m->height, c.h) << c.line;
    // The line is kept word for word; the metadata errors expected in FailuresAndEndTimes quote
    // such lines whole.
    EXPECT_EQ(m->line, c.line);
  }
}

TEST(StderrTail, KeepsTheLastThirtyLines) {
  std::deque<std::string> tail;
  for (int i = 0; i < 35; ++i) vi::push_tail(tail, std::to_string(i));
  ASSERT_EQ(tail.size(), 30u);
  EXPECT_EQ(tail.front(), "5");
  EXPECT_EQ(tail.back(), "34");
}

TEST(DecodeFrames, MissingPathAndFolderAreRefusedWithoutStartingFfmpeg) {
  brelvo::testkit::TempDir dir;
  // No file exists at this path, so if the decoder started ffmpeg before checking the video, the
  // first two cases would report the failed start instead.
  const fs::path no_ffmpeg = dir.path() / "no-such-ffmpeg";
  int calls = 0;
  auto cb = [&](const vi::DecodedFrame&) -> Status {
    ++calls;
    return brelvo::ok_status();
  };
  auto missing = vi::decode_video_frames_with_ffmpeg(no_ffmpeg, dir.path() / "nope.mp4", std::nullopt, cb);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "video file not found: " + (dir.path() / "nope.mp4").string());
  auto folder = vi::decode_video_frames_with_ffmpeg(no_ffmpeg, dir.path(), std::nullopt, cb);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "video path is not a file: " + dir.path().string());
  // With a file, the missing executable is reached.
  brelvo::testkit::write_file(dir.path() / "v.mp4", "x");
  // The content "x" is no video, but that does not matter: the start fails before anything could
  // read it.
  auto spawn = vi::decode_video_frames_with_ffmpeg(no_ffmpeg, dir.path() / "v.mp4", std::nullopt, cb);
  ASSERT_FALSE(spawn);
  // rfind with position 0 tests for a prefix only. What follows is the reason for the failed
  // start, which the test leaves open.
  EXPECT_EQ(spawn.error().rfind("failed to start FFmpeg at " + no_ffmpeg.string() + ": ", 0), 0u) << spawn.error();
  EXPECT_EQ(calls, 0);
}

TEST(DecodeFrames, LandscapePortraitAndSquareSources) {
  brelvo::testkit::TempDir dir;
  struct Case {
    int w, h;
    std::uint32_t ow, oh;
  };
  // The output has one of two sizes chosen by orientation alone, whatever the source size: 90x160
  // is scaled up to 180x320, and the square 64x64 is stretched to 320x180.
  for (const Case c : {Case{640, 360, 320, 180}, Case{90, 160, 180, 320}, Case{64, 64, 320, 180}}) {
    const fs::path v = dir.path() / fmt::format("{}x{}.mp4", c.w, c.h);
    ASSERT_TRUE(scenes_test::make_pattern_video(v, c.w, c.h, 25, 0.2));
    Collected got;
    auto s = decode(v, std::nullopt, got);
    ASSERT_TRUE(s) << s.error();
    // 0.2 s at 25 frames per second is 5 frames. The exact count asserted below also guards the
    // reads of entries 3 and 4.
    EXPECT_EQ(s->frame_count, 5u);
    EXPECT_EQ(s->width, c.ow);
    EXPECT_EQ(s->height, c.oh);
    ASSERT_EQ(got.pts.size(), 5u);
    EXPECT_EQ(got.pts.front(), 0);
    for (const auto& size : got.sizes) EXPECT_EQ(size, std::make_pair(c.ow, c.oh));
    // No duration in the showinfo lines of this ffmpeg: the last gap counts.
    EXPECT_EQ(s->end_time, got.pts.back() + (got.pts[4] - got.pts[3]));
  }
}

TEST(DecodeFrames, SampledAtTenPerSecondKeepsTheFirstFrameAtOrAfterEachTenth) {
  brelvo::testkit::TempDir dir;
  const fs::path v = dir.path() / "p.mp4";
  ASSERT_TRUE(scenes_test::make_pattern_video(v, 320, 180, 25, 1.0));
  Collected sampled;
  ASSERT_TRUE(decode(v, 10u, sampled));
  // Source frames lie 40000 microseconds apart. For the tenth at 100000 the frame at 80000 is too
  // early, so 120000 is taken; the next target is 200000, not 220000, because targets follow the
  // number of frames selected and not the time of the last one. The lateness therefore does not
  // add up.
  EXPECT_EQ(sampled.pts, (std::vector<std::int64_t>{0, 120000, 200000, 320000, 400000, 520000, 600000, 720000,
                                                    800000, 920000}));
  // A rate of 0 must give the same 25 frames as no rate at all.
  Collected zero;
  Collected none;
  ASSERT_TRUE(decode(v, 0u, zero));
  ASSERT_TRUE(decode(v, std::nullopt, none));
  EXPECT_EQ(zero.pts, none.pts);
  EXPECT_EQ(none.pts.size(), 25u);
}

// The video has 50 frames, but the error at index 2 must end the decode after three calls. The
// result carries the callback's own text behind a prefix, not a complaint about how ffmpeg ended.
TEST(DecodeFrames, ACallbackErrorStopsTheDecodeAndEndsFfmpeg) {
  brelvo::testkit::TempDir dir;
  const fs::path v = dir.path() / "p.mp4";
  ASSERT_TRUE(scenes_test::make_pattern_video(v, 320, 180, 25, 2.0));
  int calls = 0;
  auto r = vi::decode_video_frames_with_ffmpeg(system_ffmpeg(), v, std::nullopt,
                                               [&](const vi::DecodedFrame& f) -> Status {
                                                 ++calls;
                                                 if (f.index == 2) return brelvo::err(std::string("enough"));
                                                 return brelvo::ok_status();
                                               });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "decoded frame callback failed: enough");
  EXPECT_EQ(calls, 3);
}

// Scripts standing in for ffmpeg: each writes showinfo-like lines to
// standard error and bytes to standard output, then exits as told.
class FakeFfmpeg : public ::testing::Test {
 protected:
  // The counter gives each script its own file, so the cases of one test do not overwrite each
  // other. The shebang line and the execute permission set below are what let the decoder start
  // the file like a program.
  fs::path script(const std::string& body) {
    const fs::path p = dir.path() / fmt::format("ffmpeg-{}", ++count);
    brelvo::testkit::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // Writes an input file first, since a missing video would be refused before the script ever
  // started. The scripts ignore their arguments, so its content is irrelevant. `pts` may be null
  // when only the result matters.
  brelvo::Result<vi::DecodedVideoSummary> run(const fs::path& ffmpeg, std::vector<std::int64_t>* pts = nullptr) {
    brelvo::testkit::write_file(dir.path() / "in.mp4", "x");
    return vi::decode_video_frames_with_ffmpeg(ffmpeg, dir.path() / "in.mp4", std::nullopt,
                                               [&](const vi::DecodedFrame& f) -> Status {
                                                 if (pts) pts->push_back(f.pts);
                                                 return brelvo::ok_status();
                                               });
  }
  // The padding of n to 4 and pts to 7 places shows up again in the expected error texts, so the
  // two must change together. `extra` is joined directly to the pts_time value and therefore has
  // to begin with a space; the default supplies the size that a metadata line needs.
  static std::string frame_line(int n, long pts, const std::string& extra = " s:320x180") {
    return fmt::format("echo '[Parsed_showinfo_3 @ 0x1] n:{:4} pts:{:7} pts_time:0{}' >&2\n", n, pts, extra);
  }
  // The default is one full frame: 320 x 180 x 3 = 172800 bytes, the same for 180x320. All zeros
  // make it black.
  static std::string frame_bytes(std::size_t n = 172800) { return fmt::format("head -c {} /dev/zero\n", n); }
  brelvo::testkit::TempDir dir;
  int count = 0;
};

TEST_F(FakeFfmpeg, FailuresAndEndTimes) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: success
    std::int64_t end_time = 0;
  };
  // The script prints 35 lines, of which the error may quote the last 30: 5 to 34, joined by
  // newlines with none at the end.
  std::string noisy;
  for (int i = 0; i < 35; ++i) noisy += fmt::format("echo 'line {}' >&2\n", i);
  std::string tail;
  for (int i = 5; i < 35; ++i) tail += fmt::format("{}line {}", i == 5 ? "" : "\n", i);
  // A bad exit fails the decode even when all frames arrived, and a process killed by a signal has
  // no exit code to name. In that row the quoted tail is empty although a showinfo line was
  // printed, so metadata lines do not enter the tail. The end time is the last pts plus its
  // duration, else plus the gap before it (40000 + 40000), else plus 1 for a single frame (500
  // gives 501). At the largest integer it stays there instead of overflowing.
  const Case cases[] = {
      {"no metadata", "echo 'No video stream' >&2\nexit 1\n", "FFmpeg ended before producing decoded frame metadata"},
      {"exit 1 after the last frame", frame_line(0, 0) + frame_bytes() + noisy + "exit 1\n",
       "FFmpeg decoding failed with status 1: " + tail},
      {"killed by a signal", frame_line(0, 0) + frame_bytes() + "kill -9 $$\n",
       "FFmpeg decoding failed with status unknown: "},
      {"skipped frame number", frame_line(0, 0) + frame_bytes() + frame_line(2, 40000) + frame_bytes(),
       "invalid FFmpeg frame metadata: [Parsed_showinfo_3 @ 0x1] n:   2 pts:  40000 pts_time:0 s:320x180"},
      {"size changes", frame_line(0, 0) + frame_bytes() + frame_line(1, 40000, " s:180x320") + frame_bytes(),
       "invalid FFmpeg frame metadata: [Parsed_showinfo_3 @ 0x1] n:   1 pts:  40000 pts_time:0 s:180x320"},
      {"unexpected size", frame_line(0, 0, " s:64x64") + frame_bytes(64 * 64 * 3),
       "FFmpeg produced an unexpected scene-detection frame size: 64x64"},
      {"truncated", frame_line(0, 0) + frame_bytes(100), "FFmpeg frame 0 was truncated: expected 172800 bytes, received 100"},
      {"one frame without duration", frame_line(0, 500) + frame_bytes(), "", 501},
      {"gap to the previous frame", frame_line(0, 0) + frame_bytes() + frame_line(1, 40000) + frame_bytes(), "", 80000},
      {"duration of the last frame", frame_line(0, 0) + frame_bytes() + frame_line(1, 40000, " duration: 33 s:320x180") +
                                         frame_bytes(),
       "", 40033},
      {"saturating end", frame_line(0, std::numeric_limits<long>::max(), " duration: 5 s:320x180") + frame_bytes(), "",
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto r = run(script(c.body));
    // An empty error text marks the rows that must succeed; only for those does end_time count.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->end_time, c.end_time) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST_F(FakeFfmpeg, AFloodOfStandardErrorDoesNotStallTheFrames) {
  // 4 MiB of log lines before the frame: more than any pipe holds.
  const std::string flood = "i=0; while [ $i -lt 40000 ]; do echo "
                            "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                            "xxxxxxx' >&2; i=$((i+1)); done\n";
  std::vector<std::int64_t> pts;
  // The second frame shows that metadata is still recognised after the flood.
  auto r = run(script(frame_line(0, 0) + flood + frame_bytes() + frame_line(1, 40000) + frame_bytes()), &pts);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pts, (std::vector<std::int64_t>{0, 40000}));
}

// ---- the detector ----

sd::SceneFrame frame_of(const std::vector<std::uint8_t>& px, std::int64_t pts, std::uint32_t w, std::uint32_t h) {
  // Rows are packed, so the stride is exactly three bytes per pixel.
  return {px, pts, w, h, w * 3};
}

TEST(SceneDetector, ThresholdTable) {
  // Zero is a valid threshold, and so is -0.0, which compares equal to it; a check of the sign bit
  // would wrongly refuse it.
  for (double t : {0.0, -0.0, 27.0}) EXPECT_TRUE(sd::StreamingSceneDetector::create({t, 1, 0})) << t;
  // NaN compares false with everything, so a plain test for "less than zero" would let it through;
  // the finite check has to catch it.
  const std::pair<double, std::string> bad[] = {
      {-1.0, "scene detection threshold must be finite and non-negative: -1"},
      {std::numeric_limits<double>::infinity(), "scene detection threshold must be finite and non-negative: inf"},
      {std::nan(""), "scene detection threshold must be finite and non-negative: nan"},
  };
  for (const auto& [t, text] : bad) {
    auto d = sd::StreamingSceneDetector::create({t, 1, 0});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), text);
  }
}

TEST(SceneDetector, TimestampsFramesAndFinish) {
  auto px = scenes_test::solid_frame(4, 2, 10, 20, 30);
  auto d = *sd::StreamingSceneDetector::create({27.0, 1, 0});
  // Without a single frame there is no scene, even with an end time of 100. finish() is called on
  // an rvalue throughout, so a detector is not used after it.
  EXPECT_TRUE(std::move(*sd::StreamingSceneDetector::create({27.0, 1, 0})).finish(100).empty());
  // Equal timestamps are allowed, as 40000 twice shows; only a step backwards is an error.
  for (std::int64_t t : {0, 40000, 40000, 80000}) ASSERT_TRUE(d.push(frame_of(px, t, 4, 2)));
  auto back = d.push(frame_of(px, 70000, 4, 2));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "decoded frame timestamps are not monotonic: 80000 followed 70000");

  // The end passed in equals the start of the only frame. The scene still gets a length of 1
  // microsecond, so no empty scene comes out.
  auto one = *sd::StreamingSceneDetector::create({27.0, 1, 0});
  ASSERT_TRUE(one.push(frame_of(px, 0, 4, 2)));
  EXPECT_EQ(std::move(one).finish(0), (std::vector<sd::DetectedScene>{{0, 1, sd::SegmentSource::Scene}}));

  // Each call breaks one rule. Stride 12 over 2 rows needs 24 bytes and gets 10. With stride 11
  // the 24 bytes suffice, but a row of 4 pixels needs 12. The last width times 3 is 4831838208,
  // beyond 32 bits, and this is reported ahead of the stride of 0, which is too small as well.
  auto checks = *sd::StreamingSceneDetector::create({27.0, 1, 0});
  std::vector<std::uint8_t> short_px(10);
  auto a = checks.push({short_px, 0, 4, 2, 12});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "invalid decoded frame: data length 10 is smaller than stride x height (24)");
  auto b = checks.push({px, 0, 4, 2, 11});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "invalid decoded frame: stride 11 is smaller than width x 3 (12)");
  auto c = checks.push({px, 0, 0x60000000u, 1, 0});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "invalid decoded frame: frame width 1610612736 overflows the row size");
}

// The picture changes at 0.5, 1.0 and 2.2 s. The change at 1.0 s comes only 0.5 s after a cut and
// is passed over; the one at 2.2 s is 1.7 s after it and counts. The first cut also lies 0.5 s
// after the first frame, so the start of the video does not count as a cut.
TEST(SceneDetector, AChangeWithinTheMinimumLengthOfTheLastCutDoesNotCut) {
  auto black = scenes_test::solid_frame(8, 8, 0, 0, 0);
  auto white = scenes_test::solid_frame(8, 8, 255, 255, 255);
  auto d = *sd::StreamingSceneDetector::create({27.0, 1, 0});
  // black 0..0.4 s, white from 0.5 s, black again from 1.0 s, white from 2.2 s.
  for (std::int64_t t = 0; t <= 2400000; t += 100000) {
    const bool is_white = (t >= 500000 && t < 1000000) || t >= 2200000;
    ASSERT_TRUE(d.push(frame_of(is_white ? white : black, t, 8, 8)));
  }
  // Read before finish(), which uses up the detector. The change passed over at 1.0 s is not made
  // up for later by a delayed cut.
  EXPECT_EQ(d.cuts(), (std::vector<std::int64_t>{500000, 2200000}));
  auto scenes = std::move(d).finish(2500000);
  EXPECT_EQ(scenes, (std::vector<sd::DetectedScene>{{0, 500000, sd::SegmentSource::Scene},
                                                    {500000, 2200000, sd::SegmentSource::Scene},
                                                    {2200000, 2500000, sd::SegmentSource::Scene}}));
}

TEST(SceneDetector, HsvMatchesOpenCvOnEveryColourOfAGrid) {
  // Every 17th value of each channel, through cv2 in one call.
  brelvo::testkit::TempDir dir;
  // 16 values per channel (0, 17, ... 255) give 4096 colours, written as raw BGR bytes. The
  // reference output is read back in the same order, so the position alone ties a line to its
  // colour.
  std::vector<std::uint8_t> px;
  for (int b = 0; b < 256; b += 17) {
    for (int g = 0; g < 256; g += 17) {
      for (int r = 0; r < 256; r += 17) px.insert(px.end(), {std::uint8_t(b), std::uint8_t(g), std::uint8_t(r)});
    }
  }
  const fs::path raw = dir.path() / "px.bgr";
  brelvo::testkit::write_file(raw, std::string(px.begin(), px.end()));
  const std::string out = scenes_test::run_reference("reference_hsv.py", {raw.string()});
  std::istringstream in(out);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < px.size(); i += 3) {
    // If the output ends early, the values stay at -1, which no byte equals, so each colour left
    // over counts as a mismatch.
    int h = -1, s = -1, v = -1;
    in >> h >> s >> v;
    std::uint8_t mine[3];
    sd::bgr_to_hsv(px[i], px[i + 1], px[i + 2], mine);
    // Counting gives one failure with a total instead of up to 4096 messages.
    if (mine[0] != h || mine[1] != s || mine[2] != v) ++mismatches;
  }
  // The stream is still good only if three numbers could be read for each colour.
  EXPECT_TRUE(in);
  EXPECT_EQ(mismatches, 0u);
}

TEST(SceneDetector, FindsTheThreeCutsOfAGeneratedVideoWithOpenCvScores) {
  brelvo::testkit::TempDir dir;
  const fs::path video = dir.path() / "cuts.mp4";
  ASSERT_TRUE(scenes_test::make_cut_video(video));
  auto d = *sd::StreamingSceneDetector::create({27.0, 1, 0});
  std::vector<double> scores;
  // Frames go straight from the decoder into the detector, so scores are gathered while decoding.
  // Only calls that leave a score add one to the list, and its length must match the reference
  // below.
  auto summary = vi::decode_video_frames_with_sample_fps(video, std::nullopt, [&](const vi::DecodedFrame& f) -> Status {
    BRELVO_CHECK(d.push({f.pixels, f.pts, f.width, f.height, f.stride}));
    if (d.last_score()) scores.push_back(*d.last_score());
    return brelvo::ok_status();
  });
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->frame_count, 160u);
  const auto cuts = d.cuts();
  ASSERT_EQ(cuts.size(), 3u);
  // 160 frames over 6.4 s are 40000 microseconds apart, so a cut may be off by at most one frame.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_LE(std::llabs(cuts[i] - scenes_test::kCutTimesUs[i]), 40000) << cuts[i];
  auto scenes = std::move(d).finish(summary->end_time);
  ASSERT_EQ(scenes.size(), 4u);
  EXPECT_EQ(scenes.front().start_us, 0);
  // The last frame starts at 6360000; the decoder's end time adds one gap of 40000, and finish()
  // closes the last scene there.
  EXPECT_EQ(scenes.back().end_us, 6400000);

  std::istringstream ref(scenes_test::run_reference("reference_scene_scores.py", {video.string()}));
  std::vector<double> expected;
  for (double v; ref >> v;) expected.push_back(v);
  // The scores are compared by position, so the lists must be equally long before the loop below
  // reads both.
  ASSERT_EQ(expected.size(), scores.size());
  // Only the largest difference is checked, which gives one clear number on failure. The limit of
  // 0.5 leaves room for small differences while staying far below the threshold of 27.
  double worst = 0;
  for (std::size_t i = 0; i < scores.size(); ++i) worst = std::max(worst, std::abs(scores[i] - expected[i]));
  EXPECT_LE(worst, 0.5);
}

// ---- refinement ----

std::string pieces_text(const std::vector<sd::DetectedScene>& scenes) {
  // Writes the pieces as half-open ranges in seconds, each followed by its source and a space.
  // Whole seconds print without a fraction, and an empty list gives an empty text.
  std::string out;
  for (const auto& s : scenes) {
    out += fmt::format("{}[{},{}){} ", "", s.start_us / 1e6, s.end_us / 1e6, sd::segment_source_text(s.source));
  }
  return out;
}

TEST(RefineScenes, SpeechPausesAndForcedPieces) {
  struct Case {
    std::string name;
    std::vector<sd::DetectedScene> scenes;
    std::vector<sd::VoiceSpan> spans;
    std::string pieces;
  };
  // Rounding instead of truncating keeps a product that lands just below a whole number from
  // losing a microsecond.
  auto sc = [](double a, double b) {
    return sd::DetectedScene{std::llround(a * 1e6), std::llround(b * 1e6), sd::SegmentSource::Scene};
  };
  // A long enough pause is cut in its middle: between 5 and 6 s the cut falls at 5.5, while the
  // 0.2 s pause is bridged. Without merging, the span 2 to 3 inside 1 to 4 would distort the
  // pause, which really runs from 4 to 5 and gives 4.5. The span 3 to 5 is split at the scene
  // border 4. Without speech, a scene over 20 s is forced into 10 s pieces; a rest of 5 s stands
  // alone, but rests of 3 and 1 s join the piece before, giving 13 and 11 s. The last piece of a
  // scene keeps the source "scene".
  const Case cases[] = {
      {"pauses of 0.2 and 1.0 s", {sc(0, 10)}, {{1, 3}, {3.2, 5}, {6, 8}}, "[0,5.5)vad [5.5,10)scene "},
      {"a pause of exactly 0.3 s", {sc(0, 10)}, {{1, 3}, {3.3, 5}}, "[0,10)scene "},
      {"overlapping spans merge", {sc(0, 10)}, {{1, 4}, {2, 3}, {5, 6}}, "[0,4.5)vad [4.5,10)scene "},
      {"spans clipped to each scene", {sc(0, 4), sc(4, 8)}, {{1, 2}, {3, 5}, {7, 7.5}},
       "[0,2.5)vad [2.5,4)scene [4,6)vad [6,8)scene "},
      {"no speech, 20 s stays whole", {sc(0, 20)}, {}, "[0,20)scene "},
      {"no speech, 35 s", {sc(0, 35)}, {}, "[0,10)forced [10,20)forced [20,30)forced [30,35)scene "},
      {"no speech, 33 s merges its tail", {sc(0, 33)}, {}, "[0,10)forced [10,20)forced [20,33)scene "},
      {"no speech, 21 s", {sc(0, 21)}, {}, "[0,10)forced [10,21)scene "},
      {"no scenes", {}, {{1, 2}}, ""},
  };
  for (const auto& c : cases) {
    auto r = sd::refine_scenes_with_vads(c.scenes, c.spans, {});
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(pieces_text(*r), c.pieces) << c.name;
  }
}

TEST(RefineScenes, RefusedConfigurationsAndBoundaries) {
  const std::vector<sd::DetectedScene> scene = {{0, 10000000, sd::SegmentSource::Scene}};
  // Each configuration changes one value and leaves the rest at their defaults. A minimum tail of
  // 12 s is longer than the 10 s pieces that the defaults force.
  sb::SegmentBuildConfig tail_longer;
  tail_longer.min_tail_length = 12;
  sb::SegmentBuildConfig negative;
  negative.min_pause = -1;
  sb::SegmentBuildConfig nan_length;
  nan_length.max_merged_length = std::nan("");
  for (const auto& c : {tail_longer, negative, nan_length}) {
    auto r = sd::refine_scenes_with_vads(scene, {}, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "segment refinement failed: invalid SceneDetect + VAD segment configuration");
  }
  // A reversed span, a negative start and a NaN end all give the same message, which covers scenes
  // and spans alike.
  const std::vector<sd::VoiceSpan> bad_spans[] = {{{2, 1}}, {{-1, 1}}, {{0, std::nan("")}}};
  for (const auto& spans : bad_spans) {
    auto r = sd::refine_scenes_with_vads(scene, spans, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "segment refinement failed: scene and VAD boundaries must be finite, non-negative, and increasing");
  }
  // A scene of zero length is refused rather than dropped from the result.
  const std::vector<sd::DetectedScene> empty_scene = {{5, 5, sd::SegmentSource::Scene}};
  EXPECT_FALSE(sd::refine_scenes_with_vads(empty_scene, {}, {}));
  // Pieces are numbered over the whole output.
  const std::vector<sb::SceneSeconds> two = {{0, 30}, {30, 31}};
  auto pieces = sb::build_segments(two, {}, {});
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 4u);
  for (std::size_t i = 0; i < pieces->size(); ++i) EXPECT_EQ((*pieces)[i].index, i);
  EXPECT_DOUBLE_EQ((*pieces)[2].duration, 10.0);
}

}  // namespace
