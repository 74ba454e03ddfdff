// Every timeline format over a table of generated media: frame rates of
// 23.976, 25, 29.97 and 60, a variable-rate phone video turned sideways,
// video without sound, a portrait picture, sound alone and a name with XML
// metacharacters. FCPXML is validated against the document type of 1.10
// (dtd/fcpxml-1.10.dtd) and held to the format's rules written down below;
// OpenTimelineIO, xmeml and the JianYing draft are read back; every clip of
// every format lies within half a frame of its range.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checked_source.hpp"
#include "common/process.hpp"
#include "core/export/timeline_export.hpp"
#include "core/media_probe/media_probe.hpp"
#include "generated_media.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::export_timeline {
namespace {

namespace fs = std::filesystem;
using export_test::Fraction;
using export_test::MediaCase;
using nlohmann::json;

// Exports generated media in each timeline format and reads the written files back, comparing them
// with the facts recorded for the media and with the ranges asked for. export_to makes one file,
// and a check function per format takes it apart; the table test runs the four of them over every
// medium. A second group of tests feeds awkward segment lists through all formats, DRT included,
// and clips_of reduces each result to seconds so that one table of expectations serves them all.
// The last tests make sure that the document type really rejects bad input and that
// OpenTimelineIO's own reader agrees.
const fs::path kDtd = fs::path(BRELVO_EXPORT_TEST_DATA_DIR) / "dtd" / "fcpxml-1.10.dtd";

// The kept ranges of every export here, off every frame boundary.
const std::vector<TimeRange> kRanges = {{0.37, 1.21}, {1.9, 2.63}};

// Requests carry times as text. fmt prints the shortest digits that read back as the same double,
// so 0.37 goes in as "0.37" without rounding.
std::vector<export_media::ExportSegmentInput> segments() {
  std::vector<export_media::ExportSegmentInput> out;
  for (const auto& r : kRanges) out.push_back({fmt::format("{}", r.start), fmt::format("{}", r.end)});
  return out;
}

// Both members stay empty when the export failed. For JianYing the text is the bytes of a zip
// archive, so that check goes by the path instead.
struct Export {
  std::string text;  // the file as written
  fs::path path;
};

// The timeline name holds angle brackets and quotes, so each format has to escape it. The file
// name depends on the format alone: two media exported to one folder in the same format overwrite
// each other.
Export export_to(const MediaCase& m, const std::string& format, const fs::path& dir) {
  ExportTimelineRequest request;
  request.media_file_path = m.path.string();
  request.output_file_path = (dir / fmt::format("out.{}", format)).string();
  request.timeline_name = "Cut <of> \"" + m.label + "\"";
  request.mode = export_media::ExportMode::Highlight;
  request.segments = segments();
  request.format = format;
  auto r = export_timeline(export_test::source_of(request.media_file_path), request, TimelineTools{},
                           export_guard::ExportGuard::anywhere());
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  return {testkit::read_file(r->output_file_path), r->output_file_path};
}

double rate_of(const MediaCase& m) { return static_cast<double>(m.rate_num) / m.rate_den; }

// The rates editors offer for a sequence.
bool is_editing_rate(std::int64_t num, std::int64_t den) {
  // Compares by cross-multiplication, so an unreduced 60/2 still counts as 30/1 and no rounding is
  // involved. Nearby rates stay apart: 30000/1001 is not 30.
  for (auto [n, d] : std::vector<std::pair<int, int>>{{24000, 1001}, {24, 1},  {25, 1},  {30000, 1001}, {30, 1},
                                                       {48000, 1001}, {48, 1},  {50, 1},  {60000, 1001}, {60, 1}}) {
    if (num * d == den * n) return true;
  }
  return false;
}

std::string stem_of(const MediaCase& m) { return m.path.stem().string(); }

// --- FCPXML ----------------------------------------------------------------
//
// The rules of the format beyond its document type:
//  - every time is a rational number of seconds, "N/Ds" or "Ns";
//  - the sequence's format has a positive frame duration, and every edit of
//    its spine (offset, start and duration of each clip) falls on a whole
//    frame of it;
//  - the spine's clips follow one another without gap or overlap, and the
//    sequence lasts as long as they do together;
//  - a clip takes no more of its asset than the asset holds;
//  - an asset names its file by a media-rep of kind "original-media" whose
//    src is a file URL; an asset without video has no format;
//  - the format of a picture says its size.
bool on_frame(const Fraction& t, const Fraction& frame) {
  // t / frame is a whole number: t.num * frame.den divisible by t.den * frame.num.
  const __int128 a = static_cast<__int128>(t.num) * frame.den;
  // Both products are formed in 128 bits so that large timescales cannot overflow. With a frame of
  // 1/25 s, 9/25 s gives 225 and 25, which divides evenly into frame 9, while 37/100 s gives 925
  // and 100, which leaves 25 and is off the grid. A zero divisor is answered with false before the
  // remainder is taken.
  const __int128 b = static_cast<__int128>(t.den) * frame.num;
  return b != 0 && a % b == 0;
}

// Validates first, then collects what it needs in one pass over the elements and checks it. A
// fatal assertion leaves only this function, so the remaining formats of the same medium are still
// checked.
void check_fcpxml(const MediaCase& m, const Export& e) {
  EXPECT_EQ(export_test::xmllint_failure(e.text, kDtd), "") << e.text;
  const auto elements = export_test::xml_elements(e.text);
  std::map<std::string, export_test::XmlElement> by_id;
  std::vector<export_test::XmlElement> clips;
  // These two point into the elements vector, which must not change after the loop.
  const export_test::XmlElement* sequence = nullptr;
  const export_test::XmlElement* media_rep = nullptr;
  for (const auto& el : elements) {
    if (el.attributes.count("id")) by_id[el.attributes.at("id")] = el;
    if (el.name == "asset-clip") clips.push_back(el);
    if (el.name == "sequence") sequence = &el;
    if (el.name == "media-rep") media_rep = &el;
    for (const char* key : {"offset", "start", "duration", "tcStart", "frameDuration"}) {
      if (el.attributes.count(key)) {
        EXPECT_TRUE(export_test::fcpxml_time(el.attributes.at(key))) << el.name << " " << key << "="
                                                                       << el.attributes.at(key);
      }
    }
  }
  // Without these two assertions a document lacking either element would crash the test at the
  // dereferences below.
  ASSERT_TRUE(sequence);
  ASSERT_TRUE(media_rep);
  const auto& format = by_id.at(sequence->attributes.at("format"));
  ASSERT_EQ(format.name, "format");
  const auto frame = *export_test::fcpxml_time(format.attributes.at("frameDuration"));
  ASSERT_GT(frame.num, 0);
  // A frame duration is the inverse of a rate, hence the swapped arguments: 1001/30000 s stands
  // for 30000/1001 frames a second. For variable-rate media only membership in the list is
  // demanded, as no single rate is the right one.
  if (m.variable_rate) {
    EXPECT_TRUE(is_editing_rate(frame.den, frame.num)) << format.attributes.at("frameDuration");
  } else if (m.video) {
    // The exact form of duration = 1 / rate: for 29.97 both sides are 1001 * 30000, so a rounded
    // 100/2997 would not pass.
    EXPECT_EQ(frame.num * m.rate_num, frame.den * m.rate_den) << format.attributes.at("frameDuration");
  } else {
    // Sound alone has no frames of its own, yet the sequence needs a format. It gets 30 frames a
    // second here and 1920 by 1080 further down.
    EXPECT_EQ(format.attributes.at("frameDuration"), "1/30s");
  }
  // The asset is found by its fixed id, the same one that every clip must refer to below.
  const auto& asset = by_id.at("r2");
  EXPECT_EQ(asset.name, "asset");
  // The file's address belongs on the media-rep; the document type declares no src for an asset.
  EXPECT_EQ(asset.attributes.count("src"), 0u);
  EXPECT_EQ(asset.attributes.at("hasVideo"), m.video ? "1" : "0");
  EXPECT_EQ(asset.attributes.at("hasAudio"), m.audio ? "1" : "0");
  EXPECT_EQ(asset.attributes.count("format"), m.video ? 1u : 0u);
  EXPECT_EQ(asset.attributes.at("name"), stem_of(m));
  if (m.video) {
    EXPECT_EQ(format.attributes.at("width"), std::to_string(*m.width));
    EXPECT_EQ(format.attributes.at("height"), std::to_string(*m.height));
  } else {
    EXPECT_EQ(format.attributes.at("width"), "1920");
    EXPECT_EQ(format.attributes.at("height"), "1080");
  }
  // An empty sample rate compares unequal to each of these, so media without sound skip all three
  // checks.
  if (m.sample_rate == 48000u) {
    EXPECT_EQ(asset.attributes.at("audioRate"), "48k");
  }
  if (m.sample_rate == 44100u) {
    EXPECT_EQ(asset.attributes.at("audioRate"), "44.1k");
  }
  // At 16 kHz the attribute must be left out, not replaced by a neighbouring rate.
  if (m.sample_rate == 16000u) {
    EXPECT_EQ(asset.attributes.count("audioRate"), 0u);
  }
  EXPECT_EQ(media_rep->attributes.at("kind"), "original-media");
  EXPECT_EQ(export_test::path_of_file_url(media_rep->attributes.at("src")), m.path.string());

  ASSERT_EQ(clips.size(), kRanges.size());
  const auto asset_duration = *export_test::fcpxml_time(asset.attributes.at("duration"));
  double running = 0.0;
  // Half a frame, with a hair added for a range that lies exactly between two frames. At 25 fps
  // the start 1.9 is frame 47.5, so frames 47 and 48 are both right and both exactly 0.02 s away.
  const double half = frame.value() / 2 + 1e-9;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(fmt::format("clip {}", i + 1));
    const auto& c = clips[i].attributes;
    EXPECT_EQ(c.at("ref"), "r2");
    EXPECT_EQ(c.at("name"), fmt::format("{}_{:02}", stem_of(m), i + 1));
    const auto offset = *export_test::fcpxml_time(c.at("offset"));
    const auto start = *export_test::fcpxml_time(c.at("start"));
    const auto duration = *export_test::fcpxml_time(c.at("duration"));
    for (const auto& t : {offset, start, duration}) EXPECT_TRUE(on_frame(t, frame)) << t.num << "/" << t.den;
    // Compared with the sum of the durations written so far, not with the ranges asked for, so the
    // tolerance there cannot hide a gap or an overlap.
    EXPECT_NEAR(offset.value(), running, 1e-9);
    EXPECT_NEAR(start.value(), kRanges[i].start, half);
    // Checks the end, not the length, because rounding start and length separately can add up. At
    // 25 fps, 1.9 to 2.63 may start at frame 47; its length of 18.25 frames rounded to 18 would
    // end at frame 65, or 2.60 s, which is 0.03 s short and fails.
    EXPECT_NEAR(start.value() + duration.value(), kRanges[i].end, half);
    EXPECT_LE(start.value() + duration.value(), asset_duration.value() + 1e-9);
    running += duration.value();
  }
  EXPECT_NEAR(export_test::fcpxml_time(sequence->attributes.at("duration"))->value(), running, 1e-9);
}

