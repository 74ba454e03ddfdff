// The product road through brelvo-invoke with only the parts the desktop
// set-up lends: a workspace, the synthetic models (Qwen3-ASR, wav2vec2,
// FireRed VAD, WeSpeaker) written into the data folder's "models", espeak-ng
// speech in ffmpeg-made clips, and the readers of the answers and the
// databases.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/process.hpp"
#include "models/db/database.hpp"
#include "models/db/vec_db.hpp"
#include "speech_fixture.hpp"
#include "testkit/testkit.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"
#include "worker_fixture.hpp"

namespace road_test {
namespace fs = std::filesystem;
namespace json = brelvo::json;

inline std::string request(const std::string& cmd, const json::Value& args) {
  json::Value r = json::Value::object();
  r["cmd"] = cmd;
  r["args"] = args;
  return json::to_string(r) + "\n";
}

inline std::string wait_done(const std::string& id) {
  json::Value w = json::Value::object();
  w["wait"] = {{"taskId", id}, {"status", {"completed", "failed", "aborted", "paused"}}};
  return json::to_string(w) + "\n";
}

inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

class ProductRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    root = base / "ws";
    data = base / "data";
    models = data / "models";
    temp = base / "tmp";
    for (const auto& d : {root, models, temp}) fs::create_directories(d);
    const auto& m = worker_test::models();
    ASSERT_FALSE(m.asr.empty());
    fs::copy_file(m.asr, models / "qwen3-asr-0.6b-q8_0.gguf");
    fs::copy_file(m.alignment, models / m.alignment.filename());
    fs::copy_file(m.vad, models / "firered-vad.gguf");
    brelvo::speakers_test::write_wespeaker_model(models);
  }

  // espeak-ng speech (`texts`, a second of silence around each) with
  // `tail_s` more at the end, as `clip` (MP4 with a picture and AAC, or MP3).
  void make_clip(const fs::path& clip, double tail_s = 0.0,
                 const std::vector<std::string>& texts = {"hello world", "good morning"}) {
    auto speech = worker_test::speech_parts(texts, 1.0, base);
    ASSERT_FALSE(speech.samples.empty()) << "espeak-ng failed";
    const fs::path wav = base / (clip.filename().string() + ".wav");
    ASSERT_TRUE(worker_test::write_wav(wav, speech.samples));
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-v", "error", "-y"};
    const bool video = clip.extension() == ".mp4";
    if (video) argv.insert(argv.end(), {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=10"});
    argv.insert(argv.end(), {"-i", wav.string(), "-shortest"});
    if (tail_s > 0) argv.insert(argv.end(), {"-af", fmt::format("apad=pad_dur={}", tail_s)});
    if (video) argv.insert(argv.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    if (!video) argv.insert(argv.end(), {"-c:a", "libmp3lame"});
    argv.push_back(clip.string());
    auto out = brelvo::process::run_capture(argv);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error());
  }

  // The child's environment: a private TMPDIR and nothing that points at a
  // model (the models are found in the data folder's "models"), and what a
  // test adds in `extra_env` (a service's address, say).
  std::vector<std::pair<std::string, std::string>> env() const {
    std::vector<std::pair<std::string, std::string>> out{{"TMPDIR", temp.string()}};
    out.insert(out.end(), extra_env.begin(), extra_env.end());
    return out;
  }
  std::vector<std::pair<std::string, std::string>> extra_env;

  std::vector<json::Value> run(const std::string& requests) {
    const std::string all = request("open_workspace", {{"localPath", root.string()}}) +
                            request("set_config_value", {{"key", "settings.indexing"}, {"value", indexing}}) + requests;
    auto r = brelvo::testkit::run_brelvo_invoke(data, all, env());
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    last_stderr = r->stderr_text;
    std::vector<json::Value> out;
    for (const std::string& line : r->lines) {
      auto v = json::parse(line);
      if (!v || (v->contains("event") && (*v)["event"] == "workspace-tree-changed")) continue;
      out.push_back(std::move(*v));
    }
    return out;
  }

  static std::vector<json::Value> events(const std::vector<json::Value>& lines, const std::string& name) {
    std::vector<json::Value> out;
    for (const auto& l : lines) {
      if (l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
    }
    return out;
  }
  // The task row of `id` in the final "list_task_executions" answer.
  static json::Value task_row(const std::vector<json::Value>& lines, const std::string& id) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (!it->contains("ok") || !(*it)["ok"].is_array()) continue;
      for (const auto& row : (*it)["ok"]) {
        if (row.contains("taskType") && row["id"] == id) return row;
      }
    }
    ADD_FAILURE() << "no task row " << id;
    return json::Value::object();
  }

  std::string content_scalar(const std::string& sql) {
    return scalar(brelvo::db::open_content_database(root / ".brelvo" / "db.sqlite"), sql);
  }
  std::string vector_scalar(const std::string& sql) {
    return scalar(brelvo::vec_db::open_vector_database(root / ".brelvo" / "vec.sqlite"), sql);
  }
  // The first column of the first row of `sql` as text, the pool closed after.
  template <class Pool>
  static std::string scalar(Pool pool, const std::string& sql) {
    EXPECT_TRUE(pool) << pool.error();
    if (!pool) return {};
    std::string out;
    {
      auto c = pool->acquire();
      auto v = (*c)->template query_optional<std::string>(sql);
      EXPECT_TRUE(v) << sql << ": " << v.error();
      if (v && *v) out = **v;
    }
    pool->close();
    return out;
  }

  static std::string index_task(const std::string& relative) {
    return request("enqueue_workspace_index_task",
                   {{"workspaceId", 1}, {"relativePath", relative}, {"lightweight", false}});
  }
  std::string transcription_task(const fs::path& clip, bool replace = false) const {
    return request("enqueue_local_transcription_task", {{"workspaceId", 1},
                                                        {"mediaFilePath", clip.string()},
                                                        {"replaceExisting", replace},
                                                        {"runPostTranscriptionAudioAnalysis", true}});
  }
  static std::string list_tasks() { return request("list_task_executions", json::Value::object()); }

  // The last transcript record among the answers, or null.
  static const json::Value* last_transcript(const std::vector<json::Value>& lines) {
    const json::Value* record = nullptr;
    for (const auto& l : lines) {
      if (l.contains("ok") && l["ok"].is_object() && l["ok"].contains("segments")) record = &l["ok"];
    }
    return record;
  }

  // The stored transcript of `clip` through the front end's read command.
  void expect_transcript_with_words_and_speakers(const std::vector<json::Value>& lines) {
    const json::Value* record = last_transcript(lines);
    ASSERT_NE(record, nullptr);
    const json::Value& segments = (*record)["segments"];
    ASSERT_FALSE(segments.empty());
    for (const auto& s : segments) {
      EXPECT_FALSE(s["text"].get<std::string>().empty());
      ASSERT_TRUE(s["words"].is_array() && !s["words"].empty()) << json::to_string(s);
      EXPECT_TRUE(s["speakerName"].is_string()) << json::to_string(s);
    }
    EXPECT_FALSE((*record)["speakers"].empty());
  }

  brelvo::testkit::TempDir tmp;
  fs::path base, root, data, models, temp;
  // "settings.indexing" of every run: no understanding, emotions or sound
  // events unless a test asks for them.
  json::Value indexing = {
      {"autoVideoUnderstanding", false}, {"autoRecognizeSpeakerEmotions", false}, {"autoAnalyzeSoundEvents", false}};
  std::string last_stderr;
};

}  // namespace road_test
