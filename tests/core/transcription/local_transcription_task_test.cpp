// The "local_transcription" task handler in a real task queue: the real
// worker on espeak-ng speech with the synthetic models, the harness's fixed
// speaker, encoder and audio-analysis parts, the progress the task reports,
// a pause during transcription, and the replacement of a stored transcript
// by the run's own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/app_context.hpp"
#include "common/runtime.hpp"
#include "core/stores/config_store.hpp"
#include "core/task_queue/task_queue_manager.hpp"
#include "core/transcription/local_transcription_task.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/store_fixture.hpp"
#include "testkit/testkit.hpp"
#include "models/db/database.hpp"
#include "tools/brelvo-invoke/deterministic_transcription.hpp"
#include "transcription_fixture.hpp"

namespace {
namespace fs = std::filesystem;
namespace tt = brelvo::transcripts_test;
namespace tq = brelvo::task_queue;

// Each queue test follows the same path: make_clip creates a media file and its database row,
// enqueue queues a task for it, and wait_for_end polls the stored row until the task stops. The
// test then compares what the sink recorded with what the databases hold. SetUp must finish the
// environment, config store and lent services before the handler is registered, since a queued
// task uses them all. UnreadableAnalysis changes one lent service through the lend hook, and the
// phrase test at the end needs no fixture.
class LocalTranscriptionTask : public tt::StoreTest {
 protected:
  void SetUp() override {
    tt::StoreTest::SetUp();
    transcription_test::lay_out_models(models_dir);
    // The worker child inherits these.
    setenv("BRELVO_MODEL_DIR", models_dir.c_str(), 1);
    setenv("ZEBONE_FIRERED_VAD_MODEL_PATH", transcription_test::vad_model().c_str(), 1);
    app.events = &sink;
    app.app_data_dir = dir / "app";
    ASSERT_TRUE(brelvo::config_store::init_config_store(app));
    rt = std::make_unique<brelvo::Runtime>(2, 8);
    tq::TaskQueueOptions options;
    options.database_path = app_db;
    options.runtime = rt.get();
    auto created = tq::TaskQueueManager::create(options);
    ASSERT_TRUE(created) << created.error();
    manager = *created;
    auto services = brelvo::testkit::make_deterministic_transcription_services();
    // The hook runs before registration, so the handler is given the services as the test changed
    // them.
    lend(*services);
    brelvo::transcription::register_local_transcription_task(
        *manager, {&app, app_db, services, brelvo::transcription::WorkerLaunch{BRELVO_INVOKE_PATH}});
  }
  // The parts the task is lent, changed by a test before the queue starts.
  virtual void lend(brelvo::transcription::TranscriptionServices&) {}
  void TearDown() override {
    // The manager was given a raw pointer to the runtime, so it is released before the runtime is
    // destroyed.
    manager.reset();
    rt.reset();
    tt::StoreTest::TearDown();
  }

  fs::path make_clip(const std::string& name, double gap_s = 1.0) {
    const fs::path clip = root / name;
    transcription_test::make_clip(clip, dir.path(), gap_s);
    // The clip also needs a media row in the workspace; the file alone would leave the content
    // database without a record of it.
    content_exec(transcription_test::media_row_sql(workspace_id, clip, "audio"));
    return clip;
  }

  int64_t enqueue(const fs::path& clip, bool replace = false) {
    tq::NewTaskExecution task;
    task.project_space_id = workspace_id;
    task.task_type = "local_transcription";
    task.engine_name = "orvikasr";
    // Doubled braces are literal braces to fmt, so workspace 1 and /r/a.m4a give
    // {"workspaceId":1,"mediaFilePath":"/r/a.m4a","replaceExisting":false}. The path goes in
    // unescaped and must hold no quotes or backslashes.
    task.parameters_json = fmt::format(R"({{"workspaceId":{},"mediaFilePath":"{}","replaceExisting":{}}})",
                                       workspace_id, clip.string(), replace ? "true" : "false");
    auto id = manager->enqueue(task);
    EXPECT_TRUE(id) << id.error();
    // A refused enqueue is already recorded as a test failure; 0 only lets the caller carry on to
    // its own assertion.
    return id ? *id : 0;
  }

