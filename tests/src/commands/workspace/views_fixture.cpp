/*
 * Builds the world the view tests run in: generated media, a workspace folder, and harness runs
 * that take request lines in and give parsed output lines back. SetUp lays out the folders; run
 * then opens the workspace, sends the requests and leaves its lines for answers and events to sort
 * by kind. The database helpers read or write the files under the workspace's .brelvo folder
 * directly, beside the harness. Most failures are recorded without stopping the test, so callers
 * get an empty or null value and go on.
 */
#include "views_fixture.hpp"

#include <fmt/format.h>

#include "models/db/database.hpp"
#include "models/db/vec_db.hpp"
#include "testkit/shared_media.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"

namespace fs = std::filesystem;

namespace brelvo::views_test {

// Made once for the whole suite and copied to each path that asks: each test
// runs in a process of its own, and each ffmpeg start costs seconds on a
// loaded machine.
bool make_video(const fs::path& out, double seconds) {
  return testkit::copy_shared_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                                     "sine=frequency=440", "-t", fmt::format("{}", seconds), "-c:v", "libx264",
                                     "-pix_fmt", "yuv420p", "-c:a", "aac"},
                                    out);
}

bool make_wav(const fs::path& out, double seconds) {
  return testkit::copy_shared_media(
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", fmt::format("{}", seconds)}, out);
}

// The closing newline lets callers join requests by plain concatenation, as run does when it puts
// open_workspace in front.
std::string request(const std::string& cmd, const json::Value& args) {
  json::Value r = json::Value::object();
  r["cmd"] = cmd;
  r["args"] = args;
  return json::to_string(r) + "\n";
}

json::Value media_export_request(const fs::path& source, const fs::path& output, const std::string& format) {
  return {{"mediaFilePath", source.string()},
          {"outputFilePath", output.string()},
          {"mode", "highlight"},
          {"segments", json::Value::array({{{"start", "0.1"}, {"end", "0.6"}}})},
          {"resolution", nullptr},
          {"bitrate", nullptr},
          {"format", format}};
}

// The checks here don't stop the test, since a gtest ASSERT can't be used in a function that
// returns a value; the caller gets null and carries on.
json::Value ask_session(testkit::InvokeSession& session, const std::string& line) {
  auto answer = session.ask(line);
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return json::Value();
  auto parsed = json::parse(*answer);
  EXPECT_TRUE(parsed) << *answer;
  return parsed ? *parsed : json::Value();
}

void ViewsTest::SetUp() {
  // canonical resolves symbolic links and needs an existing path, so it is applied to the
  // temporary folder before the subfolders are named from it.
  base = fs::canonical(tmp.path());
  root = base / "ws";
  data = base / "data";
  fs::create_directories(root);
}

std::vector<json::Value> ViewsTest::run(const std::string& requests, bool deterministic_analysis) {
  // A copy, so that the analysis variable added for this run doesn't stay in extra_env for the
  // next one.
  std::vector<std::pair<std::string, std::string>> env = extra_env;
  if (deterministic_analysis) env.emplace_back("BRELVO_INVOKE_ANALYSIS", "deterministic");
  const std::string all = request("open_workspace", {{"localPath", root.string()}}) + requests;
  auto r = testkit::run_brelvo_invoke(data, all, env);
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  std::vector<json::Value> out;
  raw.clear();
  bool opened = false;
  for (const std::string& line : r->lines) {
    if (line.empty()) continue;
    auto v = json::parse(line);
    EXPECT_TRUE(v) << line;
    if (!v) continue;
    if (v->contains("event") && (*v)["event"] == "workspace-tree-changed") continue;
    // Only the first answer belongs to open_workspace and is dropped. An event that comes before
    // it is kept: event, ok, ok gives the event and the second ok.
    if (!opened && (v->contains("ok") || v->contains("error"))) {
      opened = true;  // the answer of open_workspace
      EXPECT_TRUE(v->contains("ok")) << line;
      continue;
    }
    out.push_back(std::move(*v));
    // Pushed together with out, so raw[i] is the text of the i-th value returned.
    raw.push_back(line);
  }
  return out;
}

std::vector<json::Value> ViewsTest::answers(const std::vector<json::Value>& lines) {
  std::vector<json::Value> out;
  for (const auto& l : lines) {
    if (l.contains("ok") || l.contains("error")) out.push_back(l);
  }
  return out;
}

std::vector<json::Value> ViewsTest::events(const std::vector<json::Value>& lines, const std::string& name) {
  std::vector<json::Value> out;
  for (const auto& l : lines) {
    if (l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
  }
  return out;
}

fs::path ViewsTest::content_db() const { return root / ".brelvo" / "db.sqlite"; }
fs::path ViewsTest::vector_db() const { return root / ".brelvo" / "vec.sqlite"; }

db::Pool ViewsTest::content() const {
  auto p = db::open_content_database(content_db());
  EXPECT_TRUE(p) << p.error();
  return std::move(*p);
}

db::Pool ViewsTest::vectors() const {
  auto p = vec_db::open_vector_database(vector_db());
  EXPECT_TRUE(p) << p.error();
  return std::move(*p);
}

// A failed ASSERT leaves only this helper; the calling test goes on unless it checks for fatal
// failures itself.
void ViewsTest::exec(const db::Pool& pool, const std::string& sql) const {
  auto c = pool.acquire();
  ASSERT_TRUE(c) << c.error();
  auto r = (*c)->execute(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error();
}

// Gives an empty string when no connection can be had, and "<null>" when the query fails or yields
// no value.
std::string ViewsTest::scalar(const db::Pool& pool, const std::string& sql) const {
  auto c = pool.acquire();
  EXPECT_TRUE(c) << c.error();
  if (!c) return {};
  auto v = (*c)->query_optional<std::string>(sql);
  EXPECT_TRUE(v) << sql << ": " << v.error();
  return v && *v ? **v : std::string("<null>");
}

std::int64_t ViewsTest::media_id(const std::string& relative_path) const {
  auto pool = content();
  const std::string id = scalar(
      pool,
      "SELECT media_file_id FROM media_file_metadata WHERE metadata_key = 'relative_path' AND metadata_value = '" +
          relative_path + "'");
  pool.close();
  // 0 stands for a path without a matching metadata row.
  return id == "<null>" ? 0 : std::stoll(id);
}

std::string ViewsTest::quiet_settings() {
  return request("set_config_value",
                 {{"key", "settings.indexing"},
                  {"value", {{"autoVideoUnderstanding", false}, {"autoRecognizeSpeakerEmotions", false}}}});
}

json::Value ViewsTest::at(const std::string& path) { return {{"workspaceId", 1}, {"relativePath", path}}; }

// One request gives one answer here, as run has already taken out that of open_workspace. An ok
// alone isn't enough: files that failed are counted inside it.
void ViewsTest::lightweight_index(const std::vector<std::string>& relative_paths) {
  auto lines = answers(
      run(request("create_workspace_lightweight_indexes", {{"workspaceId", 1}, {"relativePaths", relative_paths}})));
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].contains("ok")) << json::to_string(lines[0]);
  ASSERT_EQ(lines[0]["ok"]["failedCount"], 0) << json::to_string(lines[0]);
}

}  // namespace brelvo::views_test
