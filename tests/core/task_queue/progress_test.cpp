#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/task_queue/events.hpp"
#include "core/task_queue/progress.hpp"
#include "models/db/database.hpp"
#include "task_queue_fixture.hpp"

namespace brelvo::task_queue::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A context as a handler gets it, over a real row, without the scheduler.
class ProgressTest : public TaskQueueTest {
 protected:
  void SetUp() override {
    TaskQueueTest::SetUp();
    auto pool = db::Pool::open(db_path);
    ASSERT_TRUE(pool);
    TaskExecutionStore store(*pool);
    auto id =
        store.insert(NewTaskExecution{std::nullopt, std::nullopt, "local_transcription", std::nullopt, std::nullopt});
    ASSERT_TRUE(id);
    ctx.record = **store.load_execution(*id);
    ctx.store = store;
    ctx.runtime = rt.get();
  }

  // The same row through a store whose every write fails.
  TaskExecutionContext failing_store() {
    TaskExecutionContext c = ctx;
    c.store = TaskExecutionStore(*db::Pool::open(db_path), [] { return Result<int64_t>(err("clock broke")); });
    return c;
  }

  std::vector<nlohmann::json> progress_events() {
    std::vector<nlohmann::json> out;
    for (const auto& e : sink.events_named("task-execution-updated")) {
      EXPECT_EQ(e.payload["taskId"], std::to_string(ctx.task_id()));
      EXPECT_EQ(e.payload["status"], "running");
      out.push_back(e.payload["progress"]);
    }
    return out;
  }
  std::optional<double> stored() { return row(ctx.task_id()).progress; }

  TaskExecutionContext ctx{TaskExecutionRecord{}, TaskExecutionStore(*db::Pool::open(dir / "unused.sqlite")),
                           RunningTaskFlags{}, nullptr};
};

TEST_F(ProgressTest, EventPayloadsKeepTheDeclaredMemberOrder) {
  emit_task_execution_updated(app, 42, 0.5, "running");
  emit_task_execution_failed(app, 42, "boom");
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload_json, R"({"taskId":"42","progress":0.5,"status":"running"})");
  EXPECT_EQ(events[1].payload_json, R"({"taskId":"42","errorMessage":"boom"})");
}

TEST_F(ProgressTest, PercentForwarderStoresThenAnnouncesEachValue) {
  auto [tx, rx] = progress_channel<uint32_t>();
  auto done = forward_task_progress(ctx, app, std::move(rx), PercentProgress::Percent);
  for (uint32_t p : {25u, 50u, 100u}) tx.send(p);
  { auto gone = std::move(tx); }
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_THAT(progress_events(), ElementsAre(0.25, 0.5, 1.0));
  EXPECT_EQ(stored(), 1.0);
}

TEST_F(ProgressTest, PercentForwarderStopsAtOnceWhenAborted) {
  auto [tx, rx] = progress_channel<uint32_t>();
  ctx.flags.abort->store(true);
  auto done = forward_task_progress(ctx, app, std::move(rx), PercentProgress::Percent);
  tx.send(40);
  // It ends while the sender is still alive, and later values go nowhere.
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(tx.send(60));
  EXPECT_TRUE(progress_events().empty());
  EXPECT_EQ(stored(), 0.0);
}

TEST_F(ProgressTest, PercentForwarderIsSilentWhenTheStoreFails) {
  auto [tx, rx] = progress_channel<uint32_t>();
  auto done = forward_task_progress(failing_store(), app, std::move(rx), PercentProgress::Percent);
  tx.send(40);
  { auto gone = std::move(tx); }
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(ProgressTest, MaximumForwarderNeverFallsAndAnnouncesEvenWhenTheStoreFails) {
  for (bool store_fails : {false, true}) {
    sink.clear();
    auto [tx, rx] = progress_channel<uint32_t>();
    auto c = store_fails ? failing_store() : ctx;
    c.flags.abort->store(true);  // not looked at by this variant
    auto done = forward_task_progress(c, app, std::move(rx), PercentProgress::PercentMaximum);
    for (uint32_t p : {40u, 30u, 60u}) tx.send(p);
    { auto gone = std::move(tx); }
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    EXPECT_THAT(progress_events(), ElementsAre(0.4, 0.4, 0.6)) << store_fails;
  }
  EXPECT_EQ(stored(), 0.6);
}

TEST_F(ProgressTest, RatioForwarderTreatsAnEmptyTotalAsZero) {
  auto [tx, rx] = progress_channel<ProgressRatio>();
  auto done = forward_task_progress(ctx, app, std::move(rx));
  auto report = ratio_reporter(tx);
  { auto gone = std::move(tx); }
  report(1, 4);
  report(3, 0);
  { auto gone = std::move(report); }
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_THAT(progress_events(), ElementsAre(0.25, 0.0));
  EXPECT_EQ(stored(), 0.0);
}

TEST_F(ProgressTest, FractionForwarderOnlyStores) {
  auto [tx, rx] = progress_channel<double>();
  auto done = forward_task_progress(ctx, std::move(rx));
  for (double f : {0.1, 0.7, 1.5}) tx.send(f);
  { auto gone = std::move(tx); }
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ(stored(), 1.0);  // clamped
}

TEST_F(ProgressTest, ClipExportCallbackAnswersTheSentinelOnceAborted) {
  ASSERT_TRUE(report_clip_export_progress(ctx, app, 30));
  EXPECT_THAT(progress_events(), ElementsAre(0.3));
  EXPECT_TRUE(eventually([&] { return stored() == 0.3; }));
  ctx.flags.abort->store(true);
  auto stopped = report_clip_export_progress(ctx, app, 60);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "__task_execution_aborted__");
  EXPECT_THAT(progress_events(), ElementsAre(0.3));
}

