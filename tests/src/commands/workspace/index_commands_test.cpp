// The index commands: one file in full, the workspace's videos, a
// lightweight list; their progress events, results and refusals.
#include "commands/workspace/views.hpp"
#include "core/indexing/renaming_sink.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

class IndexCommandsTest : public ViewsTest {
 protected:
  // The workspace opened through the harness as id 1, as the commands
  // below it take it.
  commands::workspace::ActiveWorkspace opened() {
    // No requests are needed here: the run only gets the workspace opened, and the struct below
    // then describes it by hand for tests that call the index functions directly.
    run("");
    commands::workspace::ActiveWorkspace ws;
    ws.record.id = 1;
    ws.record.name = "ws";
    ws.record.local_path = root.string();
    ws.root = root;
    ws.content_db = content_db();
    ws.vector_db = vector_db();
    return ws;
  }
  // Collapses neighbouring repeats only: file_started, file_progress, file_progress,
  // file_completed gives three phases, while a phase that comes back later is listed again.
  static std::vector<std::string> phases(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string p = e["phase"];
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }
};

// The requests run in order and build on each other: the reads of ranges and shots need the file
// index before them, and the first workspace index finds one video left because clip.mp4 is
// already done.
TEST_F(IndexCommandsTest, FileIndexThenWorkspaceIndexWithFixedAnalysis) {
  ASSERT_TRUE(make_video(root / "clip.mp4"));
  ASSERT_TRUE(make_video(root / "later.mov"));
  ASSERT_TRUE(make_wav(root / "voice.wav"));
  // Lies beside the workspace folder, so the relative path "../outside.mp4" reaches a file that
  // does exist and the refusal is for its place alone.
  ASSERT_TRUE(make_video(base / "outside.mp4"));
  testkit::write_file(root / "notes.txt", "n");
  fs::create_directories(root / "sub");
  auto lines = run(quiet_settings() + request("create_workspace_file_index", at("clip.mp4")) +
                       request("get_workspace_media_vad_ranges", at("clip.mp4")) +
                       request("list_workspace_video_shots", at("clip.mp4")) +
                       request("search_workspace_video_shots",
                               {{"workspaceId", 1}, {"relativePath", "clip.mp4"}, {"query", "a dog"}}) +
                       request("create_workspace_file_index", at("../outside.mp4")) +
                       request("create_workspace_file_index", at("sub")) +
                       request("create_workspace_file_index", at("notes.txt")) +
                       request("create_workspace_indexes", {{"workspaceId", 1}}) +
                       request("create_workspace_indexes", {{"workspaceId", 1}}) +
                       request("list_workspace_category_videos", {{"workspaceId", 1}}),
                   /*deterministic_analysis=*/true);
  auto a = answers(lines);
  // The settings request takes answer 0, so the ten commands after it are answers 1 to 10.
  ASSERT_EQ(a.size(), 11u);
  const json::Value& one = a[1]["ok"];
  EXPECT_EQ(one["discoveredCount"], 1);
  EXPECT_EQ(one["indexedCount"], 1);
  EXPECT_EQ(one["createdCount"], 1);
  EXPECT_EQ(one["items"][0]["relativePath"], "clip.mp4");
  EXPECT_EQ(one["items"][0]["status"], "created");
  EXPECT_EQ(json::to_string(a[2]), R"({"ok":[[0.1,0.4],[0.5,0.9]]})");
  ASSERT_EQ(a[3]["ok"].size(), 2u);
  EXPECT_EQ(a[3]["ok"][0]["segmentSource"], "vad");
  ASSERT_EQ(a[4]["ok"].size(), 1u);  // the query lies on shot 0's axis only
  EXPECT_EQ(a[4]["ok"][0]["shotIndex"], 0);
  // The path in the message is resolved: "../outside.mp4" is reported without the dots.
  EXPECT_EQ(json::to_string(a[5]),
            R"({"error":"Media file is outside the workspace root: )" + (base / "outside.mp4").string() + "\"}");
  // A folder gets the same message as a missing file, although the path exists.
  EXPECT_EQ(json::to_string(a[6]), R"({"error":"Media file does not exist: )" + (root / "sub").string() + "\"}");
  EXPECT_EQ(json::to_string(a[7]), R"({"error":"Unsupported media file: )" + (root / "notes.txt").string() + "\"}");
  // Only the video not yet indexed is taken; audio never.
  const json::Value& batch = a[8]["ok"];
  EXPECT_EQ(batch["discoveredCount"], 1);
  EXPECT_EQ(batch["items"][0]["relativePath"], "later.mov");
  // The run before indexed later.mov, so a repeat has nothing left to discover and still answers
  // without an error.
  EXPECT_EQ(a[9]["ok"]["discoveredCount"], 0);
  EXPECT_EQ(a[10]["ok"].size(), 2u);

  // The first run's events: started, file_started, file_progress ...,
  // file_completed, completed, all of one file.
  std::vector<json::Value> first;
  // The output holds the events of the later index runs as well. Reading stops at the first
  // "completed", which is kept as the last event of the first run.
  for (const auto& e : events(lines, "workspace-index-progress")) {
    if (e["phase"] == "completed") {
      first.push_back(e);
      break;
    }
    first.push_back(e);
  }
  EXPECT_EQ(phases(first),
            (std::vector<std::string>{"started", "file_started", "file_progress", "file_completed", "completed"}));
  EXPECT_EQ(first.back()["progressPercent"], 100);
  EXPECT_EQ(first.front()["currentFilePath"], "clip.mp4");
}

