/*
 * Runs the task commands against a manager made by the shared fixture and checks three things
 * together: the returned error text, the stored row and the events in the sink. Tests take one of
 * two paths. Either they plant a row straight in the store, so that no run can interfere, or they
 * enqueue a task and steer its handler through probe: wait for the start, send a command, release
 * the handler or let the command stop it, then wait for the final status. Commands aimed at a
 * running task are sent after running_flags has a value, because a running row without flags
 * refuses pause and abort.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/task_queue/task_commands.hpp"
#include "commands/task_queue/task_support.hpp"
#include "common/json.hpp"
#include "task_queue_fixture.hpp"

namespace brelvo::commands::task_queue {
namespace {

namespace tq = brelvo::task_queue;
using ::testing::ElementsAre;
using tq::test::Ending;
using tq::test::eventually;

// Fixture with a manager, the command state that refers to it, and handlers for three task types.
// local_transcription and workspace_index share a category, so a held task of the first type keeps
// one of the second type pending; remote_transcription runs beside them.
class TaskCommandsTest : public tq::test::TaskQueueTest {
 protected:
  void SetUp() override {
    TaskQueueTest::SetUp();
    manager = make_manager();
    ASSERT_TRUE(manager);
    // The commands get the manager through this state, while the tests inspect the same manager
    // through the fixture's own member.
    state.manager = manager;
    for (const char* type : {"local_transcription", "workspace_index", "remote_transcription"}) {
      register_test_handler(*manager, type);
    }
  }

  // A row in `status` that the scheduler has never heard of.
  int64_t row_in(const std::string& status) {
    // Inserting through the store skips enqueue, so nothing is scheduled and the row stays as the
    // next statement leaves it.
    auto id = manager->store().insert({std::nullopt, std::nullopt, "remote_transcription", std::nullopt, std::nullopt});
    EXPECT_TRUE(id);
    // The 5 in updated_at is a marker: a command that writes the row would replace it, which
    // NoChangeCasesLeaveTheRowUntouched looks for. The status is pasted into the SQL text, so it
    // has to be a plain word without quotes.
    sql("UPDATE task_executions SET status = '" + status + "', updated_at = 5 WHERE id = " + std::to_string(*id));
    return *id;
  }

  // Events the queue's own paths must never produce.
  std::vector<std::string> event_names() {
    // The names keep the sink's order and its duplicates, so one ElementsAre checks both the
    // sequence and the count.
    std::vector<std::string> names;
    for (const auto& e : sink.events()) names.push_back(e.name);
    return names;
  }

  AppTaskQueueState state;
};

// Whitespace is dropped at both ends, one leading sign is allowed, and leading zeros do not change
// the base: "007" gives 7.
TEST(ParseTaskId, AcceptsTrimmedSignedDecimals) {
  struct Case {
    const char* text;
    int64_t id;
  };
  // Both ends of the int64_t range are included. The next test goes one step past each of them and
  // expects a refusal.
  for (auto [text, id] : {Case{" 42 ", 42}, Case{"+7", 7}, Case{"-3", -3}, Case{"\t9223372036854775807\n", INT64_MAX},
                          Case{"-9223372036854775808", INT64_MIN}, Case{"007", 7}}) {
    auto r = parse_task_id(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, id) << text;
  }
}

// The message quotes the text before trimming. Three spaces are therefore reported as '   ',
// although the reason given is that of an empty string. A lone sign counts as an invalid digit,
// not as empty. 9223372036854775808 is INT64_MAX plus one and is too large; -9223372036854775809
// is INT64_MIN minus one and is too small.
TEST(ParseTaskId, RefusesWithTheReasonAndTheTextAsReceived) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (auto [text, error] : {
           Case{"4x2", "Invalid task id '4x2': invalid digit found in string"},
           Case{"", "Invalid task id '': cannot parse integer from empty string"},
           Case{"   ", "Invalid task id '   ': cannot parse integer from empty string"},
           Case{"-", "Invalid task id '-': invalid digit found in string"},
           Case{"+-1", "Invalid task id '+-1': invalid digit found in string"},
           Case{"4 2", "Invalid task id '4 2': invalid digit found in string"},
           Case{"9223372036854775808", "Invalid task id '9223372036854775808': number too large to fit in target type"},
           Case{"-9223372036854775809",
                "Invalid task id '-9223372036854775809': number too small to fit in target type"},
       }) {
    auto r = parse_task_id(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
}

TEST_F(TaskCommandsTest, MalformedIdIsRefusedBeforeAnythingIsRead) {
  // The four commands share one signature, so a single loop covers them. Each has to pass on the
  // message of parse_task_id unchanged.
  for (auto* command : {&pause_task_execution, &resume_task_execution, &abort_task_execution, &delete_task_execution}) {
    auto r = command(state, "abc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid task id 'abc': invalid digit found in string");
  }
}

// The status-by-command table for rows that no handler is running. "ok:X"
// is success leaving status X; anything else is the expected error with {}
// standing for the id.
TEST_F(TaskCommandsTest, StatusByCommandMatrix) {
  using Command = Status (*)(const AppTaskQueueState&, std::string_view);
  struct Case {
    const char* status;
    Command command;
    const char* name;
    std::string expected;
  };
  // Resume from paused is the one pair left out: a resumed task is scheduled and starts, so its
  // status would not stay still for a comparison. PauseThenResumeRunsTheTaskFromTheStart covers
  // that pair.
  const std::vector<Case> cases = {
      {"pending", &pause_task_execution, "pause", "ok:paused"},
      {"pending", &resume_task_execution, "resume", "Task execution {} cannot be resumed from pending"},
      {"pending", &abort_task_execution, "abort", "ok:aborted"},
      {"pending", &delete_task_execution, "delete", "ok:deleted"},
      // Marked running but its flags not stored yet.
      {"running", &pause_task_execution, "pause", "Task execution {} is not pausable"},
      {"running", &resume_task_execution, "resume", "Task execution {} cannot be resumed from running"},
      {"running", &abort_task_execution, "abort", "Task execution {} is not abortable"},
      {"running", &delete_task_execution, "delete", "ok:deleted"},
      {"paused", &pause_task_execution, "pause", "ok:paused"},
      {"paused", &abort_task_execution, "abort", "ok:aborted"},
      {"paused", &delete_task_execution, "delete", "ok:deleted"},
      {"completed", &pause_task_execution, "pause", "Task execution {} cannot be paused from completed"},
      {"completed", &resume_task_execution, "resume", "Task execution {} cannot be resumed from completed"},
      {"completed", &abort_task_execution, "abort", "Task execution {} cannot be aborted from completed"},
      {"completed", &delete_task_execution, "delete", "ok:deleted"},
      {"failed", &pause_task_execution, "pause", "Task execution {} cannot be paused from failed"},
      {"failed", &resume_task_execution, "resume", "Task execution {} cannot be resumed from failed"},
      {"failed", &abort_task_execution, "abort", "Task execution {} cannot be aborted from failed"},
      {"failed", &delete_task_execution, "delete", "ok:deleted"},
      {"aborted", &pause_task_execution, "pause", "Task execution {} cannot be paused from aborted"},
      {"aborted", &resume_task_execution, "resume", "Task execution {} cannot be resumed from aborted"},
      {"aborted", &abort_task_execution, "abort", "ok:aborted"},
      {"aborted", &delete_task_execution, "delete", "ok:deleted"},
      {"deleted", &pause_task_execution, "pause", "Task execution {} was not found"},
      {"deleted", &resume_task_execution, "resume", "Task execution {} was not found"},
      {"deleted", &abort_task_execution, "abort", "Task execution {} was not found"},
      {"deleted", &delete_task_execution, "delete", "Task execution {} was not found"},
  };
  for (const auto& c : cases) {
    // A new row per case keeps the status left by one command from reaching the next case.
    const int64_t id = row_in(c.status);
    // row_in merely writes the word into the status column. Deleting through the store brings
    // about what a real delete leaves behind, which the commands must answer with "was not found".
    if (std::string(c.status) == "deleted") {
      ASSERT_TRUE(manager->store().delete_execution(id));
    }
    const std::string label = std::string(c.name) + " from " + c.status;
    auto r = c.command(state, std::to_string(id));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. substr(3) then cuts the prefix off: "ok:paused" becomes "paused".
    if (c.expected.rfind("ok:", 0) == 0) {
      ASSERT_TRUE(r) << label << ": " << r.error();
      EXPECT_EQ(status(id), c.expected.substr(3)) << label;
    } else {
      std::string expected = c.expected;
      // With id 12, "Task execution {} is not pausable" becomes "Task execution 12 is not
      // pausable". Every expected error in the table needs its {}, because replace throws
      // std::out_of_range when find returns npos.
      expected.replace(expected.find("{}"), 2, std::to_string(id));
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), expected) << label;
      // A refused command must leave the status as it was. Deleted tasks are left out, since there
      // the command had no row to change.
      if (std::string(c.status) != "deleted") {
        EXPECT_EQ(status(id), c.status) << label;
      }
    }
  }
  // This covers the whole table: neither the successful commands nor the refused ones may emit an
  // event.
  EXPECT_TRUE(sink.events().empty());
}

// Pausing a paused task and aborting an aborted one succeed without a write. The matrix compares
// just the status and could not tell this from a rewrite with the same value, so updated_at is
// compared with the 5 from row_in.
TEST_F(TaskCommandsTest, NoChangeCasesLeaveTheRowUntouched) {
  const int64_t paused = row_in("paused");
  const int64_t aborted = row_in("aborted");
  ASSERT_TRUE(pause_task_execution(state, std::to_string(paused)));
  ASSERT_TRUE(abort_task_execution(state, std::to_string(aborted)));
  EXPECT_EQ(row(paused).updated_at, 5);
  EXPECT_EQ(row(aborted).updated_at, 5);
}

TEST_F(TaskCommandsTest, RunningTaskOnlyGetsItsFlagsRaised) {
  const int64_t id = enqueue("remote_transcription");
  ASSERT_TRUE(probe.wait_started(id));
  // Between the flags being stored and the handler stopping, the row stays
  // running and a resume is still refused.
  ASSERT_TRUE(eventually([&] { return manager->running_flags(id).has_value(); }));
  // The refusal has to be checked before the pause is sent. Afterwards the row may turn paused at
  // any moment, and a resume would then be accepted.
  auto resume = resume_task_execution(state, std::to_string(id));
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error(), "Task execution " + std::to_string(id) + " cannot be resumed from running");
  ASSERT_TRUE(pause_task_execution(state, std::to_string(id)));
  // The command raises a flag and returns; the row turns paused once the handler has stopped.
  // Hence the wait instead of a direct comparison.
  ASSERT_TRUE(wait_status(id, "paused"));
  EXPECT_TRUE(event_names().empty());
}

TEST_F(TaskCommandsTest, PauseThenResumeRunsTheTaskFromTheStart) {
  const int64_t id = enqueue("remote_transcription");
  ASSERT_TRUE(probe.wait_started(id));
  // Without stored flags the pause would be refused as not pausable, as the matrix shows for a
  // bare running row.
  ASSERT_TRUE(eventually([&] { return manager->running_flags(id).has_value(); }));
  ASSERT_TRUE(pause_task_execution(state, std::to_string(id)));
  ASSERT_TRUE(wait_status(id, "paused"));
  ASSERT_TRUE(resume_task_execution(state, std::to_string(id)));
  // The 2 asks for the second start of the same task, so the first run cannot satisfy this wait.
  ASSERT_TRUE(probe.wait_started(id, 2));
  EXPECT_FALSE(probe.context(id)->pause_requested());  // fresh flags for the new run
  probe.release(id);
  ASSERT_TRUE(wait_status(id, "completed"));
  // Only the handler's own event: the queue and the commands emit none.
  EXPECT_THAT(event_names(), ElementsAre("task-execution-completed"));
}

TEST_F(TaskCommandsTest, PausedWhileQueuedIsSkippedAndRunsAfterResume) {
  // The blocker holds the category that workspace_index tasks also need, so the next task is
  // certain to be pending still when it is paused.
  const int64_t blocker = enqueue("local_transcription");
  ASSERT_TRUE(probe.wait_started(blocker));
  const int64_t queued = enqueue("workspace_index");
  ASSERT_TRUE(pause_task_execution(state, std::to_string(queued)));
  const int64_t later = enqueue("workspace_index");
  probe.release(blocker);
  // `later` runs in the category slot that `queued` would have taken.
  ASSERT_TRUE(probe.wait_started(later));
  // The zero means something at this point: `later` was enqueued after `queued` and has already
  // started, so the scheduler has gone past the paused task.
  EXPECT_EQ(probe.start_count(queued), 0);
  EXPECT_EQ(status(queued), "paused");
  probe.release(later);
  ASSERT_TRUE(wait_status(later, "completed"));

  // The category is free by now, so the resumed task can start without another one having to end
  // first.
  ASSERT_TRUE(resume_task_execution(state, std::to_string(queued)));
  ASSERT_TRUE(probe.wait_started(queued));
  probe.release(queued);
  EXPECT_TRUE(wait_status(queued, "completed"));
}

TEST_F(TaskCommandsTest, AbortDuringARunEndsItAborted) {
  const int64_t id = enqueue("remote_transcription", std::nullopt, std::string("tok"));
  ASSERT_TRUE(probe.wait_started(id));
  ASSERT_TRUE(eventually([&] { return manager->running_flags(id).has_value(); }));
  ASSERT_TRUE(abort_task_execution(state, std::to_string(id)));
  ASSERT_TRUE(wait_status(id, "aborted"));
  // The final status can be visible before the token is dropped, so this is polled.
  EXPECT_TRUE(eventually([&] { return !manager->has_auth_token(id); }));
  auto again = pause_task_execution(state, std::to_string(id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Task execution " + std::to_string(id) + " cannot be paused from aborted");
  EXPECT_TRUE(event_names().empty());
}

TEST_F(TaskCommandsTest, AbortOfAPendingTaskDropsItsToken) {
  const int64_t blocker = enqueue("local_transcription");
  ASSERT_TRUE(probe.wait_started(blocker));
  const int64_t queued = enqueue("workspace_index", std::nullopt, std::string("tok"));
  // Shows that the token was there at first; otherwise the check after the abort would prove
  // nothing.
  EXPECT_TRUE(manager->has_auth_token(queued));
  ASSERT_TRUE(abort_task_execution(state, std::to_string(queued)));
  // No run is involved for a pending task, so the token must be gone by the time the command
  // returns and no polling is needed.
  EXPECT_FALSE(manager->has_auth_token(queued));
  EXPECT_EQ(status(queued), "aborted");
}

TEST_F(TaskCommandsTest, DeletingARunningTaskRemovesTheRowAndStopsTheHandler) {
  const int64_t id = enqueue("remote_transcription");
  ASSERT_TRUE(probe.wait_started(id));
  ASSERT_TRUE(eventually([&] { return manager->running_flags(id).has_value(); }));
  // The flags are taken before the delete, because the manager lets go of its entry when the run
  // ends. This copy still sees the abort request raised later, so it shares its state with the
  // flags the handler reads.
  auto flags = *manager->running_flags(id);
  ASSERT_TRUE(delete_task_execution(state, std::to_string(id)));
  EXPECT_TRUE(flags.abort_requested());
  EXPECT_EQ(status(id), "deleted");
  // The run ends and its final update finds nothing: no row comes back, and
  // the category is free again.
  ASSERT_TRUE(eventually([&] { return !manager->running_flags(id); }));
  // A task of the same type needs the same category, so its start shows that the deleted run gave
  // its slot back.
  const int64_t next = enqueue("remote_transcription");
  ASSERT_TRUE(probe.wait_started(next));
  // Checked a second time after the run has ended, when a late final update could have brought the
  // row back.
  EXPECT_EQ(status(id), "deleted");
  probe.release(next);
  EXPECT_TRUE(wait_status(next, "completed"));
}

// A command landing between the run's pending read and its start wins, and
// its success is the truth: the handler never runs.
TEST_F(TaskCommandsTest, CommandInTheGapBeforeTheStartWins) {
  struct Case {
    Status (*command)(const AppTaskQueueState&, std::string_view);
    const char* status;
  };
  for (auto [command, final_status] : {Case{&abort_task_execution, "aborted"}, Case{&pause_task_execution, "paused"}}) {
    std::atomic<bool> answered{false};
    // The init-capture copies the command because C++17 does not let a lambda capture a structured
    // binding by name.
    set_gap_hook([&, command = command](int64_t id) {
      auto r = command(state, std::to_string(id));
      EXPECT_TRUE(r) << r.error();
      answered = true;
    });
    const int64_t id = enqueue("remote_transcription");
    ASSERT_TRUE(eventually([&] { return answered.load(); }));
    // The hook acts on whichever task reaches the gap, so it must be cleared before `next` is
    // enqueued or that task would be stopped too.
    set_gap_hook(nullptr);
    const int64_t next = enqueue("remote_transcription");
    ASSERT_TRUE(probe.wait_started(next));
    EXPECT_EQ(probe.start_count(id), 0) << final_status;
    EXPECT_EQ(status(id), final_status);
    probe.release(next);
    ASSERT_TRUE(wait_status(next, "completed"));
  }
}

// Resume sets the row to pending first and schedules it second. After a shutdown the second step
// fails, so the caller gets an error although the row has changed; a pending row is one that
// recovery picks up.
TEST_F(TaskCommandsTest, ResumeAfterShutdownLeavesTheRowPending) {
  const int64_t id = row_in("paused");
  manager->shutdown();
  auto r = resume_task_execution(state, std::to_string(id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Task queue is shut down; task " + std::to_string(id) + " was not resumed");
  EXPECT_EQ(status(id), "pending");
}

TEST_F(TaskCommandsTest, ListShowsNarrowedNumbersAndNoMediaId) {
  sql(R"(
    INSERT INTO project_spaces (id, name, local_path) VALUES (3, 'w', '/w');
    INSERT INTO task_executions (id, project_space_id, task_type, status, engine_name, parameters_json, progress,
                                 queued_at, started_at, completed_at, created_at, updated_at)
      VALUES (1, 3, 'workspace_index', 'pending', 'workspace-indexer', '{"workspaceId":3}', NULL,
              10, NULL, NULL, 10, 10),
             (2, NULL, 'face_recognition', 'completed', NULL, NULL, 0.5,
              3000000000, 11, 12, 4000000000, 4000000000);
  )");
  auto items = list_task_executions(state);
  ASSERT_TRUE(items) << items.error();
  // Row 2 comes first although it was inserted second. Times are narrowed to 32 bits, and those
  // that do not fit are treated in two ways: the optional queuedAt of 3000000000 becomes null,
  // while createdAt and updatedAt of 4000000000 are held at 2147483647. Ids are written as
  // strings. Comparing the whole text also fixes the order of the keys.
  EXPECT_EQ(json::write_record(*items),
            R"([{"id":"2","projectSpaceId":null,"taskType":"face_recognition","status":"completed",)"
            R"("engineName":null,"parametersJson":null,"resultJson":null,"errorMessage":null,"progress":0.5,)"
            R"("queuedAt":null,"startedAt":11,"completedAt":12,"createdAt":2147483647,"updatedAt":2147483647},)"
            R"({"id":"1","projectSpaceId":3,"taskType":"workspace_index","status":"pending",)"
            R"("engineName":"workspace-indexer","parametersJson":"{\"workspaceId\":3}","resultJson":null,)"
            R"("errorMessage":null,"progress":null,"queuedAt":10,"startedAt":null,"completedAt":null,)"
            R"("createdAt":10,"updatedAt":10}])");
}

// The list is taken while the handler is held, the time at which the manager still has the token
// and the run's own parameters contain it.
TEST_F(TaskCommandsTest, ListNeverShowsAToken) {
  const int64_t id = enqueue("remote_transcription", R"({"workspaceId":1})", "very-secret");
  ASSERT_TRUE(probe.wait_started(id));
  auto items = list_task_executions(state);
  ASSERT_TRUE(items);
  EXPECT_EQ(json::write_record(*items).find("very-secret"), std::string::npos);
  probe.release(id);
  EXPECT_TRUE(wait_status(id, "completed"));
}

// What the front end hears over one task's life with a handler that reports
// through a forwarder and then announces its end.
TEST_F(TaskCommandsTest, ProgressThenCompletionIsTheWholeEventSequence) {
  // Replaces the handler that SetUp registered for this type.
  manager->register_handler(
      "local_transcription", [this](tq::TaskExecutionContext ctx) -> Result<tq::TaskExecutionOutcome> {
        auto [tx, rx] = progress_channel<uint32_t>();
        auto forwarder = forward_task_progress(ctx, app, std::move(rx), PercentProgress::Percent);
        auto stage1 = local_transcription_stage_reporter(1, tx);
        auto stage4 = local_transcription_stage_reporter(4, tx);
        { auto gone = std::move(tx); }
        // Stage 1 fills the first 85 percent in whole numbers: 50 gives 42.5, cut to 42 and sent
        // as 0.42, and 100 gives 0.85. The end of stage 4 gives 1.0.
        stage1(50);
        stage1(100);
        stage4(100);
        {
          // The original sender was destroyed above and both reporters are destroyed here, so the
          // channel has no sender left and the forwarder can finish. If one stayed alive, the wait
          // below could hang.
          auto a = std::move(stage1);
          auto b = std::move(stage4);
        }
        // Waiting here puts all progress events ahead of the completion event, which is emitted
        // directly and not through the channel.
        forwarder.wait();
        emit_task_execution_completed(
            app, TaskExecutionCompletedEvent{std::to_string(ctx.task_id()), ctx.record.task_type, 1,
                                             std::string("/m.wav"), std::nullopt, std::nullopt});
        return tq::TaskExecutionOutcome{std::nullopt, 1.0};
      });
  const int64_t id = enqueue("local_transcription");
  ASSERT_TRUE(wait_status(id, "completed"));
  auto events = sink.events();
  std::vector<std::string> seen;
  // nlohmann's dump writes object keys in alphabetical order, so the payloads can be compared as
  // text.
  for (const auto& e : events) seen.push_back(e.name + " " + e.payload.dump());
  const std::string tid = std::to_string(id);
  EXPECT_THAT(
      seen, ElementsAre("task-execution-updated {\"progress\":0.42,\"status\":\"running\",\"taskId\":\"" + tid + "\"}",
                        "task-execution-updated {\"progress\":0.85,\"status\":\"running\",\"taskId\":\"" + tid + "\"}",
                        "task-execution-updated {\"progress\":1.0,\"status\":\"running\",\"taskId\":\"" + tid + "\"}",
                        "task-execution-completed "
                        "{\"mediaFilePath\":\"/m.wav\",\"outcome\":null,\"relativePath\":null,\"taskId\":\"" +
                            tid + "\",\"taskType\":\"local_transcription\",\"workspaceId\":1}"));
}

TEST_F(TaskCommandsTest, FailureIsAnnouncedByTheHandlerAndStoredByTheRunner) {
  // With false as the last argument the handler ends by itself, without a release from probe.
  register_test_handler(*manager, "remote_transcription", Ending::Fail, false);
  const int64_t id = enqueue("remote_transcription");
  ASSERT_TRUE(wait_status(id, "failed"));
  EXPECT_EQ(row(id).error_message, "boom");
  auto failed = sink.events_named("task-execution-failed");
  // The manager of this fixture is given no event target, so the one event comes from the handler;
  // the runner adds the stored status and message.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload,
            nlohmann::json::parse(R"({"taskId":")" + std::to_string(id) + R"(","errorMessage":"boom"})"));
  EXPECT_THAT(event_names(), ElementsAre("task-execution-failed"));
}

}  // namespace
}  // namespace brelvo::commands::task_queue
