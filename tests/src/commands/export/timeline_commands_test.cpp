// export_timeline as the front end calls it: real media of a workspace
// probed, every format written next to the media or at the given path inside
// the workspace, and the errors answered.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "testkit/shared_media.hpp"
#include "testkit/testkit.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace brelvo::export_timeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Made once for the whole suite (each test runs in a process of its own)
// and copied to `out`.
bool make_media(const std::vector<std::string>& inputs_and_codecs, const fs::path& out) {
  return testkit::copy_shared_media(inputs_and_codecs, out);
}

// Each test gets a temp folder with two neighbours: media, which run() opens as the workspace, and
// data, handed to brelvo-invoke. Files directly under base are therefore outside the workspace.
class TimelineCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers are compared with paths built from base, so symbolic links in the temp path are
    // resolved first.
    base = fs::canonical(tmp.path());
    // The blanks and the # make the name a test of URL escaping in the exported files.
    video = base / "media" / "My Talk #1.mp4";
    fs::create_directories(video.parent_path());
    // Two seconds at 25 fps are 50 frames; the frame numbers expected below follow from this rate.
    ASSERT_TRUE(make_media(
        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
         "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"},
        video));
  }

  // One request per line, newline included, so that several calls can be joined with + into one
  // input.
  static std::string call(const json& request) {
    return json::object({{"cmd", "export_timeline"}, {"args", {{"request", request}}}}).dump() + "\n";
  }

  // The default segments are frames 5 to 15 (0.2 s and 0.6 s at 25 fps) and 25 to 37.5. The blank
  // timelineName makes the export fall back to the media stem.
  json request(const std::string& format, std::optional<fs::path> output = std::nullopt,
               json segments = json::array({{{"start", "0.2"}, {"end", "0.6"}}, {{"start", "1"}, {"end", "1.5"}}}),
               const std::string& mode = "highlight") const {
    return {{"mediaFilePath", video.string()},
            {"outputFilePath", output ? json(output->string()) : json(nullptr)},
            {"timelineName", "  "},
            {"mode", mode},
            {"segments", std::move(segments)},
            {"format", format}};
  }

  // The answers of the requests, parsed; the media folder is opened as a
  // workspace first.
  std::vector<json> run(const std::string& requests) {
    const std::string open =
        json::object({{"cmd", "open_workspace"}, {"args", {{"localPath", video.parent_path().string()}}}}).dump() +
        "\n";
    auto r = testkit::run_brelvo_invoke(base / "data", open + requests);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return {};
    std::vector<json> answers;
    for (const auto& line : r->lines) {
      auto v = json::parse(line);
      if (v.contains("ok") || v.contains("error")) answers.push_back(std::move(v));
    }
    EXPECT_FALSE(answers.empty());
    // The first answer belongs to open_workspace. Dropping it makes answers[i] the answer to the
    // i-th request the test passed in.
    if (!answers.empty()) {
      EXPECT_TRUE(answers.front().contains("ok")) << answers.front();
      answers.erase(answers.begin());
    }
    return answers;
  }

  testkit::TempDir tmp;
  fs::path base;
  fs::path video;
};