// Here the analysis is not replaced by fixed results, so the index gets as far as the missing
// model. The failure has to show in three places: the answer, the stored status and the events.
TEST_F(IndexCommandsTest, FileIndexWithoutAnalysisFailsAfterItsEvents) {
  ASSERT_TRUE(make_video(root / "clip.mp4"));
  auto lines = run(quiet_settings() + request("create_workspace_file_index", at("clip.mp4")));
  auto a = answers(lines);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_TRUE(a[1].contains("error"));
  // The lent detector finds no model: its step names the file it looked for.
  EXPECT_NE(a[1]["error"].get<std::string>().find("Model file firered-vad.gguf was not found. Folders searched: "),
            std::string::npos)
      << a[1];
  // The new row does not stay "in_progress".
  auto pool = content();
  // Only one file was indexed, so the query can match just its status row.
  EXPECT_EQ(scalar(pool, "SELECT metadata_value FROM media_file_metadata WHERE metadata_key = 'index_status'"),
            "failed");
  pool.close();
  auto ev = events(lines, "workspace-index-progress");
  // Two events are needed before the last but one can be read by index.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2]["phase"], "file_failed");
  EXPECT_EQ(ev.back()["phase"], "completed");
  // A failed file still ends the run with "completed"; the failure shows in its count and in the
  // file_failed event before it.
  EXPECT_EQ(ev.back()["failedCount"], 1);
}

// A clip renamed while the quick index of new files runs (a user renames it
// as the workspace opens) fails for its absence, not in ffmpeg's words; the
// list goes on.
TEST_F(IndexCommandsTest, AClipRenamedDuringTheLightweightListIsReportedAsMissing) {
  ASSERT_TRUE(make_video(root / "take.mp4"));
  ASSERT_TRUE(make_wav(root / "interview.wav"));
  // The workspace is opened first and the index function then called in this process, so that the
  // test's own sink can rename the file in the middle of the work.
  const commands::workspace::ActiveWorkspace ws = opened();
  // Once probed, before ffmpeg takes its sound.
  const fs::path take = root / "take.mp4";
  // The condition asks for the file as well as the step, because interview.wav reports a
  // probe_media step too.
  indexing::test::RenamingSink renaming(take, "take-1.mp4", [&](const indexing::IndexProgressEvent& e) {
    return e.current_file_path == take.string() && e.current_step_label == "probe_media";
  });
  auto r = commands::workspace::lightweight_index_workspace_files(ws, {"take.mp4", "interview.wav"}, renaming);
  // One lost file does not fail the list: the call succeeds and the file is reported among the
  // failures.
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].file_path, (root / "take.mp4").string());
  // The message names the path that was asked for, not the new name take-1.mp4.
  EXPECT_EQ(r->failures[0].message, "Media file does not exist: " + (root / "take.mp4").string());
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].relative_path, "interview.wav");
}

