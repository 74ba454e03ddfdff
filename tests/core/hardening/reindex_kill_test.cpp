// A re-index of a 10-minute video killed during its audio extract, for
// real: once the application (a forked copy of this test running the index,
// whose ffmpeg child must die with it), once the ffmpeg child itself. What
// stays is the old derived audio, whole, with the earlier index that names
// it; the next run removes what the killed one left.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/wav.hpp"
#include "core/indexing/derived_audio.hpp"
#include "core/indexing/index_run.hpp"
#include "indexing_fixture.hpp"
#include "models/db/database.hpp"
#include "models/db/vec_db.hpp"

namespace brelvo::indexing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Made once: a 10-minute 32x32 pattern at one frame a second with a mono
// MP2 tone, quick to make and a few tenths of a second to extract.
const fs::path& ten_minute_video() {
  static testkit::TempDir dir;
  static const fs::path path = [] {
    fs::path p = dir.path() / "ten-minutes.mkv";
    EXPECT_TRUE(test::run_ffmpeg({"-f",        "lavfi", "-i",      "testsrc=size=32x32:rate=1:duration=600",
                                  "-f",        "lavfi", "-i",      "sine=frequency=440:duration=600:sample_rate=16000",
                                  "-shortest", "-c:v",  "libx264", "-preset",
                                  "ultrafast", "-c:a",  "mp2",     "-ac",
                                  "1",         "-b:a",  "32k",     "file:" + p.string()}));
    return p;
  }();
  return path;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command line of a process, NULs as spaces.
std::string cmdline(pid_t pid) {
  std::string s = file_bytes(fmt::format("/proc/{}/cmdline", pid));
  for (char& c : s) c = c == '\0' ? ' ' : c;
  return s;
}

// Live (not zombie) processes whose command line holds `needle`.
std::vector<pid_t> processes_naming(const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (cmdline(pid).find(needle) == std::string::npos) continue;
    const std::string stat = file_bytes(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(pid);
  }
  return out;
}

// Live children of `parent` (of any of its threads) whose command line holds
// `needle`: read from the parent's own records, so the look is quick however
// many processes the machine runs (ffmpeg's extract lasts a few tenths of a
// second, less than a walk over every process of a busy machine may).
std::vector<pid_t> children_naming(pid_t parent, const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", parent), ec)) {
    std::istringstream children(file_bytes(task.path() / "children"));
    for (pid_t pid = 0; children >> pid;) {
      if (cmdline(pid).find(needle) != std::string::npos) out.push_back(pid);
    }
  }
  return out;
}

class ReindexKill : public ::testing::Test {
 protected:
  void SetUp() override {
    video_ = ws_.root() / "Ten Minutes.mkv";
    fs::copy_file(ten_minute_video(), video_);
    auto first = run_index(ws_.content(), ws_.vectors());
    ASSERT_TRUE(first.ok()) << first.error();
    media_id_ = first->file.media_file_id;
    wav_ = derived_audio_output_path(ws_.root(), media_id_, video_);
    old_wav_ = file_bytes(wav_);
    ASSERT_NEAR(wav::wav_duration_seconds(wav_).value(), 600.0, 0.5);
  }

  Result<IndexRunOutcome> run_index(const db::Pool& content, const db::Pool& vectors) {
    IndexMediaFileRequest r;
    r.content_db = &content;
    r.vector_db = &vectors;
    r.workspace_id = test::Workspace::kId;
    r.workspace_name = test::Workspace::kName;
    r.ffmpeg = test::ffmpeg_path();
    r.analyzers.voice_activity = &vad_;
    r.analyzers.scene_vectors = &scenes_;
    return index_media_file_inner(test::checked(ws_.root(), video_), r, {&sink_, 1, nullptr, 0, 200, "file", "video"});
  }

