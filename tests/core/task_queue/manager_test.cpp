/*
 * Checks the queue manager itself: which waiting task may start, what each way of ending a run
 * leaves in the row, how long an auth token is kept, and how rows from an earlier process are run
 * again. Tests hold handlers at their start through probe and release them one by one, so the
 * order of starts is decided by the test and not by timing. One fixture starts with a manager and
 * four handlers, one adds an event target, and the restart tests write rows before a manager
 * exists. Handlers have to be registered before recover_executions, because a task whose type has
 * no handler fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "task_queue_fixture.hpp"

namespace brelvo::task_queue::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The waiting tests rest on how types map to categories: local_transcription and workspace_index
// share one, and remote_transcription is in another. No event target is set here, so the queue
// itself announces nothing.
class ManagerTest : public TaskQueueTest {
 protected:
  void SetUp() override {
    TaskQueueTest::SetUp();
    manager = make_manager();
    ASSERT_TRUE(manager);
    for (const char* type : {"local_transcription", "workspace_index", "remote_transcription", "face_recognition"}) {
      register_test_handler(*manager, type);
    }
  }

  // Rows inserted before the scheduler hears of them, then handed over in
  // queue order, as after a restart.
  int64_t insert_only(const std::string& type) {
    auto id = manager->store().insert(NewTaskExecution{std::nullopt, std::nullopt, type, std::nullopt, std::nullopt});
    EXPECT_TRUE(id);
    return *id;
  }
};

// The index task is older than the remote one, yet the remote one starts first. Queue order holds
// within a category, and a task that cannot start does not block those behind it.
TEST_F(ManagerTest, BusyCategoryWaitsWhileTheOtherCategoryStarts) {
  const int64_t transcription = enqueue("local_transcription");
  ASSERT_TRUE(probe.wait_started(transcription));
  const int64_t index = enqueue("workspace_index");
  const int64_t remote = enqueue("remote_transcription");
  ASSERT_TRUE(probe.wait_started(remote));
  // The walk that started the remote task passed over the index task.
  EXPECT_EQ(probe.start_count(index), 0);
  EXPECT_EQ(status(index), "pending");

  // Nothing new is enqueued here, so the end of the first run alone must make the scheduler look
  // again at the task it passed over.
  probe.release(transcription);
  ASSERT_TRUE(probe.wait_started(index));
  EXPECT_TRUE(wait_status(transcription, "completed"));
  probe.release(index);
  probe.release(remote);
  EXPECT_TRUE(wait_status(index, "completed"));
  EXPECT_TRUE(wait_status(remote, "completed"));
}

TEST_F(ManagerTest, PassedOverTaskStartsWhenItsCategoryFreesEvenIfTheOtherStillRuns) {
  const int64_t a = insert_only("local_transcription");
  const int64_t b = insert_only("workspace_index");
  const int64_t c = insert_only("remote_transcription");
  // Recovery hands over all three rows in queue order, so b is passed over while a holds their
  // shared category and c starts beside them.
  ASSERT_TRUE(manager->recover_executions());
  ASSERT_TRUE(probe.wait_started(a));
  ASSERT_TRUE(probe.wait_started(c));
  EXPECT_EQ(probe.start_count(b), 0);

  probe.release(a);
  ASSERT_TRUE(probe.wait_started(b));
  // c has not been released, so b can only have started because a ended.
  EXPECT_EQ(status(c), "running");
  probe.release_all();
  EXPECT_TRUE(wait_status(b, "completed"));
  EXPECT_TRUE(wait_status(c, "completed"));
}

TEST_F(ManagerTest, TotalLimitHoldsAcrossCategories) {
  // Handlers belong to the manager, so those registered in SetUp go with it and the two needed
  // here are registered again.
  manager.reset();
  TaskQueueOptions options;
  options.concurrency_limit = 1;
  manager = make_manager(options);
  register_test_handler(*manager, "local_transcription");
  register_test_handler(*manager, "remote_transcription");

  const int64_t a = enqueue("local_transcription");
  ASSERT_TRUE(probe.wait_started(a));
  const int64_t c = enqueue("remote_transcription");
  // c waits for the one permit although its category is free; it starts
  // only once a has given the permit back.
  EXPECT_EQ(status(c), "pending");
  probe.release(a);
  ASSERT_TRUE(probe.wait_started(c));
  // No wait is needed: c starts only after a has given its permit back, and by then a's final
  // status must be stored.
  EXPECT_EQ(status(a), "completed");
  probe.release(c);
  EXPECT_TRUE(wait_status(c, "completed"));
}

// A type without a handler fails its own task with a message that names the type. The next task
// must still start, so the failed one may not keep its slot.
TEST_F(ManagerTest, UnknownTypeFailsAndFreesItsCategoryAtOnce) {
  const int64_t unknown = enqueue("no_such_type");
  ASSERT_TRUE(wait_status(unknown, "failed"));
  EXPECT_EQ(row(unknown).error_message, "No task handler registered for task type no_such_type");
  const int64_t next = enqueue("face_recognition");
  ASSERT_TRUE(probe.wait_started(next));
  probe.release(next);
  EXPECT_TRUE(wait_status(next, "completed"));
  EXPECT_TRUE(sink.events_named("task-execution-failed").empty());
}

TEST_F(ManagerTest, OutcomeAfterAbortIsRecordedAsAborted) {
  // This handler returns a normal outcome even though an abort was requested. The request wins:
  // the row ends aborted, the result is thrown away, and completed_at is still set.
  register_test_handler(*manager, "remote_transcription", Ending::CompleteAnyway);
  const int64_t id = enqueue("remote_transcription");
  ASSERT_TRUE(probe.wait_started(id));
  ASSERT_TRUE(manager->request_abort(id));
  ASSERT_TRUE(wait_status(id, "aborted"));
  auto r = row(id);
  EXPECT_FALSE(r.result_json);
  EXPECT_TRUE(r.completed_at);
  EXPECT_FALSE(manager->running_flags(id));
}

TEST_F(ManagerTest, HandlerResultsMapToFinalStatuses) {
  register_test_handler(*manager, "face_recognition", Ending::Fail, false);
  const int64_t failed = enqueue("face_recognition");
  ASSERT_TRUE(wait_status(failed, "failed"));
  EXPECT_EQ(row(failed).error_message, "boom");

  // The first task has already failed, so the replacement handler affects just the second one.
  register_test_handler(*manager, "face_recognition", Ending::Complete, false);
  const int64_t done = enqueue("face_recognition");
  ASSERT_TRUE(wait_status(done, "completed"));
  auto r = row(done);
  EXPECT_EQ(r.result_json, R"({"ok":true})");
  EXPECT_EQ(r.progress, 1.0);
}

TEST_F(ManagerTest, PausedSentinelKeepsProgressAndStartAndResumeRunsAgain) {
  const int64_t id = enqueue("remote_transcription");
  ASSERT_TRUE(probe.wait_started(id));
  // Progress is stored before the pause, so the checks below can tell that pausing keeps 0.4
  // instead of resetting it.
  ASSERT_TRUE(manager->store().update_progress(id, 0.4));
  ASSERT_TRUE(manager->request_pause(id));
  ASSERT_TRUE(wait_status(id, "paused"));
  auto paused = row(id);
  EXPECT_EQ(paused.progress, 0.4);
  EXPECT_TRUE(paused.started_at);
  // A paused run has started but not ended, so it keeps started_at and has no completed_at.
  EXPECT_FALSE(paused.completed_at);

  // The second argument is the status the row must have for the change to happen. The star reads
  // the bool inside the result, so a call that succeeded without changing a row would fail here
  // too.
  ASSERT_TRUE(*manager->store().mark_pending(id, kStatusPaused));
  auto resumed = row(id);
  EXPECT_FALSE(resumed.started_at);
  EXPECT_TRUE(resumed.queued_at);
  // mark_pending changes the row and nothing else; the scheduler has to be told separately.
  ASSERT_TRUE(manager->schedule(id));
  ASSERT_TRUE(probe.wait_started(id, 2));
  // The second run starts from the stored progress.
  EXPECT_EQ(probe.context(id)->record.progress, 0.4);
  probe.release(id);
  EXPECT_TRUE(wait_status(id, "completed"));
}

TEST_F(ManagerTest, HandlerSeesTheTokenButTheRowNeverHoldsIt) {
  const int64_t id = enqueue("remote_transcription", R"({"workspaceId":3,"mediaFilePath":"/m.wav"})", "secret-1");
  ASSERT_TRUE(probe.wait_started(id));
  auto params = probe.context(id)->record.parameters_json;
  ASSERT_TRUE(params);
  // The token is added as the last key and the stored text before it keeps its order. It goes into
  // the copy handed to the handler, as the check of the row below shows.
  EXPECT_EQ(*params, R"({"workspaceId":3,"mediaFilePath":"/m.wav","authToken":"secret-1"})");
  EXPECT_EQ(row(id).parameters_json, R"({"workspaceId":3,"mediaFilePath":"/m.wav"})");
  EXPECT_TRUE(manager->has_auth_token(id));
  probe.release(id);
  ASSERT_TRUE(wait_status(id, "completed"));
  EXPECT_TRUE(eventually([&] { return !manager->has_auth_token(id); }));
}

TEST_F(ManagerTest, TokenReplacesAStoredOneAndIsLeftOutForNonObjects) {
  // An authToken already in the parameters is replaced where it stands: "old" becomes "new" and
  // "a" still follows it.
  const int64_t object = enqueue("remote_transcription", R"({"authToken":"old","a":1})", "new");
  ASSERT_TRUE(probe.wait_started(object));
  EXPECT_EQ(probe.context(object)->record.parameters_json, R"({"authToken":"new","a":1})");
  probe.release(object);
  ASSERT_TRUE(wait_status(object, "completed"));

  // An array has no place for a named key, so the handler gets the stored text unchanged and no
  // token.
  const int64_t array = enqueue("remote_transcription", R"([3,"/m.wav"])", "new");
  ASSERT_TRUE(probe.wait_started(array));
  EXPECT_EQ(probe.context(array)->record.parameters_json, R"([3,"/m.wav"])");
  probe.release(array);
  ASSERT_TRUE(wait_status(array, "completed"));
}

TEST_F(ManagerTest, PausedTaskKeepsItsTokenFailedOneLosesIt) {
  const int64_t id = enqueue("remote_transcription", R"({})", "tok");
  ASSERT_TRUE(probe.wait_started(id));
  ASSERT_TRUE(manager->request_pause(id));
  ASSERT_TRUE(wait_status(id, "paused"));
  // A paused task can run again, so its token is kept. A failed run is over, and its token is
  // dropped shortly after the status is stored, hence the polling further down.
  EXPECT_TRUE(manager->has_auth_token(id));

  register_test_handler(*manager, "face_recognition", Ending::Fail, false);
  const int64_t failing = enqueue("face_recognition", R"({})", "tok");
  ASSERT_TRUE(wait_status(failing, "failed"));
  EXPECT_TRUE(eventually([&] { return !manager->has_auth_token(failing); }));
}

TEST_F(ManagerTest, SecondRegistrationReplacesTheFirst) {
  int first = 0;
  int second = 0;
  manager->register_handler("x", [&](TaskExecutionContext) -> Result<TaskExecutionOutcome> {
    ++first;
    return TaskExecutionOutcome{};
  });
  manager->register_handler("x", [&](TaskExecutionContext) -> Result<TaskExecutionOutcome> {
    ++second;
    return TaskExecutionOutcome{};
  });
  const int64_t id = enqueue("x");
  ASSERT_TRUE(wait_status(id, "completed"));
  // Plain ints are enough here, because they are read after the row is completed, which comes
  // after the handler has returned.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

// The exception must not leave the runner. Its what() text is put after a fixed prefix and stored
// like an ordinary failure, and a later task of the same type can still run.
TEST_F(ManagerTest, ThrowingHandlerFailsTheRunAndFreesItsSlot) {
  manager->register_handler("face_recognition", [](TaskExecutionContext) -> Result<TaskExecutionOutcome> {
    throw std::runtime_error("kaput");
  });
  const int64_t id = enqueue("face_recognition");
  ASSERT_TRUE(wait_status(id, "failed"));
  EXPECT_EQ(row(id).error_message, "Task handler raised an exception: kaput");
  register_test_handler(*manager, "face_recognition", Ending::Complete, false);
  const int64_t next = enqueue("face_recognition");
  EXPECT_TRUE(wait_status(next, "completed"));
}

// A queue that knows where events go: a handler that throws (a number
// conversion of an outside text, say) fails its task with an event the page
// hears, and a failure's text is stored without the token the queue handed
// the run and cut to a few KB.
class QueueWithEvents : public TaskQueueTest {
 protected:
  void SetUp() override {
    TaskQueueTest::SetUp();
    TaskQueueOptions options;
    // Gives the queue its own way to announce failures. It is a plain pointer, so app must outlive
    // the manager. No handlers are registered in this fixture; each test adds its own.
    options.events = &app;
    manager = make_manager(options);
    ASSERT_TRUE(manager);
  }
};

TEST_F(QueueWithEvents, AThrowingHandlerFailsTheTaskWithAnEvent) {
  manager->register_handler("remote_transcription", [](TaskExecutionContext) -> Result<TaskExecutionOutcome> {
    throw std::invalid_argument("stod");
  });
  const int64_t id = enqueue("remote_transcription");
  ASSERT_TRUE(wait_status(id, "failed"));
  EXPECT_EQ(row(id).error_message, "Task handler raised an exception: stod");
  const auto failed = sink.events_named("task-execution-failed");
  // The handler throws before it could emit anything, so this single event comes from the queue
  // and carries the same text as the row.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload["taskId"], std::to_string(id));
  EXPECT_EQ(failed[0].payload["errorMessage"], "Task handler raised an exception: stod");
}

TEST_F(QueueWithEvents, AStoredFailureHoldsNoTokenAndIsCut) {
  manager->register_handler("remote_transcription", [](TaskExecutionContext ctx) -> Result<TaskExecutionOutcome> {
    auto params = json::parse(*ctx.record.parameters_json);
    const std::string token = (*params)["authToken"].get<std::string>();
    // The error text holds the run's own token followed by 1048576 letters, so masking and cutting
    // are both put to work by one failure.
    return err("the service said: Bearer " + token + " " + std::string(1u << 20, 'x'));
  });
  const int64_t id = enqueue("remote_transcription", R"({})", "tok-123456");
  ASSERT_TRUE(wait_status(id, "failed"));
  const std::string stored = row(id).error_message.value_or("");
  // Position 0 makes this a prefix test. The token has become *** while the text around it is
  // unchanged.
  EXPECT_EQ(stored.rfind("the service said: Bearer *** xxx", 0), 0u) << stored.substr(0, 100);
  EXPECT_EQ(stored.find("tok-123456"), std::string::npos);
  EXPECT_LE(stored.size(), 4100u);
}

// A pause or abort that lands between the run's pending read and its start
// keeps its effect: the row is not overwritten with "running".
TEST_F(ManagerTest, StopInTheGapBeforeTheStartWins) {
  // Success here also proves the timing: mark_aborted is told to expect a pending row, so it would
  // give false if the run had already been marked running.
  set_gap_hook([this](int64_t id) { ASSERT_TRUE(*manager->store().mark_aborted(id, kStatusPending)); });
  const int64_t aborted = enqueue("face_recognition");
  ASSERT_TRUE(wait_status(aborted, "aborted"));
  set_gap_hook([this](int64_t id) { ASSERT_TRUE(*manager->store().mark_paused(id, kStatusPending)); });
  const int64_t paused = enqueue("face_recognition");
  ASSERT_TRUE(wait_status(paused, "paused"));
  // Without this the hook would act on the next task too and its handler would not start.
  set_gap_hook(nullptr);

  // Neither ran, and the category was given back both times.
  const int64_t next = enqueue("face_recognition");
  ASSERT_TRUE(probe.wait_started(next));
  // Checked after a later task has started, when the two stopped ones would have had their turn.
  EXPECT_EQ(probe.start_count(aborted), 0);
  EXPECT_EQ(probe.start_count(paused), 0);
  EXPECT_EQ(status(aborted), "aborted");
  EXPECT_EQ(status(paused), "paused");
  probe.release(next);
  EXPECT_TRUE(wait_status(next, "completed"));
}

TEST_F(ManagerTest, EnqueueAfterShutdownLeavesThePendingRowAndDropsTheToken) {
  manager->shutdown();
  NewTaskExecution task;
  task.task_type = "remote_transcription";
  // The row is inserted before scheduling is refused, so an error from enqueue does not mean that
  // nothing was stored. The token is dropped, since no run in this process will use it.
  auto id = manager->enqueue(task, std::string("tok"));
  ASSERT_FALSE(id);
  // The failed call returns no id, so the test finds the row by listing the store.
  auto rows = manager->store().list_executions();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const int64_t stored = rows->front().id;
  EXPECT_EQ(id.error(), "Task queue is shut down; task " + std::to_string(stored) + " was not scheduled");
  EXPECT_EQ(rows->front().status, "pending");
  EXPECT_FALSE(manager->has_auth_token(stored));
  EXPECT_FALSE(manager->schedule(stored));
  // Recovery is refused as well and names the row it could not hand over.
  auto recovered = manager->recover_executions();
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), "Task queue is shut down; task " + std::to_string(stored) + " was not recovered");
}

TEST_F(ManagerTest, EnqueueRefusesABlankType) {
  NewTaskExecution task;
  // Three spaces count as empty, so the check does not stop at a length of zero.
  task.task_type = "   ";
  auto id = manager->enqueue(task);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Task type cannot be empty");
}

// ---------------------------------------------------------------------------
// Restart: a second manager on the same file.

class RestartTest : public TaskQueueTest {};

// Row 9 has no queued_at and runs first, then 11, queued at 95. Rows 3 and 7 are both queued at
// 100, and 3, the lower id, goes first although 7 was created earlier (50 against 60). Rows 3 and
// 11 are marked running, which after a restart means interrupted, so they run again.
TEST_F(RestartTest, InterruptedAndPendingRowsRunAgainInQueueOrder) {
  sql(R"(
    INSERT INTO task_executions (id, task_type, status, progress, queued_at, started_at, completed_at, created_at, updated_at)
      VALUES (7, 'face_recognition', 'pending', 0, 100, NULL, NULL, 50, 50),
             (3, 'face_recognition', 'running', 0.5, 100, 120, NULL, 60, 60),
             (9, 'face_recognition', 'pending', 0, NULL, NULL, NULL, 90, 90),
             (4, 'face_recognition', 'paused', 0.2, 10, 20, NULL, 10, 10),
             (11, 'face_recognition', 'running', 0, 95, 96, NULL, 95, 95),
             (5, 'face_recognition', 'completed', 1, 1, 2, 3, 1, 1);
  )");
  manager = make_manager();
  // Registered before recovery, since recovered tasks can start at once.
  register_test_handler(*manager, "face_recognition", Ending::Complete, false);
  ASSERT_TRUE(manager->recover_executions());
  for (int64_t id : {9, 11, 3, 7}) EXPECT_TRUE(wait_status(id, "completed")) << id;
  // One category: the runs go one at a time, in the order they were queued.
  EXPECT_THAT(probe.start_order(), ElementsAre(9, 11, 3, 7));
  // Row 4 has an earlier queued_at than 11, 3 and 7 and would be among the first to run if paused
  // rows were recovered. It waits for a resume instead.
  EXPECT_EQ(status(4), "paused");
  EXPECT_EQ(status(5), "completed");
  // Putting interrupted rows back to pending is done without an event.
  EXPECT_TRUE(sink.events_named("task-execution-updated").empty());
}

TEST_F(RestartTest, ResetRowsHaveNoStartOrEndUntilTheyRun) {
  sql(R"(
    INSERT INTO task_executions (id, task_type, status, progress, queued_at, started_at, completed_at, created_at, updated_at)
      VALUES (1, 'face_recognition', 'running', 0.5, 100, 120, 130, 60, 60);
  )");
  manager = make_manager();
  register_test_handler(*manager, "face_recognition");
  ASSERT_TRUE(manager->recover_executions());
  ASSERT_TRUE(probe.wait_started(1));
  // What the handler sees is the fresh start, with the old progress.
  auto ctx = *probe.context(1);
  EXPECT_EQ(ctx.record.status, "running");
  EXPECT_EQ(ctx.record.progress, 0.5);
  // The old queued_at is kept, so an interrupted task does not lose its place in the queue, while
  // the old completed_at of 130 is cleared.
  EXPECT_EQ(ctx.record.queued_at, 100);
  EXPECT_FALSE(ctx.record.completed_at);
  probe.release(1);
  EXPECT_TRUE(wait_status(1, "completed"));
}

TEST_F(RestartTest, MoreThanTheQueueHoldsAreAllRecovered) {
  // Every run commits twice, so a few hundred runs take a while on a slow
  // disk: this test waits longer than the others.
  constexpr int kRows = 200;
  constexpr std::chrono::seconds kLong{120};
  std::string insert = "INSERT INTO task_executions (task_type, status, queued_at, created_at, updated_at) VALUES ";
  // The first row gets no comma in front. Equal times in every row leave the id to decide the
  // order.
  for (int i = 0; i < kRows; ++i) insert += std::string(i ? "," : "") + "('face_recognition', 'pending', 1, 1, 1)";
  sql(insert);
  TaskQueueOptions options;
  // 200 rows are 72 more than the channel holds, so recovery must neither fail nor drop rows when
  // it is full.
  options.channel_capacity = 128;
  manager = make_manager(options);
  register_test_handler(*manager, "face_recognition", Ending::Complete, false);
  ASSERT_TRUE(manager->recover_executions());
  ASSERT_TRUE(eventually([&] { return probe.start_order().size() == kRows; }, kLong));
  std::vector<int64_t> expected;
  // The table was empty, so the ids run from 1 to 200. All rows share one category and run one at
  // a time, which makes the order of starts exact.
  for (int i = 1; i <= kRows; ++i) expected.push_back(i);
  EXPECT_THAT(probe.start_order(), ElementsAreArray(expected));
  EXPECT_TRUE(wait_status(kRows, "completed", kLong));
}

TEST_F(RestartTest, RecoveredTaskHasNoToken) {
  {
    manager = make_manager();
    register_test_handler(*manager, "remote_transcription");
    const int64_t id = enqueue("remote_transcription", R"({"workspaceId":1})", "tok");
    ASSERT_TRUE(probe.wait_started(id));
    EXPECT_THAT(*probe.context(id)->record.parameters_json, ::testing::HasSubstr("authToken"));
    // The process ends mid-run: the row is left "running".
    manager->shutdown();
  }
  // The handler is still held by probe and has to be let go before its runtime and manager are
  // destroyed.
  probe.release_all();
  rt.reset();
  manager.reset();
  // Whatever status the first manager left, the row is set to running, as it would be if the
  // process had ended in the middle of the run.
  sql("UPDATE task_executions SET status = 'running'");

  rt = std::make_unique<Runtime>(2, 8);
  manager = make_manager();
  std::optional<std::string> seen;
  manager->register_handler("remote_transcription", [&](TaskExecutionContext ctx) -> Result<TaskExecutionOutcome> {
    seen = ctx.record.parameters_json;
    return TaskExecutionOutcome{};
  });
  ASSERT_TRUE(manager->recover_executions());
  ASSERT_TRUE(wait_status(1, "completed"));
  // Tokens are held in memory by the manager that accepted them. The new manager has none for this
  // task, so the handler gets the stored parameters with no authToken key at all.
  EXPECT_EQ(seen, R"({"workspaceId":1})");
}

}  // namespace
}  // namespace brelvo::task_queue::test