  std::string wait_for_end(int64_t id) {
    // 1200 polls with 50 ms sleeps give the task about 60 seconds.
    for (int i = 0; i < 1200; ++i) {
      auto row = manager->store().load_execution(id);
      // A load error or an absent row counts as not finished yet and is polled again. Any status
      // besides pending and running ends the wait, so "paused" is returned just as "completed" is.
      if (row && *row && (*row)->status != "pending" && (*row)->status != "running") return (*row)->status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // This is no task status, so a caller's comparison fails and shows that time ran out.
    return "timeout";
  }

  fs::path models_dir = dir / "models";
  // The sink and the context are declared before the runtime and manager, so they are destroyed
  // after them; app.events and the handler keep plain pointers to them.
  transcription_test::RecordingSink sink;
  brelvo::AppContext app;
  std::unique_ptr<brelvo::Runtime> rt;
  std::shared_ptr<tq::TaskQueueManager> manager;
};

TEST_F(LocalTranscriptionTask, RunsEveryStageAndReportsItsProgress) {
  const fs::path clip = make_clip("talk.m4a");
  const int64_t id = enqueue(clip);
  ASSERT_EQ(wait_for_end(id), "completed");

  std::vector<double> progress;
  bool completed = false;
  for (const auto& [event, payload] : sink.snapshot()) {
    auto v = brelvo::json::parse(payload);
    ASSERT_TRUE(v);
    // Updates whose progress is not a number are left out. Events are not filtered by task id,
    // which works because the test queues a single task.
    if (event == "task-execution-updated" && (*v)["progress"].is_number()) progress.push_back((*v)["progress"]);
    if (event == "task-execution-completed") {
      completed = true;
      EXPECT_EQ((*v)["taskType"], "local_transcription");
      EXPECT_TRUE((*v)["outcome"].is_null());
    }
  }
  EXPECT_TRUE(completed);
  // These late steps must each be reported. The tolerance absorbs floating-point rounding:
  // 0.8500000001 counts as 0.85, while 0.851 does not.
  for (double want : {0.85, 0.90, 0.95, 1.0}) {
    bool seen = false;
    for (double p : progress) seen = seen || std::abs(p - want) < 1e-9;
    EXPECT_TRUE(seen) << "no progress " << want;
  }
  // Repeated values are allowed, so 0.85, 0.85, 0.90 passes and 0.90, 0.85 fails. Starting at 1
  // keeps i - 1 in range and skips an empty list.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);

  auto row = manager->store().load_execution(id);
  ASSERT_TRUE(row && *row);
  // The result is compared as exact text, so key order matters: mediaFilePath comes first here,
  // the reverse of the parameters.
  EXPECT_EQ((*row)->result_json, std::optional<std::string>(fmt::format(R"({{"mediaFilePath":"{}","workspaceId":{}}})",
                                                                        clip.string(), workspace_id)));
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcripts"), "1");
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcript_segments WHERE speaker_id IS NULL"), "0");
  // One embedding is expected per stored segment, counted across two separate databases.
  EXPECT_EQ(vector_scalar("SELECT COUNT(*) FROM subtitle_embeddings"),
            content_scalar("SELECT COUNT(*) FROM transcript_segments"));
}

TEST_F(LocalTranscriptionTask, PauseDuringTranscriptionKillsTheWorkerAndStoresNothing) {
  // The wider gap is passed so that the pause can arrive while the worker is still busy.
  const fs::path clip = make_clip("long.m4a", 6.0);
  const int64_t id = enqueue(clip);
  // Wait for the worker to start reporting, then pause.
  ASSERT_TRUE(brelvo::testkit::wait_until([&] {
    // One progress event is enough to show that transcription is under way, so the pause does not
    // hit a task that is still pending.
    for (const auto& [event, payload] : sink.snapshot()) {
      if (event == "transcription-progress") return true;
    }
    return false;
  }));
  EXPECT_TRUE(manager->request_pause(id));
  EXPECT_EQ(wait_for_end(id), "paused");
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcripts"), "0");
  // A pause must not surface as either other outcome. The snapshot is taken after the row has left
  // the running state.
  for (const auto& [event, payload] : sink.snapshot()) {
    EXPECT_NE(event, "task-execution-failed") << payload;
    EXPECT_NE(event, "task-execution-completed") << payload;
  }
}

TEST_F(LocalTranscriptionTask, ReplaceExistingReplacesTheStoredTranscriptOnceTheNewOneIsStored) {
  const fs::path clip = make_clip("again.m4a");
  // The earlier transcript is stored directly, without the queue, so its text is known exactly and
  // cannot be mistaken for the worker's output.
  auto s = brelvo::transcripts::persist_transcript(*content, *vectors, workspace_id, checked(clip),
                                                               tt::transcript_of({tt::segment(0, 1, "earlier words")}),
                                                               std::nullopt, {});
  ASSERT_TRUE(s) << s.error();
  const std::string transcript = content_scalar("SELECT id FROM transcripts");
  // Offsets 0 to 7 cover the seven letters of "earlier", with the end exclusive. The SELECT adds
  // one mark per segment, and there is one segment.
  content_exec(
      "INSERT INTO transcript_deleted_text_ranges (transcript_id, segment_id, start_offset, end_offset, text) "
      "SELECT transcript_id, id, 0, 7, 'earlier' FROM transcript_segments");

  const int64_t id = enqueue(clip, true);
  ASSERT_EQ(wait_for_end(id), "completed");
  // The same transcript row now holds the new run's lines; the mark on the
  // text that is gone went with it.
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcripts"), "1");
  // An unchanged id shows that the row was kept, not deleted and inserted again under a new id.
  EXPECT_EQ(content_scalar("SELECT id FROM transcripts"), transcript);
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcript_segments WHERE text = 'earlier words'"), "0");
  EXPECT_NE(content_scalar("SELECT COUNT(*) FROM transcript_segments"), "0");
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcript_deleted_text_ranges"), "0");
}

// An analysis after the transcript is stored that cannot read the file: the
// task is what the person got, a stored transcript, so it completes with the
// step named on its row.
class UnreadableAnalysis : public LocalTranscriptionTask {
  // SetUp calls this virtual method after construction, so the override takes effect. Only the
  // analysis is swapped; the other services stay as they were made.
  void lend(brelvo::transcription::TranscriptionServices& services) override {
    services.analyze_audio = [](const brelvo::transcription::AudioAnalysisRequest&) -> brelvo::Status {
      return brelvo::err("not a RIFF/WAVE file");
    };
  }
};

TEST_F(UnreadableAnalysis, CompletesWithTheAnalysisNamedAsSkipped) {
  const fs::path clip = make_clip("talk.m4a");
  const int64_t id = enqueue(clip);
  ASSERT_EQ(wait_for_end(id), "completed");
  std::vector<std::string> skipped;
  for (const auto& [event, payload] : sink.snapshot()) {
    EXPECT_NE(event, "task-execution-failed") << payload;
    if (event != "transcription-stage-skipped") continue;
    auto v = brelvo::json::parse(payload);
    ASSERT_TRUE(v);
    // The payload carries the task id as a string, while enqueue returns an integer.
    EXPECT_EQ((*v)["taskId"], std::to_string(id));
    skipped.push_back((*v)["stage"].get<std::string>() + ": " + (*v)["message"].get<std::string>());
  }
  // Comparing the whole list checks three things at once: exactly one step was skipped, which one,
  // and that the error text from the lent analysis reached the message.
  EXPECT_EQ(skipped, std::vector<std::string>{"audio_analysis: Sound events and emotions were skipped: not a RIFF/WAVE file"});
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM transcripts"), "1");
  EXPECT_NE(content_scalar("SELECT COUNT(*) FROM transcript_segments"), "0");
}

TEST(NoTranscriptionResult, Phrases) {
  using brelvo::transcription::is_no_transcription_result_error;
  // The phrase is recognised even with worker output following it on another line.
  EXPECT_TRUE(is_no_transcription_result_error("无转录结果\nstderr=x"));
  EXPECT_TRUE(is_no_transcription_result_error("ZEB-ASR worker 未返回转录结果"));
  // Letter case and surrounding text make no difference to the match.
  EXPECT_TRUE(is_no_transcription_result_error("stage: No Transcription RESULT here"));
  // This message says that no speech segments were recognised, which is a different condition from
  // a missing result.
  EXPECT_FALSE(is_no_transcription_result_error("没有识别出语音片段"));
  EXPECT_FALSE(is_no_transcription_result_error("Task paused"));
}

}  // namespace
