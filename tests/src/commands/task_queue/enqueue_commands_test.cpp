// The twelve enqueue commands through brelvo-invoke: their checks and
// texts, and what each stores (task type, engine, parameters; never the
// token).
#include <map>
#include <string>
#include <vector>

#include "task_requests.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;

// One refusal text shared by four commands: face recognition with workspace 0 or a blank path,
// clip composition with no segments or no output path, transcript selection export with a blank
// output path, and multiple export with no shots.
const char* const kInvalid = "A workspace and indexed video are required for AI video understanding";

// Builds the request for both clip composition and transcript selection export. Bitrate and
// resolution are not sent, yet row 7 below expects both stored as null.
json::Value export_request(const json::Value& segments, const json::Value& output) {
  json::Value r = {{"mediaFilePath", "a.mp4"}, {"mode", "highlight"}, {"segments", segments}, {"format", "mp4"}};
  // A null output leaves the key out altogether, so that case tests a missing path. The blank path
  // " " is a separate case, and both are refused with kInvalid.
  if (!output.is_null()) r["outputFilePath"] = output;
  return r;
}
// Only the shot list varies: an empty array is refused, while a single shot of 0 to 500 ms is
// queued as task 8.
json::Value shots_request(const json::Value& shots) {
  return {{"mediaFilePath", "a.mp4"},
          {"outputDirectory", "out"},
          {"fileName", "clip"},
          {"mergeShots", false},
          {"shots", shots}};
}
// The four parameters are the values the remote checks look at. A blank language or a line length
// of 101 is refused as invalid settings, while "en" with 20 passes. Start and end are JSON values
// so that either can be null: an end of 1.0 with a null start is refused as a range error.
json::Value remote_options(const std::string& language, int line_length, const json::Value& start,
                           const json::Value& end) {
  return {{"language", language},      {"maxLineLength", line_length}, {"hotwordsEnabled", false},
          {"recognizeSpeakers", true}, {"startTime", start},           {"endTime", end}};
}

class EnqueueCommandsTest : public ViewsTest {};

