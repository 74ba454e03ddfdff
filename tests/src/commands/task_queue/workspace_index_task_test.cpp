// The workspace-index task as the front end starts it: queued through
// `enqueue_workspace_index_task`, run by the real queue and the real index
// routines, followed through its events, its row and the content database;
// pause, resume and abort while it runs.
#include <string>
#include <vector>

#include "task_requests.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

json::Value index_args(const json::Value& relative_path, bool lightweight) {
  return {{"workspaceId", 1}, {"relativePath", relative_path}, {"lightweight", lightweight}};
}
std::string enqueue_index(const json::Value& relative_path, bool lightweight = false) {
  return request("enqueue_workspace_index_task", index_args(relative_path, lightweight));
}

class WorkspaceIndexTaskTest : public ViewsTest {
 protected:
  // Video understanding and speaker emotions off: the run needs only the
  // speech spans and the scene vectors, which brelvo-invoke lends.
  static std::string quiet_settings() {
    return request("set_config_value",
                   {{"key", "settings.indexing"},
                    {"value", {{"autoVideoUnderstanding", false}, {"autoRecognizeSpeakerEmotions", false}}}});
  }
  std::vector<json::Value> run_tasks(const std::string& requests) {
    return run(quiet_settings() + requests + request("list_task_executions", json::Value::object()),
               /*deterministic_analysis=*/true);
  }
  // The rows of the final list, by task id.
  static json::Value row(const std::vector<json::Value>& lines, const std::string& id) {
    const json::Value list = replies(lines).back()["ok"];
    for (const auto& r : list) {
      if (r["id"] == id) return r;
    }
    ADD_FAILURE() << "no row " << id;
    return json::Value::object();
  }
  static std::vector<json::Value> of_task(const std::vector<json::Value>& events, const std::string& id) {
    std::vector<json::Value> out;
    for (const auto& e : events) {
      if (e["taskId"] == id) out.push_back(e);
    }
    return out;
  }
};

TEST_F(WorkspaceIndexTaskTest, AWholeWorkspaceIndexRunsToCompletedWithEventsAndRows) {
  ASSERT_TRUE(make_video(root / "a.mp4"));
  ASSERT_TRUE(make_video(root / "sub" / "b.mov"));
  ASSERT_TRUE(make_wav(root / "voice.wav"));
  auto lines = run_tasks(enqueue_index(nullptr) + wait_done("1"));
  auto a = replies(lines);
  EXPECT_EQ(json::to_string(a[1]), R"({"ok":"1"})");
  EXPECT_EQ(json::to_string(a[2]), R"({"status":"completed","waited":"1"})");

  const json::Value r = row(lines, "1");
  EXPECT_EQ(r["taskType"], "workspace_index");
  EXPECT_EQ(r["engineName"], "workspace-indexer");
  EXPECT_EQ(r["projectSpaceId"], 1);
  EXPECT_EQ(r["parametersJson"], R"({"workspaceId":1,"relativePath":null,"lightweight":false})");
  EXPECT_EQ(r["resultJson"], R"({"failedCount":0,"indexedCount":2,"relativePath":null,"workspaceId":1})");
  EXPECT_EQ(r["progress"], 1.0);

  auto updated = events(lines, "task-execution-updated");
  auto progress = events(lines, "workspace-index-progress");
  ASSERT_FALSE(updated.empty());
  EXPECT_EQ(updated.size(), progress.size());
  for (const auto& u : updated) {
    EXPECT_EQ(u["taskId"], "1");
    EXPECT_EQ(u["status"], "running");
  }
  EXPECT_EQ(updated.back()["progress"], 1.0);
  EXPECT_EQ(progress.front()["phase"], "started");
  EXPECT_EQ(progress.back()["phase"], "completed");
  // The emitted text: the index event's members in the record's order, and
  // every index event right before the task update it causes.
  std::size_t first = raw.size();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i].find(R"("event":"workspace-index-progress")") == std::string::npos) continue;
    if (first == raw.size()) first = i;
    ASSERT_LT(i + 1, raw.size());
    EXPECT_EQ(raw[i + 1].rfind(R"({"event":"task-execution-updated","payload":{"taskId":"1","progress":)", 0), 0u)
        << raw[i + 1];
  }
  ASSERT_LT(first, raw.size());
  const std::string& started = raw[first];
  EXPECT_EQ(started.rfind(R"({"event":"workspace-index-progress","payload":{"workspaceId":1,"phase":"started",)"
                          R"("discoveredCount":2,"indexedCount":0,"failedCount":0,"totalSteps":)",
                          0),
            0u)
      << started;
  EXPECT_NE(started.find(R"(,"completedSteps":0,"progressPercent":0,"currentFilePath":null,"currentMediaType":null,)"
                         R"("currentStepLabel":"Preparing media files","message":null}})"),
            std::string::npos)
      << started;
  auto completed = events(lines, "task-execution-completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(
      json::to_string(completed[0]),
      R"({"mediaFilePath":null,"outcome":null,"relativePath":null,"taskId":"1","taskType":"workspace_index","workspaceId":1})");
  EXPECT_TRUE(events(lines, "task-execution-failed").empty());

  // The videos are in the content database, completely indexed; audio is
  // not taken by a workspace run.
  EXPECT_NE(media_id("a.mp4"), 0);
  EXPECT_NE(media_id("sub/b.mov"), 0);
  EXPECT_EQ(media_id("voice.wav"), 0);
  auto pool = content();
  EXPECT_EQ(scalar(pool,
                   "SELECT COUNT(*) FROM media_file_metadata WHERE metadata_key = 'index_status' AND "
                   "metadata_value = 'completed'"),
            "2");
  pool.close();
}

