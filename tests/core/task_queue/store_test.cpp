#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/task_queue/task_execution.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::task_queue {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The store alone on an application database, with a clock the test sets.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = models::workspace::open_workspace_database(dir / "db.sqlite");
    ASSERT_TRUE(pool) << pool.error();
    store.emplace(*pool, [this]() -> Result<int64_t> {
      if (clock_fails) return err("System clock is before Unix epoch: test");
      return now;
    });
  }

  int64_t insert(const std::string& type = "workspace_index") {
    NewTaskExecution t;
    t.task_type = type;
    auto id = store->insert(t);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : -1;
  }
  TaskExecutionRecord load(int64_t id) {
    auto r = store->load_execution(id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : TaskExecutionRecord{};
  }
  void sql(const std::string& text) {
    auto c = db::Connection::open(dir / "db.sqlite");
    ASSERT_TRUE(c);
    auto st = c->execute_script(text);
    ASSERT_TRUE(st) << st.error();
  }
  int64_t count() {
    auto c = db::Connection::open(dir / "db.sqlite");
    return *c->query_one<int64_t>("SELECT COUNT(*) FROM task_executions");
  }

  testkit::TempDir dir;
  int64_t now = 1000;
  bool clock_fails = false;
  std::optional<TaskExecutionStore> store;
};

TEST_F(StoreTest, InsertTrimsTheTypeAndWritesAFreshPendingRow) {
  NewTaskExecution t;
  t.task_type = "  workspace_index  ";
  t.engine_name = "workspace-indexer";
  t.parameters_json = R"({"workspaceId":3})";
  auto id = store->insert(t);
  ASSERT_TRUE(id) << id.error();
  auto r = load(*id);
  EXPECT_EQ(r.task_type, "workspace_index");
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.engine_name, "workspace-indexer");
  EXPECT_EQ(r.parameters_json, R"({"workspaceId":3})");
  EXPECT_EQ(r.progress, 0.0);
  EXPECT_EQ(r.queued_at, 1000);
  EXPECT_EQ(r.created_at, 1000);
  EXPECT_EQ(r.updated_at, 1000);
  EXPECT_FALSE(r.started_at || r.completed_at || r.result_json || r.error_message);
}

TEST_F(StoreTest, BlankTaskTypeIsRefusedAndNothingIsWritten) {
  NewTaskExecution t;
  t.task_type = " \t ";
  auto id = store->insert(t);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Task type cannot be empty");
  EXPECT_EQ(count(), 0);
}

TEST_F(StoreTest, ClockBeforeEpochFailsTheWriteBeforeAnyStatement) {
  const int64_t id = insert();
  clock_fails = true;
  auto marked = store->mark_failed(id, "x");
  ASSERT_FALSE(marked);
  EXPECT_THAT(marked.error(), HasSubstr("System clock is before Unix epoch: "));
  EXPECT_FALSE(store->insert(NewTaskExecution{std::nullopt, std::nullopt, "x", std::nullopt, std::nullopt}));
  clock_fails = false;
  EXPECT_EQ(load(id).status, "pending");
  EXPECT_EQ(count(), 1);
}