// --- OpenTimelineIO ----------------------------------------------------------

void check_otio(const MediaCase& m, const Export& e, double media_duration) {
  const auto doc = json::parse(e.text);
  EXPECT_EQ(doc["OTIO_SCHEMA"], "Timeline.1");
  const auto& tracks = doc["tracks"]["children"];
  // The order counts as well as the set: the picture's track comes before the sound's, and a
  // medium lacking one of them has no empty track for it.
  std::vector<std::string> kinds;
  for (const auto& t : tracks) kinds.push_back(t["kind"]);
  std::vector<std::string> want;
  if (m.video) want.push_back("Video");
  if (m.audio) want.push_back("Audio");
  EXPECT_EQ(kinds, want);
  // Picture and sound tracks each carry the full list of clips, so both are held to the same
  // ranges.
  for (const auto& t : tracks) {
    SCOPED_TRACE(t["kind"].get<std::string>());
    EXPECT_EQ(t["name"], t["kind"].get<std::string>() + " Track");
    ASSERT_EQ(t["children"].size(), kRanges.size());
    for (std::size_t i = 0; i < kRanges.size(); ++i) {
      const auto& clip = t["children"][i];
      const auto& range = clip["source_range"];
      const double rate = range["start_time"]["rate"];
      // Exact equality on purpose: the rate must be the double nearest to 30000/1001, and a
      // shortened 29.97 would fail.
      if (m.video && !m.variable_rate) {
        EXPECT_EQ(rate, rate_of(m));
      }
      // Sound alone is counted in samples, so the half-unit tolerance below shrinks to about 11
      // microseconds at 44.1 kHz.
      if (!m.video) {
        EXPECT_EQ(rate, static_cast<double>(*m.sample_rate));
      }
      EXPECT_EQ(range["duration"]["rate"], rate);
      const double start = range["start_time"]["value"];
      const double count = range["duration"]["value"];
      // The values are read as doubles, so comparing with the rounded number is what shows that
      // they are whole.
      EXPECT_EQ(start, std::round(start)) << "a fraction of a frame";
      EXPECT_EQ(count, std::round(count)) << "a fraction of a frame";
      EXPECT_NEAR(start / rate, kRanges[i].start, 0.5 / rate + 1e-9);
      EXPECT_NEAR((start + count) / rate, kRanges[i].end, 0.5 / rate + 1e-9);
      const auto& reference = clip["media_references"]["DEFAULT_MEDIA"];
      EXPECT_EQ(export_test::path_of_file_url(reference["target_url"]), m.path.string());
      const auto& available = reference["available_range"];
      EXPECT_EQ(available["start_time"]["value"], 0.0);
      EXPECT_EQ(available["duration"]["rate"], rate);
      const double length = available["duration"]["value"];
      EXPECT_EQ(length, std::round(length));
      // Wider than a frame at any of the table's rates, because the length comes from the probed
      // duration and not from a range that the test chose.
      EXPECT_NEAR(length / rate, media_duration, 0.1);
    }
  }
}

