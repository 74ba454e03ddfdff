// The worker client against scripted children: what the child prints, how it
// ends, and a cancel decide the client's answer; every child is reaped.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/app_context.hpp"
#include "core/transcription/worker_client.hpp"
#include "engine/kit/capped_child.hpp"
#include "testkit/testkit.hpp"
#include "transcription_fixture.hpp"

namespace {
namespace fs = std::filesystem;
using brelvo::transcription::transcribe_via_worker;
using brelvo::transcription::WorkerClientRequest;
using brelvo::transcription::WorkerLaunch;

// One segment of two words. The text holds no line break and no single quote, so it can be echoed
// as one line by result_line.
constexpr const char* kTranscript =
    R"({"processingTimeSec":1,"segments":[{"speakerId":null,"start":0.5,"end":1.25,"text":"hello world",)"
    R"("words":[{"word":"hello","start":0.5,"end":0.8},{"word":"world","start":0.9,"end":1.25}]}],"speakers":[]})";

// Runs transcribe_via_worker against a shell script in place of the real worker. A test writes the
// script with script(), passes it with request(), and judges the answer, the forwarded events or
// the request.json the script saved.
class WorkerClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A model file and the default alignment model in a model root.
    std::ofstream(dir / "model.gguf") << "m";
    // The scripted workers never open the model files, so one letter of content is enough for
    // them.
    fs::create_directories(dir / "models");
    std::ofstream(dir / "models" / "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf") << "a";
    std::ofstream(dir / "models" / "firered-vad.gguf") << "v";  // handed to the worker: no spans in the request
    // The variable belongs to the whole process and is not put back afterwards; each SetUp points
    // it at the current test's directory.
    setenv("BRELVO_MODEL_DIR", (dir / "models").c_str(), 1);
    std::ofstream(dir / "audio.wav") << "RIFF";
  }

  // A worker that reads its request into request.json, then runs `body`.
  WorkerLaunch script(const std::string& body) {
    // Every call writes the same worker.sh, so a launch made earlier runs the newest body. Use one
    // script at a time.
    const fs::path path = dir / "worker.sh";
    // cat returns at the end of its input, so `body` starts only after the client has sent the
    // whole request and closed the pipe. The temporary stream closes at the end of this statement,
    // before the script can be started.
    std::ofstream(path) << "#!/bin/sh\ncat > '" << (dir / "request.json").string() << "'\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return WorkerLaunch{path};
  }

  WorkerClientRequest request(const brelvo::AppContext* app = nullptr) {
    WorkerClientRequest r;
    r.app = app;
    r.audio_path = dir / "audio.wav";
    r.model = (dir / "model.gguf").string();
    r.language = "auto";
    // One entry for each clean-up: " Brelvo " is trimmed, the empty word is dropped, and so is
    // "a,b" with its comma. The request is expected to carry ["Brelvo"] alone.
    r.hotwords = std::vector<std::string>{" Brelvo ", "", "a,b"};
    return r;
  }

  brelvo::testkit::TempDir dir;
};

// The shell's single quotes keep the JSON's double quotes intact, so `ok_json` itself must contain
// no single quote.
std::string result_line(const std::string& ok_json) { return "echo '" + ok_json + "'"; }

TEST_F(WorkerClient, ResultTranscriptWithEventsForwarded) {
  transcription_test::RecordingSink sink;
  brelvo::AppContext app;
  app.events = &sink;
  // A plain line and an empty one come first, to show that output which is no event does not keep
  // the later events from being read.
  auto launch = script(
      "echo 'loading model'\necho ''\n"
      R"(echo '{"type":"progress","value":37}')"
      "\n"
      R"(echo '{"type":"log","level":"info","message":"step"}')"
      "\n" +
      result_line(std::string(R"({"type":"result","ok":true,"transcript":)") + kTranscript + R"(,"error":null})"));
  auto t = transcribe_via_worker(request(&app), launch);
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->segments.size(), 1u);
  EXPECT_EQ(t->segments[0].text, "hello world");
  ASSERT_TRUE(t->segments[0].words);
  EXPECT_EQ(t->segments[0].words->size(), 2u);

  bool progress = false, log = false;
  for (const auto& [event, payload] : sink.snapshot()) {
    // The payload is the bare number, not the worker's event object. A later progress event would
    // overwrite the flag, so the last one decides.
    if (event == "transcription-progress") progress = payload == "37";
    if (event == "transcription-log") log = payload.find("\"message\":\"step\"") != std::string::npos;
  }
  EXPECT_TRUE(progress);
  EXPECT_TRUE(log);

  // The request: resolved paths, backend from the name, cleaned hot words.
  std::ifstream in(dir / "request.json");
  // The file is complete here: the script finishes writing it before it prints the result the
  // client has already returned.
  std::string sent((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(sent.find("\"alignment_model_path\":\"" + (dir / "models").string()), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("hotwords":["Brelvo"])"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("vad_segments":null)"), std::string::npos) << sent;
  EXPECT_EQ(sent.back(), '}');  // no trailing newline
}

