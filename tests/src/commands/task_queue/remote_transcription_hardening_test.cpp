// The remote transcription task against a misbehaving service, through
// brelvo-invoke: answers that must not touch the stored transcript (times
// past the media, non-finite, negative or out of order, deep nesting, an
// SRT hour of 400 digits), a service that echoes the credentials it was
// sent or answers with megabytes, a file that was never indexed and a run
// without an account token (nothing is uploaded), and the parent killed
// while the service holds the transcription (the next start sweeps what the
// run left).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/brelvo-invoke/invoke_client.hpp"
#include "models/db/database.hpp"
#include "remote_transcription_fixture.hpp"
#include "testkit/hostile_names.hpp"

namespace brelvo::views_test {
namespace {

namespace fs = std::filesystem;
using testkit::json_reply;

std::string answer(const std::string& result) { return R"({"success":true,"result":)" + result + "}"; }

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::string kGood = answer(
    R"({"segments":[{"start":0,"end":0.8,"text":"kept line","words":[{"word":"kept","start":0,"end":0.4},)"
    R"({"word":" line","start":0.4,"end":0.8}]},{"start":1.0,"end":1.9,"text":"second line"}]})");

// Each answer is one more task, and each task's upload one more ffmpeg run:
// the table runs in two halves, each after a good answer of its own.
class RemoteTranscriptionAnswers : public RemoteTranscriptionTask, public testing::WithParamInterface<int> {};

TEST_P(RemoteTranscriptionAnswers, AHostileAnswerLeavesTheStoredTranscriptAsItWas) {
  struct Case {
    const char* what;
    std::string answer;
  };
  const Case table[] = {
      {"an end far past the media", answer(R"({"segments":[{"start":0,"end":3000000,"text":"huge"}]})")},
      {"an end of 1e308", answer(R"({"segments":[{"start":0,"end":1e308,"text":"huge"}]})")},
      {"a number past a double", answer(R"({"segments":[{"start":0,"end":1e400,"text":"inf"}]})")},
      {"a negative start", answer(R"({"segments":[{"start":-0.5,"end":1,"text":"early"}]})")},
      {"lines out of order", answer(R"({"segments":[{"start":1,"end":1.5,"text":"b"},{"start":0,"end":0.5,"text":"a"}]})")},
      {"words at 1e300", answer(R"({"segments":[{"start":0,"end":1,"text":"w v","words":[)"
                                R"({"word":"w","start":-1e300,"end":1e300},{"word":" v","start":1e300,"end":1e300}]}]})")},
      {"a word ending before it starts",
       answer(R"({"segments":[{"start":0,"end":1,"text":"x","words":[{"word":"x","start":0.8,"end":0.2}]}]})")},
      {"deep nesting", answer(R"({"segments":[{"start":0,"end":1,"text":"x","extra":)" + nested(5000) + "}]}")},
      {"an SRT hour of 400 digits",
       answer(R"({"segments":[],"srt":"1\n)" + std::string(400, '9') + R"(:00:00,000 --> 00:00:01,000\nx\n\n"})")},
      {"an SRT line past the media", answer(R"({"segments":[],"srt":"1\n00:00:00,000 --> 999:00:00,000\nx\n\n"})")},
  };
  std::vector<const Case*> cases;
  for (std::size_t k = 0; k < std::size(table); ++k) {
    if (static_cast<int>(k % 2) == GetParam()) cases.push_back(&table[k]);
  }
  auto script = upload_steps();
  script.push_back(json_reply(200, kGood));
  std::string requests = request("enqueue_remote_transcription_task", task_args("secret-token")) + wait_done("1") +
                         read_transcript();
  int id = 1;
  for (const Case* c : cases) {
    for (auto& step : upload_steps()) script.push_back(step);
    script.push_back(json_reply(200, c->answer));
    const std::string task = std::to_string(++id);
    requests += request("enqueue_remote_transcription_task", task_args("secret-token")) + wait_done(task) +
                read_transcript();
  }
  service.script(script);
  const auto lines = run(requests);
  const auto a = replies(lines);
  ASSERT_EQ(a.size(), 3 * (cases.size() + 1));
  ASSERT_EQ(json::to_string(a[1]), R"({"status":"completed","waited":"1"})");
  const std::string stored = json::to_string(a[2]);
  ASSERT_NE(stored.find("kept line"), std::string::npos) << stored;
  const auto failed = events(lines, "task-execution-failed");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]->what);
    const std::string task = std::to_string(i + 2);
    EXPECT_EQ(json::to_string(a[3 * (i + 1) + 1]), R"({"status":"failed","waited":")" + task + "\"}");
    // The stored transcript reads back exactly as before.
    EXPECT_EQ(json::to_string(a[3 * (i + 1) + 2]), stored);
    // The page heard of the failure.
    bool heard = false;
    for (const auto& e : failed) heard = heard || e["taskId"] == task;
    EXPECT_TRUE(heard);
  }
  EXPECT_EQ(scalar(content(), "SELECT COUNT(*) FROM transcripts"), "1");
  expect_no_temporary();
}

