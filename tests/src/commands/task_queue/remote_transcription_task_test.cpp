// The remote transcription task as the front end starts it: queued through
// `enqueue_remote_transcription_task` with the user's token, run by the real
// queue in brelvo-invoke against a loopback service written here (task
// start, upload slot, storage upload, transcription), with ffmpeg on a
// generated recording, and the transcript read back from the workspace.
#include <cmath>
#include <string>
#include <vector>

#include "task_requests.hpp"
#include "test_http_server.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;
using testkit::json_reply;

class RemoteTranscriptionTask : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    ASSERT_TRUE(make_wav(root / "voice.wav", 2.0));
    lightweight_index({"voice.wav"});
    fs::create_directories(scratch);
    extra_env = {{"PUBLIC_API_BASE_URL", service.base()}, {"TMPDIR", scratch.string()}};
  }
  std::vector<testkit::ScriptedReply> upload_steps() {
    return {json_reply(200, R"({"success":true,"result":{"id":"task-1"}})"),
            json_reply(200, R"({"success":true,"result":{"key":"k","token":"storage-token","url":")" +
                                service.base() + "/storage\"}}"),
            json_reply(200, R"({"key":"uploaded-k"})")};
  }
  std::vector<json::Value> run_task(const std::string& task_id = "1") {
    const json::Value args = {{"workspaceId", 1},
                              {"mediaFilePath", (root / "voice.wav").string()},
                              {"options",
                               {{"language", "en"},
                                {"maxLineLength", 20},
                                {"hotwordsEnabled", false},
                                {"recognizeSpeakers", false},
                                {"startTime", nullptr},
                                {"endTime", nullptr}}},
                              {"authToken", "secret-token"}};
    return run(request("enqueue_remote_transcription_task", args) + wait_done(task_id) +
               request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", (root / "voice.wav").string()}}));
  }
  void expect_no_temporary() {
    for (const auto& e : fs::directory_iterator(scratch)) ADD_FAILURE() << "left behind: " << e.path();
  }
  void expect_token_kept_private() {
    for (const std::string& line : raw) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  }

  testkit::TestHttpServer service;
  fs::path scratch = tmp.path() / "scratch";
};

TEST_F(RemoteTranscriptionTask, StoresTheTranscriptFromAJsonOrAnSrtAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::string first_text;
    double first_end;
  };
  const Case cases[] = {
      {"json",
       R"({"success":true,"result":{"segments":[{"start":0,"end":0.9,"text":"hello there","words":[
           {"word":"hello","start":0,"end":0.4},{"word":" there","start":0.4,"end":0.9}]},
           {"start":1.0,"text":"again"}]}})",
       "hello there", 0.9},
      {"srt", R"({"success":true,"result":{"segments":[],"srt":"1\n00:00:00,000 --> 00:00:01,200\nfrom\nsrt\n\n"}})",
       "from srt", 1.2},
  };
  int task = 0;
  for (const auto& c : cases) {
    const std::string id = std::to_string(++task);
    auto replies_script = upload_steps();
    replies_script.push_back(json_reply(200, c.answer));
    service.script(replies_script);
    exec(content(), "DELETE FROM transcripts");
    auto lines = run_task(id);
    auto a = replies(lines);
    ASSERT_EQ(a.size(), 3u) << c.name;
    EXPECT_EQ(json::to_string(a[1]), R"({"status":"completed","waited":")" + id + "\"}") << c.name;
    const json::Value& t = a[2]["ok"];
    ASSERT_TRUE(t.is_object()) << c.name << ": " << a[2].dump();
    ASSERT_FALSE(t["segments"].empty()) << c.name;
    EXPECT_EQ(t["segments"][0]["text"], c.first_text) << c.name;
    EXPECT_EQ(t["segments"][0]["endMs"], std::lround(c.first_end * 1000)) << c.name << ": " << t["segments"][0].dump();
    EXPECT_EQ(scalar(content(), "SELECT engine_name FROM transcripts"), "qwen-audio-3.1-asr") << c.name;
    expect_no_temporary();
    expect_token_kept_private();
  }
  // The token went to the service's own endpoints only.
  for (const auto& r : service.requests()) {
    if (r.target == "/storage")
      EXPECT_FALSE(r.has_header("authorization"));
    else
      EXPECT_EQ(r.header("authorization"), "Bearer secret-token") << r.target;
  }
}

TEST_F(RemoteTranscriptionTask, AFailingServiceFailsTheTaskWithItsMessageAndLeavesNoTemporary) {
  auto script = upload_steps();
  script.push_back(json_reply(500, R"({"error":"service overloaded"})"));
  service.script(script);
  auto lines = run_task();
  auto a = replies(lines);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(json::to_string(a[1]), R"({"status":"failed","waited":"1"})");
  auto failed = events(lines, "task-execution-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["errorMessage"], "Remote transcription failed: service overloaded");
  EXPECT_EQ(scalar(content(), "SELECT COUNT(*) FROM transcripts"), "0");
  expect_no_temporary();
  expect_token_kept_private();
}

}  // namespace
}  // namespace brelvo::views_test
