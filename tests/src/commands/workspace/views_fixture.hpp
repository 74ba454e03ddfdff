// A workspace folder with media made by ffmpeg, registered through
// brelvo-invoke, and helpers to run requests and to write fixture rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "models/db/pool.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::testkit {
class InvokeSession;
}

namespace brelvo::views_test {

// A `seconds` long 64x48 test pattern with a 440 Hz tone (H.264 and AAC).
bool make_video(const std::filesystem::path& out, double seconds = 1.0);
bool make_wav(const std::filesystem::path& out, double seconds = 1.0);

// `{"cmd":..,"args":..}` and a newline.
std::string request(const std::string& cmd, const json::Value& args);
// One request's answer line from a running harness, parsed (null, with a
// test failure, when there is none).
json::Value ask_session(testkit::InvokeSession& session, const std::string& line);
// A media export's request: 0.1 s to 0.6 s of `source` kept, into `output`.
json::Value media_export_request(const std::filesystem::path& source, const std::filesystem::path& output,
                                 const std::string& format = "wav");

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs the requests (the workspace is opened first, as id 1) and returns
  // every output line parsed, the "workspace-tree-changed" events left out.
  std::vector<json::Value> run(const std::string& requests, bool deterministic_analysis = false);
  // The answers ({"ok"} / {"error"}) of those lines, in order.
  static std::vector<json::Value> answers(const std::vector<json::Value>& lines);
  static std::vector<json::Value> events(const std::vector<json::Value>& lines, const std::string& name);

  std::filesystem::path content_db() const;
  std::filesystem::path vector_db() const;
  db::Pool content() const;
  db::Pool vectors() const;
  void exec(const db::Pool& pool, const std::string& sql) const;
  std::string scalar(const db::Pool& pool, const std::string& sql) const;
  // The media file id of a workspace-relative path (after an index).
  std::int64_t media_id(const std::string& relative_path) const;

  // Lightweight-indexes the files in one run.
  void lightweight_index(const std::vector<std::string>& relative_paths);
  // The index settings with video understanding and speaker emotions off,
  // so a full index needs only the speech spans and the scene vectors.
  static std::string quiet_settings();
  // The arguments naming a file of workspace 1.
  static json::Value at(const std::string& path);

  // Variables every run adds to the harness's clean environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  testkit::TempDir tmp;
  // The raw text of the lines `run` returned last, in the same order (the
  // parsed values sort their keys; member order shows only here).
  std::vector<std::string> raw;
  std::filesystem::path base;
  std::filesystem::path root;
  std::filesystem::path data;
};

}  // namespace brelvo::views_test
