// The road with only some of the models a user may have, through
// brelvo-invoke with the parts the desktop set-up lends: a step whose model
// is missing is skipped and marked without losing what the earlier steps
// stored, a video without sound still gets its shots and key frames, the
// number grammars the build compiles normalise a Chinese transcript, and a
// transcription leaves the probed duration alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/bpe.h"
#include "embed_fixture.hpp"
#include "qwen3_asr_model.hpp"
#include "road_fixture.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = brelvo::json;
using road_test::ProductRoad;
using road_test::request;
using road_test::wait_done;

class RoadWithSomeModels : public ProductRoad {
 protected:
  static std::string light_index(const std::string& relative) {
    return request("enqueue_workspace_index_task",
                   {{"workspaceId", 1}, {"relativePath", relative}, {"lightweight", true}});
  }
  static std::string asset(const std::string& relative) {
    return request("get_workspace_media_index_asset", {{"workspaceId", 1}, {"relativePath", relative}});
  }
  static std::string waveform(const std::string& relative) {
    return request("get_workspace_media_waveform", {{"workspaceId", 1}, {"relativePath", relative}});
  }
  // The `ok` answers in order (the opening ones included).
  static std::vector<json::Value> answers(const std::vector<json::Value>& lines) {
    std::vector<json::Value> out;
    for (const auto& l : lines) {
      if (l.contains("ok") || l.contains("error")) out.push_back(l);
    }
    return out;
  }
  // The steps a completed index task's result names as skipped: step -> message.
  static std::map<std::string, std::string> skipped_steps(const json::Value& row) {
    std::map<std::string, std::string> out;
    if (!row["resultJson"].is_string()) return out;
    auto result = json::parse(row["resultJson"].get<std::string>());
    if (!result || !result->contains("skippedSteps")) return out;
    for (const auto& n : (*result)["skippedSteps"]) out[n["step"]] = n["message"].get<std::string>();
    return out;
  }
  // The index step notes of an asset: step -> "state:modelFile".
  static std::map<std::string, std::string> notes(const json::Value& asset) {
    std::map<std::string, std::string> out;
    if (!asset.is_object() || !asset["metadata"].contains("index_step_notes")) return out;
    auto parsed = json::parse(asset["metadata"]["index_step_notes"].get<std::string>());
    EXPECT_TRUE(parsed);
    if (!parsed) return out;
    for (const auto& n : *parsed) {
      out[n["step"]] = n["state"].get<std::string>() + ":" +
                       (n["modelFile"].is_string() ? n["modelFile"].get<std::string>() : std::string("-"));
      EXPECT_FALSE(n["message"].get<std::string>().empty());
    }
    return out;
  }
  void write_image_model() {
    ASSERT_TRUE(embed_test::clip_vision_model().write(models / "clip-vit-large-patch14.gguf"));
  }

  // A video of moving test pictures and no sound at all.
  void make_silent_video(const fs::path& clip) {
    auto out = brelvo::process::run_capture({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                             "testsrc=size=64x64:rate=10:duration=3", "-c:v", "libx264", "-pix_fmt",
                                             "yuv420p", clip.string()});
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error());
  }

  // Task `id` completed, with one skipped speaker step that says `message`.
  void expect_speakers_skipped(const std::vector<json::Value>& lines, const std::string& id,
                               const std::string& message) {
    const json::Value row = task_row(lines, id);
    EXPECT_EQ(row["status"], "completed") << json::to_string(row) << "\n" << last_stderr;
    std::vector<json::Value> speaker_skips;
    for (const auto& s : events(lines, "transcription-stage-skipped")) {
      if (s["stage"] == "speakers") speaker_skips.push_back(s);
    }
    ASSERT_EQ(speaker_skips.size(), 1u);
    EXPECT_EQ(speaker_skips[0]["modelFile"], "wespeaker-resnet34-voxceleb.gguf");
    EXPECT_EQ(speaker_skips[0]["taskId"], id);
    EXPECT_EQ(speaker_skips[0]["message"], message);
  }
};

