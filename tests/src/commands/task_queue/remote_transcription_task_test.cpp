// The remote transcription task as the front end starts it: queued through
// `enqueue_remote_transcription_task` with the user's token, run by the real
// queue in brelvo-invoke against a loopback service written here (task
// start, upload slot, storage upload, transcription), with ffmpeg on a
// generated recording, and the transcript read back from the workspace.
#include <cmath>
#include <string>
#include <vector>

#include "common/app_context.hpp"
#include "core/stores/key_store.hpp"
#include "testkit/shared_media.hpp"
#include "remote_transcription_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;
using testkit::json_reply;

// Each case is a full run: enqueue, wait, read back. A service answer with timed words and one
// that holds only SRT text must both end as stored lines with text and millisecond times.
TEST_F(RemoteTranscriptionTask, StoresTheTranscriptFromAJsonOrAnSrtAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::string first_text;
    // In seconds, as the service counts; the stored line has milliseconds, so 1.2 here is compared
    // with an endMs of 1200.
    double first_end;
  };
  // The first answer ends its line at 0.9 s and starts the next at 1.0 s, so the stored end is
  // 1000 ms, not 900. The second has an empty segment list, so its line has to come from the SRT
  // text: the two rows "from" and "srt" are joined with a space and 00:00:01,200 becomes 1200 ms.
  const Case cases[] = {
      {"json",
       R"({"success":true,"result":{"segments":[{"start":0,"end":0.9,"text":"hello there","words":[
           {"word":"hello","start":0,"end":0.4},{"word":" there","start":0.4,"end":0.9}]},
           {"start":1.0,"text":"again"}]}})",
       // The short gap to the next line is closed.
       "hello there", 1.0},
      {"srt", R"({"success":true,"result":{"segments":[],"srt":"1\n00:00:00,000 --> 00:00:01,200\nfrom\nsrt\n\n"}})",
       "from srt", 1.2},
  };
  // The task ids go on counting from one run to the next, so the second case waits for and reads
  // task "2".
  int task = 0;
  for (const auto& c : cases) {
    const std::string id = std::to_string(++task);
    // Replies are listed in the order the task asks for them: the upload steps first, then the
    // transcription answer that differs by case.
    auto replies_script = upload_steps();
    replies_script.push_back(json_reply(200, c.answer));
    service.script(replies_script);
    // Without this the second case could read the engine name, or a transcript, left by the first.
    exec(content(), "DELETE FROM transcripts");
    auto lines = run_task(id);
    auto a = replies(lines);
    // The three replies are the enqueue answer, the end of the wait and the transcript. The ASSERT
    // stops the test before a missing one is indexed.
    ASSERT_EQ(a.size(), 3u) << c.name;
    // The page learns of the end from the completion event.
    auto completed = events(lines, "task-execution-completed");
    ASSERT_EQ(completed.size(), 1u) << c.name;
    EXPECT_EQ(completed[0]["taskType"], "remote_transcription");
    EXPECT_EQ(completed[0]["taskId"], id);
    // The subtitle-vector stage ran after the transcript was stored: without
    // the text embedding model here it says it was skipped.
    auto skipped = events(lines, "transcription-stage-skipped");
    ASSERT_EQ(skipped.size(), 1u) << c.name;
    EXPECT_EQ(skipped[0]["stage"], "subtitle_vectors");
    EXPECT_EQ(skipped[0]["taskId"], id);
    EXPECT_EQ(json::to_string(a[1]), R"({"status":"completed","waited":")" + id + "\"}") << c.name;
    const json::Value& t = a[2]["ok"];
    // An error reply has no "ok" member, so this is null and the test stops here with the reply
    // printed, before the segments are read.
    ASSERT_TRUE(t.is_object()) << c.name << ": " << a[2].dump();
    ASSERT_FALSE(t["segments"].empty()) << c.name;
    EXPECT_EQ(t["segments"][0]["text"], c.first_text) << c.name;
    // Rounding rather than truncating keeps a product that falls a hair below 1200 from being
    // compared as 1199.
    EXPECT_EQ(t["segments"][0]["endMs"], std::lround(c.first_end * 1000)) << c.name << ": " << t["segments"][0].dump();
    EXPECT_EQ(scalar(content(), "SELECT engine_name FROM transcripts"), "qwen-audio-3.1-asr") << c.name;
    expect_no_temporary();
    expect_token_kept_private();
  }
  // The token went to the service's own endpoints only.
  for (const auto& r : service.requests()) {
    // The storage upload goes to an address handed out for it, so the user's token has no business
    // there; every other request must carry it.
    if (r.target == "/storage")
      EXPECT_FALSE(r.has_header("authorization"));
    else
      EXPECT_EQ(r.header("authorization"), "Bearer secret-token") << r.target;
  }
}

