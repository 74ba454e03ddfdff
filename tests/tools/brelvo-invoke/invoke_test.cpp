#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "invoke_client.hpp"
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
  auto again = run_brelvo_invoke(data, "{\"cmd\": \"get_config_value\", \"args\": {\"key\": \"settings.indexing\"}}\n", {});
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_EQ(again->lines.size(), 1u);
  EXPECT_EQ(again->lines[0], "{\"ok\":{\"faces\":true,\"shots\":false}}");
}

TEST(BrelvoInvoke, RefusesToStartWithoutADataFolder) {
  auto out = process::run_capture({BRELVO_INVOKE_PATH}, {}, "");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status.code, 2);
  EXPECT_NE(out->stderr_text.find("usage: brelvo-invoke --data-dir DIR"), std::string::npos);
}

}  // namespace
}  // namespace brelvo::testkit