TEST_F(RoadWithSomeModels, ATranscriptionWithoutTheSpeakerModelCompletesWithTheStepSkipped) {
  fs::remove(models / "wespeaker-resnet34-voxceleb.gguf");
  const fs::path audio = root / "talk.mp3";
  make_clip(audio);
  auto lines =
      run(index_task("talk.mp3") + wait_done("1") + transcription_task(audio) + wait_done("2") +
          request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", audio.string()}}) + list_tasks());
  ASSERT_FALSE(lines.empty()) << last_stderr;
  expect_speakers_skipped(lines, "2",
                          "Speaker recognition needs the model wespeaker-resnet34-voxceleb.gguf; it was skipped");
  // The transcript is stored, without speakers.
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcripts"), "1");
  EXPECT_NE(content_scalar("SELECT COUNT(*) FROM transcript_segments"), "0");
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcript_segments WHERE speaker_id IS NOT NULL"), "0");

  // The foreground command answers with the transcript in the same way.
  auto again = run(request("transcribe_media_file", {{"workspaceId", 1}, {"mediaFilePath", audio.string()}}));
  ASSERT_FALSE(again.empty()) << last_stderr;
  EXPECT_TRUE(again.back().contains("ok") && again.back()["ok"]["segments"].is_array() &&
              !again.back()["ok"]["segments"].empty())
      << json::to_string(again.back());
}

// A speaker model that is there but does not open is skipped as a missing
// one is: the task completes, the stored transcript stands, and what the
// user reads names the file, never the call that failed on it.
TEST_F(RoadWithSomeModels, ATranscriptionWithADamagedSpeakerModelCompletesWithTheStepSkipped) {
  const fs::path model = models / "wespeaker-resnet34-voxceleb.gguf";
  const std::string whole = brelvo::testkit::read_file(model);
  ASSERT_GT(whole.size(), 4096u);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"cut to half", whole.substr(0, whole.size() / 2)},
      {"cut inside its header", whole.substr(0, 24)},
      {"overwritten with zeros", std::string(whole.size(), '\0')},
  };
  const fs::path audio = root / "talk.mp3";
  make_clip(audio);
  ASSERT_FALSE(run(index_task("talk.mp3") + wait_done("1")).empty()) << last_stderr;
  int task = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    brelvo::testkit::write_file(model, c.bytes);
    const std::string id = std::to_string(++task);
    auto lines = run(transcription_task(audio, true) + wait_done(id) + list_tasks());
    ASSERT_FALSE(lines.empty()) << last_stderr;
    expect_speakers_skipped(lines, id,
                            "The model file " + model.string() +
                                " could not be read (it may be incomplete or damaged); this step was skipped");
    for (const auto& l : lines) EXPECT_EQ(json::to_string(l).find("init returned null"), std::string::npos);
    EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcripts"), "1");
    EXPECT_NE(content_scalar("SELECT COUNT(*) FROM transcript_segments"), "0");
  }
}