// All cases run in order against one shared state, so each answer depends on the cases before it,
// through the running task id and, near the end, the changed settings.
TEST_F(EnqueueCommandsTest, EachCommandQueuesItsKindOrAnswersItsText) {
  // The length of 2.0 is what the range cases are measured against: 0.5 to 1.5 fits, 1.0 to 3.0
  // runs past the end. Nothing below makes sense without the file, hence the assert.
  ASSERT_TRUE(make_wav(root / "voice.wav", 2.0));
  const std::string wav = (root / "voice.wav").string();
  // Segment times are strings and the shot fields are numbers. The stored parameters of tasks 7
  // and 8 must keep those types.
  const json::Value seg = json::Value::array({{{"start", "0"}, {"end", "1"}}});
  const json::Value shot = json::Value::array({{{"shotIndex", 0}, {"startMs", 0}, {"endMs", 500}}});
  // Sent three times unchanged. The first is queued as task 13 and the later two are refused, so
  // only the settings written in between can account for the difference.
  const json::Value remote_args = {{"workspaceId", 1},
                                   {"mediaFilePath", wav},
                                   {"options", remote_options("en", 20, 0.5, 1.5)},
                                   {"authToken", "secret-token"}};

  struct Case {
    std::string cmd;
    json::Value args;
    // The exception is CHECK-ERROR, a marker that no command answers with: it asks only that some
    // error comes back, without fixing its text.
    std::string answer;  // the whole answer line
  };
  // Ids run across all kinds and a refusal uses none up: after task 3, two face requests are
  // refused and the next accepted one is 4. Equal requests are not merged, as the repeated speaker
  // recognition gets 2 and then 3. A new accepted case shifts every later id, including those in
  // wait_done and the stored table. The settings writes come last because they make remote
  // transcription refuse.
  const std::vector<Case> cases = {
      {"enqueue_workspace_index_task",
       {{"workspaceId", 1}, {"relativePath", nullptr}, {"lightweight", false}},
       R"({"ok":"1"})"},
      {"enqueue_speaker_recognition_task", {{"workspaceId", 1}, {"mediaFilePath", wav}}, R"({"ok":"2"})"},
      {"enqueue_speaker_recognition_task", {{"workspaceId", 1}, {"mediaFilePath", wav}}, R"({"ok":"3"})"},
      {"enqueue_face_recognition_task",
       {{"workspaceId", 0}, {"relativePath", "a.mp4"}},
       std::string(R"({"error":")") + kInvalid + "\"}"},
      {"enqueue_face_recognition_task",
       {{"workspaceId", 1}, {"relativePath", "   "}},
       std::string(R"({"error":")") + kInvalid + "\"}"},
      {"enqueue_face_recognition_task", {{"workspaceId", 1}, {"relativePath", " a.mp4"}}, R"({"ok":"4"})"},
      {"enqueue_shot_visual_understanding_task", {{"workspaceId", 1}, {"relativePath", "a.mp4"}}, R"({"ok":"5"})"},
      {"enqueue_shot_visual_understanding_task",
       {{"workspaceId", 1}, {"relativePath", "a.mp4"}, {"analysisMode", "light"}},
       R"({"ok":"6"})"},
      {"enqueue_clip_composition_task",
       {{"workspaceId", 1}, {"request", export_request(json::Value::array(), "o.mp4")}},
       std::string(R"({"error":")") + kInvalid + "\"}"},
      {"enqueue_clip_composition_task",
       {{"workspaceId", 1}, {"request", export_request(seg, nullptr)}},
       std::string(R"({"error":")") + kInvalid + "\"}"},
      {"enqueue_transcript_selection_export_task",
       {{"workspaceId", 1}, {"request", export_request(seg, " ")}},
       std::string(R"({"error":")") + kInvalid + "\"}"},
      {"enqueue_transcript_selection_export_task",
       {{"workspaceId", 1}, {"request", export_request(seg, "o.mp4")}},
       R"({"ok":"7"})"},
      {"enqueue_clip_multiple_export_task",
       {{"workspaceId", 1}, {"request", shots_request(json::Value::array())}},
       std::string(R"({"error":")") + kInvalid + "\"}"},
      {"enqueue_clip_multiple_export_task", {{"workspaceId", 1}, {"request", shots_request(shot)}}, R"({"ok":"8"})"},
      {"enqueue_ai_duplicate_detection_task",
       {{"workspaceId", 1},
        {"mediaFilePath", wav},
        {"authToken", "secret-token"},
        {"customRules", "  keep the last take \n"}},
       R"({"ok":"9"})"},
      {"enqueue_ai_highlight_detection_task",
       {{"workspaceId", 1}, {"mediaFilePath", wav}, {"authToken", "secret-token"}, {"customHighlightRules", " jokes "}},
       R"({"ok":"10"})"},
      {"enqueue_speaker_emotion_recognition_task",
       {{"workspaceId", 1}, {"mediaFilePath", wav}, {"relativePath", "voice.wav"}},
       R"({"ok":"11"})"},
      {"enqueue_local_transcription_task",
       {{"workspaceId", 9},
        {"mediaFilePath", wav},
        {"replaceExisting", true},
        {"runPostTranscriptionAudioAnalysis", false}},
       R"({"error":"Failed to load workspace 9: no rows returned by a query that expected to return at least one row"})"},
      {"enqueue_local_transcription_task",
       {{"workspaceId", 1},
        {"mediaFilePath", (base / "x.wav").string()},
        {"replaceExisting", true},
        {"runPostTranscriptionAudioAnalysis", false}},
       "CHECK-ERROR"},
      {"enqueue_local_transcription_task",
       {{"workspaceId", 1},
        {"mediaFilePath", wav},
        {"replaceExisting", true},
        {"runPostTranscriptionAudioAnalysis", false}},
       R"({"ok":"12"})"},
      {"enqueue_remote_transcription_task",
       {{"workspaceId", 1},
        {"mediaFilePath", wav},
        {"options", remote_options(" ", 20, nullptr, nullptr)},
        {"authToken", "t"}},
       R"({"error":"Invalid remote transcription settings"})"},
      {"enqueue_remote_transcription_task",
       {{"workspaceId", 1},
        {"mediaFilePath", wav},
        {"options", remote_options("en", 101, nullptr, nullptr)},
        {"authToken", "t"}},
       R"({"error":"Invalid remote transcription settings"})"},
      {"enqueue_remote_transcription_task",
       {{"workspaceId", 1},
        {"mediaFilePath", wav},
        {"options", remote_options("en", 20, 1.0, 3.0)},
        {"authToken", "t"}},
       R"({"error":"The transcription range must be within the media duration"})"},
      {"enqueue_remote_transcription_task",
       {{"workspaceId", 1},
        {"mediaFilePath", wav},
        {"options", remote_options("en", 20, nullptr, 1.0)},
        {"authToken", "t"}},
       R"({"error":"The transcription range must be within the media duration"})"},
      {"enqueue_remote_transcription_task", remote_args, R"({"ok":"13"})"},
      {"set_config_value",
       {{"key", "action_model_settings"},
        {"value", {{"remote_transcription", {{"supplier_id", "quornit"}, {"model", "other-model"}}}}}},
       R"({"ok":null})"},
      {"enqueue_remote_transcription_task", remote_args,
       R"({"error":"Enable quornit and select qwen-audio-3.1-asr in model settings"})"},
      {"set_config_value",
       {{"key", "action_model_settings"}, {"value", {{"ai_highlight_detection", nullptr}}}},
       R"({"ok":null})"},
      {"set_config_value",
       {{"key", "model_supplier"},
        {"value", json::Value::array({{{"supplier_id", "quornit"},
                                       {"enabled", false},
                                       {"api_url", ""},
                                       {"api_key", ""},
                                       {"model", nullptr},
                                       {"models", nullptr}}})}},
       R"({"ok":null})"},
      {"enqueue_remote_transcription_task", remote_args,
       R"({"error":"Enable quornit and select qwen-audio-3.1-asr in model settings"})"},
  };
  std::string requests;
  for (const Case& c : cases) requests += request(c.cmd, c.args);
  // 13 is the id of the last accepted enqueue. This call and the listing after it each add one
  // reply, which is the + 2 in the size check.
  requests += wait_done("13");
  requests += request("list_task_executions", json::Value::object());
  auto lines = run(requests);
  auto a = replies(lines);
  // Replies are matched to cases by position, so a missing or extra one would misalign the rest,
  // and the loop could index past the end.
  ASSERT_EQ(a.size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].answer == "CHECK-ERROR") {
      EXPECT_TRUE(a[i].contains("error")) << cases[i].cmd << " #" << i;
      continue;
    }
    // Compares serialised text, so the id has to be a string, "1" and not 1, and error wording
    // must match to the letter.
    EXPECT_EQ(json::to_string(a[i]), cases[i].answer) << cases[i].cmd << " #" << i;
  }

  // What each queued task stores: type, engine, parameters, never the token.
  std::map<std::string, json::Value> rows;
  // The listing was requested last, so its reply is at the back. Keying by id makes the order of
  // the listed rows irrelevant.
  for (const auto& r : a.back()["ok"]) rows[r["id"]] = r;
  // Thirteen cases answer with an id, so this also shows that refused requests leave no row
  // behind.
  ASSERT_EQ(rows.size(), 13u);
  struct Stored {
    std::string id, type, engine, parameters;
  };
  // Shows what changes between request and storage. An omitted analysisMode becomes "deep" and
  // also ends the engine name. Custom rules are trimmed, and those for duplicate detection are
  // stored as "manuscript". The face path keeps its leading space, although a wholly blank one is
  // refused. The emotion task gains two flags set to true. Task 3 is left out, being a repeat of
  // task 2.
  const std::vector<Stored> stored = {
      {"1", "workspace_index", "workspace-indexer", R"({"workspaceId":1,"relativePath":null,"lightweight":false})"},
      {"2", "speaker_recognition", "speaker_embedding", R"({"workspaceId":1,"mediaFilePath":")" + wav + "\"}"},
      {"4", "face_recognition", "scrfd-auraface", R"({"workspaceId":1,"relativePath":" a.mp4"})"},
      {"5", "shot_visual_understanding", "lfm2.5-vl-3b-deep",
       R"({"workspaceId":1,"relativePath":"a.mp4","analysisMode":"deep"})"},
      {"6", "shot_visual_understanding", "lfm2.5-vl-3b-light",
       R"({"workspaceId":1,"relativePath":"a.mp4","analysisMode":"light"})"},
      {"7", "transcript_selection_export", "ffmpeg",
       R"({"workspaceId":1,"request":{"bitrate":null,"format":"mp4","mediaFilePath":"a.mp4","mode":"highlight","outputFilePath":"o.mp4","resolution":null,"segments":[{"end":"1","start":"0"}]}})"},
      {"8", "clip_multiple_export", "ffmpeg",
       R"({"workspaceId":1,"request":{"fileName":"clip","mediaFilePath":"a.mp4","mergeShots":false,"outputDirectory":"out","shots":[{"endMs":500,"shotIndex":0,"startMs":0}]}})"},
      {"9", "ai_duplicate_detection", "llm",
       R"({"manuscript":"keep the last take","workspaceId":1,"mediaFilePath":")" + wav + "\"}"},
      {"10", "ai_highlight_detection", "llm",
       R"({"workspaceId":1,"mediaFilePath":")" + wav + R"(","customHighlightRules":"jokes"})"},
      {"11", "speaker_emotion_recognition", "wav2vec2-superb-er",
       R"({"workspaceId":1,"mediaFilePath":")" + wav +
           R"(","relativePath":"voice.wav","recognizeEmotions":true,"recognizeAudioEvents":true})"},
      {"12", "local_transcription", "orvikasr",
       R"({"workspaceId":1,"mediaFilePath":")" + wav +
           R"(","runPostTranscriptionAudioAnalysis":false,"replaceExisting":true})"},
      {"13", "remote_transcription", "qwen-audio-3.1-asr",
       R"({"workspaceId":1,"mediaFilePath":")" + wav +
           R"(","options":{"endTime":1.5,"hotwordsEnabled":false,"language":"en","maxLineLength":20,"recognizeSpeakers":true,"startTime":0.5}})"},
  };
  for (const Stored& s : stored) {
    const json::Value& r = rows[s.id];
    EXPECT_EQ(r["taskType"], s.type) << s.id;
    EXPECT_EQ(r["engineName"], s.engine) << s.id;
    // parametersJson is a string holding JSON, so key order counts. Keys inside request and
    // options are alphabetical, while the outer ones are not: task 8 has workspaceId before
    // request, but fileName before mediaFilePath within it.
    EXPECT_EQ(r["parametersJson"], s.parameters) << s.id;
    EXPECT_EQ(r["projectSpaceId"], 1) << s.id;
  }
  // Tasks 9, 10 and 13 were sent with this token, as were the two remote requests refused after
  // the settings changed. Other remote cases use "t", which this search does not look for.
  for (const std::string& line : raw) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

}  // namespace
}  // namespace brelvo::views_test