TEST_F(TimelineCommand, WritesEveryOutsideFreeFormatOnDisk) {
  // Neither folder exists yet; the export has to create them, here two levels deep.
  const auto nested = video.parent_path() / "out" / "deeper" / "cut.fcpxml";
  const auto whole_path = video.parent_path() / "cuts" / "whole.otio";
  // " .OTIO " must be read as otio, without its blanks, dot and capitals. The last call gets a
  // path of its own because the default name would overwrite the first call's file.
  const auto answers =
      run(call(request(" .OTIO ")) + call(request("fcpxml", nested)) + call(request("xml")) +
          call(request("jianying")) + call(request("otio", whole_path, json::array(), "delete")));
  ASSERT_EQ(answers.size(), 5u);
  // Without an output path the file goes beside the media, with the extension of the format;
  // jianying gives a zip.
  const auto stem = (video.parent_path() / "My Talk #1").string();
  EXPECT_EQ(answers[0], json({{"ok", {{"outputFilePath", stem + ".otio"}, {"format", "otio"}}}}));
  EXPECT_EQ(answers[1], json({{"ok", {{"outputFilePath", nested.string()}, {"format", "fcpxml"}}}}));
  EXPECT_EQ(answers[2], json({{"ok", {{"outputFilePath", stem + ".xml"}, {"format", "xml"}}}}));
  EXPECT_EQ(answers[3], json({{"ok", {{"outputFilePath", stem + ".zip"}, {"format", "jianying"}}}}));

  const auto otio = json::parse(testkit::read_file(stem + ".otio"));
  EXPECT_EQ(otio["name"], "My Talk #1");  // a blank timeline name falls back to the media stem
  const auto& clips = otio["tracks"]["children"][0]["children"];
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0]["name"], "My Talk #1_01");
  // 0.2 s at 25 fps is frame 5.
  EXPECT_EQ(clips[0]["source_range"]["start_time"],
            json({{"OTIO_SCHEMA", "RationalTime.1"}, {"value", 5.0}, {"rate", 25.0}}));
  // A bare # would start the fragment of a URL, so it has to appear as %23, and blanks as %20.
  EXPECT_EQ(clips[1]["media_references"]["DEFAULT_MEDIA"]["target_url"],
            "file://" + video.parent_path().string() + "/My%20Talk%20%231.mp4");

  const auto fcpxml = testkit::read_file(nested);
  EXPECT_NE(fcpxml.find(R"(<format id="r1" frameDuration="1/25s" width="64" height="48" />)"), std::string::npos)
      << fcpxml;
  EXPECT_NE(fcpxml.find(R"(audioRate="48k")"), std::string::npos);
  // The second segment in frames: 1 s is 25, and 1.5 s is 37.5, which is rounded up to 38.
  EXPECT_NE(testkit::read_file(stem + ".xml").find("<in>25</in><out>38</out>"), std::string::npos);
  EXPECT_EQ(testkit::read_file(stem + ".zip").rfind("PK\x03\x04", 0), 0u);

  // Delete mode without segments: the whole media as one clip.
  const auto whole = json::parse(testkit::read_file(whole_path));
  const auto& only = whole["tracks"]["children"][0]["children"];
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["name"], "My Talk #1");
  EXPECT_EQ(only[0]["source_range"]["duration"]["value"], 50.0);

  // Nothing but the outputs: no temporary file stays beside them.
  std::vector<std::string> names;
  // The iterator's order is unspecified, hence the sort. It does not descend, so cuts and out
  // appear as plain names.
  for (const auto& e : fs::directory_iterator(video.parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".brelvo", "My Talk #1.mp4", "My Talk #1.otio", "My Talk #1.xml",
                                             "My Talk #1.zip", "cuts", "out"}));
}

TEST_F(TimelineCommand, AudioOnlyMediaGivesAnAudioTrack) {
  // Lies in the folder run() opens, so it belongs to the workspace although the fixture did not
  // make it.
  const auto wav = base / "media" / "voice.wav";
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "2"}, wav));
  // Starts from the video request and swaps the source; the export then lands beside the wav as
  // voice.otio, under the trimmed name.
  auto req = request("otio");
  req["mediaFilePath"] = wav.string();
  req["timelineName"] = " Voice cut ";
  const auto answers = run(call(req));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
  const auto otio = json::parse(testkit::read_file(base / "media" / "voice.otio"));
  EXPECT_EQ(otio["name"], "Voice cut");
  EXPECT_EQ(otio["tracks"]["children"][0]["kind"], "Audio");
  // Counted in samples of the file's own rate: 0.2 s is sample 3200.
  const auto& range = otio["tracks"]["children"][0]["children"][0]["source_range"];
  EXPECT_EQ(range["start_time"], json({{"OTIO_SCHEMA", "RationalTime.1"}, {"value", 3200.0}, {"rate", 16000.0}}));
}