TEST_F(ProgressTest, SpeakerCallbackDoesNothingOnceAborted) {
  report_speaker_recognition_progress(ctx, app, 45);
  EXPECT_THAT(progress_events(), ElementsAre(0.45));
  EXPECT_TRUE(eventually([&] { return stored() == 0.45; }));
  ctx.flags.abort->store(true);
  report_speaker_recognition_progress(ctx, app, 90);
  EXPECT_THAT(progress_events(), ElementsAre(0.45));
}

TEST_F(ProgressTest, ShotUnderstandingCallbackIgnoresTheFlags) {
  ctx.flags.pause->store(true);
  report_shot_understanding_progress(ctx, app, "shot 2 of 4", 50);
  EXPECT_THAT(progress_events(), ElementsAre(0.5));
  EXPECT_TRUE(eventually([&] { return stored() == 0.5; }));
}

TEST_F(ProgressTest, UpdatedEventWritesNonFiniteProgressAsNull) {
  emit_task_execution_updated(app, 7, std::numeric_limits<double>::quiet_NaN(), "aborted");
  emit_task_execution_updated(app, 7, std::nullopt, "running");
  auto events = sink.events_named("task-execution-updated");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, nlohmann::json::parse(R"({"taskId":"7","progress":null,"status":"aborted"})"));
  EXPECT_TRUE(events[1].payload["progress"].is_null());
}

TEST(StageAdapters, LocalTranscriptionStagesShareOneBar) {
  struct Case {
    int stage;
    uint32_t in;
    uint32_t out;
  };
  for (auto [stage, in, out] :
       {Case{1, 0, 0}, Case{1, 50, 42}, Case{1, 100, 85}, Case{1, 250, 85}, Case{2, 0, 85}, Case{2, 100, 90},
        Case{3, 39, 91}, Case{3, 100, 95}, Case{4, 19, 95}, Case{4, 100, 100}, Case{4, 1000, 100}}) {
    EXPECT_EQ(local_transcription_stage_percent(stage, in), out) << stage << " " << in;
  }
}

TEST(StageAdapters, ReportersSendIntoTheirChannel) {
  auto [tx, rx] = progress_channel<uint32_t>();
  auto stage4 = local_transcription_stage_reporter(4, tx);
  auto capped = capped_percent_reporter(tx);
  stage4(100);
  capped(99);
  capped(40);
  EXPECT_EQ(rx.recv(), 100u);
  EXPECT_EQ(rx.recv(), 95u);
  EXPECT_EQ(rx.recv(), 40u);

  auto [ftx, frx] = progress_channel<double>();
  auto fp = float_percent_reporter(ftx);
  fp(50.0f);
  EXPECT_EQ(frx.recv(), 0.5);
  // A send after the receiver is gone is dropped quietly.
  { auto gone = std::move(frx); }
  fp(60.0f);
}

TEST_F(ProgressTest, CancellationWatchRaisesTheFlagAfterEitherTaskFlag) {
  for (bool pause : {true, false}) {
    TaskExecutionContext c = ctx;
    c.flags = RunningTaskFlags{};
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto watch = watch_task_cancellation(c, cancel);
    // A few periods go by with both flags down.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(cancel->load());
    (pause ? c.flags.pause : c.flags.abort)->store(true);
    EXPECT_TRUE(eventually([&] { return cancel->load(); })) << pause;
  }
}

TEST_F(ProgressTest, StoppedWatchNeverRaisesTheFlag) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  { auto watch = watch_task_cancellation(ctx, cancel); }
  ctx.flags.abort->store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(cancel->load());
}

// A handler's progress thread can drain its last values after the task was
// marked completed: none of them reaches the row, and no forwarder announces
// the task as running again.
TEST_F(ProgressTest, ValuesArrivingAfterTheCompletionChangeNothing) {
  ASSERT_TRUE(ctx.store.mark_running(ctx.task_id()));
  ASSERT_TRUE(ctx.store.mark_completed(ctx.task_id(), std::nullopt, std::nullopt));
  for (auto variant : {PercentProgress::Percent, PercentProgress::PercentMaximum}) {
    auto [tx, rx] = progress_channel<uint32_t>();
    auto done = forward_task_progress(ctx, app, std::move(rx), variant);
    tx.send(85);
    { auto gone = std::move(tx); }
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  }
  auto [tx, rx] = progress_channel<ProgressRatio>();
  auto done = forward_task_progress(ctx, app, std::move(rx));
  tx.send(ProgressRatio{1, 3});
  { auto gone = std::move(tx); }
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  spawn_progress_update(ctx, 0.4);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(progress_events().empty());
  EXPECT_EQ(stored(), 1.0);
  EXPECT_EQ(row(ctx.task_id()).status, "completed");
}

TEST_F(ProgressTest, DetachedUpdateStoresTheClampedFraction) {
  ASSERT_TRUE(ctx.store.update_progress(ctx.task_id(), 0.5));
  spawn_progress_update(ctx, -3);
  spawn_progress_update(failing_store(), 0.9);  // dropped without a word
  EXPECT_TRUE(eventually([&] { return stored() == 0.0; }));
}

}  // namespace
}  // namespace brelvo::task_queue::test
