// The media, frame, shot and proxy exports on ffmpeg-made media (30, 25 and
// 30000/1001 fps, audio only, portrait), checked with ffprobe; cuts between
// frames at 23.976, 24 and 29.97 fps checked frame by frame and against the
// source's sound, in one render and in parts; the range
// tables, the filter graph and argument lists, the progress mapping; and a
// fake ffmpeg that refuses the hardware encoder, floods standard error, is
// stopped mid-render, or exits 0 without writing.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checked_source.hpp"
#include "common/process.hpp"
#include "core/export/frame_export.hpp"
#include "core/export/media_export.hpp"
#include "core/export/proxy_video.hpp"
#include "core/export/shot_export.hpp"
#include "engine/kit/capped_child.hpp"
#include "testkit/shared_media.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::export_media {
namespace {

namespace fs = std::filesystem;
namespace fr = brelvo::ffmpeg_render;
using export_test::source_of;
using nlohmann::json;

// Keeps the times as text, the form in which requests carry them, so that parsing is part of what
// the tests cover.
std::vector<ExportSegmentInput> segs(std::vector<std::pair<std::string, std::string>> v) {
  std::vector<ExportSegmentInput> out;
  for (auto& [a, b] : v) out.push_back({a, b});
  return out;
}

// Turns ranges and errors alike into one string, so a single table can hold both outcomes: two
// ranges read "(0,2)(4,10)", and a failure reads "error: " and its message.
std::string ranges_text(const Result<std::vector<TimeRange>>& r) {
  if (!r) return "error: " + r.error();
  std::string s;
  for (const auto& x : *r) s += fmt::format("({:g},{:g})", x.start, x.end);
  return s;
}

// Each case runs against a medium 10 seconds long. Times are clamped to it first, so "8" to "20"
// gives (8,10), and "12" to "20" has nothing left and is refused with the times as they were
// typed. Ranges that touch or overlap are merged, and the order given does not matter. Delete
// keeps the rest: cutting 7 to 10 and 0 to 3 leaves (3,7). No segments is an error for Highlight,
// but for Delete it means the whole medium.
TEST(ExportRanges, ClampSortMergeAndComplement) {
  struct Case {
    ExportMode mode;
    std::vector<std::pair<std::string, std::string>> segments;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ExportMode::Highlight, {{"5", "8"}, {"0", "5"}}, "(0,8)"},
      {ExportMode::Highlight, {{"0", "4"}, {"2", "6"}}, "(0,6)"},
      {ExportMode::Highlight, {{"7", "9"}, {"1", "2"}}, "(1,2)(7,9)"},
      {ExportMode::Highlight, {{"8", "20"}}, "(8,10)"},
      {ExportMode::Highlight, {{"-1:30", "0:02"}}, "(0,2)"},
      {ExportMode::Highlight, {{"12", "20"}}, "error: Segment start 12 must be earlier than end 20"},
      {ExportMode::Highlight, {}, "error: Highlight mode requires at least one segment"},
      {ExportMode::Delete, {}, "(0,10)"},
      {ExportMode::Delete, {{"2", "4"}}, "(0,2)(4,10)"},
      {ExportMode::Delete, {{"7", "10"}, {"0", "3"}}, "(3,7)"},
      {ExportMode::Delete, {{"0", "10"}}, "error: The selected segments produce no exportable output"},
      {ExportMode::Delete, {{"abc", "3"}}, "error: Invalid segment time: abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ranges_text(build_export_ranges(c.mode, segs(c.segments), 10.0)), c.want);
  }
}

// Parts between colons count in base 60, so "01:02:03.5" is 3600 + 120 + 3.5 = 3723.5. A part may
// carry a sign: "1:-30" is 60 - 30 = 30.
TEST(ExportRanges, SegmentTimesFormatsAndResolutions) {
  for (auto [text, want] : std::vector<std::pair<std::string, double>>{
           {"90", 90}, {"1:30", 90}, {"01:02:03.5", 3723.5}, {" 7 ", 7}, {"1e1", 10}, {"1:-30", 30}}) {
    auto v = parse_segment_time(text);
    ASSERT_TRUE(v) << text;
    EXPECT_DOUBLE_EQ(*v, want) << text;
  }
  // A plain negative number is refused here, while "-1:30" in the table above is accepted and
  // clamped to 0. Four parts, infinity and empty text are refused as well.
  for (std::string bad : {"-5", "inf", "1:2:3:4", "abc", ""}) EXPECT_FALSE(parse_segment_time(bad)) << bad;
  EXPECT_EQ(*normalize_output_format(" MP4 "), "mp4");
  EXPECT_EQ(normalize_output_format("mpeg").error(), "Unsupported export format: mpeg");
  EXPECT_EQ(output_kind_for_format(*normalize_output_format("WAV")), ExportOutputKind::Audio);
  // Zero, a missing side, another separator and a sign are all refused, and the message repeats
  // the input. A capital X and blanks around the text are accepted below.
  for (std::string bad : {"0x720", "1280x", "1280*720", "-1280x720", ""}) {
    EXPECT_EQ(parse_resolution(bad).error(), "Invalid resolution. Use WIDTHxHEIGHT, received: " + bad);
  }
  EXPECT_EQ(parse_resolution("1920X1080")->width, 1920u);
  EXPECT_EQ(parse_resolution(" 1280x720 ")->height, 720u);
}

TEST(ExportGraph, GoldenGraphsAndArguments) {
  const ExportProbe av{20000, true, true};
  // The order of the filters matters. The time base is set to microseconds and the stream moved to
  // start at zero before trimming, so the cut times are measured from the start of the medium. The
  // second timestamp reset makes each piece start at zero, as joining needs. concat takes its
  // inputs piece by piece, picture before sound, hence [v0][a0][v1][a1] and not both pictures
  // first.
  EXPECT_EQ(build_filter_complex({{0, 5}, {12.5, 20}}, av, ExportOutputKind::Video, std::nullopt),
            "[0:v]settb=expr=1/1000000,setpts=PTS-STARTPTS,trim=start=0.000000:end=5.000000,setpts=PTS-STARTPTS,"
            "setsar=1,format=yuv420p[v0];[0:a]asettb=expr=1/1000000,asetpts=PTS-STARTPTS,atrim=start=0.000000:end=5."
            "000000,asetpts=PTS-STARTPTS[a0];[0:v]settb=expr=1/1000000,setpts=PTS-STARTPTS,trim=start=12.500000:end="
            "20.000000,setpts=PTS-STARTPTS,setsar=1,format=yuv420p[v1];[0:a]asettb=expr=1/1000000,asetpts=PTS-"
            "STARTPTS,atrim=start=12.500000:end=20.000000,asetpts=PTS-STARTPTS[a1];[v0][a0][v1][a1]concat=n=2:v=1:"
            "a=1[vout][aout]");
  const ExportProbe silent{20000, true, false};
  // A requested size scales the picture down or up to fit, keeping its shape, and centres it on
  // black bars. Without a sound stream there are no audio filters, concat says a=0, and no [aout]
  // is made.
  EXPECT_EQ(build_filter_complex({{1, 2}}, silent, ExportOutputKind::Video, Resolution{1280, 720}),
            "[0:v]settb=expr=1/1000000,setpts=PTS-STARTPTS,trim=start=1.000000:end=2.000000,setpts=PTS-STARTPTS,"
            "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2:black,setsar=1,"
            "format=yuv420p[v0];[v0]concat=n=1:v=1:a=0[vout]");
  EXPECT_EQ(build_filter_complex({{1, 2}}, av, ExportOutputKind::Audio, std::nullopt),
            "[0:a]asettb=expr=1/1000000,asetpts=PTS-STARTPTS,atrim=start=1.000000:end=2.000000,asetpts=PTS-"
            "STARTPTS[a0];[a0]concat=n=1:v=0:a=1[aout]");
  // The mapping must follow the graph: asking for [aout] when the graph makes none would make
  // ffmpeg fail.
  EXPECT_EQ(build_map_args(silent, ExportOutputKind::Video), (std::vector<std::string>{"-map", "[vout]"}));
  // The requested rate applies to the picture, while the sound stays at 192k. Without a request
  // the WebM case falls back to 8M, and WAV ignores the rate because PCM has no bit rate to
  // choose.
  EXPECT_EQ(build_codec_args(ExportOutputKind::Video, "mp4", std::string("4M"), "libx264"),
            (std::vector<std::string>{"-c:v", "libx264", "-preset", "fast", "-b:v", "4M", "-c:a", "aac", "-b:a", "192k"}));
  EXPECT_EQ(build_codec_args(ExportOutputKind::Video, "webm", std::nullopt, "libvpx-vp9"),
            (std::vector<std::string>{"-c:v", "libvpx-vp9", "-b:v", "8M", "-c:a", "libopus", "-b:a", "192k"}));
  EXPECT_EQ(build_codec_args(ExportOutputKind::Audio, "wav", std::string("1M"), ""),
            (std::vector<std::string>{"-c:a", "pcm_s16le"}));
  EXPECT_EQ(build_codec_args(ExportOutputKind::Audio, "mp3", std::nullopt, ""),
            (std::vector<std::string>{"-c:a", "libmp3lame", "-b:a", "192k"}));
  EXPECT_TRUE(build_format_specific_args(ExportOutputKind::Video, "webm").empty());
  EXPECT_EQ(build_format_specific_args(ExportOutputKind::Video, "mkv"),
            (std::vector<std::string>{"-movflags", "+faststart"}));

  // With a render node the hardware encoder comes first, its frames uploaded.
  const auto encoders = export_encoders(ExportOutputKind::Video, "mp4", fs::path("/dev/dri/renderD128"));
  // A render node adds an attempt for MP4 and leaves libx264 behind it as the fallback. WebM has a
  // single encoder even with a render node.
  ASSERT_EQ(encoders.size(), 2u);
  EXPECT_EQ(encoders[0].name, "h264_vaapi");
  EXPECT_EQ(encoders[1].name, "libx264");
  EXPECT_EQ(export_encoders(ExportOutputKind::Video, "webm", fs::path("/dev/dri/renderD128")).size(), 1u);
  // The job holds the names the user knows beside the paths ffmpeg opens. The arguments must use
  // the latter: descriptor 7 as the input and a hidden temporary name under descriptor 8 as the
  // output. A source name with a blank and "%d" in it never reaches ffmpeg's own name handling
  // this way.
  RenderJob job{"/m/a b%d.mov", "file:/proc/1/fd/7", "file:/proc/1/fd/8/.x-1.mp4", "/o/x.mp4", av,
                ExportOutputKind::Video, "mp4", {{0, 1}}, std::nullopt, std::nullopt};
  const auto hw = export_attempt_args("/usr/bin/ffmpeg", job, encoders[0]);
  const std::string joined = fmt::format("{}", fmt::join(hw, " "));
  // The order is part of the check, since ffmpeg applies an option to the file that follows it:
  // the protocol list has to stand before -i to cover the input.
  EXPECT_NE(joined.find("/usr/bin/ffmpeg -hide_banner -y -hwaccel auto -vaapi_device /dev/dri/renderD128 "
                        "-protocol_whitelist file -i file:/proc/1/fd/7 -progress pipe:1 -nostats -filter_complex"),
            std::string::npos)
      << joined;
  // The hardware encoder takes frames in video memory, so the joined picture goes through one more
  // step, from [vcat] to [vout], that converts and uploads it.
  EXPECT_NE(joined.find("concat=n=1:v=1:a=1[vcat][aout];[vcat]format=nv12,hwupload[vout]"), std::string::npos);
  // The output comes last because ffmpeg applies to it the options that stand before it.
  EXPECT_EQ(hw.back(), "file:/proc/1/fd/8/.x-1.mp4");
  // A graph given as a file goes by its path.
  const auto scripted = export_attempt_args("/usr/bin/ffmpeg", job, encoders[1], fs::path("/run/g/graph.txt"));
  const auto at = std::find(scripted.begin(), scripted.end(), "-filter_complex_script");
  // Stops the test here if the option is missing, since the next line reads the element after it.
  ASSERT_NE(at, scripted.end());
  EXPECT_EQ(*(at + 1), "/run/g/graph.txt");
  EXPECT_EQ(std::count(scripted.begin(), scripted.end(), "-filter_complex"), 0);
  // A sound export decodes no picture, so hardware decoding is not asked for.
  job.kind = ExportOutputKind::Audio;
  const auto audio = export_attempt_args("/usr/bin/ffmpeg", job, {});
  EXPECT_EQ(std::count(audio.begin(), audio.end(), "-hwaccel"), 0);
}

// Past 32 ranges the graph is grouped: every label is made once and used
// once, the input streams are read once each, the picture's tail comes once
// after the last concat, and the odd picture of an H.264 export is evened.
TEST(ExportGraph, ManyRangesMakeAGroupedGraph) {
  std::vector<TimeRange> ranges;
  // Forty ranges of a quarter second, one each half second, with gaps between them. The last runs
  // from 19.5 to 19.75, the numbers looked for below under [ar39].
  for (int i = 0; i < 40; ++i) ranges.push_back({i * 0.5, i * 0.5 + 0.25});
  const ExportProbe odd{30000, true, true, /*odd_size=*/true};
  const std::string graph = build_filter_complex(ranges, odd, ExportOutputKind::Video, std::nullopt, true);
  std::map<std::string, int> labels;
  // Collects each bracketed label with the number of times it occurs, moving one character past
  // the last opening bracket each time.
  for (std::size_t at = graph.find('['); at != std::string::npos; at = graph.find('[', at + 1)) {
    ++labels[graph.substr(at, graph.find(']', at) - at + 1)];
  }
  for (const auto& [label, count] : labels) {
    // ffmpeg's input streams are only read and the final outputs only made, so they occur once. An
    // inner label occurs twice, once where a filter makes it and once where another uses it; a
    // count of 1 would be a dangling pad and 3 a label used twice.
    if (label == "[0:v]" || label == "[0:a]" || label == "[vout]" || label == "[aout]") {
      EXPECT_EQ(count, 1) << label;
    } else {
      EXPECT_EQ(count, 2) << label;
    }
  }
  // Labels are numbered from 0, so 39 shows that the last of the 40 ranges is in the graph.
  EXPECT_EQ(labels.count("[v39]"), 1u);
  EXPECT_EQ(labels.count("[a39]"), 1u);
  // The forty ranges fall into six groups: the stream is split six ways here, and the closing
  // concat joins six parts. The start reset is done once, before the split, and so is not repeated
  // for each range.
  EXPECT_NE(graph.find("[0:v]settb=expr=1/1000000,setpts=PTS-STARTPTS,split=6[vg0]"), std::string::npos) << graph;
  EXPECT_NE(graph.find("[vr0]trim=start=0.000000:end=0.250000,setpts=PTS-STARTPTS[v0]"), std::string::npos);
  EXPECT_NE(graph.find("[ar39]atrim=start=19.500000:end=19.750000,asetpts=PTS-STARTPTS[a39]"), std::string::npos);
  const std::string tail = "concat=n=6:v=1:a=1[vjoin][aout];[vjoin]scale=trunc(iw/2)*2:trunc(ih/2)*2,setsar=1,"
                           "format=yuv420p[vout]";
  // Compares the end of the graph, which shows that nothing follows the tail. Scaling to an even
  // size stands after the join, so it is written once and not forty times.
  EXPECT_EQ(graph.substr(graph.size() - tail.size()), tail);
  // Up to 32 ranges the flat graph stays as it was.
  ranges.resize(32);
  EXPECT_EQ(build_filter_complex(ranges, odd, ExportOutputKind::Video, std::nullopt).find("split"), std::string::npos);
}

TEST(ExportProgress, LinesAndNames) {
  // Both keys carry microseconds, despite the name of the second: 5,000,000 is 5 seconds of a
  // 10,000 millisecond medium, hence 50.
  EXPECT_EQ(fr::parse_ffmpeg_progress_percent("out_time_us=5000000", 10000), 50);
  EXPECT_EQ(fr::parse_ffmpeg_progress_percent("out_time_ms=5000000", 10000), 50);
  // Fifty seconds out of ten is held at 99, so a progress line alone does not report completion.
  EXPECT_EQ(fr::parse_ffmpeg_progress_percent("out_time_us=50000000", 10000), 99);
  // ffmpeg prints N/A before it has a time. That, other keys, and a missing or zero duration give
  // no percentage; the zero would otherwise be divided by.
  EXPECT_EQ(fr::parse_ffmpeg_progress_percent("out_time_ms=N/A", 10000), std::nullopt);
  EXPECT_EQ(fr::parse_ffmpeg_progress_percent("progress=continue", 10000), std::nullopt);
  EXPECT_EQ(fr::parse_ffmpeg_progress_percent("out_time_us=5000000", std::nullopt), std::nullopt);
  EXPECT_EQ(fr::parse_ffmpeg_progress_percent("out_time_us=5000000", 0), std::nullopt);

  // Times are rounded to the nearest millisecond: 0.0004 gives 000 and 0.0005 gives 001. Hours are
  // not wrapped, so 360000 seconds is 100 hours, and negative or undefined times become zero. The
  // parts are joined by dashes and not colons because the text goes into file names.
  for (auto [s, want] : std::vector<std::pair<double, std::string>>{{83.5, "00-01-23-500"},
                                                                    {0.0004, "00-00-00-000"},
                                                                    {0.0005, "00-00-00-001"},
                                                                    {3725.0006, "01-02-05-001"},
                                                                    {360000, "100-00-00-000"},
                                                                    {-1, "00-00-00-000"},
                                                                    {NAN, "00-00-00-000"}}) {
    EXPECT_EQ(export_frame::frame_timestamp_file_component(s), want) << s;
  }
  // This one counts in milliseconds: 3723004 is 1 hour, 2 minutes, 3 seconds and 4 milliseconds.
  EXPECT_EQ(export_shots::format_shot_time(3723004), "01-02-03-004");
  EXPECT_EQ(export_shots::format_shot_time(360000000), "100-00-00-000");
  EXPECT_EQ(export_shots::format_shot_time(-5), "00-00-00-000");
  EXPECT_EQ(export_shots::shot_output_name("Clip", {0, 61500, 75250}), "Clip_00-01-01-500_00-01-15-250.mp4");
  // Blanks and a trailing slash are dropped, then the last extension alone, so "a.b.c" keeps
  // "a.b". What is left must be a plain name: one with a folder in it, a dot name or nothing at
  // all is refused.
  EXPECT_EQ(*export_shots::normalize_file_stem(" My Clip.mov "), "My Clip");
  EXPECT_EQ(*export_shots::normalize_file_stem("Clip/"), "Clip");
  EXPECT_EQ(*export_shots::normalize_file_stem("a.b.c"), "a.b");
  for (std::string bad : {"a/b", "..", ".", "/", "   "}) {
    EXPECT_EQ(export_shots::normalize_file_stem(bad).error(), "Enter a valid export file name") << bad;
  }
  // Shots come back ordered by start. Two of them start at 5000, and the one that ends at 5500
  // comes before the one that ends at 6000.
  const auto sorted = export_shots::normalize_shots({{2, 5000, 6000}, {1, 5000, 5500}, {0, 1000, 2000}});
  ASSERT_TRUE(sorted);
  EXPECT_EQ((*sorted)[0].shot_index, 0);
  EXPECT_EQ((*sorted)[1].shot_index, 1);
  // A shot that ends where it starts is refused, and so is a negative index, both with the same
  // message.
  EXPECT_EQ(export_shots::normalize_shots({{0, 10, 10}}).error(),
            "One or more selected shots have an invalid time range");
  EXPECT_EQ(export_shots::normalize_shots({{-1, 0, 10}}).error(),
            "One or more selected shots have an invalid time range");
  // Halfway through the second of two shots: (1 * 100 + 50) / 2 = 75.
  EXPECT_EQ(export_shots::mapped_percent(50, 1, 2), 75);
}

// ---------------------------------------------------------------------------
// ffmpeg-made media.

// Made once for the whole suite (every test runs in a process of its own)
// and copied to `out`.
bool make(const std::vector<std::string>& inputs, const fs::path& out) { return testkit::copy_shared_media(inputs, out); }

// Builds the same argument list for the same parameters, which is what lets tests share one clip.
// The test sources have no end of their own, so the length is set as an output option after the
// inputs.
bool make_video(const fs::path& out, const std::string& rate, const std::string& size = "64x48",
                double seconds = 4.0, bool audio = true) {
  std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + rate};
  if (audio) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  a.insert(a.end(), {"-t", fmt::format("{}", seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (audio) a.insert(a.end(), {"-c:a", "aac"});
  return make(a, out);
}

// Width and height stay 0 for a file without a picture.
struct Probed {
  double duration = 0;
  std::vector<std::string> codecs;  // in stream order
  int width = 0, height = 0;
};

// ffprobe writes the duration as a string and the sizes as numbers, hence the conversion. Audio
// streams have no width field, so it is looked for before it is read.
Probed ffprobe(const fs::path& file) {
  auto r = process::run_capture({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                 "format=duration:stream=codec_name,width,height", "-of", "json", file.string()});
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_text : r.error());
  Probed p;
  if (!r) return p;
  const auto j = json::parse(r->stdout_text);
  p.duration = std::stod(j["format"]["duration"].get<std::string>());
  for (const auto& s : j["streams"]) {
    p.codecs.push_back(s["codec_name"]);
    if (s.contains("width")) {
      p.width = s["width"];
      p.height = s["height"];
    }
  }
  return p;
}

class MediaExport : public ::testing::Test {
 protected:
  void SetUp() override { base = fs::canonical(tmp.path()); }

  // Every event of an export, in order.
  Result<ExportMediaResult> run(const ExportMediaRequest& request, const std::optional<fr::RenderTools>& tools = {}) {
    // Cleared on each run, so after several exports the list describes the last one.
    events.clear();
    const ProgressCallback cb = [this](const ExportProgressEvent& e) -> Status {
      events.push_back(e);
      return ok_status();
    };
    const auto guard = export_guard::ExportGuard::anywhere();
    BRELVO_TRY(const auto source, guard.source_file(request.media_file_path, kMediaSourceTexts));
    // With no tools given, the overload that finds its own is called, so most tests here use the
    // real ffmpeg.
    return tools ? export_media_with_progress(source, request, cb, guard, *tools)
                 : export_media_with_progress(source, request, cb, guard);
  }

  // A fake ffmpeg: the shell script's body, "$@" holding ffmpeg's arguments.
  fs::path fake(const std::string& body, const std::string& name = "fake-ffmpeg") {
    // The same name overwrites the earlier script; tests that need two at once give the second
    // another name.
    const fs::path p = base / name;
    testkit::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }

  testkit::TempDir tmp;
  fs::path base;
  std::vector<ExportProgressEvent> events;
};

// Runs the same cut at three frame rates. The sources have names of their own, but the output path
// is the same, so the second and third exports replace a file. The event checks after the loop
// concern the last rate.
TEST_F(MediaExport, KeptRangesAtEveryFrameRateLastWithinOneFrame) {
  struct Case {
    std::string rate;
    double frame;
  };
  for (const auto& c : std::vector<Case>{{"30", 1.0 / 30}, {"25", 1.0 / 25}, {"30000/1001", 1001.0 / 30000}}) {
    const fs::path src = base / ("talk " + std::to_string(c.frame) + ".mp4");
    ASSERT_TRUE(make_video(src, c.rate));
    ExportMediaRequest req;
    req.media_file_path = src.string();
    // The "out" folder does not exist yet, so the export has to create it. The percent sign in the
    // name would be changed if the name were treated as a pattern.
    req.output_file_path = (base / "out" / "100% cut.mp4").string();
    req.mode = ExportMode::Delete;
    req.segments = segs({{"1", "2.5"}, {"0.5", "1.2"}});  // merged: 0.5..2.5 goes, 0..0.5 and 2.5..4 stay
    req.format = "mp4";
    auto r = run(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output_file_path, *req.output_file_path);
    const Probed p = ffprobe(*req.output_file_path);
    // Kept are 0 to 0.5 and 2.5 to 4, together 2.0 seconds. One frame is allowed for the rounding
    // of the cuts.
    EXPECT_NEAR(p.duration, 2.0, c.frame + 0.03) << c.rate;  // aac frames round the container up a little
    EXPECT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
  }
  // Phases in order, the output path from the rendering report on.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front().progress_percent, 0);
  EXPECT_EQ(events[1].phase, "probing_media");
  EXPECT_FALSE(events[1].output_file_path);
  EXPECT_EQ(events[2].progress_percent, 10);
  EXPECT_EQ(events[events.size() - 2].phase, "finalizing");
  EXPECT_EQ(events.back().progress_percent, 100);
  EXPECT_EQ(events.back().message, "Export completed");
  // Starts after the report of 10 and leaves out the last two events, finalizing and completed.
  // What lies between must rise strictly, so a repeated percentage is a failure, and must stay at
  // 98 or below.
  for (std::size_t i = 3; i + 2 < events.size(); ++i) {
    EXPECT_GT(events[i].progress_percent, events[i - 1].progress_percent);
    EXPECT_LE(events[i].progress_percent, 98);
  }
  // Nothing but the output in its folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base / "out")) names.push_back(e.path().filename().string());
  // Also shows that the temporary output was renamed or removed after each of the three runs.
  EXPECT_EQ(names, (std::vector<std::string>{"100% cut.mp4"}));
}

// Decoded by ffmpeg: the sound as mono float samples at `rate`, and the
// picture as each frame's mean luma.
std::vector<float> decoded_sound(const fs::path& file, int rate) {
  auto r = process::run_capture({"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-ac", "1", "-ar",
                                 std::to_string(rate), "-f", "f32le", "-"});
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_text : r.error());
  // Raw f32le has no header, so the byte count divided by four is the number of samples. The bytes
  // are copied rather than cast because a string's buffer need not be aligned for floats.
  std::vector<float> out(r ? r->stdout_text.size() / sizeof(float) : 0);
  if (!out.empty()) std::memcpy(out.data(), r->stdout_text.data(), out.size() * sizeof(float));
  return out;
}

std::vector<double> frame_lumas(const fs::path& file) {
  // Passthrough keeps ffmpeg from repeating or dropping frames to hold a rate, so the number of
  // values is the number of frames in the file. Shrinking to 8x8 makes a frame 64 + 16 + 16 = 96
  // bytes.
  auto r = process::run_capture({"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-an", "-fps_mode",
                                 "passthrough", "-vf", "scale=8:8", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"});
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_text : r.error());
  std::vector<double> out;
  if (!r) return out;
  // Each frame is its 8x8 luma plane and two 4x4 chroma planes.
  for (std::size_t at = 0; at + 96 <= r->stdout_text.size(); at += 96) {
    double sum = 0;
    // Cast to unsigned because char may be signed, and a luma above 127 would then count as
    // negative.
    for (std::size_t i = 0; i < 64; ++i) sum += static_cast<unsigned char>(r->stdout_text[at + i]);
    out.push_back(sum / 64.0);
  }
  return out;
}

// A video whose picture's luma counts its source frame (16 + N, wrapping at
// 200) and whose sound is a sine sweep, so that each kept range is found in
// an export where it belongs.
bool make_counted_video(const fs::path& out, const std::string& rate, double seconds) {
  // The luma runs from 16 to 215 and starts again after 200 frames. The sweep's pitch at time t is
  // 300 + 40t Hz, so each moment sounds different: 300 Hz at the start and 540 Hz after 6 seconds.
  // The comma in mod() is escaped because a bare one separates filters.
  return make({"-f", "lavfi", "-i",
               fmt::format("color=c=black:s=64x48:r={}:d={},geq=lum=16+mod(N\\,200):cb=128:cr=128", rate, seconds),
               "-f", "lavfi", "-i", fmt::format("aevalsrc=0.5*sin(2*PI*(300+20*t)*t):s=48000:d={}", seconds),
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k"},
              out);
}

// The source's ranges of whole frames [first, end) at `fps`, each end the
// frame nearest to the time (halves up), touching ones joined.
std::vector<std::pair<long, long>> nearest_frames(const std::vector<std::pair<double, double>>& kept, double fps) {
  // At 23.976 fps, 0.7 to 1.3 is 16.78 to 31.17 and becomes frames 17 to 31. Then 2.4 to 3.0
  // becomes 58 to 72 and 3.01 to 5.2 becomes 72 to 125; these two touch and are joined as 58 to
  // 125. The ranges must come in ascending order, since a new one is compared with the last alone.
  std::vector<std::pair<long, long>> frames;
  for (const auto& [a, b] : kept) {
    const long first = std::lround(a * fps);
    const long end = std::lround(b * fps);
    if (!frames.empty() && first <= frames.back().second) {
      frames.back().second = end;
    } else if (first < end) {
      // A range whose ends round to the same frame holds no frame and is left out.
      frames.emplace_back(first, end);
    }
  }
  return frames;
}

// The export holds exactly those frames, and the sound of each range at its
// place (a sweep shifted by a few milliseconds no longer matches; 10 ms
// spared at each cut for the encoder's blur); the whole sound is as long as
// the picture. `least`: the correlation each range's sound reaches.
void expect_kept_frames(const fs::path& src, const fs::path& out, double fps,
                        const std::vector<std::pair<long, long>>& frames, double least) {
  constexpr int kRate = 16000;
  std::vector<long> want;
  for (const auto& [first, end] : frames) {
    // The same wrap at 200 as in the video's luma, so frame 205 is expected to look like frame 5.
    for (long n = first; n < end; ++n) want.push_back(n % 200);
  }
  const auto lumas = frame_lumas(out);
  // Ends the helper if the counts differ, since the loop below uses the wanted frames' indexes on
  // the decoded ones.
  ASSERT_EQ(lumas.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(lumas[i], 16.0 + static_cast<double>(want[i]), 1.5) << "output frame " << i;
  }
  const auto source = decoded_sound(src, kRate);
  const auto output = decoded_sound(out, kRate);
  // The time in the output at which the next range starts, which is the sum of the lengths before
  // it.
  double placed = 0;
  for (const auto& [first, end] : frames) {
    const double from = static_cast<double>(first) / fps;
    const double length = static_cast<double>(end - first) / fps;
    // For frames 17 to 31 at 23.976 fps, the range starts at 0.709 seconds and lasts 0.584. The
    // comparison reads 9023 samples from sample 11505 of the source and, as the first range, from
    // sample 160 of the output. A range must be longer than 20 ms for anything to remain; a single
    // frame of 41.7 ms leaves 347 samples.
    const auto in = static_cast<std::size_t>(std::lround((from + 0.01) * kRate));
    const auto at = static_cast<std::size_t>(std::lround((placed + 0.01) * kRate));
    const auto n = static_cast<std::size_t>(std::lround((length - 0.02) * kRate));
    // Both bounds are checked before the loop reads that far, so sound that is too short fails the
    // test and is not read past its end.
    ASSERT_LE(in + n, source.size());
    ASSERT_LE(at + n, output.size());
    // The products give a normalised correlation: 1 for the same waveform at any loudness, and
    // less as the two drift apart. A change of volume by the encoder therefore does not count
    // against the export.
    double dot = 0, ss = 0, so = 0;
    for (std::size_t i = 0; i < n; ++i) {
      dot += static_cast<double>(source[in + i]) * output[at + i];
      ss += static_cast<double>(source[in + i]) * source[in + i];
      so += static_cast<double>(output[at + i]) * output[at + i];
    }
    EXPECT_GT(dot / std::sqrt(ss * so), least) << "the range from frame " << first;
    placed += length;
  }
  // AAC ends on a whole packet of 1024 samples at 48 kHz.
  EXPECT_NEAR(static_cast<double>(output.size()) / kRate, placed, 1024.0 / 48000 + 0.002);
}

// Cuts that fall between frames (at 23.976, 24 and 29.97 fps: a cut at the
// start and one at the end, two adjacent, one shorter than a frame) keep
// the frames the timelines place, each end on the nearest frame, and the
// sound of exactly those frames: no range's sound is padded with silence
// to the end of its last frame, so the sound after every cut stays where
// the picture is.
TEST_F(MediaExport, CutsBetweenFramesKeepTheSoundOfTheKeptFrames) {
  for (const auto& [rate, fps] : std::vector<std::pair<std::string, double>>{
           {"24000/1001", 24000.0 / 1001}, {"24", 24.0}, {"30000/1001", 30000.0 / 1001}}) {
    SCOPED_TRACE(rate);
    const fs::path src = base / ("count " + std::to_string(fps) + ".mp4");
    ASSERT_TRUE(make_counted_video(src, rate, 6));
    ExportMediaRequest req;
    req.media_file_path = src.string();
    req.output_file_path = (base / ("cut " + std::to_string(fps) + ".mp4")).string();
    req.mode = ExportMode::Delete;
    // The second and third cuts share the time 1.9 and act as one. The last ends at 9, past the
    // six-second medium, and is clamped. The fourth lasts 10 ms, against 33 to 42 ms for a frame.
    req.segments = segs({{"0", "0.7"}, {"1.3", "1.9"}, {"1.9", "2.4"}, {"3.0", "3.01"}, {"5.2", "9"}});
    req.format = "mp4";
    auto r = run(req);
    ASSERT_TRUE(r) << r.error();
    // Kept: 0.7..1.3 and 2.4..5.2, the cut at 3.0 being shorter than a frame.
    const auto frames = nearest_frames({{0.7, 1.3}, {2.4, 3.0}, {3.01, 5.2}}, fps);
    // Confirms that the short cut rounds away at this rate too, since the ranges on both sides of
    // it then join into one.
    ASSERT_EQ(frames.size(), 2u);
    expect_kept_frames(src, *req.output_file_path, fps, frames, 0.98);
  }
}

// So do cuts too many for one render, rendered in parts and joined: 300
// ranges of two frames or less, each between frames at 23.976 fps.
TEST_F(MediaExport, ManyCutsBetweenFramesRenderedInPartsKeepTheSoundOfTheKeptFrames) {
  const double fps = 24000.0 / 1001;
  const fs::path src = base / "count.mp4";
  // The last range ends at 299 * 0.09 + 0.061 = 26.971 seconds, so 28 seconds of source cover them
  // all.
  ASSERT_TRUE(make_counted_video(src, "24000/1001", 28));
  ExportMediaRequest req;
  req.media_file_path = src.string();
  req.output_file_path = (base / "parts" / "cut.mp4").string();
  req.mode = ExportMode::Highlight;
  req.format = "mp4";
  std::vector<std::pair<double, double>> kept;
  for (int i = 0; i < 300; ++i) {
    // Each range lasts 48 ms, a little over one frame of 41.7 ms, so none rounds away: the first
    // covers frame 0 and the second frames 2 and 3. The 42 ms gap is also longer than a frame, so
    // neighbours do not join and the count stays at 300.
    kept.emplace_back(i * 0.09 + 0.013, i * 0.09 + 0.061);
    // The times are whole milliseconds, so three decimals pass them on unchanged, and the export
    // rounds the same values as the expectation does.
    req.segments.push_back({fmt::format("{:.3f}", kept.back().first), fmt::format("{:.3f}", kept.back().second)});
  }
  auto r = run(req);
  ASSERT_TRUE(r) << r.error();
  const auto frames = nearest_frames(kept, fps);
  // Guards the purpose of the test: with no more ranges than fit one part, the joining of parts
  // would not be exercised.
  ASSERT_GT(frames.size(), kRangesPerPart);
  // A range of one frame keeps less of its sound clear of the cuts' blur.
  expect_kept_frames(src, *req.output_file_path, fps, frames, 0.85);
}

TEST_F(MediaExport, AudioOnlyPortraitWebmAndAReplacedOutput) {
  const fs::path wav = base / "voice.wav";
  ASSERT_TRUE(make({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=16000", "-t", "3"}, wav));
  ExportMediaRequest req;
  // No output path is set for this first run, so the export has to choose a name; the check below
  // wants it to start with the source's stem.
  req.media_file_path = wav.string();
  req.mode = ExportMode::Highlight;
  req.segments = segs({{"0.5", "1.75"}});
  req.format = "WAV";
  auto r = run(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->format, "wav");
  EXPECT_EQ(fs::path(r->output_file_path).filename().string().rfind("voice-export-", 0), 0u);
  Probed p = ffprobe(r->output_file_path);
  // PCM can be cut at the sample, hence the tolerance of a millisecond; the MP3 further down is
  // allowed a tenth of a second.
  EXPECT_NEAR(p.duration, 1.25, 0.001);
  EXPECT_EQ(p.codecs, (std::vector<std::string>{"pcm_s16le"}));
  req.format = "mp3";
  req.output_file_path = (base / "voice.mp3").string();
  r = run(req);
  ASSERT_TRUE(r) << r.error();
  p = ffprobe(base / "voice.mp3");
  EXPECT_NEAR(p.duration, 1.25, 0.1);  // the encoder's delay and padding frames
  EXPECT_EQ(p.codecs, (std::vector<std::string>{"mp3"}));
  // A video format needs a picture in the source. The last check of this test is the reverse case,
  // sound asked of a silent video.
  req.format = "mp4";
  EXPECT_EQ(run(req).error(), "Source media does not contain a video stream: " + wav.string());

  const fs::path portrait = base / "portrait.mp4";
  ASSERT_TRUE(make_video(portrait, "25", "48x96", 2.0, /*audio=*/false));
  const fs::path out = base / "portrait-cut.webm";
  // Something already stands at the output path, and the export must replace it. Reading the
  // result with ffprobe proves that it did.
  testkit::write_file(out, "old");
  req.media_file_path = portrait.string();
  req.output_file_path = out.string();
  req.segments = segs({{"0", "1"}});
  req.format = "webm";
  // The 48x96 picture already has the full height, so it is not scaled but gets (96 - 48) / 2 = 24
  // black columns on each side.
  req.resolution = "96x96";
  r = run(req);
  ASSERT_TRUE(r) << r.error();
  p = ffprobe(out);
  EXPECT_EQ(p.codecs, (std::vector<std::string>{"vp9"}));  // no audio stream in, none out
  EXPECT_EQ(p.width, 96);
  EXPECT_EQ(p.height, 96);
  EXPECT_NEAR(p.duration, 1.0, 0.05);
  req.format = "mp3";
  EXPECT_EQ(run(req).error(), "Source media does not contain an audio stream: " + portrait.string());
}

TEST_F(MediaExport, TheHardwareEncoderRefusedFallsBackToLibx264) {
  // The same 30 fps clip as the frame rate table's (made once for both).
  const fs::path src = base / "a.mp4";
  ASSERT_TRUE(make_video(src, "30"));
  const fs::path log = base / "encoders.log";
  // The script notes the encoder names it is given, then refuses the hardware encoder and hands
  // other runs to the real ffmpeg. Its log thus shows the order and number of attempts, and the
  // second one yields a real file.
  const auto ffmpeg = fake("for a in \"$@\"; do case \"$a\" in h264_vaapi|libx264) echo \"$a\" >> '" + log.string() +
                           "';; esac; done\n"
                           "case \"$*\" in *h264_vaapi*) echo 'Failed to initialise VAAPI connection' >&2; exit 1;; "
                           "esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  ExportMediaRequest req;
  req.media_file_path = src.string();
  req.output_file_path = (base / "cut.mp4").string();
  req.segments = segs({{"0", "1"}});
  req.format = "mp4";
  auto r = run(req, fr::RenderTools{ffmpeg, fs::path("/dev/dri/renderD128")});
  ASSERT_TRUE(r) << r.error();
  // One attempt each, the hardware encoder first; a repeated try would add a line.
  EXPECT_EQ(testkit::read_file(log), "h264_vaapi\nlibx264\n");
  EXPECT_EQ(ffprobe(base / "cut.mp4").codecs, (std::vector<std::string>{"h264", "aac"}));

  // Both refused: the last attempt's words.
  const auto refuse = fake("case \"$*\" in *h264_vaapi*) echo first >&2;; *) echo ' second failure ' >&2;; esac\nexit 1\n", "refusing-ffmpeg");
  // Both attempts fail with different words. The second one's are reported, without the blanks
  // around them.
  r = run(req, fr::RenderTools{refuse, fs::path("/dev/dri/renderD128")});
  EXPECT_EQ(r.error(), "ffmpeg export failed for " + src.string() + ": second failure");
  EXPECT_EQ(testkit::read_file(base / "cut.mp4").empty(), false);  // the earlier export stays

  // The proxy renderer takes the same way (on a one-second clip: a proxy is
  // 960 pixels wide whatever the source).
  const fs::path short_clip = base / "short.mp4";
  ASSERT_TRUE(make_video(short_clip, "25", "64x48", 1.0));
  const fs::path proxy = base / "proxies" / "a.mp4";
  fs::create_directories(proxy.parent_path());
  // The fifth argument again pairs the refusing script with a render node, so the proxy must fall
  // back as well; it returns the name of the encoder that worked.
  auto encoder = create_proxy_video::render_proxy_video(short_clip, proxy, 1000, {},
                                                        fr::RenderTools{ffmpeg, fs::path("/dev/dri/renderD128")});
  ASSERT_TRUE(encoder) << encoder.error();
  EXPECT_EQ(*encoder, "libx264");
  const Probed p = ffprobe(proxy);
  // The width is fixed at 960 and the height follows the shape of the source: 960 * 48 / 64 = 720.
  EXPECT_EQ(p.width, 960);
  EXPECT_EQ(p.height, 720);
}

TEST_F(MediaExport, AStandardErrorFloodNeitherStallsNorFails) {
  const fs::path src = base / "a.mp4";
  ASSERT_TRUE(make_video(src, "25", "64x48", 1.0));
  // 8 MiB of standard error before any progress, then a written output.
  const auto ffmpeg = fake(
      "head -c 8388608 /dev/zero | tr '\\0' 'x' >&2\n"
      "for p in 100000 500000 900000; do echo out_time_us=$p; done\n"
      "eval last=\\${$#}\nprintf data > \"${last#file:}\"\n");
  // The script writes far more than a pipe holds. If standard error were not read while the render
  // runs, the script would block on it and its progress lines would never come. It takes its last
  // argument as the output and strips the "file:" prefix to get a path the shell can write to.
  ExportMediaRequest req;
  req.media_file_path = src.string();
  req.output_file_path = (base / "flood.mp4").string();
  req.segments = segs({{"0", "1"}});
  req.format = "mp4";
  auto r = run(req, fr::RenderTools{ffmpeg, std::nullopt});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testkit::read_file(base / "flood.mp4"), "data");
  std::vector<int> rendering;
  for (const auto& e : events) {
    if (e.phase == "rendering") rendering.push_back(e.progress_percent);
  }
  // The first 10 opens the phase. The script then reports 0.1, 0.5 and 0.9 seconds of a one-second
  // range, and these percentages are squeezed into the room between 10 and 98.
  EXPECT_EQ(rendering, (std::vector<int>{10, 19, 55, 90}));
}

TEST_F(MediaExport, AStoppedRenderKillsReapsAndRemovesItsFile) {
  const fs::path src = base / "a.mp4";
  ASSERT_TRUE(make_video(src, "25", "64x48", 1.0));
  const fs::path pid = base / "pid";
  // The shell writes down its own process number and then becomes sleep through exec, so that
  // number belongs to the process that has to be killed. Before that it writes a partial output
  // and one progress line, which gives the callback something to stop on and the export something
  // to remove.
  const auto ffmpeg = fake("echo $$ > '" + pid.string() +
                           "'\neval last=\\${$#}\nprintf partial > \"${last#file:}\"\n"
                           "echo out_time_us=300000\nexec sleep 60\n");
  ExportMediaRequest req;
  req.media_file_path = src.string();
  req.output_file_path = (base / "out" / "stopped.mp4").string();
  req.segments = segs({{"0", "1"}});
  req.format = "mp4";
  const ProgressCallback cb = [](const ExportProgressEvent& e) -> Status {
    // Reports up to 10 pass, so the render has started when the callback refuses; the first
    // progress line sets it off.
    if (e.progress_percent > 10) return err(std::string("__task_execution_aborted__"));
    return ok_status();
  };
  const auto anywhere = export_guard::ExportGuard::anywhere();
  auto r = export_media_with_progress(source_of(req.media_file_path), req, cb, anywhere,
                                      fr::RenderTools{ffmpeg, std::nullopt});
  // The callback's own text comes back unchanged, with no "ffmpeg export failed" in front, so a
  // caller can tell a stop from a failure.
  EXPECT_EQ(r.error(), "__task_execution_aborted__");
  const int child = std::stoi(testkit::read_file(pid));
  // Signal 0 sends nothing and merely asks whether the process exists. A child killed but not
  // waited for would still be found, so this checks the reaping as well as the kill.
  EXPECT_EQ(::kill(child, 0), -1);  // killed and reaped: no such process
  EXPECT_EQ(errno, ESRCH);
  // The folder made for the export remains, but the partial output inside it is gone.
  EXPECT_TRUE(fs::is_empty(base / "out"));

  // Exit 0 without a file is a failure, not a success.
  const auto lazy = fake("exit 0\n");
  r = export_media_with_progress(source_of(req.media_file_path), req, {}, anywhere,
                                 fr::RenderTools{lazy, std::nullopt});
  EXPECT_EQ(r.error(), "ffmpeg export failed for " + src.string() + ": ffmpeg finished without writing " +
                           *req.output_file_path);
  // A callback error at 5 % ends the export before the probe.
  const ProgressCallback early = [](const ExportProgressEvent& e) -> Status {
    return e.progress_percent == 5 ? err(std::string("stop")) : ok_status();
  };
  req.media_file_path = (base / "a.mp4").string();
  // The script that writes nothing is still in place, so a render would end in the message above;
  // getting "stop" shows that the export ended first.
  EXPECT_EQ(export_media_with_progress(source_of(req.media_file_path), req, early, anywhere,
                                       fr::RenderTools{lazy, std::nullopt})
                .error(),
            "stop");
}

// An ffmpeg whose progress is a line without end: the export fails in words
// once the line is longer than any progress line, its partial output gone
// and the child reaped. In a child process whose address space is capped far
// below what reading the whole line would take.
TEST_F(MediaExport, AProgressLineWithoutEndFailsTheExportWithoutFillingTheMemory) {
  // AddressSanitizer reserves a huge address range for itself, which a cap would not allow.
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under AddressSanitizer";
  const fs::path src = base / "a.mp4";
  ASSERT_TRUE(make_video(src, "25", "64x48", 1.0));
  // /dev/zero never sends a line break, so a reader that waits for the end of the line would
  // collect bytes until memory runs out.
  const auto ffmpeg = fake("eval last=\\${$#}\nprintf partial > \"${last#file:}\"\nexec cat /dev/zero\n");
  ExportMediaRequest req;
  req.media_file_path = src.string();
  req.output_file_path = (base / "out" / "endless.mp4").string();
  req.segments = segs({{"0", "1"}});
  req.format = "mp4";
  // The child reports through its exit code: 0 for the expected error, 1 if the export succeeded,
  // 2 for another error and 14 if the cap could not be set. The cap is 256 MiB, and it applies to
  // the child so that the test process keeps its memory.
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(base / "stderr", [&] {
    if (!orvikasr_testkit::cap_address_space(std::uint64_t{256} << 20)) return 14;
    auto r = run(req, fr::RenderTools{ffmpeg, std::nullopt});
    if (r) return 1;
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return r.error().find("longer than 65536 bytes") != std::string::npos ? 0 : 2;
  });
  // A child ended by a signal has no exit code to compare, so that is checked first and the signal
  // is shown.
  ASSERT_TRUE(end.exited) << "signal " << end.signal << ": " << end.err;
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_TRUE(!fs::exists(base / "out") || fs::is_empty(base / "out"));
}

TEST_F(MediaExport, FramesShotsAndProxies) {
  const fs::path src = base / "clip 1.mp4";
  ASSERT_TRUE(make_video(src, "30"));
  const auto anywhere = export_guard::ExportGuard::anywhere();
  // The blanks around the folder must be trimmed, or the path expected below would not match.
  ExportVideoFrameRequest frame{src.string(), "  " + (base / "frames").string() + "  ", 1.5, std::nullopt};
  auto png = export_frame::export_video_frame(source_of(frame.media_file_path), frame, anywhere);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(*png, (base / "frames" / "clip 1_00-00-01-500.png").string());
  // A PNG file starts with one byte that is not text, followed by the letters "PNG".
  EXPECT_EQ(testkit::read_file(*png).substr(1, 3), "PNG");
  // The clip lasts four seconds, so there is no frame at 30. That must be an error that names the
  // time, with no empty file left behind.
  frame.timestamp_seconds = 30;
  EXPECT_EQ(
      export_frame::export_video_frame(source_of(frame.media_file_path), frame, anywhere).error(),
      "No frame of " + src.string() + " was written at 30.000 seconds (the time may lie past the end of the video)");
  EXPECT_FALSE(fs::exists(base / "frames" / "clip 1_00-00-30-000.png"));
  frame.timestamp_seconds = -1;
  EXPECT_EQ(export_frame::export_video_frame(source_of(frame.media_file_path), frame, anywhere).error(),
            "The frame timestamp must be zero or greater");
  frame.timestamp_seconds = 1;
  // Blanks alone count as no folder chosen, once trimmed.
  frame.output_directory = "   ";
  EXPECT_EQ(export_frame::export_video_frame(source_of(frame.media_file_path), frame, anywhere).error(),
            "Choose an export directory");

  // Two shots apart, then joined.
  ExportShotsRequest shots{src.string(), (base / "shots").string(), "Clip.mov", false, {{1, 1500, 2500}, {0, 0, 1000}},
                           std::nullopt};
  std::vector<ExportShotsProgressEvent> seen;
  const export_shots::ShotProgressSink sink = [&](const ExportShotsProgressEvent& e) -> Status {
    seen.push_back(e);
    return ok_status();
  };
  // The shots were given with the later one first; the paths come back in order of time. The names
  // show the cleaned stem "Clip" and both times of each shot.
  auto apart = export_shots::export_shots_with_progress(source_of(shots.media_file_path), shots, sink, anywhere);
  ASSERT_TRUE(apart) << apart.error();
  EXPECT_EQ(apart->output_file_paths,
            (std::vector<std::string>{(base / "shots" / "Clip_00-00-00-000_00-00-01-000.mp4").string(),
                                      (base / "shots" / "Clip_00-00-01-500_00-00-02-500.mp4").string()}));
  EXPECT_NEAR(ffprobe(apart->output_file_paths[1]).duration, 1.0, 1.0 / 30 + 0.03);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front().progress_percent, 0);
  // Shots are counted from 1 in the events, and 0 stands for the time before the first.
  EXPECT_EQ(seen.front().current_shot, 0u);
  EXPECT_EQ(seen.back().progress_percent, 100);
  EXPECT_EQ(seen.back().message, "Shot export completed");
  // With two shots, each has half of the scale. Exactly 50 may belong to either: the end of the
  // first or the start of the second.
  for (const auto& e : seen) {
    if (e.current_shot == 1) {
      EXPECT_LE(e.progress_percent, 50);
    } else if (e.current_shot == 2) {
      EXPECT_GE(e.progress_percent, 50);
    }
  }
  // Joined, the shots make one file named by the stem alone, and its length is the sum of both,
  // two seconds.
  shots.merge_shots = true;
  seen.clear();
  auto joined = export_shots::export_shots_with_progress(source_of(shots.media_file_path), shots, sink, anywhere);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->output_file_paths, (std::vector<std::string>{(base / "shots" / "Clip.mp4").string()}));
  EXPECT_NEAR(ffprobe(joined->output_file_paths[0]).duration, 2.0, 1.0 / 30 + 0.03);
  EXPECT_EQ(seen.back().message, "Export completed");
  EXPECT_EQ(seen.back().current_shot, 2u);
  // The folder is created before the list of shots is looked at, so the refusal still leaves a
  // new, empty folder behind.
  shots.shots.clear();
  shots.output_directory = (base / "new-folder").string();
  EXPECT_EQ(export_shots::export_shots_with_progress(source_of(shots.media_file_path), shots, sink, anywhere).error(),
            "Select at least one shot to export");
  EXPECT_TRUE(fs::is_directory(base / "new-folder"));

  // A portrait proxy is 960 high; an older proxy is replaced.
  const fs::path tall = base / "tall.mp4";
  ASSERT_TRUE(make_video(tall, "25", "48x96", 1.0));
  const fs::path proxy = base / "proxy" / "tall.mp4";
  // The test makes the proxy's folder itself before rendering, as the other proxy tests do.
  fs::create_directories(proxy.parent_path());
  testkit::write_file(proxy, "old proxy");
  std::vector<int> percents;
  auto enc = create_proxy_video::render_proxy_video(tall, proxy, 1000, [&](std::uint8_t p) { percents.push_back(p); });
  ASSERT_TRUE(enc) << enc.error();
  const Probed p = ffprobe(proxy);
  // A portrait picture has its height fixed instead of its width: 48x96 becomes 480x960.
  EXPECT_EQ(p.height, 960);
  EXPECT_EQ(p.width, 480);
  EXPECT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
  // Percentages must rise strictly, so the same value is not reported twice in a row.
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
}

// What sits at the proxy path decides the outcome: an older proxy file is
// replaced; a folder there cannot be, so the render names the proxy it could
// not replace, the folder stays as it was and no temporary file is left.
TEST_F(MediaExport, AnExistingProxyThatCannotBeReplacedIsNamed) {
  const fs::path clip = base / "clip.mp4";
  ASSERT_TRUE(make_video(clip, "25", "64x48", 1.0));
  // occupy puts something at the proxy path before the render, and replaced tells whether the
  // render is expected to get past it.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> occupy;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"old-file", [](const fs::path& p) { testkit::write_file(p, "old proxy"); }, true},
      {"empty-folder", [](const fs::path& p) { fs::create_directories(p); }, false},
      {"full-folder",
       [](const fs::path& p) {
         fs::create_directories(p);
         testkit::write_file(p / "keep.txt", "kept");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One folder per case, so the listing at the end shows what this case left and nothing else.
    const fs::path dir = base / ("proxies-" + c.name);
    fs::create_directories(dir);
    const fs::path proxy = dir / "clip.mp4";
    c.occupy(proxy);
    auto r = create_proxy_video::render_proxy_video(clip, proxy, 1000, {});
    if (c.replaced) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(ffprobe(proxy).codecs, (std::vector<std::string>{"h264", "aac"}));
    } else {
      ASSERT_FALSE(r);
      // A file cannot be renamed onto a folder, not even an empty one, and the system reports
      // EISDIR. The expected words are taken from the same error code, so they follow the
      // platform's own text.
      EXPECT_EQ(r.error(), fmt::format("Failed to replace existing proxy video {}: {}", proxy.string(),
                                       std::error_code(EISDIR, std::generic_category()).message()));
      EXPECT_TRUE(fs::is_directory(proxy));
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // The name is the same in both outcomes, as a new file or as the folder that was there. A
    // temporary file left by the render would be a second entry.
    EXPECT_EQ(left, std::vector<std::string>{"clip.mp4"});
  }
}

}  // namespace
}  // namespace brelvo::export_media
