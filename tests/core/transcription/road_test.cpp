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

#include "audio_analysis/analysis_fixture.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "embed_fixture.hpp"
#include "qwen3_asr_model.hpp"
#include "road_fixture.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = brelvo::json;
using road_test::entries;
using road_test::ProductRoad;
using road_test::request;
using road_test::wait_done;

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
  // scene pass: without the key-frame model this model folder lacks, its
  // shots and key frames are stored without search vectors and the task
  // completes.
  const json::Value video_index = task_row(lines, "1");
  EXPECT_EQ(video_index["status"], "completed") << json::to_string(video_index);
  const std::string video_id = content_scalar("SELECT id FROM media_files WHERE file_name = 'talk.mp4'");
  EXPECT_NE(content_scalar("SELECT COUNT(*) FROM vads WHERE video_id = " + video_id), "0");
  EXPECT_NE(vector_scalar("SELECT COUNT(*) FROM shots"), "0");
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

// The speaker recognition of a transcription run again cuts and joins its
// segments at the speaker turns; a speaker the user chose for a segment is
// still that segment's afterwards, whatever the recogniser heard there.
TEST_F(ProductRoad, ASpeakerChosenByHandSurvivesTheSpeakerStageOfATranscriptionRunAgain) {
  // A text of two sentences, which the run cuts at the sentence end every
  // time it runs.
  qwen3_asr_test::TinyOptions options;
  options.transcript = {"\u0120hello", "\u0120there.", "\u0120this",    "\u0120is",
                        "\u0120my",    "\u0120first",  "\u0120sentence"};
  ASSERT_TRUE(qwen3_asr_test::tiny_model(options).gguf.write(models / "qwen3-asr-0.6b-q8_0.gguf"));
  const fs::path audio = root / "talk.mp3";
  make_clip(audio, 0.0, {"Hello there. This is the first sentence. The second one follows, and then 1 2 3 4 5."});
  const json::Value file = {{"workspaceId", 1}, {"mediaFilePath", audio.string()}};
  auto first = run(index_task("talk.mp3") + wait_done("1") + transcription_task(audio) + wait_done("2") +
                   request("get_media_transcript", file));
  ASSERT_FALSE(first.empty()) << last_stderr;
  // The user gives the second sentence to Bob.
  const json::Value& parts = first.back()["ok"]["segments"];
  ASSERT_GE(parts.size(), 2u) << json::to_string(first.back());
  const std::int64_t chosen_start = parts[1]["startMs"].get<std::int64_t>();
  const std::int64_t chosen_end = parts[1]["endMs"].get<std::int64_t>();
  json::Value assign = file;
  assign["segmentId"] = parts[1]["id"];
  assign["speakerName"] = "Bob";
  assign["setByHand"] = nullptr;

  auto again = run(request("assign_transcript_segment_speaker", assign) + transcription_task(audio, true) +
                   wait_done("3") + request("get_media_transcript", file) + list_tasks());
  ASSERT_FALSE(again.empty()) << last_stderr;
  EXPECT_EQ(task_row(again, "3")["status"], "completed") << last_stderr;
  const json::Value* after = last_transcript(again);
  ASSERT_NE(after, nullptr);
  // The time the user gave to Bob is still his, as their choice.
  std::int64_t bobs = 0;
  for (const auto& s : (*after)["segments"]) {
    const std::int64_t start = s["startMs"].get<std::int64_t>(), end = s["endMs"].get<std::int64_t>();
    if (s["speakerName"] != "Bob") continue;
    EXPECT_TRUE(s["speakerSetByHand"].get<bool>()) << json::to_string(s);
    bobs += std::max<std::int64_t>(0, std::min(end, chosen_end) - std::max(start, chosen_start));
  }
  EXPECT_EQ(bobs, chosen_end - chosen_start) << json::to_string(*after);
}