TEST_F(RoadWithSomeModels, AFullIndexOfAVideoWithoutItsModelsKeepsTheLightIndex) {
  indexing = json::Value::object();  // the defaults: understanding and emotions on
  const fs::path video = root / "talk.mp4";
  make_clip(video);
  auto lines = run(light_index("talk.mp4") + wait_done("1") + index_task("talk.mp4") + wait_done("2") +
                   asset("talk.mp4") + waveform("talk.mp4") + list_tasks());
  ASSERT_FALSE(lines.empty()) << last_stderr;
  EXPECT_EQ(task_row(lines, "1")["status"], "completed");
  // Steps whose model is missing are skipped: the task completes, and its
  // result names each skipped step with the model it needs.
  const json::Value full = task_row(lines, "2");
  EXPECT_EQ(full["status"], "completed") << json::to_string(full);
  EXPECT_TRUE(full["errorMessage"].is_null()) << json::to_string(full);
  EXPECT_EQ(skipped_steps(full), (std::map<std::string, std::string>{
                                     {"emotions", "Speaker emotions need the model wav2vec2-base-superb-er.gguf; they were skipped"},
                                     {"scene_vectors", "Searching key frames needs the model clip-vit-large-patch14.gguf; the shots and key frames were kept without it"},
                                     {"video_understanding", "Video understanding needs the model LFM2.5-VL-3B-Q4_K_M.gguf; it was skipped"},
                                 }));
  EXPECT_TRUE(events(lines, "task-execution-failed").empty());
  // The file is still indexed: its duration, waveform and speech spans stay,
  // and the missing steps are marked with the models they need.
  const auto a = answers(lines);
  ASSERT_GE(a.size(), 4u);
  const json::Value& record = a[a.size() - 3]["ok"];
  ASSERT_TRUE(record.is_object()) << json::to_string(a[a.size() - 3]);
  EXPECT_GT(record["durationMs"].get<int>(), 2000);
  EXPECT_TRUE(record["peaksJsonPath"].is_string());
  EXPECT_EQ(record["metadata"]["index_status"], "partially_completed");
  EXPECT_EQ(notes(record), (std::map<std::string, std::string>{
                               {"emotions", "skipped:wav2vec2-base-superb-er.gguf"},
                               {"scene_vectors", "skipped:clip-vit-large-patch14.gguf"},
                               {"video_understanding", "skipped:LFM2.5-VL-3B-Q4_K_M.gguf"},
                           }));
  const json::Value& peaks = a[a.size() - 2]["ok"];
  ASSERT_TRUE(peaks.is_object()) << json::to_string(a[a.size() - 2]);
  EXPECT_FALSE(peaks["peaks"].empty());
  const std::string id = content_scalar("SELECT id FROM media_files WHERE file_name = 'talk.mp4'");
  EXPECT_NE(content_scalar("SELECT COUNT(*) FROM vads WHERE video_id = " + id), "0");
}

TEST_F(RoadWithSomeModels, WithTheImageModelTheShotsAreStoredAndOnlyTheMissingStepsMarked) {
  indexing = json::Value::object();
  write_image_model();
  const fs::path video = root / "talk.mp4";
  make_clip(video);
  auto lines = run(index_task("talk.mp4") + wait_done("1") + asset("talk.mp4") + list_tasks());
  ASSERT_FALSE(lines.empty()) << last_stderr;
  const json::Value row = task_row(lines, "1");
  EXPECT_EQ(row["status"], "completed") << json::to_string(row);
  EXPECT_EQ(skipped_steps(row), (std::map<std::string, std::string>{
                                    {"emotions", "Speaker emotions need the model wav2vec2-base-superb-er.gguf; they were skipped"},
                                    {"video_understanding", "Video understanding needs the model LFM2.5-VL-3B-Q4_K_M.gguf; it was skipped"},
                                }));
  EXPECT_NE(vector_scalar("SELECT COUNT(*) FROM shots"), "0");
  EXPECT_NE(vector_scalar("SELECT COUNT(*) FROM keyframes"), "0");
  const auto a = answers(lines);
  const json::Value& record = a[a.size() - 2]["ok"];
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(notes(record), (std::map<std::string, std::string>{
                               {"emotions", "skipped:wav2vec2-base-superb-er.gguf"},
                               {"video_understanding", "skipped:LFM2.5-VL-3B-Q4_K_M.gguf"},
                           }));
}

TEST_F(RoadWithSomeModels, AVideoWithoutSoundGetsItsShotsAndKeyFrames) {
  indexing = {{"autoVideoUnderstanding", false}};  // emotions stay on: they do not apply
  write_image_model();
  make_silent_video(root / "broll.mp4");
  auto lines = run(index_task("broll.mp4") + wait_done("1") + asset("broll.mp4") + list_tasks());
  ASSERT_FALSE(lines.empty()) << last_stderr;
  const json::Value row = task_row(lines, "1");
  EXPECT_EQ(row["status"], "completed") << json::to_string(row);
  EXPECT_NE(vector_scalar("SELECT COUNT(*) FROM shots"), "0");
  EXPECT_NE(vector_scalar("SELECT COUNT(*) FROM keyframes"), "0");
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM vads"), "0");
  const auto a = answers(lines);
  const json::Value& record = a[a.size() - 2]["ok"];
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["metadata"]["index_status"], "completed");
  EXPECT_TRUE(record["peaksJsonPath"].is_null());
  EXPECT_EQ(notes(record), (std::map<std::string, std::string>{{"audio", "not_applicable:-"}}));
}

