/*
 * Runs the remote transcription client against a scripted local HTTP server and checks what it
 * sends, what it reports and what it leaves on disk. The fixture makes a real WAV with ffmpeg and
 * points TMPDIR at a directory of its own, so a leftover file shows up in a plain listing. Replies
 * are queued in the order the client asks for them: task start, upload slot, upload,
 * transcription. An error or a stalled reply therefore ends a run at a chosen step. The later
 * tests call the pieces directly: the HTTP sender, the reply reader, the form fields and the
 * ffmpeg arguments.
 */
#include "core/remote_transcribe/client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "core/remote_transcribe/result.hpp"
#include "core/workspace/workspace_file.hpp"
#include "locales/locales.hpp"
#include "test_http_server.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::remote_transcription {
namespace {

namespace fs = std::filesystem;
using brelvo::workspace::WorkspaceFile;
using testkit::json_reply;

// Two seconds of a tone as a WAV file made by ffmpeg.
fs::path make_audio(const fs::path& dir) {
  const fs::path out = dir / "tone.wav";
  auto child = process::Child::spawn(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", out.string()});
  // gtest's ASSERT macros need a function that returns void, so this helper reports with EXPECT.
  EXPECT_TRUE(child.ok());
  auto status = child->wait();
  EXPECT_TRUE(status.ok() && status->success()) << child->stderr_tail();
  return out;
}

class RemoteClient : public ::testing::Test {
 protected:
  void SetUp() override {
    media_ = make_audio(media_dir_.path());
    file_ = WorkspaceFile::inside(media_dir_.path(), media_).value();
    request_.ffmpeg_path = "ffmpeg";
    // The client has to trim the extra slashes: the first test expects the target
    // "/api/task/start_v2" with one slash in front.
    request_.base_url = server_.base() + "//";
    request_.token = "secret-token";
    request_.duration = 2;
    request_.options = {"en", 20, false, false, std::nullopt, std::nullopt};
    // Records each report in order, so a test can tell how far a run came.
    request_.progress = [this](std::uint32_t p) { progress_.push_back(p); };
  }
  // No temporary audio is left behind.
  void expect_no_temporary() {
    // The input audio lives in media_dir_, not here, so any entry at all is something the client
    // made and did not remove.
    for (const auto& entry : fs::directory_iterator(tmp_.path())) ADD_FAILURE() << "left behind: " << entry.path();
  }
  // Answers for the first three steps only; a test that goes on to the transcription appends the
  // fourth. The slot's url leads back to this server, which makes the upload its third request.
  std::vector<testkit::ScriptedReply> happy_start() {
    return {json_reply(200, R"({"success":true,"result":{"id":42}})"),
            json_reply(200, R"({"success":true,"result":{"key":"k1","token":"st","url":")" + server_.base() +
                                "/upload\"}}"),
            json_reply(200, "{}")};
  }

  testkit::TempDir media_dir_;
  testkit::TempDir tmp_;
  // Must stay below tmp_: members are built in the order of declaration, and this one reads the
  // path of tmp_ while it is built. It is also destroyed first, before the directory it names.
  testkit::ScopedEnv tmpdir_env_{"TMPDIR", tmp_.path().c_str()};
  testkit::TestHttpServer server_;
  fs::path media_;
  // Empty until SetUp, because the path can only be checked once ffmpeg has written the audio.
  std::optional<WorkspaceFile> file_;
  TranscribeRequest request_;
  std::vector<std::uint32_t> progress_;
};

TEST_F(RemoteClient, RunsTheFourStepsAndTheAnswerParses) {
  request_.hot_words = {"alpha", "beta"};
  auto script = happy_start();
  script.push_back(json_reply(200, R"({"success":true,"result":{"segments":[{"start":0,"end":1.5,"text":"hello"}]}})"));
  server_.script(script);
  auto result = transcribe(*file_, request_);
  ASSERT_TRUE(result.ok()) << result.error();
  auto segments = remote_transcribe::parse_result(*result, 2);
  ASSERT_TRUE(segments.ok());
  EXPECT_EQ((*segments)[0].text, "hello");
  // 15 is reported only after the upload was answered: the cancel test, stopped during the upload,
  // sees just 1 and 5.
  EXPECT_EQ(progress_, (std::vector<std::uint32_t>{1, 5, 15, 80}));

  const auto requests = server_.requests();
  // Fatal on purpose, since the lines below index up to requests[3].
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/api/task/start_v2");
  // Both sides are parsed before they are compared, so the spacing of the body does not matter.
  EXPECT_EQ(json::parse(requests[0].body).value(),
            json::parse(R"({"app":"brelvo","model_name":"qwen-audio-3.1-asr-flash-filetrans","new_task":true,"type":"new_transcribe"})")
                .value());
  EXPECT_EQ(requests[1].target, "/api/upload_url/v1");
  EXPECT_EQ(requests[2].target, "/upload");
  EXPECT_EQ(requests[3].target, "/api/transcribe/v12");
  // Request 2 is left out because it goes to the storage address from the slot. It proves itself
  // with the slot's own token "st", and the user's bearer token must not reach it.
  for (size_t i : {0u, 1u, 3u}) EXPECT_EQ(requests[i].header("authorization"), "Bearer secret-token");
  EXPECT_FALSE(requests[2].has_header("authorization"));
  // The upload carries the MP3 ffmpeg made, under the slot's key.
  EXPECT_NE(requests[2].body.find("name=\"token\"\r\n\r\nst\r\n"), std::string::npos);
  EXPECT_NE(requests[2].body.find("name=\"file\"; filename=\"k1\""), std::string::npos);
  // The form fields around the file are far shorter than 4000 bytes, so this size shows that the
  // audio itself was sent.
  EXPECT_GT(requests[2].body.size(), 4000u);
  // The service gave the id as the number 42; it has to arrive in the form as the plain text 42,
  // without quotes.
  EXPECT_NE(requests[3].body.find("name=\"task_id\"\r\n\r\n42\r\n"), std::string::npos);
  EXPECT_NE(requests[3].body.find("name=\"upload_key\"\r\n\r\nk1\r\n"), std::string::npos);
  EXPECT_NE(requests[3].body.find("name=\"hot_words\"\r\n\r\n[\"alpha\",\"beta\"]\r\n"), std::string::npos);
  expect_no_temporary();
}

TEST_F(RemoteClient, FailuresLeaveNoTemporaryAndAClearMessage) {
  struct Case {
    const char* name;
    std::vector<testkit::ScriptedReply> replies;
    // Passed to failure() to build the whole expected message.
    std::string detail;
  };
  // The cases are written with the fixture server's address, which then serves as a mark: the loop
  // swaps it for the address of the server made for that case.
  const std::string base = server_.base();
  // The rows follow the order of the steps, and each adds the good replies needed to reach the
  // step that fails. An id may be a number (42 above) or a string ("t"), but the boolean true is
  // refused with a message naming task_id.
  const Case cases[] = {
      {"task start error", {json_reply(500, R"({"error":"quota exceeded","message":"m"})")}, "quota exceeded"},
      {"id true", {json_reply(200, R"({"success":true,"result":{"id":true}})")}, "task_id"},
      {"slot without url",
       {json_reply(200, R"({"success":true,"result":{"id":"t"}})"),
        json_reply(200, R"({"success":true,"result":{"key":"k","token":"t"}})")},
       "url"},
      {"slot over plain http elsewhere",
       {json_reply(200, R"({"success":true,"result":{"id":"t"}})"),
        json_reply(200, R"({"success":true,"result":{"key":"k","token":"t","url":"http://storage.example/up"}})")},
       // The signed address is a credential: only its origin is named.
       "https is required: http://storage.example"},
      {"upload refused",
       {json_reply(200, R"({"success":true,"result":{"id":"t"}})"),
        json_reply(200, R"({"success":true,"result":{"key":"k","token":"t","url":")" + base + "/u\"}}"),
        json_reply(403, "{}")},
       "403 Forbidden"},
      {"transcribe error",
       {json_reply(200, R"({"success":true,"result":{"id":"t"}})"),
        json_reply(200, R"({"success":true,"result":{"key":"k","token":"t","url":")" + base + "/u\"}}"),
        json_reply(200, "{}"), json_reply(400, R"({"message":"bad audio"})")},
       "bad audio"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so replies left unused by a run that stopped early cannot answer
    // the next one.
    testkit::TestHttpServer server;
    request_.base_url = server.base();
    auto replies = c.replies;
    for (auto& r : replies) {
      const std::string from = base;
      for (size_t at; (at = r.body.find(from)) != std::string::npos;) r.body.replace(at, from.size(), server.base());
    }
    server.script(replies);
    auto result = transcribe(*file_, request_);
    ASSERT_FALSE(result.ok()) << c.name;
    std::string detail = c.detail;
    for (size_t at; (at = detail.find(base)) != std::string::npos;) detail.replace(at, base.size(), server.base());
    // The whole message is compared, not a part of it. In the plain http case this also proves
    // that the path "/up" is not repeated to the user.
    EXPECT_EQ(result.error(), failure(detail)) << c.name;
    expect_no_temporary();
  }
}

TEST_F(RemoteClient, FfmpegFailureAndABlankBase) {
  // A file removed after it was checked.
  fs::copy_file(media_, media_dir_.path() / "missing.wav");
  // The check runs while the copy still exists and the copy is deleted afterwards, so it is the
  // ffmpeg step that meets the absent file.
  file_ = WorkspaceFile::inside(media_dir_.path(), media_dir_.path() / "missing.wav").value();
  fs::remove(media_dir_.path() / "missing.wav");
  auto result = transcribe(*file_, request_);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("missing.wav"), std::string::npos) << result.error();
  expect_no_temporary();
  request_.base_url = "   ";
  // file_ still names the deleted file here, yet the error is about the base address: the address
  // is checked before ffmpeg reads anything.
  EXPECT_EQ(transcribe(*file_, request_).error(), failure("PUBLIC_API_BASE_URL"));
}

TEST_F(RemoteClient, ATimeOutFailsWithTheClientsErrorAndLeavesNoTemporary) {
  testkit::ScriptedReply stall;
  stall.stall = true;
  struct Case {
    const char* name;
    std::size_t answered;  // replies before the one that never comes
  };
  const Case cases[] = {{"task start", 0}, {"upload slot", 1}, {"upload", 2}, {"transcription", 3}};
  for (const auto& c : cases) {
    testkit::TestHttpServer server;
    std::vector<testkit::ScriptedReply> script = {
        json_reply(200, R"({"success":true,"result":{"id":42}})"),
        json_reply(200, R"({"success":true,"result":{"key":"k1","token":"st","url":")" + server.base() + "/upload\"}}"),
        json_reply(200, "{}")};
    // Keeps the replies before the step under test. With answered = 2 the task start and the slot
    // are answered and the upload stalls; with 3 nothing is cut and the transcription stalls.
    script.resize(c.answered);
    script.push_back(stall);
    server.script(script);
    TranscribeRequest request = request_;
    request.base_url = server.base();
    // Each of the four limits is short, so the run ends quickly whichever step is the one that
    // stalls.
    request.timeouts = {std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                        std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
    auto result = transcribe(*file_, request);
    ASSERT_FALSE(result.ok()) << c.name;
    // failure("") gives the part that every failure message starts with, so rfind at position 0
    // tests for that prefix without fixing the rest.
    EXPECT_EQ(result.error().rfind(failure(""), 0), 0u) << c.name << ": " << result.error();
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << c.name << ": " << result.error();
    EXPECT_EQ(result.error().find("secret-token"), std::string::npos);
    // The stalled request is counted too, so a stall at the slot gives 1 + 1 = 2. A larger number
    // would mean that the client tried again after the time-out.
    EXPECT_EQ(server.requests().size(), c.answered + 1) << c.name;
    expect_no_temporary();
  }
}

TEST_F(RemoteClient, ACancelDuringTheUploadStopsItPromptlyAndLeavesNoTemporary) {
  testkit::ScriptedReply stall;
  stall.stall = true;
  auto script = happy_start();
  // happy_start ends with the upload's reply, so back() is exactly that step.
  script.back() = stall;  // the storage never answers the upload
  server_.script(script);
  std::atomic<bool> cancel{false};
  request_.cancel = &cancel;
  // A placeholder that the thread overwrites. It is read only after join(), so the two threads
  // never touch it at once.
  Result<json::Value> result = err(std::string());
  std::thread call([&] { result = transcribe(*file_, request_); });
  // Cancelled once the storage holds the whole upload.
  for (int i = 0; i < 2000 && server_.requests().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above gives up after 2000 rounds of 5 ms, about 10 s, so a client that never uploads
  // fails the count below instead of hanging the test.
  cancel = true;
  call.join();
  ASSERT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(server_.requests()[2].target, "/upload");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), cancelled_text());
  EXPECT_EQ(cancelled_text(), "The remote transcription was stopped before it finished");
  EXPECT_EQ(progress_, (std::vector<std::uint32_t>{1, 5}));
  expect_no_temporary();

