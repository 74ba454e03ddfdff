#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "invoke_client.hpp"
#include "models/db/sqlite.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::testkit {
namespace {

const std::filesystem::path kRequests = BRELVO_INVOKE_REQUESTS_DIR;

TEST(BrelvoInvoke, EnvironmentCommandsEndToEnd) {
  TempDir tmp;
  std::filesystem::path data = tmp / "fresh/data";
  auto run = run_brelvo_invoke(data, read_file(kRequests / "env.jsonl"), {{"PUBLIC_TEST_FLAG", "on"}});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
  EXPECT_TRUE(std::filesystem::is_directory(data));
  std::vector<std::string> want = read_lines(kRequests / "env.expected.jsonl");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(run->lines, want);
}

TEST(BrelvoInvoke, ConfigStoreCommandsEndToEnd) {
  TempDir tmp;
  std::filesystem::path data = tmp / "data";
  auto run = run_brelvo_invoke(data, read_file(kRequests / "config_store.jsonl"), {});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
  EXPECT_EQ(run->lines, read_lines(kRequests / "config_store.expected.jsonl"));
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "config.store.json"));

  // A second process sees what the first one stored.
  auto again =
      run_brelvo_invoke(data, "{\"cmd\": \"get_config_value\", \"args\": {\"key\": \"settings.indexing\"}}\n", {});
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_EQ(again->lines.size(), 1u);
  EXPECT_EQ(again->lines[0], "{\"ok\":{\"faces\":true,\"shots\":false}}");
}

TEST(BrelvoInvoke, TaskCommandsEndToEnd) {
  TempDir tmp;
  std::filesystem::path data = tmp / "data";
  auto first = run_brelvo_invoke(data, "{\"cmd\": \"list_task_executions\"}\n", {});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->lines, std::vector<std::string>{"{\"ok\":[]}"}) << first->stderr_text;

  // A paused execution left by an earlier run of the application.
  {
    auto conn = db::Connection::open(data / "db.sqlite");
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto inserted = conn->execute(
        "INSERT INTO task_executions (task_type, status, engine_name, parameters_json, progress, created_at, "
        "updated_at) VALUES (?, 'paused', ?, ?, 0.25, 1700000000, 1700000000)",
        "workspace_index", "workspace-indexer", "{\"workspaceId\":1}");
    ASSERT_TRUE(inserted.ok()) << inserted.error();
  }

  auto run = run_brelvo_invoke(data, read_file(kRequests / "tasks.jsonl"), {});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
  EXPECT_EQ(run->lines, read_lines(kRequests / "tasks.expected.jsonl"));
}

TEST(BrelvoInvoke, RefusesToStartWithoutADataFolder) {
  auto out = process::run_capture({BRELVO_INVOKE_PATH}, {}, "");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status.code, 2);
  EXPECT_NE(out->stderr_text.find("usage: brelvo-invoke --data-dir DIR"), std::string::npos);
}

// Under a file-size limit (`ulimit -f`) a save that would pass it fails as
// on a full disk: the command answers its error, the harness keeps serving,
// and the stored data stays as it was.
TEST(BrelvoInvoke, AFileSizeLimitFailsTheSaveAndKeepsWhatWasStored) {
  TempDir tmp;
  const std::filesystem::path data = tmp / "data";
  const std::filesystem::path root = tmp / "ws";
  std::filesystem::create_directories(root);
  auto first = run_brelvo_invoke(
      data, "{\"cmd\":\"open_workspace\",\"args\":{\"localPath\":\"" + root.string() +
                "\"}}\n{\"cmd\":\"create_workspace_speaker\",\"args\":{\"workspaceId\":1,\"displayName\":\"Anna\"}}\n");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->lines.size(), 2u) << first->stderr_text;
  ASSERT_TRUE(first->lines[1].starts_with("{\"ok\":")) << first->lines[1];

  const std::string requests =
      "{\"cmd\":\"create_workspace_speaker\",\"args\":{\"workspaceId\":1,\"displayName\":\"Bob\"}}\n"
      "{\"cmd\":\"rename_workspace_speaker\",\"args\":{\"workspaceId\":1,\"speakerId\":1,\"nextName\":\"Carla\"}}\n"
      "{\"cmd\":\"list_workspace_speakers\",\"args\":{\"workspaceId\":1}}\n";
  // One block: every write of a database page passes the limit. The
  // environment is as empty as the harness's other runs have it.
  process::Options options;
  options.clear_env = true;
  auto limited = process::run_capture(
      {"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" --data-dir \"$1\"", BRELVO_INVOKE_PATH, data.string()}, options,
      requests);
  ASSERT_TRUE(limited.ok()) << limited.error();
  EXPECT_EQ(limited->status.code, 0) << limited->status.text() << "\n" << limited->stderr_text;
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; at < limited->stdout_text.size(); at = nl + 1) {
    nl = limited->stdout_text.find('\n', at);
    if (nl == std::string::npos) nl = limited->stdout_text.size();
    if (nl > at) lines.push_back(limited->stdout_text.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 3u) << limited->stdout_text << limited->stderr_text;
  EXPECT_TRUE(lines[0].starts_with("{\"error\":")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("{\"error\":")) << lines[1];
  EXPECT_EQ(lines[2], "{\"ok\":[{\"id\":1,\"displayName\":\"Anna\",\"segmentCount\":0}]}");

  // Without the limit the same saves go through on what was kept.
  auto again = run_brelvo_invoke(data, requests);
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_EQ(again->lines.size(), 3u) << again->stderr_text;
  EXPECT_EQ(again->lines[2],
            "{\"ok\":[{\"id\":2,\"displayName\":\"Bob\",\"segmentCount\":0},"
            "{\"id\":1,\"displayName\":\"Carla\",\"segmentCount\":0}]}");
}

}  // namespace
}  // namespace brelvo::testkit

namespace brelvo::testkit {
namespace {

// Without a desktop the quick pane is "not found" and no shortcut can be
// registered; the authentication callback slot starts empty.
TEST(BrelvoInvoke, DesktopCommandsWithoutADesktop) {
  TempDir tmp;
  auto run = run_brelvo_invoke(tmp / "data", read_file(kRequests / "desktop.jsonl"), {});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
  std::vector<std::string> want = read_lines(kRequests / "desktop.expected.jsonl");
  ASSERT_EQ(run->lines.size(), want.size() + 1) << run->stderr_text;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(run->lines[i], want[i]);
  EXPECT_TRUE(
      run->lines.back().starts_with("{\"error\":\"invalid args `shortcut` for command `update_quick_pane_shortcut`"))
      << run->lines.back();
}

}  // namespace
}  // namespace brelvo::testkit