// --- xmeml ----------------------------------------------------------------

void check_xmeml(const MediaCase& m, const Export& e) {
  EXPECT_EQ(export_test::xmllint_failure(e.text), "") << e.text;
  EXPECT_EQ(e.text.find("<video>") != std::string::npos, m.video);
  EXPECT_EQ(e.text.find("<audio>") != std::string::npos, m.audio);
  const auto timebases = export_test::xml_texts(e.text, "timebase");
  const auto ntscs = export_test::xml_texts(e.text, "ntsc");
  ASSERT_FALSE(timebases.empty());
  // xmeml splits a rate into a whole timebase and a flag: 29.97 is timebase 30 with ntsc TRUE, and
  // 25 is timebase 25 with FALSE.
  const int timebase = std::stoi(timebases.front());
  const bool ntsc = ntscs.front() == "TRUE";
  if (!m.variable_rate) {
    EXPECT_EQ(timebase, static_cast<int>(std::lround(rate_of(m))));
    EXPECT_EQ(ntsc, m.rate_den == 1001);
  }
  // Undoes that split: 30 with the flag gives 30 * 1000 / 1001, about 29.97. Dividing frame
  // numbers by the bare timebase would drift by one part in a thousand.
  const double rate = ntsc ? timebase * 1000.0 / 1001.0 : timebase;
  if (m.video) {
    EXPECT_EQ(export_test::xml_texts(e.text, "width").front(), std::to_string(*m.width));
    EXPECT_EQ(export_test::xml_texts(e.text, "height").front(), std::to_string(*m.height));
  }
  const auto ins = export_test::xml_texts(e.text, "in");
  const auto outs = export_test::xml_texts(e.text, "out");
  const std::size_t tracks = (m.video ? 1 : 0) + (m.audio ? 1 : 0);
  // The exact count also shows that no other element of the file has an "in" of its own, which
  // would shift the pairing below.
  ASSERT_EQ(ins.size(), kRanges.size() * tracks);
  for (std::size_t i = 0; i < ins.size(); ++i) {
    // The texts come in document order, one whole track after the other. With two ranges and two
    // tracks, indexes 0 and 1 are the first track's clips, and 2 and 3 wrap round to the same
    // ranges for the second.
    const auto& r = kRanges[i % kRanges.size()];
    EXPECT_NEAR(std::stod(ins[i]) / rate, r.start, 0.5 / rate + 1e-9);
    EXPECT_NEAR(std::stod(outs[i]) / rate, r.end, 0.5 / rate + 1e-9);
  }
  EXPECT_EQ(export_test::path_of_file_url(export_test::xml_texts(e.text, "pathurl").front()), m.path.string());
}

