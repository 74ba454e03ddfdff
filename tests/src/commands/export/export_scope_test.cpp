// The one place rule of every export, as the front end meets it through
// brelvo-invoke: sources inside a workspace; outputs inside one or where a
// dialog picked them; never onto the source, into ".brelvo" or over a file
// no export wrote; an earlier export replaced only with "replaceExisting".
// Every command (timeline, media, frame, shots) and the export tasks.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "testkit/testkit.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

// The request of one timeline export. The segment from 0.1 to 0.6 lies inside the one-second
// videos that the fixture makes. The format is independent of the output's extension, and the
// tests use that to write another format to the same path.
json::Value timeline(const fs::path& media, const fs::path& output, const std::string& format = "otio") {
  return {{"mediaFilePath", media.string()},
          {"outputFilePath", output.string()},
          {"timelineName", "Cut"},
          {"mode", "highlight"},
          {"segments", json::Value::array({{{"start", "0.1"}, {"end", "0.6"}}})},
          {"format", format}};
}

// Works on its own copy, so a request that was built once can be sent both with and without the
// flag.
json::Value replacing(json::Value request) {
  request["replaceExisting"] = true;
  return request;
}

// One input line that stands for the user's choice in a dialog: a single file, or a folder when
// directory is true. It adds nothing to the answers, so the indexes below count requests only. The
// newline ends the line, as the lines of a run are simply joined together.
std::string pick(const fs::path& path, bool directory) {
  json::Value r = {{"pick", {{"path", path.string()}, {"directory", directory}}}};
  return json::to_string(r) + "\n";
}

// These helpers hold the refusals word for word. The tests compare the whole text, so a changed
// wording and a path written in another shape both show up as failures.
std::string outside_workspace(const fs::path& p) { return "The media file " + p.string() + " is not inside a workspace"; }
std::string outside_scope(const fs::path& p) {
  return "Cannot export to " + p.string() + ": choose a place inside the workspace or pick it in the save dialog";
}
std::string onto_source(const fs::path& p) { return "Cannot export onto the source media file " + p.string(); }
std::string into_data(const fs::path& p) { return "Cannot export into a workspace's .brelvo folder: " + p.string(); }
// Given for a file that an export wrote and that is still as written; sending the request again
// with replaceExisting goes through.
std::string earlier_export(const fs::path& p) {
  return "An earlier export is already at " + p.string() + ": replace it, or choose another name";
}
// Given for whatever else is at the target. It offers no replacement, and replaceExisting does not
// get past it.
std::string not_an_export(const fs::path& p) {
  return p.string() + " already exists and was not written by an export: choose another name";
}

// Gives each test a source inside the workspace (root), one outside it (base), and a text file of
// the user in both places, whose contents show afterwards whether a refused export touched them.
class ExportScope : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    ASSERT_TRUE(make_video(root / "talk.mp4", 1.0));
    // A real video made like the first one, so that a refusal can only be about its place.
    ASSERT_TRUE(make_video(base / "outside.mp4", 1.0));
    testkit::write_file(root / "notes.txt", "the user's own file");
    testkit::write_file(base / "home" / "notes.txt", "precious");
  }
};

