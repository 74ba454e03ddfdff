// Media files the inspector loops on, through brelvo-invoke: a sample table
// whose entry count is absurd keeps the inspector busy for many minutes, so
// the probe runs in a child with a time limit. A duration lookup and an
// index give up on such a file with a clear error and the next file is
// probed at once; an aborted index task stops its probe, and the task
// queued after it runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "task_requests.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

// Writes `value` big-endian at `at`.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

// A short video whose first "stts" box claims 0xFFFFFFF0 entries (the box
// holds one): the inspector walks them all.
bool make_absurd_sample_table(const fs::path& out) {
  if (!make_video(out)) return false;
  std::string bytes = testkit::read_file(out);
  const std::size_t at = bytes.find("stts");
  if (at == std::string::npos || at + 12 > bytes.size()) return false;
  put_u32(bytes, at + 8, 0xFFFFFFF0u);  // after the type: version and flags, then the entry count
  testkit::write_file(out, bytes);
  return true;
}

json::Value duration_args(const fs::path& path) { return {{"workspaceId", 1}, {"mediaFilePath", path.string()}}; }

class MediaProbeBoundTest : public ViewsTest {};

// The time limit is configuration; the test gives the probe a short one and
// checks that the answers come (a generous bound: the harness's own waits).
TEST_F(MediaProbeBoundTest, ADurationLookupAndAnIndexGiveUpOnTheFileAndTheNextFileOpens) {
  ASSERT_TRUE(make_absurd_sample_table(root / "absurd.mp4"));
  ASSERT_TRUE(make_absurd_sample_table(root / "absurd.mov"));
  ASSERT_TRUE(make_video(root / "good.mp4"));
  extra_env.emplace_back("BRELVO_MEDIA_PROBE_SECONDS", "3");
  const std::string lookups = request("get_workspace_media_duration_seconds", duration_args(root / "absurd.mp4")) +
                              request("get_workspace_media_duration_seconds", duration_args(root / "absurd.mov")) +
                              request("get_workspace_media_duration_seconds", duration_args(root / "good.mp4"));
  auto lines = run(lookups +
                   request("enqueue_workspace_index_task",
                           {{"workspaceId", 1}, {"relativePath", "absurd.mp4"}, {"lightweight", true}}) +
                   wait_done("1") +
                   request("enqueue_workspace_index_task",
                           {{"workspaceId", 1}, {"relativePath", "good.mp4"}, {"lightweight", true}}) +
                   wait_done("2") + request("list_task_executions", json::Value::object()),
                   /*deterministic_analysis=*/true);
  auto a = replies(lines);
  ASSERT_EQ(a.size(), 8u) << json::to_string(json::Value(lines));
  for (int i : {0, 1}) {
    ASSERT_TRUE(a[i].contains("error")) << json::to_string(a[i]);
    const std::string e = a[i]["error"];
    EXPECT_NE(e.find("Gave up inspecting media file"), std::string::npos) << e;
    EXPECT_NE(e.find("it took longer than 3 s"), std::string::npos) << e;
  }
  ASSERT_TRUE(a[2].contains("ok")) << json::to_string(a[2]);
  EXPECT_NEAR(a[2]["ok"].get<double>(), 1.0, 0.1);
  EXPECT_EQ(json::to_string(a[4]), R"({"status":"failed","waited":"1"})");
  EXPECT_EQ(json::to_string(a[6]), R"({"status":"completed","waited":"2"})");
  for (const auto& row : a[7]["ok"]) {
    if (row["id"] != "1") continue;
    const std::string e = row["errorMessage"];
    EXPECT_NE(e.find("Gave up inspecting media file"), std::string::npos) << e;
  }
}

// A file given up on, asked about again by lookups and an index in the same
// process: each answers the same clear error (that no child probes it
// again, and that a changed file is probed again, the probe's own suite
// counts).
TEST_F(MediaProbeBoundTest, AFileGivenUpOnAnswersTheSameErrorToEveryLaterOperation) {
  ASSERT_TRUE(make_absurd_sample_table(root / "absurd.mp4"));
  extra_env.emplace_back("BRELVO_MEDIA_PROBE_SECONDS", "3");
  const std::string lookup = request("get_workspace_media_duration_seconds", duration_args(root / "absurd.mp4"));
  auto lines = run(lookup + lookup + lookup +
                       request("enqueue_workspace_index_task",
                               {{"workspaceId", 1}, {"relativePath", "absurd.mp4"}, {"lightweight", true}}) +
                       wait_done("1"),
                   /*deterministic_analysis=*/true);
  auto a = replies(lines);
  ASSERT_EQ(a.size(), 5u) << json::to_string(json::Value(lines));
  for (int i : {0, 1, 2}) {
    ASSERT_TRUE(a[i].contains("error")) << json::to_string(a[i]);
    EXPECT_EQ(a[i]["error"], a[0]["error"]);
  }
  EXPECT_NE(a[0]["error"].get<std::string>().find("Gave up inspecting media file"), std::string::npos);
  EXPECT_EQ(json::to_string(a[4]), R"({"status":"failed","waited":"1"})");
}

// A time limit far beyond the test's waits: only the abort can end the probe.
TEST_F(MediaProbeBoundTest, AnAbortedIndexStopsItsProbeAndTheNextTaskRuns) {
  ASSERT_TRUE(make_absurd_sample_table(root / "absurd.mp4"));
  ASSERT_TRUE(make_wav(root / "voice.wav"));
  extra_env.emplace_back("BRELVO_MEDIA_PROBE_SECONDS", "86400");
  auto lines = run(request("enqueue_workspace_index_task",
                           {{"workspaceId", 1}, {"relativePath", "absurd.mp4"}, {"lightweight", true}}) +
                   wait_task("1", {"running"}) + request("abort_task_execution", {{"taskId", "1"}}) +
                   wait_done("1") +
                   request("enqueue_workspace_index_task",
                           {{"workspaceId", 1}, {"relativePath", "voice.wav"}, {"lightweight", true}}) +
                   wait_done("2"),
                   /*deterministic_analysis=*/true);
  auto a = replies(lines);
  ASSERT_EQ(a.size(), 6u) << json::to_string(json::Value(lines));
  EXPECT_EQ(json::to_string(a[3]), R"({"status":"aborted","waited":"1"})");
  EXPECT_EQ(json::to_string(a[5]), R"({"status":"completed","waited":"2"})");
}

}  // namespace
}  // namespace brelvo::views_test