TEST_F(WorkspaceIndexTaskTest, LightweightAndTargetOutcomesMatchTheirRows) {
  ASSERT_TRUE(make_wav(root / "voice.wav"));
  ASSERT_TRUE(make_video(base / "outside" / "x.mp4"));
  testkit::write_file(root / "notes.txt", "n");
  auto lines = run_tasks(enqueue_index("voice.wav", true) + wait_done("1") +  //
                         enqueue_index("notes.txt", true) + wait_done("2") +  //
                         enqueue_index(nullptr, true) + wait_done("3") +      //
                         enqueue_index("nope.mp4") + wait_done("4") +         //
                         enqueue_index("../outside") + wait_done("5") +       //
                         enqueue_index("") + wait_done("6"));
  const json::Value light = row(lines, "1");
  EXPECT_EQ(light["status"], "completed");
  EXPECT_EQ(light["resultJson"], R"({"failedCount":0,"indexedCount":1,"relativePath":"voice.wav","workspaceId":1})");
  std::vector<double> fractions;
  for (const auto& u : of_task(events(lines, "task-execution-updated"), "1")) fractions.push_back(u["progress"]);
  EXPECT_EQ(fractions, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  std::vector<std::string> labels;
  for (const auto& e : events(lines, "workspace-index-progress")) {
    if (e["phase"] == "lightweight_indexing" && e["currentFilePath"] == (root / "voice.wav").string()) {
      labels.push_back(e["currentStepLabel"]);
    }
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"probe_media", "prepare_audio", "generate_waveform", "persist_media_index"}));

  // A file that fails fails the task with its own message, never a
  // "completed" task with the failure in its counts.
  const json::Value unsupported = row(lines, "2");
  EXPECT_EQ(unsupported["status"], "failed");
  EXPECT_TRUE(unsupported["resultJson"].is_null());
  EXPECT_NE(unsupported["errorMessage"].get<std::string>().find("notes.txt"), std::string::npos)
      << unsupported["errorMessage"];
  EXPECT_EQ(of_task(events(lines, "task-execution-failed"), "2").size(), 1u);

  // Failures before the work starts: no event of the task at all.
  const json::Value no_path = row(lines, "3");
  EXPECT_EQ(no_path["status"], "failed");
  EXPECT_EQ(no_path["errorMessage"], "A lightweight index task requires a media file path");
  EXPECT_TRUE(of_task(events(lines, "task-execution-updated"), "3").empty());
  EXPECT_TRUE(of_task(events(lines, "task-execution-failed"), "3").empty());

  const json::Value missing = row(lines, "4");
  EXPECT_EQ(missing["status"], "failed");
  EXPECT_EQ(missing["errorMessage"],
            "Failed to inspect workspace index target " + (root / "nope.mp4").string() + ": No such file or directory");
  auto failed4 = of_task(events(lines, "task-execution-failed"), "4");
  ASSERT_EQ(failed4.size(), 1u);
  EXPECT_EQ(failed4[0]["errorMessage"], missing["errorMessage"]);

  const json::Value outside = row(lines, "5");
  EXPECT_EQ(outside["status"], "failed");
  EXPECT_EQ(outside["errorMessage"], "Media file is outside the workspace root: " + (base / "outside").string());
  EXPECT_EQ(of_task(events(lines, "task-execution-failed"), "5").size(), 1u);

  // The empty path names the root: a folder run over the whole workspace.
  const json::Value whole = row(lines, "6");
  EXPECT_EQ(whole["status"], "completed");
  EXPECT_EQ(whole["resultJson"], R"({"failedCount":0,"indexedCount":0,"relativePath":"","workspaceId":1})");
}