// A failed task the user cleared from the list is gone from the store: a
// new start of the application does not list it again.
TEST_F(RoadWithSomeModels, AClearedFailedTaskStaysGoneAfterARestart) {
  fs::remove(models / "firered-vad.gguf");
  const fs::path audio = root / "talk.mp3";
  make_clip(audio);
  auto first = run(index_task("talk.mp3") + wait_done("1") + list_tasks() +
                   request("delete_task_execution", {{"taskId", "1"}}));
  EXPECT_EQ(task_row(first, "1")["status"], "failed");
  ASSERT_TRUE(first.back().contains("ok")) << json::to_string(first.back());
  auto again = run(list_tasks());
  ASSERT_FALSE(again.empty());
  ASSERT_TRUE(again.back()["ok"].is_array()) << json::to_string(again.back());
  for (const auto& r : again.back()["ok"]) EXPECT_NE(r["id"], "1") << json::to_string(r);
}

// The byte-level vocabulary entry of a text.
std::string byte_level(const std::string& text) {
  std::string out;
  for (const unsigned char b : text) {
    orvikasr::core_bpe::append_utf8(out, static_cast<uint32_t>(orvikasr::core_bpe::byte_encoder()[b]));
  }
  return out;
}

TEST_F(RoadWithSomeModels, AChineseTranscriptHasItsNumbersInDigits) {
  // The recogniser says 百分之五十; the grammars the build put beside the
  // harness write it as 50%.
  qwen3_asr_test::TinyOptions options;
  options.transcript.clear();
  for (const char* c : {"百", "分", "之", "五", "十"}) options.transcript.push_back(byte_level(c));
  fs::remove(models / "qwen3-asr-0.6b-q8_0.gguf");
  ASSERT_TRUE(qwen3_asr_test::tiny_model(options).gguf.write(models / "qwen3-asr-0.6b-q8_0.gguf"));
  const fs::path audio = root / "talk.mp3";
  make_clip(audio);
  auto lines =
      run(request("set_config_value", {{"key", "settings.local_transcription"},
                                       {"value", {{"language", "zh"}, {"recognizeSpeakers", false}}}}) +
          index_task("talk.mp3") + wait_done("1") + transcription_task(audio) + wait_done("2") +
          request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", audio.string()}}) + list_tasks());
  ASSERT_FALSE(lines.empty()) << last_stderr;
  EXPECT_EQ(task_row(lines, "2")["status"], "completed") << json::to_string(task_row(lines, "2")) << last_stderr;
  std::string text;
  for (const auto& l : lines) {
    if (!l.contains("ok") || !l["ok"].is_object() || !l["ok"].contains("segments")) continue;
    for (const auto& s : l["ok"]["segments"]) text += s["text"].get<std::string>();
  }
  EXPECT_NE(text.find("50%"), std::string::npos) << text;
  EXPECT_EQ(text.find("百分之"), std::string::npos) << text;
}

TEST_F(RoadWithSomeModels, ATranscriptionKeepsTheProbedDuration) {
  const fs::path audio = root / "talk.mp3";
  make_clip(audio, 3.0);  // three more seconds of silence after the speech
  auto indexed = run(index_task("talk.mp3") + wait_done("1"));
  ASSERT_FALSE(indexed.empty()) << last_stderr;
  const std::string probed = content_scalar("SELECT duration_ms FROM media_files WHERE file_name = 'talk.mp3'");
  ASSERT_FALSE(probed.empty());
  auto lines = run(transcription_task(audio) + wait_done("2") + list_tasks());
  ASSERT_FALSE(lines.empty()) << last_stderr;
  ASSERT_EQ(task_row(lines, "2")["status"], "completed") << last_stderr;
  const std::string last_end = content_scalar("SELECT MAX(end_ms) FROM transcript_segments");
  ASSERT_FALSE(last_end.empty());
  EXPECT_LT(std::stoi(last_end) + 2000, std::stoi(probed));
  EXPECT_EQ(content_scalar("SELECT duration_ms FROM media_files WHERE file_name = 'talk.mp3'"), probed);
}

}  // namespace
