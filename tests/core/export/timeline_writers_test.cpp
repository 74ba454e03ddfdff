// The writers and shared routines of the timeline export on synthetic media
// facts (no media file needed).
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "core/export/timeline_export.hpp"
#include "core/stores/pretty_json.hpp"
#include "output_at.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::export_timeline {
namespace {

namespace fs = std::filesystem;
using export_media::ExportSegmentInput;

TimelineMediaInfo video30() {
  TimelineMediaInfo m;
  m.width = 1920;
  m.height = 1080;
  m.sample_rate = 48000;
  m.duration = 10.0;
  m.has_video = m.has_audio = true;
  return m;
}

// 25 fps, picture size unknown, sample rate unknown.
TimelineMediaInfo pal25() {
  TimelineMediaInfo m;
  m.duration = 6.0;
  m.fps = 25.0;
  // Only the numerator is set here. The denominator keeps its default, while `ntsc()` needs both
  // parts.
  m.fps_num = 25;
  m.has_video = m.has_audio = true;
  return m;
}

// The rate is given both as a double and as the fraction 30000/1001. The OTIO test compares the
// written rate with the same double expression for exact equality, so keep the two forms in step.
TimelineMediaInfo ntsc() {
  TimelineMediaInfo m;
  m.width = 1280;
  m.height = 720;
  m.sample_rate = 44100;
  m.duration = 5.0;
  m.fps = 30000.0 / 1001.0;
  m.fps_num = 30000;
  m.fps_den = 1001;
  m.has_video = m.has_audio = true;
  return m;
}

// Picture size and frame rate are left unset. With sound alone the OTIO writer is expected to
// count in samples at 44100 Hz, not in frames.
TimelineMediaInfo audio_only() {
  TimelineMediaInfo m;
  m.sample_rate = 44100;
  m.duration = 4.0;
  m.has_audio = true;
  return m;
}

// Puts the facts that every writer needs into one input. The timeline name holds `&`, `<` and `>`,
// and the path holds spaces and `#`, so the XML and URL escaping are exercised by each test that
// renders it. Ranges are passed on unchecked, which lets tests hand over empty or late ones.
TimelineInput input(const TimelineMediaInfo& m, std::vector<TimeRange> ranges, std::string clip = "Talk") {
  TimelineInput in;
  in.timeline_name = "Cut <A&B>";
  in.clip_name = std::move(clip);
  in.media_path = "/media/My Talk #1.mov";
  // The URL is derived from the path field, so the path has to be assigned first.
  in.media_url = media_file_url(in.media_path);
  in.media = m;
  in.ranges = std::move(ranges);
  return in;
}

// The name is used twice: as the stem of the golden files and as the trace label of a failure.
struct GoldenCase {
  std::string name;
  TimelineInput in;
};

// Each case needs three golden files, `.otio`, `.fcpxml` and `.xml`. Renaming a case or adding one
// means rewriting or creating those files.
std::vector<GoldenCase> golden_cases() {
  return {
      {"video30", input(video30(), {{1.5, 4.0}, {6.0, 8.0}})},
      {"pal25", input(pal25(), {{0.0, 2.0}, {4.0, 5.0}})},
      {"ntsc", input(ntsc(), {{1.0, 3.0}})},
      {"audio_only", input(audio_only(), {{0.0, 3.0}})},
  };
}

// BRELVO_UPDATE_GOLDEN=1 rewrites the files instead of comparing.
void expect_golden(const std::string& file, const std::string& text) {
  const fs::path path = fs::path(BRELVO_TIMELINE_GOLDEN_DIR) / file;
  // Only the presence of the variable counts, so a value of 0 also rewrites the files. The
  // comparison is skipped in such a run, while the xmllint checks still apply.
  if (std::getenv("BRELVO_UPDATE_GOLDEN") != nullptr) {
    testkit::write_file(path, text);
    return;
  }
  EXPECT_EQ(text, testkit::read_file(path)) << file;
}

// Checks well-formedness only, since no DTD or schema is passed to xmllint. The tool must exist at
// this fixed path. A failed ASSERT leaves this helper but not the calling test, so the remaining
// cases still run.
void expect_xmllint_accepts(const std::string& text) {
  testkit::TempDir dir;
  const auto path = dir / "doc.xml";
  testkit::write_file(path, text);
  auto out = process::Child::spawn({"/usr/bin/xmllint", "--noout", path.string()});
  ASSERT_TRUE(out.ok()) << out.error();
  auto status = out->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success()) << out->stderr_tail();
}