// --- JianYing ----------------------------------------------------------------

json draft_content(const fs::path& zip) {
  // Stays null when the archive cannot be read or has no draft_content.json at its top level,
  // which the table's check catches by asking for an object.
  json out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 16384), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  // The data is read in pieces until libarchive returns 0 at the end of an entry or a negative
  // number on an error. The entry belongs to the reader and is valid only until the next header,
  // so its name is compared inside the loop.
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string data;
    char buf[8192];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    if (std::string(archive_entry_pathname(entry)) == "draft_content.json") out = json::parse(data);
  }
  archive_read_free(a);
  return out;
}

void check_jianying(const MediaCase& m, const Export& e) {
  const auto doc = draft_content(e.path);
  ASSERT_TRUE(doc.is_object());
  // Sound alone gets the same 1920 by 1080 canvas as in FCPXML.
  EXPECT_EQ(doc["canvas_config"]["width"], m.video ? *m.width : 1920u);
  EXPECT_EQ(doc["canvas_config"]["height"], m.video ? *m.height : 1080u);
  if (!m.variable_rate) {
    // The draft holds a whole number of frames a second: 23.976 is written as 24.
    EXPECT_EQ(doc["fps"], m.video ? std::lround(rate_of(m)) : 30);
  }
  const auto& segs = doc["tracks"][0]["segments"];
  ASSERT_EQ(segs.size(), kRanges.size());
  for (std::size_t i = 0; i < kRanges.size(); ++i) {
    // Starts are in microseconds and not moved to a frame: 0.37 s must be exactly 370000. Rounding
    // keeps a product a hair below the whole number from losing a microsecond.
    EXPECT_EQ(segs[i]["source_timerange"]["start"], std::llround(kRanges[i].start * 1e6));
  }
  EXPECT_EQ(doc["materials"]["videos"][0]["path"], m.path.string());
}

