// The real executable in worker mode: request reading and exit codes, the
// exact progress lines of a block run, JSON-only standard output, the VAD
// model search, and no temporary file left after success, failure or a kill.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "common/json.hpp"
#include "common/process.hpp"
#include "testkit/testkit.hpp"
#include "worker_fixture.hpp"

namespace {
namespace fs = std::filesystem;
using worker_test::models;
using worker_test::request_json;
using worker_test::run_worker;
using worker_test::WorkerOptions;

// A line that does not parse is recorded as a test failure and comes back as a null value, so the
// caller carries on.
nlohmann::json parse_line(const std::string& line) {
  auto v = brelvo::json::parse(line);
  EXPECT_TRUE(v.ok()) << line;
  return v ? *v : nlohmann::json();
}

// Keeps order and repeats, so a test can compare the whole course of a run. Events of other types
// are skipped.
std::vector<int> progress_values(const std::vector<std::string>& lines) {
  std::vector<int> out;
  for (const auto& l : lines) {
    auto v = parse_line(l);
    if (v.value("type", "") == "progress") out.push_back(v["value"].get<int>());
  }
  return out;
}

// Each test gets its own work folder, with "tmp" inside it as the worker's TMPDIR. The audio lies
// outside "tmp", so what a listing of "tmp" shows was not put there by the fixture. A model file
// that could not be written stops the test in SetUp, before its body runs.
class WorkerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(models().asr.empty());
    ASSERT_FALSE(models().vad.empty());
    ASSERT_FALSE(models().alignment.empty());
    fs::create_directory(tmp_);
  }

  // Three parts of speech with 3 s of silence between them: three blocks.
  worker_test::Speech three_parts() {
    auto s = worker_test::speech_parts({"hello world", "good morning", "thank you"}, 3.0, work_.path());
    EXPECT_EQ(s.spans.size(), 3u) << "espeak-ng or sox failed";
    EXPECT_TRUE(worker_test::write_wav(audio_, s.samples));
    return s;
  }

  // Must stay the first member: tmp_ and audio_ are built from it, and members are initialised in
  // the order of declaration.
  brelvo::testkit::TempDir work_;
  fs::path tmp_ = work_ / "tmp";
  fs::path audio_ = work_ / "audio.wav";
};

// The reasons also fix what the parser puts first. The request without hotwords lacks
// alignment_model_path and vad_segments too, yet only hotwords is reported, so those two may be
// absent. The one with the repeated key lacks most fields, yet the duplicate is what gets named.
TEST_F(WorkerProcess, UnreadableRequestsExitWithTwo) {
  const std::string full = request_json("/a.wav", "m", std::nullopt, "auto");
  struct Case {
    const char* name;
    std::string input;
    std::string reason;
  } cases[] = {
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"missing hotwords", R"({"audio_path":"a","model_path":"m","backend":"b","language":"auto","use_gpu":false})",
       "missing field `hotwords`"},
      {"two objects", full + full, "trailing characters"},
      {"repeated key", R"({"audio_path":"a","audio_path":"b"})", "duplicate field `audio_path`"},
  };
  for (const auto& c : cases) {
    auto run = run_worker(c.input, {tmp_});
    EXPECT_EQ(run.exit_code, 2) << c.name;
    // Exactly one line means that no progress or log event comes before the request has been read.
    ASSERT_EQ(run.lines.size(), 1u) << c.name;
    auto v = parse_line(run.lines[0]);
    EXPECT_EQ(v["type"], "result");
    EXPECT_EQ(v["ok"], false);
    EXPECT_TRUE(v["transcript"].is_null());
    const std::string error = v["error"].get<std::string>();
    EXPECT_EQ(error.rfind("解析 ZEB-ASR worker 请求失败：", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(run.stderr_text.find(error), std::string::npos) << c.name;
  }
}

TEST_F(WorkerProcess, MissingAudioFailsWithOneAfterTheFirstEvents) {
  auto run =
      run_worker(request_json((work_ / "none.wav").string(), models().asr.string(), std::nullopt, "auto"), {tmp_});
  EXPECT_EQ(run.exit_code, 1);
  // Compared as raw text, so key order and spacing of the events are part of the check. The paths
  // go in unescaped, which holds as long as the temporary path has no character that JSON must
  // escape.
  const std::vector<std::string> expected = {
      R"({"type":"progress","value":5})",
      R"({"type":"log","level":"info","message":"ZEB-ASR worker 启动，backend=qwen3, model=)" + models().asr.string() +
          R"("})",
      R"({"type":"log","level":"info","message":"开始转录，模型：)" + models().asr.string() + R"("})",
      R"({"type":"progress","value":10})",
      R"({"type":"result","ok":false,"transcript":null,"error":"音频文件不存在：)" + (work_ / "none.wav").string() +
          R"("})",
  };
  EXPECT_EQ(run.lines, expected);
  EXPECT_NE(run.stderr_text.find("[info] 开始转录"), std::string::npos);
}