TEST_F(ExportScope, TimelinesReadAndWriteOnlyWhereTheRuleAllows) {
  const fs::path talk = root / "talk.mp4";
  const fs::path cut = root / "cut.otio";
  // All requests go through one run, in order, and later ones rely on what earlier ones left:
  // cut.otio is first written, then refused, then replaced.
  const auto a = answers(run(
      request("export_timeline", {{"request", timeline(base / "outside.mp4", root / "o.otio")}}) +
      request("export_timeline", {{"request", timeline(talk, base / "home" / "cut.xml", "xml")}}) +
      request("export_timeline", {{"request", replacing(timeline(talk, base / "home" / "notes.txt"))}}) +
      request("export_timeline", {{"request", replacing(timeline(talk, talk, "fcpxml"))}}) +
      request("export_timeline", {{"request", timeline(talk, root / ".brelvo" / "cut.otio")}}) +
      request("export_timeline", {{"request", timeline(talk, root / ".brelvo", "xml")}}) +
      request("export_timeline", {{"request", replacing(timeline(talk, root / "notes.txt", "jianying"))}}) +
      // An export, again (refused: the page asks), again with the user's yes.
      request("export_timeline", {{"request", timeline(talk, cut)}}) +
      request("export_timeline", {{"request", timeline(talk, cut, "fcpxml")}}) +
      request("export_timeline", {{"request", replacing(timeline(talk, cut, "xml"))}}) +
      // A file the user picked in a save dialog, outside every workspace, and
      // its neighbour that nobody picked.
      pick(base / "home" / "picked.fcpxml", false) +
      request("export_timeline", {{"request", timeline(talk, base / "home" / "picked.fcpxml", "fcpxml")}}) +
      request("export_timeline", {{"request", timeline(talk, base / "home" / "other.fcpxml", "fcpxml")}}) +
      request("export_timeline", {{"request", timeline(talk, root / "drt" / "cut.drt", "drt")}})));
  // Thirteen answers to fourteen lines, as the pick has none. From a[10] on, an answer therefore
  // belongs to the line one further down.
  ASSERT_EQ(a.size(), 13u);
  EXPECT_EQ(a[0]["error"], outside_workspace(base / "outside.mp4"));
  EXPECT_EQ(a[1]["error"], outside_scope(base / "home" / "cut.xml"));
  // The file exists and the request asks to replace it, but the place is what refuses it:
  // replaceExisting does not widen where an export may write.
  EXPECT_EQ(a[2]["error"], outside_scope(base / "home" / "notes.txt"));
  // The target is inside the workspace and the flag is set; the source is still never a target.
  EXPECT_EQ(a[3]["error"], onto_source(talk));
  EXPECT_EQ(a[4]["error"], into_data(root / ".brelvo" / "cut.otio"));
  // The data folder itself is refused in the same way as a file inside it.
  EXPECT_EQ(a[5]["error"], into_data(root / ".brelvo"));
  // The flag only covers files that an export wrote, not the user's notes.
  EXPECT_EQ(a[6]["error"], not_an_export(root / "notes.txt"));
  ASSERT_TRUE(a[7].contains("ok")) << a[7];
  // The second request has another format; the path alone decides that there is an earlier export.
  EXPECT_EQ(a[8]["error"], earlier_export(cut));
  ASSERT_TRUE(a[9].contains("ok")) << a[9];
  ASSERT_TRUE(a[10].contains("ok")) << a[10];
  // Picking a file allows that one file, not its folder: the neighbour of picked.fcpxml stays out
  // of scope.
  EXPECT_EQ(a[11]["error"], outside_scope(base / "home" / "other.fcpxml"));
  // The script runner is not installed: refused for that, not for its place.
  EXPECT_EQ(a[12]["error"].get<std::string>().rfind("DaVinci Resolve's script interpreter was not found", 0), 0u);

  EXPECT_EQ(testkit::read_file(base / "home" / "notes.txt"), "precious");
  EXPECT_EQ(testkit::read_file(root / "notes.txt"), "the user's own file");
  EXPECT_FALSE(fs::exists(base / "home" / "cut.xml"));
  EXPECT_FALSE(fs::exists(base / "home" / "other.fcpxml"));
  EXPECT_FALSE(fs::exists(root / ".brelvo" / "cut.otio"));
  // rfind(text, 0) can match only at the start, so it gives 0 for a file that begins with the text
  // and npos for another. The video must not have become the fcpxml that was asked for onto it.
  EXPECT_EQ(testkit::read_file(talk).rfind("<?xml", 0), std::string::npos);
  EXPECT_EQ(testkit::read_file(cut).rfind("<?xml", 0), 0u);  // the xmeml replaced the OpenTimelineIO
  EXPECT_EQ(testkit::read_file(base / "home" / "picked.fcpxml").rfind("<?xml", 0), 0u);

  // An earlier export the user changed since is no longer one the export
  // wrote: not replaced, even when asked.
  testkit::write_file(cut, testkit::read_file(cut) + "<!-- edited -->\n");
  const auto again = answers(run(request("export_timeline", {{"request", replacing(timeline(talk, cut))}})));
  ASSERT_EQ(again.size(), 1u);
  // The same path was replaced with the same flag a moment ago. Only the appended comment differs,
  // so an export's file is known by its content as well as by its path.
  EXPECT_EQ(again[0]["error"], not_an_export(cut));
  EXPECT_NE(testkit::read_file(cut).find("edited"), std::string::npos);
}