  // A flag raised before the call stops it before anything is sent.
  testkit::TestHttpServer idle;
  request_.base_url = idle.base();
  // request_.cancel still points at the flag raised above, so this call starts out cancelled.
  EXPECT_EQ(transcribe(*file_, request_).error(), cancelled_text());
  EXPECT_TRUE(idle.requests().empty());
  expect_no_temporary();
}

TEST(HttpCancel, StopsARequestBeforeItIsSentOrWhileItWaits) {
  testkit::ScriptedReply stall;
  stall.stall = true;
  struct Case {
    const char* name;
    bool raised_before;
    std::size_t body_bytes;
  };
  // The last case sends 8 MiB (8u << 20), so the flag is also tried after a body that takes many
  // writes.
  const Case cases[] = {{"raised before", true, 0}, {"waiting for the answer", false, 0},
                        {"after a large upload", false, 8u << 20}};
  for (const auto& c : cases) {
    testkit::TestHttpServer server;
    // A fallback needs no script: whichever request comes is left without an answer.
    server.set_fallback(stall);
    std::atomic<bool> cancel{c.raised_before};
    servers::HttpRequest req;
    req.method = "POST";
    req.url = server.base() + "/upload";
    req.body.assign(c.body_bytes, 'x');
    // Much longer than the wait below, so the call must end through the flag and not through its
    // own time limit.
    req.timeout = std::chrono::seconds(60);
    req.cancel = &cancel;
    Result<servers::HttpResponse> result = err(std::string());
    std::thread call([&] { result = servers::send_http(req); });
    if (!c.raised_before) {
      for (int i = 0; i < 2000 && server.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Not an ASSERT: returning here would destroy a thread that was not joined, and that
      // terminates the whole program.
      EXPECT_EQ(server.requests().size(), 1u) << c.name;
      cancel = true;
    }
    call.join();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), servers::kRequestCancelled) << c.name;
    if (c.raised_before) {
      EXPECT_TRUE(server.requests().empty()) << c.name;
    }
  }
}