TEST_F(TimelineCommand, ErrorsAreAnsweredAndWriteNothing) {
  auto missing = request("otio");
  missing["mediaFilePath"] = (base / "none.mp4").string();
  const auto answers =
      run(call(request("mp4")) + call(missing) + call(request("xml", std::nullopt, json::array())) +
          call(request("xml", std::nullopt,
                       json::array({{{"start", "1"}, {"end", "1.5"}}, {{"start", "1.8"}, {"end", "1.2"}}}))) +
          call(request("xml", std::nullopt, json::array({{{"start", "0"}, {"end", "2"}}}), "delete")) +
          call(request("xml", std::nullopt, json::array({{{"start", "3"}, {"end", "9"}}}))) +
          call(request("drt", video.parent_path() / "cut.drt")) + call(request("otio", video / "cut.otio")));
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(answers[0], json({{"error", "Unsupported timeline export format: mp4"}}));
  EXPECT_EQ(answers[1], json({{"error", "Failed to resolve media file " + (base / "none.mp4").string() +
                                            ": No such file or directory"}}));
  EXPECT_EQ(answers[2], json({{"error", "Highlight mode requires at least one segment"}}));
  // The first segment is valid; one reversed segment is enough to refuse the whole request.
  EXPECT_EQ(answers[3], json({{"error", "Segment start 1.8 must be earlier than end 1.2"}}));
  EXPECT_EQ(answers[4], json({{"error", "The selected segments produce no exportable output"}}));
  // Wholly past the media's end: nothing is left of it once clamped.
  EXPECT_EQ(answers[5], json({{"error", "Segment start 3 must be earlier than end 9"}}));
  // Expects a machine on which no interpreter is found; this test configures none.
  EXPECT_EQ(answers[6], json({{"error",
                               "DaVinci Resolve's script interpreter was not found. Install DaVinci "
                               "Resolve before exporting a DRT timeline."}}));
  ASSERT_TRUE(answers[7].contains("error"));
  // The video is a file, so it cannot serve as the folder of cut.otio. The end of the message is
  // left unchecked.
  EXPECT_EQ(answers[7]["error"].get<std::string>().rfind("Failed to prepare output directory " + video.string(), 0), 0u)
      << answers[7];
  EXPECT_FALSE(fs::exists(video.parent_path() / "cut.drt"));
  EXPECT_FALSE(fs::exists(video.parent_path() / "My Talk #1.xml"));
}

// A cut that keeps less than one frame of the 25 fps picture (a range of
// 10 ms, or a deletion that leaves 10 ms) would be a timeline without a
// clip: it is refused like the media export's, and nothing is written.
TEST_F(TimelineCommand, ACutThatKeepsNoWholeFrameIsRefusedAndWritesNothing) {
  // Both cuts keep 10 ms, a quarter of the 40 ms frame: the first by selecting it, the second by
  // deleting 0 to 1.99 s of 2 s.
  const auto sliver = json::array({{{"start", "1"}, {"end", "1.01"}}});
  const auto all_but_the_end = json::array({{{"start", "0"}, {"end", "1.99"}}});
  std::string calls;
  for (const std::string format : {"otio", "fcpxml", "xml"}) {
    calls += call(request(format, std::nullopt, sliver));
    calls += call(request(format, std::nullopt, all_but_the_end, "delete"));
  }
  const auto answers = run(calls);
  ASSERT_EQ(answers.size(), 6u);
  for (const auto& a : answers) {
    EXPECT_EQ(a, json({{"error", "The selected segments produce no exportable output"}}));
  }
  // Listing the folder catches an output under whatever name, temporary files included; .brelvo is
  // the workspace's own folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(video.parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".brelvo", "My Talk #1.mp4"}));
}

TEST_F(TimelineCommand, DrtThroughTheConfiguredScriptRunner) {
  // A runner that answers as DaVinci Resolve would: it writes the file the
  // script's Export line names.
  const auto runner = base / "fuscript";
  // The shell script gets the generated script as its third argument and lifts the output path
  // from its timeline:Export line with sed. It writes DRT there only if the first two arguments
  // are -l lua and the script mentions ImportTimelineFromFile, so a wrong call does not produce
  // the expected content.
  testkit::write_file(
      runner,
      "#!/bin/sh\n"
      "out=$(sed -n 's/^local exported = timeline:Export(\"\\(.*\\)\", resolve.EXPORT_DRT)$/\\1/p' \"$3\")\n"
      "[ \"$1 $2\" = \"-l lua\" ] && grep -q ImportTimelineFromFile \"$3\" && printf DRT > \"$out\"\n");
  ::chmod(runner.c_str(), 0755);
  // Configured in the same run and ahead of the export. Its answer comes first, which puts the
  // export's at index 1.
  const auto set = json::object({{"cmd", "set_config_value"},
                                 {"args", {{"key", "settings.resolve_fuscript_path"}, {"value", runner.string()}}}})
                       .dump() +
                   "\n";
  const auto out = video.parent_path() / "out" / "cut.drt";
  const auto answers = run(set + call(request("drt", out)));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], json({{"ok", {{"outputFilePath", out.string()}, {"format", "drt"}}}}));
  // These bytes come from the script above, so the file was written through the configured runner.
  EXPECT_EQ(testkit::read_file(out), "DRT");
}

}  // namespace
}  // namespace brelvo::export_timeline
