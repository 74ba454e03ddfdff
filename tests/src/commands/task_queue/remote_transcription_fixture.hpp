// A workspace with a two-second recording, lightweight-indexed, and a
// loopback stand-in for the transcription service (task start, upload slot,
// storage upload, transcription), for the remote transcription task run
// through brelvo-invoke.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "task_requests.hpp"
#include "test_http_server.hpp"
#include "views_fixture.hpp"

namespace brelvo::views_test {

// Plays one transcription run against a scripted loopback server and gives tests the checks for
// what it leaves behind. SetUp indexes the recording, then points the child process at the server
// and at a private temporary folder through extra_env. A test scripts upload_steps() plus one
// reply of its own for the transcription, four requests per run, before it starts the task. The
// expect_ helpers then look at that folder and at the raw output lines.
class RemoteTranscriptionTask : public ViewsTest {
 protected:
  // With `tls`, the service answers over https with those certificates,
  // which brelvo-invoke is told to trust.
  explicit RemoteTranscriptionTask(const testkit::TestCertificates* tls = nullptr) : service(tls), tls_(tls) {}
  void SetUp() override {
    ViewsTest::SetUp();
    ASSERT_TRUE(make_wav(root / "voice.wav", 2.0));
    lightweight_index({"voice.wav"});
    std::filesystem::create_directories(scratch);
    // Assignment replaces the whole list, so a test adds its own variables after SetUp. TMPDIR
    // makes scratch the place where expect_no_temporary looks for leftovers.
    extra_env = {{"PUBLIC_API_BASE_URL", service.base()}, {"TMPDIR", scratch.string()}};
    if (tls_) extra_env.emplace_back("BRELVO_INVOKE_TLS_TRUST_FILE", tls_->ca_file.string());
  }
  std::vector<testkit::ScriptedReply> upload_steps() {
    return {testkit::json_reply(200, R"({"success":true,"result":{"id":"task-1"}})"),
            testkit::json_reply(200, R"({"success":true,"result":{"key":"k","token":"storage-token","url":")" +
                                service.base() + "/storage\"}}"),
            testkit::json_reply(200, R"({"key":"uploaded-k"})")};
  }
  json::Value task_args(const std::string& token, json::Value start = nullptr, json::Value end = nullptr) {
    return {{"workspaceId", 1},
            {"mediaFilePath", (root / "voice.wav").string()},
            {"options",
             {{"language", "en"},
              {"maxLineLength", 20},
              {"hotwordsEnabled", false},
              {"recognizeSpeakers", false},
              {"startTime", start},
              {"endTime", end}}},
            {"authToken", token}};
  }
  std::string read_transcript() {
    return request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", (root / "voice.wav").string()}});
  }
  // The reply holds three answers: enqueue, wait, transcript. task_id must be the id the queue
  // will hand out, "1" for a first task.
  std::vector<json::Value> run_task(const std::string& task_id = "1", const std::string& token = "secret-token") {
    return run(request("enqueue_remote_transcription_task", task_args(token)) + wait_done(task_id) +
               read_transcript());
  }
  void expect_no_temporary() {
    for (const auto& e : std::filesystem::directory_iterator(scratch)) ADD_FAILURE() << "left behind: " << e.path();
  }
  void expect_token_kept_private() {
    // Looks for the literal default token of run_task, so a run with another token is not checked.
    for (const std::string& line : raw) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  }

  testkit::TestHttpServer service;
  // Borrowed, so the certificates must outlive the fixture.
  const testkit::TestCertificates* tls_ = nullptr;
  // Only names the folder; SetUp creates it.
  std::filesystem::path scratch = tmp.path() / "scratch";
};

}  // namespace brelvo::views_test
