// The product road as a user walks it, through brelvo-invoke with only the
// parts the desktop set-up lends (no fixed stand-ins): synthetic models
// written into the application's "models" folder (Qwen3-ASR, wav2vec2,
// FireRed VAD, WeSpeaker), espeak-ng speech in ffmpeg-made MP4 and MP3
// files, a full index, local transcription tasks with speakers, with and
// without a text embedding model file, and a parent killed mid-task.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/process.hpp"
#include "embed_fixture.hpp"
#include "models/db/database.hpp"
#include "models/db/vec_db.hpp"
#include "speech_fixture.hpp"
#include "testkit/testkit.hpp"
#include "tools/brelvo-invoke/invoke_client.hpp"
#include "worker_fixture.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = brelvo::json;

std::string request(const std::string& cmd, const json::Value& args) {
  json::Value r = json::Value::object();
  r["cmd"] = cmd;
  r["args"] = args;
  return json::to_string(r) + "\n";
}

std::string wait_done(const std::string& id) {
  json::Value w = json::Value::object();
  w["wait"] = {{"taskId", id}, {"status", {"completed", "failed", "aborted", "paused"}}};
  return json::to_string(w) + "\n";
}

std::vector<std::string> entries(const fs::path& dir) {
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

  // espeak-ng speech with a second of silence around it, as `clip` (MP4 with
  // a picture and AAC, or MP3).
  void make_clip(const fs::path& clip) {
    auto speech = worker_test::speech_parts({"hello world", "good morning"}, 1.0, base);
    ASSERT_FALSE(speech.samples.empty()) << "espeak-ng failed";
    const fs::path wav = base / (clip.filename().string() + ".wav");
    ASSERT_TRUE(worker_test::write_wav(wav, speech.samples));
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-v", "error", "-y"};
    const bool video = clip.extension() == ".mp4";
    if (video) argv.insert(argv.end(), {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=10"});
    argv.insert(argv.end(), {"-i", wav.string(), "-shortest"});
    if (video) argv.insert(argv.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    if (!video) argv.insert(argv.end(), {"-c:a", "libmp3lame"});
    argv.push_back(clip.string());
    auto out = brelvo::process::run_capture(argv);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error());
  }

  // The child's environment: a private TMPDIR and nothing that points at a
  // model; the models are found in the data folder's "models".
  std::vector<std::pair<std::string, std::string>> env() const { return {{"TMPDIR", temp.string()}}; }

  std::vector<json::Value> run(const std::string& requests) {
    const std::string all = request("open_workspace", {{"localPath", root.string()}}) +
                            request("set_config_value", {{"key", "settings.indexing"},
                                                         {"value",
                                                          {{"autoVideoUnderstanding", false},
                                                           {"autoRecognizeSpeakerEmotions", false},
                                                           {"autoAnalyzeSoundEvents", false}}}}) +
                            requests;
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
    auto pool = brelvo::db::open_content_database(root / ".brelvo" / "db.sqlite");
    EXPECT_TRUE(pool) << pool.error();
    if (!pool) return {};
    std::string out;
    {
      auto c = pool->acquire();
      auto v = (*c)->query_optional<std::string>(sql);
      EXPECT_TRUE(v) << sql << ": " << v.error();
      if (v && *v) out = **v;
    }
    pool->close();
    return out;
  }

  std::string vector_scalar(const std::string& sql) {
    auto pool = brelvo::vec_db::open_vector_database(root / ".brelvo" / "vec.sqlite");
    EXPECT_TRUE(pool) << pool.error();
    if (!pool) return {};
    std::string out;
    {
      auto c = pool->acquire();
      auto v = (*c)->query_optional<std::string>(sql);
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

  // The stored transcript of `clip` through the front end's read command.
  void expect_transcript_with_words_and_speakers(const std::vector<json::Value>& lines) {
    const json::Value* record = nullptr;
    for (const auto& l : lines) {
      if (l.contains("ok") && l["ok"].is_object() && l["ok"].contains("segments")) record = &l["ok"];
    }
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
  std::string last_stderr;
};

TEST_F(ProductRoad, IndexAndTranscribeVideoAndAudioWithTheLentPartsOnly) {
  const fs::path video = root / "talk.mp4";
  const fs::path audio = root / "talk.mp3";
  make_clip(video);
  make_clip(audio);

  auto lines =
      run(index_task("talk.mp4") + wait_done("1") +  //
          index_task("talk.mp3") + wait_done("2") +  //
          transcription_task(video) + wait_done("3") + transcription_task(audio) + wait_done("4") +
          request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", video.string()}}) +
          request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", audio.string()}}) + list_tasks());
  ASSERT_FALSE(lines.empty()) << last_stderr;

  // The video's index ran its VAD step with the engine's detector, then the
  // scene pass, which needs the key-frame model this model folder lacks: the
  // task says "failed" naming the file.
  const json::Value video_index = task_row(lines, "1");
  EXPECT_EQ(video_index["status"], "failed") << json::to_string(video_index);
  EXPECT_EQ(video_index["errorMessage"].get<std::string>(),
            "Failed to vectorize video " + video.string() +
                ": video embedding model not found: clip-vit-large-patch14.gguf")
      << json::to_string(video_index);
  const std::string video_id = content_scalar("SELECT id FROM media_files WHERE file_name = 'talk.mp4'");
  EXPECT_NE(content_scalar("SELECT COUNT(*) FROM vads WHERE video_id = " + video_id), "0");
  // The audio file has no video steps: its full index completes.
  EXPECT_EQ(task_row(lines, "2")["status"], "completed") << json::to_string(task_row(lines, "2"));
  const std::string audio_id = content_scalar("SELECT id FROM media_files WHERE file_name = 'talk.mp3'");
  EXPECT_NE(content_scalar("SELECT COUNT(*) FROM vads WHERE video_id = " + audio_id), "0");

  // No text embedding model and no audio-analysis models: those stages are
  // skipped with an event, and both transcriptions complete.
  for (const char* id : {"3", "4"}) {
    const json::Value row = task_row(lines, id);
    EXPECT_EQ(row["status"], "completed") << json::to_string(row) << "\n" << last_stderr;
  }
  auto skipped = events(lines, "transcription-stage-skipped");
  std::size_t vector_skips = 0;
  for (const auto& s : skipped) {
    if (s["stage"] == "subtitle_vectors") {
      ++vector_skips;
      EXPECT_EQ(s["message"], "Semantic search needs a text embedding model");
      EXPECT_EQ(s["modelFile"], "multilingual-e5-small-q8_0.gguf");
    }
  }
  EXPECT_EQ(vector_skips, 2u);
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcripts"), "2");
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcript_segments WHERE speaker_id IS NULL"), "0");

  std::vector<json::Value> reads;
  for (const auto& l : lines) {
    if (l.contains("ok") && l["ok"].is_object() && l["ok"].contains("segments")) reads.push_back(l);
  }
  ASSERT_EQ(reads.size(), 2u);
  for (const auto& r : reads) expect_transcript_with_words_and_speakers({r});
  // Word search needs no vectors: the search documents hold the words.
  EXPECT_EQ(vector_scalar("SELECT COUNT(*) FROM subtitle_embeddings"), "0");
  EXPECT_NE(vector_scalar("SELECT COUNT(*) FROM media_search_fts WHERE media_search_fts MATCH 'hello'"), "0");
  // Nothing temporary is left behind.
  EXPECT_EQ(entries(temp), std::vector<std::string>{});
}

TEST_F(ProductRoad, AnAudioFileIndexedLightlyIsTranscribedWithSpeakers) {
  // No derived WAV and no speech spans: the worker finds the speech with the
  // detector model the parent's search hands it, and speaker recognition
  // decodes the MP3 into a private folder of its own.
  const fs::path audio = root / "talk.mp3";
  make_clip(audio);
  auto lines =
      run(request("enqueue_workspace_index_task",
                  {{"workspaceId", 1}, {"relativePath", "talk.mp3"}, {"lightweight", true}}) +
          wait_done("1") + transcription_task(audio) + wait_done("2") +
          request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", audio.string()}}) + list_tasks());
  ASSERT_FALSE(lines.empty()) << last_stderr;
  EXPECT_EQ(task_row(lines, "1")["status"], "completed");
  const json::Value row = task_row(lines, "2");
  EXPECT_EQ(row["status"], "completed") << json::to_string(row) << "\n" << last_stderr;
  expect_transcript_with_words_and_speakers(lines);
  EXPECT_EQ(entries(temp), std::vector<std::string>{});
}

TEST_F(ProductRoad, WithATextEmbeddingModelFileTheTaskStoresSubtitleVectors) {
  const fs::path audio = root / "talk.mp3";
  make_clip(audio);
  // The real text encoder the set-up lends, on a small model of the E5
  // layout: the vector stage runs instead of being skipped.
  embed_test::Shape shape;
  shape.layers = 1;
  shape.width = 384;
  shape.heads = 12;
  shape.ff = 128;
  shape.context = 64;
  ASSERT_TRUE(embed_test::bert_model("bert", shape, GGML_TYPE_Q8_0).write(models / "multilingual-e5-small-q8_0.gguf"));
  auto lines =
      run(index_task("talk.mp3") + wait_done("1") + transcription_task(audio) + wait_done("2") +
          request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", audio.string()}}) + list_tasks());
  ASSERT_FALSE(lines.empty()) << last_stderr;
  const json::Value row = task_row(lines, "2");
  EXPECT_EQ(row["status"], "completed") << json::to_string(row) << "\n" << last_stderr;
  for (const auto& s : events(lines, "transcription-stage-skipped")) EXPECT_NE(s["stage"], "subtitle_vectors");
  expect_transcript_with_words_and_speakers(lines);
  EXPECT_EQ(vector_scalar("SELECT COUNT(*) FROM subtitle_embeddings"),
            content_scalar("SELECT COUNT(*) FROM transcript_segments"));
}

TEST_F(ProductRoad, ABrokenTextEmbeddingModelFailsTheTaskWithTheStagesMessage) {
  const fs::path audio = root / "talk.mp3";
  make_clip(audio);
  // A model file is there but cannot be read: the stage runs and fails with
  // its own message instead of being skipped.
  brelvo::testkit::write_file(models / "multilingual-e5-small-q8_0.gguf", "GGUF");
  auto lines = run(index_task("talk.mp3") + wait_done("1") + transcription_task(audio) + wait_done("2") + list_tasks());
  ASSERT_FALSE(lines.empty()) << last_stderr;
  const json::Value row = task_row(lines, "2");
  EXPECT_EQ(row["status"], "failed") << json::to_string(row);
  EXPECT_EQ(row["errorMessage"].get<std::string>().rfind("Subtitle vectorization failed: ", 0), 0u)
      << json::to_string(row);
  for (const auto& s : events(lines, "transcription-stage-skipped")) EXPECT_NE(s["stage"], "subtitle_vectors");
  // The transcript and its speakers were stored before the stage.
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcripts"), "1");
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcript_segments WHERE speaker_id IS NULL"), "0");
}

TEST_F(ProductRoad, AMissingVadModelFailsTheIndexNamingTheFileAndTheFolders) {
  fs::remove(models / "firered-vad.gguf");
  const fs::path audio = root / "talk.mp3";
  make_clip(audio);
  auto lines = run(index_task("talk.mp3") + wait_done("1") + list_tasks());
  const json::Value row = task_row(lines, "1");
  EXPECT_EQ(row["status"], "failed");
  const std::string error = row["errorMessage"];
  EXPECT_NE(error.find("Model file firered-vad.gguf was not found. Folders searched: "), std::string::npos) << error;
  EXPECT_NE(error.find(models.string()), std::string::npos) << error;
}

TEST_F(ProductRoad, ListsTheModelsTheFeaturesNeedWithWhereTheyBelong) {
  auto lines = run(request("list_required_models", json::Value::object()));
  const json::Value* list = nullptr;
  for (const auto& l : lines) {
    if (l.contains("ok") && l["ok"].is_array()) list = &l["ok"];
  }
  ASSERT_NE(list, nullptr);
  std::vector<std::string> found, missing;
  for (const auto& m : *list) {
    EXPECT_EQ(m["folder"], models.string());
    EXPECT_NE(std::find(m["searched"].begin(), m["searched"].end(), models.string()), m["searched"].end());
    (m["path"].is_null() ? missing : found)
        .push_back(m["feature"].get<std::string>() + ":" + m["fileName"].get<std::string>());
  }
  EXPECT_EQ(found,
            (std::vector<std::string>{"transcription:qwen3-asr-0.6b-q8_0.gguf",
                                      "alignment:" + worker_test::models().alignment.filename().string(),
                                      "voice_activity:firered-vad.gguf", "speakers:wespeaker-resnet34-voxceleb.gguf"}));
  EXPECT_EQ(missing,
            (std::vector<std::string>{"video_understanding:LFM2.5-VL-3B-Q4_K_M.gguf",
                                      "video_understanding:mmproj-LFM2.5-VL-3B-Q8_0.gguf",
                                      "faces:scrfd-det-10g.gguf", "faces:auraface-v1-f16.gguf",
                                      "emotions:wav2vec2-base-superb-er.gguf", "sound_events:ced-base.gguf",
                                      "semantic_search:multilingual-e5-small-q8_0.gguf",
                                      "search_rerank:mxbai-rerank-xsmall-v1-q8_0-g7c.gguf",
                                      "video_scenes:clip-vit-large-patch14.gguf",
                                      "shot_search:clip-text-large-q8_0.gguf"}));
}

TEST_F(ProductRoad, PathsWithANulAreRefusedByTheIndexAndTranscriptCommands) {
  const fs::path audio = root / "talk.mp3";
  make_clip(audio);
  const std::string nul_relative("talk.mp3\0x", 10);
  const std::string nul_media = audio.string() + std::string("\0x", 2);
  auto lines = run(request("create_workspace_file_index", {{"workspaceId", 1}, {"relativePath", nul_relative}}) +
                   request("enqueue_workspace_index_task",
                           {{"workspaceId", 1}, {"relativePath", nul_relative}, {"lightweight", false}}) +
                   wait_done("1") +
                   request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", nul_media}}) + list_tasks());
  const std::string refused = "Workspace relative path cannot contain NUL characters";
  std::vector<std::string> errors;
  for (const auto& l : lines) {
    if (l.contains("error")) errors.push_back(l["error"]);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{refused, refused}));
  EXPECT_EQ(task_row(lines, "1")["errorMessage"], refused);
}

TEST_F(ProductRoad, SpeakerRowsCanBeWrittenInAWorkspaceNeverIndexed) {
  auto lines = run(request("create_workspace_speaker", {{"workspaceId", 1}, {"displayName", "Ann"}}) +
                   request("rename_workspace_speaker", {{"workspaceId", 1}, {"speakerId", 1}, {"nextName", "Bo"}}) +
                   request("list_workspace_speakers", {{"workspaceId", 1}}));
  std::vector<std::string> answers;
  for (const auto& l : lines) {
    if (l.contains("ok") || l.contains("error")) answers.push_back(json::to_string(l));
  }
  ASSERT_EQ(answers.size(), 5u);  // with the workspace's opening and the settings
  EXPECT_EQ(answers[2], R"({"ok":{"displayName":"Ann","id":1,"segmentCount":0}})");
  EXPECT_EQ(answers[3], R"({"ok":{"displayName":"Bo","id":1,"segmentCount":0}})");
  EXPECT_EQ(answers[4], R"({"ok":[{"displayName":"Bo","id":1,"segmentCount":0}]})");
}

TEST_F(ProductRoad, AParentKilledMidTaskLeavesNoTemporaryFolderAfterTheNextStart) {
  const fs::path audio = root / "talk.mp3";
  make_clip(audio);
  {
    auto indexed = run(index_task("talk.mp3") + wait_done("1"));
    ASSERT_FALSE(indexed.empty());
  }
  brelvo::process::Options options;
  options.clear_env = true;
  options.env = env();
  options.stdin_mode = brelvo::process::Stdio::Pipe;
  auto child = brelvo::process::Child::spawn({BRELVO_INVOKE_PATH, "--data-dir", data.string()}, options);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->write_stdin(request("open_workspace", {{"localPath", root.string()}}) + transcription_task(audio) +
                                 R"({"wait":{"event":"transcription-progress","count":1}})" + "\n"));
  bool running = false;
  while (auto line = child->read_line()) {
    if (line->find(R"("waited":"transcription-progress")") != std::string::npos) {
      running = true;
      break;
    }
  }
  ASSERT_TRUE(running);
  EXPECT_FALSE(entries(temp).empty());  // the run's folders exist meanwhile
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  // The worker follows its parent; wait for its run folder to go.
  for (int i = 0; i < 200; ++i) {
    bool worker_folder = false;
    for (const auto& e : entries(temp)) worker_folder = worker_folder || e.rfind("brelvo_asr_run_", 0) == 0;
    if (!worker_folder) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The next start sweeps what the killed parent left.
  auto restarted = brelvo::testkit::run_brelvo_invoke(data, "", env());
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(entries(temp), std::vector<std::string>{});
}

}  // namespace
