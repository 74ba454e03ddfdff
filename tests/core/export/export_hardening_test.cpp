// Exports under hostile input: names XML 1.0 cannot carry, file names with
// accents, CJK, emoji, quotes, a leading dash and more through the media
// export and every timeline writer, names at the folder's limit of 255
// bytes, a folder swapped for a link while exports write into it, and
// thousands of kept ranges.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checked_source.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/export/frame_export.hpp"
#include "core/export/media_export.hpp"
#include "core/export/shot_export.hpp"
#include "core/export/timeline_export.hpp"
#include "generated_media.hpp"
#include "testkit/hostile_names.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::export_timeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kFcpxmlDtd = fs::path(BRELVO_EXPORT_TEST_DATA_DIR) / "dtd" / "fcpxml-1.10.dtd";

// What an XML writer makes of a text: U+FFFD for what XML 1.0 forbids.
std::string xml_safe(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += "\xEF\xBF\xBD";
    } else if (raw.substr(i, 3) == "\xEF\xBF\xBE" || raw.substr(i, 3) == "\xEF\xBF\xBF") {
      out += "\xEF\xBF\xBD";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

double duration_of(const fs::path& file) {
  auto r = process::run_capture({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                 "default=nw=1:nk=1", "file:" + file.string()});
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_text : r.error());
  return r && r->status.success() ? std::stod(r->stdout_text) : -1.0;
}

// A WAV file's length from its header: the data chunk's bytes over the
// format's bytes per second (what ffprobe reports for one, without a process
// start per file).
double wav_seconds(const fs::path& file) {
  const std::string bytes = testkit::read_file(file);
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    ADD_FAILURE() << file << " is no WAV file";
    return -1.0;
  }
  std::uint32_t byte_rate = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    if (id == "fmt " && at + 20 <= bytes.size()) byte_rate = u32(at + 16);
    if (id == "data" && byte_rate > 0) return static_cast<double>(size) / byte_rate;
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << file << " has no format and data chunks";
  return -1.0;
}

TimelineInput named(std::string timeline, std::string clip) {
  TimelineInput in;
  in.timeline_name = std::move(timeline);
  in.clip_name = std::move(clip);
  in.media_path = "/media/" + in.clip_name + ".mov";
  in.media_url = media_file_url(in.media_path);
  in.media.width = 64;
  in.media.height = 48;
  in.media.sample_rate = 48000;
  in.media.duration = 10.0;
  in.media.has_video = in.media.has_audio = true;
  in.ranges = {{1.0, 2.0}, {3.0, 4.5}};
  return in;
}

// Texts with control characters, a lone carriage return, markup, a CDATA
// end and non-characters, as timeline and as clip names: every XML writer's
// output is well-formed (FCPXML valid as well) and says the text back with
// only what XML cannot hold replaced; the JSON writers keep it exactly.
TEST(HostileNames, EveryWriterCarriesTextsXmlForbids) {
  for (const auto& row : ::testkit::kHostileTexts) {
    SCOPED_TRACE(row.label);
    const std::string text(row.stem);
    const auto in = named(text, text);
    const auto fcpxml = render_fcpxml(in);
    EXPECT_EQ(export_test::xmllint_failure(fcpxml, kFcpxmlDtd), "") << fcpxml;
    const auto xmeml = render_xmeml(in);
    EXPECT_EQ(export_test::xmllint_failure(xmeml), "") << xmeml;
    bool event_named = false;
    for (const auto& e : export_test::xml_elements(fcpxml)) {
      if (e.name == "event") event_named = e.attributes.at("name") == xml_safe(text);
      if (e.name == "asset-clip") {
        EXPECT_EQ(e.attributes.at("name").rfind(xml_safe(text) + "_", 0), 0u);
      }
    }
    EXPECT_TRUE(event_named);
    const auto names = export_test::xml_texts(xmeml, "name");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), xml_safe(text));

    const auto otio = json::parse(render_otio(in));
    EXPECT_EQ(otio["name"], text);
    EXPECT_EQ(otio["tracks"]["children"][0]["children"][0]["name"], text + "_01");
    const auto draft = build_jianying_draft_content(in, "D", "M");
    EXPECT_EQ(json::parse(draft.dump())["name"], text);
  }
}

class ExportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    root = base / "ws";
    fs::create_directories(root);
  }

  export_guard::ExportGuard workspace_guard(bool replace = false) const {
    export_guard::Scope scope;
    scope.source_roots = scope.output_roots = {root};
    scope.ledger = base / "data" / "export-outputs.json";
    return export_guard::ExportGuard::scoped(scope, replace);
  }

  // A fake DaVinci Resolve: the script runs under lua with a Resolve() that
  // writes the file it is asked to export.
  fs::path resolve_runner() const {
    const fs::path stub = base / "stub.lua";
    testkit::write_file(stub,
                        "local tl = {}\nfunction tl:Export(p) local f = assert(io.open(p, 'w')); f:write('DRT'); "
                        "f:close(); return true end\nlocal pool = {}\nfunction pool:ImportTimelineFromFile(x) "
                        "assert(io.open(x)):close(); return tl end\nfunction pool:DeleteTimelines() return true end\n"
                        "local project = {GetMediaPool = function() return pool end, GetCurrentTimeline = "
                        "function() return nil end}\nfunction Resolve() return {EXPORT_DRT = 1, GetProjectManager "
                        "= function() return {GetCurrentProject = function() return project end} end} end\n");
    const fs::path runner = base / "fuscript";
    testkit::write_file(runner, "#!/bin/sh\ncat '" + stub.string() + "' \"$3\" > \"$3.run\" && exec /usr/bin/lua5.4 \"$3.run\"\n");
    ::chmod(runner.c_str(), 0755);
    return runner;
  }

  testkit::TempDir tmp;
  fs::path base;
  fs::path root;
};

// File names that broke paths and children before, through the media export
// and every timeline writer, inside a workspace under the application's
// rule: each export succeeds, writes the named file, and every document
// names the media exactly (its URL decodes to the path byte for byte).
TEST_F(ExportFiles, HostileFileNamesThroughTheMediaExportAndEveryTimeline) {
  const fs::path made = base / "made.mp4";
  ASSERT_TRUE(export_test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                       made));
  const TimelineTools tools{resolve_runner()};
  const auto guard = workspace_guard();
  for (const auto& row : ::testkit::kHostileFileStems) {
    SCOPED_TRACE(row.label);
    const std::string stem(row.stem);
    const fs::path media = root / (stem + ".mp4");
    fs::copy_file(made, media);
    const fs::path out = root / "out" / stem;
    // A timeline's name is the one asked for without white space around it.
    const std::string timeline_name(text::trim(stem));

    export_media::ExportMediaRequest cut;
    cut.media_file_path = media.string();
    cut.output_file_path = (out / (stem + ".wav")).string();
    cut.segments = {{"0.25", "0.75"}};
    cut.format = "wav";
    auto r =
        export_media::export_media_with_progress(export_test::source_of(cut.media_file_path, guard), cut, {}, guard);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output_file_path, *cut.output_file_path);
    EXPECT_NEAR(wav_seconds(*cut.output_file_path), 0.5, 0.001);

    for (const std::string format : {"otio", "fcpxml", "xml", "jianying", "drt"}) {
      SCOPED_TRACE(format);
      ExportTimelineRequest request;
      request.media_file_path = media.string();
      request.output_file_path = (out / (stem + "." + format)).string();
      request.timeline_name = stem;
      request.segments = {{"0.2", "0.6"}};
      request.format = format;
      auto written = export_timeline(export_test::source_of(request.media_file_path, guard), request, tools, guard);
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(written->output_file_path, *request.output_file_path);
      const std::string text = testkit::read_file(*request.output_file_path);
      if (format == "otio") {
        const auto doc = json::parse(text);
        EXPECT_EQ(doc["name"], timeline_name);
        const auto& clip = doc["tracks"]["children"][0]["children"][0];
        EXPECT_EQ(clip["name"], stem);
        EXPECT_EQ(export_test::path_of_file_url(clip["media_references"]["DEFAULT_MEDIA"]["target_url"]),
                  media.string());
      } else if (format == "fcpxml") {
        EXPECT_EQ(export_test::xmllint_failure(text, kFcpxmlDtd), "") << text;
        for (const auto& e : export_test::xml_elements(text)) {
          if (e.name == "media-rep") {
            EXPECT_EQ(export_test::path_of_file_url(e.attributes.at("src")), media.string());
          }
          if (e.name == "asset") {
            EXPECT_EQ(e.attributes.at("name"), stem);
          }
        }
      } else if (format == "xml") {
        EXPECT_EQ(export_test::xmllint_failure(text), "") << text;
        EXPECT_EQ(export_test::path_of_file_url(export_test::xml_texts(text, "pathurl").front()), media.string());
        const auto names = export_test::xml_texts(text, "name");
        EXPECT_EQ(names.at(0), timeline_name);
        EXPECT_EQ(names.at(1), stem);
      } else if (format == "jianying") {
        EXPECT_EQ(text.rfind("PK\x03\x04", 0), 0u);
      } else {
        EXPECT_EQ(text, "DRT");
      }
    }
    // Nothing but the outputs beside them.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> want;
    for (const char* ext : {"drt", "fcpxml", "jianying", "otio", "wav", "xml"}) want.push_back(stem + "." + ext);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
  }
}

