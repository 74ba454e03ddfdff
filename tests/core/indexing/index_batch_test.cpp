#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "common/process.hpp"
#include "core/indexing/index_batch.hpp"
#include "core/indexing/task_progress_sink.hpp"
#include "core/task_queue/progress.hpp"
#include "core/task_queue/task_execution.hpp"
#include "indexing_fixture.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/sqlite.hpp"
#include "renaming_sink.hpp"

namespace brelvo::indexing {
namespace {

namespace fs = std::filesystem;

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.close();  // the batch opens the files itself
  }
  WorkspaceBatchRequest request(IndexProgressSink* sink) {
    WorkspaceBatchRequest r;
    r.sink = sink;
    r.workspace_id = test::Workspace::kId;
    r.workspace_name = test::Workspace::kName;
    r.workspace_root = ws_.root();
    r.folder = ws_.root();
    r.content_db_path = ws_.content_path();
    r.vector_db_path = ws_.vector_path();
    r.analyzers.voice_activity = &vad_;
    r.analyzers.scene_vectors = &scenes_;
    r.locate_ffmpeg = [] { return Result<fs::path>(test::ffmpeg_path()); };
    return r;
  }
  // a.mp4 and b.mp4, indexed once.
  void index_two_videos() {
    ASSERT_TRUE(test::make_video(ws_.root() / "a.mp4"));
    ASSERT_TRUE(test::make_video(ws_.root() / "b.mp4"));
    ASSERT_TRUE(index_workspace_batch(request(&sink_)).ok());
  }
  std::vector<std::string> phases(const test::RecordingSink& sink) const {
    std::vector<std::string> out;
    for (const auto& e : sink.events()) {
      if (e.phase != kPhaseFileProgress) out.push_back(e.phase);
    }
    return out;
  }

  test::Workspace ws_;
  test::RecordingSink sink_;
  test::FakeVad vad_;
  test::FakeSceneVectorizer scenes_;
};

TEST_F(BatchTest, AFailingMiddleFileIsReportedAndTheBatchGoesOn) {
  ASSERT_TRUE(test::make_video(ws_.root() / "a.mp4"));
  testkit::write_file(ws_.root() / "b.mp4", "this is not a video");
  ASSERT_TRUE(test::make_video(ws_.root() / "c.mp4"));
  ASSERT_TRUE(test::make_sine(ws_.root() / "voice.wav", 1));  // audio: not for the batch

  auto r = index_workspace_batch(request(&sink_));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->discovered_count, 3);
  EXPECT_EQ(r->indexed_count, 2);
  EXPECT_EQ(r->created_count, 2);
  EXPECT_EQ(r->failed_count, 1);
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].file_path, (ws_.root() / "b.mp4").string());
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[1].relative_path, "c.mp4");
  EXPECT_EQ(r->items[1].status, "created");

  EXPECT_EQ(phases(sink_), (std::vector<std::string>{"started", "file_started", "file_completed", "file_started",
                                                     "file_failed", "file_started", "file_completed", "completed"}));
  auto events = sink_.events();
  const std::int32_t per_file = 107;
  for (const auto& e : events) {
    EXPECT_EQ(e.total_steps, 3 * per_file);
    if (e.phase == kPhaseFileFailed) {
      EXPECT_EQ(e.message, r->failures[0].message);
      EXPECT_EQ(e.completed_steps, 2 * per_file);
      EXPECT_EQ(e.current_file_path, (ws_.root() / "b.mp4").string());
      EXPECT_EQ(e.failed_count, 1);
    }
  }
  EXPECT_EQ(events.back().completed_steps, 3 * per_file);
  EXPECT_EQ(events.back().progress_percent, 100);
  EXPECT_EQ(json::write_record(r->failures[0]).rfind(R"({"filePath":")", 0), 0u);
}