TEST(TimelineTable, EveryFormatOfEveryMediaKeepsItsStructureAndItsFrames) {
  const auto& table = export_test::media_table();
  // A medium that could not be generated would otherwise just shorten the loop, and the test would
  // pass without having looked at it.
  ASSERT_EQ(table.size(), 9u) << "every file of the table was made";
  testkit::TempDir out;
  for (const auto& m : table) {
    SCOPED_TRACE(m.label);
    auto probe = media_probe::MediaProbe::from_path(m.path);
    ASSERT_TRUE(probe) << probe.error();
    // The probed facts are checked before any export, so that a wrong rate or a missed stream is
    // reported here and not only as a puzzling clip position later.
    const auto info = timeline_media_info(*probe);
    EXPECT_EQ(info.has_video, m.video);
    EXPECT_EQ(info.has_audio, m.audio);
    EXPECT_EQ(info.fps, static_cast<double>(info.fps_num) / info.fps_den);
    if (m.video && !m.variable_rate) {
      EXPECT_EQ(info.fps_num * m.rate_den, info.fps_den * m.rate_num);
    }
    if (m.variable_rate) {
      EXPECT_TRUE(is_editing_rate(info.fps_num, info.fps_den)) << info.fps_num << "/" << info.fps_den;
    }
    // One folder per medium, since export_to names its files by format only.
    const fs::path dir = out / m.path.filename().string();
    fs::create_directories(dir);
    check_fcpxml(m, export_to(m, "fcpxml", dir));
    check_otio(m, export_to(m, "otio", dir), info.duration);
    check_xmeml(m, export_to(m, "xml", dir));
    check_jianying(m, export_to(m, "jianying", dir));
  }
}