TEST(ApiResponse, Table) {
  struct Case {
    long status;
    std::string body;
    std::string detail;  // empty: ok
  };
  // A result of null counts as present, while a reply without the key is refused by its name. An
  // error that is not a string (7) is passed over, and so is the message beside it, which leaves
  // the status 500. Without an error the message is used, and a body that is not an object gives
  // the status.
  const Case cases[] = {
      {200, R"({"success":true,"result":null})", ""},
      {200, R"({"success":true})", "result"},
      {500, R"({"error":7,"message":"m"})", "500"},
      {400, R"({"message":"nope"})", "nope"},
      {200, "[]", "200"},
      {200, R"({"success":false})", "200"},
  };
  for (const auto& c : cases) {
    auto r = read_api_response({c.status, c.body, std::nullopt});
    if (c.detail.empty()) {
      ASSERT_TRUE(r.ok()) << c.body;
      EXPECT_TRUE(r->is_null());
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error(), failure(c.detail)) << c.body;
    }
  }
  // A body that is not JSON must say more than the bare status, unlike the rows above.
  auto not_json = read_api_response({502, "<html>", std::nullopt});
  ASSERT_FALSE(not_json.ok());
  EXPECT_NE(not_json.error(), failure("502"));
}

TEST(TranscriptionForm, CallNumsAndHotWords) {
  const remote_transcribe::RemoteTranscriptionOptions options{"zh", 30, true, false, std::nullopt, std::nullopt};
  // One call for each started 180 seconds: 180 gives 1, 180.5 is rounded up to 2, 3600 / 180 gives
  // 20, and a length of 0 gives 0.
  const std::pair<double, std::string> calls[] = {{0, "0"}, {180, "1"}, {180.5, "2"}, {3600, "20"}};
  for (const auto& [duration, expected] : calls) {
    auto form = transcription_form(options, "t", "k", duration, {});
    // Fields are looked up by position, so a new field placed before these moves the indexes here.
    EXPECT_EQ(form[4], (std::pair<std::string, std::string>{"call_nums", expected})) << duration;
    EXPECT_EQ(form[8].second, "[]");
  }
  auto form = transcription_form(options, "t", "k", 1, {"alpha", "beta"});
  EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"maxLineLenght", "30"}));
  EXPECT_EQ(form[8].second, R"(["alpha","beta"])");
}