// A media file whose name is near the folder's limit (multi-byte characters
// in it) exports under every name the exports make up themselves: beside
// the media, each timeline, a frame and a shot, each name fitted to the
// limit by the head of the media's name in whole characters; an output
// typed at the limit is written (its hidden partial beside it fits too),
// and one past it is refused as too long, not taken for a file in the way.
TEST_F(ExportFiles, NamesAtTheFoldersLimitExportUnderFittedNames) {
  std::string stem(46, 'x');
  for (int i = 0; i < 100; ++i) stem += "\xC3\xA9";  // é: 246 bytes, the ".mp4" making 250
  const fs::path media = root / (stem + ".mp4");
  ASSERT_TRUE(export_test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                       base / "made.mp4"));
  fs::rename(base / "made.mp4", media);
  const auto guard = workspace_guard();
  const auto source = [&] { return export_test::source_of(media.string(), guard); };
  const auto fitted = [&](const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(text::is_valid_utf8(name)) << name;
    // A head of the media's name, cut between characters.
    const std::size_t head = std::min(name.find("-export-"), name.find_first_of("._"));
    EXPECT_GE(head, 200u) << name;
    EXPECT_EQ(stem.rfind(name.substr(0, head), 0), 0u) << name;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
  };

  export_media::ExportMediaRequest cut;
  cut.media_file_path = media.string();
  cut.segments = {{"0.2", "0.6"}};
  cut.format = "wav";
  auto r = export_media::export_media_with_progress(source(), cut, {}, guard);
  ASSERT_TRUE(r) << r.error();
  fitted(r->output_file_path);
  EXPECT_NEAR(wav_seconds(r->output_file_path), 0.4, 0.001);

  for (const std::string format : {"otio", "fcpxml", "xml", "jianying"}) {
    SCOPED_TRACE(format);
    ExportTimelineRequest request;
    request.media_file_path = media.string();
    request.segments = {{"0.2", "0.6"}};
    request.format = format;
    auto written = export_timeline(source(), request, {}, guard);
    ASSERT_TRUE(written) << written.error();
    fitted(written->output_file_path);
  }

  export_media::ExportVideoFrameRequest frame{media.string(), (root / "frames").string(), 0.5, std::nullopt};
  auto png = export_frame::export_video_frame(export_test::source_of(media.string(), guard), frame, guard);
  ASSERT_TRUE(png) << png.error();
  fitted(*png);

  export_media::ExportShotsRequest shots{media.string(), (root / "shots").string(), stem, false, {{0, 0, 500}},
                                         std::nullopt};
  const export_shots::ShotProgressSink quiet = [](const export_media::ExportShotsProgressEvent&) { return ok_status(); };
  auto shot = export_shots::export_shots_with_progress(source(), shots, quiet, guard);
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ(shot->output_file_paths.size(), 1u);
  fitted(shot->output_file_paths[0]);

  // Typed at the limit, and past it.
  cut.output_file_path = (root / "typed" / (std::string(251, 't') + ".wav")).string();
  r = export_media::export_media_with_progress(source(), cut, {}, guard);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NEAR(wav_seconds(*cut.output_file_path), 0.4, 0.001);
  ExportTimelineRequest typed;
  typed.media_file_path = media.string();
  typed.output_file_path = (root / "typed" / (std::string(248, 't') + ".fcpxml")).string();
  typed.segments = {{"0.2", "0.6"}};
  typed.format = "fcpxml";
  auto timeline = export_timeline(source(), typed, {}, guard);
  ASSERT_TRUE(timeline) << timeline.error();
  cut.output_file_path = (root / "typed" / (std::string(300, 't') + ".wav")).string();
  r = export_media::export_media_with_progress(source(), cut, {}, guard);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to finalize exported file " + *cut.output_file_path + ": File name too long");
  // Nothing else left where the typed outputs went.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "typed")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{std::string(248, 't') + ".fcpxml", std::string(251, 't') + ".wav"}));
}