TEST_F(WorkerClient, OutcomesOfFinishedChildren) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> expected_parts;  // in this order
    std::vector<std::string> absent;
  } cases[] = {
      // The worker's own text after the lead, one line of it; standard error
      // and stray output only in the log.
      {"plain lines then a failed result",
       "echo 'plain one'\necho '   '\necho 'plain two'\necho 'oops' >&2\n" +
           result_line(R"({"type":"result","ok":false,"error":"model broke"})"),
       {"The transcription failed: model broke"},
       {"stderr=", "stdout=", "oops", "plain one", "\n"}},
      {"two results: the second decides",
       result_line(R"({"type":"result","ok":false,"error":"first"})") + "\n" +
           result_line(R"({"type":"result","ok":false,"error":"second"})"),
       {"second"},
       {"first"}},
      {"failed result without an error, white-space stderr",
       "printf '   \\n' >&2\n" + result_line(R"({"type":"result","ok":false})"),
       {"The transcription failed: ZEB-ASR worker 转录失败"},
       {"stderr="}},
      {"failed result without an error: standard error's last line",
       "echo 'first' >&2\necho 'the reason' >&2\n" + result_line(R"({"type":"result","ok":false})"),
       {"The transcription failed: the reason"},
       {"first"}},
      {"ok result without transcript",
       result_line(R"({"type":"result","ok":true,"transcript":null})"),
       {"ZEB-ASR worker 未返回转录结果"},
       {}},
      {"exit 0 without a result",
       "echo 'just text'\nexit 0",
       {"The speech engine stopped unexpectedly (status=", "): just text"},
       {"signal=", "\n"}},
      {"death by signal",
       "echo 'dying' >&2\nkill -9 $$",
       {"The speech engine stopped unexpectedly (", "signal=9", "): dying"},
       {"stdout=", "\n"}},
      {"long standard error: the last line only (all of it goes to the log)",
       "i=1; while [ $i -le 20 ]; do echo \"line $i\" >&2; i=$((i+1)); done\nkill -9 $$",
       {"): line 20"},
       {"line 19", "line 1\n"}},
  };
  // Every case must fail; only the wording of the error differs.
  for (const auto& c : cases) {
    auto t = transcribe_via_worker(request(), script(c.body));
    ASSERT_FALSE(t) << c.name;
    const std::string& e = t.error();
    size_t at = 0;
    for (const auto& part : c.expected_parts) {
      // Searching from the end of the previous match enforces the order. For the signal case,
      // "signal=9" must follow the lead and "): dying" must follow "signal=9".
      size_t found = e.find(part, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": missing " << part << " in " << e;
      if (found != std::string::npos) at = found + part.size();
    }
    // These are looked for in the whole message, so an absent "\n" means that the error is a
    // single line.
    for (const auto& part : c.absent) EXPECT_EQ(e.find(part), std::string::npos) << c.name << ": " << e;
  }
}

