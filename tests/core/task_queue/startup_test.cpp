#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/task_queue/startup.hpp"
#include "models/db/sqlite.hpp"
#include "task_queue_fixture.hpp"

namespace brelvo::task_queue::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class StartupTest : public TaskQueueTest {
 protected:
  TaskQueueOptions options_for(const std::filesystem::path& path) {
    TaskQueueOptions o;
    o.database_path = path;
    o.runtime = rt.get();
    return o;
  }
};

TEST_F(StartupTest, FirstLaunchCreatesTheFileAndTheTable) {
  const auto fresh = dir / "first" / "nested" / "db.sqlite";
  int registered = 0;
  auto m = start_task_queue([&](TaskQueueManager&) { ++registered; }, options_for(fresh));
  ASSERT_TRUE(m) << m.error();
  manager = *m;
  EXPECT_EQ(registered, 1);
  ASSERT_TRUE(std::filesystem::exists(fresh));
  auto rows = manager->store().list_executions();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty());
  // The queue's own table on a file that has nothing else.
  auto c = db::Connection::open(fresh);
  EXPECT_EQ(
      *c->query_one<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'"),
      1);
}

TEST_F(StartupTest, HandlersAreRegisteredBeforeRecoverySendsTheIds) {
  sql(R"(
    INSERT INTO task_executions (id, task_type, status, queued_at, started_at, created_at, updated_at)
      VALUES (1, 'face_recognition', 'running', 20, 21, 1, 1),
             (2, 'face_recognition', 'pending', 10, NULL, 1, 1),
             (3, 'face_recognition', 'paused', 5, NULL, 1, 1);
  )");
  auto m = start_task_queue(
      [&](TaskQueueManager& tq) { register_test_handler(tq, "face_recognition", Ending::Complete, false); },
      options_for(db_path));
  ASSERT_TRUE(m) << m.error();
  manager = *m;
  EXPECT_TRUE(wait_status(1, "completed"));
  EXPECT_TRUE(wait_status(2, "completed"));
  EXPECT_THAT(probe.start_order(), ElementsAre(2, 1));
  EXPECT_EQ(status(3), "paused");
}

TEST_F(StartupTest, UnusableDatabasePathStopsTheStart) {
  testkit::write_file(dir / "blocker", "a file, not a folder");
  auto m = start_task_queue({}, options_for(dir / "blocker" / "app" / "db.sqlite"));
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(), StartsWith("Failed to create SQLite directory "));
}

TEST_F(StartupTest, FileThatIsNotADatabaseStopsTheStart) {
  testkit::write_file(dir / "junk.sqlite", std::string(4096, 'x'));
  auto m = start_task_queue({}, options_for(dir / "junk.sqlite"));
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(),
              StartsWith("Failed to open task queue database sqlite:" + (dir / "junk.sqlite").string() + ": "));
}

TEST_F(StartupTest, RecoveryFailureStopsTheStart) {
  TaskQueueOptions o = options_for(db_path);
  o.clock = [] { return Result<int64_t>(err("System clock is before Unix epoch: test")); };
  auto m = start_task_queue({}, o);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "System clock is before Unix epoch: test");
}

}  // namespace
}  // namespace brelvo::task_queue::test
