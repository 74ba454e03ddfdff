// The media, frame and shot export commands and the export tasks as the
// front end calls them, through brelvo-invoke on a workspace of ffmpeg-made
// media: progress events, files checked with ffprobe, the places an export
// may read and write, and the task rows.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "task_requests.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

// Asks ffprobe for the container's duration and parses the bare number it prints. On failure it
// returns -1.0 instead of throwing, so the caller's EXPECT_NEAR fails as well and the rest of the
// test still runs.
double duration_of(const fs::path& file) {
  auto r = process::run_capture({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                 "default=nw=1:nk=1", file.string()});
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_text : r.error());
  return r && r->status.success() ? std::stod(r->stdout_text) : -1.0;
}

// Delete mode cuts the listed segment out and keeps the rest, so an export is one second shorter
// than its source: 3.0 s gives 2.0 s and 2.0 s gives 1.0 s. The output is a json::Value so that a
// test can pass null and leave the file name to the command.
json::Value media_request(const fs::path& source, const json::Value& output, const std::string& format) {
  return {{"mediaFilePath", source.string()},
          {"outputFilePath", output},
          {"mode", "delete"},
          {"segments", json::Value::array({{{"start", "0.5"}, {"end", "1.5"}}})},
          {"resolution", nullptr},
          {"bitrate", nullptr},
          {"format", format}};
}

// Adds nothing to ViewsTest; it gives these tests a suite name of their own. In them root is the
// workspace folder, while files put directly in base lie outside it.
class ExportCommands : public ViewsTest {};

// Sends four exports in one run and matches the answers by position: no output path, an output
// outside the workspace, a source outside it, and a wav into a folder that the test has not made.
TEST_F(ExportCommands, MediaExportReportsProgressAndWritesTheKeptRanges) {
  ASSERT_TRUE(make_video(root / "talk.mp4", 3.0));
  // The file really exists, so the third request is refused for its place and not for a missing
  // source.
  ASSERT_TRUE(make_video(base / "elsewhere.mp4", 1.0));
  const auto lines = run(request("export_media", {{"request", media_request(root / "talk.mp4", nullptr, "mp4")}}) +
                         request("export_media", {{"request", media_request(root / "talk.mp4",
                                                                            (base / "out" / "x.mp4").string(), "mp4")}}) +
                         request("export_media", {{"request", media_request(base / "elsewhere.mp4", nullptr, "mp4")}}) +
                         request("export_media", {{"request", media_request(root / "talk.mp4",
                                                                            (root / "cuts" / "a.wav").string(), "wav")}}));
  const auto a = answers(lines);
  ASSERT_EQ(a.size(), 4u);
  ASSERT_TRUE(a[0].contains("ok")) << a[0];
  // The command picks this name itself, and the progress filter below needs it to tell the first
  // export's events from the others'.
  const std::string out = a[0]["ok"]["outputFilePath"];
  EXPECT_EQ(a[0]["ok"]["format"], "mp4");
  EXPECT_EQ(fs::path(out).parent_path(), root);
  EXPECT_EQ(fs::path(out).filename().string().rfind("talk-export-", 0), 0u);
  EXPECT_NEAR(duration_of(out), 2.0, 0.1 + 0.03);
  EXPECT_EQ(a[1]["error"], "Cannot export to " + (base / "out" / "x.mp4").string() +
                               ": choose a place inside the workspace or pick it in the save dialog");
  // A refused export must not even create the parent folder.
  EXPECT_FALSE(fs::exists(base / "out"));
  EXPECT_EQ(a[2]["error"], "The media file " + (base / "elsewhere.mp4").string() + " is not inside a workspace");
  ASSERT_TRUE(a[3].contains("ok")) << a[3];
  // The wav holds the same 3.0 - 1.0 = 2.0 s, checked to a millisecond, far closer than the mp4
  // above.
  EXPECT_NEAR(duration_of(root / "cuts" / "a.wav"), 2.0, 0.001);

  // The first export's progress: 0, 5, 10, rising, 99, 100; the path from 10 on.
  std::vector<int> percents;
  // Events below 10 percent are taken whatever path they carry, since the path is still null in
  // the first one; from 10 on an event must name this export's file. Stopping at 100 keeps the
  // early events of the later exports out of the list.
  for (const auto& e : events(lines, "media-export-progress")) {
    if (e["outputFilePath"] != out && e["progressPercent"].get<int>() >= 10) continue;
    percents.push_back(e["progressPercent"]);
    if (percents.back() == 100) break;
  }
  // The five fixed steps 0, 5, 10, 99 and 100 must be there, which also makes the indexing below
  // valid.
  ASSERT_GE(percents.size(), 5u);
  EXPECT_EQ(percents[0], 0);
  EXPECT_EQ(percents[1], 5);
  EXPECT_EQ(percents[2], 10);
  EXPECT_EQ(percents[percents.size() - 2], 99);
  EXPECT_EQ(percents.back(), 100);
  // Members in their declared order.
  bool found = false;
  // Searches the text as it was written, because the member order is what is checked. The loop
  // stops at the first progress event, and found makes the test fail when there is none.
  for (const auto& line : raw) {
    if (line.find("\"media-export-progress\"") != std::string::npos) {
      EXPECT_NE(line.find(R"("payload":{"progressPercent":0,"phase":"preparing","message":"Preparing export","outputFilePath":null})"),
                std::string::npos)
          << line;
      found = true;
      break;
    }
  }
  EXPECT_TRUE(found);
}