// A folder of the workspace is exchanged with a link to a folder outside, as
// fast as the system allows, while timelines and media are exported into it
// and read from it. Every write lands inside the workspace (or is refused);
// the folder outside keeps exactly what it had.
TEST_F(ExportFiles, AFolderSwappedForALinkNeverSendsAnExportOutside) {
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  fs::create_directories(root / "swap");
  ASSERT_TRUE(export_test::ffmpeg_make({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "1"},
                                       root / "swap" / "voice.wav"));
  ASSERT_TRUE(export_test::ffmpeg_make({"-f", "lavfi", "-i", "sine=frequency=880:sample_rate=16000", "-t", "3"},
                                       outside / "voice.wav"));
  testkit::write_file(outside / "cut.otio", "precious");
  fs::create_directory_symlink(outside, root / "swaplink");
  const auto listing = [](const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      out.emplace_back(e.path().filename().string(), testkit::read_file(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = listing(outside);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      ::renameat2(AT_FDCWD, (root / "swap").c_str(), AT_FDCWD, (root / "swaplink").c_str(), RENAME_EXCHANGE);
    }
  });
  const auto guard = workspace_guard(/*replace=*/true);
  bool cut_written = false;
  for (int i = 0; i < 400; ++i) {
    ExportTimelineRequest request;
    request.media_file_path = (root / "swap" / "voice.wav").string();
    request.output_file_path = (root / "swap" / fmt::format("cut-{}.otio", i % 4)).string();
    request.timeline_name = "Cut";
    request.segments = {{"0.1", "0.5"}};
    request.format = i % 2 ? "otio" : "fcpxml";
    // Checked on each request as the command checks it: a link swapped in
    // before the check is refused there, one swapped in after by the guard.
    if (auto source = guard.source_file(request.media_file_path, kTimelineSourceTexts)) {
      (void)export_timeline(*source, request, TimelineTools{}, guard);
    }
    if (i % 40 == 0) {
      export_media::ExportMediaRequest cut;
      cut.media_file_path = (root / "swap" / "voice.wav").string();
      cut.output_file_path = (root / "swap" / "cut.wav").string();
      cut.segments = {{"0", "0.9"}};
      cut.format = "wav";
      auto source = guard.source_file(cut.media_file_path, export_media::kMediaSourceTexts);
      if (source && export_media::export_media_with_progress(*source, cut, {}, guard)) cut_written = true;
    }
  }
  stop = true;
  swapper.join();
  // The folder back in its place before anything is read by its path.
  if (fs::is_symlink(root / "swap")) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (root / "swap").c_str(), AT_FDCWD, (root / "swaplink").c_str(), RENAME_EXCHANGE), 0);
  }
  if (cut_written) {
    EXPECT_NEAR(wav_seconds(root / "swap" / "cut.wav"), 0.9, 0.01);
  }
  EXPECT_EQ(listing(outside), before);
  // Whether any export won the race depends on the machine's load; with the
  // folder in its place again the same export goes through.
  ExportTimelineRequest settled;
  settled.media_file_path = (root / "swap" / "voice.wav").string();
  settled.output_file_path = (root / "swap" / "settled.otio").string();
  settled.timeline_name = "Cut";
  settled.segments = {{"0.1", "0.5"}};
  settled.format = "otio";
  auto r = export_timeline(export_test::source_of(settled.media_file_path, guard), settled, TimelineTools{}, guard);
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(listing(outside), before);
}