TEST_F(StoreTest, RealClockIsSecondsSinceTheEpoch) {
  auto t = unix_timestamp_now();
  ASSERT_TRUE(t);
  EXPECT_GT(*t, 1'600'000'000);
}

TEST_F(StoreTest, MarkRunningKeepsEarlierProgressAndTurnsNullIntoZero) {
  const int64_t a = insert();
  const int64_t b = insert();
  sql("UPDATE task_executions SET progress = NULL WHERE id = " + std::to_string(a) +
      "; UPDATE task_executions SET progress = 0.4, error_message = 'old', completed_at = 5 WHERE id = " +
      std::to_string(b));
  now = 2000;
  EXPECT_TRUE(*store->mark_running(a));
  EXPECT_TRUE(*store->mark_running(b));
  auto ra = load(a);
  auto rb = load(b);
  EXPECT_EQ(ra.progress, 0.0);
  EXPECT_EQ(rb.progress, 0.4);
  EXPECT_EQ(rb.status, "running");
  EXPECT_EQ(rb.started_at, 2000);
  EXPECT_EQ(rb.updated_at, 2000);
  EXPECT_FALSE(rb.completed_at || rb.error_message);
}

// A run must not start a row that a pause or abort reached first.
TEST_F(StoreTest, MarkRunningChangesOnlyAPendingRow) {
  for (const char* other : {"paused", "aborted", "completed", "running"}) {
    const int64_t id = insert();
    sql(std::string("UPDATE task_executions SET status = '") + other + "' WHERE id = " + std::to_string(id));
    auto marked = store->mark_running(id);
    ASSERT_TRUE(marked);
    EXPECT_FALSE(*marked) << other;
    EXPECT_EQ(load(id).status, other);
  }
  EXPECT_FALSE(*store->mark_running(9999));
}

TEST_F(StoreTest, CompletedProgressIsTheHandlersOrOne) {
  const int64_t a = insert();
  const int64_t b = insert();
  ASSERT_TRUE(store->mark_completed(a, std::string("{}"), std::nullopt));
  ASSERT_TRUE(store->mark_completed(b, std::nullopt, 0.7));
  EXPECT_EQ(load(a).progress, 1.0);
  EXPECT_EQ(load(a).result_json, "{}");
  EXPECT_EQ(load(a).completed_at, 1000);
  EXPECT_EQ(load(b).progress, 0.7);
}

TEST_F(StoreTest, ProgressIsClampedIntoZeroToOne) {
  const int64_t id = insert();
  ASSERT_TRUE(store->update_progress(id, -0.5));
  EXPECT_EQ(load(id).progress, 0.0);
  ASSERT_TRUE(store->update_progress(id, 2));
  EXPECT_EQ(load(id).progress, 1.0);
  ASSERT_TRUE(store->update_progress(id, 0.25));
  EXPECT_EQ(load(id).progress, 0.25);
}

TEST_F(StoreTest, ProgressReachesEveryRowButACompletedOne) {
  struct Case {
    std::function<Result<bool>(int64_t)> mark;
    bool takes;
    double progress;
  };
  const std::vector<Case> cases = {
      {[](int64_t) { return Result<bool>(true); }, true, 0.5},
      {[&](int64_t id) { return store->mark_running(id); }, true, 0.5},
      {[&](int64_t id) { return store->mark_paused(id); }, true, 0.5},
      {[&](int64_t id) { return store->mark_failed(id, "broke"); }, true, 0.5},
      {[&](int64_t id) { return store->mark_aborted(id); }, true, 0.5},
      {[&](int64_t id) { return store->mark_completed(id, std::nullopt, 0.9); }, false, 0.9},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t id = insert();
    ASSERT_TRUE(cases[i].mark(id)) << i;
    auto r = store->update_progress(id, 0.5);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, cases[i].takes) << i;
    EXPECT_EQ(load(id).progress, cases[i].progress) << i;
  }
}

TEST_F(StoreTest, FailedKeepsResultAndProgressPausedKeepsStart) {
  const int64_t id = insert();
  ASSERT_TRUE(store->mark_running(id));
  ASSERT_TRUE(store->update_progress(id, 0.3));
  now = 3000;
  ASSERT_TRUE(store->mark_paused(id));
  auto paused = load(id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.started_at, 1000);
  EXPECT_EQ(paused.progress, 0.3);
  now = 4000;
  ASSERT_TRUE(store->mark_pending(id));
  auto resumed = load(id);
  EXPECT_EQ(resumed.queued_at, 4000);
  EXPECT_FALSE(resumed.started_at);
  EXPECT_EQ(resumed.progress, 0.3);
  ASSERT_TRUE(store->mark_failed(id, "broke"));
  auto failed = load(id);
  EXPECT_EQ(failed.error_message, "broke");
  EXPECT_EQ(failed.completed_at, 4000);
  EXPECT_EQ(failed.progress, 0.3);
  ASSERT_TRUE(store->mark_aborted(id));
  EXPECT_FALSE(load(id).error_message);
}