  // The re-index in a process of its own, as the application would run it;
  // exits 0 when the run succeeded.
  pid_t start_reindex() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto content = db::open_content_database(ws_.content_path());
      auto vectors = vec_db::open_vector_database(ws_.vector_path());
      int code = 2;
      if (content && vectors) code = run_index(*content, *vectors).ok() ? 0 : 1;
      ::_exit(code);
    }
    return pid;
  }

  // The extract's temporary file, once ffmpeg writes to it.
  std::optional<fs::path> wait_for_temporary() const {
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(wav_.parent_path(), ec)) {
        if (e.path().extension() == ".tmp" && e.file_size(ec) > 0) return e.path();
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  bool gone_within(const std::string& needle, std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (!processes_naming(needle).empty()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string status() const { return ws_.metadata(media_id_)["index_status"]; }

  test::Workspace ws_;
  test::RecordingSink sink_;
  test::FakeVad vad_;
  test::FakeSceneVectorizer scenes_;
  fs::path video_;
  fs::path wav_;
  std::string old_wav_;
  std::int64_t media_id_ = 0;
};

TEST_F(ReindexKill, KillingTheApplicationKillsFfmpegAndKeepsTheOldExtract) {
  const pid_t app = start_reindex();
  auto tmp = wait_for_temporary();
  ASSERT_TRUE(tmp.has_value());
  // The earlier index stays in view while the new one is made.
  EXPECT_EQ(status(), "completed");
  ASSERT_FALSE(children_naming(app, tmp->string()).empty());
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  ASSERT_EQ(::waitpid(app, nullptr, 0), app);

  // At once: ffmpeg's own next write to its broken pipes would end it too,
  // but only at its next progress line, half a second later.
  EXPECT_TRUE(gone_within(tmp->string(), 300ms)) << "ffmpeg outlived the application";
  // The old extract is whole, and the row still names it.
  EXPECT_EQ(file_bytes(wav_), old_wav_);
  EXPECT_EQ(fs::path(ws_.metadata(media_id_)["derived_audio_path"]), wav_);

  // The next run (a restart, a while later) removes the leftover and
  // finishes the extract.
  if (fs::exists(*tmp)) {
    const timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp->c_str(), old, 0), 0);
  }
  const pid_t restart = start_reindex();
  int code = -1;
  ASSERT_EQ(::waitpid(restart, &code, 0), restart);
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0);
  EXPECT_FALSE(fs::exists(*tmp));
  EXPECT_NEAR(wav::wav_duration_seconds(wav_).value(), 600.0, 0.5);
  EXPECT_EQ(status(), "completed");
}

TEST_F(ReindexKill, KillingFfmpegFailsTheRunAndKeepsTheOldExtract) {
  const pid_t app = start_reindex();
  auto tmp = wait_for_temporary();
  ASSERT_TRUE(tmp.has_value());
  const auto ffmpeg = children_naming(app, tmp->string());
  ASSERT_EQ(ffmpeg.size(), 1u);
  ASSERT_EQ(::kill(ffmpeg[0], SIGKILL), 0);
  int code = -1;
  ASSERT_EQ(::waitpid(app, &code, 0), app);
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 1) << code;

  EXPECT_FALSE(fs::exists(*tmp));
  EXPECT_EQ(file_bytes(wav_), old_wav_);
  // The run failed before it had an extract of its own: the row keeps the
  // earlier index whole, and the task says what failed.
  EXPECT_EQ(status(), "completed");
  EXPECT_EQ(fs::path(ws_.metadata(media_id_)["derived_audio_path"]), wav_);
}

TEST(DerivedAudio, AnExtractShorterThanTheSourceIsNotKept) {
  testkit::TempDir dir;
  const fs::path source = dir.path() / "sine.wav";
  ASSERT_TRUE(test::make_sine(source, 3));
  const fs::path out = dir.path() / "audio" / "1-sine.wav";
  auto refused = extract_audio_track(test::ffmpeg_path(), test::checked(dir.path(), source), out, 60.0);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("the extract holds 3.000 s of the 60.000 s of the source"), std::string::npos)
      << refused.error();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::is_empty(out.parent_path()));
  ASSERT_TRUE(extract_audio_track(test::ffmpeg_path(), test::checked(dir.path(), source), out, 3.0).ok());
  EXPECT_NEAR(wav::wav_duration_seconds(out).value(), 3.0, 0.01);
}

}  // namespace
}  // namespace brelvo::indexing