// Takes the rule through the other export commands and through two queued tasks, where the refusal
// shows up in the task's row.
TEST_F(ExportScope, MediaFramesShotsAndTasksFollowTheSameRule) {
  const fs::path talk = root / "talk.mp4";
  const json::Value frame = {{"mediaFilePath", talk.string()},
                             {"outputDirectory", (root / "frames").string()},
                             {"timestampSeconds", 0.5}};
  // Copies that differ from the valid frame request in one member each, so the refusal can only
  // come from that member.
  json::Value data_frame = frame;
  data_frame["outputDirectory"] = (root / ".brelvo" / "frames").string();
  json::Value outside_frame = frame;
  outside_frame["mediaFilePath"] = (base / "outside.mp4").string();
  // Two shots with the same range write the same name: the second replaces
  // the first of this very export.
  const json::Value shots = {{"mediaFilePath", talk.string()},
                             {"outputDirectory", (base / "chosen").string()},
                             {"fileName", "Clip"},
                             {"mergeShots", false},
                             {"shots", json::Value::array({{{"shotIndex", 0}, {"startMs", 0}, {"endMs", 400}},
                                                           {{"shotIndex", 1}, {"startMs", 0}, {"endMs", 400}}})}};
  json::Value unpicked_shots = shots;
  unpicked_shots["outputDirectory"] = (base / "home").string();
  // One run again, as cut.wav and the frame are each written, refused and then replaced. Each wait
  // line holds the run until its task has completed or failed; without them the list at the end
  // could show a task that is still queued or running. The ids 1 and 2 follow the order in which
  // the tasks are queued.
  const auto lines =
      run(request("export_media", {{"request", media_export_request(talk, talk, "mp4")}}) +
          request("export_media", {{"request", replacing(media_export_request(talk, root / "notes.txt"))}}) +
          request("export_media", {{"request", media_export_request(talk, root / "cut.wav")}}) +
          request("export_media", {{"request", media_export_request(talk, root / "cut.wav")}}) +
          request("export_media", {{"request", replacing(media_export_request(talk, root / "cut.wav"))}}) +
          request("export_video_frame", {{"request", frame}}) + request("export_video_frame", {{"request", frame}}) +
          request("export_video_frame", {{"request", replacing(frame)}}) +
          request("export_video_frame", {{"request", data_frame}}) +
          request("export_video_frame", {{"request", outside_frame}}) + pick(base / "chosen", true) +
          request("export_shots", {{"request", shots}}) + request("export_shots", {{"request", unpicked_shots}}) +
          request("enqueue_clip_composition_task",
                  {{"workspaceId", 1}, {"request", replacing(media_export_request(talk, root / "notes.txt"))}}) +
          R"({"wait": {"taskId": "1", "status": ["completed", "failed"]}})"
          "\n" +
          request("enqueue_transcript_selection_export_task",
                  {{"workspaceId", 1}, {"request", media_export_request(talk, root / ".brelvo" / "cut.wav")}}) +
          R"({"wait": {"taskId": "2", "status": ["completed", "failed"]}})"
          "\n" +
          request("list_task_executions", json::Value::object()));
  const auto a = answers(lines);
  // Eighteen lines, of which the pick and the two waits give no answer. The answers to the enqueue
  // requests are a[12] and a[13], and the task list is a[14].
  ASSERT_EQ(a.size(), 15u);
  EXPECT_EQ(a[0]["error"], onto_source(talk));
  EXPECT_EQ(a[1]["error"], not_an_export(root / "notes.txt"));
  ASSERT_TRUE(a[2].contains("ok")) << a[2];
  EXPECT_EQ(a[3]["error"], earlier_export(root / "cut.wav"));
  ASSERT_TRUE(a[4].contains("ok")) << a[4];
  // The name is the source's stem and the time as hours, minutes, seconds and milliseconds: 0.5 s
  // gives 00-00-00-500.
  const fs::path png = root / "frames" / "talk_00-00-00-500.png";
  EXPECT_EQ(a[5]["ok"], png.string());
  EXPECT_EQ(a[6]["error"], earlier_export(png));
  EXPECT_EQ(a[7]["ok"], png.string());
  EXPECT_EQ(a[8]["error"], into_data(root / ".brelvo" / "frames"));
  EXPECT_EQ(a[9]["error"], outside_workspace(base / "outside.mp4"));
  ASSERT_TRUE(a[10].contains("ok")) << a[10];
  // The range from 0 to 400 ms makes up the end of the name, and the shot's index is not part of
  // it, so both shots get this one path.
  const std::string shot = (base / "chosen" / "Clip_00-00-00-000_00-00-00-400.mp4").string();
  // One entry for each shot, although both name the same file.
  EXPECT_EQ(a[10]["ok"]["outputFilePaths"], json::Value::array({shot, shot}));
  // The pick covered the folder "chosen" only; "home" beside it was never picked.
  EXPECT_EQ(a[11]["error"], outside_scope(base / "home"));
  // A refused frame must not even create its output folder.
  EXPECT_FALSE(fs::exists(root / ".brelvo" / "frames"));
  EXPECT_EQ(testkit::read_file(root / "notes.txt"), "the user's own file");

  // Keyed by id, so the checks do not depend on the order of the list. A task that is not listed
  // gives a null row, which fails the comparisons below.
  std::map<std::string, json::Value> rows;
  for (const auto& row : a[14]["ok"]) rows[row["id"]] = row;
  EXPECT_EQ(rows["1"]["status"], "failed");
  EXPECT_EQ(rows["1"]["errorMessage"], not_an_export(root / "notes.txt"));
  EXPECT_EQ(rows["2"]["status"], "failed");
  EXPECT_EQ(rows["2"]["errorMessage"], into_data(root / ".brelvo" / "cut.wav"));
  EXPECT_FALSE(fs::exists(root / ".brelvo" / "cut.wav"));
}