INSTANTIATE_TEST_SUITE_P(Halves, RemoteTranscriptionAnswers, testing::Values(0, 1));

TEST_F(RemoteTranscriptionTask, AFileNotIndexedOrARunWithoutATokenUploadsNothing) {
  ASSERT_TRUE(make_wav(root / "fresh.wav", 1.0));
  json::Value fresh = task_args("secret-token");
  fresh["mediaFilePath"] = (root / "fresh.wav").string();
  service.set_fallback(json_reply(200, kGood));
  const auto lines = run(request("enqueue_remote_transcription_task", fresh) + wait_done("1") +
                         request("enqueue_remote_transcription_task", task_args("")) + wait_done("2") +
                         request("list_task_executions", json::Value::object()));
  const auto a = replies(lines);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(json::to_string(a[1]), R"({"status":"failed","waited":"1"})");
  EXPECT_EQ(json::to_string(a[3]), R"({"status":"failed","waited":"2"})");
  const json::Value& tasks = a[4]["ok"];
  ASSERT_EQ(tasks.size(), 2u) << a[4].dump();
  // Newest first.
  EXPECT_EQ(tasks[1]["errorMessage"], "Index this file before transcribing it online");
  EXPECT_EQ(tasks[0]["errorMessage"], "Sign in to transcribe online: there is no account token");
  EXPECT_EQ(events(lines, "task-execution-failed").size(), 2u);
  EXPECT_TRUE(service.requests().empty());
  expect_no_temporary();
}

// Names with accents, CJK, emoji, spaces, quotes and a leading dash (the
// shared table, plus an accented recording in a Matroska file) through the
// probe, the lightweight index and the remote transcription, whose ffmpeg
// gets the path as bytes: every file is probed, indexed and transcribed, and
// its audio reaches the service. brelvo-invoke starts with no locale in its
// environment, as it does outside a desktop session. Each file costs the
// index's and the upload's ffmpeg runs, so the table is run in thirds, each
// in a workspace of its own (the recording and the table's accented name in
// the first).
constexpr int kNameGroups = 3;

class RemoteTranscriptionNames : public RemoteTranscriptionTask, public testing::WithParamInterface<int> {};

TEST_P(RemoteTranscriptionNames, HostileFileNamesAreProbedIndexedAndTranscribed) {
  const int group = GetParam();
  std::vector<std::string> names;
  if (group == 0) names.push_back("R\xc3\xa9union.mkv");
  const std::size_t first_wav = names.size();
  for (std::size_t k = 0; k < std::size(::testkit::kHostileFileStems); ++k) {
    if (static_cast<int>(k % kNameGroups) == group) names.push_back(std::string(::testkit::kHostileFileStems[k].stem) + ".wav");
  }
  if (group == 0) {
    ASSERT_TRUE(make_video(root / names[0], 2.0));
  }
  // One recording under every name: what differs is the name alone, and
  // each ffmpeg start is seconds on a loaded machine.
  ASSERT_TRUE(make_wav(root / names[first_wav], 2.0));
  for (std::size_t i = first_wav + 1; i < names.size(); ++i) fs::copy_file(root / names[first_wav], root / names[i]);
  std::vector<testkit::ScriptedReply> script;
  std::string requests = request("create_workspace_lightweight_indexes", {{"workspaceId", 1}, {"relativePaths", names}});
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (auto& step : upload_steps()) script.push_back(step);
    script.push_back(json_reply(200, kGood));
    json::Value args = task_args("secret-token");
    args["mediaFilePath"] = (root / names[i]).string();
    requests += request("get_workspace_media_duration_seconds",
                        {{"workspaceId", 1}, {"mediaFilePath", (root / names[i]).string()}}) +
                request("enqueue_remote_transcription_task", args) + wait_done(std::to_string(i + 1)) +
                request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", (root / names[i]).string()}});
  }
  service.script(script);
  const auto lines = run(requests);
  const auto a = replies(lines);
  ASSERT_EQ(a.size(), 1 + 4 * names.size());
  EXPECT_EQ(a[0]["ok"]["failedCount"], 0) << a[0].dump();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const json::Value& probed = a[1 + 4 * i];
    ASSERT_TRUE(probed.contains("ok")) << probed.dump();
    EXPECT_NEAR(probed["ok"].get<double>(), 2.0, 0.1);
    EXPECT_EQ(json::to_string(a[2 + 4 * i + 1]), R"({"status":"completed","waited":")" + std::to_string(i + 1) + "\"}");
    EXPECT_NE(json::to_string(a[4 + 4 * i]).find("kept line"), std::string::npos) << a[4 + 4 * i].dump();
  }
  // Each upload carried a whole MP3 of the recording.
  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 4 * names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_GT(sent[4 * i + 2].body.size(), 4000u) << names[i];
  expect_no_temporary();
}

INSTANTIATE_TEST_SUITE_P(Thirds, RemoteTranscriptionNames, testing::Range(0, kNameGroups));

const testkit::TestCertificates& certificates() {
  static testkit::TempDir dir;
  static const testkit::TestCertificates certs = testkit::make_test_certificates(dir.path());
  return certs;
}