// A frame saved to the file named in a save dialog: ".png" is added to a
// name typed without an extension, and a name outside the scope is refused.
TEST_F(ExportCommands, AFrameGoesToTheFileNamedInTheSaveDialog) {
  ASSERT_TRUE(make_video(root / "clip.mp4", 2.0));
  // The request carries both a folder and a full file path; the answers below show the path
  // deciding the name, where a request without it gets a name built from the clip and the time.
  auto frame = [&](const fs::path& file) {
    return json::Value{{"mediaFilePath", (root / "clip.mp4").string()},
                       {"outputDirectory", file.parent_path().string()},
                       {"timestampSeconds", 0.5},
                       {"outputFilePath", file.string()}};
  };
  const auto lines = run(request("export_video_frame", {{"request", frame(root / "stills" / "cover")}}) +
                         request("export_video_frame", {{"request", frame(root / "stills" / "poster.png")}}) +
                         request("export_video_frame", {{"request", frame(base / "elsewhere.png")}}));
  const auto a = answers(lines);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["ok"], (root / "stills" / "cover.png").string()) << a[0];
  EXPECT_TRUE(fs::is_regular_file(root / "stills" / "cover.png"));
  // The picture must exist under the completed name alone, not under the typed one too.
  EXPECT_FALSE(fs::exists(root / "stills" / "cover"));
  EXPECT_EQ(a[1]["ok"], (root / "stills" / "poster.png").string()) << a[1];
  EXPECT_TRUE(a[2].contains("error")) << a[2];
  EXPECT_FALSE(fs::exists(base / "elsewhere.png"));
}

TEST_F(ExportCommands, FramesShotsAndTheReveal) {
  ASSERT_TRUE(make_video(root / "clip.mp4", 2.0));
  // Without an outputFilePath the name is made of the media stem and the time: clip and 0.5 s give
  // clip_00-00-00-500.png.
  const json::Value frame = {{"mediaFilePath", (root / "clip.mp4").string()},
                             {"outputDirectory", (root / "frames").string()},
                             {"timestampSeconds", 0.5}};
  // With mergeShots false each shot becomes a file named after fileName and its range: 1000 to
  // 1800 ms gives Clip_00-00-01-000_00-00-01-800.mp4, 0.8 s long.
  const json::Value shots = {{"mediaFilePath", (root / "clip.mp4").string()},
                             {"outputDirectory", (root / "shots").string()},
                             {"fileName", "Clip"},
                             {"mergeShots", false},
                             {"shots", json::Value::array({{{"shotIndex", 0}, {"startMs", 0}, {"endMs", 500}},
                                                           {{"shotIndex", 1}, {"startMs", 1000}, {"endMs", 1800}}})}};
  // A copy that differs in the folder alone, so the refusal can come from nothing else.
  json::Value outside = frame;
  outside["outputDirectory"] = (base / "frames").string();
  const auto lines =
      run(request("export_video_frame", {{"request", frame}}) + request("export_video_frame", {{"request", outside}}) +
          request("export_shots", {{"request", shots}}) +
          request("reveal_exported_file_in_file_manager", {{"path", (root / "frames" / "clip_00-00-00-500.png").string()}}) +
          request("reveal_exported_file_in_file_manager", {{"path", (root / "gone.mp4").string()}}));
  const auto a = answers(lines);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0]["ok"], (root / "frames" / "clip_00-00-00-500.png").string());
  EXPECT_TRUE(fs::is_regular_file(root / "frames" / "clip_00-00-00-500.png"));
  EXPECT_EQ(a[1]["error"].get<std::string>().rfind("Cannot export to " + (base / "frames").string(), 0), 0u);
  ASSERT_TRUE(a[2].contains("ok")) << a[2];
  const auto& written = a[2]["ok"]["outputFilePaths"];
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], (root / "shots" / "Clip_00-00-01-000_00-00-01-800.mp4").string());
  EXPECT_NEAR(duration_of(written[1].get<std::string>()), 0.8, 0.1 + 0.03);
  const auto progress = events(lines, "shot-export-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["progressPercent"], 100);
  EXPECT_EQ(progress.back()["message"], "Shot export completed");
  EXPECT_TRUE(a[3].contains("ok")) << a[3];
  EXPECT_EQ(a[4]["error"], "Failed to resolve exported file path " + (root / "gone.mp4").string() +
                               ": No such file or directory");
  // The reveal shows up as a line of its own with a shell member, not in the answer. The check
  // inside the loop also catches a reveal of the missing gone.mp4.
  bool revealed = false;
  for (const auto& l : lines) {
    if (l.contains("shell") && l["shell"] == "reveal-item") {
      EXPECT_EQ(l["path"], (root / "frames" / "clip_00-00-00-500.png").string());
      revealed = true;
    }
  }
  EXPECT_TRUE(revealed);
}