TEST_F(WorkerProcess, ThreeBlocksRunThroughTheBlockPipeline) {
  const auto speech = three_parts();
  auto run = run_worker(
      request_json(audio_.string(), models().asr.string(), models().alignment.string(), "auto", &speech.spans), {tmp_});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  for (const auto& l : run.lines) EXPECT_TRUE(brelvo::json::parse(l).ok()) << l;
  // Three blocks split 20 to 70 and then 70 to 95 into thirds, cut down to whole numbers: 20 +
  // 50/3 = 36.7 gives 36, 20 + 100/3 = 53.3 gives 53, and 70 + 25/3 = 78.3 gives 78. Another
  // number of blocks changes this list.
  EXPECT_EQ(progress_values(run.lines), (std::vector<int>{5, 10, 20, 36, 53, 70, 70, 78, 86, 95, 95, 95}));
  auto result = parse_line(run.lines.back());
  ASSERT_EQ(result["type"], "result");
  EXPECT_EQ(result["ok"], true);
  EXPECT_TRUE(result["error"].is_null());
  const auto& t = result["transcript"];
  ASSERT_EQ(t["segments"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& seg = t["segments"][i];
    // The same text is expected for all three parts, whatever was spoken, because the tiny model
    // ignores the sound. What ties a segment to its part is the time check below, with 10 ms of
    // slack on each side.
    EXPECT_EQ(seg["text"], "hello world");
    EXPECT_GE(seg["start"].get<double>(), speech.spans[i].first - 0.01);
    EXPECT_LE(seg["end"].get<double>(), speech.spans[i].second + 0.01);
    ASSERT_TRUE(seg["words"].is_array());
  }
  EXPECT_EQ(t["vadSegments"].size(), 3u);
  EXPECT_TRUE(worker_test::folder_entries(tmp_).empty());
}

TEST_F(WorkerProcess, DetectorFindsTheSpansWhenTheRequestHasNone) {
  three_parts();
  auto run = run_worker(request_json(audio_.string(), models().asr.string(), models().alignment.string(), "auto"),
                        {tmp_, std::nullopt, {{"ZEBONE_FIRERED_VAD_MODEL_PATH", models().vad.string()}}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto t = parse_line(run.lines.back())["transcript"];
  EXPECT_EQ(t["vadSegments"].size(), 3u);
  EXPECT_EQ(t["segments"].size(), 3u);
}

TEST_F(WorkerProcess, TheNumberGrammarsBesideTheExecutableNormaliseTheTranscript) {
  const auto speech = three_parts();
  auto run = run_worker(
      request_json(audio_.string(), models().asr.string(), models().alignment.string(), "zh", &speech.spans), {tmp_});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // The build puts "fsts" beside the executable, where the worker's search
  // finds it without any variable.
  EXPECT_NE(run.stderr_text.find("[WeText] 开始数字标准化: language=zh, segments=3, fsts=" +
                                 (fs::path(BRELVO_APP_PATH).parent_path() / "fsts").string()),
            std::string::npos)
      << run.stderr_text;
  for (const auto& l : run.lines) {
    auto v = parse_line(l);
    // The message is read only for warnings, since && stops at the level for other events. The
    // rfind with position 0 tests for a prefix.
    EXPECT_FALSE(v.value("level", "") == "warn" && v["message"].get<std::string>().rfind("跳过数字标准化：", 0) == 0)
        << l;
  }
  EXPECT_EQ(parse_line(run.lines.back())["transcript"]["segments"].size(), 3u);
}

TEST_F(WorkerProcess, DetectorModelInTheWorkingFolderIsNotUsed) {
  three_parts();
  fs::copy_file(models().vad, work_ / "firered-vad.gguf");
  fs::create_directories(work_ / "resources");
  fs::copy_file(models().vad, work_ / "resources" / "firered-vad.gguf");
  auto run = run_worker(request_json(audio_.string(), models().asr.string(), models().alignment.string(), "auto"),
                        {tmp_, work_.path(), {{"XDG_DATA_HOME", (work_ / "data").string()}}});
  EXPECT_EQ(run.exit_code, 1);
  // The search's text names the file and the folders it looked in, which do
  // not include the working folder.
  const std::string error = parse_line(run.lines.back())["error"];
  EXPECT_NE(error.find("firered-vad.gguf"), std::string::npos) << error;
  for (const char* planted : {"resources", "models"}) {
    EXPECT_EQ(error.find((work_ / planted).string()), std::string::npos) << error;
  }
  EXPECT_TRUE(worker_test::folder_entries(tmp_).empty());
}

TEST_F(WorkerProcess, FailedRunLeavesNoTemporaryFolder) {
  three_parts();
  // An empty list is sent as an empty array, not as null. No detector model is configured here,
  // and the expected error is the one for no speech rather than a failed model search.
  const std::vector<std::pair<double, double>> none;
  auto run = run_worker(
      request_json(audio_.string(), models().asr.string(), models().alignment.string(), "auto", &none), {tmp_});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(parse_line(run.lines.back())["error"], "没有检测到人声片段");
  EXPECT_TRUE(worker_test::folder_entries(tmp_).empty());
}

// Starts a long run and stops it with `sig` once its private folder exists.
// Returns the folder entries seen right after the worker ended.
std::vector<std::string> kill_mid_run(const fs::path& tmp, const fs::path& audio, int sig) {
  brelvo::process::Options o;
  o.stdin_mode = brelvo::process::Stdio::Pipe;
  o.env.emplace_back("TMPDIR", tmp.string());
  auto child = brelvo::process::Child::spawn({BRELVO_APP_PATH, "orvikasr-worker"}, o);
  EXPECT_TRUE(child.ok());
  if (!child) return {};
  std::vector<std::pair<double, double>> spans;
  // Forty spans of 1 s, one every 3 s: the last runs from 117 to 118 s, inside the 120 s of audio
  // the callers write. That many blocks keep the worker busy long enough to be stopped halfway.
  for (int i = 0; i < 40; ++i) spans.emplace_back(i * 3.0, i * 3.0 + 1.0);
  EXPECT_TRUE(child
                  ->write_stdin(
                      request_json(audio.string(), models().asr.string(), models().alignment.string(), "auto", &spans))
                  .ok());
  // Ends the request; without the end of input the worker could not tell that no trailing
  // characters follow.
  child->close_stdin();
  // The models load first: on a loaded machine that alone can take many
  // seconds.
  const bool seen = brelvo::testkit::wait_until([&] {
    for (const auto& e : worker_test::folder_entries(tmp)) {
      if (e.find("segment_") != std::string::npos) return true;
    }
    return false;
  });
  // Not an ASSERT, so the child is still stopped and waited for when no block was seen.
  EXPECT_TRUE(seen) << "the run never cut a block";
  ::kill(child->pid(), sig);
  // The wait must come before the listing, or the folder could be read while the worker is still
  // removing it.
  auto status = child->wait();
  EXPECT_TRUE(status.ok());
  if (status) {
    // Either end is accepted: killed by the signal, or a non-zero exit after handling it.
    EXPECT_EQ(status->signal != 0 || status->code != 0, true);
  }
  return worker_test::folder_entries(tmp);
}

TEST_F(WorkerProcess, TerminatedRunRemovesItsFolder) {
  std::vector<float> long_audio(16000 * 120, 0.0f);
  // A plain tone is enough, as the spans come with the request and no detector has to recognise
  // speech.
  for (size_t i = 0; i < long_audio.size(); ++i) long_audio[i] = 0.3f * static_cast<float>(std::sin(i * 0.05));
  ASSERT_TRUE(worker_test::write_wav(audio_, long_audio));
  const auto left = kill_mid_run(tmp_, audio_, SIGTERM);
  // front() is evaluated only when the check fails, and then the list has an entry.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(WorkerProcess, FolderOfAKilledRunIsRemovedAtTheNextStart) {
  std::vector<float> long_audio(16000 * 120, 0.0f);
  for (size_t i = 0; i < long_audio.size(); ++i) long_audio[i] = 0.3f * static_cast<float>(std::sin(i * 0.05));
  ASSERT_TRUE(worker_test::write_wav(audio_, long_audio));
  // SIGKILL cannot be caught, so the folder must still be there. Were it gone, the rest of the
  // test would prove nothing.
  EXPECT_FALSE(kill_mid_run(tmp_, audio_, SIGKILL).empty());
  // A folder of a live process and a foreign one stay.
  fs::create_directory(tmp_ / ("brelvo_asr_run_" + std::to_string(::getpid()) + "_abcdef"));
  fs::create_directory(tmp_ / "other");
  // An empty request fails with 2, yet the old folder has to be gone afterwards, so the clean-up
  // may not depend on a readable request.
  auto next = run_worker("", {tmp_});
  EXPECT_EQ(next.exit_code, 2);
  auto left = worker_test::folder_entries(tmp_);
  // Directory iteration has no fixed order, so the names are sorted before the exact comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"brelvo_asr_run_" + std::to_string(::getpid()) + "_abcdef", "other"}));
}

}  // namespace