// The upload succeeds and only the transcription call answers 500, so the failure comes after the
// task has already made its temporary audio. The "error" member of the body follows the fixed
// prefix in the task's message.
TEST_F(RemoteTranscriptionTask, AFailingServiceFailsTheTaskWithItsMessageAndLeavesNoTemporary) {
  auto script = upload_steps();
  script.push_back(json_reply(500, R"({"error":"service overloaded"})"));
  service.script(script);
  auto lines = run_task();
  auto a = replies(lines);
  ASSERT_EQ(a.size(), 3u);
  // The wait ends on a failed task too, because wait_done accepts completed, failed, aborted and
  // paused alike.
  EXPECT_EQ(json::to_string(a[1]), R"({"status":"failed","waited":"1"})");
  auto failed = events(lines, "task-execution-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["errorMessage"], "Remote transcription failed: service overloaded");
  EXPECT_EQ(scalar(content(), "SELECT COUNT(*) FROM transcripts"), "0");
  expect_no_temporary();
  expect_token_kept_private();
}

// The task is queued with an empty token, so the bearer value seen by the service can only come
// from the key store.
TEST_F(RemoteTranscriptionTask, TheStoredTokenIsReadWhenTheTaskRuns) {
  AppContext ctx;
  // The secret has to be written under the same data folder the run uses, or the task would find
  // no key.
  ctx.app_data_dir = data;
  ASSERT_TRUE(key_store::set_app_secret(ctx, "model_supplier.quornit.api_key", "stored-token").ok());
  auto script = upload_steps();
  script.push_back(json_reply(200, R"({"success":true,"result":{"segments":[{"start":0,"end":1,"text":"hi"}]}})"));
  service.script(script);
  auto a = replies(run_task("1", ""));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(json::to_string(a[1]), R"({"status":"completed","waited":"1"})");
  const auto requests = service.requests();
  // Three upload steps and one transcription. The first and the last go to the service itself and
  // are checked for the token; index 2 is the storage upload, which carries none.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer stored-token");
  EXPECT_EQ(requests[3].header("authorization"), "Bearer stored-token");
  // The stored token must not show in any line the process printed, be it an answer or an event.
  for (const std::string& line : raw) EXPECT_EQ(line.find("stored-token"), std::string::npos) << line;
}

// The second run covers 1.0 to 1.5 s. Its answer counts from the start of the range, so 0 to 0.4 s
// is stored as 1000 to 1400 ms. It takes the place of "again", while the line ending at 1.0 and
// the one starting at 1.5 stay.
TEST_F(RemoteTranscriptionTask, ARangeRunReplacesOnlyTheLinesInsideTheRange) {
  auto script = upload_steps();
  script.push_back(json_reply(200, R"({"success":true,"result":{"segments":[
      {"start":0,"end":1.0,"text":"hello there"},{"start":1.0,"end":1.5,"text":"again"},
      {"start":1.5,"end":2.0,"text":"and more"}]}})"));
  // Both tasks run in one process against one script, so the replies of the second follow those of
  // the first.
  auto ranged = upload_steps();
  ranged.push_back(json_reply(200, R"({"success":true,"result":{"segments":[{"start":0,"end":0.4,"text":"fresh words"}]}})"));
  for (auto& r : ranged) script.push_back(r);
  service.script(script);
  // The range starts exactly where the first line ends: that line stays.
  auto lines = run(request("enqueue_remote_transcription_task", task_args("secret-token")) + wait_done("1") +
                   read_transcript() +
                   request("enqueue_remote_transcription_task", task_args("secret-token", 1.0, 1.5)) +
                   wait_done("2") + read_transcript());
  auto a = replies(lines);
  // Enqueue, wait and read, twice over: index 2 is the transcript before the ranged run and index
  // 5 the one after it.
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(json::to_string(a[4]), R"({"status":"completed","waited":"2"})");
  const json::Value& before = a[2]["ok"]["segments"];
  const json::Value& after = a[5]["ok"]["segments"];
  ASSERT_EQ(before.size(), 3u) << before.dump();
  ASSERT_EQ(after.size(), 3u) << after.dump();
  EXPECT_EQ(after[0]["text"], "hello there");
  // An equal id shows that the row itself was kept, not deleted and written again with the same
  // text.
  EXPECT_EQ(after[0]["id"], before[0]["id"]);
  EXPECT_EQ(after[1]["text"], "fresh words");
  EXPECT_EQ(after[1]["startMs"], 1000);
  EXPECT_EQ(after[1]["endMs"], 1400);
  EXPECT_EQ(after[2]["text"], "and more");
  EXPECT_EQ(after[2]["id"], before[2]["id"]);
  // The ranged run works on the transcript already there; a second row would mean it had stored
  // its own.
  EXPECT_EQ(scalar(content(), "SELECT COUNT(*) FROM transcripts"), "1");
  EXPECT_EQ(scalar(content(), "SELECT engine_name FROM transcripts"), "qwen-audio-3.1-asr");
  expect_no_temporary();
}

