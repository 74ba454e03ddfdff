// Shared pieces of the task queue tests: a real application database in a
// temporary folder, a small run time of its own (two workers, as on a
// two-core machine), a manager over them, and handlers written for the tests
// that report what they saw and wait at a gate until the test lets them go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/app_context.hpp"
#include "common/runtime.hpp"
#include "core/task_queue/task_queue_manager.hpp"
#include "models/db/sqlite.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::task_queue::test {

inline constexpr std::chrono::seconds kPatience{10};

// Polls `done` until it holds or `patience` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::seconds patience = kPatience);

// What the test handlers saw, and the gates they wait at.
class HandlerProbe {
 public:
  // A run has begun; its context is kept for the test.
  void started(const TaskExecutionContext& ctx);
  // Lets the run of `id` go on (also a run that has not begun yet).
  void release(int64_t id);
  void release_all();
  // Waits at the gate of the run until released or until a flag is raised;
  // false when a flag ended the wait.
  bool wait_at_gate(const TaskExecutionContext& ctx);

  bool wait_started(int64_t id, int times = 1);
  int start_count(int64_t id) const;
  std::vector<int64_t> start_order() const;
  std::optional<TaskExecutionContext> context(int64_t id) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> order_;
  std::map<int64_t, TaskExecutionContext> contexts_;
  std::set<int64_t> released_;
  bool all_released_ = false;
};

// How a test handler ends once it has passed its gate.
enum class Ending {
  Complete,        // outcome {"ok":true}; flags looked at first
  CompleteAnyway,  // outcome, flags not looked at
  Fail,            // the text "boom"
};

class TaskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A manager on `db_path` with the given options (path, run time and the
  // gap hook filled in).
  std::shared_ptr<TaskQueueManager> make_manager(TaskQueueOptions options = {});

  // Registers a handler that starts, waits at its gate (unless `gated` is
  // false) and ends as `ending`; on a flag it answers the matching sentinel.
  // It emits "task-execution-completed" / "task-execution-failed" as real
  // handlers do.
  void register_test_handler(TaskQueueManager& m, const std::string& type, Ending ending = Ending::Complete,
                             bool gated = true);

  int64_t enqueue(const std::string& type, std::optional<std::string> params = std::nullopt,
                  std::optional<std::string> token = std::nullopt);

  TaskExecutionRecord row(int64_t id);
  std::string status(int64_t id);
  bool wait_status(int64_t id, const std::string& status, std::chrono::seconds patience = kPatience);
  db::Connection connect();
  void sql(const std::string& text);

  testkit::TempDir dir;
  std::filesystem::path db_path;
  RecordingEventSink sink;
  AppContext app;
  HandlerProbe probe;
  std::unique_ptr<Runtime> rt;
  // Called in the gap between a run's pending read and its start.
  void set_gap_hook(std::function<void(int64_t)> hook);
  std::shared_ptr<TaskQueueManager> manager;

 private:
  std::mutex gap_mu_;
  std::function<void(int64_t)> on_gap_;
};

}  // namespace brelvo::task_queue::test