TEST(TimelineWriters, GoldenDocumentsAndWellFormedXml) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    expect_golden(c.name + ".otio", render_otio(c.in));
    const auto fcpxml = render_fcpxml(c.in);
    expect_golden(c.name + ".fcpxml", fcpxml);
    expect_xmllint_accepts(fcpxml);
    const auto xmeml = render_xmeml(c.in);
    expect_golden(c.name + ".xml", xmeml);
    expect_xmllint_accepts(xmeml);
  }
}

// Keys of every object of a document, in the order they were written.
void collect_key_orders(const nlohmann::ordered_json& v, std::vector<std::vector<std::string>>& out) {
  // The parameter has to be `ordered_json`: the plain `json` type sorts keys by itself, and any
  // check of the written order would then pass for every document. Scalars add nothing to the
  // list.
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, child] : v.items()) {
      keys.push_back(k);
      collect_key_orders(child, out);
    }
    // A parent is added after its children, so the list runs from the inside out. Callers may look
    // at each entry but should not take the list for document order.
    out.push_back(keys);
  } else if (v.is_array()) {
    for (const auto& child : v) collect_key_orders(child, out);
  }
}

TEST(TimelineWriters, OtioReadsBackWithItsKeyOrderAndWholeFrames) {
  const auto doc = nlohmann::ordered_json::parse(render_otio(input(video30(), {{1.5, 4.0}, {6.0, 8.0}, {8.5, 9.0}})));
  std::vector<std::string> top;
  for (const auto& [k, v] : doc.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"OTIO_SCHEMA", "name", "tracks"}));
  const auto& track = doc["tracks"]["children"][0];
  EXPECT_EQ(track["kind"], "Video");
  const auto& clip = track["children"][0];
  std::vector<std::string> clip_keys;
  for (const auto& [k, v] : clip.items()) clip_keys.push_back(k);
  EXPECT_EQ(clip_keys, (std::vector<std::string>{"OTIO_SCHEMA", "name", "media_references",
                                                 "active_media_reference_key", "source_range"}));
  EXPECT_EQ(clip["name"], "Talk_01");
  EXPECT_EQ(track["children"][2]["name"], "Talk_03");
  // At 30 fps the range 1.5 to 4.0 s runs from frame 45 to frame 120, which leaves 75 frames.
  EXPECT_EQ(clip["source_range"]["start_time"]["value"].get<double>(), 45.0);
  EXPECT_EQ(clip["source_range"]["duration"]["value"].get<double>(), 75.0);
  EXPECT_EQ(clip["media_references"]["DEFAULT_MEDIA"]["target_url"], "file:///media/My%20Talk%20%231.mov");
  // The available range describes the whole source, 10 s at 30 fps, however little of it the clips
  // use.
  EXPECT_EQ(clip["media_references"]["DEFAULT_MEDIA"]["available_range"]["duration"]["value"].get<double>(), 300.0);

  // The sound on a track of its own with the same clips.
  const auto& tracks = doc["tracks"]["children"];
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[1]["name"], "Audio Track");
  EXPECT_EQ(tracks[1]["kind"], "Audio");
  // The whole JSON is compared, so when there is a picture the sound clips carry the same frame
  // counts as the video clips, not sample counts.
  EXPECT_EQ(tracks[1]["children"], track["children"]);

  // 29.97 fps: whole frames (1 s is frame 30, 2 s last 60 frames), never a
  // fraction of one.
  const auto ntsc_doc = nlohmann::ordered_json::parse(render_otio(input(ntsc(), {{1.0, 3.0}})));
  const auto& ntsc_clip = ntsc_doc["tracks"]["children"][0]["children"][0];
  // A single range gets the bare clip name. The `_01` suffix appears only once there are several
  // ranges, as in the first document.
  EXPECT_EQ(ntsc_clip["name"], "Talk");
  // 1 s is 29.97 frames and rounds to 30; 3 s is 89.91 and rounds to 90. The difference gives the
  // 60 frames of the duration.
  EXPECT_EQ(ntsc_clip["source_range"]["start_time"]["value"].get<double>(), 30.0);
  EXPECT_EQ(ntsc_clip["source_range"]["duration"]["value"].get<double>(), 60.0);
  EXPECT_EQ(ntsc_clip["source_range"]["start_time"]["rate"].get<double>(), 30000.0 / 1001.0);

  // Sound alone: one audio track counted in samples.
  const auto audio = nlohmann::ordered_json::parse(render_otio(input(audio_only(), {{0.5, 3.0}})));
  ASSERT_EQ(audio["tracks"]["children"].size(), 1u);
  EXPECT_EQ(audio["tracks"]["children"][0]["name"], "Audio Track");
  EXPECT_EQ(audio["tracks"]["children"][0]["kind"], "Audio");
  const auto& voice = audio["tracks"]["children"][0]["children"][0];
  // 0.5 s at 44100 Hz is sample 22050, the 2.5 s of the range are 110250 samples, and the 4 s
  // source holds 176400.
  EXPECT_EQ(voice["source_range"]["start_time"]["value"].get<double>(), 22050.0);
  EXPECT_EQ(voice["source_range"]["duration"]["value"].get<double>(), 110250.0);
  EXPECT_EQ(voice["source_range"]["duration"]["rate"].get<double>(), 44100.0);
  EXPECT_EQ(voice["media_references"]["DEFAULT_MEDIA"]["available_range"]["duration"]["value"].get<double>(), 176400.0);
}