// Tasks get the ids 1, 2 and 3 in the order they are queued. Waiting for each one before the next
// request means that the final list shows settled rows.
TEST_F(ExportCommands, TheExportTasksRunThroughTheQueue) {
  ASSERT_TRUE(make_video(root / "talk.mp4", 2.0));
  ASSERT_TRUE(make_video(base / "outside.mp4", 1.0));
  // The shots are given out of order and merged, which yields one file named after fileName: 500
  // ms + 500 ms = 1.0 s.
  json::Value shots = {{"mediaFilePath", (root / "talk.mp4").string()},
                       {"outputDirectory", (root / "shots").string()},
                       {"fileName", "Talk"},
                       {"mergeShots", true},
                       {"shots", json::Value::array({{{"shotIndex", 1}, {"startMs", 1000}, {"endMs", 1500}},
                                                     {{"shotIndex", 0}, {"startMs", 0}, {"endMs", 500}}})}};
  const auto lines = run(
      request("enqueue_transcript_selection_export_task",
              {{"workspaceId", 1}, {"request", media_request(root / "talk.mp4", (root / "sel.mp4").string(), "mp4")}}) +
      wait_done("1") +
      request("enqueue_clip_composition_task",
              {{"workspaceId", 1},
               {"request", media_request(base / "outside.mp4", (root / "bad.mp4").string(), "mp4")}}) +
      wait_done("2") + request("enqueue_clip_multiple_export_task", {{"workspaceId", 1}, {"request", shots}}) +
      wait_done("3") + request("list_task_executions", json::Value::object()));
  const auto r = replies(lines);
  // Three pairs of enqueue and wait, then the list: the waits sit at 1, 3 and 5 and the rows at 6.
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[1]["status"], "completed");
  EXPECT_EQ(r[3]["status"], "failed");
  EXPECT_EQ(r[5]["status"], "completed");
  const json::Value rows = r[6]["ok"];
  // Looks rows up by id, so the test does not depend on the order of the list.
  std::map<std::string, json::Value> by_id;
  for (const auto& row : rows) by_id[row["id"]] = row;
  EXPECT_EQ(by_id["1"]["taskType"], "transcript_selection_export");
  // resultJson is stored as text, so the expected object is serialised and the two strings must
  // match exactly.
  EXPECT_EQ(by_id["1"]["resultJson"],
            json::to_string(json::Value{{"format", "mp4"},
                                        {"mediaFilePath", (root / "talk.mp4").string()},
                                        {"outputFilePath", (root / "sel.mp4").string()},
                                        {"workspaceId", 1}}));
  EXPECT_NEAR(duration_of(root / "sel.mp4"), 1.0, 0.1 + 0.03);
  // An outside source still gets a task row; the refusal appears there, with the message the
  // direct command gives.
  EXPECT_EQ(by_id["2"]["errorMessage"], "The media file " + (base / "outside.mp4").string() + " is not inside a workspace");
  EXPECT_FALSE(fs::exists(root / "bad.mp4"));
  EXPECT_EQ(by_id["3"]["resultJson"],
            json::to_string(json::Value{{"mediaFilePath", (root / "talk.mp4").string()},
                                        {"outputFilePaths", json::Value::array({(root / "shots" / "Talk.mp4").string()})},
                                        {"workspaceId", 1}}));
  EXPECT_NEAR(duration_of(root / "shots" / "Talk.mp4"), 1.0, 0.1 + 0.03);

  // The media task's events: running updates, then completed; the refused
  // one failed with its reason.
  int updates = 0;
  for (const auto& e : events(lines, "task-execution-updated")) {
    if (e["taskId"] == "1" && e["status"] == "running") ++updates;
  }
  EXPECT_GT(updates, 2);
  bool completed = false;
  for (const auto& e : events(lines, "task-execution-completed")) {
    if (e["taskId"] == "1") {
      EXPECT_EQ(e["taskType"], "transcript_selection_export");
      completed = true;
    }
  }
  EXPECT_TRUE(completed);
  bool failed = false;
  for (const auto& e : events(lines, "task-execution-failed")) failed = failed || e["taskId"] == "2";
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace brelvo::views_test