TEST_F(RemoteTranscriptionTask, AnAbortDuringTheUploadEndsTheTaskAndLeavesNoTemporary) {
  testkit::ScriptedReply stall;
  stall.stall = true;
  auto script = upload_steps();
  // The storage upload is the last of the upload steps, so replacing the back stalls just that
  // one. No transcription reply is added, since the task should not get that far.
  script.back() = stall;  // the storage never answers
  service.script(script);
  // The wait for "running" comes before the abort so that a task at work is stopped, not one still
  // pending in the queue.
  auto lines = run(request("enqueue_remote_transcription_task", task_args("secret-token")) +
                   wait_task("1", {"running"}) + request("abort_task_execution", {{"taskId", "1"}}) +
                   wait_done("1"));
  auto a = replies(lines);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(json::to_string(a[3]), R"({"status":"aborted","waited":"1"})");
  EXPECT_EQ(scalar(content(), "SELECT COUNT(*) FROM transcripts"), "0");
  expect_no_temporary();
  expect_token_kept_private();
}

TEST_F(RemoteTranscriptionTask, WithoutTheSpeakerModelSpeakerRecognitionIsSkippedAndTheTaskCompletes) {
  auto script = upload_steps();
  script.push_back(json_reply(200, R"({"success":true,"result":{"segments":[{"start":0,"end":1,"text":"hi"}]}})"));
  service.script(script);
  json::Value args = task_args("secret-token");
  args["options"]["recognizeSpeakers"] = true;
  auto lines = run(request("enqueue_remote_transcription_task", args) + wait_done("1") + read_transcript());
  auto a = replies(lines);
  ASSERT_EQ(a.size(), 3u);
  // As a local transcription does: the missing optional step is told and
  // skipped, the stored transcript stands and the task completes.
  EXPECT_EQ(json::to_string(a[1]), R"({"status":"completed","waited":"1"})");
  EXPECT_TRUE(events(lines, "task-execution-failed").empty());
  std::vector<std::string> stages;
  for (const auto& e : events(lines, "transcription-stage-skipped")) {
    stages.push_back(e["stage"]);
    EXPECT_EQ(e["taskId"], "1");
  }
  // The order counts as well: speaker recognition reports its skip before the subtitle vectors do.
  EXPECT_EQ(stages, (std::vector<std::string>{"speakers", "subtitle_vectors"}));
  const auto skipped = events(lines, "transcription-stage-skipped");
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped[0]["modelFile"], "wespeaker-resnet34-voxceleb.gguf");
  EXPECT_EQ(a[2]["ok"]["segments"][0]["text"], "hi");
  expect_no_temporary();
}

TEST_F(RemoteTranscriptionTask, AFileWithoutSoundFailsWithFfmpegsOneLineReason) {
  // The indexed recording is replaced by a picture without a sound track.
  const fs::path silent = tmp.path() / "silent.mp4";
  // The only input is a generated test picture, two seconds long, so the file has a video stream
  // and no audio stream.
  ASSERT_TRUE(testkit::copy_shared_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "2", "-c:v",
                                          "libx264", "-pix_fmt", "yuv420p"},
                                         silent));
  // The file keeps the path it was indexed under, so the task still finds its media and fails only
  // at the audio extraction. Without overwrite_existing the copy would throw, as voice.wav is
  // already there.
  fs::copy_file(silent, root / "voice.wav", fs::copy_options::overwrite_existing);
  // The service is ready to answer although no request is expected, so a task that went on
  // regardless would show up in the request list below.
  service.script(upload_steps());
  auto lines = run_task();
  auto a = replies(lines);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(json::to_string(a[1]), R"({"status":"failed","waited":"1"})");
  auto failed = events(lines, "task-execution-failed");
  ASSERT_EQ(failed.size(), 1u);
  const std::string reason = failed[0]["errorMessage"];
  EXPECT_TRUE(reason.starts_with("Remote transcription failed: ")) << reason;
  // ffmpeg prints a banner and several lines of stream details around its errors; these checks
  // keep all that out of the message.
  EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  EXPECT_EQ(reason.find("ffmpeg version"), std::string::npos) << reason;
  EXPECT_NE(reason.find("does not contain any stream"), std::string::npos) << reason;
  // The stored failure is that one line too, and nothing went to the service.
  auto stored = answers(run(request("list_task_executions", json::Value::object())));
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0]["ok"].size(), 1u) << stored[0].dump();
  EXPECT_EQ(stored[0]["ok"][0]["errorMessage"], reason) << stored[0].dump();
  EXPECT_TRUE(service.requests().empty());
  expect_no_temporary();
}

}  // namespace
}  // namespace brelvo::views_test