TEST(TimelineWriters, FcpxmlNumbersClipsByResolvedRangesAndEscapesOnce) {
  // The second range falls on one frame at 25 fps and is dropped; numbering
  // still applies since two ranges were resolved.
  const auto text = render_fcpxml(input(pal25(), {{0.0, 2.0}, {3.0, 3.01}}, "A&B"));
  // Pins the whole element, so attribute order and spacing count too. The ampersand must become
  // `&amp;` once; escaping an already escaped name would give `&amp;amp;`.
  EXPECT_NE(text.find(R"(<asset-clip name="A&amp;B_01" ref="r2" offset="0/1s" start="0/1s" duration="2/1s" />)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("A&amp;B_02"), std::string::npos);
  EXPECT_NE(text.find(R"(<event name="Cut &lt;A&amp;B&gt;">)"), std::string::npos);
}

TEST(TimelineShared, Routines) {
  EXPECT_EQ(escape_xml(R"(a&b"c'd<e>f)"), "a&amp;b&quot;c&apos;d&lt;e&gt;f");
  // The number is padded to at least two digits and never cut, so 123 keeps all three.
  EXPECT_EQ(numbered_clip_name("Interview", 1), "Interview_01");
  EXPECT_EQ(numbered_clip_name("Interview", 123), "Interview_123");

  struct UrlCase {
    std::string path, url;
  };
  // Encoding works byte by byte on UTF-8, so the two bytes of an accented letter become `%C3%A9`.
  // Slashes stay as separators, and a literal percent sign becomes `%25`.
  for (const auto& c : std::vector<UrlCase>{{"/a b/c#d.mov", "file:///a%20b/c%23d.mov"},
                                            {"/x/caf\xC3\xA9.mp4", "file:///x/caf%C3%A9.mp4"},
                                            {"/q/50%?{}`\\\"<>.mov", "file:///q/50%25%3F%7B%7D%60%5C%22%3C%3E.mov"},
                                            {"/plain/a-b_c.~(1).mov", "file:///plain/a-b_c.~(1).mov"}}) {
    EXPECT_EQ(media_file_url(c.path), c.url);
  }

  struct FormatCase {
    std::string text;
    std::optional<std::string> canonical;
  };
  // Blanks around the text, leading dots and letter case are ignored, so " .FCPXML " is read as
  // `fcpxml`. An unknown name and blanks alone are both refused.
  for (const auto& c : std::vector<FormatCase>{{" .FCPXML ", "fcpxml"},
                                               {"..otio", "otio"},
                                               {"JianYing", "jianying"},
                                               {"xml", "xml"},
                                               {"drt", "drt"},
                                               {"mp4", std::nullopt},
                                               {"  ", std::nullopt}}) {
    const auto r = normalize_timeline_format(c.text);
    if (c.canonical) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(timeline_format_name(*r), *c.canonical);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
    }
  }
  EXPECT_EQ(normalize_timeline_format("mp4").error(), "Unsupported timeline export format: mp4");

  auto m = video30();
  // Both edges are rounded and the count is their difference. At 30 fps 1/60 s is frame 0.5 and
  // rounds to 1, and 0.5 s is frame 15, which gives 14. Rounding the duration itself, 14.5 frames,
  // would give 15.
  const auto frames = to_frame_ranges({{0.0, 0.01}, {1.0 / 60.0, 0.5}, {2.0, 3.0}}, m);
  ASSERT_EQ(frames.size(), 2u);  // 0.01 s rounds to no frame; halves round away from zero
  EXPECT_EQ(frames[0].start, 1);
  EXPECT_EQ(frames[0].count, 14);
  EXPECT_EQ(frames[1].start, 60);
}

TEST(TimelineShared, SegmentTimes) {
  struct Case {
    std::string text;
    std::optional<double> seconds;
  };
  // Parts between colons are combined in base 60: 01:02:03 is 3600 + 120 + 3 = 3723. A later part
  // may carry a sign, so 1:-30 is 60 - 30 = 30. Blanks are accepted around the text but not inside
  // it.
  for (const auto& c : std::vector<Case>{{"90", 90.0},
                                         {"1:30", 90.0},
                                         {"01:02:03", 3723.0},
                                         {" 7 ", 7.0},
                                         {"1e1", 10.0},
                                         {"1:02.5", 62.5},
                                         {"1:-30", 30.0},
                                         {"-5", std::nullopt},
                                         {"inf", std::nullopt},
                                         {"1:2:3:4", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"1: 2", std::nullopt},
                                         {"0x10", std::nullopt},
                                         {"", std::nullopt}}) {
    const auto r = export_media::parse_segment_time(c.text);
    if (c.seconds) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_DOUBLE_EQ(*r, *c.seconds) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The message must quote the text as it was passed in.
      EXPECT_EQ(r.error(), "Invalid segment time: " + c.text);
    }
  }
}

// The timeline export keeps the ranges of the media export's rule: the same
// segments once refused as unsorted, overlapping or past the media's end are
// clamped, sorted and merged.
TEST(TimelineShared, KeptRangesFollowTheMediaExportRule) {
  struct Case {
    std::vector<ExportSegmentInput> segments;
    std::vector<std::pair<double, double>> ranges;  // empty: `error`
    std::string error;
  };
  // Touching segments merge as overlapping ones do: 10-20 and 20-25 become 10-25. With 60 s of
  // media, 50-90 is cut to 50-60, while 70-90 has nothing inside the media and is refused. The
  // message then quotes the times as typed, although 70 is less than 90.
  for (const auto& c : std::vector<Case>{
           {{{"10", "20"}, {"20", "25"}}, {{10, 25}}, ""},
           {{{"0", "60"}}, {{0, 60}}, ""},
           {{{"20", "10"}}, {}, "Segment start 20 must be earlier than end 10"},
           {{{"5", "5"}}, {}, "Segment start 5 must be earlier than end 5"},
           {{{"50", "90"}}, {{50, 60}}, ""},
           {{{"70", "90"}}, {}, "Segment start 70 must be earlier than end 90"},
           {{{"-1:30", "10"}}, {{0, 10}}, ""},
           {{{"10", "20"}, {"15", "30"}}, {{10, 30}}, ""},
           {{{"30", "40"}, {"0", "5"}}, {{0, 5}, {30, 40}}, ""},
       }) {
    const auto r = export_media::build_export_ranges(export_media::ExportMode::Highlight, c.segments, 60.0);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      std::vector<std::pair<double, double>> got;
      for (const auto& range : *r) got.emplace_back(range.start, range.end);
      EXPECT_EQ(got, c.ranges);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The complement is what remains of 0-60 once the ranges are taken out: 0-10 and 25-60. The two
  // ranges touch at 20, and no empty piece may appear there. Removing everything leaves an empty
  // list.
  const auto kept = export_media::complement_ranges({{10.0, 20.0}, {20.0, 25.0}}, 60.0);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].end, 10.0);
  EXPECT_EQ(kept[1].start, 25.0);
  EXPECT_TRUE(export_media::complement_ranges({{0.0, 60.0}}, 60.0).empty());
}

// Every object of the text, at every level, has its keys in ascending order.
void expect_sorted_keys(const std::string& text) {
  std::vector<std::vector<std::string>> orders;
  collect_key_orders(nlohmann::ordered_json::parse(text), orders);
  // `keys.front()` is evaluated only when the check fails. An empty object counts as sorted, so it
  // never gets that far.
  for (const auto& keys : orders) EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << keys.front();
}

TEST(JianyingDraft, ContentValuesAndKeyOrder) {
  auto m = audio_only();
  const auto in = input(m, {{1.0, 3.5}, {10.0, 12.0}});
  auto long_media = in;
  // The second range ends at 12 s, past the 4 s of the sound fixture, so the source is made longer
  // here.
  long_media.media.duration = 20.0;
  const auto text = stores::to_pretty_string(build_jianying_draft_content(long_media, "DRAFT", "MAT"));
  expect_sorted_keys(text);
  const auto doc = nlohmann::json::parse(text);
  const auto& segs = doc["tracks"][0]["segments"];
  ASSERT_EQ(segs.size(), 2u);
  // Times are whole microseconds: the range 1.0 to 3.5 s starts at 1000000 and lasts 2500000.
  EXPECT_EQ(segs[0]["source_timerange"], (nlohmann::json{{"duration", 2500000}, {"start", 1000000}}));
  EXPECT_EQ(segs[0]["target_timerange"]["start"], 0);
  EXPECT_EQ(segs[1]["source_timerange"]["start"], 10000000);
  // The target range is the place on the timeline, where segments follow each other without gaps.
  // The second one starts at 2.5 s, where the first ended, and the total is 2.5 + 2.0 = 4.5 s.
  EXPECT_EQ(segs[1]["target_timerange"], (nlohmann::json{{"duration", 2000000}, {"start", 2500000}}));
  EXPECT_EQ(segs[1]["material_id"], "MAT");
  EXPECT_NE(segs[0]["id"], segs[1]["id"]);
  EXPECT_EQ(doc["duration"], 4500000);
  EXPECT_EQ(doc["fps"], 30);
  EXPECT_EQ(doc["id"], "DRAFT");
  const auto& material = doc["materials"]["videos"][0];
  // Even a source with sound alone is listed under `videos` with the type `video`.
  EXPECT_EQ(material["type"], "video");
  EXPECT_EQ(material["has_audio"], true);
  EXPECT_EQ(material["duration"], 20000000);
  EXPECT_EQ(material["local_material_id"], "MAT");
  EXPECT_EQ(material["path"], "/media/My Talk #1.mov");
  // The source has no picture size, so these values are the fallback canvas.
  EXPECT_EQ(doc["canvas_config"]["width"], 1920);
  EXPECT_EQ(doc["canvas_config"]["ratio"], "16:9");
  EXPECT_EQ(doc["materials"].size(), 41u);
  // Floats keep their fraction, integers have none.
  EXPECT_NE(text.find("\"speed\": 1.0"), std::string::npos);
  EXPECT_NE(text.find("\"check_flag\": 63487"), std::string::npos);

  struct Ratio {
    std::uint32_t w, h;
    std::string ratio;
  };
  // 3840x2160 reduces to 16:9 and gets that name. 1440x1080 is 4:3, which gets no name of its own
  // and falls back to `original`.
  for (const auto& r :
       std::vector<Ratio>{{3840, 2160, "16:9"}, {1080, 1920, "9:16"}, {1080, 1080, "1:1"}, {1440, 1080, "original"}}) {
    auto sized = in;
    sized.media.width = r.w;
    sized.media.height = r.h;
    EXPECT_EQ(build_jianying_draft_content(sized, "D", "M")["canvas_config"]["ratio"], r.ratio);
  }
}

struct ZipEntry {
  std::string name;
  std::string data;
};

// Reads every entry into memory in archive order, which the package test relies on when it indexes
// the result. A failed open is recorded as a test failure and yields an empty list.
std::vector<ZipEntry> list_zip(const fs::path& path) {
  std::vector<ZipEntry> entries;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 16384), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The pathname belongs to the archive entry, which is reused for the next header, so it is
    // copied into a string here.
    ZipEntry z{archive_entry_pathname(e), {}};
    char buf[8192];
    // The type has to be signed: the read returns 0 at the end of an entry and a negative value on
    // an error, and both end the loop.
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) z.data.append(buf, static_cast<size_t>(n));
    entries.push_back(std::move(z));
  }
  archive_read_free(a);
  return entries;
}