// --- The ranges a request names, in every format --------------------------

// A minute of 25 fps video with sound, made once.
const fs::path& minute_media() {
  // The initializer of a function-local static runs once, on the first call, and every later case
  // uses the same file. It returns a value, so a failure can only be recorded by EXPECT; the path
  // is returned either way.
  static const fs::path path = [] {
    const fs::path p = export_test::media_folder() / "minute.mp4";
    EXPECT_TRUE(export_test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=25", "-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=16000", "-t", "60", "-c:v", "libx264",
                                          "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                         p));
    return p;
  }();
  return path;
}

// A script runner standing in for DaVinci Resolve: it "exports" the DRT by
// copying the timeline it was asked to import, so the clips can be read back.
fs::path copying_runner(const fs::path& dir) {
  // Picks both paths out of the script text ($3) with sed, so it depends on how the script spells
  // the import and export calls. It does not undo Lua escapes, so the paths must hold nothing that
  // needs quoting.
  const fs::path path = dir / "fuscript";
  testkit::write_file(path,
                      "#!/bin/sh\n"
                      "xml=$(sed -n 's/.*ImportTimelineFromFile(\"\\(.*\\)\").*/\\1/p' \"$3\")\n"
                      "out=$(sed -n 's/.*:Export(\"\\(.*\\)\", resolve.*/\\1/p' \"$3\")\n"
                      "cp \"$xml\" \"$out\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

using Seconds = std::vector<std::pair<double, double>>;

// The clips of a written timeline as (start, end) in seconds of the media.
Seconds clips_of(const std::string& format, const fs::path& file) {
  Seconds out;
  const std::string text = format == "jianying" ? std::string() : testkit::read_file(file);
  if (format == "otio") {
    const json doc = json::parse(text);
    // The first track is enough: the table test has shown that the others repeat its clips.
    for (const auto& clip : doc["tracks"]["children"][0]["children"]) {
      const auto& r = clip["source_range"];
      const double rate = r["start_time"]["rate"];
      const double start = r["start_time"]["value"].get<double>() / rate;
      out.emplace_back(start, start + r["duration"]["value"].get<double>() / rate);
    }
  } else if (format == "fcpxml") {
    for (const auto& el : export_test::xml_elements(text)) {
      if (el.name != "asset-clip") continue;
      const double start = export_test::fcpxml_time(el.attributes.at("start"))->value();
      out.emplace_back(start, start + export_test::fcpxml_time(el.attributes.at("duration"))->value());
    }
  } else if (format == "xml" || format == "drt") {
    const auto ins = export_test::xml_texts(text, "in");
    const auto outs = export_test::xml_texts(text, "out");
    // The timebase alone is the rate here because the minute of media runs at 25 fps; the ntsc
    // flag is not consulted. Halving the list below likewise relies on that file having both
    // picture and sound.
    const double rate = std::stod(export_test::xml_texts(text, "timebase").front());
    // The video track's clips, then the audio track's: the same ranges.
    for (std::size_t i = 0; i < ins.size() / 2; ++i) out.emplace_back(std::stod(ins[i]) / rate, std::stod(outs[i]) / rate);
  } else {
    const json doc = draft_content(file);
    for (const auto& seg : doc["tracks"][0]["segments"]) {
      const double start = seg["source_timerange"]["start"].get<double>() / 1e6;
      out.emplace_back(start, start + seg["source_timerange"]["duration"].get<double>() / 1e6);
    }
  }
  return out;
}

TEST(TimelineRanges, EveryFormatClampsSortsAndMergesTheSegments) {
  using export_media::ExportMode;
  struct Case {
    const char* what;
    ExportMode mode;
    std::vector<export_media::ExportSegmentInput> segments;
    Seconds clips;      // empty: the export fails with `error`
    std::string error;
  };
  // Ranges that overlap or touch become one clip, and a segment reaching outside the minute is cut
  // to it: 50 to 90 keeps 50 to 60, and a start of -1:30 becomes 0. A segment wholly outside fails
  // the entire request, even beside a good one, and the message quotes the times as given, not as
  // cut. In delete mode the same clean-up comes first and the rest is kept, so deleting 50 to 90
  // leaves 0 to 50 with no empty clip at the end.
  const std::vector<Case> cases = {
      {"overlapping", ExportMode::Highlight, {{"10", "20"}, {"15", "30"}}, {{10, 30}}, ""},
      {"touching", ExportMode::Highlight, {{"10", "20"}, {"20", "25"}}, {{10, 25}}, ""},
      {"out of order", ExportMode::Highlight, {{"30", "40"}, {"0:05", "0:08"}}, {{5, 8}, {30, 40}}, ""},
      {"one inside another, given last", ExportMode::Highlight, {{"10", "40"}, {"1", "2"}, {"15", "20"}},
       {{1, 2}, {10, 40}}, ""},
      {"past the end", ExportMode::Highlight, {{"50", "90"}}, {{50, 60}}, ""},
      {"before the start", ExportMode::Highlight, {{"-1:30", "10"}}, {{0, 10}}, ""},
      {"wholly past the end", ExportMode::Highlight, {{"10", "20"}, {"70", "90"}}, {},
       "Segment start 70 must be earlier than end 90"},
      {"no segments to keep", ExportMode::Highlight, {}, {}, "Highlight mode requires at least one segment"},
      {"delete one", ExportMode::Delete, {{"10", "20"}}, {{0, 10}, {20, 60}}, ""},
      {"delete overlapping, out of order", ExportMode::Delete, {{"15", "30"}, {"10", "20"}}, {{0, 10}, {30, 60}}, ""},
      {"delete past the end", ExportMode::Delete, {{"50", "90"}}, {{0, 50}}, ""},
      {"delete nothing", ExportMode::Delete, {}, {{0, 60}}, ""},
      {"delete everything", ExportMode::Delete, {{"0", "60"}}, {},
       "The selected segments produce no exportable output"},
  };
  testkit::TempDir dir;
  TimelineTools tools;
  // Only the DRT format starts a runner; the other formats get the same tools so that the loop
  // stays uniform.
  tools.fuscript = copying_runner(dir.path());
  const double frame = 1.0 / 25;
  for (const std::string format : {"otio", "fcpxml", "xml", "drt", "jianying"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(format + ": " + c.what);
      ExportTimelineRequest request;
      request.media_file_path = minute_media().string();
      request.output_file_path = (dir / ("cut." + format)).string();
      request.timeline_name = "Cut";
      request.mode = c.mode;
      request.segments = c.segments;
      request.format = format;
      // All cases of one format write to the same path. Without the removal, the file of an
      // earlier case would make a failing case look as if it had left an output.
      fs::remove(*request.output_file_path);
      auto r = export_timeline(export_test::source_of(request.media_file_path), request, tools,
                               export_guard::ExportGuard::anywhere());
      // An empty clip list marks an expected failure. The message must be the same in every
      // format, and nothing may appear at the output path.
      if (c.clips.empty()) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(fs::exists(*request.output_file_path));
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error();
      const Seconds got = clips_of(format, r->output_file_path);
      // Fatal, because the loop below indexes the expectations by the number of clips found.
      ASSERT_EQ(got.size(), c.clips.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].first, c.clips[i].first, frame / 2) << "clip " << i + 1;
        EXPECT_NEAR(got[i].second, c.clips[i].second, frame / 2) << "clip " << i + 1;
      }
    }
  }
}

// The document type is not a formality: the template's earlier form, with
// the file's address on the asset and an audio-only sequence without a
// format, fails it with the reports an importing editor gives.
TEST(TimelineTable, TheDocumentTypeRefusesAnAssetSourceAndASequenceWithoutFormat) {
  // Well-formed XML with just the two faults of interest, so a parser without the document type
  // would accept it. That makes it a check on the validator too: if the type were not applied, the
  // empty reports demanded by check_fcpxml would prove nothing.
  const std::string earlier =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n<fcpxml version=\"1.10\">\n  <resources>\n"
      "    <asset id=\"r2\" name=\"a\" uid=\"file:///a.wav\" src=\"file:///a.wav\" start=\"0s\" duration=\"3/1s\" "
      "hasVideo=\"0\" hasAudio=\"1\">\n      <media-rep kind=\"original-media\" src=\"file:///a.wav\" />\n"
      "    </asset>\n  </resources>\n  <library>\n    <event name=\"a\">\n      <project name=\"a\">\n"
      "        <sequence duration=\"1/1s\" tcStart=\"0s\" tcFormat=\"NDF\">\n          <spine>\n"
      "            <asset-clip name=\"a\" ref=\"r2\" offset=\"0/1s\" start=\"0/1s\" duration=\"1/1s\" />\n"
      "          </spine>\n        </sequence>\n      </project>\n    </event>\n  </library>\n</fcpxml>\n";
  const std::string report = export_test::xmllint_failure(earlier, kDtd);
  EXPECT_NE(report.find("No declaration for attribute src of element asset"), std::string::npos) << report;
  EXPECT_NE(report.find("Element sequence does not carry attribute format"), std::string::npos) << report;
}

// OpenTimelineIO's own reader, when the library is installed.
TEST(TimelineTable, OpenTimelineIoReadsTheFilesItself) {
  // Importing the package is tried first, so a machine without Python or without the package skips
  // the test and does not fail it.
  auto probe = process::run_capture({"/usr/bin/python3", "-c", "import opentimelineio"});
  if (!probe || !probe->status.success()) GTEST_SKIP() << "the opentimelineio Python package is not installed";
  testkit::TempDir out;
  for (const auto& m : export_test::media_table()) {
    SCOPED_TRACE(m.label);
    // All media share one folder here, which works because each file is read before the next
    // export overwrites it.
    const auto e = export_to(m, "otio", out.path());
    auto r = process::run_capture(
        {"/usr/bin/python3", "-c",
         "import sys, opentimelineio as otio\n"
         "t = otio.adapters.read_from_file(sys.argv[1])\n"
         "print(len(t.tracks), sum(len(track) for track in t.tracks))\n",
         e.path.string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->status.success()) << r->stderr_text;
    const int tracks = (m.video ? 1 : 0) + (m.audio ? 1 : 0);
    // The script prints the number of tracks and the clips of all tracks together: a video with
    // sound and two ranges gives "2 4", and sound alone gives "1 2".
    EXPECT_EQ(r->stdout_text, fmt::format("{} {}\n", tracks, tracks * static_cast<int>(kRanges.size())));
  }
}

}  // namespace
}  // namespace brelvo::export_timeline