TEST_F(StoreTest, MarksOfAMissingRowSucceedAndChangeNothing) {
  EXPECT_FALSE(*store->mark_failed(42, "x"));
  EXPECT_FALSE(*store->mark_paused(42));
  EXPECT_FALSE(*store->mark_aborted(42));
  EXPECT_FALSE(*store->update_progress(42, 0.5));
  EXPECT_FALSE(*store->delete_execution(42));
  auto missing = store->load_execution(42);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(StoreTest, ConditionalMarksActOnlyOnTheExpectedStatus) {
  const int64_t id = insert();
  ASSERT_TRUE(store->mark_running(id));
  EXPECT_FALSE(*store->mark_paused(id, kStatusPending));
  EXPECT_FALSE(*store->mark_aborted(id, kStatusPaused));
  EXPECT_FALSE(*store->mark_pending(id, kStatusPaused));
  EXPECT_EQ(load(id).status, "running");
  EXPECT_TRUE(*store->mark_paused(id, kStatusRunning));
  EXPECT_EQ(load(id).status, "paused");
}

TEST_F(StoreTest, RecoveryResetsRunningRowsAndOrdersPendingByQueueTime) {
  sql(R"(
    INSERT INTO task_executions (id, task_type, status, progress, queued_at, started_at, completed_at, created_at, updated_at)
      VALUES (7, 't', 'pending', 0, 100, NULL, NULL, 50, 50),
             (3, 't', 'running', 0.5, 100, 120, 130, 60, 60),
             (9, 't', 'pending', 0, NULL, NULL, NULL, 90, 90),
             (4, 't', 'paused', 0, 10, 20, NULL, 10, 10),
             (5, 't', 'completed', 1, 1, 2, 3, 1, 1);
  )");
  now = 5000;
  ASSERT_TRUE(store->reset_running_executions());
  auto r3 = load(3);
  EXPECT_EQ(r3.status, "pending");
  EXPECT_FALSE(r3.started_at || r3.completed_at);
  EXPECT_EQ(r3.progress, 0.5);
  EXPECT_EQ(r3.queued_at, 100);
  EXPECT_EQ(r3.updated_at, 5000);
  EXPECT_EQ(load(4).status, "paused");
  auto ids = store->pending_execution_ids();
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_THAT(*ids, ElementsAre(9, 3, 7));
}

TEST_F(StoreTest, ListIsMostRecentlyChangedFirstTiesByHigherId) {
  sql(R"(
    INSERT INTO task_executions (id, task_type, status, created_at, updated_at)
      VALUES (1, 't', 'pending', 1, 30), (2, 't', 'pending', 1, 10), (3, 't', 'pending', 1, 30);
  )");
  auto list = store->list_executions();
  ASSERT_TRUE(list) << list.error();
  std::vector<int64_t> ids;
  for (const auto& r : *list) ids.push_back(r.id);
  EXPECT_THAT(ids, ElementsAre(3, 1, 2));
}

TEST_F(StoreTest, ARowThatDoesNotDecodeFailsTheLoad) {
  sql("INSERT INTO task_executions (id, task_type, status, created_at, updated_at) "
      "VALUES (8, 't', 'pending', 'yesterday', 1)");
  auto r = store->load_execution(8);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::StartsWith("Failed to load task execution 8: "));
  auto list = store->list_executions();
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error(), ::testing::StartsWith("Failed to load task executions: "));
}

TEST_F(StoreTest, DeleteAnswersWhetherARowWent) {
  const int64_t id = insert();
  EXPECT_TRUE(*store->delete_execution(id));
  EXPECT_FALSE(*store->delete_execution(id));
}

TEST(TaskCategory, HeavyLocalPipelinesShareCategoryZero) {
  struct Case {
    const char* type;
    int category;
  };
  for (auto [type, category] :
       {Case{"workspace_index", 0}, Case{"shot_visual_understanding", 0}, Case{"local_transcription", 0},
        Case{"speaker_recognition", 0}, Case{"remote_transcription", 1}, Case{"face_recognition", 1},
        Case{"Workspace_Index", 1}, Case{" workspace_index", 1}, Case{"", 1}}) {
    EXPECT_EQ(task_execution_category(type), category) << type;
  }
}

}  // namespace
}  // namespace brelvo::task_queue