// A video renamed while it is indexed fails for its absence, in those words,
// not as an unreadable file or in ffmpeg's; the next one is indexed.
TEST_F(BatchTest, AVideoRenamedWhileItIsIndexedIsReportedAsMissing) {
  ASSERT_TRUE(test::make_video(ws_.root() / "a.mp4"));
  ASSERT_TRUE(test::make_video(ws_.root() / "b.mp4"));
  test::RenamingSink renaming(ws_.root() / "a.mp4", "a-take-1.mp4", [](const IndexProgressEvent& e) {
    return e.phase == kPhaseFileProgress && e.current_file_path && fs::path(*e.current_file_path).filename() == "a.mp4";
  });

  auto r = index_workspace_batch(request(&renaming));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].file_path, (ws_.root() / "a.mp4").string());
  EXPECT_EQ(r->failures[0].message, "Media file does not exist: " + (ws_.root() / "a.mp4").string());
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].relative_path, "b.mp4");
}

TEST_F(BatchTest, IndexedVideosAreSkippedAndLightweightOnesIndexedAgain) {
  ASSERT_NO_FATAL_FAILURE(index_two_videos());
  {
    auto conn = db::Connection::open(ws_.content_path());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute("UPDATE media_file_metadata SET metadata_value = 'lightweight_completed' "
                              "WHERE metadata_key = 'index_status' AND media_file_id = "
                              "(SELECT id FROM media_files WHERE file_name = 'b.mp4')")
                    .ok());
  }
  test::RecordingSink second;
  auto r = index_workspace_batch(request(&second));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->discovered_count, 1);
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].relative_path, "b.mp4");
  EXPECT_EQ(r->items[0].status, "updated");
  EXPECT_EQ(r->updated_count, 1);
}

TEST_F(BatchTest, AVideoChangedSinceItsIndexIsIndexedAgain) {
  ASSERT_NO_FATAL_FAILURE(index_two_videos());
  ASSERT_TRUE(test::make_video(ws_.root() / "a.mp4", 2.0));
  test::RecordingSink second;
  auto r = index_workspace_batch(request(&second));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].relative_path, "a.mp4");
  EXPECT_EQ(r->items[0].status, "updated");
  // And once is enough: the next batch finds both as they are.
  test::RecordingSink third;
  auto again = index_workspace_batch(request(&third));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->discovered_count, 0);
}

// A process killed while it indexed a changed video, after the run stored
// the file's new metadata and before its new records: the row still reads as
// the file it was, so the next batch takes the video again.
TEST_F(BatchTest, AChangedVideoWhoseIndexWasKilledMidwayIsIndexedAgain) {
  ASSERT_NO_FATAL_FAILURE(index_two_videos());
  ASSERT_TRUE(test::make_video(ws_.root() / "a.mp4", 2.0));
  struct KilledAfterTheBaseMetadata final : IndexProgressSink {
    Status report(const IndexProgressEvent& e) override {
      if (e.phase == kPhaseFileProgress && e.completed_steps >= 2) ::_exit(0);
      return ok_status();
    }
  };
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    KilledAfterTheBaseMetadata sink;
    (void)index_workspace_batch(request(&sink));
    ::_exit(1);  // the run never got that far
  }
  // A child that hangs (a lock some other thread held at the fork) fails
  // the test instead of stalling the suite.
  int status = 0;
  pid_t ended = 0;
  for (int waited_ms = 0; (ended = ::waitpid(child, &status, WNOHANG)) == 0 && waited_ms < 300000; waited_ms += 10) {
    ::usleep(10000);
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the indexing child did not end";
  }
  ASSERT_EQ(ended, child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  test::RecordingSink second;
  auto r = index_workspace_batch(request(&second));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].relative_path, "a.mp4");
}

// A link to a video of the workspace stands for that video: it is indexed
// once, under the video's own path, and not again by the next batch.
TEST_F(BatchTest, ALinkToAVideoOfTheWorkspaceIndexesThatVideoOnce) {
  ASSERT_TRUE(test::make_video(ws_.root() / "b.mp4"));
  fs::create_symlink("b.mp4", ws_.root() / "a.mp4");
  auto r = index_workspace_batch(request(&sink_));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->discovered_count, 1);
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].relative_path, "b.mp4");
  test::RecordingSink second;
  auto again = index_workspace_batch(request(&second));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->discovered_count, 0);
}