// Status matrix while the real handler runs: a pause of the running index
// does not stop it; a pending one pauses and resumes; an abort stops the
// folder run at its next report. The pause waits for the first task's first
// progress report: a task is "running" a moment before its handler looks at
// the pause flag, and a pause in that moment pauses it before its work.
TEST_F(WorkspaceIndexTaskTest, PauseResumeAndAbortWhileTheIndexRuns) {
  ASSERT_TRUE(make_video(root / "a.mp4", 3.0));
  ASSERT_TRUE(make_video(root / "b" / "b.mp4"));
  ASSERT_TRUE(make_video(root / "c" / "c1.mp4", 3.0));
  ASSERT_TRUE(make_video(root / "c" / "c2.mp4", 3.0));
  const json::Value one = {{"taskId", "1"}};
  const json::Value two = {{"taskId", "2"}};
  const json::Value three = {{"taskId", "3"}};
  const std::string first_report =
      json::to_string(json::Value{{"wait", {{"event", "task-execution-updated"}, {"count", 1}}}}) + "\n";
  auto lines = run_tasks(enqueue_index("a.mp4") + enqueue_index("b") + first_report +
                         request("pause_task_execution", one) + request("pause_task_execution", two) + wait_done("1") +
                         request("resume_task_execution", two) + wait_done("2") + enqueue_index("c") +
                         wait_task("3", {"running"}) + request("abort_task_execution", three) + wait_done("3"));
  auto a = replies(lines);
  ASSERT_EQ(a.size(), 14u);
  EXPECT_EQ(json::to_string(a[4]), R"({"ok":null})");  // pause of the running task: flag raised
  EXPECT_EQ(json::to_string(a[5]), R"({"ok":null})");  // pause of the pending one
  EXPECT_EQ(json::to_string(a[6]), R"({"status":"completed","waited":"1"})");
  EXPECT_EQ(json::to_string(a[7]), R"({"ok":null})");
  EXPECT_EQ(json::to_string(a[8]), R"({"status":"completed","waited":"2"})");
  EXPECT_EQ(json::to_string(a[11]), R"({"ok":null})");
  EXPECT_EQ(json::to_string(a[12]), R"({"status":"aborted","waited":"3"})");

  EXPECT_EQ(row(lines, "1")["resultJson"],
            R"({"failedCount":0,"indexedCount":1,"relativePath":"a.mp4","workspaceId":1})");
  EXPECT_EQ(row(lines, "2")["resultJson"], R"({"failedCount":0,"indexedCount":1,"relativePath":"b","workspaceId":1})");
  auto failed3 = of_task(events(lines, "task-execution-failed"), "3");
  ASSERT_EQ(failed3.size(), 1u);
  EXPECT_EQ(failed3[0]["errorMessage"], "__task_execution_aborted__");
  EXPECT_TRUE(of_task(events(lines, "task-execution-completed"), "3").empty());
  EXPECT_EQ(media_id("c/c2.mp4"), 0);  // the batch stopped before the second file
}

}  // namespace
}  // namespace brelvo::views_test