// A folder typed with a trailing or doubled slash or with "./" pieces is
// the folder without them, whether it is there yet or not; the refusals
// read the same through any of those shapes.
TEST_F(ExportScope, TypedFolderShapesNameTheSameFolder) {
  const fs::path talk = root / "talk.mp4";
  // Made before the run for the cases marked "there"; the folders a, b, d and so on must be
  // created by the exports themselves.
  fs::create_directories(root / "out");
  // Kept as text because the shapes are joined by hand: with fs::path, root / "//b" would drop
  // root, as the right side is absolute.
  const std::string r = root.string();
  // Always sends replaceExisting, as false unless a case asks for it, so finding the earlier frame
  // again is a refusal by default.
  const auto frame = [&](const std::string& folder, bool replace = false) {
    return request("export_video_frame", {{"request",
                                           {{"mediaFilePath", talk.string()},
                                            {"outputDirectory", folder},
                                            {"timestampSeconds", 0.5},
                                            {"replaceExisting", replace}}}});
  };
  const auto shots = [&](const std::string& folder) {
    return request("export_shots",
                   {{"request",
                     {{"mediaFilePath", talk.string()},
                      {"outputDirectory", folder},
                      {"fileName", "Clip"},
                      {"mergeShots", false},
                      {"shots", json::Value::array({{{"shotIndex", 0}, {"startMs", 0}, {"endMs", 400}}})}}}});
  };
  // The typed text passes through an fs::path on its way into the request. That type keeps doubled
  // slashes and dot pieces as they are, so the command still gets the shape the case wrote.
  const auto media = [&](const std::string& file) {
    return request("export_media", {{"request", media_export_request(talk, file)}});
  };
  const auto cut = [&](const std::string& file) {
    return request("export_timeline", {{"request", timeline(talk, file)}});
  };
  const std::string png = "talk_00-00-00-500.png";
  const std::string clip = "Clip_00-00-00-000_00-00-00-400.mp4";
  // One typed shape with its request line and the expected end: either the file at the plain path,
  // or the refusal that names the plain path.
  struct Case {
    std::string what;
    std::string line;
    fs::path written;  // empty: refused
    std::string refusal;
  };
  // The order matters at the top: the first case writes the frame that the next two must find and
  // the fourth replaces. The later successes each use a folder of their own, so they cannot meet
  // an earlier export. For example, "//b//c" after the root must end up as b/c below it, and
  // "/out/" typed as a file is refused as the folder out, without its slash.
  const std::vector<Case> cases = {
      {"plain, there", frame(r + "/out"), root / "out" / png, ""},
      // The frame just written, found again through the other shapes.
      {"trailing slash, there", frame(r + "/out/"), {}, earlier_export(root / "out" / png)},
      {"doubled slash and dot, there", frame(r + "//./out"), {}, earlier_export(root / "out" / png)},
      {"replaced through a trailing slash", frame(r + "/out/./", true), root / "out" / png, ""},
      {"trailing slash, new", frame(r + "/a/"), root / "a" / png, ""},
      {"doubled slash, new", frame(r + "//b//c"), root / "b" / "c" / png, ""},
      {"dot pieces, new", frame(r + "/./d/./"), root / "d" / png, ""},
      {"dot piece below a new folder", frame(r + "/e/./f/."), root / "e" / "f" / png, ""},
      {"shots, dot and trailing slash", shots(r + "/g/./"), root / "g" / clip, ""},
      {"media, dot piece in a new folder", media(r + "/h/./cut.wav"), root / "h" / "cut.wav", ""},
      {"media, doubled slash", media(r + "//i//cut.wav"), root / "i" / "cut.wav", ""},
      {"timeline, dot pieces", cut(r + "/./j/./cut.otio"), root / "j" / "cut.otio", ""},
      {"outside, trailing slash", frame(base.string() + "/home/"), {}, outside_scope(base / "home")},
      {"outside, dot pieces", shots(base.string() + "/./home/./"), {}, outside_scope(base / "home")},
      {"outside, new and doubled", media(base.string() + "//away//cut.wav"), {},
       outside_scope(base / "away" / "cut.wav")},
      {"data folder, trailing slash", frame(r + "/.brelvo/"), {}, into_data(root / ".brelvo")},
      {"data folder, dot pieces", frame(r + "/./.brelvo/./k/"), {}, into_data(root / ".brelvo" / "k")},
      {"data folder, doubled slash", media(r + "//.brelvo//cut.wav"), {}, into_data(root / ".brelvo" / "cut.wav")},
      {"a folder typed as the file", media(r + "/out/"), {}, not_an_export(root / "out")},
      {"onto the source, dot piece", media(r + "/./talk.mp4"), {}, onto_source(talk)},
      {"onto the source, doubled slash", cut(r + "//talk.mp4"), {}, onto_source(talk)},
  };
  std::string all;
  for (const auto& c : cases) all += c.line;
  const auto a = answers(run(all));
  // Each case adds exactly one request, so answer i belongs to case i; the loop relies on this.
  ASSERT_EQ(a.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Adds the case's description to a failure in the loop, which otherwise would not tell which
    // shape went wrong.
    SCOPED_TRACE(c.what);
    // An empty path marks a refusal. No file is looked for then, since the checks after the loop
    // cover what refused exports must not leave.
    if (c.written.empty()) {
      EXPECT_EQ(a[i]["error"], c.refusal) << a[i];
      continue;
    }
    ASSERT_TRUE(a[i].contains("ok")) << a[i];
    // In the replacing case the file is there from the first case already, so it is the "ok" above
    // that shows the replacement was accepted.
    EXPECT_TRUE(fs::is_regular_file(c.written)) << c.written;
  }
  EXPECT_FALSE(fs::exists(base / "home" / png));
  // The refused export must not have created the new folder on its way to the file.
  EXPECT_FALSE(fs::exists(base / "away"));
  EXPECT_FALSE(fs::exists(root / ".brelvo" / "k"));
  EXPECT_FALSE(fs::exists(root / ".brelvo" / "cut.wav"));
  EXPECT_EQ(testkit::read_file(talk).rfind("<?xml", 0), std::string::npos);
}

}  // namespace
}  // namespace brelvo::views_test