// The same through the index of one file, as its task runs it.
TEST_F(IndexCommandsTest, AClipRenamedWhileItIsIndexedAloneIsReportedAsMissing) {
  ASSERT_TRUE(make_video(root / "take.mp4"));
  const commands::workspace::ActiveWorkspace ws = opened();
  const fs::path take = root / "take.mp4";
  // No check of the path is needed with a single file; the phase is enough to place the rename
  // after the work has begun.
  indexing::test::RenamingSink renaming(take, "take-1.mp4", [](const indexing::IndexProgressEvent& e) {
    return e.phase == indexing::kPhaseFileProgress;
  });
  const commands::workspace::ViewContext ctx{AppContext{}, data / "app.sqlite", nullptr};
  auto r = commands::workspace::index_workspace_file(ctx, ws, "take.mp4", {}, renaming);
  // Unlike the list, which collects failures in its result, the index of one file returns the
  // failure as its own error.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Media file does not exist: " + take.string());
}

TEST_F(IndexCommandsTest, LightweightListCountsFailuresAndReportsFourStepsPerFile) {
  ASSERT_TRUE(make_video(root / "clip.mp4"));
  ASSERT_TRUE(make_wav(root / "voice.wav"));
  // The missing file comes first, so the two after it show that the list goes on past a failure.
  const json::Value paths = {"missing.mp4", "clip.mp4", "voice.wav"};
  auto lines = run(
      request("create_workspace_lightweight_indexes", {{"workspaceId", 1}, {"relativePaths", paths}}) +
      request("create_workspace_lightweight_indexes",
              {{"workspaceId", 1}, {"relativePaths", json::Value::array({"clip.mp4"})}}) +
      request("create_workspace_lightweight_indexes", {{"workspaceId", 1}, {"relativePaths", json::Value::array()}}));
  auto a = answers(lines);
  ASSERT_EQ(a.size(), 3u);
  const json::Value& r = a[0]["ok"];
  EXPECT_EQ(r["discoveredCount"], 3);
  EXPECT_EQ(r["indexedCount"], 2);
  EXPECT_EQ(r["createdCount"], 2);
  EXPECT_EQ(r["failedCount"], 1);
  EXPECT_EQ(r["failures"][0]["filePath"], (root / "missing.mp4").string());
  // Items hold the indexed files only, so clip.mp4 is item 0 although it was second in the
  // request.
  EXPECT_TRUE(r["items"][0]["derivedAudioPath"].is_string());
  EXPECT_TRUE(r["items"][1]["derivedAudioPath"].is_null());  // audio has no derived audio
  // The same file indexed a second time counts as updated, not created.
  EXPECT_EQ(a[1]["ok"]["items"][0]["status"], "updated");
  EXPECT_EQ(a[1]["ok"]["updatedCount"], 1);
  // The whole answer is compared as text, which fixes the empty arrays, the zero counts and the
  // order of the keys.
  EXPECT_EQ(raw.back(),
            R"({"ok":{"workspaceId":1,"discoveredCount":0,"indexedCount":0,"createdCount":0,"updatedCount":0,)"
            R"("failedCount":0,"failures":[],"items":[]}})");

  std::vector<std::string> steps;
  std::vector<int> completed;
  auto ev = events(lines, "workspace-index-progress");
  // Only the first eight events belong to the first list, four for each file that exists.
  for (std::size_t i = 0; i < 8 && i < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["phase"], "lightweight_indexing");
    EXPECT_EQ(ev[i]["totalSteps"], 12);
    steps.push_back(ev[i]["currentStepLabel"]);
    completed.push_back(ev[i]["completedSteps"]);
  }
  // Three files of four steps make 12. The missing file sends no events, but its steps 1 to 4
  // count as completed, so clip.mp4 reports 5 to 8 and voice.wav 9 to 12.
  EXPECT_EQ(completed, (std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 4),
            (std::vector<std::string>{"probe_media", "prepare_audio", "generate_waveform", "persist_media_index"}));
  ASSERT_GE(ev.size(), 1u);
  // These events carry the absolute path, while those of the full index above carry the relative
  // one.
  EXPECT_EQ(ev[0]["currentFilePath"], (root / "clip.mp4").string());
  EXPECT_EQ(ev.size(), 12u);  // 8 for the first list, 4 for the second, none for the empty one
}

}  // namespace
}  // namespace brelvo::views_test