// A video whose index completed with a step skipped for its missing model is
// indexed again once that step would run, not while it would be skipped
// again; one whose run stopped (failed or aborted) is always indexed again.
enum class Stop { None, Failed, Aborted };  // how the first run's scene pass ended

struct EarlierRun {
  const char* name;
  Stop stop;
  bool model_still_missing;  // the understanding model, at the second batch
  bool understanding_on;     // the switch, at the second batch
  std::int32_t indexed_again;
};

class IndexAgainAfterSkips : public BatchTest, public ::testing::WithParamInterface<EarlierRun> {};

TEST_P(IndexAgainAfterSkips, OnlyWhatWouldRunDifferentlyIsIndexedAgain) {
  const EarlierRun& c = GetParam();
  ASSERT_TRUE(test::make_video(ws_.root() / "a.mp4"));
  ASSERT_TRUE(test::make_video(ws_.root() / "b.mp4"));
  test::FakeUnderstanding understanding;
  understanding.missing = analysis::MissingModel{"vl.gguf", "not found"};
  auto first = request(&sink_);
  first.video_understanding = true;
  first.analyzers.understanding = &understanding;
  if (c.stop == Stop::Failed) scenes_.fail = "the decoder gave up";
  // Started, file_started, five step ends of a.mp4; then its scene pass.
  if (c.stop == Stop::Aborted) sink_.fail_at = 8;
  auto ran = index_workspace_batch(first);
  ASSERT_EQ(ran.ok(), c.stop != Stop::Aborted) << (ran ? "" : ran.error());
  scenes_.fail.reset();

  if (!c.model_still_missing) understanding.missing.reset();
  auto second = request(nullptr);
  second.video_understanding = c.understanding_on;
  second.analyzers.understanding = &understanding;
  auto r = index_workspace_batch(second);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->discovered_count, c.indexed_again);
}