TEST(JianyingDraft, PackageListsBothDocumentsDeflatedAndLinked) {
  testkit::TempDir dir;
  const auto out = dir / "cut.draft";
  const auto in = input(video30(), {{1.0, 2.0}});
  ASSERT_TRUE(write_jianying_draft(export_test::output_at(out), in).ok());
  const auto entries = list_zip(out);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "draft_content.json");
  EXPECT_EQ(entries[1].name, "draft_meta_info.json");
  expect_sorted_keys(entries[0].data);
  expect_sorted_keys(entries[1].data);
  const auto content = nlohmann::json::parse(entries[0].data);
  const auto meta = nlohmann::json::parse(entries[1].data);
  // The two documents refer to each other, so the meta file must repeat the identifier and
  // duration of the content file.
  EXPECT_EQ(meta["draft_id"], content["id"]);
  EXPECT_EQ(meta["tm_duration"], content["duration"]);
  EXPECT_EQ(meta["draft_name"], "Cut <A&B>");
  EXPECT_EQ(content["id"].get<std::string>().size(), 36u);
  // Compression method 8 (Deflate) in the first local header.
  const auto bytes = testkit::read_file(out);
  ASSERT_GT(bytes.size(), 10u);
  // A local header starts with a 4-byte signature, 2 bytes of version and 2 of flags, so the
  // method begins at offset 8. The size check above keeps this index in range.
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 8);
  // Nothing but the output in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

  // A second export of the same media gets new identifiers.
  ASSERT_TRUE(write_jianying_draft(export_test::output_at(out), in).ok());
  const auto again = nlohmann::json::parse(list_zip(out)[0].data);
  EXPECT_NE(again["id"], content["id"]);
  EXPECT_NE(again["materials"]["videos"][0]["id"], content["materials"]["videos"][0]["id"]);
  EXPECT_NE(again["tracks"][0]["id"], content["tracks"][0]["id"]);

  // A folder that went away after it was opened: the write fails, no file.
  fs::create_directories(dir / "gone");
  // The output has to be obtained while the folder exists and the folder removed afterwards.
  // Swapping the two steps would no longer test a folder that disappears before the write.
  const auto held = export_test::output_at(dir / "gone" / "cut.zip");
  fs::remove(dir / "gone");
  const auto r = write_jianying_draft(held, in);
  ASSERT_FALSE(r.ok());
  // `rfind` with position 0 tests for a prefix, so whatever follows the path in the message is
  // left open.
  EXPECT_EQ(r.error().rfind("Failed to finalize the timeline export file " + (dir / "gone" / "cut.zip").string(), 0),
            0u)
      << r.error();
}

}  // namespace
}  // namespace brelvo::export_timeline