TEST_F(WorkerClient, CancelKillsASilentChildAndReapsIt) {
  auto r = request();
  r.cancel = std::make_shared<std::atomic<bool>>(false);
  const fs::path pid_file = dir / "pid";
  // exec lets sleep take over the shell's process, so the pid in the file is the sleeper's.
  // Without it, killing the shell would leave sleep running as an orphan.
  auto launch = script("echo $$ > '" + pid_file.string() + "'\nexec sleep 30");
  std::thread pauser([&] {
    // Cancelling only after the pid file exists makes sure that the child is running, so this is
    // not the case of a cancel set beforehand.
    brelvo::testkit::wait_until([&] { return fs::exists(pid_file); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r.cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto t = transcribe_via_worker(r, launch);
  // Joined before any assertion: a fatal one returns from the test, and destroying a joinable
  // thread ends the whole program.
  pauser.join();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "Task paused");
  // Well below the 30 seconds of the sleep, so a client that merely waited for the child to end
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  // An unreadable file leaves 0, and kill with pid 0 addresses the caller's own process group,
  // which would make the next check meaningless.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only tests whether the process exists. A zombie still exists, so
  // a failing call shows that the child was reaped too.
  EXPECT_NE(kill(pid, 0), 0) << "the worker still runs or was not reaped";
}

TEST_F(WorkerClient, CancelAsksTheWorkerToEndBeforeKillingIt) {
  auto r = request();
  r.cancel = std::make_shared<std::atomic<bool>>(false);
  const fs::path pid_file = dir / "pid";
  const fs::path marker = dir / "terminated";
  // The trap is set before the pid file appears, so the cancel cannot come ahead of the handler.
  // The shell runs a trap only after its foreground command ends, hence the short sleeps: the
  // marker follows within about 0.05 seconds.
  auto launch = script("trap 'echo term > \"" + marker.string() + "\"; exit 0' TERM\necho $$ > '" +
                       pid_file.string() + "'\nwhile true; do sleep 0.05; done");
  std::thread pauser([&] {
    brelvo::testkit::wait_until([&] { return fs::exists(pid_file); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r.cancel->store(true);
  });
  auto t = transcribe_via_worker(r, launch);
  pauser.join();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "Task paused");
  EXPECT_TRUE(fs::exists(marker)) << "the worker got no SIGTERM before it was stopped";
}

TEST_F(WorkerClient, CancelSetBeforeTheFirstLine) {
  auto r = request();
  r.cancel = std::make_shared<std::atomic<bool>>(true);
  // The script would report a failure of its own; the pause has to win over "late".
  auto t = transcribe_via_worker(r, script(result_line(R"({"type":"result","ok":false,"error":"late"})")));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "Task paused");
}

// A worker whose output would fill the memory: a line without end fails the
// run in words, and chatter besides its events is kept only in part, so the
// result after it still arrives. In a child process whose address space is
// capped below what holding all of it would take.
TEST_F(WorkerClient, OutputWithoutEndNeverFillsTheMemory) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under AddressSanitizer";
  const struct {
    const char* name;
    std::string body;
    const char* error;  // a part of the run's error; empty: the run succeeds
  } cases[] = {
      {"a line without end", "exec cat /dev/zero", "The transcription failed: "},
      {"chatter, then the result",
       "perl -e '$l = \"x\" x 4000; print \"$l\\n\" for 1..100000'\n" +
           result_line(std::string(R"({"type":"result","ok":true,"transcript":)") + kTranscript + R"(,"error":null})"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerLaunch launch = script(c.body);
    const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(dir / "stderr", [&] {
      // The cap is 320 MiB. The chatter is 100,000 lines of 4,001 bytes, about 381 MiB, so keeping
      // all of it cannot fit.
      if (!orvikasr_testkit::cap_address_space(std::uint64_t{320} << 20)) return 14;
      auto t = transcribe_via_worker(request(), launch);
      if (!t) std::fprintf(stderr, "%s\n", t.error().c_str());
      // The verdict leaves the child as its exit code: 0 as expected, 1 for the wrong outcome, 2
      // for an error with the wrong words, 14 when the cap could not be set. The error text
      // travels through standard error into `end.err`.
      if (std::string(c.error).empty()) return t && t->segments.size() == 1 ? 0 : 1;
      if (t) return 1;
      return t.error().find(c.error) != std::string::npos && t.error().find("longer than") != std::string::npos ? 0 : 2;
    });
    ASSERT_TRUE(end.exited) << "signal " << end.signal << ": " << end.err;
    EXPECT_EQ(end.code, 0) << end.err;
  }
}

TEST_F(WorkerClient, ModelAndStartFailures) {
  auto r = request();
  r.model = "no-such-model";
  // The script would end without a result, so an error naming the model shows that the lookup
  // failed first.
  auto t = transcribe_via_worker(r, script("exit 0"));
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().find("模型未找到：no-such-model"), std::string::npos) << t.error();

  auto missing = transcribe_via_worker(request(), WorkerLaunch{dir / "absent-worker"});
  ASSERT_FALSE(missing);
  // rfind from position 0 can match only at the start, so the message must begin with this lead;
  // the cause after it is left open.
  EXPECT_EQ(missing.error().rfind("The speech engine could not be started: ", 0), 0u) << missing.error();
}

}  // namespace