// Thousands of kept ranges (a long recording with its pauses cut out): the
// filter graph goes to ffmpeg as a private script file, not as one argument
// the system refuses, and the file is gone afterwards.
TEST_F(ExportFiles, ThousandsOfKeptRangesExportThroughAScriptFile) {
  const fs::path voice = root / "voice.wav";
  ASSERT_TRUE(export_test::ffmpeg_make({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "2"}, voice));
  fs::create_directories(base / "tmp");
  testkit::ScopedEnv tmpdir("TMPDIR", (base / "tmp").c_str());
  export_media::ExportMediaRequest cut;
  cut.media_file_path = voice.string();
  cut.output_file_path = (root / "kept.wav").string();
  cut.format = "wav";
  constexpr int kRanges = 1500;
  for (int i = 0; i < kRanges; ++i) {
    // 0.5 ms kept of every 1 ms.
    cut.segments.push_back({fmt::format("{:.4f}", i * 0.001), fmt::format("{:.4f}", i * 0.001 + 0.0005)});
  }
  auto r =
      export_media::export_media_with_progress(export_test::source_of(cut.media_file_path), cut, {}, workspace_guard());
  ASSERT_TRUE(r) << r.error().substr(0, 400);
  // Each range is rounded to whole samples on its own.
  EXPECT_NEAR(wav_seconds(root / "kept.wav"), kRanges * 0.0005, kRanges * 0.5 / 48000 + 0.001);
  EXPECT_TRUE(fs::is_empty(base / "tmp"));

  // A video with sound cut into more ranges than the flat graph takes.
  const fs::path talk = root / "talk.mp4";
  ASSERT_TRUE(export_test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                       talk));
  cut.media_file_path = talk.string();
  cut.output_file_path = (root / "kept.mp4").string();
  cut.format = "mp4";
  cut.segments.clear();
  for (int i = 0; i < 50; ++i) cut.segments.push_back({fmt::format("{}", i * 0.08), fmt::format("{}", i * 0.08 + 0.04)});
  r = export_media::export_media_with_progress(export_test::source_of(cut.media_file_path), cut, {}, workspace_guard());
  ASSERT_TRUE(r) << r.error();
  EXPECT_NEAR(duration_of(root / "kept.mp4"), 2.0, 0.1);

  // More ranges than one part holds: rendered in parts and joined, one
  // frame (40 ms) of picture and sound from every 80 ms, the sound and the
  // picture as long as each other, and no part left behind.
  const fs::path long_talk = root / "long talk.mp4";
  ASSERT_TRUE(export_test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=48000", "-t", "24", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                       long_talk));
  cut.media_file_path = long_talk.string();
  cut.output_file_path = (root / "parts" / "kept.mp4").string();
  cut.segments.clear();
  for (int i = 0; i < 300; ++i) {
    cut.segments.push_back({fmt::format("{:.2f}", i * 0.08), fmt::format("{:.2f}", i * 0.08 + 0.04)});
  }
  std::vector<int> percents;
  r = export_media::export_media_with_progress(
      export_test::source_of(cut.media_file_path), cut,
      [&](const export_media::ExportProgressEvent& e) -> Status {
        percents.push_back(e.progress_percent);
        return ok_status();
      },
      workspace_guard());
  ASSERT_TRUE(r) << r.error();
  auto streams = process::run_capture({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                       "stream=codec_name,duration,nb_frames", "-of", "json",
                                       "file:" + (root / "parts" / "kept.mp4").string()});
  ASSERT_TRUE(streams && streams->status.success());
  const auto probed = json::parse(streams->stdout_text)["streams"];
  ASSERT_EQ(probed.size(), 2u);
  EXPECT_EQ(probed[0]["codec_name"], "h264");
  EXPECT_EQ(probed[0]["nb_frames"], "300");
  EXPECT_EQ(probed[1]["codec_name"], "aac");
  EXPECT_NEAR(std::stod(probed[1]["duration"].get<std::string>()), 12.0, 0.05);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root / "parts")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept.mp4"});
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(fs::is_empty(base / "tmp"));
}

}  // namespace
}  // namespace brelvo::export_timeline