// A speaker the user renamed is still named so after the file is
// transcribed again: the new text keeps the name, and the speaker stage,
// finding the same voice, does not number it afresh.
TEST_F(ProductRoad, ARenamedSpeakerKeepsItsNameThroughATranscriptionRunAgain) {
  const fs::path audio = root / "talk.mp3";
  make_clip(audio);
  const json::Value file = {{"workspaceId", 1}, {"mediaFilePath", audio.string()}};
  auto first = run(index_task("talk.mp3") + wait_done("1") + transcription_task(audio) + wait_done("2") +
                   request("get_media_transcript", file));
  ASSERT_FALSE(first.empty()) << last_stderr;
  const json::Value& segments = first.back()["ok"]["segments"];
  ASSERT_FALSE(segments.empty()) << json::to_string(first.back());
  const json::Value speaker = segments[0]["speakerId"];
  ASSERT_TRUE(speaker.is_number()) << json::to_string(first.back());

  auto again =
      run(request("rename_workspace_speaker", {{"workspaceId", 1}, {"speakerId", speaker}, {"nextName", "Alice"}}) +
          transcription_task(audio, true) + wait_done("3") + request("get_media_transcript", file) + list_tasks());
  ASSERT_FALSE(again.empty()) << last_stderr;
  EXPECT_EQ(task_row(again, "3")["status"], "completed") << last_stderr;
  const json::Value* after = last_transcript(again);
  ASSERT_NE(after, nullptr);
  const json::Value& now = (*after)["segments"];
  ASSERT_EQ(now.size(), segments.size()) << json::to_string(*after);
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (segments[i]["speakerId"] != speaker) continue;
    EXPECT_EQ(now[i]["speakerName"], "Alice") << json::to_string(*after);
    EXPECT_EQ(now[i]["speakerId"], speaker);
  }
}

TEST_F(ProductRoad, AnMp3IndexedLightlyGetsItsSoundEventsAndEmotionsAfterTheTranscript) {
  // A light index makes no extract of an audio file: the analysis after the
  // transcript reads the MP3's decoded audio, and the task completes.
  const fs::path audio = root / "talk.mp3";
  make_clip(audio);
  ASSERT_TRUE(analysis_test::tagger_model({}, {{137, 8.0f}}, -9.0f).write(models / "ced-base.gguf"));
  ASSERT_TRUE(analysis_test::emotion_model(1).write(models / "wav2vec2-base-superb-er.gguf"));
  auto lines =
      run(request("enqueue_workspace_index_task",
                  {{"workspaceId", 1}, {"relativePath", "talk.mp3"}, {"lightweight", true}}) +
          wait_done("1") + transcription_task(audio) + wait_done("2") + list_tasks());
  ASSERT_FALSE(lines.empty()) << last_stderr;
  const json::Value row = task_row(lines, "2");
  EXPECT_EQ(row["status"], "completed") << json::to_string(row) << "\n" << last_stderr;
  for (const auto& s : events(lines, "transcription-stage-skipped")) EXPECT_NE(s["stage"], "audio_analysis") << json::to_string(s);
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcripts"), "1");
  EXPECT_NE(content_scalar("SELECT COUNT(*) FROM soundevents"), "0");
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

// The folder the build wrote everything into (the one holding the cache of
// its configuration), found from this test's own executable.
fs::path build_tree() {
  std::error_code ec;
  for (fs::path p = fs::read_symlink("/proc/self/exe", ec).parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path()) {
    if (fs::exists(p / "CMakeCache.txt")) return p;
  }
  return {};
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
  // The user's folders only: none of the build's (beside the executable).
  const fs::path tree = build_tree();
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(error.find(tree.string()), std::string::npos) << error;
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
                                      "shot_search:clip-text-large-q8_0.gguf",
                                      "video_scenes:WeMM-Embedding-2B-Q4_K_M.gguf",
                                      "video_scenes:mmproj-WeMM-Embedding-2B-BF16.gguf"}));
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
  while (auto line = child->read_line(std::size_t{256} << 20)) {
    ASSERT_TRUE(*line) << line->error();
    if ((*line)->find(R"("waited":"transcription-progress")") != std::string::npos) {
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
