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