class RemoteTranscriptionOverTls : public RemoteTranscriptionTask {
 protected:
  RemoteTranscriptionOverTls() : RemoteTranscriptionTask(&certificates()) {}
  // The upload slot names a signed storage address.
  std::vector<testkit::ScriptedReply> signed_upload_steps() {
    auto steps = upload_steps();
    steps[1] = json_reply(200, R"({"success":true,"result":{"key":"k","token":"storage-token","url":")" +
                                   service.base() + "/storage?signature=signed-secret-42\"}}");
    return steps;
  }
};

TEST_F(RemoteTranscriptionOverTls, ServiceTextsAreCutAndCarryNoCredential) {
  testkit::ScriptedReply echo = json_reply(500, R"({"error":$REQUEST})");
  echo.echo_request = true;
  testkit::ScriptedReply huge_text;
  huge_text.status = 200;
  huge_text.content_type = "text/plain";
  huge_text.body_bytes = 10u << 20;
  const std::string secrets_named = "storage-token went to " + service.base() + "/storage?signature=signed-secret-42";
  const std::vector<testkit::ScriptedReply> answers = {
      echo,
      json_reply(502, nlohmann::json{{"message", secrets_named}}.dump()),
      huge_text,
      json_reply(200, nlohmann::json{{"success", false}, {"error", std::string(1u << 20, 'e') + " secret-token"}}.dump()),
  };
  std::vector<testkit::ScriptedReply> script;
  std::string requests;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    for (auto& step : signed_upload_steps()) script.push_back(step);
    script.push_back(answers[i]);
    requests += request("enqueue_remote_transcription_task", task_args("secret-token")) +
                wait_done(std::to_string(i + 1));
  }
  service.script(script);
  const auto lines = run(requests + request("list_task_executions", json::Value::object()));
  const auto a = replies(lines);
  ASSERT_EQ(a.size(), 2 * answers.size() + 1);
  // The service really was sent the credentials it echoed.
  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 4 * answers.size());
  EXPECT_EQ(sent[3].header("authorization"), "Bearer secret-token");
  EXPECT_EQ(sent[2].target, "/storage?signature=signed-secret-42");
  const json::Value& tasks = a.back()["ok"];
  ASSERT_EQ(tasks.size(), answers.size());
  for (const json::Value& t : tasks) {
    SCOPED_TRACE(t["id"].dump());
    EXPECT_EQ(t["status"], "failed");
    const std::string error = t["errorMessage"].get<std::string>();
    EXPECT_LE(error.size(), 4200u);
    for (const char* secret : {"secret-token", "storage-token", "signed-secret-42"})
      EXPECT_EQ(error.find(secret), std::string::npos) << error.substr(0, 300);
  }
  // Newest first: the echo and the message naming the upload's secrets
  // keep their text with the secrets blanked.
  EXPECT_NE(tasks[3]["errorMessage"].get<std::string>().find("authorization: Bearer ***"), std::string::npos)
      << tasks[3]["errorMessage"];
  EXPECT_NE(tasks[2]["errorMessage"].get<std::string>().find("*** went to ***"), std::string::npos)
      << tasks[2]["errorMessage"];
  for (const std::string& line : raw) {
    EXPECT_LT(line.size(), 8192u) << line.substr(0, 200);
    for (const char* secret : {"secret-token", "storage-token", "signed-secret-42"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line.substr(0, 300);
  }
  expect_no_temporary();
}

// A kill of the parent while the service holds the transcription: the run's
// temporary folder (the uploaded audio) stays behind, and the row stays
// "running". The next start on the same data folder sweeps the folder and
// runs the task again; without a token to hand it fails before uploading.
TEST_F(RemoteTranscriptionTask, AKilledRunIsSweptAtTheNextStart) {
  testkit::ScriptedReply held;
  held.stall = true;
  auto script = upload_steps();
  script.push_back(held);
  service.script(script);
  // The first run ends only through the kill.
  auto child = testkit::start_brelvo_invoke(
      data,
      request("open_workspace", {{"localPath", root.string()}}) +
          request("enqueue_remote_transcription_task", task_args("secret-token")),
      extra_env);
  ASSERT_TRUE(child) << child.error();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (service.requests().size() < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(service.requests().size(), 4u);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(scratch)) left.push_back(e.path());
  ASSERT_FALSE(left.empty());
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  (void)child->wait();
  {
    auto queue = models::workspace::open_workspace_database(data / "db.sqlite");
    ASSERT_TRUE(queue) << queue.error();
    EXPECT_EQ(scalar(*queue, "SELECT status FROM task_executions"), "running");
  }
  for (const auto& p : left) EXPECT_TRUE(fs::exists(p)) << p;

  const auto lines = run(wait_done("1") + request("list_task_executions", json::Value::object()));
  const auto a = replies(lines);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(json::to_string(a[0]), R"({"status":"failed","waited":"1"})");
  EXPECT_EQ(a[1]["ok"][0]["errorMessage"], "Sign in to transcribe online: there is no account token");
  EXPECT_EQ(service.requests().size(), 4u);  // nothing was uploaded again
  expect_no_temporary();
}

}  // namespace
}  // namespace brelvo::views_test