INSTANTIATE_TEST_SUITE_P(Skips, IndexAgainAfterSkips,
                         ::testing::Values(EarlierRun{"ModelStillMissing", Stop::None, true, true, 0},
                                           EarlierRun{"ModelNowFound", Stop::None, false, true, 2},
                                           EarlierRun{"StepSwitchedOff", Stop::None, false, false, 0},
                                           EarlierRun{"RunFailed", Stop::Failed, true, true, 2},
                                           EarlierRun{"RunAborted", Stop::Aborted, true, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// An indexed video is indexed again when its key frames record another
// model than the one that embeds them now (or none: an older version's), and
// not while that model is not installed, which would make none.
struct StoredFrames {
  const char* name;
  const char* model;  // what a.mp4's key frames record; none: NULL
  bool model_missing;
  std::vector<std::string> indexed_again;
};

class IndexAgainByModel : public BatchTest, public ::testing::WithParamInterface<StoredFrames> {};

TEST_P(IndexAgainByModel, OnlyVideosOfAnotherModelAreIndexedAgain) {
  const StoredFrames& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(index_two_videos());
  {
    auto conn = db::Connection::open(ws_.vector_path());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute("UPDATE keyframes SET embedding_model = ?1 WHERE video_id = "
                              "(SELECT video_id FROM keyframes ORDER BY id LIMIT 1)",
                              c.model ? std::optional<std::string>(c.model) : std::nullopt)
                    .ok());
  }
  if (c.model_missing) scenes_.missing = analysis::MissingModel{std::string(kSceneVectorModel), "not found"};
  test::RecordingSink second;
  auto r = index_workspace_batch(request(&second));
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> again;
  for (const auto& item : r->items) again.push_back(item.relative_path);
  EXPECT_EQ(again, c.indexed_again);
}

INSTANTIATE_TEST_SUITE_P(
    Models, IndexAgainByModel,
    ::testing::Values(StoredFrames{"SameModel", kSceneVectorModel.data(), false, {}},
                      StoredFrames{"OtherModel", "WeMM-Embedding-2B-Q4_K_M.gguf", false, {"a.mp4"}},
                      StoredFrames{"NoModelRecorded", nullptr, false, {"a.mp4"}},
                      StoredFrames{"ModelNotInstalled", "WeMM-Embedding-2B-Q4_K_M.gguf", true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatchTest, AFolderWithoutVideosStartsAndCompletesAtZero) {
  ASSERT_TRUE(test::make_sine(ws_.root() / "voice.wav", 1));
  auto r = index_workspace_batch(request(&sink_));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(phases(sink_), (std::vector<std::string>{"started", "completed"}));
  for (const auto& e : sink_.events()) {
    EXPECT_EQ(e.total_steps, 0);
    EXPECT_EQ(e.progress_percent, 0);
  }
}

TEST_F(BatchTest, ErrorsBeforeTheLoopSendNoEvent) {
  auto req = request(&sink_);
  req.locate_ffmpeg = [] { return Result<fs::path>(err(std::string("Bundled FFmpeg is missing"))); };
  EXPECT_EQ(index_workspace_batch(req).error(), "Bundled FFmpeg is missing");
  req = request(&sink_);
  req.folder = ws_.root() / "missing";
  EXPECT_FALSE(index_workspace_batch(req).ok());
  EXPECT_TRUE(sink_.events().empty());
}

// The task's sink: the abort flag is raised while the second file runs.
TEST_F(BatchTest, AnAbortedTaskEndsTheBatchWithTheSentinelAndNoCompletedEvent) {
  ASSERT_TRUE(test::make_video(ws_.root() / "a.mp4"));
  ASSERT_TRUE(test::make_video(ws_.root() / "b.mp4"));
  testkit::TempDir app_dir;
  // The content schema holds `task_executions` and the tables it refers to.
  auto app_db = db::open_content_database(app_dir.path() / "app.sqlite");
  ASSERT_TRUE(app_db.ok());
  task_queue::TaskExecutionContext task{.store = task_queue::TaskExecutionStore(*app_db)};
  auto id = task.store.insert({std::nullopt, std::nullopt, "workspace_index", std::nullopt, std::nullopt});
  ASSERT_TRUE(id.ok()) << id.error();
  task.record.id = *id;
  RecordingEventSink events;
  AppContext app{&events, {}, nullptr};
  auto [progress_tx, progress_rx] = task_queue::progress_channel<double>();
  std::future<void> stored = task_queue::forward_task_progress(task, std::move(progress_rx));
  std::optional<TaskForwarderProgressSink> forwarder;
  forwarder.emplace(task, app, std::move(progress_tx));

  class AbortingSink final : public IndexProgressSink {
   public:
    AbortingSink(IndexProgressSink& inner, task_queue::TaskExecutionContext& task) : inner_(inner), task_(task) {}
    Status report(const IndexProgressEvent& e) override {
      if (e.phase == kPhaseFileStarted && ++files_ == 2) seen_second_ = true;
      if (seen_second_ && e.phase == kPhaseFileProgress) task_.flags.abort->store(true);
      return inner_.report(e);
    }

   private:
    IndexProgressSink& inner_;
    task_queue::TaskExecutionContext& task_;
    int files_ = 0;
    bool seen_second_ = false;
  } aborting(*forwarder, task);

  auto r = index_workspace_batch(request(&aborting));
  forwarder.reset();  // closes the channel: the store task drains it and ends
  stored.wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "__task_execution_aborted__");
  auto progress = events.events_named("workspace-index-progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& e : progress) EXPECT_NE(e.payload["phase"], "completed");
  auto updated = events.events_named("task-execution-updated");
  ASSERT_EQ(updated.size(), progress.size());
  EXPECT_EQ(updated.back().payload["status"], "running");
  auto row = task.store.load_execution(*id);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_GT((*row)->progress.value_or(0), 0.0);
}

}  // namespace
}  // namespace brelvo::indexing