// ffmpeg reads the checked file's canonical path, never the name the caller gave.
TEST(FfmpegArguments, RangeAndNoRange) {
  testkit::TempDir dir;
  testkit::write_file(dir / "in.mp4", "x");
  // A name that starts with a dash would be read by ffmpeg as an option. The link resolves to
  // in.mp4, whose canonical path starts with a slash.
  fs::create_symlink(dir / "in.mp4", dir / "-given.mp4");
  const WorkspaceFile in = WorkspaceFile::inside(dir.path(), dir / "-given.mp4").value();
  const std::string read = fs::canonical(dir / "in.mp4").string();
  remote_transcribe::RemoteTranscriptionOptions options{"en", 20, false, false, std::nullopt, std::nullopt};
  auto plain = ffmpeg_arguments(in, options, "out.mp3");
  EXPECT_NE(std::find(plain.begin(), plain.end(), read), plain.end());
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "-ss"), plain.end());
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "-t"), plain.end());
  options.start_time = 10;
  options.end_time = 25.5;
  auto ranged = ffmpeg_arguments(in, options, "out.mp3");
  // ffmpeg's -t takes a length and not an end time: 25.5 - 10 = 15.5. Both -ss and its value stand
  // before -i, which makes ffmpeg seek in the input.
  EXPECT_EQ(
      std::vector<std::string>(ranged.begin(), ranged.begin() + 10),
      (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-ss", "10", "-i", read, "-t", "15.5"}));
  EXPECT_EQ(seconds_text(0.25), "0.25");
}

}  // namespace
}  // namespace brelvo::remote_transcription
